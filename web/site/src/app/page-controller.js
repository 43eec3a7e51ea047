/*
 * The page controller: the router that swaps the content area, title and
 * visible blocks of the one document without reloading it, and the visual
 * stage that every studio route shares (the disc, the waveform strip and the
 * audio engine under them). It hands its operations to the studio journey
 * and publishes nothing but the `kestrune:route` event and the page tools.
 */
(function (root) {
  'use strict';

  var doc = root.document;
  if (!doc || !root.history || !root.location) return;

  var ROUTES = [
    ['home', '/', 'Intelligent mastering engine'],
    ['analyze', '/analyze', 'Analyze your mix'],
    ['master', '/master', 'Master your track'],
    ['how-it-works', '/how-it-works', 'Why Kestrune'],
    ['pricing', '/pricing', 'Pricing'],
    ['contact', '/contact', 'Contact'],
    ['about', '/about', 'About Kestrune'],
    ['blog', '/blog', 'Blog'],
    ['privacy', '/privacy', 'Privacy Policy'],
    ['terms', '/terms', 'Terms of Service']
  ];
  var ROUTE = {};
  ROUTES.forEach(function (r) { ROUTE[r[0]] = { key: r[0], address: r[1], title: r[2] }; });
  var STAGE_ROUTES = { home: true, analyze: true, master: true };
  var ANIMATED_ROUTES = { home: true, analyze: true, master: true, 'how-it-works': true };
  var STUDIO_ROUTES = { analyze: true, master: true };
  var MODE_TEXT = {
    idle: ['01 / STANDBY', 'Ready for your next track.'],
    active: ['02 / ANALYZING', 'Every detail gets full attention.'],
    original: ['03 / ORIGINAL', 'Your track\u2019s original expression.'],
    master: ['04 / MASTER', 'Depth. Presence. Your music, fully alive.']
  };
  var EXTENSIONS = ['.wav', '.wave', '.aif', '.aiff', '.flac', '.mp3', '.m4a', '.aac', '.ogg', '.oga', '.opus', '.caf', '.mp4', '.webm'];
  var MAX_BYTES = 104857600;
  var TICK_MS = 150;
  var SCOPE_NOTE = 'Design preview. No mastering or payment service connected.';

  function $(id) { return doc.getElementById(id); }
  function now() { return root.performance && root.performance.now ? root.performance.now() : Date.now(); }
  function num(v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; }
  function clamp(v, lo, hi) { return v < lo ? lo : (v > hi ? hi : v); }

  function routeKeyOf(pathname) {
    var trimmed = String(pathname || '').replace(/^\/+/, '').replace(/\/+$/, '');
    return trimmed || 'home';
  }

  // The products' pages live under a custom scheme whose origin is opaque
  // ("null"), so the site is compared by scheme and host.
  function sameSite(url) {
    return url.protocol === root.location.protocol && url.host === root.location.host;
  }

  function accepted(file) {
    var type = String(file.type || '').toLowerCase();
    if (type.indexOf('audio/') === 0) return true;
    var name = String(file.name || '').toLowerCase();
    for (var i = 0; i < EXTENSIONS.length; i++) {
      var ext = EXTENSIONS[i];
      if (name.length > ext.length && name.slice(-ext.length) === ext) return true;
    }
    return false;
  }

  function strings() {
    var c = root.KestruneCopy;
    return c && c.STRINGS ? c.STRINGS : {};
  }

  function clockText(seconds, round) {
    var total = Math.max(0, (round || Math.floor)(num(seconds, 0)));
    var m = Math.floor(total / 60), s = total % 60;
    return m + ':' + (s < 10 ? '0' : '') + s;
  }

  // The time played counts whole seconds reached; the track's length reads
  // as it does everywhere else on the page (276.9 s is 4:37), so the two
  // never name one track with two lengths.
  function lengthText(seconds) {
    return clockText(seconds, Math.round);
  }

  // Writes only what differs from what is shown.
  function setText(el, text) { if (el && el.textContent !== text) el.textContent = text; }
  function setAttr(el, name, value) {
    if (!el) return;
    if (value === null || value === undefined) { if (el.hasAttribute(name)) el.removeAttribute(name); } else if (el.getAttribute(name) !== String(value)) el.setAttribute(name, String(value));
  }
  function setHidden(el, hidden) { if (el && el.hidden !== !!hidden) el.hidden = !!hidden; }
  function setDisabled(el, disabled) { if (el && el.disabled !== !!disabled) el.disabled = !!disabled; }

  function cancelError() {
    try { return new DOMException('Operation cancelled', 'AbortError'); } catch (e) {
      var err = new Error('Operation cancelled'); err.name = 'AbortError'; return err;
    }
  }

  // Content pages hide their `data-reveal` blocks until something shows them.
  function revealPage(container) {
    var pages = root.KestrunePages;
    if (pages && typeof pages.reveal === 'function') { pages.reveal(container); return; }
    if (!container || !container.querySelectorAll) return;
    Array.prototype.forEach.call(container.querySelectorAll('[data-reveal], [data-rise]'), function (el) {
      el.setAttribute('data-shown', '');
    });
  }

  function start() {
    var body = doc.body;
    var els = {
      experience: $('experience'), hero: $('hero-copy'), studio: $('studio-panel'), content: $('page-content'),
      toast: $('toast'), header: doc.querySelector('.header'), menu: $('menu-toggle'),
      engine: $('engine'), track: $('track'), trackStage: $('track-stage'), transport: $('transport'),
      play: $('audio-play'), seek: $('seek'), time: $('time'), levelMatch: $('level-match'), motion: $('motion'),
      expand: $('expand-wave'), trackName: $('track-name'), waveMode: $('wave-mode'),
      brainState: $('brain-state'), brainCaption: $('brain-caption'),
      processingLine: $('processing-line'), processingFill: $('processing-fill'),
      processingPercent: $('processing-percent'), processingLabel: $('processing-label')
    };
    var Audio = root.KestruneAudio || null;
    var Processing = root.KestruneProcessing || null;
    var listeners = new AbortController();
    var on = function (target, type, fn, opts) {
      if (!target) return;
      var o = { signal: listeners.signal };
      if (opts) Object.keys(opts).forEach(function (k) { o[k] = opts[k]; });
      target.addEventListener(type, fn, o);
    };

    var query;
    try { query = new URLSearchParams(root.location.search); } catch (e) { query = { get: function () { return null; } }; }
    if (query.get('halv') === '1') { root.KestruneGrooveHalfRate = true; root.KestruneFilamentHalfRate = true; }
    var forceReduced = query.get('motion') === 'reduce';
    var reducedQuery = root.matchMedia ? root.matchMedia('(prefers-reduced-motion: reduce)') : null;
    function prefersReduced() { return forceReduced || !!(reducedQuery && reducedQuery.matches); }

    var S = {
      torn: false,
      route: null,
      routeCounter: 0,
      routeAbort: new AbortController(),
      journey: null,
      motion: true,
      mayAnimate: false,
      waveDrawn: true,
      reduced: prefersReduced(),
      vis: { lpPaint: true, wavePaint: true, documentVisible: doc.visibilityState !== 'hidden', workNeeded: true },
      slots: { original: { count: 0, reading: false, abort: null }, master: { count: 0, reading: false, abort: null } },
      modeCounter: 0,
      mode: 'idle',
      scrub: null,
      scrubFrame: 0,
      toastTimer: 0,
      tickTimer: 0,
      lastStep: now(),
      lastControls: 0,
      shownWave: undefined,
      unsubscribeAudio: null,
      visibility: null,
      tools: []
    };

    // ---------------------------------------------------------- toasts

    function showToast(text, ms) {
      if (!els.toast) return;
      clearTimeout(S.toastTimer);
      els.toast.textContent = String(text);
      S.toastTimer = setTimeout(function () { S.toastTimer = 0; if (els.toast) els.toast.textContent = ''; }, ms);
    }
    function notify(text) { if (!S.torn) showToast(text, 5000); }
    function report(error) {
      if (S.torn || !error || error.name === 'AbortError') return;
      var message = error && typeof error.message === 'string' && error.message ? error.message : String(error);
      var box = $('studio-error');
      if (box) box.textContent = message;
      // Said once: on the error line where the person sees it, else (the
      // line hidden with its step, or scrolled away) as a toast.
      if (!inView(box)) showToast(message, 6500);
    }
    function inView(node) {
      if (!node || !node.textContent || !node.getClientRects().length) return false;
      var r = node.getBoundingClientRect();
      var h = root.innerHeight || (doc.documentElement && doc.documentElement.clientHeight) || 0;
      var w = root.innerWidth || (doc.documentElement && doc.documentElement.clientWidth) || 0;
      return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < h && r.left < w;
    }
    function clearError() { var box = $('studio-error'); if (box && box.textContent) box.textContent = ''; }

    // ---------------------------------------------------------- the stage

    var track = null, engine = null;
    if (els.track && typeof root.KestruneTrack === 'function') {
      var wasHidden = els.trackStage ? els.trackStage.hidden : false;
      setHidden(els.trackStage, false);
      try {
        track = new root.KestruneTrack(els.track);
        if (root.KestruneCanvas && root.KestruneCanvas.webKit) {
          // One master frame warms WebKit's gradient and image caches.
          track.setPresentationMode('master');
          track.renderAt(0, 1);
        }
        track.setPresentationMode('idle');
      } catch (e) { track = null; }
      setHidden(els.trackStage, wasHidden);
    }

    function effectOn(name) {
      var fx = root.KestruneEffects;
      return !fx || typeof fx.enabled !== 'function' ? true : !!fx.enabled(name);
    }

    function stageHidden() { return !els.trackStage || els.trackStage.hidden; }
    function stageFullscreen() { return !!els.trackStage && doc.fullscreenElement === els.trackStage; }

    function onRender(seconds, energy) {
      if (S.torn) return;
      var glow = root.KestruneBandGlow;
      if (S.vis.lpPaint && glow && typeof glow.draw === 'function' && engine) {
        try { glow.draw(engine); } catch (e) { /* decoration */ }
      }
      if (track && S.vis.wavePaint && S.waveDrawn && !stageHidden()) {
        track.reducedMotion = S.reduced;
        track.activation = engine && effectOn('awakening') && typeof engine.ignitionStrength === 'function' ? num(engine.ignitionStrength(), 0) : 0;
        track.playbackBlend = engine ? { original: num(engine.originalAmount, 0), master: num(engine.masterAmount, 0) } : null;
        track.playbackFlash = engine ? num(engine.playbackFlash, 0) : 0;
        var waveStart = now();
        track.renderAt(seconds, energy);
        if (engine) engine.lastWaveMs = now() - waveStart;
      } else if (engine) engine.lastWaveMs = 0;
      var t = now();
      if (t - S.lastControls >= TICK_MS) refresh();
    }

    if (els.engine && typeof root.KestruneEngine === 'function') {
      try {
        engine = new root.KestruneEngine(els.engine, {
          mode: 'idle', autoplay: false, transitionVariant: 'portal', maxFPS: 60, reducedMotion: S.reduced, onRender: onRender
        });
        if (query.get('gpu') === '1' && typeof engine.setGpuDisc === 'function') engine.setGpuDisc(true);
      } catch (e) { engine = null; }
    }

    function drawFrame() {
      if (S.torn) return;
      if (engine && typeof engine.renderAt === 'function') engine.renderAt(num(engine.time, 0), num(engine.energy, 0));
      else onRender(now() / 1000, 1);
    }

    function animating() { return !!(engine && engine.running); }
    function animationAllowed() { return S.motion && S.mayAnimate && !S.reduced; }
    function processingActive() {
      if (!Processing || typeof Processing.getState !== 'function') return false;
      try { return !!Processing.getState().active; } catch (e) { return false; }
    }
    function audioState() {
      if (!Audio || typeof Audio.getState !== 'function') return null;
      try { return Audio.getState(); } catch (e) { return null; }
    }

    // The disc, or the processing visual, moved by hand while the disc sleeps.
    function manualStep() {
      var t = now(), dt = Math.min(0.3, Math.max(0, (t - S.lastStep) / 1000));
      S.lastStep = t;
      if (S.torn || animating() || !S.vis.documentVisible || !(dt > 0)) return;
      if (animationAllowed() && engine && typeof engine.advance === 'function') engine.advance(dt);
      else if (processingActive() && typeof Processing.advance === 'function') Processing.advance(dt);
    }

    function tickNeeded() {
      if (S.torn || !S.vis.documentVisible || animating()) return false;
      var a = audioState();
      return animationAllowed() || processingActive() || !!(a && a.playing);
    }

    function tick() {
      if (!tickNeeded()) { stopTick(); return; }
      manualStep();
      var a = audioState();
      if (processingActive() || (a && a.playing)) { refresh(); drawFrame(); }
    }
    function stopTick() { if (S.tickTimer) { clearInterval(S.tickTimer); S.tickTimer = 0; } }
    function ensureTick() { if (!S.tickTimer && tickNeeded()) { S.lastStep = now(); S.tickTimer = setInterval(tick, TICK_MS); } }

    function updateAnimation() {
      if (S.torn) return;
      manualStep();
      if (engine) {
        // The waveform stage in full screen covers the disc: its frames still
        // drive the strip, but the disc itself is not painted meanwhile.
        engine.renderEnabled = !!S.vis.lpPaint && !stageFullscreen();
        var want = animationAllowed() && S.vis.workNeeded && S.vis.documentVisible;
        if (want && !engine.running && typeof engine.play === 'function') engine.play();
        else if (!want && engine.running && typeof engine.pause === 'function') engine.pause();
      }
      S.lastStep = now();
      if (animating()) stopTick(); else ensureTick();
      // The button shows and turns the motion switch: the disc may be still
      // with the switch on (off screen, on a page without it).
      if (els.motion) {
        var on = S.motion && !S.reduced;
        setText(els.motion, on ? '\u2161' : '\u25b7');
        setAttr(els.motion, 'aria-label', on ? 'Pause animation' : 'Resume animation');
        setDisabled(els.motion, S.reduced);
      }
    }

    function onVisibility(state) {
      if (S.torn || !state) return;
      S.vis = { lpPaint: !!state.lpPaint, wavePaint: !!state.wavePaint, documentVisible: !!state.documentVisible, workNeeded: !!state.workNeeded };
      updateAnimation();
    }
    var V = root.KestruneVisibility;
    if (V && typeof V.create === 'function') {
      try {
        S.visibility = V.create({ lp: els.engine, wave: els.track, onChange: onVisibility, rootMargin: '80px' });
        if (S.visibility && typeof S.visibility.getState === 'function') onVisibility(S.visibility.getState());
      } catch (e) { S.visibility = null; }
    }
    if (!S.visibility) {
      on(doc, 'visibilitychange', function () {
        var visible = doc.visibilityState !== 'hidden';
        onVisibility({ lpPaint: visible, wavePaint: visible, documentVisible: visible, workNeeded: visible });
      });
    }

    // ---------------------------------------------------------- refresh

    function shownSlot(a) {
      if (S.mode === 'active') return 'original';
      return a && a.selected ? a.selected : 'original';
    }

    function refresh() {
      if (S.torn) return;
      S.lastControls = now();
      var a = audioState();
      var slot = shownSlot(a);
      var info = a && a.sources ? a.sources[slot] : null;
      var loaded = !!(info && info.loaded);
      // The waveform shows the engine's overview of the shown source.
      if (track) {
        var wave = null;
        if (loaded && Audio && typeof Audio.getWaveform === 'function') { try { wave = Audio.getWaveform(slot); } catch (e) { wave = null; } }
        if (wave !== S.shownWave) {
          S.shownWave = wave;
          try { if (wave) track.setWaveform(wave, false); else track.clearWaveform(false); } catch (e) { track.clearWaveform(false); }
        }
      }
      var name = loaded && info.name ? String(info.name) : '';
      setText(els.trackName, name || 'Example waveform \u00b7 no audio file');
      setAttr(els.track, 'aria-label', name ? 'Real waveform of ' + name : 'Example waveform. No audio file loaded.');
      setAttr(els.track, 'data-wave-source', name ? slot : 'example');

      var playable = (S.mode === 'original' || S.mode === 'master') && !!(a && a.loaded);
      var playing = !!(a && a.playing);
      if (els.play) {
        setDisabled(els.play, !playable);
        setAttr(els.play, 'aria-label', playing ? 'Pause playback' : 'Play ' + (a && a.selected ? a.selected : 'original'));
        setAttr(els.play, 'title', playing ? 'Pause' : 'Play');
        setText(els.play, playing ? '\u2161' : '\u25b7');
      }
      var duration = a ? num(a.duration, 0) : 0, current = a ? num(a.currentTime, 0) : 0;
      if (els.seek) {
        setDisabled(els.seek, !playable);
        var value = duration > 0 ? String(Math.round(clamp(current / duration, 0, 1) * 1000)) : '0';
        if (els.seek.value !== value && doc.activeElement !== els.seek) els.seek.value = value;
        setAttr(els.seek, 'aria-valuetext', clockText(current) + ' of ' + lengthText(duration));
      }
      setText(els.time, clockText(current) + ' / ' + lengthText(duration));
      if (els.levelMatch) {
        setDisabled(els.levelMatch, !(a && a.matchingAvailable));
        var matched = !!(a && a.levelMatched);
        if (els.levelMatch.checked !== matched) els.levelMatch.checked = matched;
      }
      if (S.mode === 'active' && !S.journey && Processing && typeof Processing.getState === 'function') {
        var p = Processing.getState();
        var pct = Math.round(clamp(num(p.progress, 0), 0, 1) * 100);
        setText(els.processingPercent, pct + '%');
        if (els.processingFill && els.processingFill.style.width !== pct + '%') els.processingFill.style.width = pct + '%';
        setText(els.processingLabel, 'Silent visual demo \u00b7 ' + clockText(p.elapsed) + ' / ' + clockText(p.duration) + ' \u00b7 loops every 36 seconds');
      }
      ['original', 'master'].forEach(function (id) {
        var nameEl = $(id + '-name'), fileEl = $(id + '-file'), clearEl = $(id + '-clear');
        if (!nameEl && !fileEl && !clearEl) return;
        var s = a && a.sources ? a.sources[id] : null, reading = S.slots[id].reading;
        setText(nameEl, reading ? 'Reading your file\u2026' : (s && s.loaded && s.name ? String(s.name) : 'No file loaded'));
        setDisabled(fileEl, reading);
        setDisabled(clearEl, !(reading || (s && s.loaded)));
      });
      setAttr(body, 'data-mode', engine && engine.mode ? engine.mode : S.mode);
      setAttr(body, 'data-mode-settled', engine && typeof engine.settled === 'function' && !engine.settled() ? 'false' : 'true');
      setAttr(body, 'data-playing', playing ? 'true' : 'false');
      setAttr(body, 'data-source', a && a.selected ? a.selected : 'original');
      if (S.journey && typeof S.journey.refresh === 'function') {
        try { S.journey.refresh(); } catch (e) { /* the journey reports its own faults */ }
      }
    }

    // ---------------------------------------------------------- modes

    function setMode(mode) {
      if (!MODE_TEXT[mode]) return Promise.reject(new TypeError('Unknown stage mode.'));
      var my = ++S.modeCounter;
      var failure = null;
      var step = Promise.resolve();
      if (Audio && (mode === 'idle' || mode === 'active') && typeof Audio.pause === 'function') {
        try { Audio.pause(); } catch (e) { /* nothing plays */ }
      }
      if (mode !== 'idle' && Audio && typeof Audio.select === 'function') {
        var before = audioState();
        var want = mode === 'master' ? 'master' : 'original';
        step = Promise.resolve().then(function () { return Audio.select(want); }).catch(function (err) {
          var after = audioState();
          if (!after || !before || after.selected === before.selected) throw err;
          failure = err;
        });
      }
      return step.then(function () {
        if (my !== S.modeCounter || S.torn) return;
        S.mode = mode;
        if (Processing) {
          if (mode === 'active') { if (!processingActive() && typeof Processing.enter === 'function') Processing.enter({ demo: true, duration: 36 }); } else if (typeof Processing.leave === 'function') Processing.leave();
        }
        if (track) { try { track.setPresentationMode(mode); } catch (e) { /* known modes only */ } }
        setHidden(els.trackStage, mode === 'idle' ? true : els.trackStage && els.trackStage.hidden);
        var a = audioState();
        setHidden(els.transport, !(STUDIO_ROUTES[S.route] && (mode === 'original' || mode === 'master') && a && a.loaded));
        setHidden(els.processingLine, mode !== 'active');
        updateAnimation();
        if (engine && typeof engine.setMode === 'function') { try { engine.setMode(mode); } catch (e) { /* known modes only */ } }
        var text = MODE_TEXT[mode];
        setText(els.brainState, mode === 'active' && S.route === 'master' ? '02 / MASTERING' : text[0]);
        setText(els.brainCaption, text[1]);
        setText(els.waveMode, mode === 'active' ? '/ MASTERING' : '/ ' + mode.toUpperCase());
        if (track) track.resize(false);
        refresh();
        drawFrame();
        if (failure) report(failure);
      });
    }

    // ---------------------------------------------------------- files

    // Which file, and by how much: in the limit's own unit (GiB from 1 GiB
    // on), to one decimal rounded up, so that a file even a byte over the
    // limit never reads as the limit. The programs' own pickers say the same.
    function tooLargeText(file) {
      var bytes = sizeOf(file);
      var gib = bytes >= 1073741824;
      var tenths = Math.ceil(bytes / (gib ? 1073741824 : 1048576) * 10);
      var size = (tenths / 10).toFixed(1) + (gib ? ' GiB' : ' MiB');
      return '\u201c' + String(file.name || 'This file') + '\u201d is ' + size + '; choose an audio file up to 100 MiB.';
    }

    // A file the desktop program made playable for this view stands for the
    // person's own file, and is weighed by that file's size.
    function sizeOf(file) {
      return typeof file.sourceBytes === 'number' && file.sourceBytes > 0 ? file.sourceBytes : file.size;
    }

    function isLoading() { return S.slots.original.reading || S.slots.master.reading; }

    async function loadFile(file, slotName) {
      var slot = slotName === 'master' ? 'master' : 'original';
      if (!file || S.torn) return false;
      if (!accepted(file)) {
        report(new Error(strings().rejectUpload || 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF).'));
        return false;
      }
      if (sizeOf(file) > MAX_BYTES) { report(new Error(tooLargeText(file))); return false; }
      var st = S.slots[slot];
      var my = ++st.count;
      // The engine drops an older read of the slot too, not only this controller.
      if (st.abort) st.abort.abort(cancelError());
      var abort = st.abort = new AbortController();
      var current = function () { return my === st.count && !S.torn; };
      st.reading = true;
      clearError();
      refresh();
      try {
        if (!Audio || typeof Audio.load !== 'function') throw new Error('Audio playback is not available in this browser.');
        await Audio.load(file, slot, { signal: abort.signal, unreadable: strings().unreadable });
        if (!current()) return false;
        if (slot === 'original') {
          var session = root.KestruneSession;
          if (session && typeof session.replace === 'function') session.replace(file);
          if (typeof Audio.clear === 'function') Audio.clear('master');
        }
        if (track && typeof Audio.getWaveform === 'function') {
          var wave = Audio.getWaveform(slot);
          if (wave) {
            var hidden = stageHidden();
            setHidden(els.trackStage, false);
            track.resize(false);
            // The body's material bakes in the background; the strip draws
            // the waveform at once and picks the material up when it is ready.
            track.prepareWaveform(wave).catch(function () {});
            setHidden(els.trackStage, hidden);
          }
        }
        if (!current()) return false;
        if (STUDIO_ROUTES[S.route] && S.journey && typeof S.journey.fileLoaded === 'function') S.journey.fileLoaded(slot);
        refresh();
        drawFrame();
        return true;
      } catch (err) {
        if (current()) report(err);
        return false;
      } finally {
        if (my === st.count) {
          st.reading = false;
          st.abort = null;
          if (!S.torn) refresh();
        }
      }
    }

    function voidLoad(id) {
      var st = S.slots[id];
      st.count++;
      st.reading = false;
      if (st.abort) { st.abort.abort(cancelError()); st.abort = null; }
    }

    function clearFile() {
      if (S.torn) return;
      ['original', 'master'].forEach(voidLoad);
      var session = root.KestruneSession;
      if (session && typeof session.reset === 'function') session.reset();
      if (Audio && typeof Audio.clear === 'function') { try { Audio.clear(); } catch (e) { /* already empty */ } }
      if (S.journey && typeof S.journey.fileCleared === 'function') S.journey.fileCleared();
      setMode('idle').catch(report);
      refresh();
    }

    function preparePreview(preview) {
      if (!track || !Audio || typeof Audio.getWaveform !== 'function' || !preview) return Promise.resolve();
      var start = num(preview.sourceStart, 0), span = { start: start, end: start + num(preview.duration, 0) };
      var jobs = ['original', 'master'].map(function (id) {
        var wave = null;
        try { wave = Audio.getWaveform(id, span); } catch (e) { wave = null; }
        return wave ? track.prepareWaveform(wave) : null;
      });
      return Promise.all(jobs).then(function () {});
    }

    function attachFileControls(signal) {
      var input = $('original-file');
      if (input) {
        input.addEventListener('change', function () {
          var file = input.files && input.files[0];
          input.value = '';
          if (file) loadFile(file, 'original');
        }, { signal: signal });
      }
      var masterInput = $('master-file');
      if (masterInput) {
        masterInput.addEventListener('change', function () {
          var file = masterInput.files && masterInput.files[0];
          masterInput.value = '';
          if (file) loadFile(file, 'master');
        }, { signal: signal });
      }
      ['original', 'master'].forEach(function (id) {
        var clearButton = $(id + '-clear');
        if (clearButton) clearButton.addEventListener('click', function () { clearFile(); }, { signal: signal });
      });
      Array.prototype.forEach.call(doc.querySelectorAll('[data-drop]'), function (zone) {
        var slot = zone.getAttribute('data-drop') === 'master' ? 'master' : 'original';
        zone.addEventListener('dragover', function (e) {
          e.preventDefault();
          if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
          zone.setAttribute('data-dragging', 'true');
        }, { signal: signal });
        zone.addEventListener('dragleave', function () { zone.removeAttribute('data-dragging'); }, { signal: signal });
        zone.addEventListener('drop', function (e) {
          e.preventDefault();
          zone.removeAttribute('data-dragging');
          var file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
          if (file) loadFile(file, slot);
        }, { signal: signal });
      });
    }

    // ---------------------------------------------------------- transport

    function togglePlay() {
      var a = audioState();
      if (!a || !Audio) return;
      if (a.playing) { Audio.pause(); refresh(); if (!animating()) drawFrame(); return; }
      S.motion = true;
      updateAnimation();
      Promise.resolve().then(function () { return Audio.play(); }).then(function () {
        if (S.torn) return;
        if (engine && typeof engine.activatePlayback === 'function') engine.activatePlayback();
        refresh();
        if (!animating()) drawFrame();
        ensureTick();
      }).catch(report);
    }

    function resetNotes() {
      var notes = root.KestruneNotes;
      if (notes && typeof notes.reset === 'function' && engine && engine.ctx) { try { notes.reset(engine.ctx); } catch (e) { /* decoration */ } }
    }

    function seekTo(seconds, drag) {
      if (!Audio || typeof Audio.seek !== 'function') return;
      Audio.seek(seconds, drag ? { drag: true } : undefined);
    }

    on(els.play, 'click', togglePlay);
    on(els.seek, 'input', function () {
      var a = audioState();
      if (!a || !(a.duration > 0)) return;
      resetNotes();
      seekTo(Number(els.seek.value) / 1000 * a.duration, false);
      refresh();
    });
    on(els.seek, 'keydown', function (e) {
      var a = audioState();
      if (!a || !a.loaded || !(a.duration > 0)) return;
      var t = num(a.currentTime, 0), next = null;
      if (e.key === 'ArrowRight' || e.key === 'ArrowUp') next = t + 5;
      else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') next = t - 5;
      else if (e.key === 'Home') next = 0;
      else if (e.key === 'End') next = a.duration;
      if (next === null) return;
      e.preventDefault();
      next = clamp(next, 0, a.duration);
      resetNotes();
      seekTo(next, false);
      els.seek.value = String(Math.round(next / a.duration * 1000));
      refresh();
    });
    on(els.levelMatch, 'change', function () {
      if (Audio && typeof Audio.setLevelMatch === 'function') Audio.setLevelMatch(!!els.levelMatch.checked);
      refresh();
    });
    on(els.motion, 'click', function () {
      if (S.reduced) return;
      S.motion = !S.motion;
      if (!S.motion && Audio && typeof Audio.pause === 'function') Audio.pause();
      updateAnimation();
      refresh();
      if (!animating()) drawFrame();
    });
    on(els.menu, 'click', function () {
      if (!els.header) return;
      var open = !els.header.classList.contains('open');
      els.header.classList.toggle('open', open);
      setAttr(els.menu, 'aria-expanded', open ? 'true' : 'false');
      setAttr(els.menu, 'aria-label', open ? 'Close navigation' : 'Open navigation');
    });
    on(els.expand, 'click', function () {
      var fail = function () { report(new Error('Use your browser\u2019s full-screen view to expand the waveform.')); };
      try {
        if (doc.fullscreenElement) { doc.exitFullscreen().catch(fail); return; }
        if (!els.trackStage || typeof els.trackStage.requestFullscreen !== 'function') { fail(); return; }
        var p = els.trackStage.requestFullscreen();
        if (p && typeof p.catch === 'function') p.catch(fail);
      } catch (e) { fail(); }
    });
    // Entering or leaving full screen, by the button, Escape or the browser's
    // own controls: the stylesheet sizes the stage; the strip is drawn at its
    // new size at once and the disc comes back into view drawn.
    function onFullscreenChange() {
      if (S.torn) return;
      setAttr(els.expand, 'aria-pressed', stageFullscreen() ? 'true' : 'false');
      updateAnimation();
      if (track) { track.setExpanded(stageFullscreen()); track.resize(false); }
      drawFrame();
    }
    setAttr(els.expand, 'aria-pressed', 'false');
    on(doc, 'fullscreenchange', onFullscreenChange);
    // Browsers leave full screen on Escape themselves; a view that does not
    // hands the key to the page.
    on(doc, 'keydown', function (e) {
      if (e.key === 'Escape' && !e.defaultPrevented && stageFullscreen()) doc.exitFullscreen().catch(function () {});
    });
    // A stage hidden while it fills the screen (a step or route without it)
    // would leave an empty screen: full screen ends with it.
    function leaveHiddenFullscreen() {
      if (stageFullscreen() && (stageHidden() || (els.experience && els.experience.hidden))) doc.exitFullscreen().catch(function () {});
    }
    var stageWatch = typeof root.MutationObserver === 'function' ? new root.MutationObserver(leaveHiddenFullscreen) : null;
    if (stageWatch) {
      [els.trackStage, els.experience].forEach(function (el) { if (el) stageWatch.observe(el, { attributes: true, attributeFilter: ['hidden'] }); });
      listeners.signal.addEventListener('abort', function () { stageWatch.disconnect(); });
    }
    // The A/B switch's buttons play their slot.
    on(doc, 'click', function (e) {
      var button = e.target && e.target.closest ? e.target.closest('#compare-controls [data-slot]') : null;
      if (!button || button.disabled) return;
      var slot = button.getAttribute('data-slot') === 'master' ? 'master' : 'original';
      setMode(slot).then(function () {
        var a = audioState();
        if (S.torn || !a || !a.loaded || a.playing || !Audio) return;
        return Promise.resolve(Audio.play()).then(function () {
          if (engine && typeof engine.activatePlayback === 'function') engine.activatePlayback();
          refresh();
          ensureTick();
        });
      }).catch(report);
    });
    if (els.transport && els.trackStage && els.transport.parentNode !== els.trackStage) els.trackStage.appendChild(els.transport);

    if (reducedQuery) {
      var applyReduced = function () {
        S.reduced = prefersReduced();
        if (engine) engine.reducedMotion = S.reduced;
        if (track) track.reducedMotion = S.reduced;
        updateAnimation();
        if (!animating()) drawFrame();
      };
      if (typeof reducedQuery.addEventListener === 'function') reducedQuery.addEventListener('change', applyReduced, { signal: listeners.signal });
    }

    // ---------------------------------------------------------- scrubbing

    function scrubAllowed() {
      var a = audioState();
      return !!(STUDIO_ROUTES[S.route] && body.getAttribute('data-step') === 'results' &&
        (S.mode === 'original' || S.mode === 'master') && a && a.loaded);
    }

    function scrubTime(x, a, dragging) {
      var rect = els.track.getBoundingClientRect();
      var inset = Math.max(10, 0.016 * rect.width);
      var fraction = clamp((x - rect.left - inset) / Math.max(1, rect.width - 2 * inset), 0, 1);
      var t = fraction * num(a.duration, 0);
      if (dragging && S.scrub && S.scrub.wasPlaying) t = Math.min(t, Math.max(0, a.duration - 0.05));
      return t;
    }

    function scrubValid() {
      var sc = S.scrub, a = audioState(), session = root.KestruneSession;
      return !!(sc && a && sc.route === S.routeCounter && sc.source === a.selected &&
        sc.revision === (session ? session.revision : 0));
    }

    function endScrub() {
      var sc = S.scrub;
      if (!sc) return;
      S.scrub = null;
      if (S.scrubFrame) { root.cancelAnimationFrame(S.scrubFrame); S.scrubFrame = 0; }
      if (els.trackStage) {
        els.trackStage.removeAttribute('data-scrubbing');
        try { if (els.trackStage.hasPointerCapture && els.trackStage.hasPointerCapture(sc.pointer)) els.trackStage.releasePointerCapture(sc.pointer); } catch (e) { /* gone */ }
      }
    }

    function applyScrubMove() {
      S.scrubFrame = 0;
      if (!S.scrub) return;
      if (!scrubValid()) { endScrub(); return; }
      var a = audioState();
      seekTo(scrubTime(S.scrub.x, a, true), true);
      refresh();
      if (!animating()) drawFrame();
    }

    on(els.trackStage, 'pointerdown', function (e) {
      if (e.button !== 0 || S.torn) return;
      // A press on one of the stage's controls is that control's: as a scrub
      // it would seek and, holding the pointer, take the control's click.
      if (els.transport && els.transport.contains(e.target)) return;
      if (els.expand && els.expand.contains(e.target)) return;
      if (!scrubAllowed()) return;
      var a = audioState(), session = root.KestruneSession;
      endScrub();
      S.scrub = {
        pointer: e.pointerId, x: e.clientX, route: S.routeCounter, revision: session ? session.revision : 0,
        source: a.selected, wasPlaying: !!a.playing
      };
      try { els.trackStage.setPointerCapture(e.pointerId); } catch (err) { /* capture is a nicety */ }
      els.trackStage.setAttribute('data-scrubbing', 'true');
      resetNotes();
      seekTo(scrubTime(e.clientX, a, false), false);
      refresh();
      if (!animating()) drawFrame();
    });
    on(els.trackStage, 'pointermove', function (e) {
      var sc = S.scrub;
      if (!sc || e.pointerId !== sc.pointer) return;
      if (e.pointerType === 'mouse' && !(e.buttons & 1)) return;
      sc.x = e.clientX;
      if (!S.scrubFrame) S.scrubFrame = root.requestAnimationFrame(applyScrubMove);
    });
    on(els.trackStage, 'pointerup', function (e) {
      var sc = S.scrub;
      if (!sc || e.pointerId !== sc.pointer) return;
      if (scrubValid()) {
        var a = audioState();
        seekTo(scrubTime(e.clientX, a, false), false);
      }
      endScrub();
      refresh();
      if (!animating()) drawFrame();
    });
    on(els.trackStage, 'pointercancel', function (e) { if (S.scrub && e.pointerId === S.scrub.pointer) endScrub(); });
    on(els.trackStage, 'lostpointercapture', function (e) { if (S.scrub && e.pointerId === S.scrub.pointer) endScrub(); });
    on(root, 'blur', endScrub);

    // ---------------------------------------------------------- audio engine

    if (Audio && typeof Audio.subscribe === 'function') {
      S.unsubscribeAudio = Audio.subscribe(function () {
        if (S.torn) return;
        refresh();
        if (!animating()) drawFrame();
        ensureTick();
      });
    }

    // ---------------------------------------------------------- router

    var why = function (op) {
      var W = root.KestruneWhy;
      if (W && typeof W[op] === 'function') { try { W[op](); } catch (e) { /* page decoration */ } }
    };

    function disposeJourney() {
      var j = S.journey;
      S.journey = null;
      if (j && typeof j.dispose === 'function') { try { j.dispose(); } catch (e) { /* already gone */ } }
    }

    function markNav(address) {
      Array.prototype.forEach.call(doc.querySelectorAll('.header a[href]'), function (a) {
        var href = a.getAttribute('href');
        setAttr(a, 'aria-current', address !== null && href === address ? 'page' : null);
      });
    }

    function closeMenu() {
      if (els.header) els.header.classList.remove('open');
      setAttr(els.menu, 'aria-expanded', 'false');
      setAttr(els.menu, 'aria-label', 'Open navigation');
    }

    function resizeStage() {
      if (engine && typeof engine.resize === 'function') engine.resize(false);
      if (track) track.resize(false);
    }

    function lights() {
      var L = root.KestruneControlLights;
      if (L && typeof L.refresh === 'function') { try { L.refresh(); } catch (e) { /* decoration */ } }
    }

    // The studio's own changes (a step, a result) may bring new calls to action.
    function studioRefresh() {
      refresh();
      lights();
    }

    // The route an address names, or null.
    function routeOf(address) {
      var url;
      try { url = new URL(String(address), root.location.href); } catch (e) { return null; }
      if (!sameSite(url)) return null;
      var key = routeKeyOf(url.pathname);
      return Object.prototype.hasOwnProperty.call(ROUTE, key) ? { key: key, route: ROUTE[key], url: url } : null;
    }

    async function navigate(address, push) {
      if (push === undefined) push = true;
      if (S.torn) return false;
      var target = routeOf(address);
      if (!target) return false;
      var key = target.key, route = target.route, url = target.url;

      var my = ++S.routeCounter;
      endScrub();
      why('unmount');
      disposeJourney();
      body.removeAttribute('data-step');
      S.routeAbort.abort(cancelError());
      S.routeAbort = new AbortController();
      S.route = key;

      if (engine) engine.analysisRenderer = key === 'analyze' && root.KestruneRadialAnalysis ? root.KestruneRadialAnalysis : null;
      var shown = (key === 'home' ? '/' : '/' + key) + url.search;
      if (push) {
        // A browser view that refuses the entry still shows the route.
        try { root.history.pushState({ kestrune: key }, '', shown); } catch (e) { /* no history entry */ }
      }

      body.setAttribute('data-page', key);
      doc.title = 'Kestrune | ' + route.title;
      closeMenu();
      markNav(route.address);

      var pages = root.KestrunePages || {};
      var html = typeof pages[key] === 'string' ? pages[key] : '';
      if (els.content) {
        els.content.innerHTML = html;
        setHidden(els.content, false);
      }
      if (key === 'how-it-works') why('mount');
      revealPage(els.content);

      setHidden(els.experience, !STAGE_ROUTES[key]);
      S.mayAnimate = !!ANIMATED_ROUTES[key];
      setHidden(els.hero, key !== 'home');
      setHidden(els.studio, !STUDIO_ROUTES[key]);

      var journey = null;
      if (STUDIO_ROUTES[key] && els.studio && typeof root.createKestruneJourney === 'function') {
        try {
          journey = root.createKestruneJourney({
            container: els.studio, page: key, refresh: studioRefresh, setMode: setMode, report: report, notify: notify,
            loadFile: loadFile, clearFile: clearFile, preparePreview: preparePreview, navigate: navigate, isLoading: isLoading
          });
          S.journey = journey;
        } catch (err) { report(err); }
        attachFileControls(S.routeAbort.signal);
      } else if (els.studio) {
        els.studio.textContent = '';
      }
      lights();
      try {
        if (journey && typeof journey.init === 'function') await journey.init();
        else await setMode('idle');
      } catch (err) { if (my === S.routeCounter) report(err); }
      updateAnimation();

      if (my !== S.routeCounter || S.torn) return false;
      resizeStage();
      refresh();
      try { root.scrollTo({ top: 0, left: 0, behavior: 'instant' }); } catch (e) { root.scrollTo(0, 0); }
      doc.dispatchEvent(new CustomEvent('kestrune:route', { detail: { page: key, path: shown } }));
      return true;
    }

    function showNotFound() {
      S.routeCounter++;
      S.route = null;
      disposeJourney();
      body.removeAttribute('data-step');
      doc.title = 'Kestrune | Page not found';
      body.setAttribute('data-page', 'home');
      closeMenu();
      markNav(null);
      setHidden(els.hero, true);
      setHidden(els.experience, false);
      setHidden(els.studio, true);
      if (els.studio) els.studio.textContent = '';
      S.mayAnimate = true;
      if (els.content) {
        els.content.innerHTML = '<section class="page not-found" data-page="404"><header class="page-head">' +
          '<p class="eyebrow">404</p><h1>Page not found.</h1>' +
          '<p class="lede">That address does not exist on Kestrune. The music, however, is still here.</p>' +
          '<p class="not-found-links"><a class="button button-primary" href="/master">Start mastering \u2197</a> ' +
          '<a class="text-link" href="/">Back to the start \u2197</a></p></header></section>';
        setHidden(els.content, false);
        revealPage(els.content);
      }
      return setMode('idle').catch(report).then(updateAnimation);
    }

    on(doc, 'click', function (e) {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      var a = e.target && e.target.closest ? e.target.closest('a') : null;
      if (!a || a.hasAttribute('target') || a.hasAttribute('download')) return;
      var href = a.getAttribute('href');
      if (href === null || href.indexOf('#') >= 0) return;
      var url;
      try { url = new URL(href, root.location.href); } catch (err) { return; }
      if (!sameSite(url) || url.hash) return;
      if (!Object.prototype.hasOwnProperty.call(ROUTE, routeKeyOf(url.pathname))) return;
      e.preventDefault();
      navigate(url.pathname + url.search);
    });
    on(root, 'popstate', function () { navigate(root.location.href, false); });

    // ---------------------------------------------------------- page tools

    function pageState() {
      var a = audioState() || {};
      var sources = a.sources || {};
      var bands = null;
      if (Audio && typeof Audio.samplePlaybackBands === 'function') {
        try { var b = Audio.samplePlaybackBands(); bands = { lowMid: num(b.lowMid, 0), presence: num(b.presence, 0), brilliance: num(b.brilliance, 0) }; } catch (e) { bands = null; }
      }
      var journeyState = null;
      if (S.journey && typeof S.journey.getState === 'function') { try { journeyState = S.journey.getState(); } catch (e) { journeyState = null; } }
      return {
        page: body.getAttribute('data-page'),
        mode: engine && engine.mode ? engine.mode : S.mode,
        animating: animating(),
        playing: !!a.playing,
        source: a.selected || 'original',
        loaded: { original: !!(sources.original && sources.original.loaded), master: !!(sources.master && sources.master.loaded) },
        currentTime: num(a.currentTime, 0),
        duration: num(a.duration, 0),
        sourceTime: num(a.sourceTime, 0),
        preview: a.preview || null,
        bands: bands,
        journey: journeyState,
        scope: SCOPE_NOTE
      };
    }

    function registerTools() {
      var mc = doc.modelContext;
      if (!mc || typeof mc.registerTool !== 'function') return;
      var keys = ROUTES.map(function (r) { return r[0]; });
      var tools = [
        {
          name: 'get_kestrune_state',
          description: 'Reads the Kestrune page: route, disc mode, playback and the studio journey.',
          inputSchema: { type: 'object', properties: {}, additionalProperties: false },
          annotations: { readOnlyHint: true },
          execute: function (params) {
            if (params && typeof params === 'object' && Object.keys(params).length) throw new Error('No parameters expected.');
            return pageState();
          }
        },
        {
          name: 'navigate_kestrune',
          description: 'Opens one of the Kestrune pages.',
          inputSchema: { type: 'object', properties: { page: { type: 'string', enum: keys } }, required: ['page'], additionalProperties: false },
          execute: function (params) {
            var p = params && typeof params === 'object' ? params : {};
            if (Object.keys(p).some(function (k) { return k !== 'page'; }) || keys.indexOf(p.page) < 0) {
              throw new Error('Choose a supported Kestrune page.');
            }
            return navigate(ROUTE[p.page].address).then(function () { return pageState(); });
          }
        }
      ];
      tools.forEach(function (tool) {
        try {
          var reg = mc.registerTool(tool, { signal: listeners.signal });
          S.tools.push({ name: tool.name, registration: reg });
        } catch (e) { /* a page without tools works the same */ }
      });
    }

    // ---------------------------------------------------------- tear-down

    function tearDown() {
      if (S.torn) return;
      endScrub();
      why('unmount');
      S.torn = true;
      if (S.visibility && typeof S.visibility.dispose === 'function') { try { S.visibility.dispose(); } catch (e) { /* gone */ } }
      S.modeCounter++;
      voidLoad('original'); voidLoad('master');
      stopTick();
      listeners.abort();
      S.routeAbort.abort(cancelError());
      disposeJourney();
      clearTimeout(S.toastTimer); S.toastTimer = 0;
      if (S.unsubscribeAudio) { try { S.unsubscribeAudio(); } catch (e) { /* gone */ } S.unsubscribeAudio = null; }
      S.tools.forEach(function (t) {
        var reg = t.registration;
        if (reg && typeof reg.unregister === 'function') { try { reg.unregister(); } catch (e) { /* gone */ } }
        var mc = doc.modelContext;
        if (mc && typeof mc.unregisterTool === 'function') { try { mc.unregisterTool(t.name); } catch (e) { /* gone */ } }
      });
      if (engine && typeof engine.destroy === 'function') { try { engine.destroy(); } catch (e) { /* gone */ } }
      if (track) { try { track.destroy(); } catch (e) { /* gone */ } }
      if (Processing && typeof Processing.leave === 'function') Processing.leave();
      var motion = root.KestruneProcessingMotion;
      if (motion && typeof motion.reset === 'function') motion.reset();
      if (Audio && typeof Audio.clear === 'function') { try { Audio.clear(); } catch (e) { /* already empty */ } }
    }

    // The back-forward cache may bring back a page whose stage is gone.
    root.addEventListener('pageshow', function (e) { if (e.persisted && S.torn) root.location.reload(); });
    root.addEventListener('pagehide', tearDown);

    // ---------------------------------------------------------- start

    registerTools();
    // A route change that the user starts meanwhile supersedes the first
    // one, which then answers false: only an address that is no route
    // shows the 404 page.
    var first = root.location.href;
    navigate(first, false).then(function () {
      return routeOf(first) ? null : showNotFound();
    }).catch(report).then(function () {
      body.setAttribute('data-ready', 'true');
    });
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})(typeof window !== 'undefined' ? window : globalThis);
