'use strict';
// The checkout in the desktop program's page (Chromium against the stand-in
// page host), where it ends outside the page's own checkout: a payment the
// session finds after the checkout dialog was closed shows as paid, and a new
// checkout's waiting box is not joined by the line the dialog kept from the
// checkout before. At the program's size and a phone's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { REPO, CASE, timeCases } = require('./rig');
const { masterToTheResults, openDesktopRig, shown } = require('./desktop-host');

const SHOTS = path.join(REPO, 'build', 'screens', 'desktop');
const CANCELLED = 'Checkout cancelled. Your master is still here.';
const IN_BROWSER = 'Finish paying in your browser. Kestrune picks it up here automatically.';
const SITE_DOWN = 'The payment site can\u2019t be reached right now. If you paid, your payment will still be found: Kestrune Master keeps checking.';

test('a checkout that ends outside the dialog', async (t) => {
  timeCases(t);
  const { wavPath, rig } = await openDesktopRig(t, 'deskcheckout');
  fs.mkdirSync(SHOTS, { recursive: true });

  const text = (page, id) => page.evaluate((i) => (document.getElementById(i) || {}).textContent || '', id);

  // Mastered, the checkout dialog open with its payment page moved to the browser.
  const payingInTheBrowser = async (size) => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize(size);
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('original-file'));
    await page.setInputFiles('#original-file', wavPath);
    await page.waitForFunction(shown, 'continue-flow');
    await page.click('#continue-flow');
    await masterToTheResults(page);
    await page.evaluate(() => {
      masterHost.handlers.master_checkoutInBrowser = (p, done) => {
        masterHost.session.payment.inBrowser = true;
        masterHost.push();
        done(null);
      };
    });
    const start = async () => {
      await page.click('#confirm-checkout');
      await page.waitForFunction(() => masterHost.session.state === 'checkout' && masterHost.session.payment.checkoutUrl);
      await page.waitForFunction(shown, 'kd-in-browser');
    };
    await page.click('#checkout-open');
    await start();
    return { page, start };
  };

  // The page on its first step, with no track: where paid masters kept apart
  // are offered too, without mastering anything first.
  const onTheFirstStep = async (size) => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize(size);
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => window.KestruneMasterApp && document.body.getAttribute('data-step') === 'upload');
    return page;
  };

  for (const size of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    const at = `${size.width}x${size.height}`;

    await t.test(`${at}: a new checkout shows only its own line`, CASE, async () => {
      const { page, start } = await payingInTheBrowser(size);
      // The checkout window closed unpaid: the dialog says so.
      await page.evaluate(() => masterHost.closeCheckout());
      await page.waitForFunction((w) => document.getElementById('checkout-error').textContent === w, CANCELLED);
      await start();
      await page.click('#kd-in-browser');
      await page.waitForFunction((w) => document.getElementById('kd-checkout-wait-text').textContent === w, IN_BROWSER);
      assert.equal(await text(page, 'checkout-error'), '');
      await page.screenshot({ path: path.join(SHOTS, `web-checkout-in-browser-${at}.png`) });
      assert.equal(page.lastError, undefined);
      await page.close();
    });

    await t.test(`${at}: paid in the browser, then the dialog closed: the page shows it paid`, CASE, async () => {
      const { page } = await payingInTheBrowser(size);
      await page.click('#kd-in-browser');
      await page.evaluate(() => { masterHost.paidOutside = true; });
      await page.click('#close-checkout');
      await page.waitForFunction(shown, 'kd-download');
      assert.equal(await page.evaluate(() => !!document.getElementById('checkout-open')), false, 'no Export button left');
      assert.equal(await text(page, 'kd-pill-text'), 'Paid');
      assert.equal(await page.evaluate(() => document.getElementById('checkout-dialog').open), false);
      assert.ok((await page.evaluate(() => masterHost.logs)).some((l) => /takes up the payment/.test(l)));
      await page.screenshot({ path: path.join(SHOTS, `web-paid-after-dialog-closed-${at}.png`) });
      assert.equal(page.lastError, undefined);
      await page.close();
    });

    await t.test(`${at}: the dialog closed while the payment site is down says so, and the payment is found later`, CASE, async () => {
      const { page } = await payingInTheBrowser(size);
      await page.click('#kd-in-browser');
      await page.evaluate(() => { masterHost.siteDown = true; });
      await page.click('#close-checkout');
      await page.waitForFunction((w) => document.getElementById('export-status').textContent === w, SITE_DOWN);
      assert.equal(await page.evaluate(shown, 'checkout-open'), true, 'the master can still be paid for');
      await page.screenshot({ path: path.join(SHOTS, `web-site-down-after-dialog-closed-${at}.png`), fullPage: size.width < 800 });

      // The site answers again and the payment made meanwhile is found, in `ready`.
      await page.evaluate(() => masterHost.paymentFound());
      await page.waitForFunction(shown, 'kd-download');
      assert.equal(await text(page, 'export-status'), '');
      assert.equal(await page.evaluate(() => !!document.getElementById('checkout-open')), false, 'no Export button left');
      assert.equal(await text(page, 'kd-pill-text'), 'Paid');
      assert.equal(page.lastError, undefined);
      await page.close();
    });

    await t.test(`${at}: an earlier master paid meanwhile gets its own download, beside the master on screen`, CASE, async () => {
      const { page } = await payingInTheBrowser(size);
      await page.click('#close-checkout');
      await page.waitForFunction(() => masterHost.session.state === 'ready');
      await page.waitForFunction(shown, 'checkout-open');
      await page.evaluate(() => masterHost.keep('masters/key-0', 'Night Drive.wav', '2026-12-15T14:05:00Z'));
      await page.waitForFunction(shown, 'kd-keep');
      const copy = await page.evaluate(() => document.querySelector('#kd-kept .kd-kept-copy').textContent);
      assert.match(copy, /^Your earlier master of \u201cNight Drive\.wav\u201d is paid for and not saved yet\. Download it before \w{3} \d{1,2}:05 [AP]M\.$/);
      assert.equal(await page.evaluate(shown, 'kd-keep-own'), false, 'only the kept master shows');
      assert.equal(await page.evaluate(shown, 'checkout-open'), true, 'the master on screen is still to pay for');
      // Whole in the window's width, and the page still fits at the program's size.
      assert.ok(await page.evaluate(() => {
        const r = document.getElementById('kd-keep').getBoundingClientRect();
        return r.left >= 0 && r.right <= innerWidth + 0.5;
      }), 'the box leaves the window');
      if (size.width === 1440) {
        await page.waitForFunction(() => !document.documentElement.hasAttribute('data-kd-fit-due'));
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-kd-fit')), 'ok');
      }
      await page.screenshot({ path: path.join(SHOTS, `web-kept-master-${at}.png`), fullPage: size.width < 800 });

      await page.evaluate(() => { masterHost.holdKeptSaves = true; });
      await page.click('#kd-kept .kd-kept-download');
      await page.waitForFunction(() => /^Downloading\u2026 \d+%$/.test(document.querySelector('#kd-kept .kd-kept-download').textContent));
      await page.evaluate(() => masterHost.finishKeptSaves());
      await page.waitForFunction(() => /saved on this computer as \u201cNight Drive \(Kestrune Master\)\.wav\u201d/.test(
        document.querySelector('#kd-kept .kd-kept-copy').textContent));
      assert.deepEqual(await page.evaluate(() => masterHost.calls.filter((c) => c.name === 'master_download').map((c) => c.params)),
        [['masters/key-0']]);
      assert.equal(await text(page, 'kd-pill-text'), 'Master ready', 'the master on screen is untouched');

      // On the upload step ("New master"), still offered while not saved.
      await page.evaluate(() => masterHost.keep('masters/key-9', 'Second Take.wav', ''));
      await page.click('#new-result');
      await page.waitForFunction(() => document.body.getAttribute('data-step') === 'upload');
      await page.waitForFunction(shown, 'kd-keep');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#kd-kept .kd-kept-row').length), 2);
      await page.screenshot({ path: path.join(SHOTS, `web-kept-masters-upload-${at}.png`), fullPage: size.width < 800 });
      assert.equal(page.lastError, undefined);
      await page.close();
    });

    await t.test(`${at}: a record of paid masters that could not be read is said, with where it lies`, CASE, async () => {
      const page = await rig.context.newPage();
      page.on('pageerror', (e) => { page.lastError = e; });
      await page.setViewportSize(size);
      await page.goto(`${rig.base}/master`);
      await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('original-file'));
      const folder = '/home/ada/Library/Caches/Kestrune/';
      const aside = [folder + 'master-payments-unreadable-20260314-101502.json', folder + 'master-payments-unreadable-20260314-101502-2.json'];
      const setAside = (paths) => page.evaluate((p) => { masterHost.session.paymentsSetAside = p; masterHost.push(); }, paths);
      await setAside(aside.slice(0, 1));
      await page.waitForFunction(shown, 'kd-book-note');
      assert.equal(await text(page, 'kd-book-note'), 'Kestrune Master could not read its record of paid masters, so a master ' +
        'paid for in it is not offered here. The record was set aside unchanged as \u201c' + aside[0] + '\u201d.');
      const inside = (id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.left >= 0 && r.right <= innerWidth + 0.5 && document.documentElement.scrollWidth <= innerWidth;
      };
      assert.ok(await page.evaluate(inside, 'kd-book-note'), 'the note leaves the window');
      await page.screenshot({ path: path.join(SHOTS, `web-record-unreadable-upload-${at}.png`), fullPage: size.width < 800 });

      // Still said beside a master on screen, and the page still fits at the program's size.
      await page.setInputFiles('#original-file', wavPath);
      await page.waitForFunction(shown, 'continue-flow');
      await page.click('#continue-flow');
      await masterToTheResults(page);
      await page.waitForFunction(shown, 'kd-book-note');
      const one = await text(page, 'kd-book-note');
      await setAside(aside);
      // The host's state reaches the page in a later task: read once it has.
      await page.waitForFunction((before) => document.getElementById('kd-book-note').textContent !== before, one);
      assert.equal(await text(page, 'kd-book-note'), 'Kestrune Master could not read its record of paid masters (2 times), ' +
        'so a master paid for in them is not offered here. The records were set aside unchanged as \u201c' + aside[0] +
        '\u201d and \u201c' + aside[1] + '\u201d.');
      assert.ok(await page.evaluate(inside, 'kd-book-note'), 'the note leaves the window');
      if (size.width === 1440) {
        await page.waitForFunction(() => !document.documentElement.hasAttribute('data-kd-fit-due'));
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-kd-fit')), 'ok');
      }
      await page.screenshot({ path: path.join(SHOTS, `web-record-unreadable-results-${at}.png`), fullPage: size.width < 800 });

      // A record that cannot be written is said beside it, with where and why, until it is written:
      // to save now only while a paid master waits; the folder when no file can be made there.
      const why = 'its lock file ' + folder + 'master-payments.json.lock cannot be opened (Permission denied)';
      const cases = [
        { paymentsUnwritable: { path: folder + 'master-payments.json', folder: false, why, waiting: false },
          said: 'Kestrune Master can\u2019t write its record of paid masters, \u201c' + folder + 'master-payments.json\u201d: ' + why +
            '. If you pay for a master now, it is kept only while the program runs.' },
        { paymentsUnwritable: { path: folder + 'master-payments.json', folder: false, why, waiting: true },
          said: 'Kestrune Master can\u2019t write its record of paid masters, \u201c' + folder + 'master-payments.json\u201d: ' + why +
            '. A master paid for now is kept only while the program runs, so save it now.' },
        { paymentsUnwritable: { path: folder.replace(/\/$/, ''), folder: true, why: 'Permission denied', waiting: false },
          said: 'Kestrune Master can\u2019t write its record of paid masters in the folder \u201c' + folder.replace(/\/$/, '') +
            '\u201d: Permission denied. If you pay for a master now, it is kept only while the program runs.' }
      ];
      // Each case's record state pushed to the page: its note says it whole,
      // inside the window, and the page still fits.
      const sayEach = async (key, list, shotName) => {
        for (const [i, c] of list.entries()) {
          await page.evaluate(([k, u]) => { masterHost.session[k] = u; masterHost.push(); }, [key, c[key]]);
          await page.waitForFunction(([id, want]) => document.getElementById(id) && document.getElementById(id).textContent === want &&
            !document.getElementById(id).hidden, ['kd-book-write', c.said]);
          assert.ok(await page.evaluate(inside, 'kd-book-write'), 'the note leaves the window');
          if (size.width === 1440) {
            await page.waitForFunction(() => !document.documentElement.hasAttribute('data-kd-fit-due'));
            assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-kd-fit')), 'ok');
          }
          await page.screenshot({ path: path.join(SHOTS, `web-record-${shotName}-${i}-${at}.png`), fullPage: size.width < 800 });
        }
      };
      await sayEach('paymentsUnwritable', cases, 'unwritable-results');
      // A record that cannot be read now is said as one, whatever its writes
      // say meanwhile: what is in the way, that masters paid earlier may wait
      // in it, and that the note goes once it can be read.
      const later = 'Masters paid for earlier may be waiting in it: they are offered here as soon as it can be read, and this note then goes. ';
      const unreadable = [
        { paymentsUnreadable: { path: '/home/ada/Library/Caches', folder: true, why: 'Permission denied', waiting: false },
          said: 'Kestrune Master can\u2019t read its record of paid masters right now: the folder \u201c/home/ada/Library/Caches\u201d ' +
            'cannot be opened (Permission denied). ' + later + 'Until then, if you pay for a master, it is kept only while the program runs.' },
        { paymentsUnreadable: { path: folder + 'master-payments.json', folder: false, why: 'Input/output error', waiting: true },
          said: 'Kestrune Master can\u2019t read its record of paid masters, \u201c' + folder + 'master-payments.json\u201d, right now ' +
            '(Input/output error). ' + later + 'Until then, a master paid for now is kept only while the program runs, so save it now.' }
      ];
      await sayEach('paymentsUnreadable', unreadable, 'unreadable-now');
      await page.evaluate(() => { masterHost.session.paymentsUnreadable = null; masterHost.session.paymentsUnwritable = null; masterHost.push(); });
      await page.waitForFunction(() => document.getElementById('kd-book-write').hidden);
      assert.ok(await page.evaluate(shown, 'kd-book-note'), 'the unreadable records are still said');
      assert.equal(page.lastError, undefined);
      await page.close();
    });

    await t.test(`${at}: two kept masters of one track are told apart, and one the service no longer has is said gone`, CASE, async () => {
      const page = await onTheFirstStep(size);
      await page.evaluate(() => {
        masterHost.keep('masters/key-a', 'Night Drive.wav', '2026-12-15T14:05:00Z', { style: 'Balanced', target: -14, madeAt: '2026-12-14T13:02:00Z' });
        masterHost.keep('masters/key-b', 'Night Drive.wav', '2026-12-15T14:05:00Z', { style: 'Warm', target: -9, madeAt: '2026-12-14T13:40:00Z' });
        masterHost.keep('masters/key-old', 'Night Drive.wav', '2026-12-15T16:30:00Z');
      });
      await page.waitForFunction(() => document.querySelectorAll('#kd-kept .kd-kept-row').length === 3);
      // What each button shows under its words: the name drawn from data-name.
      const names = await page.evaluate(() => Array.from(document.querySelectorAll('#kd-kept .kd-kept-download'))
        .map((b) => getComputedStyle(b, '::after').content));
      assert.match(names[0], /^"Balanced \u00b7 \u221214 LUFS \u00b7 made \w{3} \d{1,2}:02 [AP]M"$/);
      assert.match(names[1], /^"Warm \u00b7 \u22129 LUFS \u00b7 made \w{3} \d{1,2}:40 [AP]M"$/);
      assert.match(names[2], /^"kept until \w{3} \d{1,2}:30 [AP]M"$/, 'a master from an older record is named by its expiry');
      assert.equal(new Set(names).size, 3, 'no two buttons look the same');
      // The button's name line stays inside the button.
      assert.ok(await page.evaluate(() => Array.from(document.querySelectorAll('#kd-kept .kd-kept-download')).every((b) =>
        b.scrollWidth <= b.clientWidth + 1 && b.getBoundingClientRect().right <= innerWidth + 0.5)), 'a name runs out of its button');
      await page.screenshot({ path: path.join(SHOTS, `web-kept-masters-named-${at}.png`), fullPage: size.width < 800 });

      // The service cannot be reached: that is what the row says.
      await page.evaluate(() => { masterHost.serviceDown = true; });
      await page.click('#kd-kept .kd-kept-row[data-key="masters/key-a"] .kd-kept-download');
      await page.waitForFunction(() => /can\u2019t be reached/.test(document.querySelector('#kd-kept .kd-kept-row[data-key="masters/key-a"] .kd-kept-status').textContent));
      assert.doesNotMatch(await page.evaluate(() => document.getElementById('kd-kept').textContent), /Could not (prepare|start)/);

      // Gone at the service: said in plain words, its button goes.
      await page.evaluate(() => { masterHost.serviceDown = false; masterHost.goneKeys['masters/key-b'] = true; });
      await page.click('#kd-kept .kd-kept-row[data-key="masters/key-b"] .kd-kept-download');
      const row = '#kd-kept .kd-kept-row[data-key="masters/key-b"]';
      await page.waitForFunction((r) => /no longer kept by the mastering service/.test(document.querySelector(r + ' .kd-kept-copy').textContent), row);
      assert.equal(await page.evaluate((r) => document.querySelector(r + ' .kd-kept-download').getClientRects().length, row), 0, 'its button is gone');
      assert.equal(await page.evaluate((r) => document.querySelector(r + ' .kd-kept-status').textContent, row), '');
      await page.screenshot({ path: path.join(SHOTS, `web-kept-master-gone-${at}.png`), fullPage: size.width < 800 });
      assert.equal(page.lastError, undefined);
      await page.close();
    });

    await t.test(`${at}: the dialog closed unpaid leaves the master ready to pay`, CASE, async () => {
      const { page } = await payingInTheBrowser(size);
      await page.click('#close-checkout');
      await page.waitForFunction(() => masterHost.session.state === 'ready');
      await page.waitForFunction(shown, 'checkout-open');
      assert.equal(await page.evaluate(shown, 'kd-download'), false);
      await page.close();
    });
  }

  // Two earlier masters beside the master on screen: their buttons stand
  // aligned at one width in the type of the page's other buttons, carry no
  // tooltip that could outlive them, and show their work while the service
  // is asked for the master before its save dialog.
  for (const size of [{ width: 1440, height: 900 }, { width: 984, height: 676 }, { width: 390, height: 844 }]) {
    const at = `${size.width}x${size.height}`;
    await t.test(`${at}: kept masters' buttons are alike, and busy while the service is asked`, CASE, async () => {
      const page = await rig.context.newPage();
      page.on('pageerror', (e) => { page.lastError = e; });
      await page.setViewportSize(size);
      await page.goto(`${rig.base}/master`);
      await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('original-file'));
      await page.setInputFiles('#original-file', wavPath);
      await page.waitForFunction(shown, 'continue-flow');
      await page.click('#continue-flow');
      await masterToTheResults(page);
      await page.evaluate(() => {
        masterHost.keep('masters/key-a', 'Night Drive.wav', '2026-12-15T14:05:00Z', { style: 'Balanced', target: -14, madeAt: '2026-12-14T13:02:00Z' });
        masterHost.keep('masters/key-b', 'Night Drive.wav', '2026-12-15T14:05:00Z', { style: 'Warm', target: -9, madeAt: '2026-12-14T13:40:00Z' });
      });
      await page.waitForFunction(() => document.querySelectorAll('#kd-kept .kd-kept-row').length === 2);
      await page.waitForFunction(() => !document.documentElement.hasAttribute('data-kd-fit-due'));
      const look = await page.evaluate(() => {
        // The height of a button's own words as drawn (zoom included).
        const type = (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return range.getBoundingClientRect().height;
        };
        const buttons = Array.from(document.querySelectorAll('#kd-kept .kd-kept-download'));
        const boxes = buttons.map((b) => b.getBoundingClientRect());
        return {
          widths: boxes.map((r) => Math.round(r.width)),
          lefts: boxes.map((r) => Math.round(r.left)),
          rights: boxes.map((r) => Math.round(r.right)),
          type: buttons.map(type).map((h) => Math.round(h)),
          pageType: Math.round(type(document.getElementById('checkout-open'))),
          titles: buttons.filter((b) => b.hasAttribute('title')).length,
          inside: buttons.every((b) => b.scrollWidth <= b.clientWidth + 1 && b.getBoundingClientRect().right <= innerWidth + 0.5),
          fit: document.documentElement.getAttribute('data-kd-fit')
        };
      });
      assert.equal(new Set(look.widths).size, 1, 'widths differ: ' + look.widths);
      assert.equal(new Set(look.lefts).size, 1, 'not aligned: ' + look.lefts);
      assert.equal(new Set(look.rights).size, 1, 'not aligned: ' + look.rights);
      // In the program's window (a phone's width zooms the result cards far down).
      if (size.width > 800) {
        for (const h of look.type) assert.ok(Math.abs(h - look.pageType) <= 1, `type ${look.type} beside the page's ${look.pageType}`);
      }
      assert.equal(look.titles, 0, 'a tooltip would stay over what takes the button\u2019s place');
      assert.ok(look.inside, 'a name runs out of its button');
      if (size.width > 800) assert.equal(look.fit, 'ok');
      // Each is told apart by its master's name, read with its words.
      await page.getByRole('button', { name: /^Download master.*Balanced/ }).waitFor();
      await page.getByRole('button', { name: /^Download master.*Warm/ }).waitFor();
      await page.screenshot({ path: path.join(SHOTS, `web-kept-buttons-${at}.png`), fullPage: size.width < 800 });

      // The service asked before the save dialog: the button is at work until it answers.
      await page.evaluate(() => { masterHost.holdAsking = true; });
      const row = '#kd-kept .kd-kept-row[data-key="masters/key-a"] .kd-kept-download';
      await page.click(row);
      await page.waitForFunction((r) => document.querySelector(r).textContent === 'Preparing download\u2026', row);
      const busy = await page.evaluate((r) => {
        const b = document.querySelector(r);
        return { disabled: b.disabled, busy: b.getAttribute('aria-busy'), other: document.querySelector('#kd-kept .kd-kept-row[data-key="masters/key-b"] .kd-kept-download').disabled };
      }, row);
      assert.deepEqual(busy, { disabled: true, busy: 'true', other: false });
      await page.screenshot({ path: path.join(SHOTS, `web-kept-asking-${at}.png`), fullPage: size.width < 800 });
      await page.evaluate(() => masterHost.answerAsking());
      await page.waitForFunction((r) => /^Downloading\u2026 \d+%$/.test(document.querySelector(r).textContent) ||
        /saved on/.test(document.querySelector('#kd-kept .kd-kept-row[data-key="masters/key-a"] .kd-kept-copy').textContent), row);
      assert.equal(page.lastError, undefined);
      await page.close();
    });
  }
});
