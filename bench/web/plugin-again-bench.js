#!/usr/bin/env node
/*
 * Three analyses in a row in one plug-in editor's page, each against the
 * first.
 *
 * Run from the repository root after a build (needs the stand-in service in
 * build/release, node_modules from tools/web-setup.sh, /usr/bin/chromium and
 * ffmpeg):
 *
 *   node bench/web/plugin-again-bench.js [--motion]
 *
 * It writes three music-like stereo WAVs of several minutes (a kick pattern,
 * a bass line, a chord and pink noise; 4:00, 5:30 and 7:40), opens the
 * plug-in's page from the built bundles in headless Chromium at the editor's
 * 860 x 760 with the stand-in for the native side (its uploads go to the real
 * stand-in service), and for each file in turn: picks it, analyses it to its
 * report and goes on with "Analyze another mix". It prints, per analysis,
 * the time from the click on "Analyze my mix" to the report, the page's
 * JavaScript heap, nodes and listeners after a garbage collection, and the
 * resident memory of the browser's page processes, each as a ratio to the
 * first analysis. The page runs with reduced motion unless --motion is given
 * (the disc drawn in software at full motion takes the cores a busy machine
 * lacks). Not run by the tests.
 */
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { makeTrack } = require('../music-track');
const { pluginSetup } = require('../../tests/web/browser/plugin-rig');
const { installNativeStub } = require('../../tests/web/browser/plugin-native-stub');

const REPO = path.join(__dirname, '..', '..');
const WEBKITGTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const TRACKS = [['Awakening.wav', 240], ['Night run.wav', 330], ['Long take.wav', 460]];

// The resident memory of the renderer processes that this run's browser started.
function rendererKiB() {
  const parent = (pid) => {
    try { return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]); } catch (e) { return 0; }
  };
  const ours = (pid) => { for (let p = pid; p > 1; p = parent(p)) if (p === process.pid) return true; return false; };
  let kib = 0;
  for (const d of fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      if (!fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').includes('--type=renderer') || !ours(Number(d))) continue;
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${d}/status`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch (e) { /* gone */ }
  }
  return kib;
}

async function until(pg, fn, timeout, arg = null) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await pg.evaluate(fn, arg)) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

function serve(file, type) {
  return (req, res) => { res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }); res.end(fs.readFileSync(file)); };
}

async function main() {
  const motion = process.argv.includes('--motion');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-bench-'));
  const afters = [];
  try {
    const files = TRACKS.map(([name, seconds], i) => {
      const file = path.join(work, `track${i}.wav`);
      makeTrack(file, seconds, i + 1);
      return { name, seconds, file };
    });
    const web = path.join(REPO, 'web', 'plugin');
    const handlers = {
      'analyze': serve(path.join(web, 'index.html'), 'text/html'),
      'plugin/plugin.css': serve(path.join(web, 'plugin.css'), 'text/css'),
      'plugin/plugin-panel.js': serve(path.join(web, 'plugin-panel.js'), 'text/javascript'),
      'plugin/plugin-bridge.js': serve(path.join(web, 'plugin-bridge.js'), 'text/javascript'),
      'plugin/plugin-ui.js': serve(path.join(web, 'plugin-ui.js'), 'text/javascript'),
      'assets/First-light.wav': serve(path.join(web, 'assets', 'First-light.wav'), 'audio/wav')
    };
    files.forEach((f, i) => { handlers[`bench/track${i}.wav`] = serve(f.file, 'audio/wav'); });
    const rig = await pluginSetup({ after: (fn) => afters.push(fn) }, { handlers });
    if (!rig) throw new Error('the stand-in service is not built (build/release/services/kestrune-service)');

    const pg = await rig.context.newPage();
    await pg.setViewportSize({ width: 860, height: 760 });
    if (!motion) await pg.emulateMedia({ reducedMotion: 'reduce' });
    await pg.addInitScript({ content: `Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ${JSON.stringify(WEBKITGTK)} });` });
    await pg.addInitScript({ content: `(${installNativeStub.toString()})({});` });
    await pg.goto(`${rig.base}/analyze`);
    await until(pg, () => window.KestrunePluginUI && document.body.getAttribute('data-page') === 'analyze', 60000);
    const cdp = await rig.context.newCDPSession(pg);
    await cdp.send('Performance.enable');

    const rows = [];
    for (let i = 0; i < files.length; i++) {
      const f = files[i];
      if (i > 0) {
        await pg.click('#kp-again');
        await until(pg, () => document.body.getAttribute('data-kp') === 'ready', 30000);
      }
      await pg.evaluate(async ([name, url]) => {
        const id = await NativeStub.addImport(name, url);
        NativeStub.handlers.kestrune_pickFile = () => ({ id, name, size: NativeStub.imports.get(id).size, mime: 'audio/wav' });
      }, [f.name, `/bench/track${i}.wav`]);
      await pg.click('#kp-choose');
      await until(pg, () => document.body.getAttribute('data-kp') === 'captured' && !document.getElementById('kp-analyze2').disabled, 180000);
      const t0 = Date.now();
      await pg.click('#kp-analyze2');
      const done = await until(pg, () => document.body.getAttribute('data-kp') === 'results', 600000);
      const seconds = (Date.now() - t0) / 1000;
      await cdp.send('HeapProfiler.collectGarbage');
      const m = (await cdp.send('Performance.getMetrics')).metrics;
      const g = (n) => (m.find((x) => x.name === n) || {}).value || 0;
      rows.push({ f, done, seconds, heap: g('JSHeapUsedSize') / 1048576, nodes: g('Nodes'), listeners: g('JSEventListeners'), rss: rendererKiB() / 1024 });
    }

    const first = rows[0];
    const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : '-');
    console.log(`plug-in page, three analyses in one editor (Chromium, 860x760, ${motion ? 'full' : 'reduced'} motion)`);
    rows.forEach((r, i) => {
      const len = `${Math.floor(r.f.seconds / 60)}:${String(r.f.seconds % 60).padStart(2, '0')}`;
      console.log(`  ${i + 1}. ${r.f.name} (${len}): ${r.done ? '' : 'NO REPORT after '}${r.seconds.toFixed(1)} s to the report (x${ratio(r.seconds, first.seconds)} the first)` +
        `; heap ${r.heap.toFixed(1)} MiB (x${ratio(r.heap, first.heap)}), nodes ${r.nodes} (x${ratio(r.nodes, first.nodes)}),` +
        ` listeners ${r.listeners}, page processes ${r.rss.toFixed(0)} MiB resident (x${ratio(r.rss, first.rss)})`);
    });
    console.log('  anchor: each analysis within 1.5x the first in time, and its memory about the first one\'s');
  } finally {
    for (const fn of afters.reverse()) await fn();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
