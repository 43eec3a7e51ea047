/*
 * KestruneMasterFinish: the mastered record's look: silver grooves, a rim
 * that breathes with the bass and shows the stereo image, a turning inner
 * ring, and light running along the logo's strokes.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var EDGE = 224.5;
  var RIM_STROKES = [[32, 0.022], [20, 0.04], [10, 0.065], [4, 0.14], [1.15, 0.28]];
  var STEREO_STROKES = [[25, 0.025], [13, 0.05], [5, 0.12], [1.2, 0.28]];
  var FLOW_DASHES = [[9, 2.5, 0.045], [6.2, 1.5, 0.11], [3.5, 0.8, 0.26], [1.6, 0.48, 0.8]];

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }
  function num(v) { v = Number(v); return isFinite(v) ? v : 0; }

  var innerRing = null;

  function prepare() {
    if (innerRing || !root.document) return;
    var n = 256, k = n / 250;
    var c = root.document.createElement('canvas');
    c.width = c.height = n;
    var g = c.getContext('2d');
    if (typeof g.createConicGradient !== 'function') return;
    g.setTransform(k, 0, 0, k, n / 2, n / 2);
    var grad = g.createConicGradient(0, 0, 0);
    grad.addColorStop(0, 'rgba(164,101,255,0.9)'); grad.addColorStop(0.3, 'rgba(226,232,255,0.95)');
    grad.addColorStop(0.55, 'rgba(88,150,255,0.75)'); grad.addColorStop(0.8, 'rgba(150,120,255,0.2)');
    grad.addColorStop(1, 'rgba(164,101,255,0.9)');
    g.strokeStyle = grad;
    [[5, 0.12], [2.4, 0.3], [0.9, 0.85]].forEach(function (s) {
      g.globalAlpha = s[1]; g.lineWidth = s[0]; g.beginPath(); g.arc(0, 0, 114.1, 0, TAU); g.stroke();
    });
    innerRing = c;
    if (root.KestruneCanvas) root.KestruneCanvas.cacheImage(c);
  }

  function silver(ctx) {
    var g = ctx.createLinearGradient(-205, -170, 200, 185);
    [[0, 102, 151, 237, 0.18], [0.22, 166, 191, 233, 0.4], [0.39, 207, 220, 247, 0.64], [0.59, 113, 157, 230, 0.2],
      [0.8, 162, 191, 241, 0.42], [1, 104, 153, 233, 0.2]].forEach(function (s) {
      g.addColorStop(s[0], 'rgba(' + s[1] + ',' + s[2] + ',' + s[3] + ',' + s[4] + ')');
    });
    return g;
  }

  function drawSurface(ctx, phase, amount, music) {
    var a = clamp01(amount), vinyl = root.KestruneVinyl;
    if (!(a > 0.001) || !vinyl) return;
    var m = music || {};
    var scale = vinyl.getGrooves().scale;
    ctx.save();
    ctx.beginPath(); ctx.arc(0, 0, 218, 0, TAU); ctx.arc(0, 0, 118, 0, TAU, true); ctx.clip('evenodd');
    ctx.globalCompositeOperation = 'lighter';
    ctx.lineWidth = Math.max(0.56, 0.72 / scale);
    if (!vinyl.hasGroovePaint('master-silver')) ctx.strokeStyle = silver(ctx);
    ctx.globalAlpha = clamp01(a * (0.17 + 0.16 * num(m.level) + 0.1 * num(m.mid)));
    vinyl.drawGrooves(ctx, 'all', 'master-silver');
    ctx.strokeStyle = '#c4dcff';
    ctx.lineWidth = 0.6;
    ctx.globalAlpha = clamp01(a * (0.025 + 0.31 * num(m.air)) * (0.94 + 0.06 * Math.cos(2 * phase)));
    if (ctx.globalAlpha > 0.001) vinyl.drawGrooves(ctx, 'fine', 'master-fine');
    ctx.restore();
  }

  function strokes(ctx, list, gain) {
    list.forEach(function (s) {
      var alpha = s[1] * gain;
      if (alpha < 0.001) return;
      ctx.globalAlpha = clamp01(alpha);
      ctx.lineWidth = s[0];
      ctx.stroke();
    });
  }

  // The bass rim's strokes share one gain (at most about 2.4), so they are
  // kept as one image at that gain, per pixel density, and drawn at a
  // fraction of it: one image instead of five wide strokes a frame.
  var RIM_GAIN = 2.5, RIM_REACH = 242;
  var rimImage = { canvas: null, scale: 0 };

  function bassRim(ctx, gain) {
    if (!(gain * RIM_STROKES[RIM_STROKES.length - 1][1] >= 0.001)) return;
    var vinyl = root.KestruneVinyl, s = vinyl && vinyl.getGrooves ? vinyl.getGrooves().scale / 0.98 : 0;
    if (!(s > 0) || !root.document) {
      ctx.beginPath(); ctx.arc(0, 0, EDGE, 0, TAU);
      ctx.strokeStyle = '#9faeff';
      strokes(ctx, RIM_STROKES, gain);
      return;
    }
    if (rimImage.scale !== s) {
      var size = Math.max(1, Math.ceil(2 * RIM_REACH * s)), c = root.document.createElement('canvas');
      c.width = c.height = size;
      var g = c.getContext('2d');
      g.setTransform(size / (2 * RIM_REACH), 0, 0, size / (2 * RIM_REACH), size / 2, size / 2);
      g.globalCompositeOperation = 'lighter';
      g.strokeStyle = '#9faeff';
      g.beginPath(); g.arc(0, 0, EDGE, 0, TAU);
      strokes(g, RIM_STROKES, RIM_GAIN);
      if (root.KestruneCanvas) root.KestruneCanvas.cacheImage(c);
      rimImage = { canvas: c, scale: s };
    }
    ctx.globalAlpha = clamp01(gain / RIM_GAIN);
    var src = root.KestruneCanvas ? root.KestruneCanvas.imageSource(rimImage.canvas) : rimImage.canvas;
    ctx.drawImage(src, -RIM_REACH, -RIM_REACH, 2 * RIM_REACH, 2 * RIM_REACH);
  }

  function drawRim(ctx, phase, amount, music, scale) {
    var a = clamp01(amount);
    if (!(a > 0.001)) return;
    var m = music || {};
    var sc = Number(scale) > 0 ? Number(scale) : 1;
    // Every stroke stays inside the ring 196..248 it belongs to, so it is
    // drawn without a clip (a clip costs as much as a stroke here).
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    var beat = Math.pow(smooth((num(m.bass) - 0.12) / 0.88), 1.35);
    bassRim(ctx, a * 1.65 * Math.min(1.5, sc) * beat * (1 + 0.18 * num(m.accent)));
    ctx.beginPath(); ctx.arc(0, 0, EDGE, 0, TAU);
    var width = clamp01(m.width), mm = 0.28 + 0.72 * width, inner = 0.12 + 0.17 * width;
    var g = ctx.createLinearGradient(-EDGE, 0, EDGE, 0);
    g.addColorStop(0, 'rgba(171,142,255,' + clamp01(num(m.left) * mm).toFixed(4) + ')');
    g.addColorStop(inner, 'rgba(171,142,255,' + clamp01(0.42 * num(m.left) * mm).toFixed(4) + ')');
    g.addColorStop(0.5, 'rgba(136,160,255,0)');
    g.addColorStop(1 - inner, 'rgba(102,176,255,' + clamp01(0.42 * num(m.right) * mm).toFixed(4) + ')');
    g.addColorStop(1, 'rgba(102,176,255,' + clamp01(num(m.right) * mm).toFixed(4) + ')');
    ctx.strokeStyle = g;
    strokes(ctx, STEREO_STROKES, a);
    ctx.restore();
  }

  function drawInnerRim(ctx, phase, original, master, music) {
    prepare();
    if (!innerRing) return;
    var m = music || {};
    var base = 0.58 + 0.24 * num(m.level) + 0.3 * smooth(num(m.bass));
    var src = root.KestruneCanvas ? root.KestruneCanvas.imageSource(innerRing) : innerRing;
    ctx.save();
    ctx.beginPath(); ctx.arc(0, 0, 124, 0, TAU); ctx.arc(0, 0, 111.55, 0, TAU, true); ctx.clip('evenodd');
    ctx.globalCompositeOperation = 'lighter';
    [[clamp01(original), -phase, 1], [clamp01(master), -3 * phase, 1.16]].forEach(function (r) {
      var alpha = r[0] * base * r[2];
      if (alpha < 0.001) return;
      ctx.save(); ctx.rotate(r[1]); ctx.globalAlpha = clamp01(alpha);
      ctx.drawImage(src, -125, -125, 250, 250);
      ctx.restore();
    });
    ctx.restore();
  }

  // Light dashes along the logo's strokes (paths: Path2D list in the caller's units).
  function drawLogoFlow(ctx, phase, amount, music, logoPaths) {
    var a = clamp01(amount);
    if (!(a > 0.001) || !logoPaths || !logoPaths.length || typeof ctx.setLineDash !== 'function') return;
    var m = music || {};
    var drive = 0.12 + 0.88 * (0.36 * num(m.bass) + 0.22 * num(m.mid) + 0.12 * num(m.air) + 0.14 * num(m.accent) + 0.16 * num(m.level));
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    ctx.lineCap = 'round';
    ctx.strokeStyle = '#e4e6ff';
    logoPaths.forEach(function (p, i) {
      var lap = ((2 * phase / TAU + 0.21 * i) % 1 + 1) % 1;
      FLOW_DASHES.forEach(function (d) {
        ctx.setLineDash([d[0], 400]);
        ctx.lineDashOffset = -lap * (p.length || 40) + d[0] / 2;
        ctx.lineWidth = (p.width || 2) + d[1];
        ctx.globalAlpha = clamp01(a * d[2] * drive);
        ctx.stroke(p.path || p);
      });
    });
    ctx.restore();
  }

  root.KestruneMasterFinish = Object.freeze({
    prepare: prepare, drawSurface: drawSurface, drawRim: drawRim, drawInnerRim: drawInnerRim, drawLogoFlow: drawLogoFlow
  });
})(typeof window !== 'undefined' ? window : globalThis);
