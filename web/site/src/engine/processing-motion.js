/*
 * KestruneProcessingMotion: smooths the envelopes and waveform excerpts that
 * the visuals read during processing, on the pacer's own clock, so jumps of
 * the virtual playing position do not flicker. Each key keeps one cache
 * object that is returned every frame (no per-frame allocation).
 */
(function (root) {
  'use strict';

  var ENVELOPE_KEYS = ['level', 'bass', 'mid', 'air', 'rim', 'accent', 'left', 'right', 'width'];
  var POINTS = 64;
  var caches = new Map();

  function clean(v) {
    return typeof v === 'number' && isFinite(v) ? (v > 0 ? (v < 1 ? v : 1) : 0) : 0;
  }

  function step(prev, v, dt, rise, fall) {
    var target = clean(v);
    var next = prev + (target - prev) * (1 - Math.exp(-dt / (target > prev ? rise : fall)));
    return target === 0 && next < 1e-6 ? 0 : next;
  }

  // The cache entry for a key, or null when it must restart on this clock.
  function entry(key, state, make) {
    var c = caches.get(key);
    if (!c) { c = { gen: null, clock: 0, out: make() }; caches.set(key, c); return { c: c, dt: null }; }
    var dt = state.elapsed - c.clock;
    if (c.gen !== state.generation || dt < -1e-8 || dt > 0.25) return { c: c, dt: null };
    return { c: c, dt: dt };
  }

  function sample(key, values, state) {
    if (!state || !state.active || !values) return values;
    var e = entry(key, state, function () { return {}; });
    var out = e.c.out, i, k;
    if (e.dt === null) {
      for (i = 0; i < ENVELOPE_KEYS.length; i++) { k = ENVELOPE_KEYS[i]; out[k] = values[k]; }
    } else if (e.dt > 0) {
      for (i = 0; i < ENVELOPE_KEYS.length; i++) {
        k = ENVELOPE_KEYS[i];
        out[k] = step(clean(out[k]), values[k], e.dt, 0.13, 0.30);
      }
    }
    e.c.gen = state.generation;
    e.c.clock = state.elapsed;
    return out;
  }

  function waveform(key, points, state) {
    if (!state || !state.active || !points) return points;
    var e = entry(key, state, function () { return new Float32Array(POINTS); });
    var out = e.c.out, n = Math.min(POINTS, points.length), i;
    if (e.dt === null) {
      out.fill(0);
      for (i = 0; i < n; i++) out[i] = points[i];
    } else if (e.dt > 0) {
      for (i = 0; i < n; i++) out[i] = step(out[i], points[i], e.dt, 0.16, 0.26);
    }
    e.c.gen = state.generation;
    e.c.clock = state.elapsed;
    return out;
  }

  function reset() { caches.clear(); }

  root.KestruneProcessingMotion = Object.freeze({ sample: sample, waveform: waveform, reset: reset });
})(typeof window !== 'undefined' ? window : globalThis);
