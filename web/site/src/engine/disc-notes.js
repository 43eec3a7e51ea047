/*
 * KestruneNotes: small note glyphs orbiting just outside the disc, one every
 * twelfth of a second, and live bursts on the kicks of a playing track.
 * Glyphs are pre-rendered images (a few new ones per frame at most).
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var LOOP = 12, COUNT = 144, LIFE = 0.72, BURST_LIFE = 0.88;
  var KEPT_WHILE_ORIGINAL = 69;
  // The glyph images' keys (kind, colour step, size step) span several
  // hundred images, most of them a few dozen pixels, and the cache holds
  // them all: one that kept missing would make a new canvas (a new surface)
  // in most frames and draw the notes with a live shadow blur meanwhile.
  // Measured over three loops of every mode: 537 images at device ratio 1,
  // 614 at 2, none made after the first loop.
  var NEW_GLYPHS_PER_FRAME = 4, GLYPHS_KEPT = 640, GLYPH_MAX_PX = 600, SIZE_STEP = 1.25;

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }

  function hash(n) {
    var x = (n + 1313821765) >>> 0;
    x = (x ^ (x >>> 16)) >>> 0; x = Math.imul(x, 2146121005) >>> 0;
    x = (x ^ (x >>> 15)) >>> 0; x = Math.imul(x, 2221713035) >>> 0;
    return (x ^ (x >>> 16)) >>> 0;
  }

  var SIZES = (function () {
    var s = 1297437513 >>> 0, out = [];
    for (var i = 0; i < COUNT; i++) {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      var v = s / 4294967296;
      out.push(v < 0.58 ? 0.78 : v < 0.9 ? 1.03 : 1.34);
    }
    return out;
  })();

  var KEPT = (function () {
    var order = [];
    for (var i = 0; i < COUNT; i++) order.push(i);
    order.sort(function (a, b) { return hash(a) - hash(b) || a - b; });
    var set = new Uint8Array(COUNT);
    order.slice(0, KEPT_WHILE_ORIGINAL).forEach(function (i) { set[i] = 1; });
    return set;
  })();

  // One scheduled note at loop time t (seconds); null when not visible.
  function scheduled(i, t, amount, original, pulse) {
    var time = i / 12;
    var age = ((t - time) % LOOP + LOOP) % LOOP;
    if (!(age < LIFE)) return null;
    var fin = smooth(age / 0.06), fout = smooth((age - 0.06) / 0.66);
    var alpha = 0.6 * amount * fin * (1 - fout);
    if (!KEPT[i]) alpha *= 1 - original;
    var angle = 6 * TAU * time / LOOP - Math.PI / 2;
    var size = (0.5 + 0.8 * smooth(age / 0.576)) * SIZES[i] * (1 + (0.16 + 0.04 * original) * pulse * fin * (1 - 0.3 * fout)) * (1 - 0.2 * original);
    return { index: i, age: age, alpha: alpha, radius: 266 + 28 * smooth(age / LIFE), angle: angle, size: size,
      bright: 0.32 * fin * (1 - fout), kind: (i + Math.floor(i / 16)) % 4 };
  }

  function visible(t, amount, original, pulse) {
    var out = [];
    for (var i = 0; i < COUNT; i++) {
      var n = scheduled(i, t, amount, original, pulse);
      if (n && n.alpha > 0.001) out.push(n);
    }
    return out;
  }

  // Glyphs: quarter, eighth, sixteenth, two beamed eighths; drawn at unit size 10.
  function glyph(g, kind) {
    var head = function (x, y) { g.beginPath(); g.ellipse(x, y, 3, 2.2, -0.45, 0, TAU); g.fill(); };
    g.lineWidth = 1.1;
    if (kind === 3) {
      head(-4, 5); head(4, 3);
      g.beginPath(); g.moveTo(-1.3, 4.5); g.lineTo(-1.3, -7); g.moveTo(6.7, 2.5); g.lineTo(6.7, -9); g.stroke();
      g.beginPath(); g.moveTo(-1.3, -7); g.lineTo(6.7, -9); g.lineTo(6.7, -7.2); g.lineTo(-1.3, -5.2); g.closePath(); g.fill();
      return;
    }
    head(0, 5);
    g.beginPath(); g.moveTo(2.7, 4.5); g.lineTo(2.7, -8); g.stroke();
    for (var f = 0; f < kind; f++) {
      g.beginPath(); g.moveTo(2.7, -8 + 3 * f); g.quadraticCurveTo(7, -5 + 3 * f, 5.5, -1 + 3 * f); g.stroke();
    }
  }

  var glyphs = new Map(), made = 0, frameTag = 0;

  function glyphImage(kind, colour, sizePx) {
    // Sizes in steps of 1.25, the image at or above the size it is drawn at
    // (drawn smaller, never blown up): few enough steps that the set of
    // images fills within the first seconds of play.
    var step = Math.max(0, Math.ceil(Math.log(sizePx / 4) / Math.log(SIZE_STEP) - 0.05));
    var key = kind + ':' + colour + ':' + step;
    var img = glyphs.get(key);
    if (img) return img;
    if (made >= NEW_GLYPHS_PER_FRAME || !root.document) return null;
    var px = Math.min(GLYPH_MAX_PX, Math.ceil(4 * Math.pow(SIZE_STEP, step) * 3));
    var c = root.document.createElement('canvas');
    c.width = c.height = px;
    var g = c.getContext('2d');
    var k = px / 30;
    g.setTransform(k, 0, 0, k, px / 2, px / 2);
    g.fillStyle = g.strokeStyle = colour;
    g.shadowColor = colour; g.shadowBlur = 2.1 * k;
    glyph(g, kind);
    made++;
    if (glyphs.size >= GLYPHS_KEPT) glyphs.delete(glyphs.keys().next().value);
    glyphs.set(key, c);
    // Drawn from an image bitmap once one is ready: a canvas drawn onto
    // another is snapshotted again in every frame that draws it.
    var tools = root.KestruneCanvas;
    if (tools && typeof tools.cacheImage === 'function') tools.cacheImage(c);
    return c;
  }

  // Colours come in a few steps (hue by angle, brightening by age) so that
  // the glyph images settle into a small shared set: a cache that keeps
  // missing would draw every note with a live shadow blur, which in software
  // drawing costs far more than the whole disc.
  var HUE_STEPS = 6, BRIGHT_STEPS = 3;
  function colourOf(angle, bright) {
    var m = Math.round((0.5 + 0.5 * Math.cos(angle)) * HUE_STEPS) / HUE_STEPS;
    var br = Math.round(clamp01(bright / 0.32) * BRIGHT_STEPS) / BRIGHT_STEPS * 0.32;
    var r = 174 + (120 - 174) * m, g = 133 + (180 - 133) * m, b = 245;
    r += (233 - r) * br; g += (237 - g) * br; b += (255 - b) * br;
    return 'rgb(' + Math.round(r) + ',' + Math.round(g) + ',' + Math.round(b) + ')';
  }

  // ------------------------------------------------------------ live bursts

  var bursts = new WeakMap();

  function burstState(ctx) {
    var key = ctx.canvas || ctx;
    var s = bursts.get(key);
    if (!s) { s = { clock: 0, lastBass: 0, floor: 0, armed: true, lastBurst: -Infinity, notes: [], trackTime: null, scoreTime: null, source: null }; bursts.set(key, s); }
    return s;
  }

  function reset(ctx) {
    var s = burstState(ctx);
    s.notes.length = 0; s.floor = 0; s.lastBass = 0; s.armed = true; s.lastBurst = -Infinity; s.trackTime = null; s.scoreTime = null;
  }

  function player() {
    var a = root.KestruneAudio;
    try { return a && typeof a.getState === 'function' ? a.getState() : null; } catch (e) { return null; }
  }

  // Burst strength on a bass rise, or 0; `s` holds the detector state.
  function detect(s, bass, level, dt) {
    var rate = dt > 0 ? (bass - s.lastBass) / dt : 0;
    s.floor += (bass - s.floor) * (1 - Math.exp(-Math.max(0, dt) / 0.24));
    var rise = bass - s.floor;
    var fired = 0;
    if (rise < 0.035) s.armed = true;
    else if (s.armed && bass > 0.16 && level > 0.025 && rise > 0.075 && rate > 0.65 && s.clock - s.lastBurst >= 0.38) {
      s.armed = false;
      s.lastBurst = s.clock;
      fired = clamp01(0.6 * (rise - 0.075) / 0.42 + 0.4 * (rate - 0.65) / 7) || 0.001;
    }
    s.lastBass = bass;
    return fired;
  }

  // The clock follows the score (the loop time the disc is drawn at); the
  // track has to keep pace with it: a seek back, a track that ran off the
  // score by more than 0.2 s, a step of the score over 0.25 s or another
  // source starts the bursts afresh.
  function updateBursts(ctx, music, original, master, loopTime) {
    var s = burstState(ctx);
    var st = player();
    var live = music && music.realAudio && !music.processing && st && st.playing && (original > 0.001 || master > 0.001);
    if (!live) { s.trackTime = null; s.scoreTime = null; return s; }
    var t = Number(st.sourceTime), src = st.selected;
    var dt = 0;
    if (s.trackTime !== null) {
      dt = ((loopTime - s.scoreTime) % LOOP + LOOP + LOOP / 2) % LOOP - LOOP / 2;
      var moved = t - s.trackTime;
      if (moved < -0.035 || Math.abs(moved - dt) > 0.2 || dt > 0.25 || src !== s.source) { reset(ctx); dt = 0; }
    }
    s.source = src;
    s.trackTime = t;
    s.scoreTime = loopTime;
    s.clock += Math.max(0, dt);
    var strength = detect(s, music.bass, music.level, dt);
    if (strength > 0) {
      var n = original >= master ? 1 : strength > 0.63 ? 3 : strength > 0.26 ? 2 : 1;
      var angle = (6 * TAU * ((s.clock % LOOP) / LOOP)) - Math.PI / 2;
      for (var i = 0; i < n; i++) {
        s.notes.push({ born: s.clock + 0.023 * i, angle: angle + 0.12 * (i - (n - 1) / 2), kind: (s.notes.length + i) % 4, size: 1.03 });
      }
      while (s.notes.length > 6) s.notes.shift();
    }
    s.notes = s.notes.filter(function (b) { return s.clock - b.born < BURST_LIFE; });
    return s;
  }

  function paint(ctx, angle, radius, size, kind, alpha, bright) {
    if (alpha < 0.002) return;
    var colour = colourOf(angle, bright);
    var m = ctx.getTransform ? ctx.getTransform() : null;
    var scale = m ? Math.sqrt(m.a * m.a + m.b * m.b) : 1;
    var units = 10 * size;
    var x = radius * Math.cos(angle), y = radius * Math.sin(angle);
    ctx.globalAlpha = clamp01(alpha);
    var img = glyphImage(kind, colour, units * scale);
    var tools = root.KestruneCanvas;
    if (img && tools && typeof tools.imageSource === 'function') img = tools.imageSource(img);
    if (img) ctx.drawImage(img, x - units * 1.5, y - units * 1.5, units * 3, units * 3);
    else {
      // Its image comes in a later frame; until then the bare glyph. Its
      // glow is left out: a live shadow blur under the additive blend
      // costs Chromium's software drawing seconds a frame while the images
      // are being made (measured in master mode), far more than the glow
      // shows for the few frames it lasts.
      ctx.save();
      ctx.translate(x, y); ctx.scale(units / 10, units / 10);
      ctx.fillStyle = ctx.strokeStyle = colour;
      glyph(ctx, kind);
      ctx.restore();
    }
  }

  function draw(ctx, phase, amount, original, master) {
    var a = clamp01(amount), o = clamp01(original), m = clamp01(master);
    if (frameTag !== phase) { made = 0; frameTag = phase; }
    var music = root.KestruneScore ? root.KestruneScore.sample(phase, 'source') : { bass: 0, accent: 0, level: 0 };
    var t = ((phase / TAU) * LOOP % LOOP + LOOP) % LOOP;
    var s = updateBursts(ctx, music, o, m, t);
    if (!(a > 0.001) && !s.notes.length) return;
    var pulse = clamp01(0.58 * music.bass + 0.3 * music.accent + 0.12 * music.level);
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    if (a > 0.001) visible(t, a, o, pulse).forEach(function (n) { paint(ctx, n.angle, n.radius, n.size, n.kind, n.alpha, n.bright); });
    s.notes.forEach(function (b) {
      var age = s.clock - b.born;
      if (age < 0) return;
      var u = age / BURST_LIFE;
      paint(ctx, b.angle, 267 + 39 * smooth(u), b.size * (0.7 + 0.5 * smooth(u / 0.6)), b.kind,
        0.75 * smooth(age / 0.05) * (1 - smooth(u)), 0.3 * (1 - u));
    });
    ctx.restore();
  }

  function getStatus(ctx) {
    var s = burstState(ctx);
    return { bursts: s.notes.length, armed: s.armed, glyphs: glyphs.size, clock: s.clock };
  }

  root.KestruneNotes = Object.freeze({ draw: draw, getStatus: getStatus, reset: reset, visible: visible, detect: detect, keptWhileOriginal: function (i) { return KEPT[i] === 1; } });
})(typeof window !== 'undefined' ? window : globalThis);
