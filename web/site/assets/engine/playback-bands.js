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

  function fft(t) {
    var size = t.size, re = t.re, im = t.im;
    for (var len = 2; len <= size; len <<= 1) {
      var half = len >> 1, step = size / len;
      for (var s = 0; s < size; s += len) {
        for (var j = 0; j < half; j++) {
          var wr = t.cos[j * step], wi = t.sin[j * step];
          var a = s + j, b = a + half;
          var xr = re[b] * wr - im[b] * wi;
          var xi = re[b] * wi + im[b] * wr;
          re[b] = re[a] - xr; im[b] = im[a] - xi;
          re[a] += xr; im[a] += xi;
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
  function block(channels, sampleRate, size, hop, start, count, offset) {
    var t = tablesFor(size);
    var bins = bandBins(size, sampleRate);
    var out = [new Float32Array(count), new Float32Array(count), new Float32Array(count)];
    var norm = size * t.winPower * channels.length;
    for (var f = 0; f < count; f++) {
      var from = Math.round((start + f) * hop) - size / 2 - offset;
      var power = [0, 0, 0];
      for (var c = 0; c < channels.length; c++) {
        var ch = channels[c];
        for (var i = 0; i < size; i++) {
          var j = from + i;
          var x = j >= 0 && j < ch.length ? ch[j] : 0;
          if (!isFinite(x)) x = 0;
          t.re[t.rev[i]] = x * t.win[i];
          t.im[t.rev[i]] = 0;
        }
        fft(t);
        for (var b = 0; b < 3; b++) {
          for (var k = bins[b].from; k <= bins[b].to; k++) power[b] += t.re[k] * t.re[k] + t.im[k] * t.im[k];
        }
      }
      for (var q = 0; q < 3; q++) out[q][f] = norm > 0 ? Math.sqrt(2 * power[q] / norm) : 0;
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
        root.postMessage({ values: values }, values.map(function (v) { return v.buffer; }));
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
    return '/assets/engine/playback-bands.js?v=1';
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
        if (d.values && d.values.length === 3) settle(resolve, d.values);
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
    try {
      var s = 0;
      while (s < frames) {
        var n = Math.min(worker ? WORKER_CHUNK : PAGE_CHUNK, frames - s);
        var offset = Math.max(0, Math.round(s * hop) - size / 2);
        var end = Math.min(length, Math.round((s + n - 1) * hop) + size / 2);
        var parts = channels.map(function (ch) { return new Float32Array(ch.subarray(offset, Math.max(offset, end))); });
        check();
        var chunk = null;
        if (worker) {
          try {
            chunk = await askWorker(worker, { channels: parts, sampleRate: sampleRate, size: size, hop: hop, start: s, count: n, offset: offset },
              parts.map(function (p) { return p.buffer; }));
            if (chunk.some(function (v) { return !v || v.length !== n; })) throw new Error(MSG_WORKER_FAILED);
          } catch (err) {
            try { worker.terminate(); } catch (e) { /* ignore */ }
            worker = null;
            chunk = null;
            // The transferred slices are gone; cut them again for the page.
            parts = channels.map(function (ch) { return ch.subarray(offset, Math.max(offset, end)); });
          }
        }
        if (!chunk) {
          chunk = block(parts, sampleRate, size, hop, s, n, offset);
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
