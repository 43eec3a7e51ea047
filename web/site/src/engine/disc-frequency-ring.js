/*
 * KestruneSpectrum: the ring of 64 segmented bars just outside the disc,
 * each bar a blend of bass, mid and air drives by its place on the ring,
 * with a highlight sweeping around once every two seconds.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var BARS = 64;
  var RADII = [243.4, 247.7, 252, 256.3, 260.6];
  var HALF = 0.245 * TAU / BARS;

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }
  function gauss(x, c, w) { var d = (x - c) / w; return Math.exp(-d * d); }

  // Per-bar constants: angle, normalised band weights and base colour.
  var BAR = [];
  for (var n = 0; n < BARS; n++) {
    var x = 0.5 - 0.5 * Math.cos(TAU * n / BARS);
    var wb = gauss(x, 0.08, 0.31), wm = gauss(x, 0.5, 0.29), wa = gauss(x, 0.94, 0.27), sum = wb + wm + wa;
    var a = -Math.PI / 2 + TAU * n / BARS;
    var c = 0.5 + 0.5 * Math.cos(a);
    BAR.push({ angle: a, bass: wb / sum, mid: wm / sum, air: wa / sum,
      r: 158 + (82 - 158) * c, g: 105 + (153 - 105) * c, b: 244 + (250 - 244) * c });
  }

  // Bar heights (0..1) of one frame; exposed for the tests and the GPU path.
  function values(phase, music) {
    var real = music && music.realAudio;
    var bass = 0.54 + 0.15 * Math.sin(2 * phase - 0.4) + 0.07 * Math.sin(4 * phase + 0.8) + (real ? 0.18 * music.bass : 0);
    var mid = 0.47 + 0.14 * Math.sin(3 * phase + 0.8) + 0.06 * Math.sin(phase - 0.6) + (real ? 0.18 * music.mid : 0);
    var air = 0.4 + 0.11 * Math.sin(4 * phase + 1.7) + 0.05 * Math.sin(2 * phase + 1.1) + (real ? 0.18 * music.air : 0);
    var sweep = 6 * phase - Math.PI / 2;
    return BAR.map(function (b) {
      var h = Math.exp(4.8 * (Math.cos(b.angle - sweep) - 1));
      var drive = b.bass * bass + b.mid * mid + b.air * air;
      var u = clamp01(0.18 + 0.62 * drive + 0.055 * Math.sin(5 * b.angle + 2 * phase) + 0.035 * Math.sin(11 * b.angle - 4 * phase) + 0.28 * h);
      return { u: u, h: h };
    });
  }

  function draw(ctx, phase, amount) {
    var a = clamp01(amount);
    if (!(a > 0.001)) return;
    var music = root.KestruneScore ? root.KestruneScore.sample(phase, 'rim') : null;
    var vals = values(phase, music);
    ctx.save();
    ctx.lineCap = 'butt';
    for (var n = 0; n < BARS; n++) {
      var b = BAR[n], v = vals[n];
      for (var t = 0; t < RADII.length; t++) {
        var centre = (t + 0.55) / 5;
        var lit = smooth((v.u - (centre - 0.17)) / 0.25);
        var alpha = (0.09 + lit * (0.25 + 0.38 * v.h)) * (1 - 0.055 * t) * a;
        if (alpha < 0.001) continue;
        var w = 0.77 * v.h * lit;
        ctx.strokeStyle = 'rgb(' + Math.round(b.r + (235 - b.r) * w) + ',' + Math.round(b.g + (237 - b.g) * w) + ',' + Math.round(b.b + (255 - b.b) * w) + ')';
        ctx.globalAlpha = clamp01(alpha);
        ctx.lineWidth = t === RADII.length - 1 ? 1.35 : 1.6;
        ctx.beginPath();
        ctx.arc(0, 0, RADII[t], b.angle - HALF, b.angle + HALF);
        ctx.stroke();
      }
    }
    ctx.restore();
  }

  root.KestruneSpectrum = Object.freeze({ draw: draw, values: values, BARS: BARS });
})(typeof window !== 'undefined' ? window : globalThis);
