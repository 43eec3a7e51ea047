/*
 * KestruneEngine: the animated disc of the studio. One animation-frame loop
 * moves the disc between its modes (standby, working, original, master),
 * plays its reveals and composes the layer modules in a fixed order in a
 * square design space of 900 units across the canvas's smaller side.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var LOOP_SECONDS = 12;
  var ENERGY = Object.freeze({ idle: 0, original: 0.62, active: 1, master: 1 });
  var MODES = Object.keys(ENERGY);
  var DURATION = { master: 1.9, original: 1.35 };
  var IGNITION_SECONDS = 0.82, REVEAL_SECONDS = 1.9, RELEASE_SECONDS = 0.7;
  var DESIGN = 900;
  // Logo shadow atlases (WebKit only) are mixed from these steps; the ones
  // for the energies a disc rests at or crosses most are made on every resize
  // and kept, the others are made while a transition needs them.
  var SHADOW_STEPS = Object.freeze([0, 0.25, 0.5, 0.62, 0.75, 1]);
  var SHADOW_KEPT = Object.freeze([0, 0.5, 0.62, 1]);
  var LOGO_STROKES = ['M24 18v28', 'M24 33l14-15', 'M28 29l11 17'];
  var LOGO_SEGMENTS = [[24, 18, 24, 46], [24, 33, 38, 18], [28, 29, 39, 46]];
  var LOGO_WIDTHS = [2.6, 1.5, 1.5], LOGO_ALPHAS = [1, 1, 0.75];
  var LOGO_STOPS = [[0, 126, 48, 211], [0.21, 195, 149, 250], [0.43, 252, 246, 255], [0.57, 236, 237, 255], [0.74, 183, 214, 255], [1, 67, 140, 244]];
  // dip end, peak, fall start, fall end, dip depth, peak
  var KICKS = {
    energy: [0.18, 0.34, 0.46, 1.32, 0.02, 0.04],
    plasma: [0.23, 0.37, 0.44, 1.36, 0.018, 0.052],
    magnetic: [0.77, 1.02, 1.08, 1.82, 0.016, 0.049],
    crystal: [0.55, 0.94, 1.02, 1.78, 0.008, 0.037]
  };
  var REST_FRAME = Object.freeze({ strength: 0, kick: 0, charge: 0, wave: 0, radius: 112, impact: 0 });

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function S(x) { x = clamp01(x); return x * x * (3 - 2 * x); }
  function lerp(a, b, t) { return a + (b - a) * t; }

  function phaseAt(seconds) {
    var s = Number(seconds);
    if (!isFinite(s)) s = 0;
    return TAU * (((s % LOOP_SECONDS) + LOOP_SECONDS) % LOOP_SECONDS) / LOOP_SECONDS;
  }

  // Progress along a transition into `mode` at fraction e of its duration.
  function transitionCurve(mode, e, awakening) {
    e = clamp01(e);
    if (mode === 'active' && awakening) {
      if (e < 0.09) return 0.035 * S(e / 0.09);
      if (e < 0.34) { var u = 1 - (e - 0.09) / 0.25; return 0.035 + 0.875 * (1 - u * u * u); }
      return 0.91 + 0.09 * S((e - 0.34) / 0.66);
    }
    if (mode === 'master') {
      if (e < 0.1) return 0.035 * S(e / 0.1);
      if (e < 0.38) return 0.035 + 0.905 * S((e - 0.1) / 0.28);
      return 0.94 + 0.06 * S((e - 0.38) / 0.62);
    }
    return S(e);
  }

  function transitionSeconds(mode) { return DURATION[mode] || 1.2; }

  function dipRiseFall(t, k) {
    if (t < k[0]) return -k[4] * S(t / k[0]);
    if (t < k[1]) return -k[4] + (k[5] + k[4]) * S((t - k[0]) / (k[1] - k[0]));
    if (t < k[2]) return k[5];
    return k[5] * (1 - S((t - k[2]) / (k[3] - k[2])));
  }

  // The reveal frame at t seconds into a reveal of the given variant.
  function revealFrame(t, variant) {
    t = Math.min(REVEAL_SECONDS, Math.max(0, Number(t) || 0));
    var charge = 0.95 * S(t / 0.16) * (1 - S((t - 0.36) / 0.14));
    var wave = S((t - 0.08) / 0.16) * (1 - S((t - 1.02) / 0.16));
    var impact = S((t - 0.7) / 0.34) * (1 - S((t - 1.12) / 0.56));
    var radius = 112 + 112.5 * S((t - 0.48) / 0.56);
    var strength = Math.max(0.24 * charge, wave, impact);
    var kick;
    if (variant === 'portal') {
      strength = S(t / 0.15) * (1 - S((t - 0.94) / 0.96));
      kick = 0.047 * S((t - 0.13) / 0.51) * (1 - S((t - 0.79) / 1.08));
    } else {
      kick = dipRiseFall(t, KICKS[variant] || KICKS.energy);
    }
    return { strength: strength, kick: kick || 0, charge: charge, wave: wave, radius: radius, impact: impact };
  }

  function releaseFrame(from, t) {
    var k = 1 - S(Math.min(1, t / RELEASE_SECONDS));
    return { strength: from.strength * k, kick: from.kick * k, charge: from.charge * k, wave: from.wave * k, radius: from.radius, impact: from.impact * k };
  }

  // Backing pixels per CSS pixel for a device ratio.
  function backingRatio(deviceRatio) {
    var d = Number(deviceRatio) > 0 ? Number(deviceRatio) : 1;
    var pr = Math.min(d, 2);
    return d > pr ? Math.min(d, 1.15 * pr) : pr;
  }

  function settledWeights(mode, energy) {
    var w = { idle: 0, original: 0, active: 0, master: 0 };
    if (mode === 'idle' || mode === 'active') { w.idle = 1 - energy; w.active = energy; } else w[mode] = 1;
    return w;
  }

  function mixWeights(a, b, h) {
    return { idle: lerp(a.idle, b.idle, h), original: lerp(a.original, b.original, h), active: lerp(a.active, b.active, h), master: lerp(a.master, b.master, h) };
  }

  function effect(name) { var fx = root.KestruneEffects; return !fx || fx.enabled(name); }
  function tools() { return root.KestruneCanvas || null; }
  // Page flags for the cheaper drawings: an explicit true or false holds;
  // unset, they are on in WebKit, whose 2D canvas draws in software here.
  function pageFlag(name) {
    var v = root[name];
    if (v === undefined || v === null) { var t = tools(); return !!(t && t.webKit); }
    return v !== false && v !== 'false' && v !== 0 && v !== '0';
  }
  function source(c) { var t = tools(); return t && t.imageSource ? t.imageSource(c) : c; }
  function register(c) { var t = tools(); if (t && t.cacheImage) t.cacheImage(c); return c; }
  function canvasOf(w, h) { var c = root.document.createElement('canvas'); c.width = Math.max(1, Math.round(w)); c.height = Math.max(1, Math.round(h || w)); return c; }
  function now() { return root.performance && root.performance.now ? root.performance.now() : Date.now(); }
  function rgba(r, g, b, a) { return 'rgba(' + Math.round(r) + ',' + Math.round(g) + ',' + Math.round(b) + ',' + (+clamp01(a).toFixed(4)) + ')'; }

  function reducedPreference() {
    try {
      if (new URLSearchParams(root.location.search).get('motion') === 'reduce') return true;
      return !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
    } catch (e) { return false; }
  }

  function glow(px, colour, ice) {
    var c = canvasOf(px), g = c.getContext('2d'), r = px / 2;
    var grad = g.createRadialGradient(r, r, 0, r, r, r);
    grad.addColorStop(0, ice ? 'rgba(185,210,255,1)' : rgba(colour[0], colour[1], colour[2], 1));
    grad.addColorStop(0.12, rgba(colour[0], colour[1], colour[2], 0.62));
    grad.addColorStop(0.4, rgba(colour[0], colour[1], colour[2], 0.18));
    grad.addColorStop(1, rgba(colour[0], colour[1], colour[2], 0));
    g.fillStyle = grad; g.fillRect(0, 0, px, px);
    return register(c);
  }

  var VIOLET = [156, 79, 255], BLUE = [56, 135, 255], ICE = [185, 210, 255];

  // The logo strokes' gradient (logo units), lit toward white by 0.2 c.
  function logoGradient(g, c) {
    var grad = g.createLinearGradient(24, 46, 39, 18), k = 0.2 * c;
    LOGO_STOPS.forEach(function (s) {
      grad.addColorStop(s[0], rgba(s[1] + (245 - s[1]) * k, s[2] + (241 - s[2]) * k, s[3] + (255 - s[3]) * k, 1));
    });
    return grad;
  }

  function KestruneEngine(canvas, options) {
    var o = options || {};
    var t = tools();
    var ctx = null;
    try { ctx = t && t.context2D ? t.context2D(canvas, { alpha: true }) : canvas.getContext('2d', { alpha: true }); } catch (e) { ctx = null; }
    if (!ctx) throw new Error('Canvas 2D is not supported.');
    if (o.mode !== undefined && MODES.indexOf(o.mode) < 0) throw new RangeError('Unknown animation mode.');
    this.canvas = canvas;
    this.ctx = ctx;
    this.mode = o.mode || 'idle';
    this.energy = ENERGY[this.mode];
    this.weights = settledWeights(this.mode, this.energy);
    this.modeBlend = null;
    this.transitionVariant = o.transitionVariant || 'energy';
    this.playbackOutro = o.playbackOutro || null;
    this.previewTransition = !!o.previewTransition;
    this.maxFPS = Number(o.maxFPS) > 0 ? Number(o.maxFPS) : 0;
    this.onRender = typeof o.onRender === 'function' ? o.onRender : null;
    this.analysisRenderer = o.analysisRenderer || null;
    this.reducedMotion = o.reducedMotion === undefined ? reducedPreference() : !!o.reducedMotion;
    this.masterAmount = this.weights.master; this.originalAmount = this.weights.original;
    this.scannerAmount = 0; this.playbackFlash = 0; this.forwardScale = 1; this.depthPulse = 0; this.projectedDepth = 0;
    this.time = 0; this.lastTime = null; this.running = false; this.renderEnabled = true;
    this.lastCoreMs = 0; this.lastWaveMs = 0; this.lastFrameMs = 0; this.detail = 68;
    this.transition = null; this.ignition = null; this.masteringReveal = null; this.playbackReveal = null;
    this._ratio = 1; this._device = Number(root.devicePixelRatio) || 1; this._due = 0; this._raf = 0;
    this._cache = {}; this._gpu = null; this._plasma = null; this._mixer = null; this._atlases = new Map();
    this._strands = null;
    this._frame = this._frame.bind(this);
    var variants = root.KestruneTransitionVariants;
    this._variant = variants && variants[this.transitionVariant] ? variants[this.transitionVariant] : null;
    if (this._variant && typeof this._variant.prepare === 'function') { try { this._variant.prepare(); } catch (e) { this._variant = null; } }
    var self = this;
    this._unwatch = [];
    if (typeof root.ResizeObserver === 'function') {
      var ro = new root.ResizeObserver(function () { self.resize(!self.running); });
      ro.observe(canvas);
      this._unwatch.push(function () { ro.disconnect(); });
    }
    if (t && t.observeDensity) this._unwatch.push(t.observeDensity(function () { self.resize(!self.running); }));
    if (root.document && root.document.addEventListener) {
      var onVisibility = function () {
        if (root.document.hidden) { self._cancel(); return; }
        self.lastTime = null;
        if (self.running) self._request();
      };
      root.document.addEventListener('visibilitychange', onVisibility);
      this._unwatch.push(function () { root.document.removeEventListener('visibilitychange', onVisibility); });
    }
    this.resize(false);
    if (o.autoplay !== false && !this.reducedMotion) this.play();
    else this.renderAt(this.time, this.energy);
  }

  var P = KestruneEngine.prototype;

  P._request = function () {
    if (this._raf || !this.running || (root.document && root.document.hidden)) return;
    this._raf = root.requestAnimationFrame(this._frame);
  };

  P._cancel = function () {
    if (this._raf && root.cancelAnimationFrame) root.cancelAnimationFrame(this._raf);
    this._raf = 0;
  };

  P._frame = function (stamp) {
    this._raf = 0;
    if (!this.running) return;
    this._request();
    if (this.maxFPS > 0) {
      var interval = 1000 / this.maxFPS;
      if (this._due && stamp < this._due - 0.25) return;
      this._due = Math.max(this._due + interval, stamp + interval / 2);
    }
    var device = Number(root.devicePixelRatio) || 1;
    if (device !== this._device) this.resize(false);
    var dt = this.lastTime === null ? 0 : Math.min((stamp - this.lastTime) / 1000, 0.1);
    this.lastTime = stamp;
    var started = now();
    this.advance(dt);
    this.renderAt(this.time, this.energy);
    var t = tools();
    if (t && t.measureFrames) {
      t.recordFrame(stamp, now() - started, this.mode, {
        transition: !!this.transition, core: this.lastCoreMs, wave: this.lastWaveMs,
        coreStatus: root.KestruneCoreField ? root.KestruneCoreField.getStatus() : null
      });
    }
  };

  P.play = function () {
    if (this.running) return;
    this.running = true;
    this.lastTime = null;
    this._due = 0;
    this._request();
  };

  P.pause = function () {
    this.running = false;
    this._cancel();
  };

  P.resize = function (render) {
    var c = this.canvas;
    var rect = c.getBoundingClientRect ? c.getBoundingClientRect() : { width: c.clientWidth, height: c.clientHeight };
    var w = rect.width, h = rect.height;
    this._device = Number(root.devicePixelRatio) || 1;
    var ratio = backingRatio(this._device);
    if (w > 0 && h > 0) {
      var pw = Math.max(1, Math.round(w * ratio)), ph = Math.max(1, Math.round(h * ratio));
      if (c.width !== pw) c.width = pw;
      if (c.height !== ph) c.height = ph;
      this._ratio = ratio;
      this._cssWidth = w; this._cssHeight = h;
    }
    var lp = 1;
    try { lp = parseFloat(root.getComputedStyle(root.document.documentElement).getPropertyValue('--lp-scale')) || 1; } catch (e) { lp = 1; }
    this.detail = (this._cssWidth || c.width) * lp < 500 ? 48 : 68;
    var scale = Math.min(c.width, c.height) / DESIGN;
    if (scale !== this._scale) {
      this._scale = scale;
      this._cache = {};
      this._strands = null;
      this._atlases.clear();
      if (root.KestruneVinyl) { root.KestruneVinyl.setPixelScale(scale * 0.98); root.KestruneVinyl.prepare(); }
      if (root.KestruneMasterFinish) root.KestruneMasterFinish.prepare();
      if (root.KestruneCoreField) { this.ctx.setTransform(scale, 0, 0, scale, c.width / 2, c.height / 2); root.KestruneCoreField.prepare(this.ctx); }
      this._prepareGlows();
      if (tools() && tools().webKit) SHADOW_KEPT.forEach(function (e) { this._atlas(e); }, this);
    }
    if (this._gpu) this._gpu.place();
    if (render !== false) this.renderAt(this.time, this.energy);
  };

  P._prepareGlows = function () {
    var s = this._scale;
    var cache = this._cache;
    cache.violet = glow(Math.ceil(660 * s), VIOLET);
    cache.blue = glow(Math.ceil(640 * s), BLUE);
    cache.response = [glow(Math.ceil(306 * s), BLUE), glow(Math.ceil(306 * s), VIOLET)];
    cache.logoViolet = glow(Math.ceil(188 * s), VIOLET);
    cache.logoIce = glow(Math.ceil(64 * s), ICE, true);
    cache.logoGlow = this._logoGlow();
  };

  // The logo's glow: its strokes blurred by 2.2 and by 0.65 (logo units),
  // the two added into one image made once per size.
  var LOGO_GLOW_REACH = 24;
  P._logoGlow = function () {
    var t = tools(), paths = this._logoPaths();
    if (!t || typeof t.blurredCanvas !== 'function' || !paths.length) return null;
    var size = Math.max(8, Math.ceil(2 * LOGO_GLOW_REACH * 4.45 * this._scale)), k = size / (2 * LOGO_GLOW_REACH);
    var strokes = canvasOf(size), g = strokes.getContext('2d');
    g.setTransform(k, 0, 0, k, size / 2 - 32 * k, size / 2 - 32 * k);
    g.lineCap = 'round'; g.lineJoin = 'round';
    g.strokeStyle = logoGradient(g, 0);
    paths.forEach(function (p, i) { g.globalAlpha = LOGO_ALPHAS[i]; g.lineWidth = p.width; g.stroke(p.path); });
    var out = canvasOf(size), o = out.getContext('2d');
    o.globalCompositeOperation = 'lighter';
    [2.2, 0.65].forEach(function (blur) { o.drawImage(t.blurredCanvas(strokes, blur * k), 0, 0); });
    return register(out);
  };

  // ------------------------------------------------------------- modes

  P.setMode = function (mode, instant) {
    if (MODES.indexOf(mode) < 0) throw new RangeError('Unknown animation mode.');
    var motion = !this.reducedMotion && this.running;
    var prev = this.mode;
    if (mode === prev && !this.transition) return;
    if (instant || !motion || mode === 'idle' || mode === 'active') this.playbackReveal = null;
    else if (mode === 'master' && prev !== 'master') this.playbackReveal = { elapsed: 0, releasing: false, from: null, fromFrame: null, variantElapsed: 0 };
    else if (mode === 'original' && this.playbackReveal && !this.playbackReveal.releasing) {
      var frame = this._playbackFrame();
      this.playbackReveal = { elapsed: 0, releasing: true, from: this.playbackReveal.elapsed, fromFrame: frame, variantElapsed: this.playbackReveal.variantElapsed };
    }
    if (mode === 'active' && !instant && motion) {
      this.ignition = { elapsed: 0 };
      this.masteringReveal = effect('awakening') ? { elapsed: 0 } : null;
    } else { this.ignition = null; this.masteringReveal = null; }
    var fromWeights = this.currentWeights();
    this.mode = mode;
    if (instant || !motion) {
      this.transition = null;
      this.modeBlend = null;
      this.energy = ENERGY[mode];
      this.weights = settledWeights(mode, this.energy);
      this.renderAt(this.time, this.energy);
      return;
    }
    this.transition = {
      from: prev, to: mode, elapsed: 0, duration: transitionSeconds(mode),
      fromWeights: fromWeights, toWeights: settledWeights(mode, ENERGY[mode]), fromEnergy: this.energy
    };
    this.modeBlend = 0;
  };

  // True once no mode change, ignition or reveal is under way: the disc
  // then only turns in the mode it rests in.
  P.settled = function () {
    return !this.transition && !this.ignition && !this.masteringReveal && !this.playbackReveal;
  };

  P.currentWeights = function () {
    return { idle: this.weights.idle, original: this.weights.original, active: this.weights.active, master: this.weights.master };
  };

  P.activatePlayback = function () {
    if (this.mode !== 'master' || !this.running || this.reducedMotion) return;
    this.playbackReveal = { elapsed: 0, releasing: false, from: null, fromFrame: null, variantElapsed: 0 };
  };

  P.advance = function (dt) {
    dt = Number(dt) > 0 ? Math.min(Number(dt), 1e6) : 0;
    this.time = (((this.time + dt) % LOOP_SECONDS) + LOOP_SECONDS) % LOOP_SECONDS;
    if (this.mode === 'active' && root.KestruneProcessing && dt > 0) root.KestruneProcessing.advance(dt);
    if (this.ignition && (this.ignition.elapsed += dt) >= IGNITION_SECONDS) this.ignition = null;
    if (this.masteringReveal && (this.masteringReveal.elapsed += dt) >= REVEAL_SECONDS) this.masteringReveal = null;
    var pr = this.playbackReveal;
    if (pr) {
      pr.elapsed += dt; pr.variantElapsed += dt;
      if (pr.elapsed >= (pr.releasing ? RELEASE_SECONDS : REVEAL_SECONDS)) this.playbackReveal = null;
    }
    var tr = this.transition;
    if (tr) {
      tr.elapsed += dt;
      var e = Math.min(1, tr.elapsed / tr.duration);
      var h = transitionCurve(tr.to, e, effect('awakening'));
      this.energy = lerp(tr.fromEnergy, ENERGY[tr.to], h);
      this.weights = mixWeights(tr.fromWeights, tr.toWeights, h);
      this.modeBlend = h;
      if (e >= 1) {
        this.transition = null;
        this.modeBlend = null;
        this.energy = ENERGY[tr.to];
        this.weights = settledWeights(tr.to, this.energy);
      }
    } else if (this.mode === 'idle' || this.mode === 'active') {
      this.weights = settledWeights(this.mode, this.energy);
    }
  };

  P.ignitionStrength = function () {
    if (!this.ignition) return 0;
    var a = clamp01(this.ignition.elapsed / IGNITION_SECONDS);
    return Math.sin(Math.PI * a) * Math.exp(-2 * a);
  };

  P._playbackFrame = function () {
    var pr = this.playbackReveal;
    if (!pr) return REST_FRAME;
    if (pr.releasing) return releaseFrame(pr.fromFrame || REST_FRAME, pr.elapsed);
    return revealFrame(pr.elapsed, this.transitionVariant);
  };

  P._masteringFrame = function () {
    return this.masteringReveal ? revealFrame(this.masteringReveal.elapsed, 'energy') : REST_FRAME;
  };

  P.applyDiscFloat = function (phase, amount) {
    var k = clamp01(amount);
    if (!(k > 0)) return;
    this.ctx.translate(0, -9 * Math.sin(2 * phase) * k);
    this.ctx.scale(1, 1 - 0.004 * (1 - Math.cos(2 * phase)) * k);
  };

  // ----------------------------------------------------------- drawings

  // Everything the disc draws lies inside this box (design units): the
  // ambient glows, and the notes, corona and pushed disc within radius 385.
  // Only it is cleared and redrawn, which in software drawing halves the
  // pixels a frame touches on a wide stage.
  var DIRTY = { left: -415, right: 415, top: -385, bottom: 385 };

  P._dirtyRect = function () {
    var s = this._scale, cv = this.canvas, cx = cv.width / 2, cy = cv.height / 2;
    var x0 = Math.max(0, Math.floor(cx + DIRTY.left * s) - 2), y0 = Math.max(0, Math.floor(cy + DIRTY.top * s) - 2);
    var x1 = Math.min(cv.width, Math.ceil(cx + DIRTY.right * s) + 2), y1 = Math.min(cv.height, Math.ceil(cy + DIRTY.bottom * s) + 2);
    return { x: x0, y: y0, w: Math.max(0, x1 - x0), h: Math.max(0, y1 - y0) };
  };

  // The ambient pair, drawn under the design transform and the breathing
  // scale. Unless the page trims it off, the pair is composed once per
  // alpha into one image of the redrawn box and drawn as that image.
  P._ambient = function (r) {
    var ctx = this.ctx, c = this._cache, s = this._scale;
    var va = 0.105 + 0.07 * r, ba = 0.1 + 0.07 * r;
    var trim = root.KestruneTrim;
    if (trim === false || trim === 'false' || trim === 0 || trim === '0') {
      ctx.save();
      ctx.globalCompositeOperation = 'lighter';
      ctx.globalAlpha = va; ctx.drawImage(source(c.violet), -80 - 330, 25 - 330, 660, 660);
      ctx.globalAlpha = ba; ctx.drawImage(source(c.blue), 95 - 320, -20 - 320, 640, 640);
      ctx.restore();
      return;
    }
    var key = va.toFixed(3);
    var box = this._dirtyRect();
    if (!box.w || !box.h) return;
    if (!c.ambient || c.ambientKey !== key) {
      var comp = c.ambient && c.ambient.width === box.w && c.ambient.height === box.h ? c.ambient : canvasOf(box.w, box.h);
      var g = comp.getContext('2d');
      g.clearRect(0, 0, comp.width, comp.height);
      g.globalCompositeOperation = 'lighter';
      var cx = this.canvas.width / 2 - box.x, cy = this.canvas.height / 2 - box.y;
      g.globalAlpha = va; g.drawImage(source(c.violet), cx + (-80 - 330) * s, cy + (25 - 330) * s, 660 * s, 660 * s);
      g.globalAlpha = ba; g.drawImage(source(c.blue), cx + (95 - 320) * s, cy + (-20 - 320) * s, 640 * s, 640 * s);
      c.ambient = comp; c.ambientKey = key;
    }
    // The breathing (at most 1.3 %) moves these soft glows by less than one
    // level of a pixel, so the kept image is copied unscaled, pixel for pixel.
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(c.ambient, box.x, box.y);
    ctx.restore();
  };

  P._filaments = function (phase) {
    var n = this.detail + 24, seg = Math.max(80, 8 * Math.ceil(Math.PI * Math.sqrt(460 * this._scale / 0.36) / 8));
    var strands = [];
    var sweep = 0.3 * Math.sin(phase), rot = 0.035 * Math.sin(phase) - 0.28;
    for (var k = 4, idx = 0; k < n; k += 4, idx++) {
      var v = TAU * k / n, radius = 249 + 16 * Math.cos(v), amp = 7.8 * Math.sin(Math.PI * (radius - 233) / 32), depth = 40 * Math.sin(v);
      var back = [], front = [], cur = null, curFront = null;
      for (var i = 0; i <= seg; i++) {
        var u = TAU * i / seg;
        var rr = radius + amp * (0.72 * Math.sin(3 * u - 2 * phase + sweep) + 0.28 * Math.sin(5 * u + 3 * phase + 0.8));
        var a = u + rot, isFront = 55 * Math.sin(u + 0.2) + depth > 0;
        var x = rr * Math.cos(a), y = rr * Math.sin(a);
        if (isFront !== curFront) {
          if (cur) cur.push(x, y);
          cur = [x, y];
          (isFront ? front : back).push(cur);
          curFront = isFront;
        } else cur.push(x, y);
      }
      var m = 0.5 + 0.5 * Math.cos(v);
      strands.push({ back: back, front: front, wide: idx % 2 === 1, m: m, g: (0.1 + 0.17 * m) * (0.88 + 0.12 * Math.sin(2 * phase + v)) });
    }
    return strands;
  };

  // Strands are stroked in a few bundles of like width and brightness rather
  // than one by one: in software drawing each stroke call costs about as
  // much as its whole path, and the bundles look the same.
  P._strokeFilaments = function (front, alpha, phase) {
    if (!(alpha > 0.001)) return;
    var layer = pageFlag('KestruneFilamentHalfRate') ? this._filamentLayer(front, phase) : null;
    if (!layer) { this._filamentStrokes(this.ctx, front, alpha, phase); return; }
    var ctx = this.ctx, m = ctx.getTransform(), l = this._filaments2[front ? 'front' : 'back'];
    ctx.save();
    ctx.globalAlpha = clamp01(alpha);
    // The layer holds the strands in device pixels as the frame that drew
    // it placed them: under the same transform (a settled playing disc
    // neither breathes nor floats) it is copied pixel for pixel, several
    // times cheaper than a resampled image in software drawing; otherwise it
    // follows the small change since then.
    if (sameMatrix(m, l.m)) ctx.setTransform(1, 0, 0, 1, 0, 0);
    else ctx.setTransform(m.multiply(l.m.inverse()));
    ctx.drawImage(layer, l.ox, l.oy);
    ctx.restore();
  };

  function sameMatrix(a, b) {
    return a.a === b.a && a.b === b.b && a.c === b.c && a.d === b.d && a.e === b.e && a.f === b.f;
  }

  // The strands' own layer (back or front) at full strength, in device
  // pixels around the disc, redrawn every second frame (the back layer on
  // one frame, the front on the next, so no frame redraws both); a frame
  // composes it at its alpha, which is the same sum as stroking at that
  // alpha because the strands add. A single frame drawn while stopped is
  // always fresh.
  var FILAMENT_REACH = 280;
  P._filamentLayer = function (front, phase) {
    var t = tools(), s = this._scale, ctx = this.ctx;
    if (!t || !(s > 0) || typeof ctx.getTransform !== 'function') return null;
    var m = ctx.getTransform();
    if (typeof m.multiply !== 'function' || typeof m.inverse !== 'function') return null;
    var layers = this._filaments2 || (this._filaments2 = {});
    // Room for the breathing and floating disc (a few per cent).
    var key = front ? 'front' : 'back', size = Math.max(1, Math.ceil(2 * FILAMENT_REACH * s * 1.04));
    var l = layers[key];
    if (!l || l.size !== size) {
      var c = canvasOf(size);
      var g = t.context2D(c, { stableGradients: true });
      if (!g) return null;
      l = layers[key] = { canvas: c, g: g, size: size, frame: -Infinity, m: m, ox: 0, oy: 0 };
    }
    var n = this._frameNo, age = n - l.frame;
    if (!this.running || n < l.frame || age >= 2 || (age >= 1 && n % 2 === (front ? 1 : 0))) {
      var lg = l.g, half = Math.floor(size / 2);
      l.ox = Math.floor(m.e) - half; l.oy = Math.floor(m.f) - half; l.m = m;
      lg.setTransform(1, 0, 0, 1, 0, 0);
      lg.globalAlpha = 1;
      lg.globalCompositeOperation = 'source-over';
      lg.clearRect(0, 0, size, size);
      lg.setTransform(m.a, m.b, m.c, m.d, m.e - l.ox, m.f - l.oy);
      lg.globalCompositeOperation = 'lighter';
      this._filamentStrokes(lg, front, 1, phase);
      l.frame = this._frameNo;
    }
    return l.canvas;
  };

  P._filamentStrokes = function (ctx, front, alpha, phase) {
    if (!this._strands || this._strands.phase !== phase) this._strands = { phase: phase, list: this._filaments(phase), bundles: null };
    var st = this._strands, oa = this.originalAmount;
    if (!st.bundles) {
      st.bundles = [];
      var byKey = {};
      st.list.forEach(function (s) {
        var key = (s.wide ? 'w' : 'n') + Math.min(2, Math.floor(s.m * 3));
        var b = byKey[key];
        if (!b) { b = byKey[key] = { wide: s.wide, g: 0, m: 0, n: 0, back: [], front: [] }; st.bundles.push(b); }
        b.g += s.g; b.m += s.m; b.n++;
        b.back.push.apply(b.back, s.back); b.front.push.apply(b.front, s.front);
      });
      st.bundles.forEach(function (b) { b.g /= b.n; b.m /= b.n; });
    }
    var dir = phase - 0.5, dx = Math.cos(dir) * 300, dy = Math.sin(dir) * 300;
    var sweep = ctx.createLinearGradient(-dx, -dy, dx, dy);
    [[0, 172, 112, 249, 0.04], [0.12, 176, 127, 255, 0.1], [0.29, 216, 191, 255, 0.78], [0.46, 158, 159, 242, 0.12],
      [0.57, 137, 174, 255, 0.1], [0.77, 171, 209, 255, 0.65], [1, 111, 159, 245, 0.05]].forEach(function (c) { sweep.addColorStop(c[0], rgba(c[1], c[2], c[3], c[4])); });
    ctx.save();
    ctx.lineJoin = 'round';
    st.bundles.forEach(function (b) {
      var parts = front ? b.front : b.back;
      if (!parts.length) return;
      ctx.beginPath();
      parts.forEach(function (pts) { ctx.moveTo(pts[0], pts[1]); for (var i = 2; i < pts.length; i += 2) ctx.lineTo(pts[i], pts[i + 1]); });
      var g = b.g * (front ? 1 : 0.64);
      var grad = ctx.createLinearGradient(-280, 40, 280, -40);
      grad.addColorStop(0, rgba(164, 67, 255, 1.3 * g)); grad.addColorStop(0.3, rgba(152, 101, 255, g));
      grad.addColorStop(0.65, rgba(98, 109, 255, 0.9 * g)); grad.addColorStop(1, rgba(65, 162, 255, 1.5 * g));
      ctx.globalAlpha = clamp01(alpha);
      ctx.strokeStyle = grad; ctx.lineWidth = b.wide ? 0.9 : 0.55; ctx.stroke();
      var a2 = (0.2 + 0.4 * b.m) * (front ? 1 : 0.5) * (1 - oa) * alpha;
      if (a2 > 0.001) { ctx.globalAlpha = clamp01(a2); ctx.strokeStyle = sweep; ctx.lineWidth = b.wide ? 0.95 : 0.65; ctx.stroke(); }
    });
    ctx.restore();
  };

  P._raisedShadow = function (alpha) {
    if (!(alpha > 0.001)) return;
    var ctx = this.ctx, d = this.projectedDepth, a = clamp01(alpha);
    var cy = 23 + 0.3 * d, outer = 272 + 0.16 * d;
    var g = ctx.createRadialGradient(5, cy, 212, 5, cy, outer);
    [[0, 0.96], [0.24, 0.9], [0.52, 0.54], [0.78, 0.16], [1, 0]].forEach(function (s) { g.addColorStop(s[0], rgba(1, 2, 8, s[1] * a)); });
    ctx.save();
    ctx.globalCompositeOperation = 'source-over';
    ctx.fillStyle = g;
    // Only the ring the shadow shows in is filled: it is clear beyond its
    // outer radius, and the disc's opaque face (never below 0.98 of its 225
    // units) covers it within 215.
    ctx.beginPath();
    ctx.arc(5, cy, outer, 0, TAU);
    if (root.KestruneVinyl) { ctx.moveTo(215, 0); ctx.arc(0, 0, 215, 0, TAU); }
    ctx.fill('evenodd');
    ctx.restore();
  };

  P._outerBoundary = function (alpha) {
    if (!(alpha > 0.001)) return;
    var ctx = this.ctx;
    var g = ctx.createLinearGradient(-265, 0, 265, 0);
    g.addColorStop(0, 'rgba(168,106,255,0.45)'); g.addColorStop(0.5, 'rgba(139,137,227,0.28)'); g.addColorStop(1, 'rgba(89,172,255,0.48)');
    ctx.save();
    ctx.globalAlpha = clamp01(alpha); ctx.strokeStyle = g; ctx.lineWidth = 0.85;
    ctx.beginPath(); ctx.arc(0, 0, 265, 0, TAU); ctx.stroke();
    ctx.restore();
  };

  // The three lights turn with the face and every part of the response
  // (glows, lit edge, lit grooves) is lit by them alone, so the whole
  // response is one picture made at rest at full strength, turned with the
  // face and drawn at the idle weight (it only adds light, so strength
  // scales it).
  P._surfaceResponse = function (phase, amount) {
    if (!(amount > 0.001)) return;
    var vinyl = root.KestruneVinyl, c = this._cache;
    var rot = (vinyl ? vinyl.rotationAt(phase, 0) : -phase) - Math.PI / 2;
    var picture = this._ringImage('responsePicture', 224, function (g) {
      var lights = [[BLUE, 0.5], [VIOLET, 0.12], [BLUE, 0.12]].map(function (l, i) {
        var a = -Math.PI / 2 + i * TAU / 3;
        return { x: 165 * Math.cos(a), y: 165 * Math.sin(a), colour: l[0], intensity: l[1] };
      });
      var radial = function (l) {
        var rg = g.createRadialGradient(l.x, l.y, 0, l.x, l.y, 150);
        rg.addColorStop(0, rgba(160, 180, 255, 0.25 * l.intensity));
        rg.addColorStop(0.4, rgba(l.colour[0], l.colour[1], l.colour[2], 0.12 * l.intensity));
        rg.addColorStop(1, rgba(l.colour[0], l.colour[1], l.colour[2], 0));
        return rg;
      };
      g.beginPath(); g.arc(0, 0, 223, 0, TAU); g.clip();
      lights.forEach(function (l, i) {
        g.globalAlpha = clamp01(0.13 * l.intensity);
        g.drawImage(c.response[i === 1 ? 1 : 0], l.x - 153, l.y - 153, 306, 306);
      });
      g.globalAlpha = 1;
      var grads = lights.map(radial);
      g.lineWidth = 2.2;
      grads.forEach(function (rg) { g.strokeStyle = rg; g.beginPath(); g.arc(0, 0, 222.1, 0, TAU); g.stroke(); });
      if (vinyl) {
        g.lineWidth = 0.75;
        g.strokeStyle = grads[0];
        vinyl.drawGrooves(g, 'all', 'idle-response', grads.slice(1));
      }
    });
    this._drawRing(picture, amount, rot + Math.PI / 2);
  };

  // A ring drawn once into its own canvas at the canvas's pixel density
  // (design units, centred); a frame draws it as one image. In software
  // drawing each full-circle stroke costs about as much as drawing a whole
  // ring image, and a conic stroke several times that.
  P._ringImage = function (key, reach, paint) {
    var c = this._cache;
    if (c[key]) return c[key];
    var t = tools(), s = this._scale, size = Math.max(1, Math.ceil(2 * reach * s));
    // Comet steps are kept within about 32 MB; the oldest goes first.
    if (key.indexOf('comet') === 0) {
      var kept = c.comets || (c.comets = []);
      while (kept.length && kept.length >= Math.max(4, Math.floor(32e6 / (4 * size * size)))) delete c[kept.shift()];
      kept.push(key);
    }
    var cv = canvasOf(size), g = t && t.context2D ? t.context2D(cv, { stableGradients: true }) : cv.getContext('2d');
    if (!g) return null;
    g.setTransform(size / (2 * reach), 0, 0, size / (2 * reach), size / 2, size / 2);
    g.globalCompositeOperation = 'lighter';
    paint(g);
    c[key] = { canvas: register(cv), reach: reach };
    return c[key];
  };

  P._drawRing = function (ring, alpha, rotation) {
    if (!ring || !(alpha > 0.001)) return;
    var ctx = this.ctx;
    ctx.save();
    if (rotation) ctx.rotate(rotation);
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = clamp01(alpha);
    ctx.drawImage(source(ring.canvas), -ring.reach, -ring.reach, 2 * ring.reach, 2 * ring.reach);
    ctx.restore();
  };

  var RING_STROKES = [[44, 0.018], [28, 0.036], [15, 0.065], [7, 0.12], [3, 0.25], [1.05, 0.62]];
  var COMET_STROKES = [[38, 0.055], [22, 0.12], [11, 0.23], [4.5, 0.53], [1.6, 0.98]];
  // Every stroke of the ring shares one gain (at most 1.5: the loop's swell
  // plus the rim), so the ring is kept at that gain and drawn at a fraction.
  var RING_GAIN = 1.5;
  // The comet's widths and strengths follow the rim; it is kept per step of
  // the rim (24 steps: widths move by a third of a pixel between steps).
  var COMET_STEPS = 24;

  P._processingRing = function (phase, amount) {
    if (!(amount > 0.001)) return;
    var ctx = this.ctx, oa = this.originalAmount;
    var rim = root.KestruneScore ? root.KestruneScore.sample(phase, 'rim').rim : 0;
    var ringGradient = function (g, reach) {
      var lg = g.createLinearGradient(-reach, 0, reach, 0);
      lg.addColorStop(0, '#a465ff'); lg.addColorStop(0.5, '#a098ff'); lg.addColorStop(1, '#66b6ff');
      return lg;
    };
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    var base = this._ringImage('ring', 248, function (g) {
      g.strokeStyle = ringGradient(g, 224.5);
      g.beginPath(); g.arc(0, 0, 224.5, 0, TAU);
      RING_STROKES.forEach(function (st) { g.globalAlpha = st[1] * RING_GAIN; g.lineWidth = st[0]; g.stroke(); });
    });
    var k = 0.88 + 0.08 * Math.cos(2 * phase) + (0.46 + 0.08 * oa) * rim;
    this._drawRing(base, k * amount / RING_GAIN, 0);
    if (typeof ctx.createConicGradient === 'function') {
      var step = Math.round(clamp01(rim) * COMET_STEPS) / COMET_STEPS;
      var comet = this._ringImage('comet' + step, 250, function (g) {
        var cg = g.createConicGradient(0, 0, 0);
        for (var i = 0; i <= 64; i++) {
          var sv = Math.exp(5.5 * (Math.cos(TAU * (i / 64 - 0.5)) - 1));
          cg.addColorStop(i / 64, rgba(116 + 116 * sv, 139 + 104 * sv, 255, 0.035 + 0.965 * sv));
        }
        g.strokeStyle = cg;
        g.beginPath(); g.arc(0, 0, 224.5, 0, TAU);
        COMET_STROKES.forEach(function (st) {
          g.lineWidth = st[0] > 8 ? st[0] * (1 + 0.22 * step) : st[0];
          g.globalAlpha = Math.min(1, st[1] * (0.76 + 0.64 * step));
          g.stroke();
        });
      });
      this._drawRing(comet, (1 - 0.55 * oa) * amount, 6 * phase - 1.5 * Math.PI);
    }
    var g = ringGradient(ctx, 224.5);
    ctx.strokeStyle = g;
    ctx.globalAlpha = clamp01((0.3 + 0.3 * rim) * amount);
    ctx.lineWidth = 0.6;
    ctx.beginPath(); ctx.arc(0, 0, 231.5, 0, TAU); ctx.stroke();
    ctx.restore();
  };

  P._ignition = function () {
    if (!this.ignition || effect('awakening')) return;
    var ctx = this.ctx, a = clamp01(this.ignition.elapsed / IGNITION_SECONDS);
    var s = Math.sin(Math.PI * a) * Math.exp(-2 * a);
    if (!(s > 0.001)) return;
    var r = 260 + 58 * (1 - Math.pow(1 - a, 3));
    var g = ctx.createLinearGradient(-r, 0, r, 0);
    g.addColorStop(0, '#b275ff'); g.addColorStop(0.5, '#ddceff'); g.addColorStop(1, '#73bdff');
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    ctx.beginPath(); ctx.arc(0, 0, r, 0, TAU);
    ctx.strokeStyle = g;
    [[21, 0.15], [6, 0.42]].forEach(function (st) { ctx.globalAlpha = clamp01(st[1] * s); ctx.lineWidth = st[0]; ctx.stroke(); });
    ctx.strokeStyle = '#e9e5ff'; ctx.globalAlpha = clamp01(1.7 * s); ctx.lineWidth = 1.8; ctx.stroke();
    ctx.restore();
  };

  P._awakening = function () {
    if (!this.masteringReveal) return;
    var ctx = this.ctx, t = this.masteringReveal.elapsed;
    var s = t < 0.1 ? 0.14 * S(t / 0.1) : t < 0.22 ? 0.14 + 0.86 * S((t - 0.1) / 0.12) : 1 - S((t - 0.22) / 0.6);
    if (!(s > 0.001)) return;
    var x = S((t - 0.08) / 0.38);
    var r = 116 + (224.5 - 116) * x;
    ctx.save();
    ctx.beginPath(); ctx.arc(0, 0, 244, 0, TAU); ctx.arc(0, 0, 112, 0, TAU, true); ctx.clip('evenodd');
    ctx.globalCompositeOperation = 'lighter';
    var vinyl = root.KestruneVinyl;
    if (vinyl) {
      ctx.globalAlpha = clamp01(0.13 * s); ctx.lineWidth = 1;
      if (!vinyl.hasGroovePaint('awakening')) ctx.strokeStyle = '#c9b8ff';
      vinyl.drawGrooves(ctx, 'processing-wide', 'awakening');
    }
    ctx.strokeStyle = '#d9ccff';
    ctx.beginPath(); ctx.arc(0, 0, r, 0, TAU);
    [[46, 0.045], [23, 0.11], [8, 0.28], [1.5, 0.8]].forEach(function (st) { ctx.globalAlpha = clamp01(st[1] * s); ctx.lineWidth = st[0]; ctx.stroke(); });
    ctx.beginPath(); ctx.arc(0, 0, 224.5, 0, TAU);
    [[6, 0.35], [1.05, 0.65]].forEach(function (st) { ctx.globalAlpha = clamp01(st[1] * s * x); ctx.lineWidth = st[0]; ctx.stroke(); });
    ctx.restore();
  };

  P._plasmaImage = function () {
    if (this._cache.plasma) return this._cache.plasma;
    var n = 1024, c = canvasOf(n), g = c.getContext('2d'), img = g.createImageData(n, n), d = img.data;
    var k = 450 / n;
    for (var y = 0; y < n; y++) {
      for (var x = 0; x < n; x++) {
        var ux = (x + 0.5) * k - 225, uy = (y + 0.5) * k - 225, rho = Math.sqrt(ux * ux + uy * uy);
        if (rho < 107.5 || rho > 229) continue;
        var th = Math.atan2(uy, ux);
        var edge = S((rho - 111.5 + 4) / 4) * S((224.5 + 4.5 - rho) / 4.5);
        var a = (0.3 + 0.13 * (0.5 + 0.5 * Math.sin(3 * th + 0.025 * rho + 0.45 * Math.sin(7 * th - 0.012 * rho))) +
          0.065 * Math.pow(0.5 + 0.5 * Math.cos(TAU * rho / 2.5), 7) + 0.025 * Math.pow(Math.max(0, Math.sin(9 * th + 0.055 * rho)), 12)) * edge;
        var h = (ux / 225 + 1) / 2, i = (y * n + x) * 4;
        d[i] = 167 + (33 - 167) * h; d[i + 1] = 51 + (145 - 51) * h; d[i + 2] = 255; d[i + 3] = Math.round(clamp01(a) * 255);
      }
    }
    g.putImageData(img, 0, 0);
    this._cache.plasma = register(c);
    this._cache.plasmaMask = canvasOf(n);
    return c;
  };

  P._playbackReveal = function () {
    if (!this.playbackReveal) return;
    var ctx = this.ctx, f = this._playbackFrame(), pr = this.playbackReveal;
    if (this._variant) {
      var fade = pr.releasing ? 1 - S(Math.min(1, pr.elapsed / RELEASE_SECONDS)) : 1;
      this._variant.draw(ctx, { t: pr.releasing ? pr.from + pr.elapsed : pr.elapsed, fade: fade, phase: phaseAt(this.time), forwardScale: this.forwardScale });
      return;
    }
    if (f.wave > 0.001) {
      var plasma = this._plasmaImage(), drawn = null, t = tools();
      if (t && t.webKit && root.KestrunePlasmaReveal) {
        if (this._plasma === null) this._plasma = root.KestrunePlasmaReveal.create(plasma) || false;
        if (this._plasma && this._plasma.render(f.radius)) drawn = this._plasma.canvas;
      }
      if (!drawn) {
        var mask = this._cache.plasmaMask, g = mask.getContext('2d'), n = mask.width, k = n / 450;
        g.setTransform(1, 0, 0, 1, 0, 0); g.globalCompositeOperation = 'copy'; g.drawImage(source(plasma), 0, 0);
        g.globalCompositeOperation = 'destination-in';
        var rg = g.createRadialGradient(n / 2, n / 2, f.radius * k, n / 2, n / 2, (f.radius + 11) * k);
        rg.addColorStop(0, 'rgba(0,0,0,0)'); rg.addColorStop(1, 'rgba(0,0,0,1)');
        g.fillStyle = rg; g.fillRect(0, 0, n, n); g.globalCompositeOperation = 'source-over';
        drawn = mask;
      }
      ctx.save();
      ctx.beginPath(); ctx.arc(0, 0, 264.25 / this.forwardScale, 0, TAU); ctx.arc(0, 0, 111.5, 0, TAU, true); ctx.clip('evenodd');
      ctx.globalCompositeOperation = 'lighter'; ctx.globalAlpha = clamp01(f.wave);
      ctx.drawImage(drawn, -225, -225, 450, 450);
      ctx.restore();
    }
    if (f.impact > 0.001) {
      var grad = ctx.createLinearGradient(-224.5, 0, 224.5, 0);
      grad.addColorStop(0, '#983cff'); grad.addColorStop(0.33, '#8764ff'); grad.addColorStop(0.66, '#427dff'); grad.addColorStop(1, '#36adff');
      ctx.save(); ctx.globalCompositeOperation = 'lighter'; ctx.strokeStyle = grad;
      ctx.beginPath(); ctx.arc(0, 0, 224.5, 0, TAU);
      [[22, 0.05], [9, 0.12], [3.2, 0.46], [0.85, 0.88]].forEach(function (s) { ctx.globalAlpha = clamp01(s[1] * f.impact); ctx.lineWidth = s[0]; ctx.stroke(); });
      ctx.restore();
    }
  };

  // ------------------------------------------------------------ the logo

  P._logoPaths = function () {
    if (this._cache.logoPaths) return this._cache.logoPaths;
    var list = typeof root.Path2D === 'function' ? LOGO_STROKES.map(function (d, i) {
      var s = LOGO_SEGMENTS[i];
      return { path: new root.Path2D(d), width: LOGO_WIDTHS[i], length: Math.hypot(s[2] - s[0], s[3] - s[1]) };
    }) : [];
    this._cache.logoPaths = list;
    return list;
  };

  // A shadow atlas for a step energy: strokes in the upper left cell, the dot
  // in the lower right, as alpha masks (tinted when drawn).
  P._atlas = function (energy) {
    var key = energy.toFixed(2);
    if (this._atlases.has(key)) return this._atlases.get(key);
    var cell = Math.max(16, Math.ceil(150 * this._scale)), c = canvasOf(2 * cell), g = c.getContext('2d');
    var k = cell / 150 * 4.45, paths = this._logoPaths(), r = energy;
    g.save();
    g.translate(cell / 2, cell / 2); g.scale(k, k); g.translate(-32, -32);
    g.shadowColor = '#000'; g.shadowBlur = 3 + 4 * r; g.shadowOffsetX = 4 * cell; g.strokeStyle = '#000'; g.lineCap = 'round'; g.lineJoin = 'round';
    g.translate(-4 * cell / k, 0);
    paths.forEach(function (p) { g.lineWidth = p.width; g.stroke(p.path); });
    g.restore();
    g.save();
    g.translate(1.5 * cell, 1.5 * cell);
    g.shadowColor = '#000'; g.shadowBlur = 8 + 6 * r; g.shadowOffsetX = 4 * cell; g.fillStyle = '#000';
    g.beginPath(); g.arc(-4 * cell, 0, 20 / 7 * k, 0, TAU); g.fill();
    g.restore();
    var steps = SHADOW_KEPT.indexOf(energy) >= 0;
    var entry = { canvas: register(c), cell: cell, kept: steps };
    this._atlases.set(key, entry);
    return entry;
  };

  P.shadowAtlasEnergies = function () {
    var out = [];
    this._atlases.forEach(function (v, k) { out.push(Number(k)); });
    return out.sort(function (a, b) { return a - b; });
  };

  P._shadowFrame = function (r) {
    var lo = SHADOW_STEPS[0], hi = SHADOW_STEPS[SHADOW_STEPS.length - 1];
    for (var i = 0; i < SHADOW_STEPS.length - 1; i++) {
      if (r >= SHADOW_STEPS[i] && r <= SHADOW_STEPS[i + 1]) { lo = SHADOW_STEPS[i]; hi = SHADOW_STEPS[i + 1]; break; }
    }
    var blend = hi > lo ? (r - lo) / (hi - lo) : 0;
    if (blend < 0.02) return { a: this._atlas(lo), b: null, blend: 0 };
    if (blend > 0.98) return { a: this._atlas(hi), b: null, blend: 0 };
    return { a: this._atlas(lo), b: this._atlas(hi), blend: blend };
  };

  // Atlases made only for a passing transition go once the disc settles.
  P._dropPassingAtlases = function () {
    if (this.transition) return;
    var drop = [];
    this._atlases.forEach(function (v, k) { if (!v.kept) drop.push(k); });
    drop.forEach(function (k) { this._atlases.delete(k); }, this);
  };

  // The frame's atlas depends only on the energy (its steps, blend and
  // tint), so a settled disc mixes it once and then only draws it. It is
  // kept in a 2D canvas of its own: a WebGL canvas may lose its drawing once
  // the page has been painted.
  P._drawShadowAtlas = function (g, r, c, tint) {
    var f = this._shadowFrame(r), cell = f.a.cell, size = 2 * cell;
    var key = size + ':' + r.toFixed(4);
    var cache = this._cache;
    if (cache.shadowKey !== key || !cache.shadowImage) {
      var scratch = cache.shadowScratch;
      if (!scratch || scratch.width !== size) scratch = cache.shadowScratch = canvasOf(size);
      var sg = scratch.getContext('2d'), mixed = false;
      sg.globalAlpha = 1; sg.globalCompositeOperation = 'copy';
      if (f.b && root.KestruneShadowMixer) {
        if (!this._mixer || this._mixer.size !== size) {
          if (this._mixer && this._mixer.m) this._mixer.m.destroy();
          this._mixer = { size: size, m: root.KestruneShadowMixer.create(size) };
        }
        if (this._mixer.m && this._mixer.m.render(f.a.canvas, f.b.canvas, f.blend, tint)) { sg.drawImage(this._mixer.m.canvas, 0, 0); mixed = true; }
      }
      if (!mixed) {
        // 2D: the two steps added, then tinted: each cell's colour is laid
        // over the masks where they are (source-atop keeps the other cells).
        sg.globalAlpha = f.b ? 1 - f.blend : 1; sg.drawImage(source(f.a.canvas), 0, 0);
        if (f.b) { sg.globalCompositeOperation = 'lighter'; sg.globalAlpha = f.blend; sg.drawImage(source(f.b.canvas), 0, 0); }
        sg.globalAlpha = 1; sg.globalCompositeOperation = 'source-atop';
        sg.fillStyle = rgba(tint[0], tint[1], tint[2], 1); sg.fillRect(0, 0, cell, size); sg.fillRect(cell, 0, cell, cell);
        sg.fillStyle = 'rgb(180,167,255)'; sg.fillRect(cell, cell, cell, cell);
      }
      sg.globalCompositeOperation = 'source-over';
      cache.shadowImage = scratch;
      cache.shadowKey = key;
    }
    // Both cells are centred on the logo: the strokes' shadow at the strokes'
    // alpha, the dot's at full strength as its own shadow colour is. Of the
    // dot's cell only its middle is drawn: the dot's radius (12.7 design
    // units) and three sigmas of its blur (at most 14 atlas pixels, sigma 7).
    var dot = Math.min(75, 13 + 21 * 150 / cell), o = cell * (75 - dot) / 150, w = cell * dot / 75;
    g.save();
    g.globalCompositeOperation = 'source-over';
    g.globalAlpha = 0.68 + 0.32 * c;
    g.drawImage(cache.shadowImage, 0, 0, cell, cell, -75, -75, 150, 150);
    g.globalAlpha = 1;
    g.drawImage(cache.shadowImage, cell + o, cell + o, w, w, -dot, -dot, 2 * dot, 2 * dot);
    g.restore();
  };

  P._logo = function (g, phase, r, music) {
    var paths = this._logoPaths();
    if (!paths.length) return;
    var oa = this.originalAmount, ma = this.masterAmount, c = this._cache;
    var d = 1.24 * r + 0.3288 * oa + 0.14 * ma;
    var bass = (oa + ma > 0.001 && this.depthPulse > 0) ? this.depthPulse : music.bass;
    var p = clamp01(0.58 * bass + 0.3 * music.accent + 0.12 * music.level);
    var cc = clamp01(d * p + 0.16 * Math.max(0, 1 - d) * (0.5 - 0.5 * Math.cos(2 * phase)) + 0.55 * this.playbackFlash);
    g.save();
    g.globalCompositeOperation = 'lighter';
    g.globalAlpha = clamp01(0.045 + 0.035 * r + 0.065 * cc);
    g.drawImage(source(c.logoViolet), -94, -94, 188, 188);
    g.restore();
    var tint = [117 + 22 * r, 83 + 20 * r, 218 + 37 * r];
    var webKit = tools() && tools().webKit;
    g.save();
    g.translate(1.6, -3);
    if (webKit) this._drawShadowAtlas(g, r, cc, tint);
    g.scale(4.45, 4.45);
    g.translate(-32, -32);
    g.lineCap = 'round'; g.lineJoin = 'round';
    var grad = logoGradient(g, cc);
    var m = g.getTransform ? g.getTransform() : null, px = m ? Math.sqrt(m.a * m.a + m.b * m.b) / 4.45 : this._scale;
    if (!webKit) { g.shadowColor = rgba(tint[0], tint[1], tint[2], 0.68 + 0.32 * cc); g.shadowBlur = 3 + 4 * r; }
    g.strokeStyle = grad;
    paths.forEach(function (p, i) { g.globalAlpha = LOGO_ALPHAS[i]; g.lineWidth = p.width; g.stroke(p.path); });
    var glowAlpha = Math.min(1, (0.18 + 0.64 * (r + 0.26 * oa) + 0.16 * ma) * cc);
    if (glowAlpha > 0.01 && c.logoGlow) {
      g.shadowBlur = 0; g.shadowColor = 'transparent';
      g.globalCompositeOperation = 'lighter';
      g.globalAlpha = glowAlpha;
      g.drawImage(source(c.logoGlow), 32 - LOGO_GLOW_REACH, 32 - LOGO_GLOW_REACH, 2 * LOGO_GLOW_REACH, 2 * LOGO_GLOW_REACH);
      g.globalCompositeOperation = 'source-over';
    }
    g.globalAlpha = 1;
    if (!webKit) { g.shadowColor = '#b4a7ff'; g.shadowBlur = (8 + 6 * r) * px / Math.max(px, 1e-6); }
    g.fillStyle = '#faf7ff';
    g.beginPath(); g.arc(32, 32, 20 / 7, 0, TAU); g.fill();
    g.restore();
    if (root.KestruneMasterFinish && ma + oa > 0.001) {
      g.save(); g.translate(1.6, -3); g.scale(4.45, 4.45); g.translate(-32, -32);
      root.KestruneMasterFinish.drawLogoFlow(g, phase, ma + 0.5 * oa, music, paths);
      g.restore();
    }
    g.save();
    g.globalCompositeOperation = 'lighter';
    g.globalAlpha = clamp01(0.2 + 0.16 * r + 0.065 * cc);
    var ir = 26 + 3 * cc;
    g.drawImage(source(c.logoIce), -ir, -ir, 2 * ir, 2 * ir);
    g.restore();
  };

  // ------------------------------------------------------------- a frame

  P.renderAt = function (seconds, energy) {
    var started = now();
    var phase = phaseAt(seconds);
    var r = clamp01(energy === undefined ? this.energy : energy);
    var w = this.weights;
    var playback = this.mode === 'original' || this.mode === 'master';
    this.masterAmount = w.master;
    this.originalAmount = w.original;
    var pf = this._playbackFrame();
    this.playbackFlash = pf.strength;
    this.scannerAmount = playback ? 0 : w.active;
    if (!this.renderEnabled || !this._scale) {
      if (this.onRender) this.onRender(seconds, r);
      return;
    }
    this._frameNo = (this._frameNo || 0) + 1;
    var ctx = this.ctx, cv = this.canvas, L = root;
    var music = L.KestruneScore ? L.KestruneScore.sample(phase, 'source') : { level: 0, bass: 0, mid: 0, air: 0, accent: 0, rim: 0 };
    var depth = { amount: 0 }, proj = { depth: 0, scale: 1 };
    if (!this.previewTransition && L.KestrunePlaybackDepth) {
      depth = L.KestrunePlaybackDepth.sample(phase, music);
      proj = L.KestrunePlaybackDepth.project(depth.amount, w.original, w.master);
    }
    this.depthPulse = depth.amount * (w.original + w.master);
    this.projectedDepth = proj.depth;

    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    var dirty = this._dirtyRect();
    if (this._cleared !== cv.width + 'x' + cv.height) { ctx.clearRect(0, 0, cv.width, cv.height); this._cleared = cv.width + 'x' + cv.height; }
    else ctx.clearRect(dirty.x, dirty.y, dirty.w, dirty.h);
    ctx.save();
    ctx.setTransform(this._scale, 0, 0, this._scale, cv.width / 2, cv.height / 2);
    var breathe = 1 + (0.009 + 0.004 * r) * (1 - w.original - w.master) * Math.sin(phase);
    ctx.scale(breathe, breathe);
    this._ambient(r);

    // Additive back layers, floating with the disc.
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    this.applyDiscFloat(phase, 1 - clamp01(w.original + w.master));
    // The standby halo is the resting disc's: it shows at the idle weight and
    // gives way as the disc wakes. Weighted the other way it would leave the
    // resting disc bare and only blur the spectrum's bars over the same ring.
    if (L.KestruneStandbyMatter) L.KestruneStandbyMatter.draw(ctx, phase, w.idle);
    this._strokeFilaments(false, 1 - 0.75 * r, phase);
    if (r > 0) {
      this._strokeFilaments(true, (1 - 0.75 * r) * r, phase);
      this._raisedShadow(r);
      ctx.globalCompositeOperation = 'lighter';
      if (L.KestruneSpectrum) L.KestruneSpectrum.draw(ctx, phase, r * (1 - 0.05 * w.original));
      this._outerBoundary((1 - 0.55 * r) * r);
    }
    ctx.restore();

    // The disc.
    var kick = pf.kick + this._masteringFrame().kick;
    var bassDrive = S(clamp01((music.bass - 0.1) / 0.9));
    this.forwardScale = 1 + Math.max(proj.scale - 1, Math.max(0, kick)) + Math.min(0, kick) + 0.0065 * w.active * bassDrive;
    ctx.save();
    this.applyDiscFloat(phase, 1 - clamp01(w.original + w.master));
    ctx.scale(this.forwardScale, this.forwardScale);
    var surfaceAmount = w.active + 0.32 * w.master + 0.16 * w.original;
    // The GPU draws first: the vinyl leaves its ring to it only once it is drawn.
    var drewGpu = false;
    if (this._gpu && this._gpu.active && this._gpu.ready()) {
      drewGpu = this._gpu.render({ transform: ctx.getTransform(), phase: phase, energy: r, original: w.original, surface: surfaceAmount });
      if (!drewGpu) this._gpuOff();
    }
    if (L.KestruneVinyl) L.KestruneVinyl.draw(ctx, phase, r, w.original, drewGpu);
    if (!drewGpu && L.KestruneLivingSurface) L.KestruneLivingSurface.draw(ctx, phase, surfaceAmount);
    if (L.KestruneMasterFinish) {
      L.KestruneMasterFinish.drawSurface(ctx, phase, w.master + 0.45 * w.original, music);
      L.KestruneMasterFinish.drawInnerRim(ctx, phase, w.original, w.master, music);
    }
    this._surfaceResponse(phase, w.idle);
    var coreStart = now();
    var idleScan = playback ? 0 : w.idle;
    if (L.KestruneCoreField && idleScan > 0.001 && (!this.transition || (this.mode === 'idle' && idleScan >= 0.25))) {
      L.KestruneCoreField.drawIdle(ctx, phase, idleScan);
    }
    ctx.save(); ctx.globalCompositeOperation = 'lighter';
    this._strokeFilaments(true, (1 - 0.75 * r) * (1 - r), phase);
    ctx.restore();
    this._outerBoundary((1 - 0.55 * r) * (1 - r));
    this._processingRing(phase, r * (1 + 0.2 * w.original));
    if (L.KestruneMasterFinish) {
      var rimMusic = music;
      if (playback) { rimMusic = Object.assign({}, music); rimMusic.bass = this.depthPulse; }
      L.KestruneMasterFinish.drawRim(ctx, phase, w.master + 0.55 * w.active + 0.45 * w.original, rimMusic, 1 + 0.24 * w.master);
    }
    // The scanner.
    if (this.scannerAmount > 0.001 && (!this.transition || this.scannerAmount >= 0.25)) {
      if (this.analysisRenderer && typeof this.analysisRenderer.render === 'function') {
        this.analysisRenderer.render(ctx, { seconds: seconds, amount: this.scannerAmount, reducedMotion: this.reducedMotion });
      } else if (typeof this.analysisRenderer === 'function') {
        this.analysisRenderer(ctx, { seconds: seconds, amount: this.scannerAmount, reducedMotion: this.reducedMotion });
      } else if (L.KestruneCoreField) L.KestruneCoreField.draw(ctx, phase, this.scannerAmount);
    }
    this.lastCoreMs = now() - coreStart;
    if (L.KestruneNotes) L.KestruneNotes.draw(ctx, phase, w.active + w.master + 0.7 * w.original, w.original, w.master);
    this._ignition();
    if (effect('awakening')) this._awakening();
    this._playbackReveal();

    // The protected centre.
    var centre = ctx;
    if (drewGpu) {
      centre = this._gpu.center(ctx.getTransform());
    }
    if (centre) {
      centre.save();
      centre.beginPath(); centre.arc(0, 0, 111, 0, TAU); centre.clip();
      if (L.KestruneVinyl) L.KestruneVinyl.drawLabel(centre);
      this._logo(centre, phase, r, music);
      centre.restore();
    }
    ctx.restore();
    ctx.restore();
    if (this._atlases.size > SHADOW_KEPT.length) this._dropPassingAtlases();
    this.lastFrameMs = now() - started;
    if (this.onRender) this.onRender(seconds, r);
  };

  // ------------------------------------------------------------- GPU disc

  P.setGpuDisc = function (on) {
    var G = root.KestruneGpuDisc;
    if (on) {
      if (!this._gpu && G && G.supported()) this._gpu = G.create(this.canvas);
      if (this._gpu) { this._gpu.setActive(true); this._gpu.place(); }
    } else if (this._gpu) this._gpu.setActive(false);
    if (!this.running) this.renderAt(this.time, this.energy);
    return !!(this._gpu && this._gpu.active);
  };

  P._gpuOff = function () {
    if (this._gpu) { this._gpu.setActive(false); }
  };

  P.destroy = function () {
    this.pause();
    this._unwatch.forEach(function (f) { try { f(); } catch (e) { /* already gone */ } });
    this._unwatch = [];
    if (this._gpu) { this._gpu.destroy(); this._gpu = null; }
    if (this._plasma) { this._plasma.destroy(); this._plasma = null; }
    if (this._mixer && this._mixer.m) { this._mixer.m.destroy(); this._mixer = null; }
  };

  KestruneEngine.LOOP_SECONDS = LOOP_SECONDS;
  KestruneEngine.phaseAt = phaseAt;
  KestruneEngine.ENERGY = ENERGY;
  KestruneEngine.transitionCurve = transitionCurve;
  KestruneEngine.transitionSeconds = transitionSeconds;
  KestruneEngine.revealFrame = revealFrame;
  KestruneEngine.releaseFrame = releaseFrame;
  KestruneEngine.backingRatio = backingRatio;
  KestruneEngine.settledWeights = settledWeights;
  KestruneEngine.SHADOW_STEPS = SHADOW_STEPS;
  KestruneEngine.SHADOW_KEPT = SHADOW_KEPT;
  root.KestruneEngine = Object.freeze(KestruneEngine);
})(typeof window !== 'undefined' ? window : globalThis);
