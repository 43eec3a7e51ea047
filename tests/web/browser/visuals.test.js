'use strict';
// The disc in headless Chromium: every mode drawn at the studio's size,
// written as screenshots for a person to look at, and the behaviours that
// need a real canvas (reveals, hidden drawing, pixel density, lost GPU).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { setup, REPO } = require('./rig');

const SHOTS = path.join(REPO, 'build', 'screens', 'visuals');
const MODES = ['idle', 'scanning', 'original', 'master'];

test('disc in Chromium', { timeout: 300000 }, async (t) => {
  const rig = await setup(t, { page: 'visuals-fixture.html' });
  fs.mkdirSync(SHOTS, { recursive: true });

  await t.test('each mode is drawn at 1440 x 900 and written for a person to look at', async () => {
    const page = await rig.open();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.waitForFunction(() => window.visuals);
    const seen = {};
    for (const mode of MODES) {
      const info = await page.evaluate((m) => window.visuals.show(m, 5.49), mode);
      // Prepared images become bitmaps a moment later; draw again once they have.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.evaluate((m) => window.visuals.show(m, 5.49), mode);
      await page.screenshot({ path: path.join(SHOTS, `chromium-${mode}.png`) });
      const lit = await page.evaluate(() => {
        const c = document.getElementById('engine');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let sum = 0;
        for (let i = 0; i < d.length; i += 4 * 97) sum += d[i] + d[i + 1] + d[i + 2];
        return sum;
      });
      seen[mode] = { ...info, lit };
    }
    assert.equal(page.lastError, undefined, String(page.lastError));
    assert.deepEqual(MODES.map((m) => seen[m].mode), ['idle', 'active', 'original', 'master']);
    assert.deepEqual(MODES.map((m) => seen[m].energy), [0, 1, 0.62, 1]);
    for (const m of MODES) assert.ok(seen[m].lit > 0, `${m} draws something`);
    assert.equal(seen.idle.width, 1440);
    await page.close();
  });
});
