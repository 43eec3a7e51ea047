'use strict';
// The plug-in's analysing screen in Chromium, at the editor's sizes: the
// measurement readouts over the waveform (PEAK, RMS, CREST, ...) and the
// excerpt graph beside them are drawn whole inside the waveform's canvas, on
// none of each other, and nothing of the page lies over them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { REPO, until, timeTest } = require('./rig');
const { pluginSetup, mixWav, editorPageRoutes } = require('./plugin-rig');
const { installNativeStub } = require('./plugin-native-stub');

const WEBKITGTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const SHOTS = path.join(REPO, 'build', 'screens', 'plugin');

// In the page, on the analysing screen: the readouts of the frame last
// drawn, and what is wrong with them. Each readout's plate lies inside the
// waveform's canvas, which the page shows whole; its text fits its plate and
// is a whole name, or a name and its value; no two plates meet, none meets
// the excerpt panel, and nothing of the page lies over a plate or the panel.
function lookAtReadouts() {
  // The report's screen lays the page out anew; the readouts fade out there.
  if (document.body.getAttribute('data-step') !== 'processing') return { looked: false, readouts: 0, faults: [] };
  const canvas = document.getElementById('track');
  const r = canvas.getBoundingClientRect();
  const status = KestruneSonicAnalysis.getStatus();
  const faults = [];
  const meet = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  const inside = (a) => a.x >= 0 && a.y >= 0 && a.x + a.width <= r.width && a.y + a.height <= r.height;
  // Whatever clips the canvas (its card, the window) shows all of it.
  for (let n = canvas.parentElement; n && n !== document.documentElement; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (s.overflow === 'visible' && s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const p = n.getBoundingClientRect();
    if (r.left < p.left - 0.5 || r.top < p.top - 0.5 || r.right > p.right + 0.5 || r.bottom > p.bottom + 0.5) {
      faults.push(['canvas cut by', n.id || n.className, JSON.stringify(p)]);
    }
  }
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) faults.push(['canvas outside the window', JSON.stringify(r)]);
  // Nothing of the page over a place of the canvas: the canvas itself is what is found there.
  const uncovered = (a, what) => {
    for (const [fx, fy] of [[0.05, 0.1], [0.95, 0.1], [0.05, 0.9], [0.95, 0.9], [0.5, 0.5]]) {
      const hit = document.elementFromPoint(r.left + a.x + fx * a.width, r.top + a.y + fy * a.height);
      if (hit !== canvas) faults.push([what, 'covered by', hit ? hit.id || hit.className || hit.tagName : 'nothing']);
    }
  };
  const panel = status.panel;
  if (panel) {
    if (!inside(panel)) faults.push(['panel outside the canvas', JSON.stringify(panel)]);
    uncovered(panel, 'panel');
  }
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = '600 8px ui-monospace, monospace';
  const shown = status.annotations;
  shown.forEach((a, i) => {
    const b = a.box;
    if (!inside(b)) faults.push([a.text, 'outside the canvas', JSON.stringify(b)]);
    if (ctx.measureText(a.text).width > b.width - 4 + 0.01) faults.push([a.text, 'wider than its plate', JSON.stringify(b)]);
    const whole = a.text === a.label || a.text.startsWith(a.label + ' ') || a.text === a.final;
    if (!whole) faults.push([a.text, 'not a whole readout of ' + a.label]);
    if (panel && meet(b, panel)) faults.push([a.text, 'meets the panel', JSON.stringify(b), JSON.stringify(panel)]);
    shown.slice(i + 1).forEach((o) => { if (meet(b, o.box)) faults.push([a.text, 'meets', o.text]); });
    uncovered(b, a.text);
  });
  return { looked: true, readouts: shown.length, faults };
}

test('the analysing screen draws its readouts whole, apart and uncovered at the editor\'s sizes', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await pluginSetup(t, { handlers: editorPageRoutes({ 'mix.wav': mixWav(10) }) });
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }
  // In full motion, as in the editor: the readouts are drawn frame by frame
  // only while the page animates.
  const pg = await rig.context.newPage();
  const errors = [];
  pg.on('pageerror', (e) => errors.push(e));
  await pg.addInitScript({ content: `Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ${JSON.stringify(WEBKITGTK)} });` });
  await pg.addInitScript({ content: `(${installNativeStub.toString()})({}); window.lookAtReadouts = ${lookAtReadouts.toString()};` });
  await pg.setViewportSize({ width: 860, height: 760 });
  await pg.goto(`${rig.base}/analyze`);
  await until(pg, () => window.KestrunePluginUI && document.body.getAttribute('data-page') === 'analyze');
  await pg.evaluate(async () => {
    const id = await NativeStub.addImport('Late night mix.wav', '/mix.wav');
    NativeStub.handlers.kestrune_pickFile = () => ({ id, name: 'Late night mix.wav', size: NativeStub.imports.get(id).size, mime: 'audio/wav' });
    // The upload waits for the test, which holds the screen at its start
    // (where the readouts meet the waveform's left end) and then lets the
    // analysis run to its report.
    const upload = NativeStub.handlers.kestrune_upload;
    const gate = new Promise((resolve) => { window.releaseUpload = resolve; });
    NativeStub.handlers.kestrune_upload = async (params) => { await gate; return upload(params); };
  });
  await pg.click('#kp-choose');
  await until(pg, () => document.body.getAttribute('data-kp') === 'captured' && !document.getElementById('kp-analyze2').disabled);
  await pg.click('#kp-analyze2');
  await until(pg, () => document.body.getAttribute('data-kp') === 'analyzing' && NativeStub.named('kestrune_upload').length === 1);

  // Every frame the page draws is looked at, in the page, from here on;
  // `watch` starts counting afresh and waits until `enough` says so (each
  // lane's readouts come and go within some seconds).
  await pg.evaluate(() => {
    const tick = () => {
      requestAnimationFrame(tick);
      const w = window.readoutWatch;
      if (!w) return;
      let frame;
      try { frame = lookAtReadouts(); } catch (e) { frame = { looked: true, readouts: 0, faults: [['cannot look', String(e)]] }; }
      if (!frame.looked) return;
      w.frames++;
      w.readouts += frame.readouts;
      if (frame.readouts > 1) w.together++;
      for (const f of frame.faults) if (w.faults.length < 8) w.faults.push(f);
    };
    requestAnimationFrame(tick);
  });
  const watch = async (name, enough) => {
    await pg.evaluate(() => { window.readoutWatch = { frames: 0, readouts: 0, together: 0, faults: [] }; });
    await until(pg, `readoutWatch.faults.length > 0 || (${enough})()`);
    const seen = await pg.evaluate(() => window.readoutWatch);
    assert.deepEqual(seen.faults, [], name);
    return seen;
  };

  // A window resized is laid out anew once the layer has fitted the page to
  // it (80 ms after the last resize) and the strip has drawn a frame at its
  // new size: frames in between are not what a person looks at.
  const resize = async (size) => {
    const before = await pg.evaluate(() => NativeStub.calls.length);
    await pg.setViewportSize(size);
    await until(pg, ([from, wh]) => NativeStub.calls.slice(from).some((c) => c.name === 'kestrune_log' &&
      String(c.params[0]).startsWith('ui: fit: processing ' + wh + ' ')), [before, `${size.width}x${size.height}`]);
    await pg.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
  };

  // The editor's first size, its smallest and its largest, and one between.
  for (const size of [{ width: 780, height: 700 }, { width: 860, height: 760 }, { width: 1280, height: 900 }, { width: 2400, height: 1800 }]) {
    await resize(size);
    await watch(`${size.width}x${size.height}`, () => readoutWatch.frames >= 60 && readoutWatch.together >= 10);
    await until(pg, () => KestruneSonicAnalysis.getStatus().annotations.length > 1);
    fs.mkdirSync(SHOTS, { recursive: true });
    await pg.screenshot({ path: path.join(SHOTS, `browser-analysing-${size.width}x${size.height}.png`) });
    assert.equal(await pg.evaluate(() => document.body.getAttribute('data-kp')), 'analyzing');
  }

  // Then the analysis is answered and the read head runs on to the
  // waveform's right end, in the smallest window, until the report.
  await resize({ width: 780, height: 700 });
  await pg.evaluate(() => window.releaseUpload());
  const run = await watch('to the report', () => document.body.getAttribute('data-kp') === 'results');
  assert.ok(run.frames > 0, JSON.stringify(run));
  assert.deepEqual(errors, []);
  await pg.close();
});
