#!/usr/bin/env node
/*
 * Frame time of the studio stage (the disc and the waveform strip) at
 * 1440 x 900 while a track plays, in headless Chromium with the GPU off
 * (the 2D path in software, as the desktop program's web view draws it).
 *
 *   tools/web-setup.sh && node bench/web/visuals-bench.js [seconds per mode] [--layers]
 *
 * `--layers` draws the filaments and the groove groups from their layers
 * kept for two frames, as WebKit does (Chromium draws them every frame).
 * `--query=off=strip` passes an address query to the stage page: parts left
 * out (`off=disc,strip`) or extra style (`style=...`), to measure each one's
 * share of a frame.
 * `--desktop` measures the desktop program's own page instead (web/index.html
 * against the stand-in page host) at the results step with the master
 * playing: the disc and the waveform among the page's cards and lights.
 *
 * Prints, per mode, the median and 95th percentile of the interval between
 * frames and of the page's own drawing cost per frame, each as a ratio of
 * the 16.7 ms frame budget (goal: median <= 1.0, p95 <= 2.0 of it), and the
 * page's main-thread time per frame outside its own drawing calls (Chromium
 * records canvas drawing and rasterises it when the frame is committed, so
 * most of a canvas's real cost shows there, not in the calls). The same
 * page runs in the real WebKitGTK view through
 * `xvfb-run -a build/<dir>/bench/host/kestrune-bench-visuals`.
 */
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { buildSite, storedFiles, startServer, launch } = require('../../tests/web/browser/rig');

const BUDGET = 1000 / 60;
const SECONDS = Number(process.argv.slice(2).find((a) => !a.startsWith('--'))) || 8;
const LAYERS = process.argv.includes('--layers');
const QUERY = (process.argv.find((a) => a.startsWith('--query=')) || '').slice('--query='.length);
const DESKTOP = process.argv.includes('--desktop');

function line(label, s) {
  return `${label.padEnd(22)} median ${s.median.toFixed(2).padStart(6)} ms (${(s.median / BUDGET).toFixed(2)} of 16.7 ms)` +
    `   p95 ${s.p95.toFixed(2).padStart(6)} ms (${(s.p95 / BUDGET).toFixed(2)} of 16.7 ms)   frames ${s.frames}`;
}

// The desktop page from a chosen track to its results, the master playing;
// every disc frame (with the waveform and lights its hook draws) is timed.
async function desktop(work, metricsOf) {
  const { desktopRoutes, masterHostScript, chordWav } = require('../../tests/web/browser/desktop-host');
  const site = path.join(work, 'site-out');
  buildSite(site);
  const wav = chordWav(40);
  const wavPath = path.join(work, 'Night Drive.wav');
  fs.writeFileSync(wavPath, wav);
  const srv = await startServer(storedFiles(site), desktopRoutes(site, wav));
  const browser = await launch();
  const close = async () => { await browser.close(); await srv.close(); };
  try {
    await browser.context.addInitScript(masterHostScript);
    await browser.context.addInitScript({ content: `window.__frames = []; addEventListener('DOMContentLoaded', function () {
      var P = window.KestruneEngine && KestruneEngine.prototype; if (!P) return;
      var draw = P.renderAt;
      P.renderAt = function (s, e) { var t0 = performance.now(); var r = draw.call(this, s, e); __frames.push([t0, performance.now() - t0]); return r; };
    });` });
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${srv.base}/master${QUERY ? '?' + QUERY : ''}`);
    await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('original-file'));
    await page.setInputFiles('#original-file', wavPath);
    await page.waitForFunction(() => { const b = document.getElementById('continue-flow'); return b && !b.hidden && !b.disabled; }, null, { timeout: 60000 });
    await page.click('#continue-flow');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'settings');
    await page.click('#start-mastering');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'results', null, { timeout: 60000 });
    await page.click('#audio-play');
    await page.waitForFunction(() => document.body.getAttribute('data-playing') === 'true', null, { timeout: 20000 });
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const before = await metricsOf(cdp);
    const r = await page.evaluate(async (seconds) => {
      __frames.length = 0;
      await new Promise((done) => setTimeout(done, seconds * 1000));
      const f = __frames.slice();
      const stats = (list) => {
        const v = list.slice().sort((a, b) => a - b);
        const at = (p) => v.length ? v[Math.min(v.length - 1, Math.floor(p * v.length))] : 0;
        return { frames: v.length, median: at(0.5), p95: at(0.95), mean: v.length ? v.reduce((a, b) => a + b, 0) / v.length : 0 };
      };
      return { playing: document.body.getAttribute('data-playing'), interval: stats(f.slice(1).map((x, i) => x[0] - f[i][0])), cost: stats(f.map((x) => x[1])) };
    }, SECONDS);
    const after = await metricsOf(cdp);
    return { r, before, after, close };
  } catch (e) { await close(); throw e; }
}

function outsideLine(r, before, after) {
  // Main-thread task time over the frames drawn, against the drawing calls'
  // own average: what style, layout, paint and the commit (where the
  // canvases' recorded drawing is rasterised) add to each frame.
  const frames = Math.max(1, r.cost.frames);
  const task = 1000 * (after.TaskDuration - before.TaskDuration) / frames;
  const styleLayout = 1000 * (after.RecalcStyleDuration - before.RecalcStyleDuration + after.LayoutDuration - before.LayoutDuration) / frames;
  const outside = Math.max(0, task - r.cost.mean);
  return `  main thread per frame  ${task.toFixed(2).padStart(6)} ms (${(task / BUDGET).toFixed(2)} of 16.7 ms); ` +
    `outside the drawing calls ${outside.toFixed(2)} ms (${(outside / BUDGET).toFixed(2)} of 16.7 ms), of which style and layout ${styleLayout.toFixed(2)} ms`;
}

async function metricsOf(cdp) {
  const m = {};
  for (const { name, value } of (await cdp.send('Performance.getMetrics')).metrics) m[name] = value;
  return m;
}

async function main() {
  if (DESKTOP) {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-bench-'));
    try {
      const { r, before, after, close } = await desktop(work, metricsOf);
      await close();
      console.log(`desktop page 1440 x 900 at its results step, the master playing (${r.playing === 'true' ? 'audio' : 'no audio'}), ` +
        `headless Chromium (GPU off), ${SECONDS} s; budget 16.7 ms per frame`);
      console.log('  ' + line('frame interval', r.interval));
      console.log('  ' + line('drawing cost', r.cost));
      console.log(outsideLine(r, before, after));
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
    return;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-bench-'));
  let srv = null, browser = null;
  try {
    const site = path.join(work, 'site-out');
    buildSite(site);
    const files = storedFiles(site);
    files.set('index.html', path.join(__dirname, '..', '..', 'tests', 'web', 'browser', 'visuals-fixture.html'));
    srv = await startServer(files);
    browser = await launch();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${srv.base}/index.html${QUERY ? '?' + QUERY : ''}`);
    await page.waitForFunction(() => window.visuals);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = () => metricsOf(cdp);
    if (LAYERS) await page.evaluate(() => { window.KestruneFilamentHalfRate = window.KestruneGrooveMerge = window.KestruneGrooveHalfRate = true; });
    console.log(`studio stage 1440 x 900, headless Chromium (GPU off), ${SECONDS} s per mode; budget 16.7 ms per frame` +
      (LAYERS ? '; filaments and groove groups from layers kept for two frames' : ''));
    for (const mode of ['original', 'master', 'active', 'idle']) {
      const run = page.evaluate(([s, m]) => window.visuals.bench(s, m), [SECONDS, mode]);
      await page.waitForFunction(() => window.visuals.benchRunning, null, { timeout: 60000 });
      const before = await metrics();
      const r = await run;
      const after = await metrics();
      console.log(`${mode} (audio: ${r.audio}, strip: ${r.track ? 'track view' : 'stand-in'}, device ratio ${r.ratio})`);
      console.log('  ' + line('frame interval', r.interval));
      console.log('  ' + line('drawing cost', r.cost));
      console.log('  ' + line('  of which disc', r.disc));
      console.log('  ' + line('  of which strip', r.wave));
      console.log(outsideLine(r, before, after));
    }
  } finally {
    if (browser) await browser.close();
    if (srv) await srv.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
