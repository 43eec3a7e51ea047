/*
 * KestruneTrack: the long waveform strip under the disc. It shows the loaded
 * track's 256-point overview (or a generated example), a read head, three
 * light strings that follow the bass, presence and brilliance, and, while the
 * service works, the measurement readouts of KestruneSonicAnalysis.
 *
 * Everything that depends only on the size and the waveform (paths,
 * gradients, string anchors) is built once per geometry and kept; a frame
 * strokes prepared paths. The body itself is the contour field's (or a trial
 * body's when the address asks for one).
 */
(function (root) {
  'use strict';

  var POINTS = 256;
  var STRING_POINTS = 113;
  var HISTORY = 33;
  var LOOP_SECONDS = 12;
  var GEOMETRIES_PER_WAVEFORM = 3;
  var TAU = Math.PI * 2;
  var MODES = ['idle', 'active', 'original', 'master'];
  var WAVE_KINDS = ['relief', 'prism', 'tube', 'horizon', 'silk', 'glass'];
  var STRING_BANDS = [
    { span: 2.4, fast: 0.1, rest: 0.78 },
    { span: 1.8, fast: 0.09, rest: 0.65 },
    { span: 1.2, fast: 0.08, rest: 0.6 }
  ];
  var STRING_GLOW = ['#b477fa', '#b8aeff', '#84bdff'];
  var STRING_HIGHLIGHT = ['#fff0ff', '#fff0ff', '#ecf5ff'];
  var GAUGE_COLOURS = ['#b995ff', '#82b7ff', '#65d8ff'];

  // ------------------------------------------------------------ pure shapes

  function clamp(v, lo, hi) { return v < lo ? lo : (v > hi ? hi : v); }
  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function num(v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; }
  function mix(a, b, t) { return a + (b - a) * t; }
  // x⁴(35 − 84x + 70x² − 20x³) of a value clamped to 0..1.
  function fade(x) { x = clamp01(x); return x * x * x * x * (35 - 84 * x + 70 * x * x - 20 * x * x * x); }

  // Numerical Recipes' linear congruential generator: value / 2³² after each step.
  function generator(seed) {
    var state = seed >>> 0;
    return function () {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return state / 4294967296;
    };
  }

  function exampleWaveform() {
    var r = generator(1296126804), out = [];
    for (var i = 0; i < POINTS; i++) {
      var n = r(), rt = r(), rb = r(), rp = r();
      r();
      var u = i / (POINTS - 1);
      var base = 0.46 + 0.19 * Math.sin(TAU * u * 3.2 - 0.5) + 0.14 * Math.sin(TAU * u * 7.6 + 1.8) + 0.09 * Math.cos(TAU * u * 13.3);
      var arch = Math.pow(Math.max(0, Math.sin(Math.PI * u)), 0.35);
      var level = clamp((base + 0.42 * Math.pow(n, 2.3)) * (0.22 + 0.78 * arch), 0.075, 1);
      out.push(Object.freeze({
        u: u,
        edge: Math.pow(Math.max(0, Math.sin(Math.PI * u)), 0.22),
        top: level * (0.76 + 0.24 * rt),
        bottom: level * (0.67 + 0.31 * rb),
        phase: TAU * rp
      }));
    }
    return Object.freeze(out);
  }

  var EXAMPLE = exampleWaveform();

  // A loaded waveform keeps the example's u, edge and phase.
  function normaliseWaveform(samples) {
    if (!samples || typeof samples.length !== 'number' || samples.length !== POINTS) {
      throw new TypeError('setWaveform requires 256 { top, bottom } samples.');
    }
    var out = [];
    for (var i = 0; i < POINTS; i++) {
      var s = samples[i];
      if (!s || typeof s.top !== 'number' || typeof s.bottom !== 'number' || !isFinite(s.top) || !isFinite(s.bottom)) {
        throw new TypeError('Each waveform sample must contain top and bottom magnitudes.');
      }
      var e = EXAMPLE[i];
      out.push(Object.freeze({ u: e.u, edge: e.edge, top: clamp01(s.top), bottom: clamp01(s.bottom), phase: e.phase }));
    }
    return Object.freeze(out);
  }

  // In the page the waveform's scale stops growing past a 166-unit strip; the
  // expanded strip (its stage in full screen) gives the waveform all its height.
  function layout(width, height, expanded) {
    var pad = Math.max(10, 0.016 * width);
    var usable = Math.max(1, width - 2 * pad);
    var spacing = usable / (POINTS - 1);
    return {
      pad: pad, usable: usable, middle: 0.45 * height, scale: 0.33 * (expanded ? height : Math.min(height, 166)),
      spacing: spacing, strokeWidth: clamp(0.49 * spacing, 0.55, 1.7)
    };
  }

  // The 113 string anchors: where each string may sit and how much room it has.
  function stringPoints(samples, scale, middle) {
    var out = [];
    var last = STRING_POINTS - 1;
    for (var s = 0; s < STRING_POINTS; s++) {
      var u = s / last;
      var c = Math.round(u * (POINTS - 1)), sum = 0, wsum = 0;
      for (var o = -8; o <= 8; o++) {
        var j = c + o;
        if (j < 0 || j >= POINTS) continue;
        var w = 9 - Math.abs(o);
        sum += w * (samples[j].top + samples[j].bottom) / 2;
        wsum += w;
      }
      var up = Infinity, down = Infinity;
      var lo = Math.max(0, Math.ceil((u - 1 / last) * (POINTS - 1) - 1e-9));
      var hi = Math.min(POINTS - 1, Math.floor((u + 1 / last) * (POINTS - 1) + 1e-9));
      for (var k = lo; k <= hi; k++) {
        up = Math.min(up, samples[k].top * scale);
        down = Math.min(down, samples[k].bottom * scale);
      }
      out.push({
        u: u,
        edge: Math.pow(Math.max(0, Math.sin(Math.PI * u)), 0.7),
        signal: Math.sqrt(wsum ? sum / wsum : 0),
        arch: Math.sin(TAU * u),
        counter: Math.cos(TAU * u),
        sway1: Math.sin(Math.PI * u),
        sway3: Math.sin(3 * Math.PI * u),
        roomUp: isFinite(up) ? up : 0,
        roomDown: isFinite(down) ? down : 0,
        x: 0,
        middle: middle
      });
    }
    return out;
  }

  // Fast and rest weights of the 33 history points of each band, each set summing to 1.
  function stringWeights() {
    return STRING_BANDS.map(function (band) {
      var fast = new Float64Array(HISTORY), rest = new Float64Array(HISTORY), fs = 0, rs = 0;
      for (var i = 0; i < HISTORY; i++) {
        var age = (1 - i / (HISTORY - 1)) * band.span;
        fast[i] = Math.exp(-age / band.fast); fs += fast[i];
        rest[i] = Math.exp(-age / band.rest); rs += rest[i];
      }
      for (var k = 0; k < HISTORY; k++) { fast[k] /= fs; rest[k] /= rs; }
      return { fast: fast, rest: rest };
    });
  }

  var WEIGHTS = stringWeights();

  // A displacement d kept inside the room r: linear up to 0.6r, then easing toward r.
  function limitDisplacement(d, room) {
    if (!(room > 0)) return 0;
    var a = Math.abs(d);
    if (a <= 0.6 * room) return d;
    var e = (a / room - 0.6) / 0.4;
    var v = room * (0.6 + 0.4 * e / (1 + e));
    return d < 0 ? -v : v;
  }

  // String k's offset at one anchor (before the scale, edge and signal).
  function stringOffset(k, p, phi, reducedMotion) {
    var shape = k === 0 ? 0.14 * p.arch + 0.05 * p.counter
      : k === 1 ? -0.12 * p.arch - 0.04 * p.counter
        : 0.1 * p.arch - 0.12 * p.counter;
    var out = shape + 0.055 * (k - 1);
    if (!reducedMotion) {
      var psi = phi + 2.1 * k, w = k === 0 ? 0.9 : 1;
      out += w * (0.58 * 0.34 * Math.sin(psi) * p.sway1 + 0.28 * 0.34 * Math.sin(2 * psi + 1.1) * p.arch +
        0.16 * 0.34 * Math.sin(3 * psi + 2.3) * p.sway3);
    }
    return out;
  }

  // Overlay visibility I of the algorithm (pure; the view feeds it its state).
  function overlayVisibility(o) {
    var c = o.loop;
    if (o.processing) {
      if (o.demo) return fade(o.elapsed / 0.5) * fade((o.duration + 0.5 - o.elapsed) / 0.5);
      return 1;
    }
    if (o.hasAudio) return 1;
    var edges = fade(clamp01(Math.min(c, 1 - c) / 0.035));
    var breath = Math.pow(Math.sin(Math.PI * c), 2);
    if (o.mode === 'active') return edges;
    if (o.mode === 'idle') return breath;
    return mix(breath, edges, o.share);
  }

  // Strengths of step 5 (pure).
  function strengths(o) {
    var playback = o.mode === 'original' || o.mode === 'master';
    var active = o.mode === 'active';
    var I = o.visibility, m = o.music, g = o.share;
    var base = (o.mode === 'idle' ? 0.16 * o.energy : playback ? mix(1.12, 1.85, g) : o.energy) * o.response;
    var ignition = active ? o.energy * o.activation : 0;
    var K = active
      ? I * (o.energy * (0.72 + 0.68 * o.response + 0.28 * m.bass) + 0.7 * ignition)
      : I * (base * (0.6 + 0.23 * m.level + 0.17 * m.accent) + 0.52 * ignition);
    K += 0.24 * I * o.flash;
    var ribbon = (o.mode === 'idle' || !o.reacting || !(o.stringLevel >= 0.00001)) ? 0 : I * (playback ? 1 : 0.7 * o.energy);
    return {
      front: active ? K : 0,
      K: K,
      masterPlayedGlow: playback ? g * I * (0.62 + 0.52 * o.response + 0.3 * m.bass + 0.18 * o.flash) : 0,
      ribbon: ribbon,
      bodyPulse: playback && o.reacting && !o.reducedMotion ? clamp01(I * (0.05 + 0.42 * o.response)) : 0
    };
  }

  // Numbers of one geometry (no drawing objects): also what the tests read.
  function geometryNumbers(samples, width, height, dpr, expanded) {
    var l = layout(width, height, expanded);
    var bars = [];
    for (var i = 0; i < POINTS; i++) {
      var s = samples[i];
      bars.push({
        x: l.pad + s.u * l.usable,
        top: l.middle - s.top * l.scale,
        bottom: l.middle + s.bottom * l.scale,
        silent: s.top === 0 && s.bottom === 0
      });
    }
    var strings = stringPoints(samples, l.scale, l.middle);
    strings.forEach(function (p) { p.x = l.pad + p.u * l.usable; });
    var markers = [];
    var lit = 0;
    for (var b = 0; b < POINTS; b++) {
      if (bars[b].silent) continue;
      if (lit % 4 === 0) markers.push(b);
      lit++;
    }
    var traceIdx = [];
    for (var t = 0; t < POINTS; t += 4) traceIdx.push(t);
    if (traceIdx[traceIdx.length - 1] !== POINTS - 1) traceIdx.push(POINTS - 1);
    var minTop = Infinity, maxBottom = -Infinity;
    bars.forEach(function (bar) { minTop = Math.min(minTop, bar.top); maxBottom = Math.max(maxBottom, bar.bottom); });
    return {
      width: width, height: height, dpr: dpr, expanded: !!expanded,
      pad: l.pad, usable: l.usable, middle: l.middle, scale: l.scale, spacing: l.spacing, strokeWidth: l.strokeWidth,
      bars: bars, strings: strings, markers: markers, traceIndices: traceIdx,
      extent: { top: minTop, bottom: maxBottom }
    };
  }

  // ------------------------------------------------------------ drawing objects

  function path() { return typeof root.Path2D === 'function' ? new root.Path2D() : null; }

  function buildPaths(g) {
    var bars = g.bars, i;
    var p = { bars: path(), top: path(), bottom: path(), body: path(), grid: path(), markersTop: path(), markersBottom: path(), traceTop: path(), traceBottom: path() };
    if (!p.bars) return p;
    for (i = 0; i < POINTS; i++) {
      if (bars[i].silent) continue;
      p.bars.moveTo(bars[i].x, bars[i].top); p.bars.lineTo(bars[i].x, bars[i].bottom);
    }
    for (i = 0; i < POINTS; i++) {
      if (i) { p.top.lineTo(bars[i].x, bars[i].top); p.bottom.lineTo(bars[i].x, bars[i].bottom); } else {
        p.top.moveTo(bars[i].x, bars[i].top); p.bottom.moveTo(bars[i].x, bars[i].bottom);
      }
    }
    p.body.moveTo(bars[0].x, bars[0].top);
    for (i = 1; i < POINTS; i++) p.body.lineTo(bars[i].x, bars[i].top);
    for (i = POINTS - 1; i >= 0; i--) p.body.lineTo(bars[i].x, bars[i].bottom);
    p.body.closePath();
    for (i = 0; i < POINTS; i += 8) { p.grid.moveTo(bars[i].x, g.middle - g.scale - 6); p.grid.lineTo(bars[i].x, g.middle + g.scale + 6); }
    for (var k = -4; k <= 4; k++) {
      var y = g.middle + k * g.scale / 4;
      p.grid.moveTo(g.pad, y); p.grid.lineTo(g.pad + g.usable, y);
    }
    g.markers.forEach(function (b) {
      var bar = bars[b], yt = bar.top - 3.3, yb = bar.bottom + 3.3;
      p.markersTop.moveTo(bar.x - 2.1, yt); p.markersTop.lineTo(bar.x + 2.1, yt);
      p.markersTop.moveTo(bar.x, yt); p.markersTop.lineTo(bar.x, yt + 1.6);
      p.markersTop.moveTo(bar.x + 0.8, yt - 1.6); p.markersTop.arc(bar.x, yt - 1.6, 0.8, 0, TAU);
      p.markersBottom.moveTo(bar.x - 2.1, yb); p.markersBottom.lineTo(bar.x + 2.1, yb);
      p.markersBottom.moveTo(bar.x, yb); p.markersBottom.lineTo(bar.x, yb - 1.6);
      p.markersBottom.moveTo(bar.x + 0.8, yb + 1.6); p.markersBottom.arc(bar.x, yb + 1.6, 0.8, 0, TAU);
    });
    g.traceIndices.forEach(function (b, n) {
      var bar = bars[b];
      if (n) { p.traceTop.lineTo(bar.x, bar.top); p.traceBottom.lineTo(bar.x, bar.bottom); } else {
        p.traceTop.moveTo(bar.x, bar.top); p.traceBottom.moveTo(bar.x, bar.bottom);
      }
    });
    // Markers every 8th bar on the traces.
    p.traceDots = path();
    for (i = 0; i < POINTS; i += 8) {
      p.traceDots.moveTo(bars[i].x + 0.9, bars[i].top); p.traceDots.arc(bars[i].x, bars[i].top, 0.9, 0, TAU);
    }
    p.traceDotsBottom = path();
    for (i = 0; i < POINTS; i += 8) {
      p.traceDotsBottom.moveTo(bars[i].x + 0.9, bars[i].bottom); p.traceDotsBottom.arc(bars[i].x, bars[i].bottom, 0.9, 0, TAU);
    }
    return p;
  }

  function stops(gradient, list) {
    list.forEach(function (s) { gradient.addColorStop(s[0], s[1]); });
    return gradient;
  }

  function buildGradients(ctx, g) {
    var h = g.height, left = g.pad, right = g.pad + g.usable;
    var top = g.extent.top, bottom = g.extent.bottom;
    if (!(bottom - top > 0.5)) { top = g.middle - 1; bottom = g.middle + 1; }
    var m = clamp01((g.middle - top) / (bottom - top));
    return {
      material: stops(ctx.createLinearGradient(0, 0.12 * h, 0, 0.79 * h),
        [[0, '#a6a9d4'], [0.28, '#9697bf'], [0.49, '#dbdbe8'], [0.55, '#a1accd'], [1, '#657baa']]),
      charged: stops(ctx.createLinearGradient(0, top, 0, bottom),
        [[0, '#a675f0'], [0.48 * m, '#c197f5'], [0.94 * m, '#f6edff'], [m + 0.08 * (1 - m), '#dce9ff'], [m + 0.52 * (1 - m), '#85b9ff'], [1, '#438cf4']]),
      spectrum: stops(ctx.createLinearGradient(left, 0, right, 0),
        [[0, '#7e30d3'], [0.21, '#c395fa'], [0.43, '#fcf6ff'], [0.57, '#ecedff'], [0.74, '#b7d6ff'], [1, '#438cf4']]),
      body: stops(ctx.createLinearGradient(0, 0.1 * h, 0, 0.82 * h),
        [[0, 'rgba(157,129,221,0.025)'], [0.45, 'rgba(154,139,217,0.12)'], [1, 'rgba(91,135,207,0.025)']]),
      baseline: stops(ctx.createLinearGradient(left, 0, right, 0),
        [[0, 'rgba(121,129,178,0)'], [0.08, 'rgba(121,129,178,0.11)'], [0.5, 'rgba(189,191,221,0.2)'], [0.92, 'rgba(121,129,178,0.11)'], [1, 'rgba(121,129,178,0)']]),
      violet: stops(ctx.createLinearGradient(left, 0, right, 0), [[0, '#b976fa'], [0.4, '#dfbdff'], [0.57, '#eee6ff'], [1, '#599bff']]),
      blue: stops(ctx.createLinearGradient(left, 0, right, 0), [[0, '#c79aff'], [0.4, '#e7ddff'], [0.62, '#bfcfff'], [1, '#6dbbff']]),
      head: stops(ctx.createLinearGradient(0, 0.075 * h, 0, 0.85 * h),
        [[0, 'rgba(195,149,250,0)'], [0.16, 'rgba(195,149,250,0.42)'], [0.48, 'rgba(252,246,255,1)'], [0.8, 'rgba(183,214,255,0.42)'], [1, 'rgba(67,140,244,0)']])
    };
  }

  function readPacer() {
    var P = root.KestruneProcessing;
    if (!P || typeof P.getState !== 'function') return null;
    try { return P.getState(); } catch (e) { return null; }
  }

  function readAudio() {
    var A = root.KestruneAudio;
    if (!A || typeof A.getState !== 'function') return null;
    try { return A.getState(); } catch (e) { return null; }
  }

  var ZERO_MUSIC = Object.freeze({ level: 0, bass: 0, mid: 0, air: 0, accent: 0, width: 0, sourceTime: null });

  function readScore(phi) {
    var S = root.KestruneScore;
    if (!S || typeof S.sample !== 'function') return ZERO_MUSIC;
    try { return S.sample(phi, 'source') || ZERO_MUSIC; } catch (e) { return ZERO_MUSIC; }
  }

  function variantFromSearch(search) {
    var loader = root.KestruneWaveLoader;
    var kind = loader && typeof loader.requestedWave === 'function' ? loader.requestedWave(search) : null;
    if (!kind) {
      try { kind = new URLSearchParams(String(search || '')).get('wave'); } catch (e) { kind = null; }
    }
    return WAVE_KINDS.indexOf(kind) >= 0 ? kind : null;
  }

  var variant = Object.freeze({ body: variantFromSearch(root.location && root.location.search) });

  // ------------------------------------------------------------ the view

  function KestruneTrack(canvas) {
    if (!canvas || typeof canvas.getContext !== 'function') throw new TypeError('KestruneTrack requires a canvas element.');
    var C = root.KestruneCanvas;
    var ctx = C && typeof C.context2D === 'function' ? C.context2D(canvas) : canvas.getContext('2d');
    if (!ctx) throw new Error('Canvas 2D is not supported.');
    this.canvas = canvas;
    this.ctx = ctx;
    this.time = 0;
    this.energy = 1;
    this.activation = 0;
    this.presentationMode = 'active';
    this.playbackBlend = null;
    this.playbackFlash = 0;
    this.reducedMotion = false;
    this.source = 'demo';
    this.response = 0;
    this.readheadU = 0;
    this.readheadSource = 'demo-phase';
    this.outputGain = 1;
    this.frontStrength = 0;
    this.masterPlayedGlow = 0;
    this.ribbonStrength = 0;
    this.bodyPulse = 0;
    this.processingOverlayFade = 1;
    this.hasWaveform = false;
    this.waveformRevision = 0;
    this.geometryRevision = 0;
    this.modeRevision = 0;
    this._samples = EXAMPLE;
    this._cssWidth = 0;
    this._cssHeight = 0;
    this._dpr = 1;
    this.expanded = false;
    this._geometry = null;
    this._destroyed = false;
    this._levels = new Float32Array(3);
    this._history = new Float32Array(3 * HISTORY);
    this._smoothed = new Float64Array(3);
    this._rest = new Float64Array(3);
    this._smoothClock = { generation: null, elapsed: 0 };
    this._lastSeconds = 0;
    this._lastEnergy = 1;
    this._stringY = [new Float64Array(STRING_POINTS), new Float64Array(STRING_POINTS), new Float64Array(STRING_POINTS)];

    var self = this;
    this._onResize = function () { self.resize(true); };
    if (typeof root.ResizeObserver === 'function') {
      this._observer = new root.ResizeObserver(this._onResize);
      this._observer.observe(canvas);
    } else if (root.addEventListener) {
      root.addEventListener('resize', this._onResize);
    }
    this._unwatchDensity = C && typeof C.observeDensity === 'function' ? C.observeDensity(this._onResize) : null;
    this.resize(false);
  }

  function pixelRatio() {
    return Math.min(Number(root.devicePixelRatio) || 1, 2);
  }

  // Samples records are cached by the list they came from, so one waveform
  // handed over again is the same waveform.
  var normalised = new WeakMap();
  var geometries = new WeakMap();

  function samplesOf(list) {
    if (list === EXAMPLE) return EXAMPLE;
    var s = normalised.get(list);
    if (!s) { s = normaliseWaveform(list); normalised.set(list, s); }
    return s;
  }

  KestruneTrack.prototype._geometryFor = function (samples) {
    var w = this._cssWidth, h = this._cssHeight, dpr = this._dpr, expanded = this.expanded;
    var list = geometries.get(samples);
    if (!list) { list = []; geometries.set(samples, list); }
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      if (c.width === w && c.height === h && c.dpr === dpr && c.expanded === expanded) return c;
    }
    var g = geometryNumbers(samples, w, h, dpr, expanded);
    g.paths = buildPaths(g);
    g.gradients = buildGradients(this.ctx, g);
    g.topPath = g.paths.top;
    g.bottomPath = g.paths.bottom;
    list.push(g);
    while (list.length > GEOMETRIES_PER_WAVEFORM) list.shift();
    this.geometryRevision++;
    return g;
  };

  KestruneTrack.prototype.geometry = function () {
    if (!this._geometry) this._geometry = this._geometryFor(this._samples);
    return this._geometry;
  };

  KestruneTrack.prototype.setPresentationMode = function (mode) {
    if (mode === 'processing' || mode === 'mastering') mode = 'active';
    if (MODES.indexOf(mode) < 0) throw new TypeError('Unknown Ruraz Irer presentation mode.');
    if (mode === this.presentationMode) return false;
    this.presentationMode = mode;
    this.modeRevision++;
    return true;
  };

  // The strip fills its stage in full screen: the waveform takes its height.
  KestruneTrack.prototype.setExpanded = function (expanded) {
    expanded = !!expanded;
    if (expanded === this.expanded) return false;
    this.expanded = expanded;
    this._geometry = null;
    return true;
  };

  KestruneTrack.prototype.setWaveform = function (samples, render) {
    var s = samplesOf(samples);
    if (s !== this._samples) {
      this._samples = s;
      this._geometry = null;
      this.waveformRevision++;
    }
    this.hasWaveform = true;
    if (render !== false) this._redraw();
    return true;
  };

  KestruneTrack.prototype.clearWaveform = function (render) {
    if (this._samples !== EXAMPLE) {
      this._samples = EXAMPLE;
      this._geometry = null;
      this.waveformRevision++;
    }
    this.hasWaveform = false;
    if (render !== false) this._redraw();
  };

  // Builds another waveform's geometry and its body material in the
  // background; what is shown does not change.
  KestruneTrack.prototype.prepareWaveform = function (samples) {
    var g = this._geometryFor(samplesOf(samples));
    var kind = variant.body, bodies = root.KestruneWaveBodies, field = root.KestruneContourField;
    if (kind && bodies && typeof bodies.prepare === 'function') {
      try { bodies.prepare(kind, g); } catch (e) { /* drawn on demand instead */ }
      return Promise.resolve(g);
    }
    if (field && typeof field.prepareAsync === 'function') {
      return field.prepareAsync(g).then(function () { return g; }, function () { return g; });
    }
    return Promise.resolve(g);
  };

  KestruneTrack.prototype.resize = function (render) {
    if (this._destroyed) return;
    var el = this.canvas;
    var w = el.clientWidth, h = el.clientHeight;
    var dpr = pixelRatio();
    // A hidden strip keeps its last size.
    if (w > 0 && h > 0) { this._cssWidth = w; this._cssHeight = h; }
    if (!(this._cssWidth > 0 && this._cssHeight > 0)) {
      this._cssWidth = el.width || 300; this._cssHeight = el.height || 128;
    }
    var pw = Math.max(1, Math.round(this._cssWidth * dpr)), ph = Math.max(1, Math.round(this._cssHeight * dpr));
    var changed = el.width !== pw || el.height !== ph || this._dpr !== dpr;
    this._dpr = dpr;
    if (el.width !== pw) el.width = pw;
    if (el.height !== ph) el.height = ph;
    if (changed || !this._geometry || this._geometry.width !== this._cssWidth || this._geometry.height !== this._cssHeight) this._geometry = null;
    if (render !== false) this._redraw();
  };

  KestruneTrack.prototype._redraw = function () {
    this.renderAt(this._lastSeconds, this._lastEnergy);
  };

  KestruneTrack.prototype._stringLevels = function (audio, hasAudio, processing, pacer, music) {
    var A = root.KestruneAudio, levels = this._levels, history = this._history, ok = false;
    if (hasAudio && A && typeof A.sampleStringBands === 'function') {
      try {
        ok = processing
          ? A.sampleStringBands(levels, history, num(music.sourceTime, num(pacer.sourceTime, 0)), 'original')
          : A.sampleStringBands(levels, history);
      } catch (e) { ok = false; }
    }
    var out = this._smoothed, rest = this._rest, target = [0, 0, 0];
    for (var b = 0; b < 3; b++) {
      if (ok) {
        var f = 0, r = 0, wf = WEIGHTS[b].fast, wr = WEIGHTS[b].rest;
        for (var i = 0; i < HISTORY; i++) { f += wf[i] * history[b * HISTORY + i]; r += wr[i] * history[b * HISTORY + i]; }
        target[b] = clamp01(f); rest[b] = clamp01(r);
      } else if (!hasAudio) {
        target[b] = clamp01(num(b === 0 ? music.bass : b === 1 ? music.mid : music.air, 0));
        rest[b] = target[b];
      } else {
        target[b] = 0; rest[b] = 0;
      }
    }
    // During processing the levels settle on the pacer's clock.
    if (processing && pacer) {
      var clock = this._smoothClock, dt = pacer.elapsed - clock.elapsed;
      var restart = clock.generation !== pacer.generation || !(dt >= 0 && dt <= 0.25);
      for (var k = 0; k < 3; k++) out[k] = restart ? target[k] : out[k] + (target[k] - out[k]) * (1 - Math.exp(-dt / 0.3));
      clock.generation = pacer.generation; clock.elapsed = pacer.elapsed;
    } else {
      for (var n = 0; n < 3; n++) out[n] = target[n];
      this._smoothClock.generation = null;
    }
    return out;
  };

  KestruneTrack.prototype.renderAt = function (seconds, energy) {
    if (this._destroyed) return;
    seconds = num(seconds, 0);
    energy = energy === undefined ? 1 : clamp01(num(energy, 1));
    this._lastSeconds = seconds; this._lastEnergy = energy;
    if (pixelRatio() !== this._dpr) this.resize(false);
    var ctx = this.ctx, g = this.geometry();
    var mode = this.presentationMode;
    var playback = mode === 'original' || mode === 'master';
    var active = mode === 'active';
    var loop = (((seconds % LOOP_SECONDS) + LOOP_SECONDS) % LOOP_SECONDS) / LOOP_SECONDS;
    var phi = TAU * loop;
    this.time = seconds;
    this.energy = energy;

    var share = 0;
    if (playback) {
      var blend = this.playbackBlend;
      if (blend && (num(blend.original, 0) + num(blend.master, 0)) > 0) {
        share = clamp01(num(blend.master, 0) / (num(blend.original, 0) + num(blend.master, 0)));
      } else share = mode === 'master' ? 1 : 0;
    }
    var pacer = readPacer();
    var processing = !!(active && pacer && pacer.active);
    var audio = readAudio();
    var sourceSlot = processing ? 'original' : (audio && audio.selected) || 'original';
    var slotInfo = audio && audio.sources && audio.sources[sourceSlot];
    var hasAudio = !!(processing ? slotInfo && slotInfo.loaded : audio && audio.loaded);
    this.source = hasAudio ? 'audio' : 'demo';

    if (processing) { this.readheadU = clamp01(num(pacer.progress, 0)); this.readheadSource = 'processing-progress'; } else if (hasAudio && audio.duration > 0) {
      this.readheadU = clamp01(num(audio.currentTime, 0) / audio.duration); this.readheadSource = 'audio-current-time';
    } else { this.readheadU = loop; this.readheadSource = 'demo-phase'; }
    this.outputGain = hasAudio ? clamp(num(audio.outputGain, 1), 0, 2) : 1;

    var music = readScore(phi);
    var reacting = processing || !hasAudio || !!(audio && audio.playing);
    var gain = active ? 1 : (hasAudio ? Math.min(1.3, Math.sqrt(this.outputGain)) : 1);
    var m = reacting ? music : ZERO_MUSIC;
    this.response = reacting ? clamp01(Math.max(num(m.level, 0), num(m.bass, 0), num(m.mid, 0), num(m.air, 0), num(m.accent, 0)) * gain) : 0;
    var levels = reacting ? this._stringLevels(audio, hasAudio, processing, pacer, music) : [0, 0, 0];
    var stringLevel = Math.max(levels[0], levels[1], levels[2]);

    var I = overlayVisibility({
      loop: loop, processing: processing, demo: processing && pacer.demo, elapsed: processing ? num(pacer.elapsed, 0) : 0,
      duration: processing ? num(pacer.duration, 36) : 0, hasAudio: hasAudio, mode: mode, share: share
    });
    this.processingOverlayFade = processing ? I : 1;
    var musicVals = { level: num(m.level, 0), bass: num(m.bass, 0), mid: num(m.mid, 0), air: num(m.air, 0), accent: num(m.accent, 0) };
    var st = strengths({
      mode: mode, visibility: I, music: musicVals, share: share, energy: energy, response: this.response,
      activation: clamp01(num(this.activation, 0)), flash: clamp01(num(this.playbackFlash, 0)), reacting: reacting,
      stringLevel: stringLevel, reducedMotion: this.reducedMotion
    });
    this.frontStrength = st.front;
    this.masterPlayedGlow = st.masterPlayedGlow;
    this.ribbonStrength = st.ribbon;
    this.bodyPulse = st.bodyPulse;

    var dpr = this._dpr;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    if (!g.paths.bars) return;

    var head = g.pad + this.readheadU * g.usable;
    var behind = Math.max(22, 0.19 * g.usable) * (1 + 0.12 * clamp01(num(music.width, 0)));
    var ahead = Math.max(4, 0.023 * g.usable);
    var front = clamp01(st.front);
    var psi = processing ? num(pacer.elapsed, 0) / 12 * TAU : phi;

    // (1) the analysis grid lit behind the read head
    if (active && front > 0) {
      var lg = ctx.createLinearGradient(head - behind, 0, head + ahead, 0);
      var at = behind / (behind + ahead);
      lg.addColorStop(0, 'rgba(131,164,241,0)');
      lg.addColorStop(at * 0.45, 'rgba(131,164,241,0.2)');
      lg.addColorStop(at * 0.8, 'rgba(167,209,255,0.74)');
      lg.addColorStop(at, 'rgba(220,242,255,1)');
      lg.addColorStop(1, 'rgba(220,242,255,0)');
      ctx.save();
      ctx.beginPath(); ctx.rect(head - behind, 0, behind + ahead, g.height); ctx.clip();
      ctx.lineWidth = 0.55; ctx.strokeStyle = lg;
      ctx.globalAlpha = clamp01(front * (0.2 + 0.16 * musicVals.mid));
      ctx.stroke(g.paths.grid);
      ctx.restore();
    }

    // (2) the body
    var amount = playback ? 0.35 + 0.65 * share : 0.7;
    var bands = { accent: musicVals.accent, bass: musicVals.bass, mid: musicVals.mid, air: musicVals.air };
    var kind = variant.body, bodies = root.KestruneWaveBodies, field = root.KestruneContourField;
    var usedTrial = false, usedField = false;
    if (kind && bodies && typeof bodies.draw === 'function') {
      usedTrial = bodies.draw(kind, ctx, g, {
        progress: this.readheadU, amount: amount, response: playback ? this.response : front, time: this.reducedMotion ? 0 : seconds,
        bands: bands, playback: playback, original: mode === 'original', idle: mode === 'idle', masterAmount: share,
        gloss: st.masterPlayedGlow, energy: energy, scanning: active
      }) === true;
    }
    if (!usedTrial && field && typeof field.draw === 'function') {
      try {
        field.draw(ctx, g, amount, this.readheadU, playback ? this.response : (active ? front : 0),
          this.reducedMotion ? 0 : seconds, bands, active);
        usedField = true;
      } catch (e) { usedField = false; }
    }
    if (!usedTrial && !usedField) {
      ctx.save();
      ctx.globalAlpha = 1; ctx.fillStyle = g.gradients.body; ctx.fill(g.paths.body);
      ctx.lineWidth = g.strokeWidth; ctx.strokeStyle = g.gradients.material; ctx.globalAlpha = 0.78; ctx.stroke(g.paths.bars);
      ctx.lineWidth = 0.8; ctx.strokeStyle = g.gradients.charged; ctx.globalAlpha = 0.65;
      ctx.stroke(g.paths.top); ctx.stroke(g.paths.bottom);
      ctx.restore();
    }
    ctx.save();
    ctx.lineWidth = 1; ctx.strokeStyle = g.gradients.baseline; ctx.globalAlpha = 1;
    ctx.beginPath(); ctx.moveTo(g.pad, g.middle); ctx.lineTo(g.pad + g.usable, g.middle); ctx.stroke();
    ctx.restore();

    // (3) body pulse on the body's edges
    if (st.bodyPulse > 0) {
      var t = clamp01(1.5 * st.bodyPulse);
      var edges = usedTrial && typeof bodies.edges === 'function' ? bodies.edges(kind, g) : { top: g.paths.top, bottom: g.paths.bottom };
      ctx.save();
      ctx.lineJoin = 'round'; ctx.lineCap = 'round';
      [[g.gradients.violet, 1.4 + 6.8 * t, 0.11 * t], [g.gradients.violet, 0.9 + 2.5 * t, 0.31 * t], [g.gradients.blue, 0.85, 0.44 * t]].forEach(function (s) {
        ctx.strokeStyle = s[0]; ctx.lineWidth = s[1]; ctx.globalAlpha = clamp01(s[2]);
        ctx.stroke(edges.top); ctx.stroke(edges.bottom);
      });
      ctx.restore();
    }

    // (4) markers, traces and gauges inside the scan window
    if (active && front > 0) {
      ctx.save();
      ctx.beginPath(); ctx.rect(head - behind, 0, behind + ahead, g.height); ctx.clip();
      ctx.lineWidth = 0.7;
      ctx.strokeStyle = '#e9dcff'; ctx.fillStyle = '#e9dcff';
      ctx.globalAlpha = clamp01(front * (0.35 + 0.49 * musicVals.air)); ctx.stroke(g.paths.markersTop);
      ctx.strokeStyle = '#cfe6ff'; ctx.fillStyle = '#cfe6ff';
      ctx.globalAlpha = clamp01(front * (0.33 + 0.51 * musicVals.bass)); ctx.stroke(g.paths.markersBottom);
      ctx.restore();
      ctx.save();
      ctx.beginPath(); ctx.rect(g.pad, 0, Math.max(0, head - g.pad), g.height); ctx.clip();
      var lifts = [musicVals.air, musicVals.bass];
      for (var k = 0; k < 2; k++) {
        var lift = g.height * (0.035 + 0.035 * lifts[k] + 0.009 * (0.5 + 0.5 * Math.sin(psi + 0.55 * k)));
        ctx.save();
        ctx.translate(0, k === 0 ? -lift : lift);
        ctx.lineWidth = 0.6; ctx.strokeStyle = g.gradients.spectrum;
        ctx.globalAlpha = clamp01(front * (0.3 + 0.4 * lifts[k]));
        ctx.stroke(k === 0 ? g.paths.traceTop : g.paths.traceBottom);
        ctx.fillStyle = k === 0 ? '#f1e6ff' : '#d5eaff';
        ctx.fill(k === 0 ? g.paths.traceDots : g.paths.traceDotsBottom);
        ctx.restore();
      }
      ctx.restore();
      var gaugeLength = Math.min(42, 0.052 * g.usable);
      var gaugeValues = [musicVals.air, musicVals.mid, musicVals.bass];
      ctx.save();
      ctx.lineCap = 'round'; ctx.lineWidth = 1.4;
      for (var q = 0; q < 3; q++) {
        var drift = (psi / TAU * (1 + 0.37 * q) + 0.31 * q) % 1;
        var gx = head - behind + drift * (behind - gaugeLength);
        var gy = g.middle + (q - 1) * g.scale * 0.42;
        ctx.globalAlpha = clamp01(front * 0.22);
        ctx.strokeStyle = GAUGE_COLOURS[q];
        ctx.beginPath(); ctx.moveTo(gx, gy); ctx.lineTo(gx + gaugeLength, gy); ctx.stroke();
        ctx.globalAlpha = clamp01(front * (0.5 + 0.4 * gaugeValues[q]));
        ctx.beginPath(); ctx.moveTo(gx, gy); ctx.lineTo(gx + gaugeLength * clamp01(gaugeValues[q]), gy); ctx.stroke();
      }
      ctx.restore();
    }

    // (5) strings
    if (st.ribbon > 0) this._drawStrings(ctx, g, phi, levels, st.ribbon, usedField && this.response > 0 ? field : null);

    // (6) readouts
    var sonic = root.KestruneSonicAnalysis;
    if (active && sonic && typeof sonic.draw === 'function') {
      sonic.draw(ctx, g, {
        phase: phi, amount: I * energy, readheadU: this.readheadU, score: music, processingState: processing ? pacer : null,
        hasSource: !!(audio && audio.sources && audio.sources.original && audio.sources.original.loaded),
        sourceDuration: audio && audio.sources && audio.sources.original ? num(audio.sources.original.duration, 0) : 0,
        sourceTime: processing ? num(music.sourceTime, num(pacer.sourceTime, 0)) : num(audio && audio.sourceTime, 0),
        peakRate: audio && audio.sources && audio.sources.original ? num(audio.sources.original.peakRate, 0) : 0,
        seconds: seconds
      });
    }

    // (7) read head
    if (mode !== 'idle') {
      var ht = active ? 0.54 * energy : mix(0.38, 0.64, share);
      var alpha = clamp01(I * (ht + 0.43 * st.K));
      if (active || this.response > 0) alpha *= 0.24;
      if (alpha > 0) {
        ctx.save();
        ctx.globalAlpha = alpha; ctx.fillStyle = g.gradients.head;
        ctx.fillRect(head - 0.45, 0.075 * g.height, 0.9, 0.775 * g.height);
        ctx.restore();
      }
    }
  };

  KestruneTrack.prototype._drawStrings = function (ctx, g, phi, levels, strength, field) {
    var pts = g.strings, ys = this._stringY, reduced = this.reducedMotion;
    var paths = [];
    for (var k = 0; k < 3; k++) {
      var width = 2.1 * (k === 0 ? 1.95 : 1), y = ys[k];
      var p = path();
      for (var s = 0; s < STRING_POINTS; s++) {
        var a = pts[s];
        var d = g.scale * a.edge * a.signal * stringOffset(k, a, phi, reduced);
        var room = (d >= 0 ? a.roomUp : a.roomDown) - (width / 2 + 1);
        d = limitDisplacement(d, room > 0 ? room : 0);
        y[s] = g.middle - d;
        if (s) p.lineTo(a.x, y[s]); else p.moveTo(a.x, y[s]);
      }
      paths.push(p);
    }
    var grads = g.gradients;
    function strokeAll(c, boost) {
      c.save();
      c.lineJoin = 'round'; c.lineCap = 'round';
      for (var k = 0; k < 3; k++) {
        var width = 2.1 * (k === 0 ? 1.95 : 1), level = clamp01(levels[k]);
        c.globalCompositeOperation = 'lighter';
        c.strokeStyle = STRING_GLOW[k]; c.lineWidth = width + 5;
        c.globalAlpha = clamp01(0.035 * strength * level * boost); c.stroke(paths[k]);
        c.globalCompositeOperation = 'source-over';
        c.strokeStyle = '#171027'; c.lineWidth = width + 0.7;
        c.globalAlpha = clamp01(0.52 * strength); c.stroke(paths[k]);
        c.strokeStyle = k === 0 ? grads.violet : grads.blue; c.lineWidth = width;
        c.globalAlpha = clamp01(strength * (0.36 + 0.6 * level) * boost); c.stroke(paths[k]);
        c.strokeStyle = STRING_HIGHLIGHT[k]; c.lineWidth = 0.58 * width;
        c.globalAlpha = clamp01(strength * (0.14 + 0.42 * level) * boost); c.stroke(paths[k]);
      }
      c.restore();
    }
    strokeAll(ctx, 1);
    if (field && typeof field.beginHeadLight === 'function') {
      try {
        var hc = field.beginHeadLight(g, this.readheadU);
        strokeAll(hc, 1.6);
        field.endHeadLight(ctx, g);
      } catch (e) { /* the head light is decoration */ }
    }
  };

  KestruneTrack.prototype.getStatus = function () {
    var g = this._geometry;
    var sonic = root.KestruneSonicAnalysis;
    return {
      mode: this.presentationMode,
      source: this.source,
      readheadSource: this.readheadSource,
      readheadU: this.readheadU,
      response: this.response,
      outputGain: this.outputGain,
      frontStrength: this.frontStrength,
      masterPlayedGlow: this.masterPlayedGlow,
      ribbonStrength: this.ribbonStrength,
      bodyPulse: this.bodyPulse,
      processingOverlayFade: this.processingOverlayFade,
      hasWaveform: this.hasWaveform,
      waveformScale: g ? g.scale : null,
      waveformRevision: this.waveformRevision,
      geometryRevision: this.geometryRevision,
      body: variant.body || 'contour',
      readouts: sonic && typeof sonic.getStatus === 'function' ? sonic.getStatus() : null
    };
  };

  KestruneTrack.prototype.destroy = function () {
    if (this._destroyed) return;
    this._destroyed = true;
    if (this._observer) this._observer.disconnect();
    else if (root.removeEventListener) root.removeEventListener('resize', this._onResize);
    if (this._unwatchDensity) this._unwatchDensity();
    this.ctx.setTransform(1, 0, 0, 1, 0, 0);
    this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
  };

  KestruneTrack.LOOP_SECONDS = LOOP_SECONDS;
  KestruneTrack.shapes = Object.freeze({
    POINTS: POINTS,
    STRING_POINTS: STRING_POINTS,
    generator: generator,
    example: function () { return EXAMPLE; },
    normaliseWaveform: normaliseWaveform,
    layout: layout,
    geometry: geometryNumbers,
    stringPoints: stringPoints,
    stringWeights: stringWeights,
    stringOffset: stringOffset,
    limitDisplacement: limitDisplacement,
    overlayVisibility: overlayVisibility,
    strengths: strengths,
    fade: fade
  });

  root.KestruneTrack = KestruneTrack;
  root.KestruneWaveVariant = variant;
})(typeof window !== 'undefined' ? window : globalThis);
