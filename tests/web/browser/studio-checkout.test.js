'use strict';
// The studio's checkout in Chromium: discount codes with the site's demo
// service, quotes that answer out of order, the e-mail step, and a hosted
// checkout on this server that sends the page away and back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');
const { masterResult } = require('./studio-data');

// The hosted payment page: sends the person straight back, paid or cancelled.
const handlers = {
  'hosted-checkout': (req, res) => {
    const outcome = new URL(req.url, 'http://loopback').searchParams.get('outcome');
    const back = outcome === 'cancel' ? '/index.html?backend=hosted&checkout=cancelled' : '/index.html?backend=hosted&session_id=cs_paid';
    res.writeHead(302, { Location: back });
    res.end();
  }
};

test('studio checkout in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t, { page: 'results-fixture.html', handlers });

  async function open(query, result) {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.goto(`${rig.base}/index.html${query || ''}`);
    if (result) await page.evaluate(async (r) => { await results.seed('master', r); await results.open('master'); }, result);
    return page;
  }
  const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
  const until = (page, id, value) => page.waitForFunction(([i, v]) => document.getElementById(i).textContent === v, [id, value]);
  const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).open, id);
  const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  await t.test('codes with the demo service: empty, free, rejected, then the full price', async () => {
    const page = await open('', masterResult());
    await page.click('#checkout-open');
    assert.equal(await isOpen(page, 'checkout-dialog'), true);
    assert.equal(await text(page, 'checkout-track'), 'Señorita <b>live</b> & more.wav');
    await until(page, 'checkout-price', '$9.00');

    await page.click('.code-disclosure summary');
    await page.click('#apply-code');
    assert.equal(await text(page, 'discount-status'), 'Enter a discount code.');

    await page.fill('#discount-code', '  testfree ');
    await page.click('#apply-code');
    await until(page, 'discount-status', 'Free test code applied \u00b7 $0.00');
    assert.deepEqual([await text(page, 'checkout-price'), await text(page, 'confirm-checkout')], ['$0.00', 'Continue, free']);

    await page.fill('#discount-code', 'NOPE');
    await page.press('#discount-code', 'Enter');
    await page.waitForFunction(() => /^Invalid discount code\. /.test(document.getElementById('discount-status').textContent));
    await until(page, 'checkout-price', '$9.00');
    assert.equal(await text(page, 'confirm-checkout'), 'Complete test checkout \u2197');

    await page.click('#confirm-checkout');
    await page.waitForFunction(() => document.getElementById('email-dialog').open);
    const after = await page.evaluate(() => ({
      receipt: [KestruneSession.receipt.amount, KestruneSession.receipt.code, KestruneSession.receipt.resultId],
      checkoutOpen: document.getElementById('checkout-dialog').open,
      exportButton: !!document.getElementById('checkout-open'),
      status: document.getElementById('export-status').textContent,
      copy: document.getElementById('export-copy').textContent
    }));
    assert.deepEqual(after, {
      receipt: [9, '', 'master-1'],
      checkoutOpen: false,
      exportButton: false,
      status: 'Payment complete. Enter your email to receive your download link.',
      copy: 'Payment complete. Enter your email to receive your download link.'
    });
    await page.close();
  });

  await t.test('quotes that answer out of order: only the newest is shown', async () => {
    const page = await open('?backend=hosted', masterResult());
    // A service that answers when told to and ignores its abort signal.
    await page.evaluate(() => {
      window.gates = {};
      KestruneBackend.quote = (a) => new Promise((resolve) => {
        const code = a.discountCode || 'NONE';
        window.gates[code] = () => resolve({ amount: code === 'FAST' ? 2 : 7, currency: 'USD', free: false, code, label: code + ' applied' });
      });
    });
    await page.click('#checkout-open');
    assert.equal(await text(page, 'checkout-price'), '\u2026');
    await page.click('.code-disclosure summary');
    for (const code of ['SLOW', 'FAST']) {
      await page.fill('#discount-code', code);
      await page.click('#apply-code');
    }
    await page.evaluate(() => window.gates.FAST());
    await until(page, 'discount-status', 'FAST applied');
    assert.equal(await text(page, 'checkout-price'), '$2.00');
    await page.evaluate(async () => { window.gates.SLOW(); window.gates.NONE(); await new Promise((r) => setTimeout(r, 0)); });
    assert.deepEqual([await text(page, 'discount-status'), await text(page, 'checkout-price')], ['FAST applied', '$2.00']);

    // A checkout answer that arrives after the person started over is dropped.
    await page.evaluate(() => {
      KestruneBackend.checkout = () => new Promise((resolve) => { window.gates.checkout = () => resolve({ id: 'late', resultId: 'master-1' }); });
    });
    await page.click('#confirm-checkout');
    await page.click('#close-checkout');
    await page.click('#new-result');
    await page.evaluate(async () => { window.gates.checkout(); await new Promise((r) => setTimeout(r, 0)); });
    assert.deepEqual(await page.evaluate(() => [KestruneSession.receipt, document.getElementById('email-dialog').open, document.body.dataset.step]),
      [null, false, 'upload']);
    await page.close();
  });

  await t.test('the e-mail step holds the person until an address is accepted; after a failure they can leave', async () => {
    const page = await open('?backend=hosted', masterResult());
    await page.evaluate(() => {
      KestruneBackend.checkout = (a) => KestruneDemo.checkout(a);
      KestruneBackend.email = () => Promise.reject(new Error('<b>Mail is down</b> for now.'));
    });
    await page.click('#checkout-open');
    await page.click('#confirm-checkout');
    await page.waitForFunction(() => document.getElementById('email-dialog').open);

    await page.keyboard.press('Escape');
    await nextFrames(page);
    assert.equal(await isOpen(page, 'email-dialog'), true, 'Escape does not leave before an address');
    await page.evaluate(() => document.getElementById('email-dialog').close());
    await nextFrames(page);
    assert.equal(await isOpen(page, 'email-dialog'), true, 'a close reopens it');
    assert.equal(await page.locator('#close-email').isVisible(), false);

    await page.fill('#email-address', 'not an address');
    await page.click('#email-send');
    assert.equal(await text(page, 'email-status'), 'Enter a valid email address.');

    await page.fill('#email-address', 'me@example.com');
    await page.press('#email-address', 'Enter');
    await until(page, 'email-status', '<b>Mail is down</b> for now.');
    assert.equal(await page.locator('#email-status b').count(), 0);
    assert.equal(await page.locator('#close-email').isVisible(), true);
    await page.keyboard.press('Escape');
    await nextFrames(page);
    assert.equal(await isOpen(page, 'email-dialog'), false, 'after a failure Escape lets the person go');

    // The export card brings the step back; this time the send goes through.
    await page.evaluate(() => { KestruneBackend.email = (a) => KestruneDemo.email(a); });
    await page.click('#email-open');
    assert.equal(await isOpen(page, 'email-dialog'), true);
    await page.click('#email-send');
    const sent = 'Test mode: nothing was sent. A real backend emails me@example.com a secure download link.';
    await until(page, 'email-status', sent);
    await page.waitForFunction(() => !document.getElementById('email-dialog').open);
    const after = await page.evaluate(() => ({
      copy: document.getElementById('export-copy').textContent,
      status: document.getElementById('export-status').textContent,
      rows: document.querySelectorAll('#result-stage .cmp-row').length,
      again: !!document.getElementById('email-open'),
      deliveredTo: KestruneSession.receipt.deliveredTo
    }));
    assert.deepEqual(after, { copy: 'Sent to me@example.com. The link stays valid for 12 hours.', status: sent, rows: 5, again: false, deliveredTo: 'me@example.com' });
    await page.close();
  });

  await t.test('a hosted checkout: a cancelled return never verifies, a paid one verifies once', async () => {
    const page = await open('?backend=hosted', masterResult());
    const calls = () => page.evaluate(() => JSON.parse(localStorage.getItem('verify-calls') || '[]'));
    const record = () => page.evaluate(() => KestruneFiles.unstash('checkout-return'));
    await page.evaluate(() => { localStorage.clear(); localStorage.setItem('hosted-outcome', 'cancel'); KestruneSession.settings.style = 'Warm'; });

    await page.click('#checkout-open');
    await Promise.all([page.waitForURL(/checkout=cancelled/), page.click('#confirm-checkout')]);
    assert.equal((await record()).resultId, 'master-1');
    await page.evaluate(() => results.open('master'));
    assert.deepEqual({
      status: await text(page, 'export-status'),
      step: await page.evaluate(() => document.body.dataset.step),
      search: await page.evaluate(() => location.search),
      calls: await calls(),
      record: await record(),
      name: await page.evaluate(() => [KestruneSession.current('master').name, KestruneSession.file.name, KestruneSession.settings.style])
    }, {
      status: 'Checkout cancelled. Your master is still here.',
      step: 'results',
      search: '?step=results',
      calls: [],
      record: undefined,
      name: ['Señorita <b>live</b> & more.wav', 'Señorita <b>live</b> & more.wav', 'Warm']
    });
    assert.equal(await page.locator('#checkout-open').count(), 1);

    await page.evaluate(() => localStorage.setItem('hosted-outcome', 'paid'));
    await page.click('#checkout-open');
    await Promise.all([page.waitForURL(/session_id=cs_paid/), page.click('#confirm-checkout')]);
    const returnAddress = page.url();
    await page.evaluate(() => results.open('master'));
    await page.waitForFunction(() => document.getElementById('email-dialog').open);
    assert.deepEqual({
      status: await text(page, 'export-status'),
      address: await page.inputValue('#email-address'),
      calls: await calls(),
      paid: await page.evaluate(() => KestruneSession.receipt.resultId === KestruneSession.current('master').id)
    }, {
      status: 'Payment complete. Enter your email to receive your download link.',
      address: 'payer@example.com',
      calls: [{ resultId: 'master-1', query: { backend: 'hosted', session_id: 'cs_paid' } }],
      paid: true
    });

    // Coming back to the return address again finds no record and verifies nothing.
    await page.goto(returnAddress);
    await page.evaluate(() => results.open('master'));
    assert.deepEqual([(await calls()).length, await page.evaluate(() => document.body.dataset.step)], [1, 'upload']);
    assert.equal(page.lastError, undefined);
    await page.close();
  });

  await t.test('a hosted checkout address that is not a web address is not followed', async () => {
    const page = await open('?backend=hosted', masterResult());
    await page.evaluate(() => { KestruneBackend.checkout = async () => ({ redirect: 'javascript:window.ran=1' }); });
    await page.click('#checkout-open');
    await page.click('#confirm-checkout');
    await until(page, 'checkout-error', 'Could not start checkout. Please try again.');
    assert.deepEqual(await page.evaluate(async () => [window.ran, location.search, await KestruneFiles.unstash('checkout-return'),
      document.getElementById('confirm-checkout').disabled]), [undefined, '?backend=hosted', undefined, false]);
    await page.close();
  });

  await t.test('return records: kept without a return query, pruned when old, and the store is empty again', async () => {
    const page = await open('?backend=hosted');
    const keys = () => page.evaluate(() => new Promise((resolve, reject) => {
      const req = indexedDB.open('kestrune-pocket', 1);
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        const db = req.result;
        const count = db.transaction('items').objectStore('items').count();
        count.onsuccess = () => { db.close(); resolve(count.result); };
      };
    }));
    const write = (age) => page.evaluate(async (a) => {
      const file = testWav({ seconds: 30, name: 'big.wav' });
      await KestruneFiles.stash('checkout-return', { kind: 'master', resultId: 'old', result: { id: 'old', name: 'big.wav' }, file, settings: {}, code: '', at: Date.now() - a });
    }, age);

    await write(60 * 1000);
    await page.goto(`${rig.base}/index.html?backend=hosted`);
    await page.evaluate(async () => { await KestruneStudioCheckout.pruned; await results.open('master'); });
    assert.deepEqual([await keys(), await page.evaluate(() => document.body.dataset.step)], [1, 'upload'], 'a fresh record waits for its return');

    await write(25 * 60 * 60 * 1000);
    await page.goto(`${rig.base}/index.html`);
    assert.equal(await page.evaluate(() => KestruneStudioCheckout.pruned), true);
    assert.equal(await keys(), 0, 'a day-old record and its track are gone');
    await page.close();
  });
});
