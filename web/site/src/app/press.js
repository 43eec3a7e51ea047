/* Press feedback: controls show a pressed state while a pointer or key holds them. */
(function (root) {
  'use strict';
  var doc = root.document;
  if (!doc) return;
  var SELECTOR = 'button, .button, .text-link, .file-label, summary, .style-option, .target-choice, ' +
    '.target-row label, header a, .brand';
  var pressed = null;
  var startX = 0, startY = 0;

  function controlOf(target) {
    var el = target && target.closest ? target.closest(SELECTOR) : null;
    if (!el) return null;
    if (el.disabled || el.getAttribute('aria-disabled') === 'true' || el.closest('[disabled]')) return null;
    return el;
  }
  function release() {
    if (pressed) pressed.classList.remove('is-pressing');
    pressed = null;
  }
  function press(el) {
    release();
    pressed = el;
    el.classList.add('is-pressing');
  }

  doc.addEventListener('pointerdown', function (e) {
    if (!e.isPrimary || e.button !== 0) return;
    var el = controlOf(e.target);
    if (!el) return;
    startX = e.clientX; startY = e.clientY;
    press(el);
  }, true);
  doc.addEventListener('pointermove', function (e) {
    if (!pressed || !e.isPrimary) return;
    var dx = e.clientX - startX, dy = e.clientY - startY;
    if (dx * dx + dy * dy > 144) release();
  }, true);
  ['pointerup', 'pointercancel', 'dragstart'].forEach(function (type) {
    doc.addEventListener(type, release, true);
  });
  doc.addEventListener('keydown', function (e) {
    if (e.key !== ' ' && e.key !== 'Enter') return;
    var el = controlOf(e.target);
    if (el && el === doc.activeElement) press(el);
  }, true);
  doc.addEventListener('keyup', function (e) {
    if (e.key === ' ' || e.key === 'Enter') release();
  }, true);
  doc.addEventListener('contextmenu', function (e) {
    if (controlOf(e.target)) e.preventDefault();
  }, true);
  root.addEventListener('blur', release);
  root.addEventListener('pagehide', release);
  doc.addEventListener('visibilitychange', function () { if (doc.hidden) release(); });
})(typeof window !== 'undefined' ? window : globalThis);
