/*
 * KestrunePlaybackBands: three light bands of the decoded track (low mids,
 * presence, brilliance), measured once by FFT and looked up per frame.
 *
 * The same file runs as a Web Worker that only computes chunks of band
 * frames (`block`); the page sends small transferred slices and waits for
 * each answer, and computes the chunk itself when the worker fails.
 */
(function (root) {
  'use strict';

  var BANDS = [
    { key: 'lowMid', lo: 500, hi: 1000, attack: 0.024, release: 0.19 },
    { key: 'presence', lo: 1500, hi: 4000, attack: 0.018, release: 0.15 },
    { key: 'brilliance', lo: 5000, hi: Infinity, attack: 0.012, release: 0.12 }
  ];
  var WORKER_CHUNK = 40;
  var PAGE_CHUNK = 6;
  var WORKER_WATCHDOG_MS = 15000;
  var MSG_CANCELLED = 'Light analysis cancelled';
  var MSG_WORKER_FAILED = 'Frequency light analysis failed. Please load the file again.';

  // FFT tables for the last size used: bit-reversal order, twiddles, window.
  var tables = null;

  function tablesFor(size) {
    if (tables && tables.size === size) return tables;
    var bits = Math.round(Math.log2(size));
    var rev = new Uint32Array(size);
    for (var i = 0; i < size; i++) {
      var r = 0;
      for (var b = 0; b < bits; b++) r |= ((i >> b) & 1) << (bits - 1 - b);
      rev[i] = r;
    }
    var cos = new Float64Array(size / 2), sin = new Float64Array(size / 2);
    for (var k = 0; k < size / 2; k++) {
      cos[k] = Math.cos(-2 * Math.PI * k / size);
      sin[k] = Math.sin(-2 * Math.PI * k / size);
    }
    var win = new Float64Array(size), winPower = 0;
    for (var n = 0; n < size; n++) {
      win[n] = size > 1 ? 0.5 - 0.5 * Math.cos(2 * Math.PI * n / (size - 1)) : 1;
      winPower += win[n] * win[n];
    }
    tables = { size: size, rev: rev, cos: cos, sin: sin, win: win, winPower: winPower,
      re: new Float64Array(size), im: new Float64Array(size) };
    return tables;
  }

  // In-place radix-2 transform of t.re/t.im (already in bit-reversed order).
  function fft(t) {
    var size = t.size, re = t.re, im = t.im, cos = t.cos, sin = t.sin;
    var a, b, xr, xi, ra, ia;
    // The first stage's only twiddle is 1.
    for (a = 0; a < size; a += 2) {
      b = a + 1;
      xr = re[b]; xi = im[b];
      ra = re[a]; ia = im[a];
      re[b] = ra - xr; im[b] = ia - xi;
      re[a] = ra + xr; im[a] = ia + xi;
    }
    for (var len = 4; len <= size; len <<= 1) {
      var half = len >> 1, step = size / len;
      for (var j = 0; j < half; j++) {
        var wr = cos[j * step], wi = sin[j * step];
        for (a = j; a < size; a += len) {
          b = a + half;
          var rb = re[b], ib = im[b];
          xr = rb * wr - ib * wi;
          xi = rb * wi + ib * wr;
          ra = re[a]; ia = im[a];
          re[b] = ra - xr; im[b] = ia - xi;
          re[a] = ra + xr; im[a] = ia + xi;
        }
      }
    }
  }

  function bandBins(size, sampleRate) {
    return BANDS.map(function (band) {
      return {
        from: Math.max(1, Math.ceil(band.lo * size / sampleRate)),
        to: Math.min(size / 2, Math.floor(band.hi * size / sampleRate))
      };
    });
  }

  // Raw band amplitudes of `count` frames from frame `start`; `channels` hold
  // the track's samples from index `offset` on.
  //
  // The windows are real, so two of them share one complex transform (the
  // first in the real part, the second in the imaginary part): a frame's
  // two channels, or two neighbouring frames of one channel. Each one's
  // spectrum comes back out of the symmetric and antisymmetric halves.
  function block(channels, sampleRate, size, hop, start, count, offset) {
    var t = tablesFor(size);
    var bins = bandBins(size, sampleRate);
    var out = [new Float32Array(count), new Float32Array(count), new Float32Array(count)];
    var nch = channels.length;
    var norm = size * t.winPower * nch;
    var power = new Float64Array(3 * count);
    var re = t.re, im = t.im, rev = t.rev, win = t.win;
    var windows = count * nch;
    for (var w = 0; w < windows; w += 2) {
      var fa = Math.floor(w / nch), ca = w - fa * nch;
      var second = w + 1 < windows;
      var fb = second ? Math.floor((w + 1) / nch) : fa, cb = second ? w + 1 - fb * nch : 0;
      var chA = channels[ca], chB = second ? channels[cb] : null;
      var fromA = Math.round((start + fa) * hop) - size / 2 - offset;
      var fromB = Math.round((start + fb) * hop) - size / 2 - offset;
      for (var i = 0; i < size; i++) {
        var ja = fromA + i, jb = fromB + i;
        var xa = ja >= 0 && ja < chA.length ? chA[ja] : 0;
        if (xa - xa !== 0) xa = 0;
        var xb = 0;
        if (second) {
          xb = jb >= 0 && jb < chB.length ? chB[jb] : 0;
          if (xb - xb !== 0) xb = 0;
        }
        var r = rev[i];
        re[r] = xa * win[i];
        im[r] = xb * win[i];
      }
      fft(t);
      for (var band = 0; band < 3; band++) {
        var pa = 0, pb = 0;
        for (var k = bins[band].from; k <= bins[band].to; k++) {
          var m = size - k;
          var zr = re[k], zi = im[k], mr = re[m], mi = im[m];
          var ar = zr + mr, ai = zi - mi, br = zi + mi, bi = zr - mr;
          pa += ar * ar + ai * ai;
          pb += br * br + bi * bi;
        }
        power[3 * fa + band] += pa / 4;
        if (second) power[3 * fb + band] += pb / 4;
      }
    }
    for (var f = 0; f < count; f++) {
      for (var q = 0; q < 3; q++) out[q][f] = norm > 0 ? Math.sqrt(2 * power[3 * f + q] / norm) : 0;
    }
    return out;
  }

  // Turns raw amplitudes into light 0..1 in place: an absolute dB mapping
  // (-54 dB dark, -14 dB full) so a quiet band is never boosted to full.
  function finish(values, frameRate) {
    for (var b = 0; b < 3; b++) {
      var arr = values[b];
      var up = Math.exp(-1 / (frameRate * BANDS[b].attack));
      var down = Math.exp(-1 / (frameRate * BANDS[b].release));
      var s = 0;
      for (var i = 0; i < arr.length; i++) {
        var level = 20 * Math.log10(Math.max(1e-10, arr[i]));
        var n = Math.min(1, Math.max(0, (level + 54) / 40));
        var target = n * n * (3 - 2 * n);
        var k = target > s ? up : down;
        s = target + k * (s - target);
        arr[i] = s < 0.0001 ? 0 : s;
      }
    }
    return values;
  }

  var ZERO = Object.freeze({ lowMid: 0, presence: 0, brilliance: 0 });

  function sample(bands, seconds) {
    if (!bands || !bands.values || !(seconds >= 0) || !(seconds < bands.duration)) return ZERO;
    var x = seconds * bands.frameRate;
    var out = {};
    for (var b = 0; b < 3; b++) {
      var arr = bands.values[b];
      var last = arr.length - 1;
      if (last < 0) { out[BANDS[b].key] = 0; continue; }
      var i0 = Math.min(last, Math.floor(x)), i1 = Math.min(last, i0 + 1);
      var frac = Math.min(1, Math.max(0, x - Math.floor(x)));
      out[BANDS[b].key] = arr[i0] + (arr[i1] - arr[i0]) * frac;
    }
    return out;
  }

  var hasDocument = typeof root.document !== 'undefined';

  // ------------------------------------------------------------ worker side
  if (!hasDocument && typeof root.postMessage === 'function' && typeof root.importScripts === 'function') {
    root.onmessage = function (event) {
      var m = event.data || {};
      try {
        var values = block(m.channels, m.sampleRate, m.size, m.hop, m.start, m.count, m.offset);
        var transfer = values.map(function (v) { return v.buffer; });
        // The slices go back with the answer so that the page refills them.
        var spent = buffersOf(m.channels);
        var answer = { values: values };
        if (spent) { answer.spare = m.channels; transfer = transfer.concat(spent); }
        root.postMessage(answer, transfer);
      } catch (err) {
        root.postMessage({ error: (err && err.message) || MSG_WORKER_FAILED });
      }
    };
    return;
  }

  // -------------------------------------------------------------- page side

  function cancelError() {
    if (typeof root.DOMException === 'function') {
      try { return new root.DOMException(MSG_CANCELLED, 'AbortError'); } catch (e) { /* fall through */ }
    }
    var err = new Error(MSG_CANCELLED);
    err.name = 'AbortError';
    return err;
  }

  function workerAddress() {
    var urls = root.KestruneAssetURLs;
    if (urls && typeof urls.bands === 'string' && urls.bands) return urls.bands;
    return '/assets/engine/playback-bands.js?v=2';
  }

  function startWorker() {
    if (typeof root.Worker !== 'function') return null;
    try { return new root.Worker(workerAddress()); } catch (e) { return null; }
  }

  // Sends one chunk and waits for its answer; rejects on any worker failure.
  function askWorker(worker, message, transfer) {
    return new Promise(function (resolve, reject) {
      // A worker that never answers must not hold the load for ever.
      var watchdog = setTimeout(function () { reject(new Error(MSG_WORKER_FAILED)); }, WORKER_WATCHDOG_MS);
      var settle = function (fn, value) { clearTimeout(watchdog); fn(value); };
      worker.onmessage = function (event) {
        var d = event.data || {};
        if (d.values && d.values.length === 3) settle(resolve, d);
        else settle(reject, new Error(d.error || MSG_WORKER_FAILED));
      };
      worker.onerror = function (event) {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        settle(reject, new Error(MSG_WORKER_FAILED));
      };
      worker.onmessageerror = function () { settle(reject, new Error(MSG_WORKER_FAILED)); };
      try { worker.postMessage(message, transfer); } catch (err) { settle(reject, err); }
    });
  }

  // Copies ch[from..to) for the worker into a slice it handed back when that
  // one is large enough (a new array and its collection cost more than the
  // analysis of the chunk), else into a new one. set() is a block copy;
  // building an array from the view instead walks it sample by sample.
  function copyOf(ch, from, to, spare) {
    var n = to - from;
    var out = spare && spare.buffer instanceof ArrayBuffer && spare.buffer.byteLength >= 4 * n
      ? new Float32Array(spare.buffer, 0, n) : new Float32Array(n);
    out.set(ch.subarray(from, to));
    return out;
  }

  // The distinct buffers of a list of arrays, or null when it holds anything else.
  function buffersOf(list) {
    if (!list || typeof list.length !== 'number') return null;
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var b = list[i] && list[i].buffer;
      if (!(b instanceof ArrayBuffer)) return null;
      if (out.indexOf(b) < 0) out.push(b);
    }
    return out;
  }

  async function analyze(channels, sampleRate, options) {
    options = options || {};
    var signal = options.signal || null;
    var shouldCancel = typeof options.shouldCancel === 'function' ? options.shouldCancel : null;
    function check() {
      if ((signal && signal.aborted) || (shouldCancel && shouldCancel())) throw cancelError();
    }
    check();
    var length = Infinity;
    channels.forEach(function (ch) { length = Math.min(length, ch.length); });
    if (!isFinite(length)) length = 0;
    var size = Math.pow(2, Math.round(Math.log2(0.046 * sampleRate)));
    var hop = Math.max(1, Math.round(sampleRate / 40));
    var frameRate = sampleRate / hop;
    var frames = Math.ceil(length / hop);
    var values = [new Float32Array(frames), new Float32Array(frames), new Float32Array(frames)];
    var worker = startWorker();
    var spare = [];
    try {
      var s = 0;
      while (s < frames) {
        var n = Math.min(worker ? WORKER_CHUNK : PAGE_CHUNK, frames - s);
        var offset = Math.max(0, Math.round(s * hop) - size / 2);
        var end = Math.min(length, Math.round((s + n - 1) * hop) + size / 2);
        check();
        var chunk = null;
        if (worker) {
          try {
            var parts = channels.map(function (ch, c) { return copyOf(ch, offset, Math.max(offset, end), spare[c]); });
            var answer = await askWorker(worker, { channels: parts, sampleRate: sampleRate, size: size, hop: hop, start: s, count: n, offset: offset },
              parts.map(function (p) { return p.buffer; }));
            chunk = answer.values;
            if (chunk.some(function (v) { return !v || v.length !== n; })) throw new Error(MSG_WORKER_FAILED);
            spare = Array.isArray(answer.spare) ? answer.spare : [];
          } catch (err) {
            try { worker.terminate(); } catch (e) { /* ignore */ }
            worker = null;
            chunk = null;
          }
        }
        if (!chunk) {
          // On the page the track's own arrays are read in place.
          var views = channels.map(function (ch) { return ch.subarray(offset, Math.max(offset, end)); });
          chunk = block(views, sampleRate, size, hop, s, n, offset);
          check();
          await new Promise(function (r) { setTimeout(r, 0); });
        }
        check();
        for (var b = 0; b < 3; b++) values[b].set(chunk[b], s);
        s += n;
      }
    } finally {
      if (worker) { try { worker.terminate(); } catch (e) { /* ignore */ } }
    }
    finish(values, frameRate);
    return { values: values, frameRate: frameRate, duration: length / sampleRate };
  }

  root.KestrunePlaybackBands = Object.freeze({
    analyze: analyze,
    sample: sample,
    zero: ZERO,
    block: block,
    finish: finish,
    workerAddress: workerAddress
  });
})(typeof window !== 'undefined' ? window : self);
