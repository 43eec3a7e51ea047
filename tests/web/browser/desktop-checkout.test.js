'use strict';
// The checkout in the desktop program's page (Chromium against the stand-in
// page host), where it ends outside the page's own checkout: a payment the
// session finds after the checkout dialog was closed shows as paid, and a new
// checkout's waiting box is not joined by the line the dialog kept from the
// checkout before. At the program's size and a phone's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { setup, buildSite, REPO } = require('./rig');
const { desktopRoutes, masterHostScript, chordWav } = require('./desktop-host');

const SHOTS = path.join(REPO, 'build', 'screens', 'desktop');
const CANCELLED = 'Checkout cancelled. Your master is still here.';
const IN_BROWSER = 'Finish paying in your browser. Kestrune picks it up here automatically.';

test('a checkout that ends outside the dialog', { timeout: 600000 }, async (t) => {
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-deskcheckout-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const wavPath = path.join(built, 'Night Drive.wav');
  const wav = chordWav(8);
  fs.writeFileSync(wavPath, wav);
  const rig = await setup(t, { handlers: desktopRoutes(built, wav) });
  await rig.context.addInitScript(masterHostScript);
  fs.mkdirSync(SHOTS, { recursive: true });

  const shown = (id) => {
    const el = document.getElementById(id);
    return !!el && !el.hidden && el.getClientRects().length > 0;
  };
  const text = (page, id) => page.evaluate((i) => (document.getElementById(i) || {}).textContent || '', id);

  // Mastered, the checkout dialog open with its payment page moved to the browser.
  const payingInTheBrowser = async (size) => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize(size);
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('original-file'));
    await page.setInputFiles('#original-file', wavPath);
    await page.waitForFunction(shown, 'continue-flow', { timeout: 60000 });
    await page.click('#continue-flow');
    await page.click('#start-mastering');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'results', null, { timeout: 60000 });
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

  for (const size of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    const at = `${size.width}x${size.height}`;

    await t.test(`${at}: a new checkout shows only its own line`, async () => {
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

    await t.test(`${at}: paid in the browser, then the dialog closed: the page shows it paid`, async () => {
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

    await t.test(`${at}: the dialog closed unpaid leaves the master ready to pay`, async () => {
      const { page } = await payingInTheBrowser(size);
      await page.click('#close-checkout');
      await page.waitForFunction(() => masterHost.session.state === 'ready');
      await page.waitForFunction(shown, 'checkout-open');
      assert.equal(await page.evaluate(shown, 'kd-download'), false);
      await page.close();
    });
  }
});
