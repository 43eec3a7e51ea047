/*
 * KestruneStandbyMatter: the slow halo of wavy bands around the resting
 * disc; it fades as the disc wakes.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  // radius, width, amplitude, frequency, offset, turns per loop, opacity
  var BANDS = [
    [231, 4.2, 1.6, 2, 0.5, -1, 0.042], [235.4, 6.8, 3.1, 3, 1.3, 1, 0.055], [242.1, 8.2, 4, 2, 2.2, -1, 0.064],
    [248.9, 7.6, 4, 3, 0.7, 1, 0.066], [254.2, 5.6, 3.1, 2, 2.8, -2, 0.053], [259.1, 3.3, 1.4, 3, 1.8, 2, 0.039]
  ];
  var POINTS = 144;

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

  // Each band's shape is fixed; only its turn and its light move.
  var PATHS = null;
  function paths() {
    if (PATHS || typeof root.Path2D !== 'function') return PATHS;
    PATHS = BANDS.map(function (b) {
      var p = new root.Path2D(), i, th, c, w;
      var outer = [], inner = [];
      for (i = 0; i <= POINTS; i++) {
        th = TAU * i / POINTS;
        c = b[0] + b[2] * (0.72 * Math.sin(b[3] * th + b[4]) + 0.28 * Math.sin((b[3] + 2) * th - 0.6 * b[4]));
        w = b[1] * (0.78 + 0.22 * Math.cos(2 * th + b[4])) / 2;
        outer.push([(c + w) * Math.cos(th), (c + w) * Math.sin(th)]);
        inner.push([(c - w) * Math.cos(th), (c - w) * Math.sin(th)]);
      }
      outer.forEach(function (pt, k) { if (k) p.lineTo(pt[0], pt[1]); else p.moveTo(pt[0], pt[1]); });
      p.closePath();
      for (i = inner.length - 1; i >= 0; i--) { if (i === inner.length - 1) p.moveTo(inner[i][0], inner[i][1]); else p.lineTo(inner[i][0], inner[i][1]); }
      p.closePath();
      return p;
    });
    return PATHS;
  }

  function band(ctx, b, path, phase, w) {
    var turn = b[5] * phase;
    var g = ctx.createConicGradient(-phase + b[4] - turn, 0, 0);
    for (var s = 0; s <= 32; s++) {
      var th = TAU * s / 32, l = Math.exp(2.6 * (Math.cos(th) - 1));
      g.addColorStop(s / 32, 'rgba(' + Math.round(113 - 23 * l) + ',' + Math.round(91 + 27 * l) + ',' + Math.round(239 + 5 * l) + ',' + (b[6] * w * (0.35 + 0.65 * l)).toFixed(4) + ')');
    }
    ctx.save();
    ctx.rotate(turn);
    ctx.fillStyle = g;
    ctx.fill(path, 'evenodd');
    ctx.restore();
  }

  function haze(ctx, w) {
    var h = ctx.createRadialGradient(0, 0, 225, 0, 0, 264);
    h.addColorStop(0, 'rgba(113,91,239,0)');
    h.addColorStop(0.45, 'rgba(102,104,242,' + (0.058 * w).toFixed(4) + ')');
    h.addColorStop(1, 'rgba(90,118,244,0)');
    ctx.fillStyle = h;
    ctx.beginPath(); ctx.arc(0, 0, 264, 0, TAU); ctx.arc(0, 0, 225, 0, TAU, true); ctx.fill('evenodd');
  }

  // A band turning backwards once a loop keeps its light in one place on
  // itself (the light turns the same way), and the haze is round: those are
  // one picture made once per pixel density and turned with the loop. It
  // only adds light, so the weight is its alpha.
  var REACH = 268;
  var still = { canvas: null, scale: 0 };

  function stillPicture(ctx, list) {
    var m = ctx.getTransform ? ctx.getTransform() : null;
    var vinyl = root.KestruneVinyl;
    var s = vinyl && vinyl.getGrooves ? vinyl.getGrooves().scale / 0.98 : 0;
    if (!m || !(s > 0) || !root.document) return null;
    if (still.scale === s) return still.canvas;
    var size = Math.max(1, Math.ceil(2 * REACH * s)), c = root.document.createElement('canvas');
    c.width = c.height = size;
    var g = c.getContext('2d');
    if (typeof g.createConicGradient !== 'function') return null;
    g.setTransform(size / (2 * REACH), 0, 0, size / (2 * REACH), size / 2, size / 2);
    g.globalCompositeOperation = 'lighter';
    haze(g, 1);
    BANDS.forEach(function (b, i) { if (b[5] === -1) band(g, b, list[i], 0, 1); });
    if (root.KestruneCanvas) root.KestruneCanvas.cacheImage(c);
    still = { canvas: c, scale: s };
    return c;
  }

  function draw(ctx, phase, weight) {
    var w = clamp01(weight);
    if (!(w > 0.001) || typeof ctx.createConicGradient !== 'function') return;
    var list = paths();
    if (!list) return;
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    var picture = stillPicture(ctx, list);
    if (picture) {
      ctx.save();
      ctx.rotate(-phase);
      ctx.globalAlpha = w;
      var src = root.KestruneCanvas ? root.KestruneCanvas.imageSource(picture) : picture;
      ctx.drawImage(src, -REACH, -REACH, 2 * REACH, 2 * REACH);
      ctx.restore();
    } else haze(ctx, w);
    BANDS.forEach(function (b, i) { if (!picture || b[5] !== -1) band(ctx, b, list[i], phase, w); });
    ctx.restore();
  }

  root.KestruneStandbyMatter = Object.freeze({ draw: draw });
})(typeof window !== 'undefined' ? window : globalThis);
