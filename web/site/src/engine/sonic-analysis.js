/*
 * KestruneSonicAnalysis: the measurement readouts over the waveform strip
 * while the service works: a small excerpt panel at the read head and meter
 * annotations that show their name and roll to their value.
 *
 * Readings are taken once per annotation (event and lane) and kept; a frame
 * only draws. The excerpt lives in fixed 64-element arrays.
 */
(function (root) {
  'use strict';

  var EXCERPT = 64;
  var TAU = Math.PI * 2;
  var EVENT_SECONDS = 3.6;
  var LANE_DELAY = 1.12;
  var SHOW_SECONDS = 1.7;
  var UNMEASURABLE = '\u2212\u221e';
  var SETS = {
    analyze: [['PEAK', 'RMS', 'CREST'], ['WIDTH', 'BAL'], ['BASS', 'MID', 'AIR'], ['LEVEL', 'RMS'], ['TRANSIENT', 'PEAK'], ['TIME', 'CH', 'RMS']],
    master: [['RMS', 'PEAK'], ['BASS', 'MID', 'AIR'], ['CREST', 'PEAK'], ['WIDTH', 'BAL'], ['TARGET', 'CHARACTER']]
  };
  var SPANS = { BASS: 6, MID: 6, AIR: 6, PEAK: 6, LEVEL: 6, RMS: 6, CREST: 5, WIDTH: 20, TRANSIENT: 20, TARGET: 4 };
  var UNITS = { BASS: 'dBFS', MID: 'dBFS', AIR: 'dBFS', PEAK: 'dBFS', LEVEL: 'dBFS', RMS: 'dBFS', CREST: 'dB', WIDTH: '%', TRANSIENT: '%', TARGET: 'LUFS' };
  var BAND_COLOURS = ['#65d8ff', '#82b7ff', '#b995ff'];
  var PANEL_TOP = 3;
  var PLATE_ROOM = 13;   // a readout's plate (11 units) and a gap

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function num(v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; }
  function fract(x) { return x - Math.floor(x); }
  function hash(x) { return fract(43758.5453 * Math.sin(12.9898 * x + 78.233)); }

  // Linear amplitude to dBFS; silence (or nothing) has no finite level.
  function dbfs(v) { return typeof v === 'number' && v > 0 && isFinite(v) ? 20 * Math.log10(v) : -Infinity; }

  function signed(v, digits) {
    var s = Math.abs(v).toFixed(digits);
    if (Number(s) === 0) return (0).toFixed(digits);
    return (v < 0 ? '\u2212' : '') + s;
  }

  function clock(seconds) {
    var total = Math.max(0, Math.floor(num(seconds, 0)));
    var m = Math.floor(total / 60), s = total % 60;
    return m + ':' + (s < 10 ? '0' : '') + s;
  }

  // One reading: the label's value from the inputs measured at its time.
  // Returns { value (number or null), text, unit, span }.
  function reading(label, i) {
    var v;
    switch (label) {
      case 'BASS': case 'MID': case 'AIR':
        v = dbfs(i.meters && i.meters[label.toLowerCase()]); break;
      case 'PEAK': v = dbfs(i.peak); break;
      case 'LEVEL': v = dbfs(i.meters && i.meters.level); break;
      case 'RMS': v = typeof i.rmsDbFS === 'number' ? i.rmsDbFS : -Infinity; break;
      case 'CREST': {
        var peak = dbfs(i.peak), level = dbfs(i.meters && i.meters.level);
        v = isFinite(peak) && isFinite(level) ? peak - level : -Infinity;
        break;
      }
      case 'WIDTH': v = i.envelope && isFinite(i.envelope.width) ? 100 * clamp01(i.envelope.width) : -Infinity; break;
      case 'TRANSIENT': v = i.envelope && isFinite(i.envelope.accent) ? 100 * clamp01(i.envelope.accent) : -Infinity; break;
      case 'TARGET': v = typeof i.goal === 'number' && isFinite(i.goal) ? i.goal : -Infinity; break;
      case 'BAL': {
        var l = num(i.envelope && i.envelope.left, 0), r = num(i.envelope && i.envelope.right, 0);
        if (!(l >= 0 && r >= 0 && l + r > 0)) return { value: null, text: 'BAL ' + UNMEASURABLE, unit: '', span: 0 };
        var lp = Math.round(100 * l / (l + r));
        return { value: null, text: 'BAL ' + lp + ' / ' + Math.round(100 * r / (l + r)), unit: '', span: 0 };
      }
      case 'TIME': {
        if (!(num(i.duration, 0) > 0)) return { value: null, text: UNMEASURABLE, unit: '', span: 0 };
        return { value: null, text: clock(Math.min(num(i.time, 0), i.duration)) + ' / ' + clock(i.duration), unit: '', span: 0 };
      }
      case 'CH':
        return num(i.channels, 0) > 0 ? { value: null, text: Math.round(i.channels) + ' CH', unit: '', span: 0 } : { value: null, text: UNMEASURABLE, unit: '', span: 0 };
      case 'CHARACTER':
        return { value: null, text: i.character ? String(i.character).toUpperCase() : UNMEASURABLE, unit: '', span: 0 };
      default:
        return { value: null, text: UNMEASURABLE, unit: '', span: 0 };
    }
    if (!isFinite(v)) return { value: null, text: UNMEASURABLE, unit: UNITS[label] || '', span: 0 };
    var digits = UNITS[label] === '%' || label === 'TARGET' ? 0 : 1;
    return { value: v, text: signed(v, digits), unit: UNITS[label] || '', span: SPANS[label] || 0, digits: digits };
  }

  // The label of lane t in event e for a pacer kind at a progress.
  function labelFor(kind, progress, lane, event) {
    var sets = SETS[kind];
    if (!sets) return ['BASS', 'MID', 'AIR'][lane % 3];
    var set = sets[Math.min(sets.length - 1, Math.max(0, Math.floor(clamp01(num(progress, 0)) * sets.length)))];
    return set[(lane + event) % set.length];
  }

  function laneCount(usable) { return usable >= 300 ? 3 : 2; }

  // ------------------------------------------------------------ state

  var excerpt = new Float32Array(EXCERPT);
  var echo = new Float32Array(EXCERPT);
  var lanes = [];
  var smoothMeters = { clock: null, generation: null, values: [0, 0, 0] };
  var status = { drawn: false, lanes: 0, annotations: [], excerptPeak: 0, panel: null };

  function audio() { return root.KestruneAudio || null; }

  function fillExcerpt(g, frame) {
    var A = audio(), src = null;
    if (frame.hasSource && A && typeof A.sampleWaveformAt === 'function') {
      try { src = A.sampleWaveformAt(num(frame.sourceTime, 0), 'original'); } catch (e) { src = null; }
    }
    var i;
    if (src && src.length >= EXCERPT) {
      for (i = 0; i < EXCERPT; i++) excerpt[i] = clamp01(num(src[i], 0));
    } else {
      var head = clamp01(num(frame.readheadU, 0)), bars = g.bars;
      for (i = 0; i < EXCERPT; i++) {
        var u = clamp01(head - 0.08 + 0.16 * i / (EXCERPT - 1));
        var p = u * (bars.length - 1), k = Math.min(bars.length - 2, Math.floor(p)), f = p - k;
        var top = bars[k].top + (bars[k + 1].top - bars[k].top) * f;
        var bottom = bars[k].bottom + (bars[k + 1].bottom - bars[k].bottom) * f;
        excerpt[i] = clamp01((bottom - top) / (2 * g.scale));
      }
    }
    var M = root.KestruneProcessingMotion;
    if (frame.processingState && M && typeof M.waveform === 'function') {
      var smoothed = M.waveform('sonic', excerpt, frame.processingState);
      if (smoothed && smoothed !== excerpt) for (i = 0; i < EXCERPT; i++) excerpt[i] = clamp01(num(smoothed[i], 0));
    }
    var peak = 0;
    for (i = 0; i < EXCERPT; i++) if (excerpt[i] > peak) peak = excerpt[i];
    return peak;
  }

  // Measures what one annotation shows, once.
  function measure(label, at, frame) {
    var A = audio(), st = null, meters = null, envelope = null, peak = 0;
    if (A && typeof A.getState === 'function') { try { st = A.getState(); } catch (e) { st = null; } }
    var orig = st && st.sources && st.sources.original;
    if (frame.hasSource && A) {
      try {
        meters = typeof A.sampleMetersAt === 'function' ? A.sampleMetersAt(at, 'original') : null;
        envelope = typeof A.sampleAt === 'function' ? A.sampleAt(at, 'original') : null;
        var ex = typeof A.sampleWaveformAt === 'function' ? A.sampleWaveformAt(at, 'original') : null;
        if (ex) for (var i = 0; i < ex.length; i++) if (ex[i] > peak) peak = ex[i];
      } catch (e) { meters = null; envelope = null; }
    } else {
      // Without a track the demo's score stands in for the meters.
      var raw = frame.score && (frame.score.raw || frame.score);
      meters = raw ? { level: num(raw.level, 0), bass: num(raw.bass, 0), mid: num(raw.mid, 0), air: num(raw.air, 0) } : null;
      envelope = raw || null;
      for (var k = 0; k < EXCERPT; k++) if (excerpt[k] > peak) peak = excerpt[k];
    }
    var p = frame.processingState || {};
    return reading(label, {
      meters: meters, envelope: envelope, peak: peak,
      rmsDbFS: orig && typeof orig.rmsDbFS === 'number' ? orig.rmsDbFS : null,
      goal: typeof p.goal === 'number' ? p.goal : Number(p.goal),
      character: p.character, channels: orig ? orig.channels : null,
      time: at, duration: num(frame.sourceDuration, 0) || num(p.sourceDuration, 0)
    });
  }

  function liveBands(frame, now) {
    var A = audio(), m = null;
    if (frame.hasSource && A && typeof A.sampleMetersAt === 'function') {
      try { m = A.sampleMetersAt(num(frame.sourceTime, 0), 'original'); } catch (e) { m = null; }
    } else {
      var raw = frame.score && (frame.score.raw || frame.score);
      m = raw ? { bass: num(raw.bass, 0), mid: num(raw.mid, 0), air: num(raw.air, 0) } : null;
    }
    var target = [num(m && m.bass, 0), num(m && m.mid, 0), num(m && m.air, 0)];
    var p = frame.processingState, gen = p ? p.generation : null;
    var dt = smoothMeters.clock === null || smoothMeters.generation !== gen ? null : now - smoothMeters.clock;
    for (var i = 0; i < 3; i++) {
      if (dt === null || dt < 0 || dt > 0.25) smoothMeters.values[i] = target[i];
      else {
        var prev = smoothMeters.values[i];
        smoothMeters.values[i] = prev + (target[i] - prev) * (1 - Math.exp(-dt / (target[i] > prev ? 0.1 : 0.28)));
      }
    }
    smoothMeters.clock = now; smoothMeters.generation = gen;
    return smoothMeters.values;
  }

  // The excerpt panel's height: it sits above the body where the strip leaves room.
  function panelHeight(g) { return Math.min(34, Math.max(25, g.middle - g.scale - 5)); }

  function easeCubic(t) { t = clamp01(t); return 1 - Math.pow(1 - t, 3); }

  // ------------------------------------------------------------ drawing

  function drawPanel(ctx, g, frame, amount) {
    var pw = 0.275 * g.usable;
    var head = g.pad + clamp01(num(frame.readheadU, 0)) * g.usable;
    var x0 = Math.min(Math.max(g.pad, head - 0.72 * pw), g.pad + g.usable - pw);
    var H = panelHeight(g);
    var y0 = PANEL_TOP, base = y0 + H - 3;
    var amp = Math.min(21, H - 8);
    var sweep = fract(num(frame.phase, 0) / TAU * 3);
    status.panel = { x: x0, y: y0, width: pw, height: H };
    ctx.save();
    ctx.globalAlpha = clamp01(0.55 * amount);
    ctx.fillStyle = 'rgba(10,9,20,0.72)';
    ctx.fillRect(x0, y0, pw, H);
    ctx.strokeStyle = 'rgba(185,160,255,0.35)'; ctx.lineWidth = 0.5;
    ctx.strokeRect(x0 + 0.25, y0 + 0.25, pw - 0.5, H - 0.5);
    // grid
    ctx.globalAlpha = clamp01(0.25 * amount);
    ctx.beginPath();
    for (var gy = 1; gy < 4; gy++) { ctx.moveTo(x0, y0 + gy * H / 4); ctx.lineTo(x0 + pw, y0 + gy * H / 4); }
    for (var gx = 1; gx < 8; gx++) { ctx.moveTo(x0 + gx * pw / 8, y0); ctx.lineTo(x0 + gx * pw / 8, y0 + H); }
    ctx.stroke();
    var inner = pw - 8, step = inner / (EXCERPT - 1), left = x0 + 4;
    // echoes offset in depth
    for (var d = 2; d >= 1; d--) {
      ctx.globalAlpha = clamp01(amount * 0.16 / d);
      ctx.strokeStyle = '#8fb6ff'; ctx.lineWidth = 0.6;
      ctx.beginPath();
      for (var e = 0; e < EXCERPT; e++) {
        echo[e] = excerpt[e];
        var ex = left + e * step + 2.5 * d, ey = base - 1.5 * d - excerpt[e] * amp * (1 - 0.12 * d);
        if (e) ctx.lineTo(ex, ey); else ctx.moveTo(ex, ey);
      }
      ctx.stroke();
    }
    // stems
    ctx.globalAlpha = clamp01(amount * 0.35); ctx.strokeStyle = '#b9a4ff'; ctx.lineWidth = 0.5;
    ctx.beginPath();
    for (var s = 0; s < EXCERPT; s += 2) { ctx.moveTo(left + s * step, base); ctx.lineTo(left + s * step, base - excerpt[s] * amp); }
    ctx.stroke();
    // trace
    ctx.globalAlpha = clamp01(amount * 0.9); ctx.strokeStyle = '#f1e8ff'; ctx.lineWidth = 0.9;
    ctx.beginPath();
    for (var t = 0; t < EXCERPT; t++) {
      var tx = left + t * step, ty = base - excerpt[t] * amp;
      if (t) ctx.lineTo(tx, ty); else ctx.moveTo(tx, ty);
    }
    ctx.stroke();
    // dots every eighth point
    ctx.fillStyle = '#fcf6ff';
    for (var o = 0; o < EXCERPT; o += 8) { ctx.beginPath(); ctx.arc(left + o * step, base - excerpt[o] * amp, 0.9, 0, TAU); ctx.fill(); }
    // sweeping highlight
    var sx = left + sweep * inner;
    var hl = ctx.createLinearGradient(sx - 10, 0, sx + 10, 0);
    hl.addColorStop(0, 'rgba(220,230,255,0)'); hl.addColorStop(0.5, 'rgba(220,230,255,0.22)'); hl.addColorStop(1, 'rgba(220,230,255,0)');
    ctx.globalAlpha = clamp01(amount); ctx.fillStyle = hl; ctx.fillRect(sx - 10, y0, 20, H);
    // connectors down to the waveform at the matching time
    ctx.globalAlpha = clamp01(amount * 0.3); ctx.strokeStyle = '#a9c4ff'; ctx.lineWidth = 0.4;
    ctx.beginPath();
    var spanU = frame.hasSource && num(frame.peakRate, 0) > 0 && num(frame.sourceDuration, 0) > 0
      ? EXCERPT / frame.peakRate / frame.sourceDuration : 0.16;
    var bars = g.bars;
    for (var c = 0; c < EXCERPT; c += 12) {
      var u = clamp01(num(frame.readheadU, 0) + (c / (EXCERPT - 1) - 0.5) * spanU);
      var b = bars[Math.round(u * (bars.length - 1))];
      ctx.moveTo(left + c * step, base - excerpt[c] * amp); ctx.lineTo(b.x, b.top);
    }
    ctx.stroke();
    // band bars: bass, mid, air
    var sc = frame.score || {};
    var vals = [num(sc.bass, 0), num(sc.mid, 0), num(sc.air, 0)], bl = 0.18 * pw;
    ctx.lineWidth = 1.2; ctx.lineCap = 'round';
    for (var k = 0; k < 3; k++) {
      var by = y0 + 4 + k * 3;
      ctx.globalAlpha = clamp01(amount * 0.25); ctx.strokeStyle = BAND_COLOURS[k];
      ctx.beginPath(); ctx.moveTo(x0 + pw - 4 - bl, by); ctx.lineTo(x0 + pw - 4, by); ctx.stroke();
      ctx.globalAlpha = clamp01(amount * 0.85);
      ctx.beginPath(); ctx.moveTo(x0 + pw - 4 - bl, by); ctx.lineTo(x0 + pw - 4 - bl + bl * clamp01(vals[k]), by); ctx.stroke();
    }
    ctx.restore();
  }

  // Where the lanes may lie: one room for all of them, so that they never
  // meet: on the body (its whole height, not the bar under each readout),
  // below the excerpt panel, and inside the strip. Where the body leaves too
  // little, the room grows down (then up) to one plate per lane.
  function laneRoom(g, count) {
    var least = PANEL_TOP + panelHeight(g) + 3, most = g.height - 1;
    var top = Math.max(least, g.middle - g.scale), bottom = Math.min(most, g.middle + g.scale);
    var need = PLATE_ROOM * count;
    if (bottom - top < need) bottom = Math.min(most, top + need);
    if (bottom - top < need) top = Math.max(least, bottom - need);
    return { top: top, bottom: bottom };
  }

  // How many lanes the strip has room for, below the panel.
  function lanesThatFit(g, count) {
    var room = g.height - 1 - (PANEL_TOP + panelHeight(g) + 3);
    return Math.max(0, Math.min(count, Math.floor(room / PLATE_ROOM)));
  }

  function drawAnnotation(ctx, g, frame, lane, ann, local, amount, head, room) {
    var alpha = clamp01(local / 0.1) * (local > 1.16 ? clamp01(1 - (local - 1.16) / 0.54) : 1) * amount;
    if (!(alpha > 0.001)) return null;
    var label = ann.label, text;
    // The name shows whole from the first frame: a name typed in letter by
    // letter read, in any one frame, as a name cut short ("CR").
    if (local < 0.3) {
      text = label;
    } else {
      var r = ann.reading, value = r.text;
      if (r.value !== null && r.span > 0) {
        var k = easeCubic((local - 0.3) / 0.46);
        value = signed(r.value + ann.offset * r.span * (1 - k), r.digits);
      }
      text = label === 'BAL' || label === 'TIME' || label === 'CH' || label === 'CHARACTER' ? value : label + ' ' + value + (r.unit && r.value !== null ? ' ' + r.unit : '');
    }
    // Pseudo-random place between the waveform's edges near the read head.
    var hx = hash(ann.event * 7.13 + lane * 3.71);
    var hy = hash(ann.event * 1.97 + lane * 11.3 + 0.5);
    ctx.font = '600 8px ui-monospace, monospace';
    var w = ctx.measureText(text).width;
    var x = head + (hx - 0.65) * Math.min(160, 0.3 * g.usable);
    x = Math.max(g.pad + 4, Math.min(g.pad + g.usable - w - 4, x));
    // Each lane keeps to its own band of the room so that annotations never
    // overlap. A band is at least one plate high (11 units plus a gap); the
    // place inside it varies only by the room left over.
    var band = Math.max(PLATE_ROOM, (room.bottom - room.top) / lanes.count);
    var y = room.top + band * lane + 9 + hy * (band - PLATE_ROOM);
    ctx.save();
    // A dark plate keeps the text readable over the lit body.
    ctx.globalAlpha = alpha * 0.62;
    ctx.fillStyle = '#07070e';
    ctx.fillRect(x - 2, y - 8, w + 4, 11);
    ctx.globalAlpha = alpha;
    ctx.fillStyle = '#fcf6ff';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText(text, x, y);
    ctx.strokeStyle = '#fcf6ff'; ctx.lineWidth = 0.6;
    ctx.beginPath();
    ctx.moveTo(x - 3, y - 5); ctx.lineTo(x - 3, y - 8); ctx.lineTo(x, y - 8);
    ctx.moveTo(x + w + 3, y + 1); ctx.lineTo(x + w + 3, y + 3); ctx.lineTo(x + w, y + 3);
    ctx.stroke();
    var weight = ann.reading.value !== null && ann.reading.span > 0 ? clamp01(0.5 + ann.reading.value / 60) : 0.5;
    ctx.globalAlpha = alpha * 0.6;
    ctx.fillRect(x, y + 2, w * weight, 0.8);
    ctx.restore();
    ann.box = { x: x - 2, y: y - 8, width: w + 4, height: 11 };
    return text;
  }

  function draw(ctx, g, frame) {
    status.drawn = false;
    status.annotations = [];
    status.lanes = 0;
    if (!ctx || !g || !frame) return;
    var amount = clamp01(num(frame.amount, 0));
    var peak = fillExcerpt(g, frame);
    status.excerptPeak = peak;
    if (!(amount > 0.001)) return;
    drawPanel(ctx, g, frame, amount);
    status.drawn = true;
    var p = frame.processingState;
    var now = p ? num(p.elapsed, 0) : num(frame.seconds, num(frame.phase, 0) / TAU * 12);
    if (!(g.usable >= 120) || !(amount > 0.02)) return;
    var count = lanesThatFit(g, laneCount(g.usable));
    var room = laneRoom(g, count);
    lanes.count = count;
    status.lanes = count;
    var head = g.pad + clamp01(num(frame.readheadU, 0)) * g.usable;
    var kind = p && SETS[p.kind] ? p.kind : null;
    var live = kind ? null : liveBands(frame, now);
    var speed = p ? num(p.speed, 1) : 1;
    for (var t = 0; t < count; t++) {
      var since = now - LANE_DELAY * t;
      if (since < 0) continue;
      var event = Math.floor(since / EVENT_SECONDS);
      var local = since - event * EVENT_SECONDS;
      if (local >= SHOW_SECONDS) continue;
      var ann = lanes[t];
      var label = labelFor(kind, p ? p.progress : 0, t, event);
      if (!ann || ann.event !== event || ann.label !== label || ann.kind !== kind) {
        var at = (EVENT_SECONDS * event + LANE_DELAY * t) * speed;
        ann = lanes[t] = {
          event: event, label: label, kind: kind,
          reading: kind ? measure(label, at, frame) : null,
          offset: 2 * hash(event * 5.3 + t * 17.1) - 1
        };
      }
      if (!kind) {
        // The live meters move on, smoothed on the pacer's clock.
        var v = dbfs(live[t]);
        ann.reading = isFinite(v) ? { value: v, text: signed(v, 1), unit: 'dBFS', span: 6, digits: 1 } : { value: null, text: UNMEASURABLE, unit: 'dBFS', span: 0 };
      }
      var text = drawAnnotation(ctx, g, frame, t, ann, local, amount, head, room);
      if (text !== null) status.annotations.push({ lane: t, label: label, text: text, final: ann.reading.text, box: ann.box });
    }
  }

  function getStatus() {
    return {
      drawn: status.drawn,
      lanes: status.lanes,
      excerptPeak: status.excerptPeak,
      panel: status.panel ? { x: status.panel.x, y: status.panel.y, width: status.panel.width, height: status.panel.height } : null,
      annotations: status.annotations.map(function (a) {
        return { lane: a.lane, label: a.label, text: a.text, final: a.final, box: a.box ? { x: a.box.x, y: a.box.y, width: a.box.width, height: a.box.height } : null };
      })
    };
  }

  root.KestruneSonicAnalysis = Object.freeze({
    draw: draw,
    getStatus: getStatus,
    reading: reading,
    labelFor: labelFor,
    laneCount: laneCount,
    hash: hash,
    UNMEASURABLE: UNMEASURABLE
  });
})(typeof window !== 'undefined' ? window : globalThis);
