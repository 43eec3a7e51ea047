/*
 * KestruneContourField: the waveform body drawn as nine stacked shells that
 * recede in depth, with a light that travels with the read head.
 *
 * The shells and their light are baked once per waveform and size (in the
 * contour worker when the platform allows, else here on the page) and kept
 * per geometry object; a frame only draws the baked images, two head-wide
 * slices and a small cross-section. The front shell is the exact decoded
 * waveform: nothing is rescaled.
 *
 * The same file runs inside the contour worker, where `document` is a stand-in
 * that only makes offscreen canvases.
 */
(function (root) {
  'use strict';

  var SHELLS = 9;
  var BARS = 256;
  var WORKER_TIMEOUT_MS = 20000;
  var SHELL_INK = {
    unlit: [[0, '#a378d1'], [0.32, '#c8b4e1'], [0.55, '#f3f4ff'], [0.8, '#9ebedf'], [1, '#638ebd']],
    lit: [[0, '#ca92ff'], [0.32, '#ead1ff'], [0.55, '#f3f4ff'], [0.8, '#c2e1ff'], [1, '#78bcff']]
  };
  var EMISSION = [[0, '#c886ff'], [0.28, '#cdb0ff'], [0.52, '#ecedff'], [0.76, '#a5d8ff'], [1, '#66b5ff']];
  var SILVER = [[0, '#e8caff'], [0.34, '#faf2ff'], [0.58, '#ffffff'], [0.82, '#e0f2ff'], [1, '#a2d9ff']];
  var OCCLUSION = '#03040b';
  var MASK_STOPS = [[0, 0], [0.08, 0.015], [0.18, 0.075], [0.3, 0.28], [0.4, 0.68], [0.5, 1],
    [0.6, 0.68], [0.7, 0.28], [0.82, 0.075], [0.92, 0.015], [1, 0]];

  // ------------------------------------------------------------ pure maths

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function num(v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; }

  // Shell k (0 front .. 8 rear) at depth d = k/8: scaled toward the middle by
  // 1 - 0.2d and moved 11d right and 17d up.
  function shellPoint(x, y, middle, k) {
    var d = k / (SHELLS - 1);
    return { x: x + 11 * d, y: middle + (y - middle) * (1 - 0.2 * d) - 17 * d };
  }

  function pixelSize(g) {
    return { width: Math.max(1, Math.round(g.width * g.dpr)), height: Math.max(1, Math.round(g.height * g.dpr)) };
  }

  function headWidth(g) { return Math.min(190, 0.27 * g.width); }
  function headPixels(g) { return Math.max(1, Math.round(headWidth(g) * g.dpr)); }
  function headX(g, progress) { return g.pad + g.usable * clamp01(num(progress, 0)); }

  function allSilent(g) {
    for (var i = 0; i < g.bars.length; i++) if (!g.bars[i].silent) return false;
    return true;
  }

  function validGeometry(g) {
    if (!g || typeof g !== 'object') return false;
    var keys = ['width', 'height', 'dpr', 'pad', 'usable', 'middle', 'scale'];
    for (var i = 0; i < keys.length; i++) if (typeof g[keys[i]] !== 'number' || !isFinite(g[keys[i]])) return false;
    if (!(g.width > 0 && g.height > 0 && g.dpr > 0)) return false;
    if (!Array.isArray(g.bars) || g.bars.length !== BARS) return false;
    for (var b = 0; b < BARS; b++) {
      var bar = g.bars[b];
      if (!bar || !isFinite(bar.x) || !isFinite(bar.top) || !isFinite(bar.bottom) ||
          typeof bar.x !== 'number' || typeof bar.top !== 'number' || typeof bar.bottom !== 'number') return false;
    }
    return true;
  }

  // The waveform's top and bottom at a read-head place (progress 0..1).
  function edgeAt(g, progress) {
    var p = clamp01(num(progress, 0)) * (g.bars.length - 1);
    var i = Math.min(g.bars.length - 2, Math.floor(p));
    var f = p - i;
    var a = g.bars[i], b = g.bars[i + 1];
    return { top: a.top + (b.top - a.top) * f, bottom: a.bottom + (b.bottom - a.bottom) * f };
  }

  // Every 10th non-silent bar carries a connector to the rear shell.
  function connectorBars(g) {
    var out = [], n = 0;
    for (var i = 0; i < g.bars.length; i++) {
      if (g.bars[i].silent) continue;
      if (n % 10 === 0) out.push(i);
      n++;
    }
    return out;
  }

  function nearOf(k) { return 1 - (k - 0.5) / 8; }

  function crossFocus(d, time, scanning) {
    var travel = 0.5 + 0.5 * Math.sin(num(time, 0) * (scanning ? 3.6 : 2.2));
    return Math.exp(-Math.pow(5 * (d - travel), 2));
  }

  // --------------------------------------------------------------- canvas

  function makeCanvas(width, height) {
    var c = root.document.createElement('canvas');
    c.width = width; c.height = height;
    return c;
  }

  function gradient(ctx, g, stops) {
    var gr = ctx.createLinearGradient(g.pad, 0, g.pad + g.usable, 0);
    stops.forEach(function (s) { gr.addColorStop(s[0], s[1]); });
    return gr;
  }

  function newLayer(g) {
    var size = pixelSize(g);
    var c = makeCanvas(size.width, size.height);
    var ctx = c.getContext('2d');
    ctx.setTransform(g.dpr, 0, 0, g.dpr, 0, 0);
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';
    return { canvas: c, ctx: ctx };
  }

  // One shell's top or bottom edge as a path.
  function shellPath(g, k, side) {
    var p = new root.Path2D();
    for (var i = 0; i < g.bars.length; i++) {
      var pt = shellPoint(g.bars[i].x, g.bars[i][side], g.middle, k);
      if (i) p.lineTo(pt.x, pt.y); else p.moveTo(pt.x, pt.y);
    }
    return p;
  }

  function outlinePath(g) {
    var p = new root.Path2D(), i;
    for (i = 0; i < g.bars.length; i++) { if (i) p.lineTo(g.bars[i].x, g.bars[i].top); else p.moveTo(g.bars[i].x, g.bars[i].top); }
    for (i = g.bars.length - 1; i >= 0; i--) p.lineTo(g.bars[i].x, g.bars[i].bottom);
    p.closePath();
    return p;
  }

  function rearBody(g) {
    var p = new root.Path2D(), i, pt, k = SHELLS - 1;
    for (i = 0; i < g.bars.length; i++) { pt = shellPoint(g.bars[i].x, g.bars[i].top, g.middle, k); if (i) p.lineTo(pt.x, pt.y); else p.moveTo(pt.x, pt.y); }
    for (i = g.bars.length - 1; i >= 0; i--) { pt = shellPoint(g.bars[i].x, g.bars[i].bottom, g.middle, k); p.lineTo(pt.x, pt.y); }
    p.closePath();
    return p;
  }

  function stroke(ctx, path, style, width, alpha) {
    ctx.globalAlpha = alpha; ctx.strokeStyle = style; ctx.lineWidth = width; ctx.stroke(path);
  }

  function line(ctx, x0, y0, x1, y1) { ctx.beginPath(); ctx.moveTo(x0, y0); ctx.lineTo(x1, y1); ctx.stroke(); }

  function bakeShells(g, lit, silent) {
    var L = newLayer(g), ctx = L.ctx;
    var left = g.pad, right = g.pad + g.usable;
    if (silent) {
      ctx.globalAlpha = 0.25; ctx.strokeStyle = '#8d82ae'; ctx.lineWidth = 0.7;
      line(ctx, left, g.middle, right, g.middle);
      return L.canvas;
    }
    var ink = gradient(ctx, g, lit ? SHELL_INK.lit : SHELL_INK.unlit);
    ctx.save();
    ctx.shadowColor = lit ? '#9e91ff' : '#7c72dd';
    ctx.shadowBlur = lit ? 13 : 7;
    stroke(ctx, outlinePath(g), ink, lit ? 4.5 : 3.6, lit ? 0.075 : 0.025);
    ctx.restore();
    for (var k = SHELLS - 1; k >= 0; k--) {
      var d = k / (SHELLS - 1);
      if (k === SHELLS - 1) { ctx.globalAlpha = 0.035; ctx.fillStyle = ink; ctx.fill(rearBody(g)); }
      var top = k === 0 ? 0.92 : 0.16 + 0.25 * (1 - d);
      stroke(ctx, shellPath(g, k, 'top'), ink, k === 0 ? 1.5 : 0.7, top);
      stroke(ctx, shellPath(g, k, 'bottom'), ink, k === 0 ? 1.4 : 0.7, top * 0.72);
    }
    connectorBars(g).forEach(function (i) {
      var b = g.bars[i];
      var rt = shellPoint(b.x, b.top, g.middle, SHELLS - 1), rb = shellPoint(b.x, b.bottom, g.middle, SHELLS - 1);
      ctx.strokeStyle = ink; ctx.lineWidth = 0.65;
      ctx.globalAlpha = 0.32; line(ctx, b.x, b.top, rt.x, rt.y);
      ctx.globalAlpha = 0.24; line(ctx, b.x, b.bottom, rb.x, rb.y);
      ctx.globalAlpha = 0.55; ctx.fillStyle = '#ecddff';
      ctx.beginPath(); ctx.arc(b.x, b.top, 0.8, 0, Math.PI * 2); ctx.fill();
    });
    ctx.globalAlpha = 0.2; ctx.strokeStyle = ink; ctx.lineWidth = 0.6;
    line(ctx, left, g.middle, right, g.middle);
    return L.canvas;
  }

  // The three light images: occlusion (shade), emission and hot (head ink).
  function bakeLight(g, silent) {
    var shade = newLayer(g), emit = newLayer(g), hot = newLayer(g);
    if (silent) return { shade: shade.canvas, emission: emit.canvas, hot: hot.canvas };
    var spectrum = gradient(emit.ctx, g, EMISSION), silver = gradient(hot.ctx, g, SILVER);
    connectorBars(g).forEach(function (i) {
      var b = g.bars[i];
      [['top', 1], ['bottom', 0.72]].forEach(function (side) {
        var y = b[side[0]], face = side[1];
        for (var k = 1; k <= 8; k++) {
          var a = shellPoint(b.x, y, g.middle, k - 1), z = shellPoint(b.x, y, g.middle, k), near = nearOf(k);
          shade.ctx.strokeStyle = OCCLUSION; shade.ctx.lineWidth = 1.65;
          shade.ctx.globalAlpha = (0.22 + 0.18 * near) * face;
          line(shade.ctx, a.x + 0.2, a.y + 0.9, z.x + 0.2, z.y + 0.9);
          emit.ctx.strokeStyle = spectrum; emit.ctx.lineWidth = 1.3;
          emit.ctx.globalAlpha = (0.22 + 0.46 * near) * face;
          line(emit.ctx, a.x, a.y, z.x, z.y);
          hot.ctx.strokeStyle = silver; hot.ctx.lineWidth = 0.72;
          hot.ctx.globalAlpha = (0.2 + 0.65 * near) * face;
          line(hot.ctx, a.x, a.y, z.x, z.y);
        }
      });
    });
    for (var k = SHELLS - 1; k >= 0; k--) {
      var near = 1 - k / (SHELLS - 1), front = k === 0;
      var top = shellPath(g, k, 'top'), bottom = shellPath(g, k, 'bottom');
      shade.ctx.save(); shade.ctx.translate(0.2, 0.9);
      stroke(shade.ctx, top, OCCLUSION, front ? 2.3 : 1.3, front ? 0.48 : 0.16 + 0.17 * near);
      shade.ctx.translate(0, 0.1);
      stroke(shade.ctx, bottom, OCCLUSION, front ? 2.1 : 1.25, front ? 0.4 : 0.13 + 0.14 * near);
      shade.ctx.restore();
      stroke(emit.ctx, top, spectrum, front ? 3.2 : 1.3, front ? 1 : 0.2 + 0.2 * near);
      stroke(emit.ctx, bottom, spectrum, front ? 3 : 1.3, front ? 0.94 : 0.14 + 0.18 * near);
      stroke(hot.ctx, top, silver, front ? 1.65 : 0.8, front ? 1 : 0.2 + 0.42 * near);
      stroke(hot.ctx, bottom, silver, front ? 1.5 : 0.75, front ? 0.94 : 0.14 + 0.34 * near);
    }
    return { shade: shade.canvas, emission: emit.canvas, hot: hot.canvas };
  }

  // The first bloom: the emission image drawn through two canvas shadows.
  function firstBloom(emission) {
    var c = makeCanvas(emission.width, emission.height), ctx = c.getContext('2d');
    [['#aa8dff', 9, 0.6], ['#8bc8ff', 3, 0.48]].forEach(function (s) {
      ctx.save();
      ctx.shadowColor = s[0]; ctx.shadowBlur = s[1]; ctx.globalAlpha = s[2];
      ctx.shadowOffsetX = 0; ctx.shadowOffsetY = 0;
      ctx.drawImage(emission, 0, 0);
      ctx.restore();
    });
    return c;
  }

  function bakeMask(g) {
    var c = makeCanvas(headPixels(g), pixelSize(g).height), ctx = c.getContext('2d');
    var gr = ctx.createLinearGradient(0, 0, c.width, 0);
    MASK_STOPS.forEach(function (s) { gr.addColorStop(s[0], 'rgba(255,255,255,' + s[1] + ')'); });
    ctx.fillStyle = gr;
    ctx.fillRect(0, 0, c.width, c.height);
    return c;
  }

  function withHead(g, m) {
    m.head = makeCanvas(headPixels(g), pixelSize(g).height);
    m.headContext = m.head.getContext('2d');
    m.headWidth = headWidth(g);
    return m;
  }

  var materials = new WeakMap();
  var jobs = new WeakMap();

  function bake(g) {
    var silent = allSilent(g), light = bakeLight(g, silent), size = pixelSize(g);
    return withHead(g, {
      width: size.width, height: size.height, silent: silent,
      layers: [bakeShells(g, false, silent), bakeShells(g, true, silent)],
      emissionInk: light.emission, headInk: light.hot, headShade: light.shade,
      bloom: firstBloom(light.emission), headMask: bakeMask(g), finalBloom: false
    });
  }

  function prepare(g) {
    if (!validGeometry(g)) throw new TypeError('Invalid contour geometry.');
    var m = materials.get(g);
    if (!m) { m = bake(g); materials.set(g, m); }
    return m;
  }

  // ------------------------------------------------------- worker bake

  var IMAGES = ['emissionInk', 'headInk', 'headShade', 'bloom', 'headMask'];

  function copyBitmap(bitmap) {
    var c = makeCanvas(bitmap.width, bitmap.height), ctx = c.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    ctx.getImageData(0, 0, 1, 1);
    return c;
  }

  function closePack(pack) {
    if (!pack) return;
    (Array.isArray(pack.layers) ? pack.layers : []).concat(IMAGES.map(function (k) { return pack[k]; }))
      .forEach(function (b) { if (b && typeof b.close === 'function') { try { b.close(); } catch (e) { /* gone */ } } });
  }

  // Checks a worker's pack against the geometry and copies it into canvases.
  function adoptPack(g, pack) {
    try {
      var all = pack && Array.isArray(pack.layers) && pack.layers.length === 2 ?
        pack.layers.concat(IMAGES.map(function (k) { return pack[k]; })) : null;
      if (!all || all.some(function (b) { return !b || !(b.width >= 0) || !(b.height >= 0); })) {
        throw new Error('Invalid contour material.');
      }
      var size = pixelSize(g), hw = headPixels(g);
      var ok = pack.width === size.width && pack.height === size.height && all.every(function (b, i) {
        return b.height === size.height && b.width === (i === all.length - 1 ? hw : size.width);
      });
      if (!ok) throw new Error('Invalid contour material dimensions.');
      return withHead(g, {
        width: size.width, height: size.height, silent: !!pack.silent,
        layers: [copyBitmap(pack.layers[0]), copyBitmap(pack.layers[1])],
        emissionInk: copyBitmap(pack.emissionInk), headInk: copyBitmap(pack.headInk),
        headShade: copyBitmap(pack.headShade), bloom: copyBitmap(pack.bloom),
        headMask: copyBitmap(pack.headMask), finalBloom: false
      });
    } finally {
      closePack(pack);
    }
  }

  function workerAddress() {
    var urls = root.KestruneAssetURLs;
    if (urls && typeof urls.contour === 'string' && urls.contour) return urls.contour;
    return '/assets/engine/contour-worker.js?v=1';
  }

  function canUseWorker() {
    return typeof root.Worker === 'function' && typeof root.OffscreenCanvas === 'function' &&
      typeof root.OffscreenCanvas.prototype.transferToImageBitmap === 'function';
  }

  function plainGeometry(g) {
    return {
      width: g.width, height: g.height, dpr: g.dpr, pad: g.pad, usable: g.usable, middle: g.middle, scale: g.scale,
      bars: g.bars.map(function (b) { return { x: b.x, top: b.top, bottom: b.bottom, silent: !!b.silent }; })
    };
  }

  // Rejects on any failure; the caller then bakes on the page.
  function bakeInWorker(g, timeoutMs) {
    return new Promise(function (resolve, reject) {
      if (!canUseWorker()) { reject(new Error('Offscreen contour unavailable.')); return; }
      var worker, timer, done = false;
      var finish = function (err, pack) {
        if (done) { closePack(pack); return; }
        done = true;
        clearTimeout(timer);
        try { worker.terminate(); } catch (e) { /* ended */ }
        if (err) { closePack(pack); reject(err); return; }
        try { resolve(adoptPack(g, pack)); } catch (e) { reject(e); }
      };
      try { worker = new root.Worker(workerAddress()); } catch (e) { reject(e); return; }
      timer = setTimeout(function () { finish(new Error('Contour worker timed out.')); }, timeoutMs || WORKER_TIMEOUT_MS);
      worker.onmessage = function (event) {
        var d = event.data || {};
        if (d.ok === true && d.pack) finish(null, d.pack);
        else finish(new Error(d.error || 'Contour worker failed.'), d.pack);
      };
      worker.onerror = function (event) {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        finish(new Error('Contour worker failed.'));
      };
      worker.postMessage({ geometry: plainGeometry(g) });
    });
  }

  // The final bloom: two glow blurs of the emission image added together.
  function finishBloom(m) {
    var C = root.KestruneCanvas;
    if (m.silent || m.finalBloom || !C || typeof C.blurredCanvasAsync !== 'function') return Promise.resolve(m);
    return Promise.all([C.blurredCanvasAsync(m.emissionInk, 2.8), C.blurredCanvasAsync(m.emissionInk, 8.5)])
      .then(function (b) {
        var c = makeCanvas(m.width, m.height), ctx = c.getContext('2d');
        ctx.globalAlpha = 0.82; ctx.drawImage(b[0], 0, 0);
        ctx.globalCompositeOperation = 'lighter'; ctx.globalAlpha = 0.54; ctx.drawImage(b[1], 0, 0);
        m.bloom = c;
        m.finalBloom = true;
        return m;
      }, function () { return m; });
  }

  function prepareAsync(g) {
    if (!validGeometry(g)) return Promise.reject(new TypeError('Invalid contour geometry.'));
    var job = jobs.get(g);
    if (job) return job;
    var cached = materials.get(g);
    var base = cached ? Promise.resolve(cached) : bakeInWorker(g).then(function (m) {
      if (!materials.has(g)) materials.set(g, m);
      return materials.get(g);
    }, function () { return prepare(g); });
    job = base.then(finishBloom);
    jobs.set(g, job);
    return job;
  }

  // ---------------------------------------------------------------- frame

  function trimmed() { return root.KestruneTrim !== false; }

  // Copies the slice of `image` under the head into the head canvas.
  function slice(m, g, image, left, alpha, mode) {
    var hctx = m.headContext, sx = Math.round(left * g.dpr);
    hctx.globalAlpha = alpha;
    hctx.globalCompositeOperation = mode || 'source-over';
    if (trimmed()) {
      var sw = Math.min(m.head.width + 2, image.width - Math.max(0, sx));
      if (sw > 0) {
        var from = Math.max(0, sx);
        hctx.drawImage(image, from, 0, sw, image.height, from - sx, 0, sw, image.height);
      }
    } else {
      hctx.drawImage(image, -sx, 0);
    }
  }

  function clearHead(m) {
    var h = m.headContext;
    h.setTransform(1, 0, 0, 1, 0, 0);
    h.globalAlpha = 1; h.globalCompositeOperation = 'source-over';
    h.clearRect(0, 0, m.head.width, m.head.height);
  }

  function maskHead(m) {
    var h = m.headContext;
    h.setTransform(1, 0, 0, 1, 0, 0);
    h.globalAlpha = 1; h.globalCompositeOperation = 'destination-in';
    h.drawImage(m.headMask, 0, 0);
    h.globalCompositeOperation = 'source-over';
  }

  // The bloom and the head's ink are always sliced together, at the same
  // strengths and place, so they are kept added into one image: one slice a
  // frame instead of two, and in WebKit one full-width copy of a kept layer
  // less. Made again when the final bloom replaces the first.
  function headLight(m) {
    if (m.headLight && m.headLightOf === m.bloom) return m.headLight;
    var c = m.headLight || makeCanvas(m.width, m.height), ctx = c.getContext('2d');
    ctx.globalCompositeOperation = 'source-over'; ctx.globalAlpha = 1;
    ctx.clearRect(0, 0, c.width, c.height);
    ctx.globalAlpha = 0.86; ctx.drawImage(m.bloom, 0, 0);
    ctx.globalCompositeOperation = 'lighter'; ctx.globalAlpha = 0.94; ctx.drawImage(m.headInk, 0, 0);
    m.headLight = c; m.headLightOf = m.bloom;
    return c;
  }

  function placeHead(ctx, m, g, left, alpha, mode) {
    if (!(alpha > 0)) return;
    ctx.save();
    ctx.globalAlpha = Math.min(1, alpha);
    ctx.globalCompositeOperation = mode || 'source-over';
    ctx.drawImage(m.head, left, 0, m.head.width / g.dpr, m.head.height / g.dpr);
    ctx.restore();
  }

  function crossSection(ctx, g, progress, energy, time, bands, scanning) {
    var e = edgeAt(g, progress);
    if (e.bottom - e.top < 1 || !(energy > 0)) return;
    var x = headX(g, progress), mid = num(bands && bands.mid, 0), air = num(bands && bands.air, 0);
    var bass = num(bands && bands.bass, 0), accent = num(bands && bands.accent, 0);
    var rt = shellPoint(x, e.top, g.middle, 8), rb = shellPoint(x, e.bottom, g.middle, 8);
    ctx.save();
    ctx.lineCap = 'round';
    ctx.beginPath(); ctx.moveTo(x, e.top); ctx.lineTo(rt.x, rt.y); ctx.lineTo(rb.x, rb.y); ctx.lineTo(x, e.bottom); ctx.closePath();
    ctx.globalAlpha = 0.19; ctx.fillStyle = '#030613'; ctx.fill();
    ctx.globalAlpha = clamp01((0.025 + 0.035 * mid) * energy); ctx.fillStyle = '#9caeff'; ctx.fill();
    for (var k = SHELLS - 1; k >= 0; k--) {
      var d = k / 8, t = shellPoint(x, e.top, g.middle, k), b = shellPoint(x, e.bottom, g.middle, k);
      var focus = crossFocus(d, time, scanning);
      var light = energy * (0.045 + (k === 0 || k === 8 ? 0.12 : 0) + focus * (0.44 + 0.18 * mid));
      ctx.strokeStyle = k > 4 ? '#83c9ff' : k > 1 ? '#c5b7ff' : '#e6c9ff';
      ctx.lineWidth = 3.8; ctx.globalAlpha = clamp01(0.16 * light); line(ctx, t.x, t.y, b.x, b.y);
      ctx.lineWidth = 0.68; ctx.globalAlpha = clamp01(light); line(ctx, t.x, t.y, b.x, b.y);
      ctx.strokeStyle = '#eef1ff'; ctx.lineWidth = 1.15;
      ctx.globalAlpha = clamp01(energy * (0.3 + 0.42 * focus) * (0.7 + 0.3 * air)); line(ctx, t.x - 1.7, t.y, t.x + 1.7, t.y);
      ctx.globalAlpha = clamp01(energy * (0.26 + 0.42 * focus) * (0.7 + 0.3 * bass)); line(ctx, b.x - 1.7, b.y, b.x + 1.7, b.y);
    }
    ctx.strokeStyle = '#b9ccff';
    [[3.5, 0.11 * energy], [0.9, energy * (0.72 + 0.2 * accent)]].forEach(function (s) {
      ctx.lineWidth = s[0]; ctx.globalAlpha = clamp01(s[1]);
      line(ctx, x, e.top, rb.x, rb.y); line(ctx, x, e.bottom, rt.x, rt.y);
    });
    ctx.restore();
  }

  function draw(ctx, g, amount, progress, response, time, bands, scanning) {
    var m = prepare(g);
    response = num(response, 0); time = num(time, 0); amount = num(amount, 0);
    ctx.save();
    ctx.globalAlpha = 0.68;
    ctx.drawImage(m.layers[0], 0, 0, g.width, g.height);
    var hx = headX(g, progress);
    if (amount > 0 && hx > 0) {
      var sw = Math.min(m.width, Math.round(hx * g.dpr));
      if (sw > 0) {
        ctx.globalAlpha = clamp01(0.12 + 0.1 * amount);
        ctx.drawImage(m.layers[1], 0, 0, sw, m.height, 0, 0, sw / g.dpr, g.height);
      }
    }
    ctx.restore();
    if (!(response > 0) || m.silent) return;
    var onset = Math.min(1, 4 * response), pulse = 0.92 + 0.06 * Math.sin(3.2 * time);
    var accent = num(bands && bands.accent, 0), left = hx - m.headWidth / 2;
    clearHead(m);
    slice(m, g, m.headShade, left, 1);
    maskHead(m);
    placeHead(ctx, m, g, left, (0.72 + 0.18 * response) * onset);
    clearHead(m);
    slice(m, g, headLight(m), left, 1);
    maskHead(m);
    placeHead(ctx, m, g, left, Math.min(1, pulse * (0.84 + 0.12 * response + 0.08 * accent)) * onset, 'lighter');
    crossSection(ctx, g, progress, Math.min(1, 0.62 + 0.38 * response) * onset, time, bands, !!scanning);
  }

  function beginHeadLight(g, progress) {
    var m = prepare(g);
    clearHead(m);
    var left = headX(g, progress) - m.headWidth / 2;
    m.headLeft = left;
    m.headContext.setTransform(g.dpr, 0, 0, g.dpr, -left * g.dpr, 0);
    return m.headContext;
  }

  function endHeadLight(ctx, g) {
    var m = prepare(g);
    if (m.silent) { clearHead(m); return; }
    maskHead(m);
    placeHead(ctx, m, g, num(m.headLeft, 0), 1, 'lighter');
  }

  root.KestruneContourField = Object.freeze({
    prepare: prepare,
    prepareAsync: prepareAsync,
    draw: draw,
    beginHeadLight: beginHeadLight,
    endHeadLight: endHeadLight,
    bakeInWorker: bakeInWorker,
    validGeometry: validGeometry,
    shellPoint: shellPoint,
    edgeAt: edgeAt,
    headWidth: headWidth,
    headX: headX,
    connectorBars: connectorBars,
    crossFocus: crossFocus,
    nearOf: nearOf,
    allSilent: allSilent,
    pixelSize: pixelSize,
    headPixels: headPixels,
    maskStops: MASK_STOPS
  });
})(typeof window !== 'undefined' ? window : self);
