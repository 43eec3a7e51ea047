'use strict';
// A paid master in the desktop program's page (Chromium against the stand-in
// page host): while it is not saved yet, "New master" keeps the user on the
// results with the download button, and a new file, from the system, a drop
// or the chooser, is refused with a word why; once saved, both work again.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { setup, buildSite, REPO, CASE, timeCases } = require('./rig');
const { desktopRoutes, masterHostScript, noHoldScript, chordWav, masterToTheResults } = require('./desktop-host');

const SHOTS = path.join(REPO, 'build', 'screens', 'desktop');
const KEEP_PAID = 'Download your master first. It\u2019s paid for, and a new master would replace it.';

test('a paid master in the desktop page', async (t) => {
  timeCases(t);
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-deskpaid-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const wavPath = path.join(built, 'Night Drive.wav');
  const wav = chordWav(8);
  fs.writeFileSync(wavPath, wav);
  const handlers = desktopRoutes(built, wav);
  // A second track, for files opened from the system.
  handlers['import/second'] = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
    res.end(chordWav(4));
  };
  const rig = await setup(t, { handlers, reducedMotion: 'reduce' });
  await rig.context.addInitScript(masterHostScript);
  await rig.context.addInitScript(noHoldScript);
  await rig.context.clock.install();
  fs.mkdirSync(SHOTS, { recursive: true });

  const stepIs = (page, want) => page.waitForFunction((w) => document.body.getAttribute('data-step') === w, want);
  const shown = (id) => {
    const el = document.getElementById(id);
    return !!el && !el.hidden && el.getClientRects().length > 0;
  };

  // Mastered and paid, the master not saved yet: the results with the download button.
  const paidResults = async (size = { width: 1440, height: 900 }) => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize(size);
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('original-file'));
    await page.setInputFiles('#original-file', wavPath);
    await page.waitForFunction(shown, 'continue-flow');
    await page.click('#continue-flow');
    await stepIs(page, 'settings');
    await masterToTheResults(page);
    await page.click('#checkout-open');
    await page.click('#confirm-checkout');
    await page.waitForFunction(() => masterHost.session.state === 'checkout' && masterHost.session.payment.checkoutUrl);
    await page.evaluate(() => masterHost.pay());
    await page.waitForFunction(shown, 'kd-download');
    return page;
  };

  // The line `id` comes to say `want` (by default why the page stays).
  const says = (page, id, want = KEEP_PAID) =>
    page.waitForFunction(([el, w]) => document.getElementById(el).textContent === w, [id, want]);

  await t.test('"New master" before the paid master is saved keeps the results and says why', CASE, async () => {
    const page = await paidResults();
    // While saving, the status line says how far it is; back in paid, why the page stayed.
    const cases = [['paid', 'Paid', KEEP_PAID], ['delivering', 'Downloading', 'Saving your master\u2026 40%'], ['paid', 'Paid', KEEP_PAID]];
    for (const [state, pill, said] of cases) {
      await page.evaluate((s) => { masterHost.session.progress = 0.4; masterHost.setState(s); }, state);
      await page.waitForFunction((p) => document.getElementById('kd-pill-text').textContent === p, pill);
      await page.click('#new-result');
      assert.equal(await page.evaluate(() => document.body.getAttribute('data-step')), 'results', state);
      assert.ok(await page.evaluate(shown, 'kd-download'), `${state}: the download button stays`);
      await says(page, 'export-status', said);
      assert.equal(await page.evaluate(() => masterHost.doc().state), state);
    }

    // The card grew by the reason: at the program's own size the page is
    // fitted again and nothing scrolls, "New master" still in the window.
    const fitted = await page.waitForFunction(() => document.documentElement.scrollHeight <= innerHeight)
      .then(() => true, () => false);
    assert.ok(fitted, `the results overflow by ${await page.evaluate(() => document.documentElement.scrollHeight - innerHeight)} px`);
    for (const [w, h] of [[1440, 900], [390, 844]]) {
      if (w !== page.viewportSize().width) {
        await page.evaluate(() => document.documentElement.removeAttribute('data-kd-fit'));
        await page.setViewportSize({ width: w, height: h });
        await page.waitForFunction(() => document.documentElement.hasAttribute('data-kd-fit'));
      }
      await page.locator('#export-status').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(SHOTS, `chromium-results-paid-new-master-${w}x${h}.png`) });
      // The status line is whole: not cut by its card, not running over the button.
      const box = await page.evaluate(() => {
        const r = (sel) => document.querySelector(sel).getBoundingClientRect();
        const s = r('#export-status'), card = r('.export-card'), button = r('#kd-download');
        const el = document.getElementById('export-status');
        return { inside: s.left >= card.left && s.right <= card.right && s.bottom <= card.bottom,
          below: s.top >= button.bottom, whole: el.scrollWidth <= el.clientWidth };
      });
      assert.deepEqual(box, { inside: true, below: true, whole: true }, `${w}x${h}`);
    }
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('a new file while the master is paid is refused with the reason, wherever it comes from', CASE, async () => {
    const page = await paidResults();
    // A drop on the window, not on the site's own drop zone; answers what
    // the line `where` says at once, before anything redraws it.
    const dropOn = (selector, where) => page.evaluate(([sel, id]) => {
      document.getElementById(id).textContent = '';
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(64)], 'Dropped.wav', { type: 'audio/wav' }));
      document.querySelector(sel).dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      return document.getElementById(id).textContent;
    }, [selector, where]);

    // On the results, beside the download button. The file from the system
    // comes first: nothing was said on this page before it.
    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'second', name: 'Second Take.wav', mime: 'audio/wav' }));
    await says(page, 'export-status');
    assert.equal(await dropOn('.export-card', 'export-status'), KEEP_PAID, 'a drop on the window');
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-step')), 'results');

    // "Adjust" would master again and put an unpaid master in its place:
    // refused the same way, the results and the download button stay.
    await page.evaluate(() => { document.getElementById('export-status').textContent = ''; });
    await page.click('#adjust-result');
    await says(page, 'export-status');
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-step')), 'results');
    assert.ok(await page.evaluate(shown, 'export-status'), 'the reason is on screen');
    assert.equal(await page.evaluate(() => masterHost.count('master_pickFile')), 0);
    assert.equal(await page.evaluate(() => masterHost.doc().state), 'paid');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  // Once its master is gone, the results stay as what it was: no line on
  // screen says it is ready or can be taken, and they still fit the window.
  // Answers how the fit laid them out ("" for the normal arrangement).
  const goneResultsHold = async (page, at, shot = 'own-master-gone') => {
    await page.waitForFunction((want) => masterHost.logs.some((l) => l.startsWith('fit: results ' + want + ' ')), at);
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-kd-fit-due'));
    const got = await page.evaluate(() => {
      const shownText = (sel) => Array.from(document.querySelectorAll(sel))
        .filter((el) => el.getClientRects().length > 0).map((el) => el.textContent.trim());
      const lines = document.body.innerText.split('\n').map((l) => l.trim()).filter(Boolean);
      return {
        heading: shownText('#result-stage .master-ready h2'),
        card: shownText('#result-stage .export-card h3'),
        said: lines.filter((l) => /is ready|master ready|take it|download master/i.test(l)),
        fit: document.documentElement.getAttribute('data-kd-fit'),
        scrolls: Math.max(0, document.documentElement.scrollHeight - innerHeight),
        layout: document.documentElement.getAttribute('data-kd-tight')
      };
    });
    await page.screenshot({ path: path.join(SHOTS, `chromium-results-${shot}-${at}.png`) });
    const { layout, ...seen } = got;
    assert.deepEqual(seen, { heading: ['This was your master.'], card: ['No longer available.'], said: [], fit: 'ok', scrolls: 0 },
      `${at} (${layout === null ? 'normal' : layout || 'tight'})`);
    return layout === null ? 'normal' : layout || 'tight';
  };

  // The window's default size and the smallest it allows; from the smallest,
  // the windows of small screens (where the results are laid out tighter).
  for (const [size, smaller] of [[{ width: 1440, height: 900 }, []], [{ width: 1240, height: 760 }, [[1240, 628], [984, 676]]]]) {
    const at = `${size.width}x${size.height}`;
    await t.test(`${at}: a paid master the service no longer has is said gone in its card, and "New master" works`, CASE, async () => {
      const page = await paidResults(size);
      const key = await page.evaluate(() => masterHost.session.master.objectKey);
      await page.evaluate((k) => { masterHost.goneKeys[k] = true; }, key);
      await page.click('#kd-download');
      await says(page, 'export-copy', 'Your master of \u201cNight Drive.wav\u201d is no longer kept by the mastering service, ' +
        'so it can\u2019t be downloaded any more.');
      assert.equal(await page.evaluate(shown, 'kd-download'), false, 'its button stays');
      assert.equal(await page.textContent('#export-status'), '');
      await page.waitForFunction(() => document.getElementById('kd-pill-text').textContent === 'Track ready');
      // Said once, in the card, not again in the box of masters kept apart.
      assert.equal(await page.evaluate(() => !!document.getElementById('kd-keep') && !document.getElementById('kd-keep').hidden), false);
      await page.waitForFunction(() => !document.documentElement.hasAttribute('data-kd-fit-due'));
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-kd-fit')), 'ok');
      // The words are whole, inside their card and the window.
      const box = await page.evaluate(() => {
        const copy = document.getElementById('export-copy').getBoundingClientRect();
        const card = document.querySelector('.export-card').getBoundingClientRect();
        return { inCard: copy.top >= card.top && copy.bottom <= card.bottom && copy.right <= card.right,
          inWindow: card.bottom <= innerHeight && card.right <= innerWidth };
      });
      assert.deepEqual(box, { inCard: true, inWindow: true });
      const layouts = [await goneResultsHold(page, at)];
      for (const [w, h] of smaller) {
        await page.setViewportSize({ width: w, height: h });
        layouts.push(await goneResultsHold(page, `${w}x${h}`));
      }
      if (smaller.length) assert.ok(layouts.includes('compact') || layouts.includes('tight'), `never laid out tighter: ${layouts}`);

      await page.click('#new-result');
      await stepIs(page, 'upload');
      assert.equal(await page.evaluate(() => document.getElementById('studio-error').textContent), '');
      assert.equal(await page.evaluate(() => masterHost.logs.some((l) => /^refused/.test(l))), false, "New master was refused");
      // From here it is an earlier master, said in the box of kept masters.
      await page.evaluate(() => { masterHost.session.kept.forEach((k) => { k.own = false; }); masterHost.push(); });
      await page.waitForFunction(() => /^Your earlier master of .* is no longer kept by the mastering service/
        .test((document.querySelector('#kd-kept .kd-kept-copy') || {}).textContent || ''));
      assert.equal(page.lastError, undefined, String(page.lastError));
      await page.close();
    });
  }

  await t.test('a saved master the service no longer has keeps its saved file and is no longer offered again', CASE, async () => {
    const page = await paidResults();
    await page.evaluate(() => {
      masterHost.session.delivery.savedName = '/home/ana/Music/Night Drive (Kestrune Master).wav';
      masterHost.setState('delivered');
      masterHost.goneKeys[masterHost.session.master.objectKey] = true;
    });
    await says(page, 'export-copy', 'Saved on this computer. You can download it again while this master is open.');
    await page.click('#kd-download');
    await says(page, 'export-copy', 'Saved on this computer. The mastering service no longer keeps this master, ' +
      'so it can\u2019t be downloaded again.');
    assert.equal(await page.evaluate(shown, 'kd-download'), false, 'its button stays');
    assert.equal(await page.textContent('#export-status'), '');
    assert.ok(await page.evaluate(() => document.body.classList.contains('kd-has-saved')), 'the saved file is still shown');
    await goneResultsHold(page, '1440x900', 'saved-master-gone');
    await page.setViewportSize({ width: 984, height: 676 });
    await goneResultsHold(page, '984x676', 'saved-master-gone');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('once the master is saved, "New master" and new files work as before', CASE, async () => {
    const page = await paidResults();
    await page.click('#new-result');
    await says(page, 'export-status');
    await page.evaluate(() => {
      masterHost.session.delivery.savedName = '/home/ana/Music/Night Drive (Kestrune Master).wav';
      masterHost.setState('delivered');
    });
    await page.waitForFunction(() => document.body.classList.contains('kd-has-saved'));
    assert.equal(await page.textContent('#export-status'), '', 'the reason goes with the saved master');
    await page.click('#new-result');
    await stepIs(page, 'upload');
    await page.evaluate((a) => masterHost.event('masterOpenFile', a), { id: 'second', name: 'Second Take.wav', mime: 'audio/wav' });
    await page.waitForFunction(shown, 'continue-flow');
    assert.ok((await page.textContent('#studio-panel')).includes('Second Take.wav'));
    assert.equal(await page.evaluate(() => document.getElementById('studio-error').textContent), '');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });
});
