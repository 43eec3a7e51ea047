/*
 * Glow blur: premultiplied RGBA pixels blurred by three box passes per axis
 * that approximate a Gaussian (linear in the image size whatever sigma is).
 *
 * Runs as a Web Worker answering {id, width, height, sigma, buffer} with
 * {id, buffer} or {id, error}. On a page (the base bundle carries this file
 * too) it publishes the same pixel pass as `KestruneBlur`, so the page
 * fallback and the worker give identical pixels.
 */
(function (root) {
  'use strict';

  // One sliding-sum pass over rows (dx = 1) or columns; pixels beyond the
  // edge count as transparent and the sum is always divided by the width.
  function boxPass(src, dst, width, height, box, horizontal) {
    var r = (box - 1) / 2;
    var lines = horizontal ? height : width;
    var len = horizontal ? width : height;
    var stride = horizontal ? 4 : width * 4;
    var inv = 1 / box;
    for (var line = 0; line < lines; line++) {
      var base = horizontal ? line * width * 4 : line * 4;
      for (var c = 0; c < 4; c++) {
        var sum = 0, i;
        for (i = 0; i <= r && i < len; i++) sum += src[base + i * stride + c];
        for (i = 0; i < len; i++) {
          dst[base + i * stride + c] = sum * inv;
          var add = i + r + 1, drop = i - r;
          if (add < len) sum += src[base + add * stride + c];
          if (drop >= 0) sum -= src[base + drop * stride + c];
        }
      }
    }
  }

  function boxWidths(sigma) {
    var lower = Math.floor(Math.sqrt(4 * sigma * sigma + 1));
    if (lower % 2 === 0) lower--;
    lower = Math.max(1, lower);
    var lowerPasses = Math.round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4));
    return [0, 1, 2].map(function (i) { return i < lowerPasses ? lower : lower + 2; });
  }

  // Blurs 8-bit RGBA pixels in place.
  function blurPixels(pixels, width, height, sigma) {
    if (!(sigma > 0)) return pixels;
    var n = width * height * 4;
    var a = new Float32Array(n), b = new Float32Array(n), i;
    for (i = 0; i < n; i += 4) {
      var alpha = pixels[i + 3];
      a[i] = pixels[i] * alpha / 255;
      a[i + 1] = pixels[i + 1] * alpha / 255;
      a[i + 2] = pixels[i + 2] * alpha / 255;
      a[i + 3] = alpha;
    }
    boxWidths(sigma).forEach(function (box) {
      boxPass(a, b, width, height, box, true);
      boxPass(b, a, width, height, box, false);
    });
    for (i = 0; i < n; i += 4) {
      var al = a[i + 3];
      var k = al > 0.00001 ? 255 / al : 0;
      pixels[i] = a[i] * k;
      pixels[i + 1] = a[i + 1] * k;
      pixels[i + 2] = a[i + 2] * k;
      pixels[i + 3] = al;
    }
    return pixels;
  }

  var isWorker = typeof root.document === 'undefined' && typeof root.postMessage === 'function' &&
    typeof root.importScripts === 'function';

  if (!isWorker) {
    root.KestruneBlur = Object.freeze({ blurPixels: blurPixels, boxWidths: boxWidths });
    return;
  }

  root.onmessage = function (event) {
    var m = event.data || {};
    var id = m.id;
    var w = m.width, h = m.height, buf = m.buffer;
    if (!Number.isInteger(w) || !Number.isInteger(h) || w <= 0 || h <= 0 ||
        !(buf instanceof ArrayBuffer) || buf.byteLength !== w * h * 4) {
      root.postMessage({ id: id, error: 'Invalid blur pixel dimensions.' });
      return;
    }
    try {
      blurPixels(new Uint8ClampedArray(buf), w, h, Number(m.sigma));
      root.postMessage({ id: id, buffer: buf }, [buf]);
    } catch (err) {
      root.postMessage({ id: id, error: 'Blur worker failed.' });
    }
  };
})(typeof window !== 'undefined' ? window : self);
