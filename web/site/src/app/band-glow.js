/*
 * KestruneBandGlow: paints the three light bands of the playing take as
 * coloured glows on a thin ring around the disc. The glow images are drawn
 * once; per frame only their trimmed part is drawn, additively.
 */
(function (root) {
  'use strict';

  var SIZE = 768;
  var DESIGN = 900;
  var SCALE = 1.2;
  var HALF = 320;
  var GLOWS = [
    { key: 'lowMid', rgb: [178, 112, 255], x: -248, y: 38 },
    { key: 'presence', rgb: [85, 157, 255], x: 135, y: -224 },
    { key: 'brilliance', rgb: [194, 230, 255], x: 170, y: 204 }
  ];
  var RING = [[0, 0], [0.8234375, 0], [0.828125, 0.85], [0.8328125, 1], [0.840625, 0.46], [0.871875, 0.2], [0.934375, 0], [1, 0]];
  var RING_INNER = 263.5, RING_OUTER = 299;
  var ZERO = Object.freeze({ lowMid: 0, presence: 0, brilliance: 0 });

  var images = null;

  // Bounding box (canvas pixels) of the ring inside the glow circle, widened
  // by 12 pixels and snapped outward to multiples of 6.
  function trimOf(glow) {
    var x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    function add(x, y) {
      var px = SIZE / 2 + x * SCALE, py = SIZE / 2 + y * SCALE;
      if (px < x0) x0 = px; if (px > x1) x1 = px;
      if (py < y0) y0 = py; if (py > y1) y1 = py;
    }
    var radii = [263.51, 264, 270, 280, 290, 298.99];
    for (var i = 0; i < 7200; i++) {
      var a = 2 * Math.PI * i / 7200, c = Math.cos(a), s = Math.sin(a);
      for (var r = 0; r < radii.length; r++) {
        var x = radii[r] * c, y = radii[r] * s;
        if (Math.hypot(x - glow.x, y - glow.y) <= 230) add(x, y);
      }
      var gx = glow.x + 229.99 * c, gy = glow.y + 229.99 * s, d = Math.hypot(gx, gy);
      if (d >= RING_INNER && d <= RING_OUTER) add(gx, gy);
    }
    if (!isFinite(x0)) return { x: 0, y: 0, w: SIZE, h: SIZE };
    x0 = Math.max(0, Math.floor((x0 - 12) / 6) * 6);
    y0 = Math.max(0, Math.floor((y0 - 12) / 6) * 6);
    x1 = Math.min(SIZE, Math.ceil((x1 + 12) / 6) * 6);
    y1 = Math.min(SIZE, Math.ceil((y1 + 12) / 6) * 6);
    return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  function makeImage(glow) {
    var canvas = root.document.createElement('canvas');
    canvas.width = SIZE;
    canvas.height = SIZE;
    var ctx = canvas.getContext('2d');
    ctx.setTransform(SCALE, 0, 0, SCALE, SIZE / 2, SIZE / 2);
    var rgb = glow.rgb.join(',');
    var g = ctx.createRadialGradient(glow.x, glow.y, 0, glow.x, glow.y, 230);
    g.addColorStop(0, 'rgba(' + rgb + ',1)');
    g.addColorStop(0.5, 'rgba(' + rgb + ',0.58)');
    g.addColorStop(1, 'rgba(' + rgb + ',0)');
    ctx.fillStyle = g;
    ctx.fillRect(-HALF, -HALF, 2 * HALF, 2 * HALF);
    var mask = ctx.createRadialGradient(0, 0, 0, 0, 0, HALF);
    RING.forEach(function (stop) { mask.addColorStop(stop[0], 'rgba(255,255,255,' + stop[1] + ')'); });
    ctx.globalCompositeOperation = 'destination-in';
    ctx.fillStyle = mask;
    ctx.fillRect(-HALF, -HALF, 2 * HALF, 2 * HALF);
    var tools = root.KestruneCanvas;
    if (tools && typeof tools.cacheImage === 'function') tools.cacheImage(canvas);
    return { canvas: canvas, trim: trimOf(glow) };
  }

  function ensureImages() {
    if (!images && root.document && typeof root.document.createElement === 'function') images = GLOWS.map(makeImage);
    return images;
  }

  function draw(engine) {
    if (!engine || (engine.mode !== 'original' && engine.mode !== 'master') || engine.reducedMotion) return;
    var amount = (engine.originalAmount || 0) + (engine.masterAmount || 0);
    if (!(amount >= 0.001)) return;
    var audio = root.KestruneAudio;
    var bands = audio && typeof audio.samplePlaybackBands === 'function' ? audio.samplePlaybackBands() : ZERO;
    var list = ensureImages();
    var ctx = engine.ctx;
    if (!list || !ctx) return;
    var tools = root.KestruneCanvas;
    ctx.save();
    try {
      // The engine hands its context over after its frame, in device pixels:
      // the glows are placed in the disc's own design space (900 units across
      // the canvas's smaller side, centred). Drawn in device pixels they stood
      // twice the size around the canvas's corner, partly outside the part of
      // the canvas that the engine clears, and stayed there after playback.
      var cv = ctx.canvas;
      if (cv && cv.width > 0 && cv.height > 0) {
        var unit = Math.min(cv.width, cv.height) / DESIGN;
        ctx.setTransform(unit, 0, 0, unit, cv.width / 2, cv.height / 2);
      }
      if (typeof engine.applyDiscFloat === 'function') engine.applyDiscFloat(2 * Math.PI * engine.time / 12, amount);
      var fs = engine.forwardScale || 1;
      var r = 225 * fs, drop = (2.7 + 15 * (engine.energy || 0)) * fs, far = 4 * HALF;
      // Outside the disc face and outside its lowered edge.
      [0, drop].forEach(function (dy) {
        ctx.beginPath();
        ctx.rect(-far, -far, 2 * far, 2 * far);
        ctx.arc(0, dy, r, 0, 2 * Math.PI);
        ctx.clip('evenodd');
      });
      ctx.globalCompositeOperation = 'lighter';
      var whole = root.KestruneTrim === false;
      for (var b = 0; b < GLOWS.length; b++) {
        var raw = (bands[GLOWS[b].key] || 0) * amount * 0.95;
        if (!(raw >= 0.001)) continue;
        ctx.globalAlpha = Math.min(0.9, raw);
        var src = tools && typeof tools.imageSource === 'function' ? tools.imageSource(list[b].canvas) : list[b].canvas;
        if (whole) {
          ctx.drawImage(src, -HALF, -HALF, 2 * HALF, 2 * HALF);
        } else {
          var t = list[b].trim;
          ctx.drawImage(src, t.x, t.y, t.w, t.h, -HALF + t.x / SCALE, -HALF + t.y / SCALE, t.w / SCALE, t.h / SCALE);
        }
      }
    } finally {
      ctx.restore();
    }
  }

  ensureImages();

  root.KestruneBandGlow = Object.freeze({ draw: draw, trims: function () { return (ensureImages() || []).map(function (i) { return i.trim; }); } });
})(typeof window !== 'undefined' ? window : globalThis);
