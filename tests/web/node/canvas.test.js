'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const page = (extra) => loadPage(['site/assets/engine/blur-worker.js', 'site/src/engine/canvas.js'], extra);

test('blur widths approximate a Gaussian with three box passes', () => {
  const { boxWidths } = page().KestruneBlur;
  assert.deepEqual([...boxWidths(2)], [3, 3, 5]);
  assert.deepEqual([...boxWidths(0.4)], [1, 1, 1]);
  for (const sigma of [3, 7.5, 20]) {
    const w = boxWidths(sigma);
    const variance = w.reduce((s, b) => s + (b * b - 1) / 12, 0);
    assert.ok(Math.abs(variance - sigma * sigma) / (sigma * sigma) < 0.15, `${sigma}: ${w}`);
  }
});

test('blur keeps colours unpremultiplied, spreads alpha, and sigma 0 changes nothing', () => {
  const { blurPixels } = page().KestruneBlur;
  const w = 21, h = 21;
  const img = new Uint8ClampedArray(w * h * 4);
  const centre = (10 * w + 10) * 4;
  img.set([255, 40, 0, 255], centre);
  assert.deepEqual([...blurPixels(img.slice(), w, h, 0)], [...img]);
  const out = blurPixels(img.slice(), w, h, 2);
  let alpha = 0;
  for (let i = 0; i < out.length; i += 4) {
    alpha += out[i + 3];
    if (out[i + 3] > 0) assert.deepEqual([out[i], out[i + 2]], [255, 0], `pixel ${i / 4}`);
  }
  assert.ok(out[centre + 3] < 255 && out[centre + 3] > 0);
  assert.ok(Math.abs(alpha - 255) < 40, `alpha mass ${alpha}`);
  // Symmetric spread around the lit pixel.
  assert.equal(out[centre + 3 - 12], out[centre + 3 + 12]);
  assert.equal(out[centre + 3 - 3 * w * 4], out[centre + 3 + 3 * w * 4]);
});

test('browser detection, gradient colours and the canvas defaults', () => {
  const chrome = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
  const safari = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
  const juceGtk = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
  assert.equal(page({ navigator: { userAgent: chrome } }).KestruneCanvas.webKit, false);
  assert.equal(page({ navigator: { userAgent: safari } }).KestruneCanvas.webKit, true);
  assert.equal(page({ navigator: { userAgent: juceGtk } }).KestruneCanvas.webKit, true);
  assert.equal(page({ navigator: { userAgent: juceGtk.replace(')', ') Edg/1') } }).KestruneCanvas.webKit, false);
  const C = page({ devicePixelRatio: 3, location: { search: '?perf=1' }, URLSearchParams }).KestruneCanvas;
  assert.equal(C.pixelRatio, 2);
  assert.equal(C.measureFrames, true);
  assert.ok(Object.isFrozen(C));
  const cases = [
    ['#fff', [255, 255, 255, 1]], ['#0008', [0, 0, 0, 0x88 / 255]], ['#102030', [16, 32, 48, 1]],
    ['#10203040', [16, 32, 48, 0x40 / 255]], ['rgb(1, 2, 3)', [1, 2, 3, 1]], ['rgba(1,2,3,2)', [1, 2, 3, 1]],
    ['rgba(1, 2, 3, -1)', [1, 2, 3, 0]], ['transparent', [0, 0, 0, 0]], ['hsl(0, 0%, 0%)', null], ['#12', null]
  ];
  for (const [text, rgba] of cases) {
    const got = C.parseColor(text);
    assert.deepEqual(got && [...got], rgba, text);
  }
});
