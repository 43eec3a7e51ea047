/*
 * KestruneCoreField: the scanner: a horizontal front travelling down the
 * disc, leaving a lit mesh behind it, with a comb of the track's waveform at
 * the front (three passes per loop while the service works, one slow pass in
 * standby). The mesh is drawn once per size; a frame tints and masks it.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var INNER = 111, OUTER = 219;
  var CELL_W = 4.2, CELL_H = 4.8;
  var BARS = 80, BAR_STEP = 5.6;
  var SPECTRUM = [[0, 126, 48, 211], [0.168, 195, 149, 250], [0.344, 252, 246, 255], [0.456, 236, 237, 255],
    [0.592, 183, 214, 255], [0.8, 67, 140, 244], [1, 126, 48, 211]];
  var FRONT_STROKES = [[14, 0.02], [4.2, 0.11], [0.85, 0.62]];

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }
  function frac(x) { return x - Math.floor(x); }

  // Front position (design units) and envelope for the two scan kinds.
  function front(phase, standby) {
    if (standby) {
      var travel = clamp01((12 * phase / TAU - 1.1) / 9.8);
      var s = Math.sin(Math.PI * travel);
      return { y: -265 + 590 * travel, envelope: s * s * 0.42, travel: travel };
    }
    var q = frac(3 * phase / TAU + 0.13);
    return { y: -255 + 560 * q, envelope: smooth(q / 0.075) * (1 - smooth((q - 0.88) / 0.12)), travel: q };
  }

  function dashHalf(c, r) {
    return 0.3 + 1.05 * (0.5 + 0.22 * Math.sin(0.29 * c + 0.31 * r) + 0.15 * Math.sin(0.73 * c - 0.19 * r) + 0.11 * Math.cos(0.17 * c + 0.53 * r));
  }

  var st = { mesh: null, scratch: null, px: 0, status: { status: 'fallback', reason: 'drawn with the 2D canvas' } };

  function pixelsFor(ctx) {
    var m = ctx && ctx.getTransform ? ctx.getTransform() : null;
    var k = m ? Math.sqrt(m.a * m.a + m.b * m.b) : 1;
    return Math.max(64, Math.min(1536, Math.ceil(2 * OUTER * k / 32) * 32));
  }

  function prepare(ctx) {
    if (!root.document) return;
    var px = pixelsFor(ctx);
    if (st.mesh && st.px === px) return;
    st.px = px;
    var c = root.document.createElement('canvas');
    c.width = c.height = px;
    var g = c.getContext('2d');
    var k = px / (2 * OUTER);
    g.setTransform(k, 0, 0, k, px / 2, px / 2);
    g.strokeStyle = '#fff';
    g.lineWidth = Math.max(0.45, 1 / k);
    g.beginPath();
    var cols = Math.ceil(OUTER / CELL_W), rows = Math.ceil(OUTER / CELL_H);
    for (var col = -cols; col <= cols; col++) {
      for (var row = -rows; row <= rows; row++) {
        var x = col * CELL_W, y = row * CELL_H, rr = Math.sqrt(x * x + y * y);
        if (rr < INNER + 1 || rr > OUTER - 1) continue;
        var h = dashHalf(col, row);
        g.moveTo(x, y - h); g.lineTo(x, y + h);
      }
    }
    g.stroke();
    st.mesh = c;
    st.scratch = root.document.createElement('canvas');
    st.scratch.width = st.scratch.height = px;
    if (root.KestruneCanvas) root.KestruneCanvas.cacheImage(c);
  }

  function spectrum(g, phase, alpha) {
    var shift = 60 * Math.sin(phase);
    var grad = g.createLinearGradient(-OUTER + shift, 0, OUTER + shift, 0);
    SPECTRUM.forEach(function (s) { grad.addColorStop(s[0], 'rgba(' + s[1] + ',' + s[2] + ',' + s[3] + ',' + (alpha === undefined ? 1 : alpha) + ')'); });
    return grad;
  }

  function excerpt(music) {
    var a = root.KestruneAudio;
    if (!music || !music.realAudio || !a) return null;
    if (music.processing && typeof a.sampleWaveformAt === 'function') {
      var pts = a.sampleWaveformAt(music.sourceTime || 0, 'original');
      var motion = root.KestruneProcessingMotion, pacer = root.KestruneProcessing;
      return motion && pacer ? motion.waveform('scan', pts, pacer.getState()) : pts;
    }
    var delay = root.KestruneScore ? root.KestruneScore.delays.scan : 0;
    return typeof a.sampleWaveform === 'function' ? a.sampleWaveform(delay) : null;
  }

  function combHeight(b, phase, points) {
    if (points && points.length) {
      var x = b / (BARS - 1) * (points.length - 1), i = Math.floor(x), f = x - i;
      var v = (points[i] || 0) + ((points[Math.min(points.length - 1, i + 1)] || 0) - (points[i] || 0)) * f;
      return 21 * Math.sqrt(clamp01(v));
    }
    var s = 0.5 + 0.24 * Math.sin(0.39 * b + 4 * phase) + 0.16 * Math.sin(0.81 * b - 7 * phase) + 0.09 * Math.cos(0.21 * b + 3 * phase);
    return 3.5 + 17.5 * s * s;
  }

  function scan(ctx, phase, amount, standby) {
    var a = clamp01(amount);
    if (!(a > 0.001)) return;
    var f = front(phase, standby);
    var strength = a * f.envelope;
    if (!(strength > 0.001)) return;
    prepare(ctx);
    if (!st.mesh) return;
    var music = root.KestruneScore ? root.KestruneScore.sample(phase, 'scan') : null;
    var px = st.px, k = px / (2 * OUTER), reach = standby ? 330 : 145;
    // The lit mesh: tinted by the drifting spectrum, faded behind the front.
    var g = st.scratch.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.globalCompositeOperation = 'copy';
    // The mesh never changes once made: its image bitmap needs no snapshot
    // of the mesh's canvas in every frame.
    var tools = root.KestruneCanvas;
    g.drawImage(tools && tools.imageSource ? tools.imageSource(st.mesh) : st.mesh, 0, 0);
    g.setTransform(k, 0, 0, k, px / 2, px / 2);
    g.globalCompositeOperation = 'source-in';
    g.fillStyle = spectrum(g, phase);
    g.fillRect(-OUTER, -OUTER, 2 * OUTER, 2 * OUTER);
    g.globalCompositeOperation = 'destination-in';
    var top = f.y - 3 * reach;
    var after = g.createLinearGradient(0, top, 0, f.y);
    for (var i = 0; i <= 6; i++) after.addColorStop(i / 6, 'rgba(0,0,0,' + Math.exp(-(1 - i / 6) * 3).toFixed(4) + ')');
    g.fillStyle = after;
    g.fillRect(-OUTER, -OUTER, 2 * OUTER, 2 * OUTER);
    g.globalCompositeOperation = 'source-over';

    ctx.save();
    ctx.beginPath(); ctx.arc(0, 0, OUTER, 0, TAU); ctx.arc(0, 0, INNER, 0, TAU, true); ctx.clip('evenodd');
    ctx.globalCompositeOperation = 'lighter';
    if (!standby) {
      var film = ctx.createLinearGradient(0, f.y - 120, 0, f.y);
      film.addColorStop(0, 'rgba(120,110,255,0)'); film.addColorStop(1, 'rgba(150,140,255,0.07)');
      ctx.globalAlpha = strength; ctx.fillStyle = film; ctx.fillRect(-OUTER, f.y - 120, 2 * OUTER, 120);
    }
    ctx.globalAlpha = clamp01(strength * 0.85);
    ctx.drawImage(st.scratch, -OUTER, -OUTER, 2 * OUTER, 2 * OUTER);
    ctx.fillStyle = spectrum(ctx, phase);
    if (!standby && music) {
      // VU columns in groups of six just behind the front.
      var bands = [music.bass, music.mid, music.air];
      ctx.globalAlpha = clamp01(strength * 0.55);
      ctx.beginPath();
      for (var c = -52; c <= 52; c++) {
        var grp = Math.floor((c + 52) / 6), lane = (c + 52) % 6;
        var gain = 0.55 + 0.45 * Math.pow(Math.sin(1.83 * grp + 0.9), 2);
        var drive = clamp01(bands[grp % 3] * gain * Math.sin(Math.PI * (lane + 0.5) / 6));
        var h = (1.4 + 4.45 * Math.sqrt(drive)) * (1 + 0.04 * Math.sin(54 * phase + c));
        ctx.rect(c * CELL_W - 1.2, f.y - 15 - h, 2.4, h);
      }
      ctx.fill();
    }
    // The comb of the waveform at the front.
    var pts = excerpt(music);
    ctx.globalAlpha = clamp01(strength * 0.7);
    ctx.beginPath();
    for (var b = 0; b < BARS; b++) {
      var x = (b - (BARS - 1) / 2) * BAR_STEP, hh = combHeight(b, phase, pts);
      ctx.rect(x - 0.9, f.y - hh, 1.8, hh);
    }
    ctx.fill();
    ctx.strokeStyle = spectrum(ctx, phase);
    ctx.beginPath(); ctx.moveTo(-OUTER, f.y); ctx.lineTo(OUTER, f.y);
    FRONT_STROKES.forEach(function (s) { ctx.globalAlpha = clamp01(strength * s[1]); ctx.lineWidth = s[0]; ctx.stroke(); });
    ctx.restore();
  }

  function draw(ctx, phase, amount) { scan(ctx, phase, amount, false); }
  function drawIdle(ctx, phase, amount) { scan(ctx, phase, amount, true); }
  function getStatus() { return Object.assign({}, st.status); }

  root.KestruneCoreField = Object.freeze({ draw: draw, drawIdle: drawIdle, prepare: prepare, getStatus: getStatus, front: front, dashHalf: dashHalf });
})(typeof window !== 'undefined' ? window : globalThis);
