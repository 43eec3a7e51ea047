/*
 * createKestruneJourney: the studio's flow on the analyze and master routes,
 * from the file drop through the settings and the processing view to the
 * results. The page controller builds one journey per studio route and
 * disposes it when the route is left; the disc, the waveform and the audio
 * engine's loading stay the controller's, reached through the options.
 *
 * The results step and the checkout/e-mail steps live in their own modules
 * and share this journey's state. Each receives the journey object `j`:
 *   KestruneStudioResults.render(j)            fill `result-stage` from j.current
 *   KestruneStudioCheckout.attach(j)           once, after the markup exists
 *   KestruneStudioCheckout.tryReturn(j)        async; true when it handled a
 *                                              checkout return on init
 * `j` holds the state (page, kind, step, current, run, checkoutRun,
 * checkoutBusy, quoteRun, emailRun, disposed, emptyResult), the globals it
 * was built with (audio, session, service, copy, files), the lifetime
 * `signal`, and the journey's own operations: el(id), text(key, fallback),
 * esc(value), listen(target, type, fn), goTo(step, scroll), setMode(mode),
 * stopWork(), startRun(), renderResults(), syncPanels(), refresh(),
 * preparePreview(result, file, signal, clip), storeResult(result),
 * isPaid(), demo (service mode is "demo"), report(error), notify(text),
 * navigate(path).
 * Everything that came from a file, the user or the service is written
 * as text (textContent, or esc() inside markup), never as markup.
 */
(function (root) {
  'use strict';

  var PREVIEW_MAX = 40;
  var HOLD_AFTER_FINISH_MS = 650;
  var MINUS = '\u2212';
  var ARROW = '\u2197';

  var STEPS = ['upload', 'settings', 'processing', 'results'];

  var FALLBACK_PHASES = {
    analyze: ['Reading dynamics', 'Mapping stereo field', 'Listening to tonal balance', 'Evaluating loudness',
      'Tracing transient energy', 'Building your mix portrait'],
    master: ['Listening to your mix', 'Balancing tone', 'Shaping dynamics', 'Refining stereo space', 'Finishing your master']
  };
  var FALLBACK_STYLES = [
    { id: 'Balanced', tagline: 'Natural and versatile' },
    { id: 'Warm', tagline: 'Soft, intimate and smooth' },
    { id: 'Punchy', tagline: 'Upfront with a firm attack' },
    { id: 'Club', tagline: 'Weight and impact' },
    { id: 'Open', tagline: 'Wide, lifted and airy' }
  ];
  var FALLBACK_TARGETS = [
    { value: -14, label: 'Streaming' },
    { value: -13, label: 'Balanced lift' },
    { value: -11, label: 'Loud' },
    { value: -9, label: 'Club' }
  ];
  var SLIDER_KEYS = ['width', 'low', 'clarity'];
  var FALLBACK_SHORT = { width: 'Stereo width', low: 'Low end', clarity: 'Clarity' };
  var STYLE_ICONS = {
    Balanced: '<path d="M4 12h16M8 8h8M8 16h8"/>',
    Warm: '<path d="M12 4c3 4 5 6 5 9a5 5 0 0 1-10 0c0-3 2-5 5-9z"/>',
    Punchy: '<path d="m13 3-7 10h5l-1 8 7-10h-5z"/>',
    Club: '<circle cx="12" cy="12" r="7"/><circle cx="12" cy="12" r="2.5"/>',
    Open: '<path d="M3 12c3-5 6-7 9-7s6 2 9 7M3 12c3 5 6 7 9 7s6-2 9-7"/>'
  };

  function esc(value) {
    return String(value === undefined || value === null ? '' : value)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function finite(v) { return typeof v === 'number' && isFinite(v); }

  function clamp01(v) { return finite(v) ? Math.min(1, Math.max(0, v)) : 0; }

  function isAbort(err) { return !!err && err.name === 'AbortError'; }

  function cancelled() { return new DOMException('Operation cancelled', 'AbortError'); }

  function wait(ms, signal) {
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) { reject(cancelled()); return; }
      var timer = setTimeout(function () {
        if (signal) signal.removeEventListener('abort', onAbort);
        resolve();
      }, Math.max(0, ms));
      function onAbort() { clearTimeout(timer); reject(cancelled()); }
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  function clock(seconds) {
    var s = Math.max(0, Math.round(finite(seconds) ? seconds : 0));
    return Math.floor(s / 60) + ':' + (s % 60 < 10 ? '0' : '') + (s % 60);
  }

  function signedTarget(v) {
    return (v < 0 ? MINUS : '') + Math.abs(v);
  }

  function querySwitch(name) {
    try {
      return new URLSearchParams(root.location ? root.location.search : '').get(name);
    } catch (e) {
      return null;
    }
  }

  function createKestruneJourney(options) {
    var o = options || {};
    var page = o.page === 'analyze' ? 'analyze' : 'master';
    var isMaster = page === 'master';
    var doc = root.document;
    var container = o.container;
    if (!container || typeof container.appendChild !== 'function') throw new TypeError('The studio panel is missing.');

    var audio = root.KestruneAudio || null;
    var session = root.KestruneSession;
    var service = root.KestruneService || root.KestruneDemo;
    var copy = root.KestruneCopy && typeof root.KestruneCopy === 'object' ? root.KestruneCopy : null;
    var files = root.KestruneFiles || null;
    var pacer = root.KestruneProcessing || null;
    var demo = !!service && service.mode === 'demo';
    var lifetime = new AbortController();
    var kindLabel = isMaster ? 'Mastering' : 'Analysis';

    // ------------------------------------------------------------ texts

    function text(key, fallback) {
      var s = copy && copy.STRINGS ? copy.STRINGS[key] : null;
      return typeof s === 'string' && s ? s : fallback;
    }

    function phaseRows() {
      var rows = copy && copy.PHASES ? copy.PHASES[page] : null;
      if (Array.isArray(rows) && rows.length) {
        return {
          steps: rows.map(function (r) { return String(r && r.title !== undefined ? r.title : r); }),
          details: rows.map(function (r) { return r && r.detail !== undefined ? String(r.detail) : ''; })
        };
      }
      return { steps: FALLBACK_PHASES[page].slice(), details: FALLBACK_PHASES[page].map(function () { return ''; }) };
    }

    function styles() {
      return copy && Array.isArray(copy.STYLES) && copy.STYLES.length ? copy.STYLES : FALLBACK_STYLES;
    }

    function styleEntry(id) {
      var list = styles();
      for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
      return list[0];
    }

    function targets() {
      return copy && Array.isArray(copy.TARGETS) && copy.TARGETS.length ? copy.TARGETS : FALLBACK_TARGETS;
    }

    function targetEntry(value) {
      var list = targets();
      for (var i = 0; i < list.length; i++) if (Number(list[i].value) === Number(value)) return list[i];
      return null;
    }

    function sliderShort(key) {
      var s = copy && copy.SLIDERS ? copy.SLIDERS[key] : null;
      return s && s.short ? String(s.short) : FALLBACK_SHORT[key];
    }

    function sliderHint(key, value) {
      return copy && typeof copy.sliderHint === 'function' ? String(copy.sliderHint(key, value) || '') : '';
    }

    var phases = phaseRows();
    var viewModel = {
      kind: kindLabel,
      steps: phases.steps,
      details: phases.details,
      hint: demo ? 'Engine demo \u00b7 about 36 seconds' : text('processingHint', 'Keep this page open')
    };
    var processVariant = querySwitch('process');
    if (processVariant === null || processVariant === '') processVariant = 'meters';
    var views = root.KestruneProcessViews;
    var processView = views && Object.prototype.hasOwnProperty.call(views, processVariant) &&
      views[processVariant] && typeof views[processVariant].markup === 'function' ? views[processVariant] : null;

    // ------------------------------------------------------------ state

    var j = {
      page: page,
      kind: page,
      options: o,
      container: container,
      audio: audio,
      session: session,
      service: service,
      copy: copy,
      files: files,
      demo: demo,
      signal: lifetime.signal,
      step: 'upload',
      emptyResult: false,
      run: null,
      disposed: false,
      current: session ? session.current(page) : null,
      checkoutBusy: false,
      checkoutRun: null,
      quoteRun: null,
      emailRun: null,
      lastStepIndex: -1,
      refreshSignature: ''
    };

    function el(id) { return doc.getElementById(id); }

    function listen(target, type, fn, opts) {
      if (!target) return;
      var o2 = { signal: lifetime.signal };
      if (opts) Object.keys(opts).forEach(function (k) { o2[k] = opts[k]; });
      target.addEventListener(type, fn, o2);
    }

    function setHidden(node, hidden) {
      if (node && node.hidden !== !!hidden) node.hidden = !!hidden;
    }

    function setText(node, value) {
      var s = String(value === undefined || value === null ? '' : value);
      if (node && node.textContent !== s) node.textContent = s;
    }

    function setDisabled(node, disabled) {
      if (node && node.disabled !== !!disabled) node.disabled = !!disabled;
    }

    function report(err) {
      if (j.disposed || isAbort(err)) return;
      if (typeof o.report === 'function') o.report(err);
      else {
        var line = el('studio-error');
        if (line) line.textContent = err && err.message ? err.message : String(err);
      }
    }

    function setMode(mode) {
      if (typeof o.setMode !== 'function') return Promise.resolve();
      return Promise.resolve().then(function () { return o.setMode(mode); }).catch(function (err) {
        if (!isAbort(err) && root.console) root.console.warn('[Kestrune] Stage mode not applied:', err);
      });
    }

    function shellRefresh() {
      if (!j.disposed && typeof o.refresh === 'function') o.refresh();
    }

    function isLoading() {
      return typeof o.isLoading === 'function' ? !!o.isLoading() : false;
    }

    function audioState() {
      try {
        return audio && typeof audio.getState === 'function' ? audio.getState() : null;
      } catch (e) {
        return null;
      }
    }

    function originalInfo() {
      var st = audioState();
      var src = st && st.sources ? st.sources.original : null;
      return {
        loaded: !!(src && src.loaded),
        name: src ? src.name : '',
        duration: src ? src.duration : 0,
        channels: src ? src.channels : null,
        masterLoaded: !!(st && st.sources && st.sources.master && st.sources.master.loaded),
        selected: st ? st.selected : 'original',
        audioLoaded: !!(st && st.loaded)
      };
    }

    function isPaid() {
      var r = session && session.receipt;
      return !!(j.current && r && r.resultId === j.current.id);
    }

    // ------------------------------------------------------------ markup

    function icon(paths) {
      return '<svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="1.6"' +
        ' stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + paths + '</svg>';
    }

    function uploadMarkup() {
      var promises = isMaster
        ? ['Perceptual processing tuned to your mix, not a one-size chain',
          'Style and loudness goals you control before the final render',
          'The same cinematic engine that powers processing and results']
        : ['Understand loudness, width, and tone with engineer-level clarity',
          'Know exactly what to fix in the mix, and what is already working',
          'Flow straight into mastering the moment your material is ready'];
      // The audio leaves the page whenever a live service does the work.
      var caption = demo ? 'Audio stays on this device \u00b7 Up to 100 MiB / 20 min' : 'Up to 100 MiB / 20 min';
      var stepButton = function (id, n, label, disabled, current) {
        return '<li><button id="' + id + '" class="upload-step" type="button"' + (disabled ? ' disabled' : '') +
          (current ? ' aria-current="step"' : '') + '><span class="step-number">' + n + '</span><span class="step-label">' +
          label + '</span></button></li>';
      };
      return '<section id="upload-stage" class="flow-surface upload-stage">' +
        '<ol class="upload-steps" aria-label="' + kindLabel + ' steps">' +
        stepButton('step-upload', '1', 'Upload', false, true) +
        stepButton('step-settings', '2', isMaster ? 'Settings' : 'Analyze', true, false) +
        stepButton('step-master', '3', isMaster ? 'Master' : 'Results', true, false) + '</ol>' +
        '<section class="upload-source upload-drop" data-drop="original">' +
        '<label class="upload-button file-label">' +
        '<span class="upload-orbit"><img src="/assets/logo.svg" alt="" width="44" height="44"></span>' +
        '<span class="upload-text"><strong id="upload-title" class="upload-title">' + (isMaster ? 'Add your mix' : 'Add your track') +
        '</strong><span id="upload-hint" class="upload-hint">Choose a file or drop it here</span>' +
        '<span class="upload-formats">' + ['WAV', 'AIFF', 'FLAC', 'MP3', 'M4A', 'MP4', 'AAC', 'OGG', 'OPUS', 'WEBM', 'CAF'].join('\u00a0\u00b7 ') + '</span></span>' +
        '<span class="upload-plus" aria-hidden="true">+</span>' +
        '<input id="original-file" class="sr-only" type="file" accept="' +
        esc(text('acceptList', 'audio/*,.wav,.wave,.aiff,.aif,.flac,.mp3,.m4a,.mp4,.aac,.ogg,.oga,.opus,.webm,.caf')) + '" aria-label="Choose original audio file">' +
        '</label>' +
        '<div id="loaded-track" class="loaded-track" hidden><span class="loaded-check" aria-hidden="true">\u2713</span>' +
        '<output id="original-name" class="loaded-name"></output><span id="source-meta" class="loaded-meta"></span>' +
        '<button id="original-clear" class="text-link" type="button">Remove</button></div>' +
        '</section>' +
        '<div class="flow-actions">' +
        '<button id="continue-flow" class="button primary button-primary" type="button" hidden>' +
        (isMaster ? '' : icon('<path d="M5 19V11M10 19V5M15 19v-6M20 19V8"/>')) +
        '<span class="cta-label">' + (isMaster ? 'Shape my master' : 'Analyze my mix') + '</span>' +
        '<span class="cta-arrow" aria-hidden="true">' + ARROW + '</span></button>' +
        '<button id="analyze-first" class="button" type="button" hidden>Analyze first</button>' +
        '<button id="sample-flow" class="text-link" type="button">Try a sample track ' + ARROW + '</button>' +
        '</div>' +
        '<ul id="upload-promises" class="upload-promises' + (isMaster ? '' : ' promises-long') + '">' +
        promises.map(function (p) { return '<li>' + esc(p) + '</li>'; }).join('') + '</ul>' +
        '<p class="flow-caption upload-caption">' + esc(caption) + '</p>' +
        '</section>';
    }

    function settingsMarkup() {
      var s = session ? session.settings : {};
      var styleItems = styles().map(function (st) {
        var id = String(st.id);
        return '<label class="style-option"><input type="radio" name="master-style" value="' + esc(id) + '"' +
          (id === s.style ? ' checked' : '') + '><span class="style-icon">' + icon(STYLE_ICONS[id] || STYLE_ICONS.Balanced) +
          '</span><span class="style-name">' + esc(id) + '</span></label>';
      }).join('');
      var targetItems = targets().map(function (t) {
        var v = Number(t.value);
        return '<label class="target-choice"><input type="radio" name="loudness-target" value="' + esc(v) + '"' +
          (v === Number(s.target) ? ' checked' : '') + '><span class="target-value">' + esc(signedTarget(v)) +
          '</span><span class="target-label">' + esc(t.label) + '</span></label>';
      }).join('');
      var sliders = SLIDER_KEYS.map(function (key) {
        var v = Number(s[key]);
        if (!finite(v)) v = 50;
        var short = sliderShort(key);
        return '<div class="tune-row"><div class="tune-label"><label for="' + key + '-setting">' + esc(short) + '</label>' +
          '<output id="' + key + '-value" for="' + key + '-setting">' + esc(v + '%') + '</output></div>' +
          '<input id="' + key + '-setting" type="range" min="0" max="100" step="1" value="' + esc(v) + '" aria-label="' +
          esc(short) + '">' +
          '<p id="' + key + '-hint" class="slider-hint">' + esc(sliderHint(key, v)) + '</p></div>';
      }).join('');
      return '<section id="settings-stage" class="flow-surface settings-surface settings-stage" hidden>' +
        '<div class="settings-file"><button id="back-upload" class="text-link" type="button">\u2190 Change track</button>' +
        '<span id="settings-file-name" class="settings-file-name"></span></div>' +
        '<fieldset class="compact-styles-set"><legend class="settings-legend"><span class="step-number">01</span>' +
        '<span class="legend-text">Choose a character</span>' +
        '<button class="info-button" type="button" data-guide="character" aria-label="About character and loudness">i</button>' +
        '</legend><div class="compact-styles">' + styleItems + '</div>' +
        '<p id="style-description" class="control-hint" aria-live="polite"></p>' +
        '<p id="style-genres" class="control-hint style-genres"></p></fieldset>' +
        '<fieldset class="compact-target-set"><legend class="settings-legend"><span class="step-number">02</span>' +
        '<span class="legend-text">Set the loudness</span><span class="legend-unit">LUFS</span></legend>' +
        '<div class="compact-target">' + targetItems + '</div>' +
        '<p id="target-hint" class="control-hint" aria-live="polite"></p></fieldset>' +
        '<div class="tune-heading"><h3>Fine-tune your sound</h3><span id="tune-summary" class="tune-summary">Optional</span>' +
        '<button class="info-button" type="button" data-guide="tune" aria-label="About fine-tuning your sound">i</button></div>' +
        '<div class="tune-grid">' + sliders + '</div>' +
        '<div class="settings-submit"><p>Listen before you export.</p>' +
        '<button id="start-mastering" class="button primary button-primary" type="button">Create my master ' +
        '<span class="cta-arrow" aria-hidden="true">' + ARROW + '</span></button></div>' +
        '</section>';
    }

    function checklistMarkup() {
      var rows = viewModel.steps.map(function (label, i) {
        var grad = page + '-charge-' + i;
        return '<li class="check-row" data-check="' + i + '" data-state="waiting">' +
          '<svg class="check-ring" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false">' +
          '<defs><linearGradient id="' + grad + '" x1="0" y1="1" x2="1" y2="0">' +
          '<stop offset="0" stop-color="#b999ff"/><stop offset="0.5" stop-color="#8dbfff"/><stop offset="1" stop-color="#fff"/>' +
          '</linearGradient></defs><circle class="check-track" cx="12" cy="12" r="10" fill="none"/>' +
          '<circle class="check-arc" cx="12" cy="12" r="10" fill="none" pathLength="1" stroke="url(#' + grad + ')"/>' +
          '<path class="check-mark" d="m7.5 12.2 3 3 6-6" fill="none"/></svg>' +
          '<span class="check-label">' + esc(label) + '</span><span class="check-status">Waiting</span></li>';
      }).join('');
      return '<section id="processing-stage" class="flow-surface processing-surface processing-stage" hidden>' +
        '<div class="job-status"><span class="job-dot" aria-hidden="true"></span><h3>THE KESTRUNE TOUCH</h3>' +
        '<span id="job-percent" class="job-percent">0%</span></div>' +
        '<div class="job-rail" role="progressbar" aria-label="' + kindLabel + ' progress" aria-valuemin="0" aria-valuemax="100"' +
        ' aria-valuenow="0"><span id="job-fill" class="job-fill"></span></div>' +
        '<ol class="job-checklist check-list">' + rows + '</ol>' +
        '<p id="job-phase" class="sr-only" role="status">Listening to your mix</p>' +
        '<div class="job-bottom"><p class="job-hint">' + esc(viewModel.hint) + '</p>' +
        '<button id="cancel-flow" class="text-link" type="button">Cancel</button></div></section>';
    }

    function processingMarkup() {
      if (!processView) return checklistMarkup();
      var html = String(processView.markup(viewModel));
      return html.replace('<section id="processing-stage"', '<section id="processing-stage" hidden');
    }

    function dialogsMarkup() {
      var halfCode = demo ? 'TESTHALF' : 'Code';
      var guide = '<dialog id="guide-dialog" class="guide-dialog checkout-dialog" aria-labelledby="guide-title">' +
        '<button id="close-guide" class="dialog-close icon-button" type="button" aria-label="Close sound guide">\u00d7</button>' +
        '<p id="guide-eyebrow" class="eyebrow">A LITTLE GUIDANCE</p><h2 id="guide-title"></h2>' +
        '<div id="guide-content" class="guide-content"></div>' +
        '<button id="guide-done" class="button" type="button">Got it</button></dialog>';
      // The checkout module owns the texts of its two dialogs when it is here.
      var checkoutModule = root.KestruneStudioCheckout;
      if (checkoutModule && typeof checkoutModule.dialogsMarkup === 'function') return guide + checkoutModule.dialogsMarkup(j);
      return guide + '<dialog id="checkout-dialog" class="checkout-dialog" aria-labelledby="checkout-title">' +
        '<button id="close-checkout" class="dialog-close icon-button" type="button" aria-label="Close checkout">\u00d7</button>' +
        '<span class="demo-chip">' + (demo ? 'TEST CHECKOUT' : 'SECURE CHECKOUT') + '</span>' +
        '<h2 id="checkout-title">Your next release.</h2><p id="checkout-track" class="checkout-track"></p>' +
        '<div class="checkout-total checkout-line"><span>WAV export</span><strong id="checkout-price">' +
        (demo ? '$9.00' : '\u2026') + '</strong></div>' +
        '<details class="code-disclosure"><summary>' + (demo ? 'Have a test discount code?' : 'Have a discount code?') +
        '</summary><div class="discount"><input id="discount-code" type="text" aria-label="Discount code" autocomplete="off"' +
        ' placeholder="' + esc(halfCode) + '"><button id="apply-code" class="button small" type="button">Apply</button></div>' +
        '<p id="discount-status" class="discount-status" role="status"></p></details>' +
        '<p class="checkout-note">' + (demo
          ? 'No card needed. You will not be charged.<br>The demo WAV contains your original, unprocessed audio.'
          : 'Secure payment. Your full-quality WAV and a download link by email, ready right after.') + '</p>' +
        '<button id="confirm-checkout" class="button primary button-primary" type="button">' +
        (demo ? 'Complete test checkout ' : 'Complete checkout ') + ARROW + '</button>' +
        '<p id="checkout-error" class="checkout-error" role="alert"></p></dialog>' +
        '<dialog id="email-dialog" class="checkout-dialog email-dialog" aria-labelledby="email-title" closedby="none">' +
        '<span class="demo-chip">' + (demo ? 'TEST MODE' : 'YOUR MASTER') + '</span>' +
        '<h2 id="email-title">Payment complete.</h2><p id="email-lead" class="email-lead">' +
        esc(text('paymentComplete', 'Payment complete. Enter your email to receive your mastered track and secure download link.')
          .replace(/^Payment complete\.\s*/, '')) + '</p>' +
        '<div class="contact-field email-field"><label for="email-address">Email</label>' +
        '<input id="email-address" type="email" autocomplete="email" inputmode="email" maxlength="160"' +
        ' placeholder="you@example.com"></div>' +
        '<div class="email-actions"><button id="email-send" class="button primary button-primary" type="button">' +
        esc(text('emailMaster', 'Email my master')) + '</button></div>' +
        '<p id="email-status" class="email-status" role="status"></p></dialog>';
    }

    container.innerHTML = uploadMarkup() + settingsMarkup() + processingMarkup() +
      '<section id="result-stage" class="result-stage" hidden></section>' +
      '<p id="studio-error" class="studio-error" role="alert"></p>' + dialogsMarkup();

    // Elements outside the panel.
    var brain = el('brain');
    var flowTitle = doc.createElement('h1');
    flowTitle.id = 'flow-title';
    flowTitle.className = 'sr-only';
    if (brain && brain.parentNode) brain.parentNode.insertBefore(flowTitle, brain.nextSibling);
    else container.insertBefore(flowTitle, container.firstChild);

    var compare = doc.createElement('div');
    compare.id = 'compare-controls';
    compare.className = 'compare-controls';
    compare.hidden = true;
    compare.innerHTML = '<div class="ab-switch" role="group" aria-label="Listen and compare">' +
      '<button id="compare-original" type="button" data-slot="original" aria-pressed="true">\u25b7 Original</button>' +
      '<button id="compare-master" type="button" data-slot="master" aria-pressed="false">\u25b7 Master</button></div>' +
      '<p id="ab-note" class="ab-note"></p>';
    var trackStage = el('track-stage');
    if (trackStage && trackStage.parentNode) trackStage.parentNode.insertBefore(compare, trackStage);
    else container.insertBefore(compare, container.firstChild);

    // ------------------------------------------------------------ steps

    var FLOW_TITLES = {
      upload: isMaster ? 'Make it release ready.' : 'Hear what your mix needs.',
      settings: 'Shape your sound.',
      processing: isMaster ? 'Finding the finish.' : 'Inside your mix.',
      results: isMaster ? 'Your master, ready to explore.' : 'Your mix, understood.'
    };
    var STAGES = { upload: 'upload-stage', settings: 'settings-stage', processing: 'processing-stage', results: 'result-stage' };

    function syncPanels() {
      if (j.disposed) return;
      var onStage = (j.step === 'processing' || j.step === 'results') && !j.emptyResult;
      setHidden(el('track-stage'), !onStage);
      setHidden(el('transport'), !(j.step === 'results' && originalInfo().audioLoaded));
      setHidden(el('processing-line'), true);
      var level = el('level-match');
      var label = level ? level.closest('label') || level.parentNode : null;
      if (label) setHidden(label, !isMaster);
    }

    function goTo(step, scroll) {
      if (j.disposed || STEPS.indexOf(step) < 0) return;
      var exp = el('experience');
      var top = null;
      if (scroll && exp) top = exp.getBoundingClientRect().top + (root.scrollY || root.pageYOffset || 0);
      if (!(step === 'results' && isMaster) && audio && typeof audio.clearPreviewWindow === 'function') {
        try { audio.clearPreviewWindow(); } catch (e) { /* nothing to clear */ }
      }
      if (step !== 'results') j.emptyResult = false;
      j.step = step;
      doc.body.setAttribute('data-step', step);
      Object.keys(STAGES).forEach(function (k) { setHidden(el(STAGES[k]), k !== step); });
      setText(flowTitle, FLOW_TITLES[step]);
      setHidden(brain, false);
      setHidden(compare, !(step === 'results' && !j.emptyResult));
      setHidden(el('compare-master'), !isMaster);
      setHidden(el('page-content'), true);
      j.refreshSignature = '';
      syncPanels();
      refresh();
      shellRefresh();
      if (top !== null) root.scrollTo({ top: Math.max(0, top), left: 0, behavior: 'instant' });
    }

    // ------------------------------------------------------------ progress

    var checklistRows = null;

    function drawProgress(p) {
      p = clamp01(p);
      var n = viewModel.steps.length;
      var index = Math.min(n, Math.floor(p * n));
      if (processView) {
        var state = processView.update(viewModel, p);
        if (index !== j.lastStepIndex) {
          j.lastStepIndex = index;
          setText(el('job-phase'), state && state.label !== undefined ? state.label : '');
        }
        return;
      }
      var stage = el('processing-stage');
      if (!stage) return;
      var pct = Math.round(p * 100);
      setText(el('job-percent'), pct + '%');
      var fill = el('job-fill');
      if (fill) fill.style.transform = 'scaleX(' + p.toFixed(4) + ')';
      var bar = stage.querySelector('.job-rail');
      if (bar && bar.getAttribute('aria-valuenow') !== String(pct)) bar.setAttribute('aria-valuenow', String(pct));
      if (!checklistRows) checklistRows = stage.querySelectorAll('.check-row[data-check]');
      if (index < n && checklistRows[index]) checklistRows[index].style.setProperty('--charge', (p * n - index).toFixed(4));
      if (index === j.lastStepIndex) return;
      j.lastStepIndex = index;
      stage.style.setProperty('--completion', String(n ? index / n : 0));
      for (var i = 0; i < checklistRows.length; i++) {
        var row = checklistRows[i];
        var s = i < index ? 'done' : i === index ? 'active' : 'waiting';
        if (row.getAttribute('data-state') === s) continue;
        row.setAttribute('data-state', s);
        if (s === 'done') row.style.setProperty('--charge', '1');
        if (s === 'waiting') row.style.setProperty('--charge', '0');
        setText(row.querySelector('.check-status'),
          s === 'done' ? 'Complete' : s === 'active' ? (viewModel.details[i] || 'Listening') : 'Waiting');
      }
      setText(el('job-phase'), index >= n ? 'Every detail, connected.' : viewModel.steps[index]);
    }

    function resetProgress() {
      j.lastStepIndex = -1;
      if (processView) {
        var stage = el('processing-stage');
        if (stage) stage.removeAttribute('data-count');
      }
      drawProgress(0);
    }

    // ------------------------------------------------------------ refresh

    function refresh() {
      if (j.disposed) return;
      var info = originalInfo();
      var reading = isLoading();
      var sig = [info.loaded, info.name, info.duration, info.channels, reading, info.selected, info.masterLoaded].join('|');
      if (sig !== j.refreshSignature) {
        j.refreshSignature = sig;
        var loaded = info.loaded;
        setHidden(el('loaded-track'), !loaded);
        var stage = el('upload-stage');
        if (stage) {
          if (loaded) stage.setAttribute('data-loaded', '');
          else stage.removeAttribute('data-loaded');
        }
        setHidden(el('continue-flow'), !loaded);
        setDisabled(el('continue-flow'), !loaded || reading);
        setHidden(el('analyze-first'), !(isMaster && loaded));
        setHidden(el('sample-flow'), loaded);
        setDisabled(el('sample-flow'), reading || sampleBusy);
        setDisabled(el('start-mastering'), !loaded || reading);
        setDisabled(el('step-upload'), reading);
        setDisabled(el('step-settings'), !loaded || reading);
        setDisabled(el('step-master'), !loaded || reading);
        setHidden(el('upload-promises'), loaded);
        var title = el('upload-title');
        var button = container.querySelector('.upload-button');
        if (button) button.classList.toggle('reading', reading);
        if (title) {
          if (reading) {
            if (!title.querySelector('.reading-dots')) {
              title.textContent = 'Reading your track';
              var dots = doc.createElement('span');
              dots.className = 'reading-dots';
              dots.setAttribute('aria-hidden', 'true');
              dots.appendChild(doc.createElement('i'));
              dots.appendChild(doc.createElement('i'));
              dots.appendChild(doc.createElement('i'));
              title.appendChild(dots);
            }
          } else {
            setText(title, loaded ? 'Track received' : isMaster ? 'Add your mix' : 'Add your track');
          }
        }
        setText(el('upload-hint'), loaded ? 'Tap to choose a different file' : 'Choose a file or drop it here');
        setText(el('source-meta'), loaded
          ? clock(info.duration) + ' \u00b7 ' + (info.channels === 1 ? 'Mono' : 'Stereo') + ' \u00b7 Ready to ' +
            (isMaster ? 'master' : 'analyze')
          : '');
        setText(el('settings-file-name'), loaded ? info.name : '');
        var co = el('compare-original');
        var cm = el('compare-master');
        if (co) {
          co.setAttribute('aria-pressed', String(info.selected !== 'master'));
          setDisabled(co, !loaded);
        }
        if (cm) {
          cm.setAttribute('aria-pressed', String(info.selected === 'master'));
          setDisabled(cm, !info.masterLoaded);
        }
      }
      if (j.step === 'processing' && pacer) drawProgress(pacer.getState().progress);
      syncPanels();
    }

    // ------------------------------------------------------------ work

    function stopWork() {
      if (j.run) { j.run.abort(); j.run = null; }
      if (j.checkoutRun) { j.checkoutRun.abort(); j.checkoutRun = null; }
      j.checkoutBusy = false;
      if (audio && typeof audio.pause === 'function') {
        try { audio.pause(); } catch (e) { /* nothing plays */ }
      }
      if (pacer) pacer.leave();
    }

    function storeResult(result) {
      j.current = result;
      if (session) session.results[page] = result;
    }

    function renderResults() {
      if (j.disposed || !j.current) return;
      var results = root.KestruneStudioResults;
      if (results && typeof results.render === 'function') {
        results.render(j);
        return;
      }
      // Without the results module the stage still says what came back.
      var stage = el('result-stage');
      if (!stage) return;
      stage.textContent = '';
      var box = doc.createElement('div');
      box.className = 'flow-surface result-fallback';
      var h = doc.createElement('h2');
      h.textContent = isMaster ? 'Your master is ready.' : 'Your mix report is ready.';
      var p = doc.createElement('p');
      p.className = 'result-name';
      p.textContent = j.current.name || '';
      box.appendChild(h);
      box.appendChild(p);
      stage.appendChild(box);
    }

    function previewWindow() {
      var info = originalInfo();
      var suggestion = audio && typeof audio.suggestPreview === 'function' ? audio.suggestPreview() : null;
      if (!suggestion) return null;
      var win = {};
      Object.keys(suggestion).forEach(function (k) { win[k] = suggestion[k]; });
      win.sourceDuration = info.duration;
      return win;
    }

    function previewError() { return new Error('The master preview is not available yet. Try again.'); }

    async function preparePreview(answer, file, signal, clip) {
      var pv = answer && answer.preview;
      if (!pv || !pv.audio || !finite(pv.sourceStart) || pv.sourceStart < 0 || !finite(pv.duration) ||
          !(pv.duration > 0) || pv.duration > PREVIEW_MAX || !finite(pv.sourceDuration) ||
          pv.sourceStart + pv.duration > pv.sourceDuration + 0.01) {
        throw previewError();
      }
      var live = function () {
        if (j.disposed || (signal && signal.aborted)) throw cancelled();
      };
      if (answer.demo && pv.audio === file && pv.sourceStart === 0 && pv.sourceDuration <= PREVIEW_MAX) {
        await audio.duplicateOriginal(file, { signal: signal });
        live();
      } else {
        await audio.load(pv.audio, 'master', { signal: signal, sourceOffset: pv.sourceStart });
        live();
        var part;
        if (answer.demo) part = pv.audio;
        else if (clip && clip.audio && clip.start === pv.sourceStart && clip.duration === pv.duration) part = clip.audio;
        else {
          part = await files.wav(file, { signal: signal, start: pv.sourceStart, duration: pv.duration });
          live();
        }
        await audio.useClip('original', part, pv.sourceStart, { signal: signal });
        live();
      }
      var st = audioState();
      var loadedDuration = st && st.sources && st.sources.master ? Number(st.sources.master.duration) : NaN;
      if (!(loadedDuration <= PREVIEW_MAX + 0.01) || Math.abs(loadedDuration - pv.duration) > 0.1) {
        try { audio.clear('master'); } catch (e) { /* already empty */ }
        throw new Error('The master preview must be a short audio clip.');
      }
      if (typeof o.preparePreview === 'function') {
        await o.preparePreview(pv);
        live();
      }
    }

    async function startRun() {
      if (j.disposed || j.run || isLoading() || !session || !session.file) return;
      stopWork();
      var run = new AbortController();
      j.run = run;
      var signal = run.signal;
      var revision = session.revision;
      var settings = {};
      Object.keys(session.settings).forEach(function (k) { settings[k] = session.settings[k]; });
      var file = session.file;
      var stale = function () {
        return j.disposed || signal.aborted || session.revision !== revision;
      };
      var check = function () { if (stale()) throw cancelled(); };

      j.current = null;
      session.results[page] = null;
      if (isMaster) {
        session.receipt = null;
        if (audio && typeof audio.clear === 'function') {
          try { audio.clear('master'); } catch (e) { /* already empty */ }
        }
      }
      setText(el('studio-error'), '');
      goTo('processing', true);
      resetProgress();

      try {
        await setMode('active');
        check();
        if (pacer) {
          pacer.enter({ demo: demo, duration: 36, loop: false, kind: page, goal: Number(settings.target), character: settings.style });
        }
        drawProgress(0);

        var win = null;
        var clip = null;
        var clipDone = Promise.resolve();
        if (isMaster) {
          win = previewWindow();
          if (!demo && win && files && finite(win.start) && finite(win.duration) && win.duration > 0) {
            var cut = { audio: null, start: win.start, duration: win.duration, error: null };
            clip = cut;
            clipDone = files.wav(file, { signal: signal, start: win.start, duration: win.duration })
              .then(function (blob) { cut.audio = blob; }, function (err) { cut.error = err; });
          }
        }

        var onProgress = function (r) {
          if (stale() || demo || !pacer) return;
          r = r || {};
          var p = typeof r.progress === 'number' && isFinite(r.progress) ? Math.min(0.99, Math.max(0, r.progress)) : 0;
          var opts = finite(r.eta) && r.eta >= 0 ? { eta: r.eta } : undefined;
          pacer.setProgress(p, opts);
          if (typeof r.phase === 'string' && r.phase) setText(el('job-phase'), r.phase);
        };

        var answer = await service.process({
          kind: page, file: file, settings: settings, previewWindow: isMaster ? win : null,
          signal: signal, onProgress: onProgress
        });
        check();
        if (!answer || typeof answer !== 'object') throw new Error(isMaster
          ? text('masterFailed', 'Mastering failed. Please try again.')
          : text('analysisFailed', 'Analysis failed. Please try again.'));
        if (pacer) pacer.engineDone();
        if (isMaster) {
          await clipDone;
          check();
          await preparePreview(answer, file, signal, clip && !clip.error ? clip : null);
          check();
        }
        await wait((pacer ? pacer.holdSeconds() : 0) * 1000, signal);
        check();
        if (pacer) pacer.finish();
        drawProgress(pacer ? pacer.getState().progress : 1);
        await wait(HOLD_AFTER_FINISH_MS, signal);
        check();

        var result = {};
        Object.keys(answer).forEach(function (k) { result[k] = answer[k]; });
        result.sourceRevision = revision;
        result.settings = settings;
        storeResult(result);
        j.run = null;
        renderResults();
        goTo('results', false);
        await setMode(isMaster ? 'master' : 'original');
        syncPanels();
      } catch (err) {
        if (j.run === run) j.run = null;
        if (isAbort(err) || stale()) return;
        if (pacer) pacer.leave();
        setMode('idle');
        goTo(isMaster ? 'settings' : 'upload', false);
        report(err);
      }
    }

    // ------------------------------------------------------------ settings

    function showStyle() {
      var s = session ? session.settings : {};
      var entry = styleEntry(s.style);
      setText(el('style-description'), entry && entry.tagline ? entry.tagline : '');
      var genres = entry && Array.isArray(entry.worksWellFor) && copy ? entry.worksWellFor.join(', ') : '';
      setText(el('style-genres'), genres ? 'Works well for: ' + genres : '');
    }

    function showTarget() {
      var s = session ? session.settings : {};
      var t = targetEntry(s.target);
      setText(el('target-hint'), t && t.description ? t.description : 'More negative = more room for dynamics.');
    }

    function showSlider(key, touched) {
      var s = session ? session.settings : {};
      var v = Number(s[key]);
      if (!finite(v)) v = 50;
      setText(el(key + '-value'), v + '%');
      setText(el(key + '-hint'), sliderHint(key, v));
      var input = el(key + '-setting');
      if (input && Number(input.value) !== v) input.value = String(v);
      if (touched) {
        var summary = el('tune-summary');
        if (summary) {
          if (summary.firstChild && summary.firstChild.nodeType === 3) summary.firstChild.nodeValue = 'Customized';
          else summary.insertBefore(doc.createTextNode('Customized'), summary.firstChild);
          summary.setAttribute('data-touched', 'true');
        }
      }
    }

    function showSettings() {
      var s = session ? session.settings : {};
      container.querySelectorAll('input[name="master-style"]').forEach(function (r) { r.checked = r.value === s.style; });
      container.querySelectorAll('input[name="loudness-target"]').forEach(function (r) { r.checked = Number(r.value) === Number(s.target); });
      showStyle();
      showTarget();
      SLIDER_KEYS.forEach(function (k) { showSlider(k, false); });
      var summary = el('tune-summary');
      if (summary) {
        summary.textContent = 'Optional';
        summary.removeAttribute('data-touched');
      }
    }

    listen(container, 'change', function (e) {
      var t = e.target;
      if (!session || !t) return;
      if (t.name === 'master-style' && t.checked) {
        session.settings.style = t.value;
        showStyle();
      } else if (t.name === 'loudness-target' && t.checked) {
        session.settings.target = Number(t.value);
        showTarget();
      }
    });

    SLIDER_KEYS.forEach(function (key) {
      var input = el(key + '-setting');
      listen(input, 'input', function () {
        if (!session) return;
        session.settings[key] = Number(input.value);
        showSlider(key, true);
      });
      grabbable(input);
    });

    // Lets a finger or mouse set the value anywhere on the track, not just
    // by catching the thumb.
    function grabbable(input) {
      if (!input || input.dataset.grabbable === '1') return;
      input.dataset.grabbable = '1';
      var pointer = null;
      var setFrom = function (e) {
        var box = input.getBoundingClientRect();
        if (!(box.width > 0)) return;
        var min = Number(input.min) || 0;
        var max = input.max === '' ? 100 : Number(input.max);
        var x = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width));
        var v = Math.round(min + (max - min) * x);
        if (Number(input.value) !== v) {
          input.value = String(v);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
      };
      listen(input, 'pointerdown', function (e) {
        if (e.pointerType === 'mouse' && e.button !== 0) return;
        if (!(input.getBoundingClientRect().width > 0)) return;
        e.preventDefault();
        pointer = e.pointerId;
        try { input.setPointerCapture(pointer); } catch (err) { /* capture is optional */ }
        input.focus({ preventScroll: true });
        setFrom(e);
      });
      listen(input, 'pointermove', function (e) {
        if (pointer === e.pointerId) setFrom(e);
      });
      var end = function (e) {
        if (pointer !== e.pointerId) return;
        pointer = null;
        try { input.releasePointerCapture(e.pointerId); } catch (err) { /* already released */ }
        input.dispatchEvent(new Event('change', { bubbles: true }));
      };
      listen(input, 'pointerup', end);
      listen(input, 'pointercancel', end);
    }

    // ------------------------------------------------------------ guide

    function guideContent(kind) {
      var box = doc.createDocumentFragment();
      var para = function (s, cls) {
        var p = doc.createElement('p');
        if (cls) p.className = cls;
        p.textContent = s;
        box.appendChild(p);
        return p;
      };
      if (kind === 'character') {
        if (!copy) { para('Start with the feeling you want to keep.'); return box; }
        para('Start with the feeling you want to keep. These choices guide tone, dynamics and space together.');
        var list = doc.createElement('ul');
        list.className = 'preset-guide preset-guide-rich';
        styles().forEach(function (st) {
          var li = doc.createElement('li');
          var head = doc.createElement('div');
          head.className = 'guide-style-head';
          var dot = doc.createElement('span');
          dot.className = 'guide-dot';
          dot.setAttribute('data-character', String(st.id));
          dot.setAttribute('aria-hidden', 'true');
          var name = doc.createElement('strong');
          name.className = 'guide-style-name';
          name.textContent = String(st.id);
          var line = doc.createElement('span');
          line.className = 'guide-style-line';
          line.textContent = [st.tagline, st.intensity].filter(Boolean).join(' \u00b7 ');
          head.appendChild(dot); head.appendChild(name); head.appendChild(line);
          li.appendChild(head);
          if (st.summary) { var sm = doc.createElement('p'); sm.textContent = st.summary; li.appendChild(sm); }
          if (Array.isArray(st.details) && st.details.length) {
            var ul = doc.createElement('ul');
            st.details.forEach(function (d) { var x = doc.createElement('li'); x.textContent = d; ul.appendChild(x); });
            li.appendChild(ul);
          }
          if (Array.isArray(st.worksWellFor)) {
            var w = doc.createElement('p');
            w.appendChild(doc.createTextNode('Works well for '));
            var b = doc.createElement('b');
            b.textContent = st.worksWellFor.join(', ');
            w.appendChild(b);
            li.appendChild(w);
          }
          list.appendChild(li);
        });
        box.appendChild(list);
        var h = doc.createElement('h3');
        h.textContent = 'Choose a loudness goal';
        box.appendChild(h);
        if (copy.TARGET_INTRO) para(copy.TARGET_INTRO);
        var tl = doc.createElement('ul');
        tl.className = 'preset-guide target-guide';
        targets().forEach(function (t) {
          var li = doc.createElement('li');
          var b = doc.createElement('strong');
          b.textContent = String(t.label);
          var v = doc.createElement('span');
          v.textContent = ' ' + signedTarget(Number(t.value)) + ' LUFS';
          li.appendChild(b); li.appendChild(v);
          if (t.description) { var d = doc.createElement('p'); d.textContent = t.description; li.appendChild(d); }
          tl.appendChild(li);
        });
        box.appendChild(tl);
        para('These are creative targets, not a guarantee of platform playback volume.');
        return box;
      }
      if (!copy || !copy.SLIDERS) {
        para('Keep the starting values for a balanced approach, or steer each part of the finish.');
        return box;
      }
      if (copy.ADVANCED_INTRO) para(copy.ADVANCED_INTRO);
      var sl = doc.createElement('ul');
      sl.className = 'preset-guide tune-guide';
      SLIDER_KEYS.forEach(function (key) {
        var s = copy.SLIDERS[key];
        if (!s) return;
        var li = doc.createElement('li');
        var b = doc.createElement('strong');
        b.textContent = String(s.label || sliderShort(key));
        li.appendChild(b);
        if (s.description) { var d = doc.createElement('p'); d.textContent = s.description; li.appendChild(d); }
        var dl = doc.createElement('dl');
        ['Low', 'Mid', 'High'].forEach(function (level, i) {
          if (!s.hints || !s.hints[i]) return;
          var dt = doc.createElement('dt'); dt.textContent = level;
          var dd = doc.createElement('dd'); dd.textContent = s.hints[i];
          dl.appendChild(dt); dl.appendChild(dd);
        });
        li.appendChild(dl);
        sl.appendChild(li);
      });
      box.appendChild(sl);
      para('You can return to these settings after listening, without uploading your track again.');
      return box;
    }

    function openGuide(kind) {
      var dialog = el('guide-dialog');
      if (!dialog) return;
      setText(el('guide-eyebrow'), 'A LITTLE GUIDANCE');
      setText(el('guide-title'), kind === 'character' ? 'Find your character.' : 'Small moves. Your sound.');
      var content = el('guide-content');
      content.textContent = '';
      content.appendChild(guideContent(kind));
      if (!dialog.open) {
        if (typeof dialog.showModal === 'function') dialog.showModal();
        else dialog.setAttribute('open', '');
      }
    }

    function closeDialog(dialog) {
      if (!dialog) return;
      if (typeof dialog.close === 'function') { if (dialog.open) dialog.close(); } else dialog.removeAttribute('open');
    }

    listen(container, 'click', function (e) {
      var info = e.target && e.target.closest ? e.target.closest('[data-guide]') : null;
      if (info && container.contains(info)) openGuide(info.getAttribute('data-guide'));
    });
    listen(el('close-guide'), 'click', function () { closeDialog(el('guide-dialog')); });
    listen(el('guide-done'), 'click', function () { closeDialog(el('guide-dialog')); });

    // ------------------------------------------------------------ details panels

    function closeDetails(returnFocus) {
      var toggles = container.querySelectorAll('.metric-toggle[aria-expanded="true"], .insight-toggle[aria-expanded="true"]');
      var active = doc.activeElement;
      toggles.forEach(function (t) {
        var panel = el(t.getAttribute('aria-controls'));
        var held = panel && active && panel.contains(active);
        t.setAttribute('aria-expanded', 'false');
        if (panel) panel.inert = true;
        if (returnFocus && held) t.focus({ preventScroll: true });
      });
    }

    // A card is what holds a detail toggle: the classic report's metric and
    // insight cards, and the report views' tiles and issue cards. A click on
    // a toggle reaches this listener after the toggle opened its panel.
    var DETAIL_CARDS = '.metric-card, .insight-card, .sound-insight';
    listen(doc, 'click', function (e) {
      var t = e.target;
      if (t && t.closest && t.closest(DETAIL_CARDS)) return;
      closeDetails(false);
    });
    listen(doc, 'keydown', function (e) {
      if (e.key === 'Escape') closeDetails(true);
    });

    // ------------------------------------------------------------ sample

    var sampleBusy = false;

    async function loadSample() {
      if (isLoading() || sampleBusy || j.disposed) return;
      var button = el('sample-flow');
      sampleBusy = true;
      setDisabled(button, true);
      try {
        var res = await root.fetch('/assets/First-light.wav', { signal: lifetime.signal });
        if (!res.ok) throw new Error('The sample could not load. Please try again.');
        var blob = await res.blob();
        if (j.disposed) return;
        var file = new File([blob], 'First light.wav', { type: 'audio/wav' });
        if (typeof o.loadFile === 'function') await o.loadFile(file, 'original');
      } catch (err) {
        if (isAbort(err) || j.disposed) return;
        report(err instanceof TypeError ? new Error('The sample could not load. Please try again.') : err);
      } finally {
        sampleBusy = false;
        if (!j.disposed) {
          setDisabled(button, false);
          j.refreshSignature = '';
          refresh();
        }
      }
    }

    // ------------------------------------------------------------ buttons

    function toSettings() {
      setMode('idle');
      goTo('settings', true);
    }

    function ready() {
      return originalInfo().loaded && !isLoading();
    }

    var actions = {
      'continue-flow': function () { if (isMaster) toSettings(); else startRun(); },
      'step-upload': function () {
        if (isLoading()) return;
        var input = el('original-file');
        if (input) input.click();
      },
      'step-settings': function () {
        if (!ready()) return;
        if (isMaster) toSettings(); else startRun();
      },
      'step-master': function () { if (ready()) startRun(); },
      'analyze-first': function () { if (typeof o.navigate === 'function') o.navigate('/analyze'); },
      'back-upload': function () { goTo('upload', true); setMode('idle'); },
      'start-mastering': function () { startRun(); },
      'cancel-flow': function () {
        stopWork();
        setMode('idle');
        goTo(isMaster ? 'settings' : 'upload', false);
      },
      'sample-flow': function () { loadSample(); },
      'empty-start': function () { goTo('upload', true); }
    };

    listen(container, 'click', function (e) {
      var button = e.target && e.target.closest ? e.target.closest('button[id]') : null;
      if (!button || !container.contains(button) || button.disabled) return;
      var act = actions[button.id];
      if (act) act();
    });

    // ------------------------------------------------------------ first step

    function showEmptyResult() {
      var stage = el('result-stage');
      stage.textContent = '';
      var box = doc.createElement('div');
      box.className = 'flow-surface empty-result';
      var eyebrow = doc.createElement('p');
      eyebrow.className = 'eyebrow';
      eyebrow.textContent = 'MASTER';
      var h = doc.createElement('h2');
      h.textContent = text('noMaster', 'No master in this session.');
      var p = doc.createElement('p');
      p.textContent = 'Masters live in this browser session only. Upload a mix to make a new one.';
      var b = doc.createElement('button');
      b.id = 'empty-start';
      b.type = 'button';
      b.className = 'button primary button-primary';
      b.textContent = text('startNewMaster', 'Start a new master') + ' ';
      var arrow = doc.createElement('span');
      arrow.className = 'cta-arrow';
      arrow.setAttribute('aria-hidden', 'true');
      arrow.textContent = ARROW;
      b.appendChild(arrow);
      box.appendChild(eyebrow); box.appendChild(h); box.appendChild(p); box.appendChild(b);
      stage.appendChild(box);
    }

    async function init() {
      if (j.disposed) return;
      var checkout = root.KestruneStudioCheckout;
      if (isMaster && checkout && typeof checkout.tryReturn === 'function') {
        var handled = false;
        try {
          handled = await checkout.tryReturn(j);
        } catch (err) {
          report(err);
        }
        if (handled || j.disposed) return;
      }
      var step = querySwitch('step');
      j.current = session ? session.current(page) : null;
      if (isMaster && step === 'results' && !j.current) {
        showEmptyResult();
        j.emptyResult = true;
        goTo('results', false);
        j.emptyResult = true;
        setHidden(compare, true);
        syncPanels();
        await setMode('idle');
        return;
      }
      if (isMaster && session && session.file && step === 'settings') {
        goTo('settings', false);
        await setMode('idle');
      } else if (j.current) {
        renderResults();
        goTo('results', false);
        await setMode(isMaster ? 'master' : 'original');
      } else {
        await setMode('idle');
      }
      syncPanels();
    }

    // ------------------------------------------------------------ lifecycle

    function fileLoaded() {
      if (j.disposed) return;
      stopWork();
      j.current = null;
      goTo('upload', false);
      setMode('idle');
    }

    function fileCleared() {
      if (j.disposed) return;
      stopWork();
      j.current = null;
      showSettings();
      goTo('upload', false);
    }

    function dispose() {
      if (j.disposed) return;
      j.disposed = true;
      stopWork();
      var checkoutModule = root.KestruneStudioCheckout;
      if (checkoutModule && typeof checkoutModule.dispose === 'function') {
        try { checkoutModule.dispose(j); } catch (e) { /* the journey still ends */ }
      }
      if (j.emailRun) { j.emailRun.abort(); j.emailRun = null; }
      if (j.quoteRun) { j.quoteRun.abort(); j.quoteRun = null; }
      if (audio && typeof audio.clearPreviewWindow === 'function') {
        try { audio.clearPreviewWindow(); } catch (e) { /* nothing to clear */ }
      }
      lifetime.abort();
      ['checkout-dialog', 'guide-dialog', 'email-dialog'].forEach(function (id) { closeDialog(el(id)); });
      if (flowTitle.parentNode) flowTitle.parentNode.removeChild(flowTitle);
      if (compare.parentNode) compare.parentNode.removeChild(compare);
      setHidden(brain, false);
      setHidden(el('page-content'), false);
    }

    function getState() {
      var s = session ? session.settings : {};
      var copyOf = {};
      Object.keys(s).forEach(function (k) { copyOf[k] = s[k]; });
      return {
        step: j.step,
        engineDemo: demo,
        resultId: j.current ? j.current.id : null,
        style: s.style,
        loudnessTarget: s.target,
        settings: copyOf,
        sourceRevision: session ? session.revision : 0,
        testPaid: isPaid()
      };
    }

    // The journey object the results and checkout modules work with.
    j.el = el;
    j.text = text;
    j.esc = esc;
    j.listen = listen;
    j.goTo = goTo;
    j.setMode = setMode;
    j.stopWork = stopWork;
    j.startRun = startRun;
    j.renderResults = renderResults;
    j.syncPanels = syncPanels;
    j.refresh = refresh;
    j.preparePreview = preparePreview;
    j.storeResult = storeResult;
    j.isPaid = isPaid;
    j.report = report;
    j.notify = function (s) { if (!j.disposed && typeof o.notify === 'function') o.notify(s); };
    j.navigate = function (path) { return typeof o.navigate === 'function' ? o.navigate(path) : Promise.resolve(false); };
    j.showSettings = showSettings;

    showSettings();
    goTo('upload', false);
    var checkoutModule = root.KestruneStudioCheckout;
    if (checkoutModule && typeof checkoutModule.attach === 'function') checkoutModule.attach(j);

    return Object.freeze({
      start: startRun,
      refresh: refresh,
      init: init,
      fileLoaded: fileLoaded,
      fileCleared: fileCleared,
      dispose: dispose,
      getState: getState
    });
  }

  root.createKestruneJourney = Object.freeze(createKestruneJourney);
})(typeof window !== 'undefined' ? window : globalThis);
