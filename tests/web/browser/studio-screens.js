'use strict';
// Screenshots of the studio's results step and its dialogs, at a desktop and
// a phone size, into build/screens/studio/ (run by hand:
// node tests/web/browser/studio-screens.js). Also reports any text that
// overflows its box.
const fs = require('fs');
const path = require('path');
const { setup, REPO } = require('./rig');
const { masterResult, analysisResult } = require('./studio-data');

const OUT = path.join(REPO, 'build', 'screens', 'studio');
const SIZES = [['desktop', 1440, 900], ['phone', 390, 844]];

async function main() {
  const after = [];
  const rig = await setup({ after: (fn) => after.push(fn) }, { page: 'results-fixture.html' });
  fs.mkdirSync(OUT, { recursive: true });
  const problems = [];
  try {
    for (const [size, width, height] of SIZES) {
      const open = async (kind, result, query) => {
        const page = await rig.context.newPage();
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ reducedMotion: 'reduce' });
        await page.goto(`${rig.base}/index.html${query || ''}`);
        await page.evaluate(async ([k, r]) => { await results.seed(k, r); await results.open(k); }, [kind, result]);
        return page;
      };
      const shot = async (page, name, full) => {
        const file = path.join(OUT, `${name}-${size}.png`);
        await page.screenshot({ path: file, fullPage: !!full });
        // Text cut off inside its own box, or boxes wider than the page.
        const bad = await page.evaluate(() => {
          const out = [];
          for (const el of document.querySelectorAll('#result-stage *, #compare-controls *, dialog[open] *')) {
            const cs = getComputedStyle(el);
            if (cs.display === 'none' || cs.visibility === 'hidden' || !el.getClientRects().length || el.closest('[aria-hidden="true"]')) continue;
            const r = el.getBoundingClientRect();
            if (r.right > document.documentElement.clientWidth + 1 && el.closest('dialog[open]') === null) out.push(`wider than page: ${el.className || el.tagName}`);
            if (el.children.length === 0 && el.scrollWidth > el.clientWidth + 1 && (cs.overflowX === 'hidden' || cs.overflowX === 'clip')) out.push(`cut: ${el.className || el.tagName}`);
          }
          return out;
        });
        bad.forEach((b) => problems.push(`${name}-${size}: ${b}`));
        return file;
      };

      let page = await open('master', masterResult());
      await shot(page, 'master-result', true);
      await page.click('#checkout-open');
      await page.click('.code-disclosure summary');
      await page.waitForFunction(() => document.getElementById('checkout-price').textContent === '$9.00');
      await shot(page, 'checkout-dialog');
      await page.fill('#discount-code', 'WRONG');
      await page.click('#apply-code');
      await page.waitForFunction(() => /^Invalid/.test(document.getElementById('discount-status').textContent));
      await page.evaluate(() => { document.getElementById('checkout-error').textContent = 'The payment service is not reachable. Check your connection and try again.'; });
      await shot(page, 'checkout-dialog-error');
      await page.fill('#discount-code', 'TESTFREE');
      await page.click('#apply-code');
      await page.waitForFunction(() => document.getElementById('checkout-price').textContent === '$0.00');
      await page.evaluate(() => { document.getElementById('checkout-error').textContent = ''; });
      await page.click('#confirm-checkout');
      await page.waitForFunction(() => document.getElementById('email-dialog').open);
      await shot(page, 'email-dialog');
      await page.fill('#email-address', 'nobody');
      await page.click('#email-send');
      await shot(page, 'email-dialog-error');
      await page.fill('#email-address', 'someone.with.a.long.name@example-studio.com');
      await page.click('#email-send');
      await page.waitForFunction(() => !document.getElementById('email-dialog').open);
      await shot(page, 'master-result-sent', true);
      await page.close();

      // A send that fails: the message, and the way out that a failure opens.
      page = await open('master', masterResult(), '?backend=hosted');
      await page.evaluate(() => {
        KestruneBackend.checkout = (a) => KestruneDemo.checkout(a);
        KestruneBackend.email = () => Promise.reject(new Error('The mail service did not answer. Your payment is safe; try again in a moment.'));
      });
      await page.click('#checkout-open');
      await page.click('#confirm-checkout');
      await page.waitForFunction(() => document.getElementById('email-dialog').open);
      await page.fill('#email-address', 'me@example.com');
      await page.click('#email-send');
      await page.waitForFunction(() => /did not answer/.test(document.getElementById('email-status').textContent));
      await shot(page, 'email-dialog-send-failed');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('email-dialog').open);
      await shot(page, 'master-result-paid', true);
      await page.close();

      page = await open('analyze', analysisResult(), '?report=classic');
      await page.click('[aria-controls="metric-detail-0"]');
      await page.click('[aria-controls="insight-detail-0"]');
      await shot(page, 'analysis-classic', true);
      await page.close();
      page = await open('analyze', analysisResult());
      await shot(page, 'analysis-orbit', true);
      await page.close();
    }
  } finally {
    for (const fn of after.reverse()) await fn();
  }
  console.log(problems.length ? problems.join('\n') : 'no cut or overflowing text found');
  console.log(`screenshots in ${OUT}`);
}

main().catch((err) => { console.error(err); process.exitCode = 1; });
