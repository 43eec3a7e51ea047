'use strict';
// A file opened from the system while the desktop page starts (command line
// or a second launch) in Chromium against the stand-in page host: it reaches
// the site once, even when both the start-up state and the open event name
// it; one from a later launch reaches a page that is up at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { setup, buildSite, timeTest } = require('./rig');
const { pcmWav } = require('./pcm-wav');
const { desktopRoutes, masterHostScript } = require('./desktop-host');

// A short stereo 16-bit WAV with a tone in it.
const toneWav = (seconds) => Buffer.from(pcmWav({ seconds }, (t, i) => 0.2 * Math.sin(2 * Math.PI * 220 * i / 44100)));

test('files opened from the system while the desktop page starts', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-deskopen-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const wav = toneWav(4);
  const reads = new Map();
  const handlers = desktopRoutes(built);
  // opened3 is answered only when the test lets it go: a large track read back.
  let asked;
  const letGo = new Promise((resolve) => { asked = resolve; });
  handlers['import/opened3'] = (req, res) => {
    reads.set('opened3', (reads.get('opened3') || 0) + 1);
    asked(() => {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
      res.end(wav);
    });
  };
  // opened5 too: the next file after one that was refused.
  let askedNext;
  const letNextGo = new Promise((resolve) => { askedNext = resolve; });
  handlers['import/opened5'] = (req, res) => {
    reads.set('opened5', (reads.get('opened5') || 0) + 1);
    askedNext(() => {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
      res.end(wav);
    });
  };
  for (const id of ['opened1', 'opened2', 'opened4']) {
    handlers[`import/${id}`] = (req, res) => {
      reads.set(id, (reads.get(id) || 0) + 1);
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
      res.end(wav);
    };
  }
  const rig = await setup(t, { handlers, reducedMotion: 'reduce' });
  await rig.context.addInitScript(masterHostScript);

  const ready = (page) => page.waitForFunction(() => {
    const b = document.getElementById('continue-flow');
    return !!b && !b.hidden && !b.disabled;
  });

  // The system hands the program a file while its page starts: the page
  // host announces it to the page's listeners (`event`), and then answers
  // the page's first state request, which still names it (`open`).
  const startWith = async ({ open, event }) => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.addInitScript(({ open, event }) => {
      let answer = null;
      masterHost.handlers.master_getState = (p, done) => { answer = done; };
      document.addEventListener('DOMContentLoaded', () => {
        masterHost.event('masterOpenFile', event);
        answer({ session: masterHost.doc(), open: open });
      });
    }, { open, event });
    await page.goto(`${rig.base}/master`);
    // The track is offered for settings: the site has read it.
    await ready(page);
    return page;
  };

  const check = async (page, id, shown) => {
    assert.equal(reads.get(id), 1, `${id} read back once`);
    assert.ok((await page.textContent('#studio-panel')).includes(shown), 'the site shows the opened track');
    const logs = await page.evaluate(() => masterHost.logs.join('\n'));
    assert.doesNotMatch(logs, /import error|unhandled rejection|input\.files failed/);
    assert.equal(logs.split('\n').filter((l) => l === `track taken: ${shown}`).length, 1, `the page logs taking ${shown} once:\n${logs}`);
    assert.equal(page.lastError, undefined);
  };

  await t.test('named by the start-up state and by its open event: read back and offered once', async () => {
    const open = { id: 'opened1', name: 'Night Drive.wav', mime: 'audio/wav' };
    const page = await startWith({ open, event: open });
    await check(page, 'opened1', 'Night Drive.wav');
    await page.close();
  });

  await t.test('a file from a later launch reaches a page that is up at once', async () => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => document.body.getAttribute('data-ready') === 'true' && window.KestruneMasterApp);
    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'opened2', name: 'Early Bird.wav', mime: 'audio/wav' }));
    await ready(page);
    await check(page, 'opened2', 'Early Bird.wav');
    await page.close();
  });

  await t.test('a file from a later launch after a master was saved: the saved bar goes and reading shows at once', async () => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => document.body.getAttribute('data-ready') === 'true' && window.KestruneMasterApp);
    await page.evaluate(() => masterHost.savedMaster('Night Drive (Kestrune Master).wav'));
    await page.waitForFunction(() => document.getElementById('kd-saved') && !document.getElementById('kd-saved').hidden);

    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'opened3', name: 'Second Take.wav', mime: 'audio/wav' }));
    // While the file is still being read back, nothing of the saved master is
    // left and the pill says the new file is being read.
    await page.waitForFunction(() => document.getElementById('kd-pill-text').textContent === 'Reading'
      && document.getElementById('kd-saved').hidden && !document.body.classList.contains('kd-has-saved'));
    (await letGo)();
    await ready(page);
    await check(page, 'opened3', 'Second Take.wav');
    assert.equal(await page.evaluate(() => document.getElementById('kd-saved').hidden), true, 'the bar stays away with the new track');
    await page.close();
  });

  await t.test('a file the program refuses as it is taken is said in its words, and what was said goes with the next file', async () => {
    const RATE = 'This file\u2019s sample rate is 2147483647 Hz; choose an audio file of 8 to 384 kHz.';
    const GONE = '\u201cnothere.wav\u201d is not there. Check its name and folder, or choose another file.';
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => document.body.getAttribute('data-ready') === 'true' && window.KestruneMasterApp);
    const said = () => page.evaluate(() => document.getElementById('studio-error').textContent);

    // Checked before the page reads a byte of it: refused, never read back.
    await page.evaluate((words) => {
      masterHost.checks.opened4 = { error: words };
      masterHost.event('masterOpenFile', { id: 'opened4', name: 'Too Fast.wav', mime: 'audio/wav' });
    }, RATE);
    await page.waitForFunction((w) => document.getElementById('studio-error').textContent === w, RATE);
    assert.equal(reads.get('opened4'), undefined, 'a refused file is not read back');
    assert.match(await page.evaluate(() => masterHost.logs.join('\n')), /refused Too Fast\.wav: This file\u2019s sample rate/);

    // A file the system names that is not there; then the next one: while it
    // is read, nothing of what was said before is left beside the pill.
    await page.evaluate((words) => masterHost.event('masterOpenFile', { name: 'nothere.wav', error: words }), GONE);
    await page.waitForFunction((w) => document.getElementById('studio-error').textContent === w, GONE);
    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'opened5', name: 'Next Take.wav', mime: 'audio/wav' }));
    await page.waitForFunction(() => document.getElementById('kd-pill-text').textContent === 'Reading');
    assert.equal(await said(), '', 'the error of the file before is gone while the next is read');
    (await letNextGo)();
    await ready(page);
    await check(page, 'opened5', 'Next Take.wav');
    assert.equal(await said(), '');
    await page.close();
  });
});
