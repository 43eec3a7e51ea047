/*
 * The plug-in's interface layer over the site's analysis page: a state panel
 * in place of the site's upload and settings stages, a status pill, the
 * fitting of the analysis and results views into the editor window, and
 * "Master Now" in place of the site's own route to its master page. It talks
 * to native code only through `KestrunePlugin`; the site's scripts stay the
 * engine of the page.
 */
(function (root) {
  'use strict';

  var doc = root.document;
  var P = root.KestrunePlugin;

  if (!P) {
    try { root.console.log('[kestrune-ui] window.KestrunePlugin saknas (plugin-bridge.js inaktiv?)'); } catch (e) { /* no console */ }
    var lone = doc.getElementById('kp-panel');
    if (lone) lone.hidden = true;
    return;
  }

  // The pill of each state and the file in hand, drawn as the page's first
  // frames drew them.
  var Panel = root.KestrunePluginPanel;
  var FIT = { minStage: 110, maxStage: 340, stageRatio: 0.27, stageRatioProcessing: 0.4, minK: 0.8 };

  var current = null;
  var lastFit = '';
  var burst = [];

  function el(id) { return doc.getElementById(id); }
  function log(t) { try { P.log('ui: ' + t); } catch (e) { /* logging never breaks the page */ } }
  function message(err) { return err && err.message ? err.message : String(err); }
  function setText(node, t) { if (node && node.textContent !== t) node.textContent = t; }

  function original() {
    var audio = root.KestruneAudio;
    try {
      var s = audio && typeof audio.getState === 'function' ? audio.getState() : null;
      return s && s.sources && s.sources.original ? s.sources.original : null;
    } catch (e) { return null; }
  }

  // The file in hand that a page loaded again is bringing back (the bridge
  // knows it before anything is read).
  function comingBack() {
    var f = typeof P.getFileComingBack === 'function' ? P.getFileComingBack() : null;
    return f && typeof f.name === 'string' ? f : null;
  }

  function captureState() {
    var s = P.getCaptureStatus();
    return s && typeof s.state === 'string' ? s.state : 'standby';
  }

  function derive() {
    var c = captureState();
    if (c === 'armed') return 'armed';
    if (c === 'capturing') return 'listening';
    if (c === 'finishing') return 'finishing';
    var step = doc.body.getAttribute('data-step');
    if (step === 'processing') return 'analyzing';
    if (step === 'results') return 'results';
    if (doc.body.classList.contains('kp-restoring')) return 'loading';
    var o = original();
    if (o && o.loaded) return 'captured';
    if (comingBack()) return 'returning';
    if (doc.querySelector('#upload-stage .upload-button.reading')) return 'loading';
    return 'ready';
  }

  // ---------------------------------------------------------------- views

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function clock(seconds) {
    var s = Math.max(0, Math.floor(Number(seconds) || 0));
    return two(Math.floor(s / 60)) + ':' + two(s % 60);
  }

  function captureView(state) {
    var s = P.getCaptureStatus() || {};
    setText(el('kp-clock'), clock(s.seconds));
    var warn = typeof s.warning === 'string' ? s.warning : '';
    var add = function (t) { warn = warn ? warn + ' ' + t : t; };
    if (s.looping) add('Cycle is on: the capture is one long pass.');
    if (s.dropped) add('Audio dropped (' + s.dropped + '). This capture will be discarded.');
    var armedLine = el('kp-warn-armed');
    var line = el('kp-warn');
    var target = state === 'armed' ? armedLine : state === 'listening' ? line : null;
    [armedLine, line].forEach(function (n) {
      if (!n) return;
      var t = n === target ? warn : '';
      setText(n, t);
      n.hidden = !t;
    });
  }

  // The file in hand with its facts: the site's loaded original and what the
  // bridge recorded of it, or, while a page loaded again reads it once more,
  // what the plug-in kept of it.
  function fileView(state) {
    var back = state === 'returning' ? comingBack() : null;
    var o = back ? {} : original() || {};
    var last = back || P.getLastFile();
    var name = o.name || (last && last.name) || '';
    var isLast = !!(last && last.name === name);
    Panel.showFile({
      name: name,
      seconds: o.duration || (isLast && last.seconds),
      channels: o.channels || (isLast && last.channels),
      sampleRate: isLast && last.sampleRate,
      source: isLast ? last.source : '',
      limitReached: isLast && last.limitReached,
      notice: isLast && typeof last.notice === 'string' ? last.notice : ''
    }, !!back);
    var go = el('continue-flow');
    var button = el('kp-analyze2');
    if (button) button.disabled = !go || go.disabled;
  }

  function brandMasterNow() {
    var b = el('master-same-track');
    if (!b || b.getAttribute('data-kp') === 'master-now') return;
    b.setAttribute('data-kp', 'master-now');
    b.textContent = 'Master Now ';
    var arrow = doc.createElement('span');
    arrow.setAttribute('aria-hidden', 'true');
    arrow.textContent = '\u2197';
    b.appendChild(arrow);
    b.title = "Opens Kestrune's master page in your browser and shows the analysed file in your file manager";
    var card = b.closest ? b.closest('.rv-next') : null;
    if (card) card.setAttribute('data-kp', 'cta');
  }

  // ---------------------------------------------------------------- render

  function render(force) {
    var state = derive();
    var changed = state !== current;
    if (changed) {
      log('state ' + (current || '(start)') + ' -> ' + state);
      current = state;
    }
    if (changed || force) {
      Panel.showState(state);
      var panel = el('kp-panel');
      if (panel) panel.hidden = state === 'analyzing' || state === 'results';
      if (state === 'analyzing' || state === 'results') fitBurst();
      else fitNow();
    }
    if (state === 'armed' || state === 'listening' || state === 'finishing') captureView(state);
    if (state === 'captured' || state === 'returning') fileView(state);
    if (state === 'results') brandMasterNow();
  }

  // ---------------------------------------------------------------- fit

  var rootStyle = doc.documentElement.style;

  function clearFit() {
    rootStyle.removeProperty('--kp-stage');
    rootStyle.removeProperty('--kp-k');
    rootStyle.removeProperty('--kp-vpad');
    doc.body.removeAttribute('data-kp-density');
    doc.body.removeAttribute('data-kp-expanded');
    lastFit = '';
  }

  function overflow(H, W) {
    var d = doc.documentElement;
    return Math.max(d.scrollHeight - H, d.scrollWidth - W);
  }

  function fitNow() {
    var step = doc.body.getAttribute('data-step');
    var exp = el('experience');
    if ((step !== 'processing' && step !== 'results') || !exp) { clearFit(); return; }
    if (exp.querySelector('[aria-expanded="true"]')) {
      doc.body.setAttribute('data-kp-expanded', '1');
      return;
    }
    doc.body.removeAttribute('data-kp-expanded');
    var H = root.innerHeight;
    var W = root.innerWidth;
    var ratio = step === 'processing' ? FIT.stageRatioProcessing : FIT.stageRatio;
    var stage = Math.round(Math.min(FIT.maxStage, Math.max(FIT.minStage, H * ratio)));
    var density = 0;
    var k = 1;
    var apply = function () {
      rootStyle.setProperty('--kp-stage', stage + 'px');
      rootStyle.setProperty('--kp-k', String(k));
      doc.body.setAttribute('data-kp-density', String(density));
    };
    rootStyle.setProperty('--kp-vpad', '0px');
    apply();
    var over = overflow(H, W);
    var stuck = false;
    for (var round = 0; over > 0 && round < 60; round++) {
      if (stage > FIT.minStage && !stuck) {
        var before = stage;
        stage = Math.max(FIT.minStage, stage - 16);
        apply();
        var now = overflow(H, W);
        if (now >= over) { stage = before; apply(); stuck = true; } else over = now;
        continue;
      }
      if (density < 3) density += 1;
      else if (k > FIT.minK) k = Math.max(FIT.minK, Math.round((k - 0.04) * 100) / 100);
      else break;
      apply();
      stuck = false;
      over = overflow(H, W);
    }
    var pad = 0;
    if (k === 1) {
      var space = H - exp.getBoundingClientRect().bottom;
      if (space > 12) {
        pad = Math.min(140, Math.floor(space / 2));
        rootStyle.setProperty('--kp-vpad', pad + 'px');
        if (overflow(H, W) > 0) { pad = 0; rootStyle.setProperty('--kp-vpad', '0px'); }
      }
    }
    var line = 'fit: ' + step + ' ' + W + 'x' + H + ' stage=' + stage + ' density=' + density + ' k=' + k +
      ' overflow=' + Math.max(0, overflow(H, W)) + ' vpad=' + pad;
    if (line !== lastFit) { lastFit = line; log(line); }
  }

  function fitBurst() {
    burst.forEach(function (t) { root.clearTimeout(t); });
    burst = [0, 120, 400, 900, 1800].map(function (ms) { return root.setTimeout(fitNow, ms); });
  }

  // ---------------------------------------------------------------- buttons

  function on(id, fn) {
    var b = el(id);
    if (b) b.addEventListener('click', fn);
  }

  function arm(e) {
    var b = e.currentTarget;
    b.disabled = true;
    Promise.resolve().then(function () { return P.captureArm(); })
      .catch(function (err) { log('arm failed: ' + message(err)); })
      .then(function () { b.disabled = false; render(true); });
  }

  function choose() {
    Promise.resolve().then(function () { return P.pickFile(); })
      .catch(function (err) { log('pick failed: ' + message(err)); });
  }

  function cancel() {
    Promise.resolve().then(function () { return P.captureCancel(); })
      .catch(function (err) { log('cancel failed: ' + message(err)); })
      .then(function () { render(true); });
  }

  on('kp-analyze', arm);
  on('kp-capture2', arm);
  on('kp-choose', choose);
  on('kp-choose2', choose);
  on('kp-cancel-armed', cancel);
  on('kp-cancel', cancel);
  on('kp-analyze2', function () {
    var go = el('continue-flow');
    if (!go || go.disabled) return;
    log('analyze clicked');
    go.click();
  });
  on('kp-again', function () {
    var again = el('new-result');
    if (!again) return;
    log('analyze another clicked');
    again.click();
  });

  doc.addEventListener('click', function (e) {
    var b = e.target && e.target.closest ? e.target.closest('#master-same-track') : null;
    if (!b) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (b.disabled) return;
    b.disabled = true;
    log('master now clicked');
    Promise.resolve().then(function () { return P.openMastering(); })
      .catch(function (err) { log('master now failed: ' + message(err)); })
      .then(function () { b.disabled = false; });
  }, true);

  // The brand link leads to the site's own analysis page, wherever the
  // site's address is configured.
  var brand = el('kp-brand');
  var cfg = root.KestruneConfig;
  if (brand && cfg && typeof cfg.siteUrl === 'string' && cfg.siteUrl) {
    brand.setAttribute('href', cfg.siteUrl.replace(/\/$/, '') + '/analyze');
  }

  // ---------------------------------------------------------------- triggers

  ['kestrune-plugin:capture', 'kestrune-plugin:capture-failed', 'kestrune-plugin:file', 'kestrune:route']
    .forEach(function (name) { doc.addEventListener(name, function () { render(true); }); });

  new MutationObserver(function () { render(false); })
    .observe(doc.body, { attributes: true, attributeFilter: ['data-step', 'data-mode', 'class'] });
  root.setInterval(function () { render(false); }, 400);

  // The page's size in CSS pixels and how far its document reaches past it:
  // at a desktop scale the view is drawn at its editor's scale, so the size
  // is the editor's, and the whole screen is in it.
  var lastView = '';
  function sayView() {
    var de = doc.documentElement;
    var line = 'view: ' + root.innerWidth + 'x' + root.innerHeight + ' overflow=' +
      Math.max(0, de.scrollWidth - root.innerWidth, de.scrollHeight - root.innerHeight);
    if (line !== lastView) { lastView = line; log(line); }
  }

  var resizeTimer = 0;
  root.addEventListener('resize', function () {
    root.clearTimeout(resizeTimer);
    resizeTimer = root.setTimeout(function () { fitNow(); sayView(); }, 80);
  });

  var studio = el('studio-panel');
  if (studio) {
    new MutationObserver(function (records) {
      var opened = records.filter(function (r) { return r.target.getAttribute('aria-expanded') === 'true'; });
      if (!opened.length) { fitNow(); return; }
      // Logged once the click that opened it has run its course: a detail
      // that a later listener of the same click closes was never open.
      root.setTimeout(function () {
        opened.forEach(function (r) {
          if (r.target.getAttribute('aria-expanded') === 'true') log('detail open: ' + r.target.getAttribute('aria-controls'));
        });
      }, 0);
      fitNow();
      root.setTimeout(fitNow, 700);
    }).observe(studio, { attributes: true, attributeFilter: ['aria-expanded'], subtree: true });
  }

  // The processing view animates its bars and rows on every progress step:
  // their transitions end many times a second, and one fit after them is
  // enough.
  var settleTimer = 0;
  doc.addEventListener('transitionend', function (e) {
    var t = e.target;
    if (settleTimer || !(t && t.closest && t.closest('.rv-reveal, .rv, #processing-stage'))) return;
    settleTimer = root.setTimeout(function () { settleTimer = 0; fitNow(); }, 30);
  });
  if (doc.fonts && doc.fonts.ready) doc.fonts.ready.then(fitNow, function () { /* no fonts to wait for */ });

  Panel.takeOver();
  render(true);
  Panel.onFirstFrame(function (shown) { log('first frame: ' + shown); });
  root.KestrunePluginUI = Object.freeze({ fit: fitNow, state: function () { return current; } });
  log('ready (' + current + ')');

  // This layer starts before the site has laid out its first page (the
  // site's route runs once the document is parsed, and on a busy machine
  // seconds later): until then the panel's buttons sit higher up. The page
  // is shown, with everything where it stays, once the site says it is ready.
  function siteReady() { return doc.body.getAttribute('data-ready') === 'true'; }
  function sayShown() { render(false); log('page shown (' + current + ')'); sayView(); }
  if (siteReady()) sayShown();
  else {
    new MutationObserver(function (records, observer) {
      if (!siteReady()) return;
      observer.disconnect();
      sayShown();
    }).observe(doc.body, { attributes: true, attributeFilter: ['data-ready'] });
  }
})(typeof window !== 'undefined' ? window : globalThis);
