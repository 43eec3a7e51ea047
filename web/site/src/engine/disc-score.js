/*
 * KestruneScore: what each disc layer hears at a moment of the loop. Layers
 * hear the music one after another (the chain of delays), from the loaded
 * track when there is one and from the fixed pulse otherwise; during
 * processing they hear the original at the pacer's virtual playing position.
 */
(function (root) {
  'use strict';

  var LOOP_SECONDS = 12;
  var DELAYS = Object.freeze({ source: 0, scan: 0.07, surface: 0.17, rim: 0.29, wall: 0.43, notes: 0.51 });
  var ENVELOPE = ['level', 'bass', 'mid', 'air', 'rim', 'accent', 'left', 'right', 'width'];
  // start, length, weight
  var DISCOVERY_SWELLS = [[1.4, 1.75, 1], [4.78, 2.1, 0.78], [8.7, 1.65, 1]];
  var POLISH_SWELL = [10.4, 1.3, 1];

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function wrap(t) { return ((t % LOOP_SECONDS) + LOOP_SECONDS) % LOOP_SECONDS; }

  function swell(t, s) {
    var age = wrap(t - s[0]);
    if (age >= s[1]) return 0;
    var v = Math.sin(Math.PI * age / s[1]);
    return s[2] * v * v;
  }

  function effect(name) {
    var fx = root.KestruneEffects;
    return !fx || fx.enabled(name);
  }

  function pacerState() {
    var p = root.KestruneProcessing;
    try { return p && typeof p.getState === 'function' ? p.getState() : null; } catch (e) { return null; }
  }

  function audioState() {
    var a = root.KestruneAudio;
    try { return a && typeof a.getState === 'function' ? a.getState() : null; } catch (e) { return null; }
  }

  function copyEnvelope(v) {
    var out = {};
    for (var i = 0; i < ENVELOPE.length; i++) out[ENVELOPE[i]] = clamp01(Number(v && v[ENVELOPE[i]]) || 0);
    return out;
  }

  // Which source drives a layer right now: 'processing', 'listening' or null.
  function drive(pacer) {
    if (!effect('audio')) return null;
    var st = audioState();
    if (!st) return null;
    if (pacer && pacer.active) return st.sources && st.sources.original && st.sources.original.loaded ? 'processing' : null;
    return st.loaded ? 'listening' : null;
  }

  function sample(phase, layer) {
    var name = layer === undefined ? 'surface' : layer;
    var delay = effect('chain') && Object.prototype.hasOwnProperty.call(DELAYS, name) ? DELAYS[name] : 0;
    var p = Number(phase);
    var loopTime = (isFinite(p) ? p : 0) / (2 * Math.PI) * LOOP_SECONDS;
    var pacer = pacerState();
    var processing = !!(pacer && pacer.active);
    var source = drive(pacer);
    var raw, smoothed, sourceTime = null;
    if (source === 'processing') {
      var speed = Number(pacer.speed) || 1;
      var virtual = pacer.demo ? pacer.elapsed * speed : pacer.sourceTime;
      sourceTime = virtual;
      raw = copyEnvelope(root.KestruneAudio.sampleAt(virtual - delay * speed, 'original'));
      var motion = root.KestruneProcessingMotion;
      smoothed = motion ? copyEnvelope(motion.sample(name, raw, pacer)) : raw;
    } else if (source === 'listening') {
      raw = copyEnvelope(root.KestruneAudio.sample(delay));
      smoothed = raw;
    } else {
      var pulse = root.KestrunePulse ? root.KestrunePulse.atSeconds(loopTime - delay) : null;
      raw = copyEnvelope(pulse);
      raw.left = raw.level;
      raw.right = raw.level;
      raw.width = clamp01(raw.level * (0.25 + 0.35 * raw.air + 0.15 * raw.mid));
      smoothed = raw;
    }
    var out = copyEnvelope(smoothed);
    var t = loopTime - delay;
    if (source) {
      out.discovery = clamp01(0.8 * out.accent + 0.3 * out.mid);
      out.polish = clamp01(swell(t, POLISH_SWELL) * out.level);
    } else {
      out.discovery = Math.max(swell(t, DISCOVERY_SWELLS[0]), swell(t, DISCOVERY_SWELLS[1]), swell(t, DISCOVERY_SWELLS[2]));
      out.polish = swell(t, POLISH_SWELL);
    }
    out.realAudio = source !== null;
    out.processing = processing;
    out.raw = raw;
    out.smoothed = smoothed;
    out.sourceTime = sourceTime;
    return out;
  }

  root.KestruneScore = Object.freeze({ sample: sample, delays: DELAYS, LOOP_SECONDS: LOOP_SECONDS });
})(typeof window !== 'undefined' ? window : globalThis);
