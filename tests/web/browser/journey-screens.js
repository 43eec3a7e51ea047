'use strict';
// Screenshots of the studio journey for a person to look at: every step at a
// desktop and a phone size, written to build/screens/studio/.
//   node tests/web/browser/journey-screens.js
const fs = require('fs');
const path = require('path');
const { REPO, setup } = require('./rig');

const OUT = path.join(REPO, 'build', 'screens', 'studio');
const SIZES = [['desktop', 1440, 900], ['phone', 390, 844]];

async function shoot(page, name, size) {
  // Entrance animations end first; endless ones are caught wherever they are.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => { const t = a.effect && a.effect.getComputedTiming(); return t && isFinite(t.endTime); })
    .map((a) => a.finished.catch(() => {}))));
  await page.screenshot({ path: path.join(OUT, `journey-${name}-${size}.png`), fullPage: true });
}

async function drop(page, name, seconds) {
  await page.evaluate(([n, s]) => {
    const dt = new DataTransfer();
    dt.items.add(testWav({ seconds: s, name: n }));
    document.querySelector('[data-drop="original"]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [name, seconds]);
  await page.waitForFunction(() => document.getElementById('upload-title').textContent === 'Track received');
}

async function runDemo(page) {
  for (let i = 0; i < 8 && (await page.evaluate(() => document.body.dataset.step)) === 'processing'; i++) await page.clock.runFor(6000);
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const t = { after: (fn) => { t.cleanup = fn; } };
  const rig = await setup(t, { page: 'journey-fixture.html' });
  try {
    for (const [size, width, height] of SIZES) {
      const open = async (query) => {
        const page = await rig.context.newPage();
        await page.setViewportSize({ width, height });
        await page.clock.install();
        await page.goto(`${rig.base}/index.html${query}`);
        // The site header is fixed; in a whole-page picture it would sit over
        // whatever lies at its height.
        await page.addStyleTag({ content: '.header { position: static !important; }' });
        await page.evaluate(() => studio.start());
        return page;
      };
      let page = await open('?page=master');
      await shoot(page, 'upload-empty', size);
      await drop(page, 'A rather long mix name - final master v7 (extended club edit).wav', 12);
      await shoot(page, 'upload-loaded', size);
      await page.click('#continue-flow');
      await page.fill('#width-setting', '72');
      await shoot(page, 'settings', size);
      await page.click('[data-guide="character"]');
      await shoot(page, 'guide', size);
      await page.keyboard.press('Escape');
      await page.click('#start-mastering');
      await page.clock.runFor(15000);
      await shoot(page, 'processing', size);
      await runDemo(page);
      await shoot(page, 'master-result', size);
      await page.close();

      page = await open('?page=analyze&process=none');
      await drop(page, 'Demo mix.wav', 10);
      await page.click('#continue-flow');
      await page.clock.runFor(20000);
      await shoot(page, 'processing-checklist', size);
      await runDemo(page);
      await shoot(page, 'analysis-report', size);
      await page.close();

      page = await open('?page=master&hostile=1');
      await drop(page, '<img src=x onerror=alert(1)>.wav', 5);
      await page.click('#continue-flow');
      await page.click('#start-mastering');
      await page.waitForFunction(() => document.body.dataset.step === 'settings');
      await shoot(page, 'error-service', size);
      await page.close();

      page = await open('?page=master');
      await page.evaluate(() => studio.loadFile(new File([new Uint8Array(2000)], 'not audio.wav', { type: 'audio/wav' }), 'original'));
      await shoot(page, 'error-file', size);
      await page.close();

      page = await open('?page=master&step=results');
      await shoot(page, 'master-empty', size);
      await page.close();
    }
  } finally {
    if (t.cleanup) await t.cleanup();
  }
}

main().then(() => console.log(`screens in ${OUT}`), (e) => { console.error(e); process.exitCode = 1; });
