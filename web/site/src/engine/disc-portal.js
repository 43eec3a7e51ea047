/*
 * KestruneTransitionVariants: drawings that replace the default playback
 * reveal. `portal`: a dark ring with a coloured corona opens around the disc
 * from a flat ellipse when the master starts playing.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var SIZE = 1408, PER_UNIT = 2;
  var COLOURS = [[0, '#62caff'], [0.18, '#687bff'], [0.4, '#b16aff'], [0.55, '#bd78ff'], [0.76, '#6a68ee'], [1, '#62caff']];

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smoother(x) { x = clamp01(x); return x * x * x * (10 - 15 * x + 6 * x * x); }

  var images = null;

  function canvas() {
    var c = root.document.createElement('canvas');
    c.width = c.height = SIZE;
    var g = c.getContext('2d');
    g.setTransform(PER_UNIT, 0, 0, PER_UNIT, SIZE / 2, SIZE / 2);
    return { c: c, g: g };
  }

  function conic(g) {
    var grad = g.createConicGradient(-Math.PI / 2, 0, 0);
    COLOURS.forEach(function (s) { grad.addColorStop(s[0], s[1]); });
    return grad;
  }

  function ring(g, a, b) { g.beginPath(); g.arc(0, 0, b, 0, TAU); g.arc(0, 0, a, 0, TAU, true); }

  function prepare() {
    if (images || !root.document) return images;
    var body = canvas(), corona = canvas();
    if (typeof body.g.createConicGradient !== 'function') return null;
    var shade = body.g.createRadialGradient(0, 0, 219, 0, 0, 261);
    shade.addColorStop(0, 'rgba(2,2,8,0)'); shade.addColorStop(0.35, 'rgba(2,2,8,0.85)'); shade.addColorStop(1, 'rgba(2,2,8,0)');
    body.g.fillStyle = shade; ring(body.g, 219, 261); body.g.fill('evenodd');
    body.g.globalAlpha = 0.55; body.g.fillStyle = conic(body.g); ring(body.g, 234, 262); body.g.fill('evenodd');
    body.g.globalAlpha = 1; body.g.strokeStyle = conic(body.g);
    [[6, 0.16], [2.2, 0.5], [0.8, 0.95]].forEach(function (s) {
      body.g.globalAlpha = s[1]; body.g.lineWidth = s[0]; body.g.beginPath(); body.g.arc(0, 0, 255.5, 0, TAU); body.g.stroke();
    });
    var fade = corona.g.createRadialGradient(0, 0, 219, 0, 0, 335);
    fade.addColorStop(0, 'rgba(255,255,255,0)'); fade.addColorStop(0.25, 'rgba(255,255,255,0.5)'); fade.addColorStop(1, 'rgba(255,255,255,0)');
    corona.g.fillStyle = conic(corona.g); ring(corona.g, 219, 335); corona.g.fill('evenodd');
    corona.g.globalCompositeOperation = 'destination-in';
    corona.g.fillStyle = fade; ring(corona.g, 219, 335); corona.g.fill('evenodd');
    images = { body: body.c, corona: corona.c };
    if (root.KestruneCanvas) { root.KestruneCanvas.cacheImage(body.c); root.KestruneCanvas.cacheImage(corona.c); }
    return images;
  }

  // Strength of the portal at time t (seconds) and fade; exposed for the tests.
  function strength(t, fade) {
    if (!(t > 0 && t < 1.9)) return 0;
    return clamp01(fade === undefined ? 1 : fade) * smoother(t / 0.15) * (1 - smoother((t - 0.94) / 0.96));
  }

  function draw(ctx, o) {
    var t = Number(o && o.t);
    var p = strength(t, o && o.fade);
    if (!(p > 0.001) || !prepare()) return;
    var fs = Number(o.forwardScale) > 0 ? Number(o.forwardScale) : 1;
    var vertical = 0.27 + 0.73 * smoother((t - 0.055) / 0.56);
    var glow = smoother((t - 0.23) / 0.28) * (1 - smoother((t - 0.7) / 0.56));
    var tools = root.KestruneCanvas, half = SIZE / PER_UNIT / 2;
    ctx.save();
    ctx.beginPath(); ctx.arc(0, 0, 330, 0, TAU); ctx.arc(0, 0, 224.5 * fs + 0.5, 0, TAU, true); ctx.clip('evenodd');
    ctx.scale(1, vertical);
    ctx.globalAlpha = p;
    ctx.drawImage(tools ? tools.imageSource(images.body) : images.body, -half, -half, 2 * half, 2 * half);
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = clamp01(p * (0.78 + 0.22 * glow));
    ctx.drawImage(tools ? tools.imageSource(images.corona) : images.corona, -half, -half, 2 * half, 2 * half);
    ctx.restore();
  }

  root.KestruneTransitionVariants = Object.freeze({ portal: Object.freeze({ prepare: prepare, draw: draw, strength: strength }) });
})(typeof window !== 'undefined' ? window : globalThis);
