/*
 * KestruneVinyl: the record itself: its lowered body and lit edge, the face
 * painting turning slowly (or fast, with energy), the groove relief and the
 * specular light sweeping over it. Grooves are never stroked per frame: they
 * are pre-rendered masks, tinted once per paint and drawn as images.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var RIM = Object.freeze({
    radius: 223.25, width: 1.3, chamferWidth: 0.6,
    light: Object.freeze([-224, -55, 224, 80]), chamfer: Object.freeze([-170, -195, 160, 185])
  });
  var CHAMFER_STOPS = Object.freeze([
    [0, 220, 230, 249, 0.46], [0.26, 169, 190, 225, 0.13], [0.56, 96, 119, 162, 0.015],
    [0.82, 150, 186, 228, 0.08], [1, 187, 218, 249, 0.23]
  ].map(Object.freeze));
  var SPECULAR_STOPS = Object.freeze([
    [0, 125, 133, 214, 0], [0.035, 128, 116, 207, 0.12], [0.068, 195, 185, 232, 0.75], [0.086, 141, 142, 219, 0.27],
    [0.17, 67, 88, 165, 0], [0.43, 97, 112, 179, 0], [0.485, 91, 134, 240, 0.22], [0.523, 153, 174, 237, 0.58],
    [0.553, 138, 110, 207, 0.14], [0.63, 93, 89, 156, 0], [1, 125, 133, 214, 0]
  ].map(Object.freeze));
  var FIRST_GROOVE = 117.5, LAST_GROOVE = 215.6;
  var RELIEF_INNER = 116, RELIEF_OUTER = 217;
  var RELIEF_UNITS = 444;
  var SURFACE_PX = 904;
  var SETS = ['all', 'group0', 'group1', 'group2', 'processing', 'processing-wide', 'discovery', 'fine', 'base'];

  function rimStops(e) {
    e = Number(e) || 0;
    return [[0, 185, 151, 250, 0.56 + 0.1 * e], [0.23, 166, 159, 220, 0.3], [0.52, 61, 72, 119, 0.06],
      [0.8, 124, 149, 219, 0.15], [1, 111, 163, 250, 0.52 + 0.1 * e]];
  }

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }
  function rgba(r, g, b, a) { return 'rgba(' + Math.round(r) + ',' + Math.round(g) + ',' + Math.round(b) + ',' + (+clamp01(a).toFixed(4)) + ')'; }
  function stopsOn(g, stops) { stops.forEach(function (s) { g.addColorStop(s[0], rgba(s[1], s[2], s[3], s[4])); }); return g; }

  function makeCanvas(w, h) {
    var c = root.document.createElement('canvas');
    c.width = Math.max(1, w); c.height = Math.max(1, h || w);
    return c;
  }

  function register(canvas) {
    var tools = root.KestruneCanvas;
    if (tools && typeof tools.cacheImage === 'function') tools.cacheImage(canvas);
    return canvas;
  }

  function source(canvas) {
    var tools = root.KestruneCanvas;
    return tools && typeof tools.imageSource === 'function' ? tools.imageSource(canvas) : canvas;
  }

  function effect(name) { var fx = root.KestruneEffects; return !fx || fx.enabled(name); }

  function wallScore(phase) {
    var s = root.KestruneScore;
    return s ? s.sample(phase, 'wall') : { level: 0, rim: 0, accent: 0 };
  }

  var st = {
    scale: 2, prepared: null, surface: null, edge: null, relief: null, reliefSize: 0,
    paints: new Map(), scratch: null, layer: null, layerFrame: -1, layerCount: 0, frame: 0
  };

  function spacing() { return Math.max(1.25, 3.3 / st.scale); }

  function radii() {
    var out = [], step = spacing();
    for (var r = FIRST_GROOVE; r < LAST_GROOVE; r += step) out.push(r);
    return out;
  }

  function setPixelScale(s) {
    s = Number(s);
    s = isFinite(s) && s > 0 ? Math.max(0.2, s) : 2;
    if (s === st.scale) return;
    st.scale = s;
    st.relief = null;
    st.still = null;
    st.specFlat = undefined;
    st.lights = [];
    st.paints.clear();
    st.grooves = null;
  }

  // Random generator of the face's specks (Numerical Recipes' LCG).
  function lcg(seed) {
    var s = seed >>> 0;
    return function () { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; return s / 4294967296; };
  }

  function paintSurface() {
    var c = makeCanvas(SURFACE_PX), g = c.getContext('2d');
    var k = SURFACE_PX / 452;
    g.setTransform(k, 0, 0, k, SURFACE_PX / 2, SURFACE_PX / 2);
    var face = g.createLinearGradient(-225, -225, 225, 225);
    face.addColorStop(0, '#1a1830'); face.addColorStop(0.35, '#0c0d1b'); face.addColorStop(0.6, '#090b16'); face.addColorStop(1, '#171d33');
    g.beginPath(); g.arc(0, 0, 225, 0, TAU); g.fillStyle = face; g.fill();
    var sheen = g.createLinearGradient(-200, 120, 200, -120);
    sheen.addColorStop(0, 'rgba(120,96,210,0.07)'); sheen.addColorStop(0.5, 'rgba(0,0,0,0)'); sheen.addColorStop(1, 'rgba(80,140,240,0.06)');
    g.fillStyle = sheen; g.fill();
    var label = g.createRadialGradient(-20, -30, 8, 0, 0, 111);
    label.addColorStop(0, '#26203f'); label.addColorStop(0.55, '#141226'); label.addColorStop(1, '#0a0a16');
    g.beginPath(); g.arc(0, 0, 111, 0, TAU); g.fillStyle = label; g.fill();
    var rand = lcg(20931);
    for (var i = 0; i < 1350; i++) {
      var r = 103 * Math.sqrt(rand()), a = TAU * rand(), alpha = 0.03 + 0.09 * rand(), size = 0.35 + 0.55 * rand();
      g.fillStyle = 'rgba(200,190,255,' + alpha.toFixed(3) + ')';
      g.fillRect(r * Math.cos(a) - size / 2, r * Math.sin(a) - size / 2, size, size);
    }
    return register(c);
  }

  function paintEdge() {
    var n = 512, c = makeCanvas(n), g = c.getContext('2d');
    if (typeof g.createConicGradient !== 'function') return null;
    var k = n / 2 / 242;
    g.setTransform(k, 0, 0, k, n / 2, n / 2);
    var grad = g.createConicGradient(0, 0, 0);
    for (var i = 0; i <= 96; i++) {
      var x = i / 96, o = Math.exp(5.2 * (Math.cos(TAU * (x - 0.5)) - 1));
      grad.addColorStop(x, rgba(122 + 110 * o, 127 + 112 * o, 255, 0.002 + 0.998 * o));
    }
    g.beginPath(); g.arc(0, 0, 242, 0, TAU); g.arc(0, 0, 223, 0, TAU, true);
    g.fillStyle = grad; g.fill('evenodd');
    return register(c);
  }

  // The relief: one alpha mask per groove set, computed per pixel so that
  // grooves finer than a pixel fade to grey instead of aliasing.
  function paintRelief() {
    var n = Math.ceil(RELIEF_UNITS * st.scale / 0.98);
    var ppu = n / RELIEF_UNITS, sp = spacing();
    var x = Math.PI / (sp * ppu), sinc = Math.max(0, Math.sin(x) / x);
    var data = {}, canvases = {};
    SETS.forEach(function (name) {
      canvases[name] = makeCanvas(n);
      data[name] = canvases[name].getContext('2d').createImageData(n, n);
    });
    var win = function (r, a, b, soft) { return smooth((r - a) / soft) * smooth((b - r) / soft); };
    for (var py = 0; py < n; py++) {
      var uy = (py + 0.5) / ppu - RELIEF_UNITS / 2;
      for (var px = 0; px < n; px++) {
        var ux = (px + 0.5) / ppu - RELIEF_UNITS / 2;
        var rho = Math.sqrt(ux * ux + uy * uy);
        if (rho < RELIEF_INNER || rho > RELIEF_OUTER) continue;
        var fade = smooth((rho - RELIEF_INNER) / 1.5) * smooth((RELIEF_OUTER - rho) / 1.5);
        var h = TAU * (rho - FIRST_GROOVE) / sp;
        var p = (1 + 0.85 * sinc * Math.cos(h)) / 1.85;
        var all = fade * p;
        var i = (py * n + px) * 4;
        var v = {
          all: all,
          group0: all * (1 + Math.cos(h / 3)) / 3,
          group1: all * (1 + Math.cos(h / 3 - TAU / 3)) / 3,
          group2: all * (1 + Math.cos(h / 3 - 2 * TAU / 3)) / 3,
          processing: all * win(rho, 146, 192, 3),
          'processing-wide': all * win(rho, 128, 210, 6),
          discovery: all * win(rho, 121, 213, 5),
          fine: all * Math.pow((1 + Math.cos(h / 3)) / 2, 4),
          base: fade * (1 - p) * 0.55
        };
        for (var s = 0; s < SETS.length; s++) {
          var d = data[SETS[s]].data, val = v[SETS[s]];
          if (SETS[s] === 'base') { d[i] = 2; d[i + 1] = 3; d[i + 2] = 10; } else { d[i] = d[i + 1] = d[i + 2] = 255; }
          d[i + 3] = Math.round(clamp01(val) * 255);
        }
      }
    }
    SETS.forEach(function (name) { canvases[name].getContext('2d').putImageData(data[name], 0, 0); register(canvases[name]); });
    st.relief = canvases;
    st.reliefSize = n;
    st.scratch = makeCanvas(n);
    st.layer = makeCanvas(n);
    return canvases;
  }

  function prepare() {
    if (!root.document) return;
    if (!st.surface) st.surface = paintSurface();
    if (!st.edge) st.edge = paintEdge();
    if (!st.relief) paintRelief();
  }

  function getGrooves() {
    if (!st.grooves) {
      var list = radii(), all = null, fine = null;
      if (typeof root.Path2D === 'function') {
        all = new root.Path2D(); fine = new root.Path2D();
        list.forEach(function (r, i) {
          all.moveTo(r, 0); all.arc(0, 0, r, 0, TAU);
          if (i % 3 === 0) { fine.moveTo(r, 0); fine.arc(0, 0, r, 0, TAU); }
        });
      }
      st.grooves = { grooves: all, fineGrooves: fine, radii: list, scale: st.scale };
    }
    return st.grooves;
  }

  // A mask tinted by a style (and extra gradients over it), in design units.
  function tint(target, set, style, extra) {
    var n = st.reliefSize, g = target.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.globalCompositeOperation = 'copy';
    g.globalAlpha = 1;
    g.drawImage(source(st.relief[set] || st.relief.all), 0, 0);
    g.globalCompositeOperation = 'source-in';
    var k = n / RELIEF_UNITS;
    g.setTransform(k, 0, 0, k, n / 2, n / 2);
    g.fillStyle = style;
    g.fillRect(-RELIEF_UNITS / 2, -RELIEF_UNITS / 2, RELIEF_UNITS, RELIEF_UNITS);
    if (extra && extra.length) {
      g.globalCompositeOperation = 'source-atop';
      extra.forEach(function (e) { g.fillStyle = e; g.fillRect(-RELIEF_UNITS / 2, -RELIEF_UNITS / 2, RELIEF_UNITS, RELIEF_UNITS); });
    }
    g.globalCompositeOperation = 'source-over';
    g.setTransform(1, 0, 0, 1, 0, 0);
    return target;
  }

  // A groove light drawn as a mask is as bright as grooves stroked at that
  // width would be: lines finer than half the spacing light less of it.
  function grooveExposure(width) { return Math.min(1, (Number(width) || 1) / spacing() / 0.5); }

  function hasGroovePaint(key) { return st.paints.has(key); }

  function drawGrooves(ctx, set, key, extra) {
    prepare();
    if (!st.relief) return;
    set = set || 'all';
    var img;
    if (key !== undefined && key !== null && st.paints.has(key)) img = st.paints.get(key);
    else if (key !== undefined && key !== null) {
      img = register(tint(makeCanvas(st.reliefSize), set, ctx.strokeStyle, extra));
      st.paints.set(key, img);
    } else img = tint(st.scratch, set, ctx.strokeStyle, extra);
    var exposure = grooveExposure(ctx.lineWidth || 1);
    var a = ctx.globalAlpha;
    ctx.globalAlpha = a * exposure;
    ctx.drawImage(source(img), -RELIEF_UNITS / 2, -RELIEF_UNITS / 2, RELIEF_UNITS, RELIEF_UNITS);
    ctx.globalAlpha = a;
  }

  // Merged groove drawing: several tints added into one layer, drawn once.
  function beginGrooveLayers() {
    prepare();
    if (!st.layer) return false;
    var g = st.layer.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, st.layer.width, st.layer.height);
    st.layerCount = 0;
    st.frame++;
    return true;
  }

  function addGrooveLayer(set, style, alpha, key) {
    if (!st.layer || !(alpha > 0.001)) return;
    var img = key !== undefined && st.paints.has(key) ? st.paints.get(key) : tint(st.scratch, set, style);
    var g = st.layer.getContext('2d');
    g.globalCompositeOperation = 'lighter';
    g.globalAlpha = clamp01(alpha);
    g.drawImage(source(img), 0, 0);
    g.globalAlpha = 1;
    g.globalCompositeOperation = 'source-over';
    st.layerCount++;
    st.layerFrame = st.frame;
  }

  function drawGrooveLayers(ctx) {
    if (!st.layer || !st.layerCount) return;
    ctx.drawImage(st.layer, -RELIEF_UNITS / 2, -RELIEF_UNITS / 2, RELIEF_UNITS, RELIEF_UNITS);
  }

  function grooveLayersFresh() { return st.layerCount > 0 && st.layerFrame === st.frame; }

  function rotationAt(phase, fast) {
    var f = fast === undefined ? 1 : Number(fast) || 0;
    return -(Number(phase) || 0) * (1 + 2 * f);
  }

  // Faces and lights of the annulus for one frame, as data (2D and GPU share it).
  function annulusPlan(phase, energy, original) {
    var e = clamp01(energy), o = clamp01(original);
    var slow = rotationAt(phase, 0), fast = rotationAt(phase, 1);
    var faces = [
      { rotation: slow, alpha: e < 1 ? 1 - o : 0 },
      { rotation: fast, alpha: e * (1 - o) },
      { rotation: slow, alpha: o }
    ];
    var ks = [0, 1, 0.38];
    var lights = [(1 - e) * (1 - o), e * (1 - o), o].map(function (w, i) {
      return { rotation: -2.24 + faces[i].rotation, weight: w, flat: w * (0.23 + 0.075 * ks[i]), grooves: w * (0.62 + 0.16 * ks[i]) };
    });
    return { faces: faces, lights: lights };
  }

  function ringPath(ctx, inner, outer) {
    ctx.beginPath();
    ctx.arc(0, 0, outer, 0, TAU);
    ctx.arc(0, 0, inner, 0, TAU, true);
  }

  function specularFlat() {
    if (st.specFlat !== undefined) return st.specFlat;
    var n = st.reliefSize, c = makeCanvas(n), g = c.getContext('2d');
    if (typeof g.createConicGradient !== 'function') { st.specFlat = null; return null; }
    var k = n / RELIEF_UNITS;
    g.setTransform(k, 0, 0, k, n / 2, n / 2);
    g.fillStyle = stopsOn(g.createConicGradient(0, 0, 0), SPECULAR_STOPS);
    ringPath(g, 111, 219);
    g.fill('evenodd');
    st.specFlat = register(c);
    return st.specFlat;
  }

  function specularGrooves(ctx) {
    if (!st.paints.has('vinyl-specular')) {
      if (typeof ctx.createConicGradient !== 'function') return null;
      var save = ctx.strokeStyle;
      ctx.strokeStyle = stopsOn(ctx.createConicGradient(0, 0, 0), SPECULAR_STOPS);
      st.paints.set('vinyl-specular', register(tint(makeCanvas(st.reliefSize), 'all', ctx.strokeStyle)));
      ctx.strokeStyle = save;
    }
    return st.paints.get('vinyl-specular');
  }

  // One light's flat sheen and groove glint made into one image, so that a
  // frame draws each light once.
  function specularLight(ctx, k) {
    st.lights = st.lights || [];
    if (st.lights[k] !== undefined) return st.lights[k];
    var flat = specularFlat(), grooves = specularGrooves(ctx);
    if (!flat || !grooves) { st.lights[k] = null; return null; }
    var ks = [0, 1, 0.38][k], n = st.reliefSize, c = makeCanvas(n), g = c.getContext('2d');
    g.globalCompositeOperation = 'lighter';
    g.globalAlpha = clamp01(0.23 + 0.075 * ks); g.drawImage(flat, 0, 0);
    g.globalAlpha = clamp01(0.62 + 0.16 * ks); g.drawImage(grooves, 0, 0);
    st.lights[k] = register(c);
    return st.lights[k];
  }

  function rimStroke(ctx, energy) {
    var l = RIM.light, c = RIM.chamfer;
    ctx.beginPath();
    ctx.arc(0, 0, RIM.radius, 0, TAU);
    ctx.lineWidth = RIM.width;
    ctx.strokeStyle = stopsOn(ctx.createLinearGradient(l[0], l[1], l[2], l[3]), rimStops(energy));
    ctx.stroke();
    if (energy > 0.001) {
      ctx.lineWidth = RIM.chamferWidth;
      ctx.strokeStyle = stopsOn(ctx.createLinearGradient(c[0], c[1], c[2], c[3]), CHAMFER_STOPS);
      ctx.stroke();
    }
  }

  // The record's parts that do not move at a settled energy (the body, its
  // side, the label and outer face, the groove relief's shading and the
  // lit edge) are kept as one image per settled energy. The turning face is
  // two gradients, so it is filled straight into the ring under that image
  // (the ring is cut out of it, except for the relief), and the lights are
  // added over it. In software drawing this is four images and two fills a
  // frame instead of eight images, two clips and four fills.
  var SETTLED = [0, 0.62, 1];
  var STILL_REACH = 244;

  function faceGradients(ctx) {
    var face = ctx.createLinearGradient(-225, -225, 225, 225);
    face.addColorStop(0, '#1a1830'); face.addColorStop(0.35, '#0c0d1b'); face.addColorStop(0.6, '#090b16'); face.addColorStop(1, '#171d33');
    var sheen = ctx.createLinearGradient(-200, 120, 200, -120);
    sheen.addColorStop(0, 'rgba(120,96,210,0.07)'); sheen.addColorStop(0.5, 'rgba(0,0,0,0)'); sheen.addColorStop(1, 'rgba(80,140,240,0.06)');
    return [face, sheen];
  }

  // The body, lowered by its thickness, and its side wall; `onWall` draws
  // more inside the wall's clip.
  function lowered(ctx, e, onWall) {
    var thick = 2.7 + 15 * e;
    var body = ctx.createLinearGradient(-210, 0, 210, 90);
    body.addColorStop(0, '#242136'); body.addColorStop(0.45, '#080a15'); body.addColorStop(1, '#202c4e');
    ctx.beginPath(); ctx.arc(0, thick, 224, 0, TAU); ctx.fillStyle = body; ctx.fill();
    if (e > 0.001) {
      var side = ctx.createRadialGradient(0, 0, 224, 0, 0, 224 + thick);
      side.addColorStop(0, '#28283f'); side.addColorStop(0.16, '#202338'); side.addColorStop(0.4, '#141929');
      side.addColorStop(0.72, '#090c15'); side.addColorStop(1, '#05050b');
      ctx.save();
      ctx.beginPath(); ctx.arc(0, thick, 224, 0, TAU); ctx.arc(0, 0, 224, 0, TAU, true); ctx.clip('evenodd');
      ctx.fillStyle = side; ctx.fillRect(-230, -230, 460, 460 + thick);
      if (onWall) onWall();
      ctx.restore();
    }
  }

  function stillImage(e) {
    var k = SETTLED.indexOf(e);
    if (k < 0 || !root.document) return null;
    st.still = st.still || {};
    var ppu = st.scale / 0.98, size = Math.max(1, Math.ceil(2 * STILL_REACH * ppu));
    var hit = st.still[k];
    if (hit && hit.size === size) return hit;
    var c = makeCanvas(size), g = c.getContext('2d');
    var u = size / (2 * STILL_REACH);
    g.setTransform(u, 0, 0, u, size / 2, size / 2);
    lowered(g, e);
    g.drawImage(st.surface, -226, -226, 452, 452);
    g.globalCompositeOperation = 'destination-out';
    ringPath(g, 111, 219);
    g.fillStyle = '#000';
    g.fill('evenodd');
    g.globalCompositeOperation = 'source-over';
    g.drawImage(st.relief.base, -RELIEF_UNITS / 2, -RELIEF_UNITS / 2, RELIEF_UNITS, RELIEF_UNITS);
    rimStroke(g, e);
    st.still[k] = { canvas: register(c), size: size };
    return st.still[k];
  }

  function edgeLight(ctx, phase, e, o, inner) {
    if (!effect('edge') || !st.edge || !(o < 1)) return;
    var w = wallScore(phase);
    var alpha = e * (1 - o) * (0.25 + 0.27 * (0.5 * w.level + 0.35 * w.rim + 0.15 * w.accent));
    if (!(alpha > 0.001)) return;
    ctx.save();
    ctx.beginPath(); ctx.arc(0, 2.7 + 15 * e, 224, 0, TAU); ctx.arc(0, 0, inner, 0, TAU, true); ctx.clip('evenodd');
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = clamp01(alpha);
    ctx.rotate(6 * (phase - 0.15 * TAU / 12) - 1.5 * Math.PI);
    ctx.drawImage(source(st.edge), -242, -242, 484, 484);
    ctx.restore();
  }

  // The turning highlights, added over the face (the caller sets "lighter").
  function specularLights(ctx, lights) {
    lights.forEach(function (l, k) {
      var img = l.weight > 0.001 ? specularLight(ctx, k) : null;
      if (!img) return;
      ctx.save(); ctx.rotate(l.rotation);
      ctx.globalAlpha = clamp01(l.weight);
      ctx.drawImage(source(img), -RELIEF_UNITS / 2, -RELIEF_UNITS / 2, RELIEF_UNITS, RELIEF_UNITS);
      ctx.restore();
    });
  }

  function drawSettled(ctx, phase, e, o, still) {
    var plan = annulusPlan(phase, e, o);
    var grads = st.faceGrads && st.faceGrads.ctx === ctx ? st.faceGrads.list : null;
    if (!grads) { grads = faceGradients(ctx); st.faceGrads = { ctx: ctx, list: grads }; }
    ctx.save();
    // The face, filled a little past the ring so that it meets the still
    // image's cut edges without a seam; under a face at full strength
    // nothing else shows.
    var faces = plan.faces.filter(function (f) { return f.alpha > 0.001; });
    if (!faces.length || faces[0].alpha < 0.999) faces.unshift({ rotation: 0, alpha: 1 });
    faces.forEach(function (f) {
      ctx.save();
      ctx.rotate(f.rotation);
      ctx.globalAlpha = clamp01(f.alpha);
      ringPath(ctx, 110.5, 219.5);
      ctx.fillStyle = grads[0]; ctx.fill('evenodd');
      ctx.fillStyle = grads[1]; ctx.fill('evenodd');
      ctx.restore();
    });
    ctx.globalAlpha = 1;
    ctx.drawImage(source(still.canvas), -STILL_REACH, -STILL_REACH, 2 * STILL_REACH, 2 * STILL_REACH);
    ctx.restore();
    edgeLight(ctx, phase, e, o, 225);
    // The lights are painted only inside the ring 111..219, so no clip.
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    specularLights(ctx, plan.lights);
    ctx.restore();
  }

  function draw(ctx, phase, energy, original, gpu) {
    prepare();
    if (!st.surface) return;
    var e = clamp01(energy), o = clamp01(original);
    var still = !gpu && st.relief ? stillImage(e) : null;
    if (still) { drawSettled(ctx, phase, e, o, still); return; }
    ctx.save();
    lowered(ctx, e, function () {
      if (!(effect('edge') && st.edge && o < 1)) return;
      var w = wallScore(phase);
      var alpha = e * (1 - o) * (0.25 + 0.27 * (0.5 * w.level + 0.35 * w.rim + 0.15 * w.accent));
      if (alpha > 0.001) {
        ctx.globalCompositeOperation = 'lighter';
        ctx.globalAlpha = clamp01(alpha);
        ctx.rotate(6 * (phase - 0.15 * TAU / 12) - 1.5 * Math.PI);
        ctx.drawImage(source(st.edge), -242, -242, 484, 484);
      }
    });
    // The face.
    ctx.drawImage(source(st.surface), -226, -226, 452, 452);
    if (gpu) {
      // The GPU disc behind paints the ring from the turning face to the
      // edge; this canvas is added over it, so it is black there (adds
      // nothing) and the layers drawn on it later add to the GPU's face as
      // they add to the 2D one.
      ringPath(ctx, 111, 224);
      ctx.fillStyle = '#000';
      ctx.fill('evenodd');
    } else {
      var plan = annulusPlan(phase, e, o);
      ctx.save();
      ringPath(ctx, 111, 219);
      ctx.clip('evenodd');
      plan.faces.forEach(function (f) {
        if (!(f.alpha > 0.001)) return;
        ctx.save(); ctx.globalAlpha = clamp01(f.alpha); ctx.rotate(f.rotation);
        ctx.drawImage(source(st.surface), -226, -226, 452, 452);
        ctx.restore();
      });
      ctx.globalAlpha = 1;
      ctx.drawImage(source(st.relief.base), -RELIEF_UNITS / 2, -RELIEF_UNITS / 2, RELIEF_UNITS, RELIEF_UNITS);
      ctx.globalCompositeOperation = 'lighter';
      specularLights(ctx, plan.lights);
      ctx.restore();
      rimStroke(ctx, e);
    }
    ctx.restore();
  }

  function drawLabel(ctx) {
    prepare();
    if (!st.surface) return;
    ctx.save();
    ctx.beginPath(); ctx.arc(0, 0, 111, 0, TAU); ctx.clip();
    ctx.drawImage(source(st.surface), -226, -226, 452, 452);
    ctx.restore();
  }

  function gpuSources() {
    prepare();
    if (!st.surface || !st.relief) return null;
    return { key: st.reliefSize, surface: st.surface, relief: st.relief };
  }

  root.KestruneVinyl = Object.freeze({
    draw: draw, drawLabel: drawLabel, drawGrooves: drawGrooves, rotationAt: rotationAt, setPixelScale: setPixelScale,
    prepare: prepare, getGrooves: getGrooves, hasGroovePaint: hasGroovePaint,
    beginGrooveLayers: beginGrooveLayers, addGrooveLayer: addGrooveLayer, drawGrooveLayers: drawGrooveLayers,
    grooveLayersFresh: grooveLayersFresh, annulusPlan: annulusPlan, gpuSources: gpuSources,
    grooveRadii: function () { return radii(); },
    grooveSize: function () { prepare(); return st.relief ? st.reliefSize : 0; },
    grooveExposure: grooveExposure,
    SPECULAR_STOPS: SPECULAR_STOPS, rimStops: rimStops, CHAMFER_STOPS: CHAMFER_STOPS, RIM: RIM
  });
})(typeof window !== 'undefined' ? window : globalThis);
