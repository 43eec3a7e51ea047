'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./rig');

test('glow blur in Chromium', { timeout: 300000 }, async (t) => {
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
      let workers = 0;
      window.Worker = function (url) { workers++; return new RealWorker(url); };
      const [wa, wb] = await Promise.all([C.blurredCanvasAsync(a, 3), C.blurredCanvasAsync(b, 6.5)]);
      window.Worker = RealWorker;
      const zero = C.blurredCanvas(a, 0);
      // A worker that fails every request leads to the same page blur.
      const broken = URL.createObjectURL(new Blob(['onmessage = (e) => postMessage({ id: e.data.id, error: "no" });'], { type: 'text/javascript' }));
      await new Promise((r) => setTimeout(r, 2300));
      window.Worker = function () { return new RealWorker(broken); };
      const fallback = await C.blurredCanvasAsync(a, 3);
      window.Worker = RealWorker;
      // The worker checks the pixel dimensions itself.
      const w = new RealWorker('/assets/engine/blur-worker.js');
      const invalid = await new Promise((r) => { w.onmessage = (e) => r(e.data); w.postMessage({ id: 4, width: 2, height: 2, sigma: 1, buffer: new ArrayBuffer(15) }); });
      w.terminate();
      return {
        workers, sameA: JSON.stringify(pixels(wa)) === JSON.stringify(pixels(C.blurredCanvas(a, 3))),
        sameB: JSON.stringify(pixels(wb)) === JSON.stringify(pixels(C.blurredCanvas(b, 6.5))),
        changed: JSON.stringify(pixels(wa)) !== JSON.stringify(pixels(a)),
        zeroSame: zero !== a && JSON.stringify(pixels(zero)) === JSON.stringify(pixels(a)),
        fallbackSame: JSON.stringify(pixels(fallback)) === JSON.stringify(pixels(wa)),
        invalid, webKit: C.webKit
      };
    });
    assert.equal(out.workers, 1, 'one shared worker for both requests');
    assert.ok(out.sameA && out.sameB && out.changed);
    assert.ok(out.zeroSame);
    assert.ok(out.fallbackSame);
    assert.deepEqual(out.invalid, { id: 4, error: 'Invalid blur pixel dimensions.' });
    assert.equal(out.webKit, false);
  });
});

test('band glow on the disc rim in Chromium', { timeout: 300000 }, async (t) => {
  const rig = await setup(t);
  const page = await rig.open();
  const out = await page.evaluate(() => {
    const realAudio = window.KestruneAudio;
    window.KestruneAudio = { samplePlaybackBands: () => ({ lowMid: 1, presence: 0.5, brilliance: 0 }) };
    const paint = (engine, whole) => {
      const c = document.createElement('canvas');
      c.width = 640; c.height = 640;
      const ctx = c.getContext('2d');
      ctx.setTransform(1, 0, 0, 1, 320, 320);
      if (whole) window.KestruneTrim = false;
      KestruneBandGlow.draw({ mode: 'master', reducedMotion: false, originalAmount: 0, masterAmount: 1, time: 0,
        forwardScale: 1, energy: 0, applyDiscFloat() {}, ctx, ...engine });
      delete window.KestruneTrim;
      return Array.from(ctx.getImageData(0, 0, 640, 640).data);
    };
    const at = (px, x, y) => px.slice((Math.round(y + 320) * 640 + Math.round(x + 320)) * 4, (Math.round(y + 320) * 640 + Math.round(x + 320)) * 4 + 4);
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
