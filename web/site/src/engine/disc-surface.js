/*
 * KestruneLivingSurface: light running along the grooves: three groove
 * groups lit by bass, mid and air, the discovery sweep and the polish glint.
 * Each light is a conic paint over a groove mask; the paints are made once
 * per look and turned with the loop, so a frame only draws images.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var INNER = 116, OUTER = 218;
  var STOPS = 41;
  var STEPS = 12;

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }
  function mix(a, b, t) { return a + (b - a) * t; }
  function effect(name) { var fx = root.KestruneEffects; return !fx || fx.enabled(name); }

  // Stop lists: [position, r, g, b, alpha] with alpha before the layer's scalar.
  function groupStops(white) {
    var out = [];
    for (var i = 0; i < STOPS; i++) {
      var th = TAU * i / (STOPS - 1);
      var first = Math.exp(3.8 * (Math.cos(th) - 1));
      var light = first + 0.43 * Math.exp(5.4 * (Math.cos(th - 2.85) - 1));
      var blue = 0.5 + 0.5 * Math.sin(th + 0.6);
      var r = mix(162, 89, blue), g = mix(113, 166, blue);
      if (white) out.push([i / (STOPS - 1), 230 - r, 233 - g, 0, Math.min(1, 0.22 * first * light)]);
      else out.push([i / (STOPS - 1), r, g, 252, Math.min(1, light)]);
    }
    return out;
  }

  function discoveryStops(e) {
    var out = [];
    for (var i = 0; i < STOPS; i++) {
      var th = TAU * i / (STOPS - 1);
      out.push([i / (STOPS - 1), mix(166, 218, e), mix(123, 224, e), 255, Math.exp((6.5 - 2.5 * e) * (Math.cos(th) - 1))]);
    }
    return out;
  }

  function polishStops(p) {
    var sp = smooth(p), out = [];
    for (var i = 0; i < STOPS; i++) {
      var th = TAU * i / (STOPS - 1);
      out.push([i / (STOPS - 1), mix(160, 242, sp), mix(133, 241, sp), 255, Math.exp(3.5 * (Math.cos(th) - 1))]);
    }
    return out;
  }

  function step(v) { return Math.round(clamp01(v) * STEPS) / STEPS; }

  // The lights of one frame as data: the 2D drawing and the GPU disc read it.
  function plan(phase, amount) {
    var a = clamp01(amount);
    var s = root.KestruneScore ? root.KestruneScore.sample(phase, 'surface') : { level: 0, bass: 0, mid: 0, air: 0, discovery: 0, polish: 0 };
    var layers = [];
    var bands = [s.bass, s.mid, s.air];
    for (var k = 0; k < 3; k++) {
      layers.push({
        name: 'group' + k, set: 'group' + k, width: 0.85 + 0.035 * k, rotation: -phase - Math.PI / 2 + 0.42 * k,
        alpha: effect('grooves') ? a * (0.16 + 0.22 * s.level + 0.32 * bands[k]) : 0, white: clamp01(s.air),
        key: 'surface-group', stops: groupStops(false), whiteStops: groupStops(true)
      });
    }
    var e = step(smooth((s.discovery - 0.2) / 0.8));
    layers.push({
      name: 'discovery', set: 'discovery', width: 1, rotation: 1.12 - phase,
      alpha: effect('discovery') && s.discovery > 0.0001 ? a * s.discovery * (0.45 + 0.25 * s.mid) * 1.28 : 0,
      key: 'surface-discovery-' + e, stops: discoveryStops(e)
    });
    var p = step(s.polish);
    layers.push({
      name: 'polish', set: 'all', width: 0.78, rotation: -phase - 0.83,
      alpha: effect('polish') && s.polish > 0.0001 ? a * 0.65 * s.polish : 0,
      key: 'surface-polish-' + p, stops: polishStops(p), fill: 0.14
    });
    return { amount: a, score: s, layers: layers };
  }

  function rgba(r, g, b, a) { return 'rgba(' + Math.round(r) + ',' + Math.round(g) + ',' + Math.round(b) + ',' + (+clamp01(a).toFixed(4)) + ')'; }

  function conic(ctx, stops, turn) {
    var g = ctx.createConicGradient(turn || 0, 0, 0);
    stops.forEach(function (st) { g.addColorStop(st[0], rgba(st[1], st[2], st[3], st[4])); });
    return g;
  }

  var fills = new Map();

  function ringFill(ctx, key, stops) {
    var c = fills.get(key);
    if (c) return c;
    var n = 512, k = n / 440;
    c = root.document.createElement('canvas');
    c.width = c.height = n;
    var g = c.getContext('2d');
    g.setTransform(k, 0, 0, k, n / 2, n / 2);
    g.fillStyle = conic(g, stops);
    g.beginPath(); g.arc(0, 0, OUTER, 0, TAU); g.arc(0, 0, INNER, 0, TAU, true); g.fill('evenodd');
    if (root.KestruneCanvas) root.KestruneCanvas.cacheImage(c);
    fills.set(key, c);
    return c;
  }

  function grooves(ctx, vinyl, layer, stops, key, alpha) {
    if (!(alpha > 0.001)) return;
    ctx.save();
    ctx.rotate(layer.rotation);
    ctx.globalAlpha = clamp01(alpha);
    ctx.lineWidth = layer.width;
    if (!vinyl.hasGroovePaint(key)) ctx.strokeStyle = conic(ctx, stops, layer.turn);
    vinyl.drawGrooves(ctx, layer.set, key);
    ctx.restore();
  }

  // Page flags for the cheaper drawings: an explicit true or false holds;
  // unset, they are on in WebKit, whose 2D canvas draws in software here.
  function pageFlag(name) {
    var v = root[name];
    if (v === undefined || v === null) return !!(root.KestruneCanvas && root.KestruneCanvas.webKit);
    return v !== false && v !== 'false' && v !== 0 && v !== '0';
  }

  // The three groups and their white copies turn together (0.42 rad apart),
  // and with them the discovery sweep and the polish glint,
  // so they are added into one layer in the groups' own turning frame and
  // the frame draws that layer once. The layer holds the groups without the
  // surface's amount, which is applied when it is drawn; at half rate it is
  // refreshed every second frame (the bands move slowly next to 60 frames a
  // second). The layer has the groove masks' own size and the groups' turns
  // are in their paints (the masks are rings, so only the light turns), so
  // every paint lands on the layer pixel for pixel, without resampling.
  var MERGED_UNITS = 444;
  var merged = { canvas: null, size: 0, drawn: -Infinity };
  var frames = 0;

  function mergedGroups(ctx, vinyl, p, halfRate) {
    frames++;
    var size = vinyl.grooveSize ? vinyl.grooveSize() : 0;
    if (!(size > 0) || !root.document) return null;
    if (!merged.canvas || merged.size !== size) {
      merged.canvas = root.document.createElement('canvas');
      merged.canvas.width = merged.canvas.height = size;
      merged.size = size;
      merged.drawn = -Infinity;
    }
    if (halfRate && frames - merged.drawn < 2 && frames > merged.drawn) return merged.canvas;
    var g = merged.canvas.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.globalAlpha = 1;
    g.globalCompositeOperation = 'source-over';
    g.clearRect(0, 0, size, size);
    var u = size / MERGED_UNITS;
    g.setTransform(u, 0, 0, u, size / 2, size / 2);
    g.globalCompositeOperation = 'lighter';
    var a = p.amount;
    for (var i = 0; i < 3; i++) {
      var l = Object.assign({}, p.layers[i], { rotation: 0, turn: 0.42 * i });
      grooves(g, vinyl, l, l.stops, 'surface-group-turned' + i, l.alpha / a);
      grooves(g, vinyl, l, groupStops(true), 'surface-group-white-turned' + i, l.alpha / a * l.white);
    }
    // The discovery sweep and the polish glint turn with the groups too.
    var d = p.layers[3];
    if (d.alpha > 0.001) grooves(g, vinyl, Object.assign({}, d, { rotation: 0, turn: 1.12 + Math.PI / 2 }), d.stops, d.key + '-turned', d.alpha / a);
    var po = p.layers[4];
    if (po.alpha > 0.001) {
      var turn = Math.PI / 2 - 0.83;
      g.save();
      g.rotate(turn);
      g.globalAlpha = clamp01(po.alpha / a * po.fill);
      g.drawImage(ringFill(g, po.key, po.stops), -220, -220, 440, 440);
      g.restore();
      grooves(g, vinyl, Object.assign({}, po, { rotation: 0, turn: turn }), po.stops, po.key + '-turned', po.alpha / a);
    }
    merged.drawn = frames;
    return merged.canvas;
  }

  function draw(ctx, phase, amount) {
    var vinyl = root.KestruneVinyl;
    if (!vinyl || !(amount > 0.001) || typeof ctx.createConicGradient !== 'function') return;
    var p = plan(phase, amount);
    // Every paint is already confined to the ring 116..218 (the groove masks
    // fade out at 116 and 217, the polish fill is that ring), so no clip.
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    var merged = (pageFlag('KestruneGrooveMerge') || pageFlag('KestruneGrooveHalfRate')) ? mergedGroups(ctx, vinyl, p, pageFlag('KestruneGrooveHalfRate')) : null;
    if (merged) {
      ctx.save();
      ctx.rotate(-phase - Math.PI / 2);
      ctx.globalAlpha = p.amount;
      ctx.drawImage(merged, -MERGED_UNITS / 2, -MERGED_UNITS / 2, MERGED_UNITS, MERGED_UNITS);
      ctx.restore();
    } else {
      for (var k = 0; k < 3; k++) {
        var l = p.layers[k];
        grooves(ctx, vinyl, l, l.stops, 'surface-group' + k, l.alpha);
        grooves(ctx, vinyl, l, groupStops(true), 'surface-group-white' + k, l.alpha * l.white);
      }
    }
    var d = p.layers[3];
    if (!merged) grooves(ctx, vinyl, d, d.stops, d.key, d.alpha);
    var po = p.layers[4];
    if (!merged && po.alpha > 0.001) {
      ctx.save();
      ctx.rotate(po.rotation);
      ctx.globalAlpha = clamp01(po.alpha * po.fill);
      var img = ringFill(ctx, po.key, po.stops);
      ctx.drawImage(root.KestruneCanvas ? root.KestruneCanvas.imageSource(img) : img, -220, -220, 440, 440);
      ctx.restore();
      grooves(ctx, vinyl, po, po.stops, po.key, po.alpha);
    }
    ctx.restore();
  }

  root.KestruneLivingSurface = Object.freeze({ draw: draw, plan: plan, INNER: INNER, OUTER: OUTER });
})(typeof window !== 'undefined' ? window : globalThis);
