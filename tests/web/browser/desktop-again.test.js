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
const { setup, buildSite, REPO } = require('./rig');
const { desktopRoutes, masterHostScript, chordWav } = require('./desktop-host');

const SHOTS = path.join(REPO, 'build', 'screens', 'desktop');
const KEEP_CHECKOUT = 'Finish or cancel the checkout first. A new track would replace the master you\u2019re paying for.';
const KEEP_MASTERING = 'Your master is still being made. Cancel it first to choose another track.';
const NOT_AUDIO = 'Please choose an audio file (WAV, MP3, FLAC, AIFF, M4A, or similar) from Files or your export folder.';

test('the desktop page loaded again', { timeout: 300000 }, async (t) => {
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
  handlers['import/notes'] = serve('not audio', 'application/octet-stream');
  handlers['import/empty'] = serve(Buffer.alloc(0), 'audio/wav');
  const rig = await setup(t, { handlers });
  await rig.context.addInitScript(masterHostScript);
  fs.mkdirSync(SHOTS, { recursive: true });

  const shown = (id) => {
    const el = document.getElementById(id);
    return !!el && !el.hidden && el.getClientRects().length > 0;
  };
  const text = (page, id) => page.evaluate((i) => (document.getElementById(i) || {}).textContent || '', id);
  const logs = (page) => page.evaluate(() => masterHost.logs.join('\n'));

  // The session as a page host holds it when its page is loaded again: Night
  // Drive.wav mastered (`state`), the track offered as opened from the system.
  const loadAgain = async (state, { previewGone = false } = {}) => {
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
      h.open = { id: 'track', name: 'Night Drive.wav', mime: 'audio/wav' };
    }, { state, previewGone });
    await page.goto(`${rig.base}/master`);
    return page;
  };

  const backAt = (page, state) => page.waitForFunction(
    (s) => document.body.getAttribute('data-step') === 'results' && masterHost.logs.includes('page shows the session again: ' + s + ' Night Drive.wav'),
    state, { timeout: 60000 });

  await t.test('each state with a master comes back as it was shown', async () => {
    const cases = [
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
    for (const [state, pill, check] of cases) {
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
    }
  });

  await t.test('a master that cannot be shown again says so, and the session keeps it', async () => {
    const page = await loadAgain('paid', { previewGone: true });
    await page.waitForFunction(() => masterHost.logs.some((l) => l.startsWith('page could not show the session again: ')), null, { timeout: 60000 });
    assert.equal(await text(page, 'studio-error'), 'Your master could not be shown again. It is kept while Kestrune Master stays open.');
    assert.equal(await page.evaluate(() => masterHost.session.state), 'paid');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('an open checkout comes back waiting for the payment, and a new file waits for it with a word why', async () => {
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

  await t.test('a master still being made comes back as the track, and as its results once made', async () => {
    const page = await loadAgain('mastering');
    await page.waitForFunction(shown, 'continue-flow', { timeout: 60000 });
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-step')), 'upload');
    await page.evaluate(() => { masterHost.session.state = 'mastering'; masterHost.finishMaster(); });
    await backAt(page, 'ready');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('a file the page turns down leaves a log line and the reason', async () => {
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
    await page.waitForFunction(shown, 'continue-flow', { timeout: 60000 });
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
