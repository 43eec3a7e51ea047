'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

test('glow blur in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await setup(t);
  const page = await rig.open();

  await t.test('the worker and the page give the same pixels; answers match their requests', async () => {
    const out = await page.evaluate(async () => {
      const C = KestruneCanvas;
      const pixels = (c) => Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
      const make = (w, h, seed) => {
        const c = document.createElement('canvas');
        c.width = w; c.height = h;
        const ctx = c.getContext('2d');
        const img = ctx.createImageData(w, h);
        let s = seed;
        for (let i = 0; i < img.data.length; i++) { s = (s * 1664525 + 1013904223) >>> 0; img.data[i] = s >>> 24; }
        ctx.putImageData(img, 0, 0);
        return c;
      };
      const a = make(64, 40, 7), b = make(33, 51, 99);
      const RealWorker = window.Worker;
      let workers = 0, ended;
      const idle = new Promise((r) => { ended = r; });
      window.Worker = function (url) {
        workers++;
        const w = new RealWorker(url);
        w.terminate = () => { RealWorker.prototype.terminate.call(w); ended(true); };
        return w;
      };
      const [wa, wb] = await Promise.all([C.blurredCanvasAsync(a, 3), C.blurredCanvasAsync(b, 6.5)]);
      window.Worker = RealWorker;
      const zero = C.blurredCanvas(a, 0);
      // A worker that fails every request leads to the same page blur. The
      // shared one is ended once idle; the next request starts a new one.
      const broken = URL.createObjectURL(new Blob(['onmessage = (e) => postMessage({ id: e.data.id, error: "no" });'], { type: 'text/javascript' }));
      const idleEnded = await Promise.race([idle, new Promise((r) => setTimeout(() => r(false), 10000))]);
      window.Worker = function () { return new RealWorker(broken); };
      const fallback = await C.blurredCanvasAsync(a, 3);
      window.Worker = RealWorker;
      // The worker checks the pixel dimensions itself.
      const w = new RealWorker('/assets/engine/blur-worker.js');
      const invalid = await new Promise((r) => { w.onmessage = (e) => r(e.data); w.postMessage({ id: 4, width: 2, height: 2, sigma: 1, buffer: new ArrayBuffer(15) }); });
      w.terminate();
      return {
        workers, idleEnded, sameA: JSON.stringify(pixels(wa)) === JSON.stringify(pixels(C.blurredCanvas(a, 3))),
        sameB: JSON.stringify(pixels(wb)) === JSON.stringify(pixels(C.blurredCanvas(b, 6.5))),
        changed: JSON.stringify(pixels(wa)) !== JSON.stringify(pixels(a)),
        zeroSame: zero !== a && JSON.stringify(pixels(zero)) === JSON.stringify(pixels(a)),
        fallbackSame: JSON.stringify(pixels(fallback)) === JSON.stringify(pixels(wa)),
        invalid, webKit: C.webKit
      };
    });
    assert.equal(out.workers, 1, 'one shared worker for both requests');
    assert.equal(out.idleEnded, true, 'the idle worker is ended');
    assert.ok(out.sameA && out.sameB && out.changed);
    assert.ok(out.zeroSame);
    assert.ok(out.fallbackSame);
    assert.deepEqual(out.invalid, { id: 4, error: 'Invalid blur pixel dimensions.' });
    assert.equal(out.webKit, false);
  });
});

test('band glow on the disc rim in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await setup(t);
  const page = await rig.open();
  const out = await page.evaluate(() => {
    const realAudio = window.KestruneAudio;
    window.KestruneAudio = { samplePlaybackBands: () => ({ lowMid: 1, presence: 0.5, brilliance: 0 }) };
    const paint = (engine, whole) => {
      // The engine's canvas in device pixels, as the engine hands it over;
      // 900 of its pixels are the disc's 900 design units, centred.
      const c = document.createElement('canvas');
      c.width = 900; c.height = 900;
      const ctx = c.getContext('2d');
      if (whole) window.KestruneTrim = false;
      KestruneBandGlow.draw({ mode: 'master', reducedMotion: false, originalAmount: 0, masterAmount: 1, time: 0,
        forwardScale: 1, energy: 0, applyDiscFloat() {}, ctx, ...engine });
      delete window.KestruneTrim;
      return Array.from(ctx.getImageData(0, 0, 900, 900).data);
    };
    const at = (px, x, y) => px.slice((Math.round(y + 450) * 900 + Math.round(x + 450)) * 4, (Math.round(y + 450) * 900 + Math.round(x + 450)) * 4 + 4);
    const trimmed = paint({}), whole = paint({}, true);
    const reduced = paint({ reducedMotion: true }), idle = paint({ mode: 'active' });
    window.KestruneAudio = realAudio;
    const k = 266.5 / Math.hypot(-248, 38);
    return {
      lowMidRing: at(trimmed, -248 * k, 38 * k), centre: at(trimmed, 0, 0), face: at(trimmed, -200, 30),
      brillianceRing: at(trimmed, 170 * 266.5 / Math.hypot(170, 204), 204 * 266.5 / Math.hypot(170, 204)),
      sameAsWhole: JSON.stringify(trimmed) === JSON.stringify(whole),
      reducedDark: reduced.every((v) => v === 0), idleDark: idle.every((v) => v === 0)
    };
  });
  assert.ok(out.lowMidRing[3] > 100 && out.lowMidRing[0] > out.lowMidRing[1], `ring ${out.lowMidRing}`);
  assert.equal(out.centre[3], 0);
  assert.equal(out.face[3], 0);
  assert.equal(out.brillianceRing[3], 0);
  assert.ok(out.sameAsWhole, 'the trimmed part holds all of the ring');
  assert.ok(out.reducedDark && out.idleDark);
});

test('WebGL plasma reveal and shadow mixer in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await setup(t);
  const page = await rig.open();
  const out = await page.evaluate(() => {
    const read = (glCanvas, x, y) => {
      const c = document.createElement('canvas');
      c.width = glCanvas.width; c.height = glCanvas.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(glCanvas, 0, 0);
      return Array.from(ctx.getImageData(x, y, 1, 1).data);
    };
    const filled = (size, style) => {
      const c = document.createElement('canvas');
      c.width = size; c.height = size;
      const ctx = c.getContext('2d');
      if (style) { ctx.fillStyle = style; ctx.fillRect(0, 0, size, size); }
      return c;
    };
    const plasma = KestrunePlasmaReveal.create(filled(1024, '#ff0000'));
    const wrongSize = KestrunePlasmaReveal.create(filled(512, '#ff0000'));
    const drawn = plasma.render(100);
    const centre = read(plasma.canvas, 512, 512), edge = read(plasma.canvas, 20, 512);
    const refused = [plasma.render(-1), plasma.render(NaN)];

    const mixer = KestruneShadowMixer.create(64);
    const low = filled(64), high = filled(64, '#000000');
    const mixed = mixer.render(low, high, 0.5, [255, 0, 300]);
    const tinted = read(mixer.canvas, 8, 8), dot = read(mixer.canvas, 56, 56);
    const badMask = mixer.render(filled(32), high, 0.5, [1, 2, 3]);
    // After a lost context both stop drawing, so the caller draws in 2D.
    plasma.canvas.getContext('webgl').getExtension('WEBGL_lose_context').loseContext();
    const afterLoss = plasma.render(100);
    mixer.destroy();
    return { drawn, wrongSize, centre, edge, refused, mixed, tinted, dot, badMask, afterLoss, afterDestroy: mixer.render(low, high, 0, [0, 0, 0]) };
  });
  assert.equal(out.wrongSize, null);
  assert.equal(out.drawn, true);
  assert.equal(out.centre[3], 0);
  assert.deepEqual(out.edge, [255, 0, 0, 255]);
  assert.deepEqual(out.refused, [false, false]);
  assert.equal(out.mixed, true);
  assert.ok(Math.abs(out.tinted[3] - 128) <= 2 && out.tinted[0] >= 250 && out.tinted[1] === 0 && out.tinted[2] >= 250, `${out.tinted}`);
  assert.ok(Math.abs(out.dot[0] - 180) <= 3 && Math.abs(out.dot[1] - 167) <= 3 && out.dot[2] >= 250, `${out.dot}`);
  assert.equal(out.badMask, false);
  assert.equal(out.afterLoss, false);
  assert.equal(out.afterDestroy, false);
});
