/*
 * KestruneProcessViews: the processing stage while a run is under way, in
 * three interchangeable variants (neon, timeline, meters). Each builds the
 * stage as markup text and later only moves a few attributes and custom
 * properties; the stylesheet does the animation.
 */
(function (root) {
  'use strict';

  var DONE_LABEL = 'Every detail, connected.';
  var STATUS = { waiting: 'Waiting', active: 'Listening', done: 'Complete' };

  var ICONS = [
    '<path d="M2 12h3l2-7 4 14 3-12 3 10 2-5h3"/>',
    '<path d="M10 12H3M7 8l-4 4 4 4M14 12h7M17 8l4 4-4 4"/>',
    '<path d="M5 3v7m0 4v7M12 3v3m0 4v11M19 3v11m0 4v3"/>' +
      '<circle cx="5" cy="12" r="2"/><circle cx="12" cy="8" r="2"/><circle cx="19" cy="16" r="2"/>',
    '<path d="M5 17v-4m7 4V7m7 10V4M3 20h18"/>',
    '<path d="m13 2-8 12h6l-1 8 9-12h-6z"/>',
    '<circle cx="12" cy="12" r="3"/><path d="M5 5a10 10 0 0 0 0 14M19 5a10 10 0 0 1 0 14M8 8a6 6 0 0 0 0 8M16 8a6 6 0 0 1 0 8"/>'
  ];

  var ROWS = {
    Analysis: { icons: [0, 1, 2, 3, 4, 5], families: ['level', 'space', 'tone', 'level', 'drive', 'space'] },
    Mastering: { icons: [5, 2, 0, 1, 3], families: ['level', 'tone', 'level', 'space', 'drive'] }
  };

  function esc(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function clamp01(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

  function fixed(v, digits) { return Number(v).toFixed(digits); }

  function steps(model) { return (model && Array.isArray(model.steps)) ? model.steps : []; }

  function rows(model) { return ROWS[model && model.kind === 'Mastering' ? 'Mastering' : 'Analysis']; }

  function icon(model, i) {
    var r = rows(model);
    return '<svg class="pv-icon" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor"' +
      ' stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      ICONS[r.icons[i % r.icons.length]] + '</svg>';
  }

  function family(model, i) {
    var r = rows(model);
    return r.families[i % r.families.length];
  }

  function detail(model, i) {
    var d = model && Array.isArray(model.details) ? model.details[i] : '';
    return d == null ? '' : String(d);
  }

  var CHECK = '<svg class="pl-check" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor"' +
    ' stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="m6 12.4 4 4 8-8"/></svg>';

  function stepState(model, p) {
    var n = steps(model).length;
    p = Number(p);
    if (!isFinite(p)) p = 0;
    var count = Math.min(n, Math.floor(p * n));
    var charge = clamp01(p * n - count);
    var done = count >= n;
    return {
      n: n,
      count: count,
      charge: charge,
      done: done,
      label: done ? DONE_LABEL : String(steps(model)[count]),
      detail: done ? '' : detail(model, count)
    };
  }

  function open(variant, extra) {
    return '<section id="processing-stage" class="flow-surface processing-surface pv pv-' + variant + '"' +
      ' style="--p:0;--charge:0' + (extra || '') + '">';
  }

  function kicker() {
    return '<span class="pv-kicker"><span class="pv-dot" aria-hidden="true"></span>THE KESTRUNE TOUCH</span>';
  }

  function headPercent() {
    return '<header class="pv-head">' + kicker() +
      '<span class="pv-count"><span id="pv-percent" class="pv-percent">0</span>%</span></header>';
  }

  function headCount(model) {
    return '<header class="pv-head">' + kicker() +
      '<span class="pv-count"><span id="pv-step" class="pv-step-now">1</span> / ' + steps(model).length +
      '<span class="pv-sep" aria-hidden="true">·</span><span id="pv-percent" class="pv-percent">0</span>%</span></header>';
  }

  function progressAttrs(model) {
    return ' role="progressbar" aria-label="' + esc((model && model.kind) + ' progress') +
      '" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"';
  }

  function rail(model) {
    return '<div class="pv-rail"' + progressAttrs(model) + '><span class="pv-rail-fill"></span></div>';
  }

  function foot(model) {
    return '<p id="job-phase" class="sr-only" role="status" hidden>Listening to your mix</p>' +
      '<footer class="pv-foot"><p class="pv-hint">' + esc(model && model.hint) + '</p>' +
      '<button id="cancel-flow" class="plain-action" type="button">Cancel</button></footer></section>';
  }

  function text(model, i) {
    return '<span class="pv-text"><b>' + esc(steps(model)[i]) + '</b><small>' + esc(detail(model, i)) + '</small></span>';
  }

  // Writes the common parts of a step state; rows are touched only when the
  // step changes, so their transitions are not restarted on every tick.
  function draw(stage, p, state) {
    if (!stage) return;
    stage.style.setProperty('--p', fixed(p, 4));
    stage.style.setProperty('--charge', fixed(state.charge, 4));
    var pct = String(Math.round(100 * p));
    var percent = stage.querySelector('#pv-percent');
    if (percent) percent.textContent = pct;
    var step = stage.querySelector('#pv-step');
    if (step) step.textContent = String(Math.min(state.n, state.count + 1));
    var bar = stage.querySelector('[role="progressbar"]');
    if (bar) bar.setAttribute('aria-valuenow', pct);
    if (stage.getAttribute('data-count') === String(state.count)) return;
    stage.setAttribute('data-count', String(state.count));
    stage.setAttribute('data-done', state.done ? 'true' : 'false');
    var list = stage.querySelectorAll('[data-check]');
    for (var i = 0; i < list.length; i++) {
      var row = list[i];
      var idx = Number(row.getAttribute('data-check'));
      var s = idx < state.count ? 'done' : idx === state.count ? 'active' : 'waiting';
      if (row.getAttribute('data-state') === s) continue;
      row.setAttribute('data-state', s);
      var status = row.querySelector('.pl-status');
      if (status) status.textContent = STATUS[s];
    }
  }

  function stageOf() {
    return root.document && root.document.getElementById ? root.document.getElementById('processing-stage') : null;
  }

  function update(model, p) {
    p = clamp01(Number(p) || 0);
    var state = stepState(model, p);
    draw(stageOf(), p, state);
    return state;
  }

  var neon = {
    markup: function (model) {
      var html = open('neon') + headPercent() + rail(model) + '<ol class="pl-list">';
      for (var i = 0; i < steps(model).length; i++) {
        html += '<li class="pl-row" data-check="' + i + '" data-state="waiting" data-family="' + family(model, i) + '">' +
          '<span class="pl-edge" aria-hidden="true"></span>' +
          '<span class="pl-orb" aria-hidden="true"><svg class="pl-ring" viewBox="0 0 40 40" width="40" height="40">' +
          '<circle class="pl-ring-track" cx="20" cy="20" r="17"/>' +
          '<circle class="pl-ring-arc" cx="20" cy="20" r="17" pathLength="100"/></svg>' + icon(model, i) + CHECK + '</span>' +
          text(model, i) + '<span class="pl-status">Waiting</span></li>';
      }
      return html + '</ol>' + foot(model);
    },
    update: update
  };

  var timeline = {
    markup: function (model) {
      var html = open('timeline', ';--line:0') + headCount(model) +
        '<div class="pt-wrap"' + progressAttrs(model) + '><span class="pt-line"></span><span class="pt-fill"></span>' +
        '<span class="pt-head"></span><ol class="pt-list">';
      for (var i = 0; i < steps(model).length; i++) {
        html += '<li class="pt-row" data-check="' + i + '" data-state="waiting">' +
          '<span class="pt-node" aria-hidden="true"><span class="pt-dot"></span>' + CHECK + '</span>' +
          text(model, i) + '<span class="pt-idx">' + (i < 9 ? '0' : '') + (i + 1) + '</span></li>';
      }
      return html + '</ol></div>' + foot(model);
    },
    update: function (model, p) {
      p = clamp01(Number(p) || 0);
      var n = steps(model).length;
      var line = n > 1 ? Math.min(1, p * n / (n - 1)) : p;
      var stage = stageOf();
      if (stage) stage.style.setProperty('--line', fixed(line, 4));
      return update(model, p);
    }
  };

  var meters = {
    markup: function (model) {
      var html = open('meters') + headPercent() + rail(model) + '<ol class="pm-list">';
      for (var i = 0; i < steps(model).length; i++) {
        html += '<li class="pm-row" data-check="' + i + '" data-state="waiting" data-family="' + family(model, i) + '" style="--fill:0">' +
          '<span class="pm-icon" aria-hidden="true">' + icon(model, i) + CHECK + '</span>' +
          '<span class="pm-label"><b>' + esc(steps(model)[i]) + '</b><span class="pm-pct">00%</span></span>' +
          '<span class="pm-bar"><span class="pm-fill"></span><span class="pm-glow"></span><span class="pm-tip"></span></span>' +
          '<small class="pm-detail">' + esc(detail(model, i)) + '</small></li>';
      }
      return html + '</ol>' + foot(model);
    },
    update: function (model, p) {
      var state = update(model, p);
      var stage = stageOf();
      if (!stage) return state;
      var list = stage.querySelectorAll('.pm-row[data-check]');
      for (var i = 0; i < list.length; i++) {
        var idx = Number(list[i].getAttribute('data-check'));
        var fill = idx < state.count ? 1 : idx === state.count ? state.charge : 0;
        list[i].style.setProperty('--fill', fixed(fill, 3));
        var pct = list[i].querySelector('.pm-pct');
        var v = Math.round(100 * fill);
        if (pct) pct.textContent = (v < 10 ? '0' : '') + v + '%';
      }
      return state;
    }
  };

  root.KestruneProcessViews = Object.freeze({
    neon: Object.freeze(neon),
    timeline: Object.freeze(timeline),
    meters: Object.freeze(meters),
    stepState: stepState
  });
})(typeof window !== 'undefined' ? window : this);
