/*
 * KestruneVisibility: tells the page controller when the disc and the track
 * view are on screen, so that their drawing stops otherwise, and pauses the
 * page's light decorations while they are off screen or the page is hidden.
 */
(function (root) {
  'use strict';

  var DECORATIONS = [
    '[data-visibility-effect]', '.cta-compositor', '.header nav a', '.hero-copy h1 span',
    '.sound-comparison td:last-child>span', '.job-checklist', '.sound-sketch', '.score-ring',
    '.guide-dialog .preset-name', '#continue-flow', '#compare-master', '#audio-play', '.neural-bridge'
  ].join(',');
  var PAUSED = 'data-visibility-paused';

  function create(options) {
    var o = options || {};
    var doc = root.document;
    var margin = typeof o.rootMargin === 'string' ? o.rootMargin : '80px';
    var onChange = typeof o.onChange === 'function' ? o.onChange : null;
    var canObserve = typeof root.IntersectionObserver === 'function';
    var seen = { lp: !canObserve || !o.lp, wave: !canObserve || !o.wave };
    var decorations = new Map(); // element -> { visible, own (earlier attribute value or null) }
    var state = null, disposed = false;

    function documentVisible() { return !doc.hidden; }

    function compute() {
      var visible = documentVisible();
      var lpPaint = !!o.lp && seen.lp && visible, wavePaint = !!o.wave && seen.wave && visible;
      return Object.freeze({ lpPaint: lpPaint, wavePaint: wavePaint, documentVisible: visible, workNeeded: lpPaint || wavePaint });
    }

    function publish() {
      if (disposed) return;
      var next = compute();
      if (state && state.lpPaint === next.lpPaint && state.wavePaint === next.wavePaint &&
          state.documentVisible === next.documentVisible) return;
      state = next;
      if (onChange) { try { onChange(state); } catch (e) { /* the listener's own fault */ } }
    }

    function applyDecoration(el, rec) {
      var paused = !rec.visible || !documentVisible();
      if (paused) el.setAttribute(PAUSED, 'true');
      else if (rec.own === null) el.removeAttribute(PAUSED);
      else el.setAttribute(PAUSED, rec.own);
    }

    var canvasObserver = canObserve ? new root.IntersectionObserver(function (entries) {
      entries.forEach(function (en) {
        if (en.target === o.lp) seen.lp = en.isIntersecting;
        if (en.target === o.wave) seen.wave = en.isIntersecting;
      });
      publish();
    }, { rootMargin: margin }) : null;

    var decorationObserver = canObserve ? new root.IntersectionObserver(function (entries) {
      entries.forEach(function (en) {
        var rec = decorations.get(en.target);
        if (!rec) return;
        rec.visible = en.isIntersecting;
        applyDecoration(en.target, rec);
      });
    }, { rootMargin: margin }) : null;

    if (canvasObserver) {
      if (o.lp) canvasObserver.observe(o.lp);
      if (o.wave) canvasObserver.observe(o.wave);
    }

    function forget(el) {
      var rec = decorations.get(el);
      if (!rec) return;
      decorations.delete(el);
      if (decorationObserver) decorationObserver.unobserve(el);
      if (rec.own === null) el.removeAttribute(PAUSED); else el.setAttribute(PAUSED, rec.own);
    }

    function refreshDecorations() {
      if (disposed || !doc.querySelectorAll) return;
      var now = new Set(Array.prototype.slice.call(doc.querySelectorAll(DECORATIONS)));
      decorations.forEach(function (rec, el) { if (!now.has(el) || !el.isConnected) forget(el); });
      now.forEach(function (el) {
        if (decorations.has(el)) return;
        var rec = { visible: !canObserve, own: el.getAttribute(PAUSED) };
        decorations.set(el, rec);
        if (decorationObserver) decorationObserver.observe(el);
        else applyDecoration(el, rec);
      });
    }

    var mutations = typeof root.MutationObserver === 'function' && doc.body ? new root.MutationObserver(refreshDecorations) : null;
    if (mutations) mutations.observe(doc.body, { childList: true, subtree: true });

    function onVisibility() {
      decorations.forEach(function (rec, el) { applyDecoration(el, rec); });
      publish();
    }

    function dispose() {
      if (disposed) return;
      disposed = true;
      if (canvasObserver) canvasObserver.disconnect();
      if (decorationObserver) decorationObserver.disconnect();
      if (mutations) mutations.disconnect();
      doc.removeEventListener('visibilitychange', onVisibility);
      root.removeEventListener('pagehide', dispose);
      Array.from(decorations.keys()).forEach(forget);
    }

    doc.addEventListener('visibilitychange', onVisibility);
    root.addEventListener('pagehide', dispose);
    refreshDecorations();
    state = compute();

    return {
      getState: function () { return state; },
      refreshDecorations: refreshDecorations,
      dispose: dispose
    };
  }

  root.KestruneVisibility = Object.freeze({ create: create });
})(typeof window !== 'undefined' ? window : globalThis);
