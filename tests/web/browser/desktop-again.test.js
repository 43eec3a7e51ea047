'use strict';
// The desktop page loaded again (its browser process was replaced) in
// Chromium against the stand-in page host: whatever the session holds comes
// back from the start-up state, a mastered track as its results, an open
// checkout as its checkout step, a paid master with "Download master"; and
// every file the page turns down leaves a log line and a word why.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { setup, buildSite, REPO, CASE, timeCases } = require('./rig');
const { desktopRoutes, masterHostScript, noHoldScript, chordWav, masterToTheResults } = require('./desktop-host');

const SHOTS = path.join(REPO, 'build', 'screens', 'desktop');
const KEEP_CHECKOUT = 'Finish or cancel the checkout first. A new track would replace the master you\u2019re paying for.';
const KEEP_MASTERING = 'Your master is still being made. Cancel it first to choose another track.';
const KEEP_PAID = 'Download your master first. It\u2019s paid for, and a new master would replace it.';
const NOT_AUDIO = 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.';

test('the desktop page loaded again', async (t) => {
  timeCases(t);
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-deskagain-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const wav = chordWav(8);
  const handlers = desktopRoutes(built, wav);
  const serve = (body, type) => (req, res) => {
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
  };
  handlers['import/track'] = serve(wav, 'audio/wav');
  handlers['import/second'] = serve(chordWav(4), 'audio/wav');
  // 8 s of audio (as long as the stand-in's preview) under a header that announces 5:17.
  const short = Buffer.from(chordWav(8));
  const dataAt = short.indexOf('data');
  short.writeUInt32LE(Math.round(317.4 * 44100) * 4, dataAt + 4);
  short.writeUInt32LE(Math.round(317.4 * 44100) * 4 + dataAt, 4);
  // Each opening from the system registers the file under a new id.
  for (const id of ['short', 'short-again']) handlers[`import/${id}`] = serve(short, 'audio/wav');
  handlers['import/second-again'] = serve(chordWav(4), 'audio/wav');
  handlers['import/notes'] = serve('not audio', 'application/octet-stream');
  handlers['import/empty'] = serve(Buffer.alloc(0), 'audio/wav');
  const rig = await setup(t, { handlers, reducedMotion: 'reduce' });
  await rig.context.addInitScript(masterHostScript);
  await rig.context.addInitScript(noHoldScript);
  await rig.context.clock.install();
  fs.mkdirSync(SHOTS, { recursive: true });

  const shown = (id) => {
    const el = document.getElementById(id);
    return !!el && !el.hidden && el.getClientRects().length > 0;
  };
  const text = (page, id) => page.evaluate((i) => (document.getElementById(i) || {}).textContent || '', id);
  const logs = (page) => page.evaluate(() => masterHost.logs.join('\n'));

  // The session as a page host holds it when its page is loaded again: Night
  // Drive.wav mastered (`state`), its track offered as the session's (unless
  // its file is gone), and perhaps a file handed over meanwhile (`open`).
  const loadAgain = async (state, { previewGone = false, trackGone = false, open = null } = {}) => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.addInitScript((want) => {
      const h = masterHost;
      const s = h.session;
      s.track = { name: 'Night Drive.wav', format: 'WAV', duration: 8, sampleRate: 44100, channels: 2, bitDepth: 16, bytes: 1411244, peaks: [] };
      h.trackId = 'track';
      s.state = 'mastering';
      if (want.previewGone) h.masters = 8;   // a key whose preview is not served
      h.finishMaster();
      const state = want.state;
      if (state === 'checkout' || state === 'paid' || state === 'delivering' || state === 'delivered') s.payment.checkoutUrl = 'https://pay.example.test/session';
      if (state === 'delivering') s.progress = 0.4;
      if (state === 'delivered') s.delivery.savedName = 'Night Drive (Kestrune Master).wav';
      s.state = state;
      h.trackGone = want.trackGone;
      h.open = want.open;
    }, { state, previewGone, trackGone, open });
    await page.goto(`${rig.base}/master`);
    return page;
  };

  const backAt = (page, state) => page.waitForFunction(
    (s) => document.body.getAttribute('data-step') === 'results' && masterHost.logs.includes('page shows the session again: ' + s + ' Night Drive.wav'),
    state);

  // Each state with a master comes back as it was shown.
  const states = [
    ['ready', 'Master ready', async (page) => {
      assert.ok(await page.evaluate(shown, 'checkout-open'), 'the master can be paid for');
      assert.equal(await text(page, 'export-copy'), 'Secure checkout. Then download your full-quality WAV straight to this computer.');
    }],
    ['paid', 'Paid', async (page) => {
      assert.ok(await page.evaluate(shown, 'kd-download'));
      assert.equal(await text(page, 'kd-download'), 'Download master');
      assert.equal(await page.evaluate(() => !!document.getElementById('checkout-open')), false, 'nothing to pay again');
      assert.equal(await text(page, 'export-copy'), 'Payment complete. Download your full-quality WAV to this computer.');
    }],
    ['delivering', 'Downloading', async (page) => {
      assert.equal(await text(page, 'kd-download'), 'Downloading\u2026 40%');
      assert.equal(await text(page, 'export-status'), 'Saving your master\u2026 40%');
    }],
    ['delivered', 'Saved', async (page) => {
      await page.waitForFunction(shown, 'kd-saved');
      assert.equal(await text(page, 'kd-saved-name'), 'Night Drive (Kestrune Master).wav');
    }]
  ];
  for (const [state, pill, check] of states) {
    await t.test(`a master ${state} comes back as it was shown`, CASE, async () => {
      const page = await loadAgain(state);
      await backAt(page, state);
      await page.waitForFunction((p) => document.getElementById('kd-pill-text').textContent === p, pill);
      // The master's own card, its settings and the A/B switch with the preview.
      assert.match(await text(page, 'result-stage'), /Night Drive/);
      assert.match(await text(page, 'result-stage'), /CHARACTER\s*Balanced/);
      assert.ok(await page.evaluate(() => !document.getElementById('compare-master').disabled), `${state}: the master can be heard`);
      await check(page);
      assert.deepEqual(await page.evaluate(() => masterHost.names().filter((n) => /useImport|start|reset|checkout$/.test(n))), [],
        `${state}: nothing native changed`);
      await page.screenshot({ path: path.join(SHOTS, `chromium-again-${state}.png`) });
      assert.equal(page.lastError, undefined, String(page.lastError));
      await page.close();
    });
  }

  await t.test('a master that cannot be shown again says so; a paid one still downloads, with its saved bar', CASE, async () => {
    const ready = await loadAgain('ready', { previewGone: true });
    await ready.waitForFunction(() => masterHost.logs.some((l) => l.startsWith('page could not show the session again: ')));
    assert.equal(await text(ready, 'studio-error'), 'Your master could not be shown again. It is kept while Kestrune Master stays open.');
    assert.equal(await ready.evaluate(() => !!document.getElementById('kd-download')), false, 'nothing to download before paying');
    await ready.close();

    const cases = [
      ['paid', { previewGone: true }, 'Paid', 'Payment complete.'],
      ['paid', { trackGone: true }, 'Paid', 'Payment complete.'],
      ['delivered', { trackGone: true }, 'Saved', 'Saved on this computer.']
    ];
    for (const [state, how, pill, copy] of cases) {
      const label = `${state} ${Object.keys(how)[0]}`;
      const page = await loadAgain(state, how);
      await page.waitForFunction(() => masterHost.logs.some((l) => l.startsWith('page could not show the session again: ')));
      await page.waitForFunction(shown, 'kd-download');
      assert.equal(await text(page, 'kd-download'), 'Download master', label);
      assert.ok((await text(page, 'kd-keep-copy')).startsWith('Your master could not be shown again, but it is paid for and kept while Kestrune Master stays open. ' + copy), label);
      assert.equal(await text(page, 'studio-error'), '', `${label}: said once, in the box`);
      await page.waitForFunction((p) => document.getElementById('kd-pill-text').textContent === p, pill);
      if (state === 'delivered') {
        await page.waitForFunction(shown, 'kd-saved');
        assert.equal(await text(page, 'kd-saved-name'), 'Night Drive (Kestrune Master).wav');
      } else {
        // A new file is turned down beside the button.
        await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'second', name: 'Second Take.wav', mime: 'audio/wav' }));
        await page.waitForFunction((w) => document.getElementById('kd-keep-status').textContent === w, KEEP_PAID);
      }
      await page.screenshot({ path: path.join(SHOTS, `chromium-again-${label.replace(' ', '-')}.png`) });
      await page.click('#kd-download');
      await page.waitForFunction(() => masterHost.count('master_download') === 1);
      assert.equal(page.lastError, undefined, String(page.lastError));
      await page.close();
    }
  });

  await t.test('a file handed over meanwhile is a new track, never shown with the old master', CASE, async () => {
    const second = { id: 'second', name: 'Second Take.wav', mime: 'audio/wav' };
    const siteHolds = (name) => !!window.KestruneSession && !!KestruneSession.file && KestruneSession.file.name === name;

    // Where a new track is taken, it is, in place of the old master.
    const ready = await loadAgain('ready', { open: second });
    await ready.waitForFunction(siteHolds, 'Second Take.wav');
    await ready.waitForFunction(shown, 'continue-flow');
    assert.equal(await ready.evaluate(() => document.body.getAttribute('data-step')), 'upload');
    assert.doesNotMatch(await logs(ready), /page shows the session again/);
    assert.equal(ready.lastError, undefined, String(ready.lastError));
    await ready.close();

    // A paid master comes back as it was, and the new file is turned down.
    const paid = await loadAgain('paid', { open: second });
    await backAt(paid, 'paid');
    await paid.waitForFunction((w) => document.getElementById('export-status').textContent === w, KEEP_PAID);
    assert.match(await logs(paid), /refused Second Take\.wav: Download your master first/);
    assert.equal(await paid.evaluate(() => masterHost.count('master_useImport')), 0);
    assert.match(await text(paid, 'result-stage'), /Night Drive/);
    assert.equal(paid.lastError, undefined, String(paid.lastError));
    await paid.close();
  });

  await t.test('an open checkout comes back waiting for the payment, and a new file waits for it with a word why', CASE, async () => {
    const page = await loadAgain('checkout');
    await backAt(page, 'checkout');
    await page.waitForFunction(() => document.getElementById('checkout-dialog').open);
    await page.waitForFunction((id) => {
      const el = document.getElementById(id);
      return !!el && !el.hidden && el.getClientRects().length > 0;
    }, 'kd-checkout-wait');
    assert.equal(await text(page, 'kd-checkout-wait-text'), 'Complete the payment in the checkout window. Payments are handled by Stripe.');
    // The page waits on the checkout that runs; it asks for none of its own.
    assert.equal(await page.evaluate(() => masterHost.session.state), 'checkout');
    await page.screenshot({ path: path.join(SHOTS, 'chromium-again-checkout.png') });

    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'second', name: 'Second Take.wav', mime: 'audio/wav' }));
    await page.waitForFunction((w) => document.getElementById('checkout-error').textContent === w, KEEP_CHECKOUT);
    assert.match(await logs(page), /refused Second Take\.wav: Finish or cancel the checkout first/);
    await page.screenshot({ path: path.join(SHOTS, 'chromium-again-checkout-refused.png') });

    await page.evaluate(() => masterHost.pay());
    await page.waitForFunction(shown, 'kd-download');
    assert.equal(await page.evaluate(() => document.getElementById('checkout-dialog').open), false);
    assert.equal(await text(page, 'kd-pill-text'), 'Paid');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('a master still being made comes back as the track, turns a new file down, and shows its results once made', CASE, async () => {
    const page = await loadAgain('mastering');
    await page.waitForFunction(shown, 'continue-flow');
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-step')), 'upload');
    // The page shows the upload step, yet the session is making the master.
    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'second', name: 'Second Take.wav', mime: 'audio/wav' }));
    await page.waitForFunction((w) => document.getElementById('studio-error').textContent === w, KEEP_MASTERING);
    await page.waitForFunction((line) => masterHost.logs.includes(line), `refused Second Take.wav: ${KEEP_MASTERING}`);
    // A drop on the site's own zone too.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['RIFF'], 'Dropped.wav', { type: 'audio/wav' }));
      document.querySelector('[data-drop="original"]').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    });
    await page.waitForFunction((line) => masterHost.logs.includes(line), `refused Dropped.wav: ${KEEP_MASTERING}`);
    assert.equal(await page.evaluate(() => KestruneSession.file.name), 'Night Drive.wav', 'the session\u2019s own track stays');
    await page.evaluate(() => { masterHost.session.state = 'mastering'; masterHost.finishMaster(); });
    await backAt(page, 'ready');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('a track cut short is said to be as soon as it is taken, and goes with it', CASE, async () => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => document.body.getAttribute('data-ready') === 'true' && window.KestruneMasterApp);
    await page.evaluate(() => {
      masterHost.lengths.short = masterHost.lengths['short-again'] = { duration: 8.1, declaredDuration: 317.4 };
      // Registered where they lie, as the page host registers files from the system.
      for (const id of ['short', 'short-again', 'second', 'second-again']) masterHost.imports[id] = { name: id + '.wav', size: 1, available: true };
    });
    const SAID = 'This file holds only 0:08 of audio, though its header says 5:17: it looks cut short. The 0:08 that are there will be used.';
    const noteShown = () => page.evaluate(shown, 'kd-short');
    const open = async (id, name) => {
      await page.evaluate((a) => masterHost.event('masterOpenFile', a), { id, name, mime: 'audio/wav' });
      await page.waitForFunction((n) => {
        const b = document.getElementById('continue-flow');
        return !!b && !b.hidden && !b.disabled && window.KestruneSession.file && window.KestruneSession.file.name === n;
      }, name);
    };
    // Every length the page asked for has been answered and drawn: the host
    // answers in order, so a later call's answer comes after.
    const settled = async () => {
      await page.waitForFunction(() => masterHost.count('master_importLength') > 0);
      await page.evaluate(() => MasterNative.call('master_log', 'settled'));
    };

    // Taken, and said at once: nothing has been mastered or even handed to the session.
    await open('short', 'Night Drive.wav');
    await page.waitForFunction(shown, 'kd-short');
    assert.equal(await text(page, 'kd-short'), SAID);
    assert.deepEqual(await page.evaluate(() => masterHost.names().filter((n) => /useImport|start/.test(n))), [], 'said before the session reads it');
    await page.screenshot({ path: path.join(SHOTS, 'chromium-track-cut-short.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForFunction(() => {
      const r = document.getElementById('kd-short').getBoundingClientRect();
      return r.left >= 0 && r.right <= innerWidth && document.documentElement.scrollWidth <= innerWidth;
    });
    await page.evaluate(() => document.getElementById('kd-short').scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(SHOTS, 'chromium-track-cut-short-390.png') });
    await page.setViewportSize({ width: 1440, height: 900 });

    // A complete file in its place: the note goes with the short one.
    await open('second', 'Second Take.wav');
    await settled();
    assert.equal(await noteShown(), false, 'the note stays beside a complete file');

    // Taken again and mastered: the note stays with its track through every step.
    await open('short-again', 'Night Drive.wav');
    await page.waitForFunction(shown, 'kd-short');
    await page.click('#continue-flow');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'settings');
    assert.equal(await noteShown(), true, 'settings');
    await page.screenshot({ path: path.join(SHOTS, 'chromium-track-cut-short-settings.png') });
    await masterToTheResults(page);
    assert.equal(await noteShown(), true, 'results');
    assert.equal(await text(page, 'kd-short'), SAID);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-kd-fit') === 'ok');
    await page.screenshot({ path: path.join(SHOTS, 'chromium-track-cut-short-results.png') });

    // "New master" lets the track go, and the note with it; the next file is complete.
    await page.click('#new-result');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'upload');
    await page.waitForFunction(() => document.getElementById('kd-short').hidden);
    await open('second-again', 'Second Take.wav');
    await settled();
    assert.equal(await noteShown(), false, 'the note of the track before comes back');
    assert.match(await logs(page), /track taken: Second Take\.wav/);
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('a file the page turns down leaves a log line and the reason', CASE, async () => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => document.body.getAttribute('data-ready') === 'true' && window.KestruneMasterApp);
    const cases = [
      ['notes', 'notes.txt', 'application/octet-stream', NOT_AUDIO],
      ['empty', 'Empty.wav', 'audio/wav', 'This file is empty. Choose another file.']
    ];
    for (const [id, name, mime, said] of cases) {
      await page.evaluate((a) => masterHost.event('masterOpenFile', a), { id, name, mime });
      await page.waitForFunction((w) => document.getElementById('studio-error').textContent === w, said);
      await page.waitForFunction((line) => masterHost.logs.includes(line), `refused ${name}: ${said}`);
    }
    // The page host's own refusal is said on the page and logged there only.
    await page.evaluate(() => masterHost.event('masterOpenFile', { name: 'Third.wav', error: 'Download your master first.' }));
    await page.waitForFunction(() => document.getElementById('studio-error').textContent === 'Download your master first.');
    assert.doesNotMatch(await logs(page), /Third\.wav/);

    // While a master is being made, a new track waits for it, and says so.
    await page.evaluate(() => {
      masterHost.autoMaster = false;
      masterHost.imports.second = { name: 'Second Take.wav', size: 1, available: true };
    });
    await page.evaluate((a) => masterHost.event('masterOpenFile', a), { id: 'second', name: 'Second Take.wav', mime: 'audio/wav' });
    await page.waitForFunction(shown, 'continue-flow');
    await page.click('#continue-flow');
    await page.click('#start-mastering');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'processing' && masterHost.session.state === 'mastering');
    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'track', name: 'Night Drive.wav', mime: 'audio/wav' }));
    await page.waitForFunction((w) => document.getElementById('studio-error').textContent === w, KEEP_MASTERING);
    await page.waitForFunction((line) => masterHost.logs.includes(line), `refused Night Drive.wav: ${KEEP_MASTERING}`);
    assert.ok(await page.evaluate(shown, 'studio-error'), 'the reason is on screen');
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-step')), 'processing');
    await page.screenshot({ path: path.join(SHOTS, 'chromium-refused-while-mastering.png') });
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });
});
