/*
 * KestruneWhy: the stage walk of the how-it-works page. It borrows the visual
 * disc while the page is shown and follows the reader through six stages.
 */
(function (root) {
  'use strict';
  var doc = root.document;
  if (!doc) return;
  var state = null;

  function reducedMotion() {
    return !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function unmount() {
    if (!state) return;
    var s = state;
    state = null;
    if (s.observer) s.observer.disconnect();
    s.timers.forEach(clearTimeout);
    if (s.frame) root.cancelAnimationFrame(s.frame);
    root.removeEventListener('scroll', s.onScroll);
    root.removeEventListener('resize', s.onResize);
    if (s.brain && s.home) {
      if (s.next && s.next.parentNode === s.home) s.home.insertBefore(s.brain, s.next);
      else s.home.appendChild(s.brain);
    }
  }

  function mount() {
    unmount();
    var section = doc.querySelector('[data-why-stages]');
    if (!section) return;
    var s = { observer: null, timers: [], frame: 0, brain: null, home: null, next: null, anchors: [] };
    state = s;
    var brain = doc.getElementById('brain');
    var slot = doc.getElementById('brain-slot');
    if (brain && slot) {
      s.brain = brain; s.home = brain.parentNode; s.next = brain.nextSibling;
      slot.appendChild(brain);
    }
    var reveals = Array.prototype.slice.call(doc.querySelectorAll('[data-reveal]'));
    function reveal(el) {
      el.setAttribute('data-revealed', '');
      var i = parseFloat(root.getComputedStyle(el).getPropertyValue('--i')) || 0;
      s.timers.push(setTimeout(function () { el.setAttribute('data-settled', ''); }, 900 + 68 * i));
    }
    if (reducedMotion() || typeof root.IntersectionObserver !== 'function') {
      reveals.forEach(function (el) { el.setAttribute('data-revealed', ''); el.setAttribute('data-settled', ''); });
    } else {
      s.observer = new root.IntersectionObserver(function (entries) {
        entries.forEach(function (entry) {
          if (!entry.isIntersecting) return;
          s.observer.unobserve(entry.target);
          reveal(entry.target);
        });
      });
      reveals.forEach(function (el) { s.observer.observe(el); });
    }
    var list = section.querySelector('.why-stage-list');
    var stages = Array.prototype.slice.call(section.querySelectorAll('.why-stage'));
    var readout = section.querySelector('[data-why-readout]');
    var listTop = 0, listHeight = 1;
    function measure() {
      var y = root.scrollY || 0;
      var r = list.getBoundingClientRect();
      listTop = r.top + y;
      listHeight = Math.max(1, r.height);
      s.anchors = stages.map(function (st) {
        var b = st.getBoundingClientRect();
        return b.top + y + b.height * 0.34;
      });
    }
    function update() {
      s.frame = 0;
      if (state !== s) return;
      var line = (root.scrollY || 0) + root.innerHeight * 0.55;
      var progress = Math.min(1, Math.max(0, (line - listTop) / listHeight));
      section.style.setProperty('--stage-progress', progress.toFixed(4));
      if (progress > 0.001) section.setAttribute('data-engaged', ''); else section.removeAttribute('data-engaged');
      var current = -1;
      s.anchors.forEach(function (a, i) { if (a < line) current = i; });
      stages.forEach(function (st, i) {
        if (i === current) st.setAttribute('data-current', ''); else st.removeAttribute('data-current');
        if (i < current) st.setAttribute('data-passed', ''); else st.removeAttribute('data-passed');
      });
      if (current === stages.length - 1) section.setAttribute('data-complete', ''); else section.removeAttribute('data-complete');
      if (readout) readout.textContent = 'STAGE 0' + (current + 1) + ' / 06';
    }
    s.onScroll = function () { if (!s.frame) s.frame = root.requestAnimationFrame(update); };
    s.onResize = function () { measure(); s.onScroll(); };
    root.addEventListener('scroll', s.onScroll, { passive: true });
    root.addEventListener('resize', s.onResize);
    if (doc.fonts && doc.fonts.ready) doc.fonts.ready.then(function () { if (state === s) s.onResize(); });
    measure();
    update();
  }

  root.KestruneWhy = Object.freeze({ mount: mount, unmount: unmount });
})(typeof window !== 'undefined' ? window : globalThis);
