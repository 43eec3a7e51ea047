/*
 * KestrunePlaybackDepth: the disc's push toward the listener on the beat
 * while a track plays (or on the pulse without one), and its perspective.
 */
(function (root) {
  'use strict';

  var VIEWING_DISTANCE = 700;
  var ZERO = Object.freeze({ amount: 0, strength: 0, age: 0, nextIn: null, duration: 0, available: false });

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }

  function playing() {
    var a = root.KestruneAudio;
    try { var s = a && typeof a.getState === 'function' ? a.getState() : null; return !!(s && s.loaded && s.playing); } catch (e) { return false; }
  }

  function sample(phase, music) {
    var m = music || (root.KestrunePulse ? root.KestrunePulse.sample(phase) : null);
    if (!m) return ZERO;
    if (m.processing) return ZERO;
    if (m.realAudio && !playing()) return ZERO;
    var v = smooth((Number(m.bass) - 0.1) / 0.9);
    return { amount: v, strength: v, age: 0, nextIn: null, duration: 0, available: !!m.realAudio };
  }

  function project(amount, original, master) {
    var depth = clamp01(amount) * (27 * clamp01(original) + 48 * clamp01(master));
    return { depth: depth, scale: VIEWING_DISTANCE / (VIEWING_DISTANCE - depth) };
  }

  root.KestrunePlaybackDepth = Object.freeze({ sample: sample, project: project, ZERO: ZERO });
})(typeof window !== 'undefined' ? window : globalThis);
