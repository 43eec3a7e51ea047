/*
 * KestruneWaveBodies: six trial bodies for the waveform strip, loaded only
 * when the page is opened with `?wave=<kind>`. Every body's front edge is the
 * exact decoded waveform; depth, light and reflections are added around it.
 */
(function (root) {
  'use strict';

  var KINDS = ['relief', 'prism', 'tube', 'horizon', 'silk', 'glass'];
  var SPECTRUM = [[0, '#7e30d3'], [0.21, '#c395fa'], [0.43, '#fcf6ff'], [0.57, '#ecedff'], [0.74, '#b7d6ff'], [1, '#438cf4']];

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function num(v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; }

  // ------------------------------------------------------------ band curves

  function percentile(sorted, q) {
    if (!sorted.length) return 0;
    var p = q * (sorted.length - 1), i = Math.floor(p), f = p - i;
    return i + 1 < sorted.length ? sorted[i] + (sorted[i + 1] - sorted[i]) * f : sorted[i];
  }

  // Triangular weights over +-radius points, renormalised at the ends.
  function smooth(values, radius) {
    var out = new Array(values.length);
    for (var i = 0; i < values.length; i++) {
      var sum = 0, wsum = 0;
      for (var o = -radius; o <= radius; o++) {
        var j = i + o;
        if (j < 0 || j >= values.length) continue;
        var w = radius + 1 - Math.abs(o);
        sum += values[j] * w; wsum += w;
      }
      out[i] = wsum ? sum / wsum : 0;
    }
    return out;
  }

  // One band: between its 10th and 98th percentile, raised to 0.8, smoothed.
  function normaliseBand(values) {
    var sorted = values.slice().sort(function (a, b) { return a - b; });
    var lo = percentile(sorted, 0.1), hi = percentile(sorted, 0.98), span = hi - lo;
    var norm = values.map(function (v) { return span > 1e-9 ? Math.pow(clamp01((v - lo) / span), 0.8) : 0; });
    return smooth(norm, 3);
  }

  // Envelopes of the waveform itself when there is no audio to follow.
  function envelopeCurves(g) {
    var amp = g.bars.map(function (b) { return g.scale > 0 ? clamp01((b.bottom - b.top) / (2 * g.scale)) : 0; });
    return [[9, 1], [5, 0.72], [2, 0.48]].map(function (s) {
      return smooth(amp, s[0]).map(function (v) { return clamp01(v * s[1]); });
    });
  }

  function audioCurves(n) {
    var A = root.KestruneAudio;
    if (!A || typeof A.sampleStringBands !== 'function' || typeof A.suggestPreview !== 'function') return null;
    var win = A.suggestPreview();
    if (!win || !(win.end > win.start)) return null;
    var levels = new Float32Array(3), history = new Float32Array(99), bands = [[], [], []];
    for (var i = 0; i < n; i++) {
      if (!A.sampleStringBands(levels, history, win.start + (win.end - win.start) * i / (n - 1))) return null;
      for (var k = 0; k < 3; k++) bands[k].push(levels[k]);
    }
    return bands.map(normaliseBand);
  }

  function bandCurves(g) { return audioCurves(g.bars.length) || envelopeCurves(g); }

  // ----------------------------------------------------------------- canvas

  function makeCanvas(g) {
    var c = root.document.createElement('canvas');
    c.width = Math.max(1, Math.round(g.width * g.dpr)); c.height = Math.max(1, Math.round(g.height * g.dpr));
    var ctx = c.getContext('2d');
    ctx.setTransform(g.dpr, 0, 0, g.dpr, 0, 0);
    ctx.lineJoin = 'round'; ctx.lineCap = 'round';
    return { canvas: c, ctx: ctx };
  }

  function across(ctx, g, stops) {
    var gr = ctx.createLinearGradient(g.pad, 0, g.pad + g.usable, 0);
    stops.forEach(function (s) { gr.addColorStop(s[0], s[1]); });
    return gr;
  }

  function down(ctx, y0, y1, stops) {
    var gr = ctx.createLinearGradient(0, y0, 0, y1);
    stops.forEach(function (s) { gr.addColorStop(s[0], s[1]); });
    return gr;
  }

  function trace(path, pts, move) {
    pts.forEach(function (p, i) { if (i === 0 && move) path.moveTo(p[0], p[1]); else path.lineTo(p[0], p[1]); });
    return path;
  }

  function edgePoints(g, side, dx, dy) {
    return g.bars.map(function (b) { return [b.x + (dx || 0), b[side] + (dy || 0)]; });
  }

  function body(g, dx, dy) {
    var p = trace(new root.Path2D(), edgePoints(g, 'top', dx, dy), true);
    trace(p, edgePoints(g, 'bottom', dx, dy).reverse(), false);
    p.closePath();
    return p;
  }

  function exactEdges(g) {
    return { top: trace(new root.Path2D(), edgePoints(g, 'top'), true), bottom: trace(new root.Path2D(), edgePoints(g, 'bottom'), true) };
  }

  function strokePath(ctx, path, style, width, alpha) {
    ctx.globalAlpha = clamp01(alpha); ctx.strokeStyle = style; ctx.lineWidth = width; ctx.stroke(path);
  }

  function fillPath(ctx, path, style, alpha) { ctx.globalAlpha = clamp01(alpha); ctx.fillStyle = style; ctx.fill(path); }

  // Each kind paints its body dark (lit = false) or lit, in geometry units.
  var PAINTERS = {
    relief: function (ctx, g, lit) {
      var depth = 7;
      for (var s = depth; s >= 1; s--) fillPath(ctx, body(g, s * 0.8, -s), lit ? '#4b3f78' : '#161424', 0.35);
      fillPath(ctx, body(g, depth * 0.8, -depth), down(ctx, g.middle - g.scale, g.middle, [[0, lit ? '#efe4ff' : '#6a5e94'], [1, lit ? '#8fb8ff' : '#23263f']]), 0.8);
      fillPath(ctx, body(g), down(ctx, g.middle - g.scale, g.middle + g.scale, [[0, '#1d1a2e'], [0.5, '#0b0b14'], [1, '#151a2c']]), 1);
      var e = exactEdges(g);
      strokePath(ctx, e.top, across(ctx, g, SPECTRUM), lit ? 1.4 : 0.8, lit ? 0.95 : 0.4);
      strokePath(ctx, e.bottom, '#5d6fa8', 0.8, lit ? 0.6 : 0.25);
    },
    prism: function (ctx, g, lit) {
      var w = Math.max(0.6, g.usable / 255 * 0.8), dx = 3, dy = -3;
      g.bars.forEach(function (b) {
        if (b.silent) return;
        ctx.globalAlpha = 1;
        ctx.fillStyle = lit ? '#3a2f66' : '#14121f'; ctx.fillRect(b.x - w / 2, b.top, w, b.bottom - b.top);
        ctx.fillStyle = lit ? '#5a4a9a' : '#1d1a2c';
        ctx.beginPath(); ctx.moveTo(b.x + w / 2, b.top); ctx.lineTo(b.x + w / 2 + dx, b.top + dy); ctx.lineTo(b.x + w / 2 + dx, b.bottom + dy); ctx.lineTo(b.x + w / 2, b.bottom); ctx.fill();
        ctx.fillStyle = lit ? '#d9c8ff' : '#3c3658';
        ctx.beginPath(); ctx.moveTo(b.x - w / 2, b.top); ctx.lineTo(b.x - w / 2 + dx, b.top + dy); ctx.lineTo(b.x + w / 2 + dx, b.top + dy); ctx.lineTo(b.x + w / 2, b.top); ctx.fill();
      });
      strokePath(ctx, trace(new root.Path2D(), edgePoints(g, 'top', dx / 2, dy), true), across(ctx, g, SPECTRUM), lit ? 1.1 : 0.6, lit ? 0.9 : 0.3);
    },
    tube: function (ctx, g, lit) {
      fillPath(ctx, body(g), down(ctx, g.middle - g.scale, g.middle + g.scale, [[0, lit ? '#b9a6ff' : '#2a2546'], [0.3, lit ? '#f6f0ff' : '#4a4470'], [0.55, '#100e1c'], [1, lit ? '#6f9cff' : '#1b2240']]), 0.85);
      g.bars.forEach(function (b, i) {
        if (i % 16 || b.silent) return;
        ctx.globalAlpha = lit ? 0.35 : 0.15; ctx.strokeStyle = '#cfd8ff'; ctx.lineWidth = 0.6;
        ctx.beginPath(); ctx.ellipse(b.x, (b.top + b.bottom) / 2, 1.8, Math.max(0.1, (b.bottom - b.top) / 2), 0, 0, Math.PI * 2); ctx.stroke();
      });
      var hl = trace(new root.Path2D(), g.bars.map(function (b) { return [b.x, b.top + (b.bottom - b.top) / 6]; }), true);
      strokePath(ctx, hl, '#ffffff', 1, lit ? 0.7 : 0.2);
      var e = exactEdges(g);
      strokePath(ctx, e.top, '#e8dcff', 0.9, lit ? 0.9 : 0.35); strokePath(ctx, e.bottom, '#9cc4ff', 0.9, lit ? 0.8 : 0.3);
    },
    horizon: function (ctx, g, lit, curves) {
      for (var k = 2; k >= 0; k--) {
        var lift = 10 + 9 * k, shrink = 0.55 - 0.12 * k;
        var ridge = g.bars.map(function (b, i) { return [b.x + 4 * (k + 1), g.middle - lift - curves[k][i] * g.scale * shrink]; });
        var p = trace(new root.Path2D(), ridge, true);
        p.lineTo(ridge[ridge.length - 1][0], g.middle); p.lineTo(ridge[0][0], g.middle); p.closePath();
        fillPath(ctx, p, lit ? ['#6c5bb0', '#5a70b8', '#4d89c8'][k] : '#1a1830', 0.25 + 0.15 * (2 - k));
      }
      var front = trace(new root.Path2D(), edgePoints(g, 'top'), true);
      var land = trace(new root.Path2D(), edgePoints(g, 'top'), true);
      land.lineTo(g.bars[g.bars.length - 1].x, g.middle); land.lineTo(g.bars[0].x, g.middle); land.closePath();
      fillPath(ctx, land, down(ctx, g.middle - g.scale, g.middle, [[0, lit ? '#d7c8ff' : '#2f2a4a'], [1, '#0c0c16']]), 0.95);
      strokePath(ctx, front, across(ctx, g, SPECTRUM), lit ? 1.3 : 0.7, lit ? 0.95 : 0.35);
      ctx.globalAlpha = lit ? 0.5 : 0.2; ctx.strokeStyle = '#9fd0ff'; ctx.lineWidth = 0.5;
      ctx.beginPath(); ctx.moveTo(g.pad, g.middle + 0.5); ctx.lineTo(g.pad + g.usable, g.middle + 0.5); ctx.stroke();
      strokePath(ctx, trace(new root.Path2D(), edgePoints(g, 'bottom'), true), '#5d78b8', 0.7, lit ? 0.45 : 0.18);
    },
    silk: function (ctx, g, lit) {
      var twist = g.bars.map(function (b, i) { return Math.cos(i / 255 * Math.PI * 5); });
      for (var i = 0; i < g.bars.length - 1; i++) {
        var a = g.bars[i], b = g.bars[i + 1], t = twist[i];
        ctx.globalAlpha = 1;
        ctx.fillStyle = t > 0 ? (lit ? 'rgba(236,222,255,' + (0.25 + 0.6 * t) + ')' : 'rgba(70,60,110,' + (0.3 + 0.4 * t) + ')')
          : 'rgba(8,7,16,' + (0.5 - 0.4 * t) + ')';
        ctx.beginPath(); ctx.moveTo(a.x, a.top); ctx.lineTo(b.x, b.top); ctx.lineTo(b.x, b.bottom); ctx.lineTo(a.x, a.bottom); ctx.closePath(); ctx.fill();
      }
      var e = exactEdges(g);
      strokePath(ctx, e.top, across(ctx, g, SPECTRUM), 0.9, lit ? 0.85 : 0.3); strokePath(ctx, e.bottom, '#8fb3ff', 0.8, lit ? 0.7 : 0.25);
    },
    glass: function (ctx, g, lit) {
      var rodTop = g.middle - g.scale - 4, rodBottom = g.middle + g.scale + 4;
      ctx.globalAlpha = 1;
      ctx.fillStyle = down(ctx, rodTop, rodBottom, [[0, 'rgba(40,36,70,0.55)'], [0.5, 'rgba(6,6,14,0.75)'], [1, 'rgba(30,40,70,0.55)']]);
      ctx.fillRect(g.pad, rodTop, g.usable, rodBottom - rodTop);
      fillPath(ctx, body(g), lit ? 'rgba(196,170,255,0.35)' : 'rgba(120,110,170,0.16)', 1);
      ctx.save(); ctx.globalAlpha = lit ? 0.16 : 0.06; ctx.fillStyle = '#d8e8ff';
      ctx.beginPath(); ctx.moveTo(g.pad + 0.3 * g.usable, rodTop); ctx.lineTo(g.pad + 0.38 * g.usable, rodTop);
      ctx.lineTo(g.pad + 0.33 * g.usable, rodBottom); ctx.lineTo(g.pad + 0.25 * g.usable, rodBottom); ctx.fill(); ctx.restore();
      var e = exactEdges(g);
      strokePath(ctx, e.top, '#fbf6ff', 0.7, lit ? 1 : 0.45); strokePath(ctx, e.bottom, '#cfe6ff', 0.7, lit ? 0.9 : 0.4);
      ctx.globalAlpha = lit ? 0.6 : 0.25; ctx.strokeStyle = '#b9ccff'; ctx.lineWidth = 0.6;
      ctx.beginPath(); ctx.moveTo(g.pad, rodTop); ctx.lineTo(g.pad + g.usable, rodTop); ctx.moveTo(g.pad, rodBottom); ctx.lineTo(g.pad + g.usable, rodBottom); ctx.stroke();
    }
  };

  var SETTINGS = {
    relief: { glow: 0.8, beam: 0.8 }, prism: { glow: 1, beam: 0.9 }, tube: { glow: 1.1, beam: 1, reflection: 0.3 },
    horizon: { glow: 0.7, beam: 0.6, reflection: 0.34 }, silk: { glow: 0.9, beam: 0.8 }, glass: { glow: 1.2, beam: 1.1, reflection: 0.22 }
  };

  // The pulse follows each body's own outline: the glass rod's are its walls.
  function edges(kind, g) {
    if (KINDS.indexOf(kind) < 0) return null;
    if (kind !== 'glass') return exactEdges(g);
    var top = new root.Path2D(), bottom = new root.Path2D();
    var rodTop = g.middle - g.scale - 4, rodBottom = g.middle + g.scale + 4;
    top.moveTo(g.pad, rodTop); top.lineTo(g.pad + g.usable, rodTop);
    bottom.moveTo(g.pad, rodBottom); bottom.lineTo(g.pad + g.usable, rodBottom);
    return { top: top, bottom: bottom };
  }

  // Mirror the image below the floor line, squashed to 0.32 and fading out.
  function addReflection(g, layer, strength, floor) {
    var fade = 0.9 * g.scale * 0.32 + 8;
    var copy = makeCanvas(g);
    copy.ctx.setTransform(1, 0, 0, 1, 0, 0);
    copy.ctx.drawImage(layer.canvas, 0, 0);
    var ctx = layer.ctx;
    ctx.save();
    ctx.beginPath(); ctx.rect(0, floor, g.width, fade); ctx.clip();
    ctx.translate(0, floor); ctx.scale(1, -0.32); ctx.translate(0, -floor);
    ctx.globalAlpha = strength;
    ctx.drawImage(copy.canvas, 0, 0, g.width, g.height);
    ctx.restore();
    ctx.save();
    ctx.globalCompositeOperation = 'destination-out';
    ctx.fillStyle = down(ctx, floor, floor + fade, [[0, 'rgba(0,0,0,0)'], [1, 'rgba(0,0,0,1)']]);
    ctx.fillRect(0, floor, g.width, fade);
    ctx.fillStyle = '#000'; ctx.fillRect(0, floor + fade, g.width, Math.max(0, g.height - floor - fade));
    ctx.restore();
  }

  function bloomOf(g, lit) {
    var out = makeCanvas(g), ctx = out.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    var C = root.KestruneCanvas;
    if (C ? C.supportsFilter : 'filter' in ctx) {
      ctx.filter = 'blur(9px)'; ctx.drawImage(lit, 0, 0); ctx.filter = 'none';
    } else {
      ctx.globalAlpha = 0.14;
      for (var i = 0; i < 8; i++) {
        var a = i / 8 * Math.PI * 2;
        ctx.drawImage(lit, 6 * g.dpr * Math.cos(a), 6 * g.dpr * Math.sin(a));
      }
    }
    return out.canvas;
  }

  var bakes = new WeakMap();

  function prepare(kind, g) {
    if (KINDS.indexOf(kind) < 0) return null;
    var perKind = bakes.get(g);
    if (!perKind) { perKind = {}; bakes.set(g, perKind); }
    if (perKind[kind]) return perKind[kind];
    var curves = bandCurves(g), set = SETTINGS[kind];
    var strength = set.reflection || 0.26, floor = num(g.floor, g.middle + g.scale + 2);
    var dark = makeCanvas(g), lit = makeCanvas(g);
    PAINTERS[kind](dark.ctx, g, false, curves);
    PAINTERS[kind](lit.ctx, g, true, curves);
    addReflection(g, dark, strength * 0.75, floor);
    addReflection(g, lit, strength, floor);
    perKind[kind] = { dark: dark.canvas, lit: lit.canvas, bloom: bloomOf(g, lit.canvas), curves: curves };
    return perKind[kind];
  }

  function draw(kind, ctx, g, frame) {
    if (KINDS.indexOf(kind) < 0 || !ctx || !g) return false;
    var b = prepare(kind, g), f = frame || {}, set = SETTINGS[kind];
    var amount = clamp01(num(f.amount, 0)), response = clamp01(num(f.response, 0));
    var bands = f.bands || {}, accent = num(bands.accent, 0), air = num(bands.air, 0), bass = num(bands.bass, 0);
    var head = g.pad + g.usable * clamp01(num(f.progress, 0));
    ctx.save();
    ctx.drawImage(b.dark, 0, 0, g.width, g.height);
    if (amount > 0) {
      // The played part, through a soft front from head - 16 to head + 4.
      // One scratch canvas per bake keeps frames free of allocations.
      var played = b.scratch || (b.scratch = makeCanvas(g)), pc = played.ctx;
      pc.save();
      pc.setTransform(1, 0, 0, 1, 0, 0);
      pc.globalCompositeOperation = 'source-over';
      pc.clearRect(0, 0, played.canvas.width, played.canvas.height);
      pc.restore();
      pc.save();
      pc.globalAlpha = 0.55 + 0.45 * amount;
      pc.drawImage(b.lit, 0, 0, g.width, g.height);
      pc.globalAlpha = clamp01((0.42 + 0.4 * response + 0.15 * accent) * amount * set.glow);
      pc.globalCompositeOperation = 'lighter';
      pc.drawImage(b.bloom, 0, 0, g.width, g.height);
      pc.globalAlpha = 1; pc.globalCompositeOperation = 'destination-in';
      var front = pc.createLinearGradient(head - 16, 0, head + 4, 0);
      front.addColorStop(0, 'rgba(0,0,0,1)'); front.addColorStop(1, 'rgba(0,0,0,0)');
      pc.fillStyle = front; pc.fillRect(0, 0, g.width, g.height);
      pc.restore();
      ctx.drawImage(played.canvas, 0, 0, g.width, g.height);
      var beam = (0.55 * amount + 0.3 * response) * set.beam;
      if (beam > 0) {
        ctx.save(); ctx.clip(body(g));
        var bg = ctx.createLinearGradient(head - 26, 0, head + 26, 0);
        bg.addColorStop(0, 'rgba(220,210,255,0)'); bg.addColorStop(0.5, 'rgba(240,236,255,' + clamp01(beam) + ')'); bg.addColorStop(1, 'rgba(170,210,255,0)');
        ctx.globalCompositeOperation = 'lighter'; ctx.fillStyle = bg; ctx.fillRect(head - 26, 0, 52, g.height);
        ctx.restore();
      }
      var r = g.scale * (1.35 + 0.35 * response + 0.2 * accent) + 12;
      var halo = ctx.createRadialGradient(head, g.middle, 0, head, g.middle, r);
      halo.addColorStop(0, 'rgba(190,170,255,' + clamp01(0.18 * amount) + ')'); halo.addColorStop(1, 'rgba(120,160,255,0)');
      ctx.globalCompositeOperation = 'lighter'; ctx.fillStyle = halo; ctx.fillRect(head - r, g.middle - r, 2 * r, 2 * r);
      if (response > 0) {
        ctx.save();
        ctx.beginPath(); ctx.rect(0, 0, head, g.height); ctx.clip();
        var e = edges(kind, g), ink = across(ctx, g, SPECTRUM);
        strokePath(ctx, e.top, ink, 1.2 + 3.2 * response, (0.12 + 0.3 * response) * amount);
        strokePath(ctx, e.bottom, ink, 1.2 + 3.2 * response, (0.12 + 0.3 * response) * amount);
        strokePath(ctx, e.top, '#f3eaff', 0.6, (0.2 + 0.4 * air) * amount);
        strokePath(ctx, e.bottom, '#cfe6ff', 0.6, (0.2 + 0.4 * bass) * amount);
        ctx.restore();
      }
    }
    ctx.restore();
    return true;
  }

  root.KestruneWaveBodies = Object.freeze({
    kinds: Object.freeze(KINDS.slice()),
    draw: draw,
    prepare: prepare,
    edges: edges,
    bandCurves: bandCurves,
    normaliseBand: normaliseBand,
    envelopeCurves: envelopeCurves,
    smooth: smooth
  });
})(typeof window !== 'undefined' ? window : self);
