/*
 * KestruneControlLights: small light decorations: a pulse on the chosen
 * style and loudness target, and a rim and sweep on the main call-to-action
 * buttons. The look is the stylesheet's; this only adds and removes the
 * hidden elements and keeps the buttons' light size current.
 */
(function (root) {
  'use strict';

  var doc = root.document;
  var PULSE_MS = 850;
  var CTAS = 'a.button[href="/master"], #start-mastering, #compare-master, #continue-flow';
  var pulses = new Map(); // input name -> { span, timer }
  var buttons = new Map(); // element -> { resize, view }

  function reducedMotion() {
    return !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function dropPulse(name) {
    var p = pulses.get(name);
    if (!p) return;
    pulses.delete(name);
    clearTimeout(p.timer);
    if (p.span.parentNode) p.span.parentNode.removeChild(p.span);
  }

  function dropAll() { Array.from(pulses.keys()).forEach(dropPulse); }

  function onChange(event) {
    var input = event.target;
    if (!event.isTrusted || !input || input.type !== 'radio' || !input.checked) return;
    if (input.name !== 'master-style' && input.name !== 'loudness-target') return;
    if (reducedMotion()) return;
    var holder = input.closest('.character, .target-choice');
    if (!holder) return;
    dropPulse(input.name);
    var span = doc.createElement('span');
    span.className = 'choice-selection-pulse';
    span.setAttribute('aria-hidden', 'true');
    holder.appendChild(span);
    var name = input.name;
    var entry = { span: span, timer: setTimeout(function () { dropPulse(name); }, PULSE_MS) };
    span.addEventListener('animationend', function () { if (pulses.get(name) === entry) dropPulse(name); });
    pulses.set(name, entry);
  }

  function size(el) {
    var w = el.offsetWidth, h = el.offsetHeight;
    el.style.setProperty('--cta-compositor-diameter', (Math.ceil(Math.sqrt((w + 2) * (w + 2) + (h + 2) * (h + 2))) + 2) + 'px');
  }

  function refresh() {
    if (!doc || !doc.querySelectorAll) return;
    buttons.forEach(function (rec, el) {
      if (el.isConnected) return;
      if (rec.resize) rec.resize.disconnect();
      if (rec.view) rec.view.disconnect();
      buttons.delete(el);
    });
    Array.prototype.forEach.call(doc.querySelectorAll(CTAS), function (el) {
      if (buttons.has(el) || el.classList.contains('cta-compositor')) return;
      ['cta-compositor-rim', 'cta-compositor-sweep'].forEach(function (cls) {
        var span = doc.createElement('span');
        span.className = cls;
        span.setAttribute('aria-hidden', 'true');
        el.appendChild(span);
      });
      el.classList.add('cta-compositor');
      size(el);
      var rec = { resize: null, view: null };
      if (typeof root.ResizeObserver === 'function') { rec.resize = new root.ResizeObserver(function () { size(el); }); rec.resize.observe(el); }
      if (typeof root.IntersectionObserver === 'function') {
        rec.view = new root.IntersectionObserver(function (entries) {
          entries.forEach(function (en) { el.setAttribute('data-light-visible', en.isIntersecting ? 'true' : 'false'); });
        }, { rootMargin: '40px' });
        rec.view.observe(el);
      } else el.setAttribute('data-light-visible', 'true');
      buttons.set(el, rec);
    });
  }

  if (doc && doc.addEventListener) {
    doc.addEventListener('change', onChange, true);
    root.addEventListener('pagehide', dropAll);
    if (root.matchMedia) {
      var mq = root.matchMedia('(prefers-reduced-motion: reduce)');
      if (mq && mq.addEventListener) mq.addEventListener('change', function () { if (mq.matches) dropAll(); });
    }
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', refresh);
    else refresh();
  }

  root.KestruneControlLights = Object.freeze({ refresh: refresh });
})(typeof window !== 'undefined' ? window : globalThis);
