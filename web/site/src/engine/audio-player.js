/*
 * KestruneAudioPlayer: the A/B player half of KestruneAudio. It plays the
 * user's track (`original`) and the mastered preview (`master`) on one
 * source clock, switches between them without a gap or a click, limits
 * playback to the preview window and can match the two takes' levels.
 *
 * The audio engine attaches it to its slots (`attach`) and publishes the
 * returned members as part of KestruneAudio; the engine keeps decoding and
 * analysis and hands each successful load to `commit`.
 */
(function (root) {
  'use strict';

  var SLOT_NAMES = ['original', 'master'];
  var SWAP_MS = 12;
  var STEP_TOLERANCE = 0.003;
  var STEP_INTERVAL = 250;
  var METADATA_TIMEOUT_MS = 20000;
  var PARTNER_SETTLE_MS = 90;
  var PREVIEW_MAX = 40.001;
  // Chromium moves an element whose volume is exactly 0 onto a silent sink
  // with a clock of its own, so the quiet take drifts and jumps when it is
  // heard again. At -80 dB under the same performance it stays on the
  // device clock with the other take and is masked by it.
  var QUIET_FLOOR = 0.0001;
  // A seek of a running take flushes and refills its buffers while the other
  // take plays on; it lands this much behind at most (in Chromium 70-100 ms
  // when aimed at the other take's own time, so an alignment aims ahead by
  // what the last landing cost).
  var STEP_LEAD_MAX = 0.5;
  // A seek lands only to the output's buffer (tens of ms), so the quiet take
  // closes smaller offsets by playing slightly faster or slower instead:
  // a quarter of the offset per 100 ms, at most 25 % off its speed.
  var NUDGE_RANGE = 0.25;
  var NUDGE_SECONDS = 0.4;
  var NUDGE_MAX = 0.25;
  var PLAYER_EVENTS = ['play', 'playing', 'pause', 'ended', 'timeupdate', 'seeking', 'seeked', 'ratechange', 'error'];

  var MSG_NO_FILE = 'Choose an audio file first.';
  var MSG_NO_AUDIO_ELEMENT = 'Your browser cannot play audio here.';
  var MSG_UNPLAYABLE = 'This file could be read but cannot be played by your browser.';
  var MSG_SEEK = 'Could not seek in this audio. Try again.';
  var MSG_START = 'Audio could not start. Press Play again.';
  var MSG_WINDOW = 'The preview must contain at most 40 seconds.';

  function clamp(v, lo, hi) { return v < lo ? lo : (v > hi ? hi : v); }
  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

  function hiresNow() {
    return root.performance && typeof root.performance.now === 'function' ? root.performance.now() : null;
  }

  // Both takes can run together only where the page can set an element's
  // volume and the device is not a phone or tablet.
  function detectDualTake() {
    var volumeWorks = true;
    var doc = root.document;
    if (doc && typeof doc.createElement === 'function') {
      try {
        var probe = doc.createElement('audio');
        probe.volume = 0.5;
        volumeWorks = Math.abs(probe.volume - 0.5) <= 0.01;
      } catch (e) {
        volumeWorks = false;
      }
    }
    var nav = root.navigator || {};
    var ua = String(nav.userAgent || '');
    var handheld = /iPhone|iPad|iPod|Android/i.test(ua) || (nav.platform === 'MacIntel' && nav.maxTouchPoints > 1);
    return volumeWorks && !handheld;
  }

  // WebKitGTK's player (GStreamer) buffers a preload "auto" element of a
  // blob into a temporary file, and on that path it now and then hands the
  // parser bytes from the middle of the file: a valid WAV is refused as not
  // supported (up to one load in seven on two busy cores, none in 240 with
  // "metadata"). There the element only reads ahead what it needs, which
  // plays and seeks the same from a file in memory; other engines keep "auto".
  var PRELOAD = (function () {
    var ua = String((root.navigator || {}).userAgent || '');
    var gtkWebKit = /\bLinux\b/.test(ua) && /AppleWebKit\//.test(ua) && !/Chrome\/|Chromium\/|Android|Edg\//.test(ua);
    return gtkWebKit ? 'metadata' : 'auto';
  })();

  function createElement() {
    if (typeof root.Audio === 'function') return new root.Audio();
    var doc = root.document;
    if (doc && typeof doc.createElement === 'function') {
      var el = doc.createElement('audio');
      if (el && typeof el.play === 'function') return el;
    }
    throw new Error(MSG_NO_AUDIO_ELEMENT);
  }

  function attach(host) {
    var slots = host.slots;
    var DUAL_TAKE = detectDualTake();

    SLOT_NAMES.forEach(function (id) {
      var slot = slots[id];
      slot.player = null; slot.url = null; slot.name = ''; slot.pendingSeek = null; slot.sourceOffset = 0;
      slot.full = null; slot.playerOffset = 0; slot.mix = id === 'original' ? 1 : 0; slot.previewRms = null;
      slot.previewWaves = []; slot.previewWindow = null;
    });

    var transport = 0;
    var wantsPlayback = false;
    var levelMatched = false;
    var previewWindow = null;
    var previewTimer = 0;
    var dragWaiting = false;
    var listeners = new Set();
    var fade = null;
    var stepTimer = 0;
    var settleTimer = 0;
    // Seconds a take loses to its own seek; learned from the takes' offset
    // once a seek against a steadily playing take has landed.
    var stepLead = 0;
    var leadProbe = null;

    function slotOf(id) {
      if (!Object.prototype.hasOwnProperty.call(slots, id)) throw new RangeError('Choose original or master.');
      return slots[id];
    }
    function selectedSlot() { return slots[host.getSelected()]; }
    function otherSlot(slot) { return slots[slot.id === 'original' ? 'master' : 'original']; }
    function durationOf(slot) { return slot.analysis ? slot.analysis.duration : 0; }

    // ------------------------------------------------------ positions

    function position(slot) {
      var v;
      if (slot.pendingSeek !== null) v = slot.pendingSeek;
      else v = slot.player ? Number(slot.player.currentTime) + slot.playerOffset : 0;
      return slot.analysis && isFinite(v) ? clamp(v, 0, durationOf(slot)) : 0;
    }

    function sourceTime(slot) { return position(slot) + slot.sourceOffset; }

    function bounds(slot) {
      var d = durationOf(slot);
      if (!previewWindow) return [0, d];
      return [clamp(previewWindow.start - slot.sourceOffset, 0, d), clamp(previewWindow.end - slot.sourceOffset, 0, d)];
    }

    // Applies a waiting seek to the element; false when the element refuses
    // (the seek then stays pending).
    function applySeek(slot) {
      if (slot.pendingSeek === null) return true;
      var p = slot.player;
      if (!p) return false;
      var t = Math.max(0, clamp(slot.pendingSeek, 0, durationOf(slot)) - slot.playerOffset);
      var own = Number(p.duration);
      if (isFinite(own) && own >= 0) t = Math.min(t, own);
      try {
        p.currentTime = t;
      } catch (e) {
        return false;
      }
      slot.pendingSeek = null;
      return true;
    }

    function isRunning(slot) {
      return !!(slot.player && slot.analysis && !slot.player.paused && !slot.player.ended);
    }

    function setRate(slot, rate) {
      var p = slot.player;
      if (!p || Math.abs(Number(p.playbackRate) - rate) < 1e-6) return;
      try { p.playbackRate = rate; } catch (e) { /* the rate is fixed here */ }
    }

    // Playing with its clock running: not paused, not seeking, and with
    // enough data to move on.
    function isSteady(slot) {
      return isRunning(slot) && !slot.player.seeking && !(Number(slot.player.readyState) < 3);
    }

    // With a steady `leader` the slot is sent ahead by what its seek will
    // cost, so that it lands on the leader's time instead of behind it.
    function alignTo(slot, time, leader) {
      if (!slot.player || !slot.analysis) return;
      var b = bounds(slot);
      var t = clamp(time - slot.sourceOffset, b[0], b[1]);
      if (Math.abs(position(slot) - t) <= STEP_TOLERANCE) return;
      var led = !!leader && isSteady(leader);
      slot.pendingSeek = led ? clamp(t + stepLead, b[0], b[1]) : t;
      setRate(slot, 1);
      applySeek(slot);
      leadProbe = led ? slot : null;
    }

    // ------------------------------------------------------ levels

    function referenceRms(slot) {
      var a = slot.analysis;
      if (!a) return 0;
      if (!previewWindow) return a.metrics ? a.metrics.rms : 0;
      var key = previewWindow.start + ':' + previewWindow.end + ':' + slot.sourceOffset;
      if (slot.previewRms && slot.previewRms.key === key) return slot.previewRms.value;
      var level = a.meters && a.meters.level;
      var fr = a.frameRate;
      var from = (previewWindow.start - slot.sourceOffset) * fr;
      var to = (previewWindow.end - slot.sourceOffset) * fr;
      var sum = 0, weight = 0;
      if (level) {
        for (var i = Math.max(0, Math.floor(from)); i < Math.min(level.length, Math.ceil(to)); i++) {
          var w = Math.min(i + 1, to) - Math.max(i, from);
          if (w > 0) { sum += w * level[i] * level[i]; weight += w; }
        }
      }
      var value = Math.sqrt(sum / Math.max(1, weight));
      slot.previewRms = { key: key, value: value };
      return value;
    }

    function matchingAvailable() {
      return referenceRms(slots.original) > 1e-7 && referenceRms(slots.master) > 1e-7;
    }

    function gainOf(slot) {
      if (!levelMatched || !matchingAvailable()) return 1;
      return clamp01(Math.min(referenceRms(slots.original), referenceRms(slots.master)) / referenceRms(slot));
    }

    function applyGains() {
      SLOT_NAMES.forEach(function (id) {
        var slot = slots[id];
        if (!slot.player) return;
        var v = clamp01(gainOf(slot) * slot.mix);
        if (DUAL_TAKE) v = Math.max(QUIET_FLOOR, v);
        try { slot.player.volume = v; } catch (e) { /* volume is fixed here */ }
      });
    }

    // ------------------------------------------------------ crossfade

    function cancelFade() {
      if (fade) { try { fade.channel.port1.close(); } catch (e) { /* ignore */ } }
      fade = null;
    }

    function snapMix() {
      cancelFade();
      var sel = host.getSelected();
      SLOT_NAMES.forEach(function (id) { slots[id].mix = id === sel ? 1 : 0; });
      applyGains();
    }

    // Equal-gain raised-cosine ramp: its slope is zero at both ends, so the
    // jump between two takes of one performance does not click.
    function rampMix() {
      var sel = host.getSelected();
      var from = {}, to = {}, moving = false;
      SLOT_NAMES.forEach(function (id) {
        from[id] = slots[id].mix;
        to[id] = id === sel ? 1 : 0;
        if (Math.abs(to[id] - from[id]) > 0.0001) moving = true;
      });
      var start = hiresNow();
      if (!moving || typeof root.MessageChannel !== 'function' || start === null) { snapMix(); return; }
      cancelFade();
      var token = { channel: new root.MessageChannel() };
      fade = token;
      token.channel.port1.onmessage = function () {
        if (fade !== token) return;
        var u = Math.min(1, (hiresNow() - start) / SWAP_MS);
        var k = 0.5 - 0.5 * Math.cos(Math.PI * u);
        SLOT_NAMES.forEach(function (id) { slots[id].mix = from[id] + (to[id] - from[id]) * k; });
        applyGains();
        if (u < 1) token.channel.port2.postMessage(0);
        else cancelFade();
      };
      token.channel.port2.postMessage(0);
    }

    // ------------------------------------------------------ notify

    function getState() {
      var sel = selectedSlot();
      var a = sel.analysis, p = sel.player;
      var pos = position(sel);
      var src = pos + sel.sourceOffset;
      var win = previewWindow;
      var inside = !win || (src >= win.start && src < win.end);
      var sources = {};
      SLOT_NAMES.forEach(function (id) {
        var s = slots[id], m = s.analysis && s.analysis.metrics;
        sources[id] = {
          loaded: !!s.analysis,
          name: s.name,
          duration: durationOf(s),
          rms: m ? m.rms : null,
          rmsDbFS: m ? m.rmsDbFS : null,
          profile: m ? m.profile : null,
          channels: m ? m.channels : null,
          peakRate: s.analysis ? s.analysis.peakRate : null,
          outputGain: gainOf(s)
        };
      });
      return {
        loaded: !!a,
        playing: !!(a && p && !p.paused && !p.ended && inside),
        currentTime: win ? clamp(src - win.start, 0, win.end - win.start) : pos,
        duration: win ? win.end - win.start : durationOf(sel),
        sourceTime: src,
        sourceDuration: win ? win.sourceDuration : (durationOf(sel) || 0),
        preview: win,
        name: sel.name,
        selected: sel.id,
        sources: sources,
        levelMatched: levelMatched,
        outputGain: gainOf(sel),
        canCompare: !!(slots.original.analysis && slots.master.analysis),
        matchingAvailable: matchingAvailable()
      };
    }

    function notify() {
      if (!listeners.size) return;
      var state = getState();
      Array.from(listeners).forEach(function (fn) {
        try { fn(state); } catch (e) { /* one listener never stops the others */ }
      });
    }

    function subscribe(listener) {
      if (typeof listener !== 'function') return function () {};
      listeners.add(listener);
      try { listener(getState()); } catch (e) { /* isolated */ }
      return function () { listeners.delete(listener); };
    }

    // ------------------------------------------------------ timers

    function stopStepTimer() {
      clearInterval(stepTimer);
      clearTimeout(settleTimer);
      stepTimer = 0;
      settleTimer = 0;
    }

    function keepInStep() {
      if (dragWaiting) return;
      var sel = selectedSlot(), other = otherSlot(sel);
      // A take still seeking or refilling reports a time that does not move
      // yet; it is judged once it plays again.
      if (!isSteady(sel) || !isSteady(other)) return;
      setRate(sel, 1);
      var b = bounds(other);
      var t = clamp(sourceTime(sel) - other.sourceOffset, b[0], b[1]);
      var behind = t - position(other);
      var inside = t > b[0] && t < b[1];
      if (leadProbe === other) {
        if (inside) stepLead = clamp(stepLead + behind, 0, STEP_LEAD_MAX);
        leadProbe = null;
      }
      if (!inside || Math.abs(behind) > NUDGE_RANGE) alignTo(other, sourceTime(sel), sel);
      // Nudged well inside the tolerance, so that a switch finds it in step.
      else setRate(other, Math.abs(behind) <= STEP_TOLERANCE / 3 ? 1 : 1 + clamp(behind / NUDGE_SECONDS, -NUDGE_MAX, NUDGE_MAX));
    }

    function restartStepTimer() {
      clearInterval(stepTimer);
      stepTimer = DUAL_TAKE ? setInterval(keepInStep, STEP_INTERVAL) : 0;
    }

    function pauseAll() {
      SLOT_NAMES.forEach(function (id) {
        setRate(slots[id], 1);
        var p = slots[id].player;
        if (p) { try { p.pause(); } catch (e) { /* ignore */ } }
      });
    }

    // Transport stop: later start steps give up, both takes pause.
    function halt() {
      transport++;
      wantsPlayback = false;
      clearTimeout(previewTimer);
      previewTimer = 0;
      stopStepTimer();
      pauseAll();
    }

    function checkPreviewLimit() {
      clearTimeout(previewTimer);
      previewTimer = 0;
      var win = previewWindow, slot = selectedSlot();
      if (!win || !slot.player || !slot.analysis) return;
      var b = bounds(slot);
      var heard;
      if (dragWaiting) {
        heard = Number(slot.player.currentTime) + slot.playerOffset;
        if (heard >= b[1]) { halt(); return; }
      } else {
        heard = position(slot);
        if (heard < b[0]) {
          slot.pendingSeek = b[0];
          applySeek(slot);
          heard = b[0];
        } else if (heard >= b[1]) {
          if (isRunning(slot) || wantsPlayback) halt();
          if (heard !== b[1]) { slot.pendingSeek = b[1]; applySeek(slot); }
          return;
        }
      }
      if (isRunning(slot)) {
        var rate = Math.max(0.1, Number(slot.player.playbackRate) || 1);
        previewTimer = setTimeout(function () {
          previewTimer = 0;
          checkPreviewLimit();
          notify();
        }, Math.max(5, (b[1] - heard) / rate * 1000));
      }
    }

    // A drag seek that waits jumps now (release, play, pause or switch).
    function releaseDrag() {
      if (!dragWaiting) return;
      dragWaiting = false;
      var slot = selectedSlot();
      applySeek(slot);
      var other = otherSlot(slot);
      if (isRunning(other)) alignTo(other, sourceTime(slot), slot);
    }

    // ------------------------------------------------------ elements

    function listen(slot, el) {
      PLAYER_EVENTS.forEach(function (type) {
        el.addEventListener(type, function () {
          if (slot.player !== el) return;
          var isSelected = slot.id === host.getSelected();
          if (type === 'ended' && isSelected) wantsPlayback = false;
          if (isSelected) checkPreviewLimit();
          notify();
        });
      });
      el.addEventListener('loadedmetadata', function () {
        if (slot.player !== el) return;
        applySeek(slot);
        notify();
      });
    }

    function dispose(el, url) {
      if (el) {
        try { el.pause(); el.removeAttribute('src'); el.load(); } catch (e) { /* ignore */ }
      }
      if (url && root.URL && typeof root.URL.revokeObjectURL === 'function') {
        try { root.URL.revokeObjectURL(url); } catch (e) { /* ignore */ }
      }
    }

    // Starts a new element on the file while the engine still decodes and
    // analyses it: in WebKit the metadata of a large file take about as long
    // as its decoding, so waiting for them only after the analysis doubled
    // the load. The element stays apart from the slot (its events are
    // ignored) until `commit` takes it; a cancelled load (the slot's
    // aborters) or the engine (`dispose`) ends it and frees its address.
    function prepare(slot, file) {
      var el = createElement();
      var url = root.URL.createObjectURL(file);
      var early = { el: el, url: url, file: file, slot: slot, meta: false, failed: false, done: false };
      function onMeta() { early.meta = true; }
      function onError() { early.failed = true; }
      function end() { early.dispose(); }
      early.release = function () {
        if (early.done) return false;
        early.done = true;
        el.removeEventListener('loadedmetadata', onMeta);
        el.removeEventListener('error', onError);
        slot.aborters.delete(end);
        return true;
      };
      early.dispose = function () { if (early.release()) dispose(el, url); };
      listen(slot, el);
      el.addEventListener('loadedmetadata', onMeta);
      el.addEventListener('error', onError);
      slot.aborters.add(end);
      el.preload = PRELOAD;
      el.src = url;
      el.load();
      return { dispose: function () { early.dispose(); }, _early: early };
    }

    // A new element on the file (or the one `prepare` started on it), ready
    // once its metadata arrived; disposed again when that fails or the wait
    // is cancelled.
    function openElement(slot, file, stale, signal, prepared) {
      var early = prepared && prepared._early;
      if (early && (early.slot !== slot || early.file !== file)) { early.dispose(); early = null; }
      if (early && !early.release()) early = null;
      var el = early ? early.el : createElement();
      var url = early ? early.url : root.URL.createObjectURL(file);
      if (!early) listen(slot, el);
      return new Promise(function (resolve, reject) {
        var timer = 0;
        function finish(err) {
          clearTimeout(timer);
          el.removeEventListener('loadedmetadata', onMeta);
          el.removeEventListener('error', onError);
          slot.aborters.delete(aborter);
          if (signal && signal.removeEventListener) signal.removeEventListener('abort', aborter);
          if (!err && stale()) err = host.cancelError();
          if (err) { dispose(el, url); reject(err); } else resolve({ el: el, url: url });
        }
        function onMeta() { finish(null); }
        function onError() { finish(new Error(MSG_UNPLAYABLE)); }
        function aborter() { finish(host.cancelError()); }
        el.addEventListener('loadedmetadata', onMeta);
        el.addEventListener('error', onError);
        slot.aborters.add(aborter);
        if (signal && signal.addEventListener) signal.addEventListener('abort', aborter);
        timer = setTimeout(function () { finish(new Error(MSG_UNPLAYABLE)); }, METADATA_TIMEOUT_MS);
        if (early) {
          if (early.failed || el.error) finish(new Error(MSG_UNPLAYABLE));
          else if (early.meta || el.readyState >= 1) finish(null);
          return;
        }
        el.preload = PRELOAD;
        el.src = url;
        el.load();
        if (el.readyState >= 1) finish(null);
      });
    }

    function dropClip(slot) {
      if (!slot.full) return;
      var pos = position(slot);
      if (slot.id === host.getSelected()) halt();
      var clip = slot.player, clipUrl = slot.url;
      slot.player = slot.full.player;
      slot.url = slot.full.url;
      slot.full = null;
      slot.playerOffset = 0;
      dispose(clip, clipUrl);
      slot.pendingSeek = pos;
      applySeek(slot);
    }

    function emptyCaches(slot) {
      slot.previewWaves = [];
      slot.previewRms = null;
    }

    function setWindow(win) {
      previewWindow = win;
      SLOT_NAMES.forEach(function (id) { slots[id].previewWindow = win; });
    }

    // ------------------------------------------------------ operations

    async function commit(slot, file, analysis, sourceOffset, stale, prepared) {
      var opened = await openElement(slot, file, stale, null, prepared);
      dropClip(slot);
      if (slot.id === host.getSelected()) { transport++; wantsPlayback = false; }
      var oldPlayer = slot.player, oldUrl = slot.url;
      slot.player = opened.el;
      slot.url = opened.url;
      slot.analysis = analysis;
      slot.pendingSeek = null;
      if (slot.id === 'original' && previewWindow) clearPreviewWindow();
      slot.sourceOffset = Math.max(0, Number(sourceOffset) || 0);
      emptyCaches(slot);
      slot.name = file && typeof file.name === 'string' && file.name ? file.name : 'Your track';
      dispose(oldPlayer, oldUrl);
      applyGains();
      notify();
    }

    async function useClip(id, file, start, options) {
      var slot = slotOf(id);
      if (!slot.analysis || !slot.player) throw new Error(MSG_NO_FILE);
      var signal = options && options.signal;
      var ticket = slot.generation;
      var stale = function () { return slot.generation !== ticket || !!(signal && signal.aborted); };
      if (stale()) throw host.cancelError();
      var opened = await openElement(slot, file, stale, signal);
      dropClip(slot);
      var pos = position(slot);
      if (slot.id === host.getSelected()) halt();
      try { slot.player.pause(); } catch (e) { /* ignore */ }
      slot.full = { player: slot.player, url: slot.url };
      slot.player = opened.el;
      slot.url = opened.url;
      slot.playerOffset = Math.max(0, Number(start) || 0);
      slot.pendingSeek = pos;
      applySeek(slot);
      applyGains();
      notify();
      return getState();
    }

    async function duplicateOriginal(file, options) {
      var original = slots.original, master = slots.master;
      if (!original.analysis) throw new Error(MSG_NO_FILE);
      var signal = options && options.signal;
      host.cancelSlot(master);
      var ticket = master.generation, originalTicket = original.generation;
      var stale = function () {
        return master.generation !== ticket || original.generation !== originalTicket || !!(signal && signal.aborted);
      };
      var opened = await openElement(master, file, stale, signal);
      if (master.id === host.getSelected()) halt();
      var old = [[master.player, master.url], master.full ? [master.full.player, master.full.url] : null];
      master.player = opened.el;
      master.url = opened.url;
      master.full = null;
      master.playerOffset = 0;
      master.analysis = original.analysis;
      master.name = original.name;
      master.file = file;
      master.sourceOffset = 0;
      master.pendingSeek = null;
      emptyCaches(master);
      old.forEach(function (pair) { if (pair) dispose(pair[0], pair[1]); });
      applyGains();
      notify();
      return getState();
    }

    function startPartner(slot) {
      var partner = otherSlot(slot);
      if (!partner.player || !partner.analysis) return;
      alignTo(partner, sourceTime(slot), slot);
      try {
        var started = partner.player.play();
        if (started && typeof started.catch === 'function') started.catch(function () { /* the quiet take may refuse */ });
      } catch (e) { /* ignore */ }
      clearTimeout(settleTimer);
      settleTimer = setTimeout(function () { settleTimer = 0; keepInStep(); }, PARTNER_SETTLE_MS);
      restartStepTimer();
    }

    async function startStep(slot, ticket) {
      var player = slot.player;
      var current = function () {
        return ticket === transport && selectedSlot() === slot && slot.player === player && wantsPlayback;
      };
      // One microtask, so a seek issued right after a switch replaces the
      // queued position.
      await Promise.resolve();
      if (!current()) throw host.cancelError();
      if (!applySeek(slot)) {
        wantsPlayback = false;
        notify();
        throw new Error(MSG_SEEK);
      }
      try {
        await player.play();
      } catch (err) {
        if (current()) {
          wantsPlayback = false;
          notify();
          throw new Error(MSG_START);
        }
        throw host.cancelError();
      }
      if (!current()) {
        // An older request never pauses a newer valid one.
        if (selectedSlot().player !== player || !wantsPlayback) { try { player.pause(); } catch (e) { /* ignore */ } }
        throw host.cancelError();
      }
      checkPreviewLimit();
      notify();
      if (DUAL_TAKE && wantsPlayback) startPartner(slot);
      return getState();
    }

    function play() {
      var slot = selectedSlot();
      if (!slot.analysis || !slot.player) return Promise.reject(new Error(MSG_NO_FILE));
      releaseDrag();
      var ticket = ++transport;
      var b = bounds(slot);
      var pos = position(slot);
      if (slot.player.ended || pos < b[0] || pos >= b[1]) slot.pendingSeek = b[0];
      wantsPlayback = true;
      snapMix();
      return startStep(slot, ticket);
    }

    function pause() {
      releaseDrag();
      halt();
      snapMix();
      notify();
      return getState();
    }

    function seek(seconds, options) {
      var slot = selectedSlot();
      if (!slot.analysis || !slot.player) return getState();
      var b = bounds(slot);
      var s = Number(seconds);
      var pos = clamp(b[0] + (isFinite(s) ? s : 0), b[0], b[1]);
      slot.pendingSeek = pos;
      if (pos >= b[1]) {
        dragWaiting = false;
        halt();
        applySeek(slot);
      } else if (options && options.drag === true && root.KestruneDragSeek !== 'frame') {
        dragWaiting = true;
      } else {
        dragWaiting = false;
        applySeek(slot);
        var other = otherSlot(slot);
        if (isRunning(other)) alignTo(other, sourceTime(slot), slot);
      }
      checkPreviewLimit();
      notify();
      if (wantsPlayback) restartStepTimer();
      return getState();
    }

    function select(id) {
      var target = slotOf(id);
      var current = selectedSlot();
      if (target === current) return Promise.resolve(getState());
      releaseDrag();
      if (!target.analysis || !target.player) {
        halt();
        host.setSelected(target.id);
        target.pendingSeek = null;
        snapMix();
        notify();
        return Promise.resolve(getState());
      }
      if (isRunning(current) && isRunning(target)) {
        // Both takes run: a level move only; nothing pauses or seeks audibly.
        // A seek freezes the target for a buffer refill just as it is heard,
        // far worse than an offset the rate can still close: only a take
        // beyond that reach is sent to the listener's place.
        var tb = bounds(target);
        var off = clamp(sourceTime(current) - target.sourceOffset, tb[0], tb[1]) - position(target);
        if (Math.abs(off) > NUDGE_RANGE) alignTo(target, sourceTime(current), current);
        setRate(target, 1);
        host.setSelected(target.id);
        rampMix();
        // The fading take is not seeked under the fade: the step check
        // brings it into step by its rate once it is quiet.
        checkPreviewLimit();
        notify();
        restartStepTimer();
        return Promise.resolve(getState());
      }
      var time = position(current) + current.sourceOffset - target.sourceOffset;
      var resume = wantsPlayback || isRunning(current);
      halt();
      var ticket = transport;
      host.setSelected(target.id);
      snapMix();
      var b = bounds(target);
      target.pendingSeek = clamp(time, b[0], b[1]);
      wantsPlayback = resume && time < b[1];
      applySeek(target);
      applyGains();
      notify();
      if (!wantsPlayback) return Promise.resolve(getState());
      return startStep(target, ticket);
    }

    function clear(id) {
      var ids = id === undefined ? SLOT_NAMES.slice() : [slotOf(id).id];
      dragWaiting = false;
      clearTimeout(previewTimer);
      previewTimer = 0;
      if (id === undefined || id === 'original') setWindow(null);
      if (ids.indexOf(host.getSelected()) >= 0) halt();
      ids.forEach(function (sid) {
        var slot = slots[sid];
        host.cancelSlot(slot);
        dispose(slot.player, slot.url);
        if (slot.full) dispose(slot.full.player, slot.full.url);
        slot.player = null; slot.url = null; slot.full = null; slot.playerOffset = 0;
        slot.analysis = null; slot.file = null; slot.name = ''; slot.pendingSeek = null; slot.sourceOffset = 0;
        emptyCaches(slot);
      });
      if (id === undefined) host.setSelected('original');
      snapMix();
      notify();
      return getState();
    }

    function setLevelMatch(value) {
      levelMatched = !!value;
      applyGains();
      notify();
      return levelMatched;
    }

    function setPreviewWindow(win) {
      pause();
      var w = win || {};
      var start = Number(w.start), end = Number(w.end);
      if (!isFinite(start) || !isFinite(end) || start < 0 || start >= end || end - start > PREVIEW_MAX) throw new Error(MSG_WINDOW);
      var given = Number(w.sourceDuration);
      var sourceDuration = isFinite(given) && given > 0 ? given : (slots.original.analysis ? slots.original.analysis.duration : end);
      setWindow(Object.freeze({ start: start, end: end, sourceDuration: sourceDuration }));
      SLOT_NAMES.forEach(function (id) {
        var slot = slots[id];
        if (!slot.player || !slot.analysis) return;
        emptyCaches(slot);
        slot.pendingSeek = bounds(slot)[0];
        applySeek(slot);
      });
      applyGains();
      notify();
      return previewWindow;
    }

    function clearPreviewWindow() {
      if (!previewWindow && !slots.original.full && !slots.master.full) return getState();
      pause();
      setWindow(null);
      SLOT_NAMES.forEach(function (id) { dropClip(slots[id]); emptyCaches(slots[id]); });
      applyGains();
      notify();
      return getState();
    }

    return {
      commit: commit,
      prepare: prepare,
      position: position,
      members: {
        SLOT_NAMES: Object.freeze(SLOT_NAMES.slice()),
        DUAL_TAKE: DUAL_TAKE,
        SWAP_MS: SWAP_MS,
        useClip: useClip,
        duplicateOriginal: duplicateOriginal,
        select: select,
        play: play,
        pause: pause,
        seek: seek,
        clear: clear,
        setLevelMatch: setLevelMatch,
        setPreviewWindow: setPreviewWindow,
        clearPreviewWindow: clearPreviewWindow,
        getState: getState,
        subscribe: subscribe
      }
    };
  }

  root.KestruneAudioPlayer = Object.freeze({ attach: attach });
})(typeof window !== 'undefined' ? window : self);
