/*
 * Reading aids of the legal pages: sections rise into view and the index
 * beside the text follows the section being read.
 */
(function (root) {
  'use strict';
  var doc = root.document;
  if (!doc) return;
  var observer = null;
  var onScroll = null;

  function reducedMotion() {
    return !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function teardown() {
    if (observer) observer.disconnect();
    observer = null;
    if (onScroll) { root.removeEventListener('scroll', onScroll); root.removeEventListener('resize', onScroll); }
    onScroll = null;
  }

  function setup() {
    teardown();
    var page = doc.querySelector('.legal-page');
    if (!page) return;
    var rising = Array.prototype.slice.call(page.querySelectorAll('[data-rise]'));
    if (reducedMotion() || typeof root.IntersectionObserver !== 'function') {
      rising.forEach(function (el) { el.setAttribute('data-shown', ''); });
    } else {
      observer = new root.IntersectionObserver(function (entries) {
        entries.forEach(function (entry) {
          if (entry.isIntersecting) {
            entry.target.setAttribute('data-shown', '');
            observer.unobserve(entry.target);
          }
        });
      });
      rising.forEach(function (el) { observer.observe(el); });
    }
    var buttons = Array.prototype.slice.call(page.querySelectorAll('.legal-index-link'));
    var sections = buttons.map(function (b) { return doc.getElementById(b.getAttribute('data-target')); });
    onScroll = function () {
      var line = root.innerHeight * 0.14;
      var current = -1;
      sections.forEach(function (s, i) { if (s && s.getBoundingClientRect().top <= line) current = i; });
      buttons.forEach(function (b, i) {
        if (i === current) b.setAttribute('data-current', ''); else b.removeAttribute('data-current');
      });
    };
    root.addEventListener('scroll', onScroll, { passive: true });
    root.addEventListener('resize', onScroll);
    onScroll();
  }

  doc.addEventListener('click', function (e) {
    var b = e.target && e.target.closest ? e.target.closest('.legal-index-link') : null;
    if (!b) return;
    var target = doc.getElementById(b.getAttribute('data-target'));
    if (target) target.scrollIntoView({ behavior: reducedMotion() ? 'auto' : 'smooth', block: 'start' });
  });

  // Content changes come from the router; watch the content area as well so
  // the aids follow any way the page text is replaced.
  doc.addEventListener('kestrune:route', setup);
  function watch() {
    var area = doc.getElementById('page-content');
    if (area && typeof root.MutationObserver === 'function') {
      new root.MutationObserver(setup).observe(area, { childList: true });
    }
    setup();
  }
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', watch);
  else watch();
})(typeof window !== 'undefined' ? window : globalThis);
