'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

test('contour field in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await setup(t);
  const page = await rig.open();
  const out = await page.evaluate(async () => {
    const F = KestruneContourField;
    const geometry = (shape, dpr) => {
      const width = 640, height = 140, pad = Math.max(10, 0.016 * width), usable = width - 2 * pad;
      const middle = 0.45 * height, scale = 0.33 * Math.min(height, 166), bars = [];
      for (let i = 0; i < 256; i++) {
        const a = shape(i);
        bars.push({ x: pad + (i / 255) * usable, top: middle - a * scale, bottom: middle + a * 0.8 * scale, silent: a === 0 });
      }
      return { width, height, dpr, pad, usable, middle, scale, bars };
    };
    const music = (i) => (i < 12 ? 0 : 0.25 + 0.7 * Math.abs(Math.sin(i * 0.37)) * (0.6 + 0.4 * Math.cos(i * 0.05)));
    const names = (m) => [m.layers[0], m.layers[1], m.emissionInk, m.headInk, m.headShade, m.bloom, m.headMask];
    const pixels = (c) => { const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let h = 0; for (let i = 0; i < d.length; i++) h = (h * 31 + d[i]) >>> 0; return c.width + 'x' + c.height + ':' + h; };
    const sums = (m) => names(m).map(pixels);
    const lit = (c) => { const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n; };

    const g = geometry(music, 1.5);
    const fromWorker = await F.bakeInWorker(g);
    const onPage = F.prepare(geometry(music, 1.5));
    const RealWorker = window.Worker;
    // A worker that answers a pack with a wrongly sized image is refused.
    const badPack = URL.createObjectURL(new Blob([
      'onmessage = () => { const c = (w, h) => { const o = new OffscreenCanvas(w, h); o.getContext("2d"); return o.transferToImageBitmap(); };',
      'postMessage({ ok: true, pack: { width: 960, height: 210, silent: false, layers: [c(960, 210), c(960, 210)],',
      'emissionInk: c(960, 210), headInk: c(960, 210), headShade: c(960, 209), bloom: c(960, 210), headMask: c(259, 210) } }); };'
    ], { type: 'text/javascript' }));
    window.Worker = function () { return new RealWorker(badPack); };
    const refused = await F.bakeInWorker(geometry(music, 1.5)).then(() => 'adopted', (e) => e.message);
    const viaFallback = await F.prepareAsync(geometry(music, 1.5));
    // A worker that never answers: the time-out hands the bake to the page.
    window.Worker = function () { return new RealWorker(URL.createObjectURL(new Blob(['onmessage = () => {};']))); };
    const silentWorker = await F.bakeInWorker(geometry(music, 1.5), 300).then(() => 'adopted', (e) => e.message);
    window.Worker = RealWorker;
    const invalid = await new Promise((r) => {
      const w = new RealWorker('/assets/engine/contour-worker.js?v=1');
      w.onmessage = (e) => { w.terminate(); r(e.data); };
      w.postMessage({ geometry: { ...geometry(music, 1), bars: [] } });
    });

    // A silent track: only the middle line, and no head light.
    const quiet = geometry(() => 0, 1);
    const draw = (geo, response) => {
      const c = document.createElement('canvas'); c.width = 640; c.height = 140;
      const ctx = c.getContext('2d');
      F.draw(ctx, geo, 1, 0.5, response, 0, { accent: 0.5, bass: 0.5, mid: 0.5, air: 0.5 }, false);
      return c;
    };
    const rowsLit = (c) => { const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; const rows = new Set(); for (let i = 3; i < d.length; i += 4) if (d[i]) rows.add(Math.floor((i >> 2) / c.width)); return [...rows]; };
    const quietRows = rowsLit(draw(quiet, 1));
    const loud = geometry(music, 1);
    const still = pixels(draw(loud, 0)), responding = pixels(draw(loud, 1));
    // The head light drawn before the final bloom arrives and after it: the
    // later frame shows the final bloom, as a material that never drew the
    // first one does.
    const early = geometry(music, 1), late = geometry(music, 1);
    const firstBloomLight = pixels(draw(early, 1));
    await F.prepareAsync(early);
    await F.prepareAsync(late);
    const finalBloomLight = pixels(draw(early, 1));
    return {
      headLightFollowsBloom: finalBloomLight === pixels(draw(late, 1)) && finalBloomLight !== firstBloomLight,
      same: JSON.stringify(sums(fromWorker)) === JSON.stringify(sums(onPage)),
      sizes: names(fromWorker).map((c) => c.width + 'x' + c.height),
      drawn: lit(onPage.layers[0]) > 1000 && lit(onPage.headInk) > 1000,
      refused, silentWorker, invalid,
      fallbackSame: JSON.stringify(sums(viaFallback).filter((s, i) => i !== 5)) === JSON.stringify(sums(onPage).filter((s, i) => i !== 5)),
      finalBloom: viaFallback.finalBloom,
      quietRows, quietSilent: F.prepare(quiet).silent, headLightChanges: still !== responding
    };
  });
  assert.ok(out.same, 'the worker bake and the page bake give identical images');
  assert.deepEqual(out.sizes, ['960x210', '960x210', '960x210', '960x210', '960x210', '960x210', '259x210']);
  assert.ok(out.drawn);
  assert.equal(out.refused, 'Invalid contour material dimensions.');
  assert.ok(out.fallbackSame, 'a refused pack leaves the page bake');
  assert.equal(out.finalBloom, true);
  assert.equal(out.silentWorker, 'Contour worker timed out.');
  assert.deepEqual(out.invalid, { ok: false, error: 'Invalid contour geometry.' });
  assert.equal(out.quietSilent, true);
  assert.ok(out.quietRows.length > 0 && out.quietRows.every((r) => Math.abs(r - 63) <= 1), 'only the middle line: ' + out.quietRows);
  assert.ok(out.headLightChanges);
  assert.ok(out.headLightFollowsBloom, 'the head light follows the final bloom');
});

test('trial wave bodies load on request and draw in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await setup(t);
  const page = await rig.context.newPage();
  page.on('pageerror', (e) => { page.lastError = e; });
  await page.goto(`${rig.base}/index.html?wave=glass`);
  await page.waitForFunction(() => !!window.KestruneWaveBodies);
  const out = await page.evaluate(() => {
    const B = KestruneWaveBodies;
    const width = 640, height = 140, pad = 10.24, usable = width - 2 * pad, middle = 63, scale = 0.33 * 140;
    const bars = [];
    for (let i = 0; i < 256; i++) {
      const a = 0.2 + 0.7 * Math.abs(Math.sin(i * 0.2));
      bars.push({ x: pad + (i / 255) * usable, top: middle - a * scale, bottom: middle + a * scale, silent: false });
    }
    const g = { width, height, dpr: 1, pad, usable, middle, scale, bars };
    const drawn = {};
    for (const kind of B.kinds) {
      const c = document.createElement('canvas'); c.width = width; c.height = height;
      const ok = B.draw(kind, c.getContext('2d'), g, { progress: 0.6, amount: 1, response: 0.5, time: 1, bands: { accent: 0.3, air: 0.5, bass: 0.5 } });
      const d = c.getContext('2d').getImageData(0, 0, width, height).data;
      let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
      drawn[kind] = ok && n > 2000;
    }
    const probe = document.createElement('canvas').getContext('2d');
    const e = B.edges('glass', g);
    return { drawn, loaded: [...document.head.querySelectorAll('script')].map((s) => s.getAttribute('src')).filter(Boolean),
      glassOwnTop: probe.isPointInStroke(e.top, pad + usable / 2, middle - scale - 4) && !probe.isPointInStroke(e.top, bars[128].x, bars[128].top),
      reliefExactTop: probe.isPointInStroke(B.edges('relief', g).top, bars[128].x, bars[128].top) };
  });
  assert.deepEqual(out.drawn, { relief: true, prism: true, tube: true, horizon: true, silk: true, glass: true });
  assert.ok(out.loaded.some((s) => /^\/assets\/engine\/wave-bodies\.js\?v=/.test(s)), String(out.loaded));
  assert.ok(out.glassOwnTop && out.reliefExactTop);
  assert.equal(page.lastError, undefined);
});
