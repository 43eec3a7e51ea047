'use strict';
// Notices beside the results in the desktop program's page (Chromium against
// the stand-in page host): paid masters kept apart, each with the line its
// download left ("can't be reached"), and the page's other notices, all in
// the window with the results at the program's own size and at the smallest
// size its window allows: nothing outside the window, nothing over anything
// else, and the page's fit says nothing overflows.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { REPO, CASE, timeCases } = require('./rig');
const { masterToTheResults, openDesktopRig, shown } = require('./desktop-host');

const SHOTS = path.join(REPO, 'build', 'screens', 'desktop');
// The program's window opens at 1440x900 and may be made as small as
// 1240x760; on a small screen it is the screen less its margins, and that is
// its smallest too: 984x676 on a 1024x768 screen, 1240x628 on 1280x680.
const SIZES = [[1440, 900], [1240, 760], [1240, 628], [984, 676]];
const DOWN = 'The mastering service can\u2019t be reached right now. Your master stays paid for: try again in a moment.';
const SITE_DOWN = 'The payment site can\u2019t be reached right now. If you paid, your payment will still be found: Kestrune Master keeps checking.';
const FOLDER = '/home/ada/.local/share/Kestrune Master/';

const KEPT = [
  ['masters/key-a', 'Night Drive.wav', { style: 'Balanced', target: -14, madeAt: '2026-12-14T13:02:00Z' }],
  ['masters/key-b', 'Second Take (late night version).wav', { style: 'Warm', target: -9, madeAt: '2026-12-14T13:40:00Z' }]
];

// What each case shows beside the results: how many masters are kept apart
// (each download tried while the service is down), and the notices.
// Two kept masters with the record's notes are more than a small screen's
// window holds at readable type: they are tried at the program's own sizes.
const CASES = [
  { name: 'the results alone', kept: 0, sizes: SIZES },
  { name: 'one kept master and the payment site\u2019s line', kept: 1, siteDown: true, sizes: SIZES },
  { name: 'two kept masters and the unwritable record', kept: 2, unwritable: true, sizes: SIZES.slice(0, 2) },
  { name: 'two kept masters, the unwritable record and a refused file', kept: 2, unwritable: true, refused: true, sizes: SIZES.slice(0, 2) },
  { name: 'two kept masters, both record notes and a refused file', kept: 2, unwritable: true, setAside: true, refused: true, sizes: SIZES.slice(0, 2) }
];

test('notices beside the results fit the window', async (t) => {
  timeCases(t);
  const { wavPath, rig } = await openDesktopRig(t, 'desknotices');
  fs.mkdirSync(SHOTS, { recursive: true });


  // The track opened and the page at `step` (the opened file, its settings,
  // or the master's results), the window at `size`.
  const open = async ([width, height], step = 'results') => {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.setViewportSize({ width, height });
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('original-file'));
    await page.setInputFiles('#original-file', wavPath);
    await page.waitForFunction(shown, 'continue-flow');
    if (step === 'upload') return page;
    if (step === 'settings') await page.evaluate(() => { masterHost.autoMaster = false; });
    await page.click('#continue-flow');
    if (step === 'settings') await page.waitForFunction(() => document.body.getAttribute('data-step') === 'settings');
    else await masterToTheResults(page);
    return page;
  };

  // The notices of `c`, each brought about as the program brings it about.
  const showNotices = async (page, c) => {
    await page.evaluate((kept) => {
      kept.forEach(([key, name, label]) => masterHost.keep(key, name, '2026-12-15T14:05:00Z', label));
      masterHost.serviceDown = true;
    }, KEPT.slice(0, c.kept));
    for (const [key] of KEPT.slice(0, c.kept)) {
      const row = `#kd-kept .kd-kept-row[data-key="${key}"]`;
      await page.waitForFunction(shown, 'kd-keep');
      await page.click(`${row} .kd-kept-download`);
      await page.waitForFunction(([r, w]) => document.querySelector(r + ' .kd-kept-status').textContent === w, [row, DOWN]);
    }
    if (c.siteDown) {
      await page.evaluate(() => { masterHost.session.payment.siteUnreachable = true; masterHost.push(); });
      await page.waitForFunction((w) => document.getElementById('export-status').textContent === w, SITE_DOWN);
    }
    if (c.unwritable) {
      await page.evaluate((f) => {
        masterHost.session.paymentsUnwritable = { path: f + 'master-payments.json',
          why: 'its lock file ' + f + 'master-payments.json.lock cannot be opened (Permission denied)' };
        masterHost.push();
      }, FOLDER);
      await page.waitForFunction(shown, 'kd-book-write');
    }
    if (c.setAside) {
      await page.evaluate((f) => {
        masterHost.session.paymentsSetAside = [f + 'master-payments-unreadable-20261214-101502.json'];
        masterHost.push();
      }, FOLDER);
      await page.waitForFunction(shown, 'kd-book-note');
    }
    if (c.refused) {
      // A file the page host turned down: said in the studio's error line.
      await page.evaluate(() => masterHost.event('masterOpenFile', { name: 'notes.txt',
        error: 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.' }));
      await page.waitForFunction(shown, 'studio-error');
    }
  };

  // Once the page's fits have run: what the last one said, and every box of
  // the results and of the notices that is outside the window, over another
  // one, or cut inside itself.
  const layout = async (page, stepBoxes = []) => {
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-kd-fit-due'));
    return page.evaluate((extra) => {
      const BOXES = extra.concat(['#compare-controls', '#track-stage', '.master-result > .master-ready', '.master-result > .sound-comparison',
        '.master-result > .master-summary', '.master-result > .export-card', '.master-result > .result-links',
        '#kd-keep', '#kd-book-note', '#kd-book-write', '#studio-error']);
      const PARTS = ['.kd-kept-copy', '.kd-kept-download', '.kd-kept-status', '#export-status', '#checkout-open', '#new-result'];
      const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
      const rect = (el) => el.getBoundingClientRect();
      const label = (el) => el.id ? '#' + el.id : '.' + String(el.className).split(' ')[0] + (el.closest('[data-key]') ? ' ' + el.closest('[data-key]').getAttribute('data-key') : '');
      const boxes = BOXES.map((s) => document.querySelector(s)).filter((el) => el && visible(el));
      const parts = PARTS.flatMap((s) => Array.from(document.querySelectorAll(s))).filter(visible);
      const top = document.getElementById('kd-top').getBoundingClientRect().bottom;
      const outside = boxes.concat(parts).filter((el) => {
        const r = rect(el);
        return r.top < top - 0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5;
      }).map(label);
      const over = [];
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const a = rect(boxes[i]);
          const b = rect(boxes[j]);
          const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (w > 0.5 && h > 0.5) over.push(label(boxes[i]) + ' over ' + label(boxes[j]));
        }
      }
      // A kept master's words, button and line inside its row, apart from each other, and whole.
      document.querySelectorAll('#kd-kept .kd-kept-row').forEach((row) => {
        const r = rect(row);
        const kids = Array.from(row.children).filter(visible);
        kids.forEach((el) => {
          const k = rect(el);
          if (k.top < r.top - 0.5 || k.bottom > r.bottom + 0.5 || k.left < r.left - 0.5 || k.right > r.right + 0.5) outside.push(label(el) + ' out of its row');
          if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) over.push(label(el) + ' cut');
        });
        for (let i = 0; i < kids.length; i++) {
          for (let j = i + 1; j < kids.length; j++) {
            const a = rect(kids[i]);
            const b = rect(kids[j]);
            if (Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5) {
              over.push(label(kids[i]) + ' over ' + label(kids[j]));
            }
          }
        }
      });
      const fits = masterHost.logs.filter((l) => l.startsWith('fit: '));
      return {
        fit: document.documentElement.getAttribute('data-kd-fit'),
        line: fits[fits.length - 1] || '',
        scrolls: Math.max(0, document.documentElement.scrollHeight - innerHeight),
        outside,
        over
      };
    }, stepBoxes);
  };

  for (const c of CASES) {
    await t.test(c.name, CASE, async () => {
      const page = await open(SIZES[0]);
      await showNotices(page, c);
      for (const [w, h] of c.sizes) {
        const now = page.viewportSize();
        if (w !== now.width || h !== now.height) await page.setViewportSize({ width: w, height: h });
        const at = `${w}x${h}`;
        // The window made smaller fits the page again; read the fit it asked for.
        await page.waitForFunction((want) => masterHost.logs.some((l) => l.startsWith('fit: results ' + want + ' ')), at);
        const got = await layout(page);
        await page.screenshot({ path: path.join(SHOTS, `web-notices-${c.kept}-kept-${CASES.indexOf(c) + 1}-${at}.png`) });
        assert.match(got.line, new RegExp(`^fit: results ${at} .* overflow=0( |$)`), `${c.name} at ${at}`);
        assert.deepEqual({ fit: got.fit, scrolls: got.scrolls, outside: got.outside, over: got.over },
          { fit: 'ok', scrolls: 0, outside: [], over: [] }, `${c.name} at ${at}: ${got.line}`);
      }
      assert.equal(page.lastError, undefined, String(page.lastError));
      await page.close();
    });
  }

  // Before the results: a kept master and its line beside the opened file's
  // panel and beside the settings, at every size the window allows.
  const STEPS = [['upload', '#upload-stage'], ['settings', '#settings-stage']];
  for (const [step, panel] of STEPS) {
    await t.test(`a kept master and its line beside the ${step} step`, CASE, async () => {
      const page = await open(SIZES[0], step);
      await showNotices(page, { kept: 1 });
      for (const [w, h] of SIZES) {
        const now = page.viewportSize();
        if (w !== now.width || h !== now.height) await page.setViewportSize({ width: w, height: h });
        const at = `${w}x${h}`;
        await page.waitForFunction(([st, want]) => masterHost.logs.some((l) => l.startsWith(`fit: ${st} ${want} `)), [step, at]);
        const got = await layout(page, ['#brain', panel]);
        await page.screenshot({ path: path.join(SHOTS, `web-notices-1-kept-${step}-${at}.png`) });
        assert.match(got.line, new RegExp(`^fit: ${step} ${at} .* overflow=0( |$)`), `${step} at ${at}`);
        assert.deepEqual({ fit: got.fit, scrolls: got.scrolls, outside: got.outside, over: got.over },
          { fit: 'ok', scrolls: 0, outside: [], over: [] }, `${step} at ${at}: ${got.line}`);
      }
      assert.equal(page.lastError, undefined, String(page.lastError));
      await page.close();
    });
  }
});
