/*
 * What the plug-in's state panel shows: the status pill of each state and
 * the file or take in hand with its facts. The interface layer draws with it.
 *
 * It runs in the page's head, before the body is parsed, for one more
 * reason: the page knows from the plug-in at once what to show (the ready
 * screen, or, in a page loaded again after its helper process was lost or
 * its window closed and opened, the file the person had in hand), while the
 * site's scripts at the end of the body take seconds to load on a busy
 * machine, and the browser paints the parsed body meanwhile. So the panel
 * shows that screen, the file by its name, as each of its parts is parsed,
 * before any frame is painted, until the interface layer takes over.
 */
(function (root) {
  'use strict';

  var doc = root.document;

  var INTERRUPTED = 'The analysis was interrupted. Press Analyze my mix to run it again.';

  var PILL = {
    ready: ['Standby', ''],
    armed: ['Waiting for Play', 'work'],
    listening: ['Listening', 'live'],
    finishing: ['Saving capture', 'work'],
    loading: ['Reading file', 'work'],
    returning: ['Reading file', 'work'],
    captured: ['Mix loaded', 'ok'],
    analyzing: ['Analyzing', 'work'],
    results: ['Analysis complete', 'ok']
  };

  function el(id) { return doc.getElementById(id); }
  function setText(node, t) { if (node && node.textContent !== t) node.textContent = t; }
  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function text(v) { return typeof v === 'string' ? v : ''; }

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function duration(seconds) {
    var s = Math.max(0, Math.round(Number(seconds) || 0));
    return Math.floor(s / 60) + ':' + two(s % 60);
  }

  function rate(hz) {
    var k = Number(hz) / 1000;
    return (Math.round(k) === k ? String(k) : k.toFixed(1)) + ' kHz';
  }

  // The panel in `state`, with the pill that says it.
  function showState(state) {
    var panel = el('kp-panel');
    if (panel && panel.getAttribute('data-kp') !== state) panel.setAttribute('data-kp', state);
    if (doc.body && doc.body.getAttribute('data-kp') !== state) doc.body.setAttribute('data-kp', state);
    var pill = el('kp-pill');
    var words = PILL[state] || PILL.ready;
    if (pill && pill.getAttribute('data-tone') !== words[1]) pill.setAttribute('data-tone', words[1]);
    setText(el('kp-pill-text'), words[0]);
  }

  // The file in hand: `f` has its name and what is known of it (seconds,
  // channels, sampleRate, source, limitReached, notice); `reading` while its
  // audio is read again.
  function showFile(f, reading) {
    var name = text(f.name);
    setText(doc.querySelector('.kp-state[data-for="captured"] .kp-eyebrow'), reading ? 'READING YOUR MIX' : 'YOUR MIX IS READY');
    var head = el('kp-file');
    setText(head, name);
    if (head && head.title !== name) head.title = name;
    var facts = [];
    if (f.seconds) facts.push(duration(f.seconds));
    if (f.channels) facts.push(f.channels === 1 ? 'Mono' : 'Stereo');
    if (f.sampleRate) facts.push(rate(f.sampleRate));
    setText(el('kp-meta'), facts.join(' \u2022 '));
    var source = '';
    if (f.source === 'capture') {
      source = f.limitReached ? 'Captured from your DAW (stopped at the size limit)' : 'Captured from your DAW';
    }
    setText(el('kp-source'), source);
    // Said with the file it belongs to: an analysis of it that was cut off.
    var said = el('kp-said');
    var notice = text(f.notice);
    setText(said, notice);
    if (said && said.hidden !== !notice) said.hidden = !notice;
  }

  // A file taken back after an interrupted analysis stays interrupted until
  // it is analysed: a page lost again meanwhile still says so.
  function wasInterrupted(held) {
    return held.view === 'analyzing' || (isObject(held.file) && held.file.interrupted === true);
  }

  // What the page shows of the file or take that a page loaded again brings
  // back, from what the plug-in kept of it (`held`: the page in hand before).
  function fileComingBack(held) {
    var f = isObject(held.file) ? held.file : {};
    return {
      name: text(f.name) || 'audio',
      source: text(f.source) || 'file',
      seconds: f.seconds,
      sampleRate: f.sampleRate,
      channels: f.channels,
      limitReached: !!f.limitReached,
      notice: wasInterrupted(held) ? INTERRUPTED : ''
    };
  }

  // What the page's first frames show: the ready screen, or the file a page
  // loaded again brings back (`file`); null where the project's saved report
  // is to come back, where a finished capture waits to be taken (the bridge
  // reads the same values) or where a capture runs: the panel shows those
  // once the page's scripts have looked at them.
  function firstView(init) {
    var first = function (key) {
      var v = init[key];
      return Array.isArray(v) ? v[0] : v;
    };
    var pending = first('kestrunePendingCapture');
    if (isObject(pending) && pending.ok === true && text(pending.id)) return null;
    var capture = first('kestruneCaptureState');
    if (isObject(capture) && text(capture.state) && capture.state !== 'standby') return null;
    var held = first('kestrunePageInHand');
    if (!isObject(held)) return text(first('kestruneLastResult')) ? null : { state: 'ready', file: null };
    if (held.view === 'report') return null;
    return held.view === 'ready' ? { state: 'ready', file: null } : { state: 'returning', file: fileComingBack(held) };
  }

  // ------------------------------------------------------- the first frames

  var juce = root.__JUCE__;
  var init = juce && isObject(juce.initialisationData) ? juce.initialisationData : {};
  // Without the plug-in's native side there is nothing the page could show.
  var view = juce ? firstView(init) : null;
  var drawing = null;

  if (view) {
    // Until the parser has added the whole panel (it may stop anywhere and
    // the browser paint what it has), the stage is drawn but not shown: a
    // state half parsed is no screen of the panel's.
    doc.documentElement.classList.add('kp-parsing');
    var draw = function () {
      if (!doc.body) return;
      if (el('studio-panel')) doc.documentElement.classList.remove('kp-parsing');
      showState(view.state);
      if (!view.file) return;
      showFile(view.file, true);
      // Analyze waits until the file is read again.
      var analyze = el('kp-analyze2');
      if (analyze && !analyze.disabled) analyze.disabled = true;
    };
    // Mutation observers run before the browser paints: every part of the
    // panel is drawn as the parser adds it, and again should the parser add
    // its markup's own text after it.
    drawing = new MutationObserver(draw);
    drawing.observe(doc, { childList: true, subtree: true });
    // The interface layer has taken over by then, unless it is missing.
    doc.addEventListener('DOMContentLoaded', function () { takeOver(); });
  }

  function takeOver() {
    if (drawing) { drawing.disconnect(); drawing = null; }
    doc.documentElement.classList.remove('kp-parsing');
  }

  // What the first frame that shows the panel's top painted, for the log:
  // the panel's state, the pill and the file named.
  var firstFrame = '';
  var frameWaiters = [];
  function look() {
    var pill = el('kp-pill-text');
    if (!pill || doc.documentElement.classList.contains('kp-parsing')) { root.requestAnimationFrame(look); return; }
    var panel = el('kp-panel');
    var state = panel ? panel.getAttribute('data-kp') || '(none)' : '(no panel)';
    var file = el('kp-file');
    firstFrame = state + ', ' + pill.textContent + (file && file.textContent ? ', ' + file.textContent : '');
    frameWaiters.splice(0).forEach(function (fn) { fn(firstFrame); });
  }
  if (typeof root.requestAnimationFrame === 'function') root.requestAnimationFrame(look);

  root.KestrunePluginPanel = Object.freeze({
    INTERRUPTED: INTERRUPTED,
    PILL: PILL,
    showState: showState,
    showFile: showFile,
    wasInterrupted: wasInterrupted,
    fileComingBack: fileComingBack,
    // The interface layer draws from here on.
    takeOver: takeOver,
    // `fn` gets what the first frame showed, once it has been painted.
    onFirstFrame: function (fn) { if (firstFrame) fn(firstFrame); else frameWaiters.push(fn); }
  });
})(typeof window !== 'undefined' ? window : globalThis);
