/*
 * KestruneReportViews: the analysis report in two variants (orbit, rack).
 * Markup text only; the journey wires the buttons and toggles, the
 * stylesheet colours and animates. The lookup tables and the gauge helpers
 * are published under `parts` so the PDF report reads the same.
 */
(function (root) {
  'use strict';

  var LABEL = { Tone: 'Brightness', Presence: 'Clarity' };

  var FAMILY = {
    Loudness: 'level', Dynamics: 'level',
    Stereo: 'space', 'Low end': 'space',
    Tone: 'tone', Highs: 'tone',
    Energy: 'drive', Presence: 'drive'
  };

  var ICON = {
    Loudness: '<path d="M5 17v-4m7 4V7m7 10V4M3 20h18"/>',
    Dynamics: '<path d="M2 12h3l2-7 4 14 3-12 3 10 2-5h3"/>',
    Stereo: '<path d="M10 12H3M7 8l-4 4 4 4M14 12h7M17 8l4 4-4 4"/>',
    'Low end': '<circle cx="12" cy="12" r="8"/><circle cx="12" cy="12" r="4"/>',
    Tone: '<path d="M5 3v7m0 4v7M12 3v3m0 4v11M19 3v11m0 4v3"/>' +
      '<circle cx="5" cy="12" r="2"/><circle cx="12" cy="8" r="2"/><circle cx="19" cy="16" r="2"/>',
    Energy: '<path d="m13 2-8 12h6l-1 8 9-12h-6z"/>',
    Presence: '<circle cx="12" cy="12" r="3"/><path d="M5 5a10 10 0 0 0 0 14M19 5a10 10 0 0 1 0 14M8 8a6 6 0 0 0 0 8M16 8a6 6 0 0 1 0 8"/>',
    Highs: '<path d="M3 9c3-4 6-4 9 0s6 4 9 0M3 16c3-4 6-4 9 0s6 4 9 0"/>'
  };

  var GAUGES = {
    Loudness: { key: 'loudness', low: -26, high: -6, from: -16, to: -9, ends: ['\u221226 LUFS', '\u22126 LUFS'] },
    Dynamics: { key: 'range', low: 0, high: 20, from: 4, to: 12, ends: ['0 dB', '20 dB'] },
    Stereo: { key: 'width', low: 0, high: 1, from: 0.25, to: 0.6, ends: ['mono', 'wide'] },
    'Low end': { key: 'bassShare', low: 0, high: 1, from: 0.3, to: 0.65, ends: ['light', 'heavy'] },
    Tone: { key: 'airShare', low: 0, high: 0.3, from: 0.03, to: 0.15, ends: ['dark', 'bright'] },
    Energy: { key: 'accent', low: 0, high: 0.5, from: 0.12, to: 0.4, ends: ['calm', 'driven'] },
    Presence: { key: 'midShare', low: 0, high: 0.7, from: 0.25, to: 0.5, ends: ['soft', 'forward'] },
    Highs: { key: 'airShare', low: 0, high: 0.3, from: 0.04, to: 0.18, ends: ['soft', 'edgy'] }
  };

  var NO_ISSUES = 'No issues stood out. Keep the balance you have.';
  var DEMO_NOTE = 'Quick in-browser measurement (approximate). The full engine refines these findings.';

  function esc(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function own(table, key) { return Object.prototype.hasOwnProperty.call(table, key); }
  function clamp01(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
  function numberOr(v, fallback) {
    var n = (v === null || v === undefined || v === '') ? NaN : Number(v);
    return isFinite(n) ? n : fallback;
  }
  function str(v) { return v == null ? '' : String(v); }
  function list(v) { return Array.isArray(v) ? v : []; }

  function displayName(label) { label = str(label); return own(LABEL, label) ? LABEL[label] : label; }
  function family(label) { label = str(label); return own(FAMILY, label) ? FAMILY[label] : 'drive'; }

  function icon(label) {
    label = str(label);
    return '<svg class="sound-icon" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor"' +
      ' stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      (own(ICON, label) ? ICON[label] : ICON.Presence) + '</svg>';
  }

  function gauge(label, profile) {
    label = str(label);
    if (!profile || typeof profile !== 'object' || !own(GAUGES, label)) return null;
    var g = GAUGES[label];
    var value = label === 'Stereo' && Number(profile.channels) === 1 ? 0 : profile[g.key];
    if (value === null || value === undefined || value === '' || typeof value === 'boolean') return null;
    value = Number(value);
    if (!isFinite(value)) return null;
    var at = function (x) { return clamp01((x - g.low) / (g.high - g.low)); };
    return { pos: at(value), from: at(g.from), to: at(g.to), ends: g.ends.slice() };
  }

  function readinessAfter(now, gain) {
    return Math.round(Math.min(100, Number(now) + numberOr(gain, 0)));
  }

  function score(analysis) {
    var v = Math.round(numberOr(analysis.readiness, 0));
    return v < 0 ? 0 : v > 100 ? 100 : v;
  }

  function duration(seconds) {
    var s = Math.round(numberOr(seconds, 0));
    if (s <= 0) return '';
    var sec = s % 60;
    return Math.floor(s / 60) + ':' + (sec < 10 ? '0' : '') + sec;
  }

  function head(input) {
    var result = input.result || {};
    var name = str(result.name).trim();
    var line = '<b>' + esc(name || 'Your track') + '</b>';
    var d = duration(input.duration);
    if (d) line += ' \u00b7 ' + d;
    if (result.demo) line += ' \u00b7 in-browser measurement';
    return '<header class="rv-head"><div class="rv-head-copy"><p class="rv-eyebrow">ANALYSIS COMPLETE</p>' +
      '<h2 class="rv-title">Your mix, understood.</h2><p class="rv-track">' + line + '</p></div>' +
      '<div class="rv-actions"><button id="share-result" class="rv-pill" type="button">Share <span aria-hidden="true">\u2197</span></button>' +
      '<button id="print-result" class="rv-pill" type="button">Download PDF <span aria-hidden="true">\u2193</span></button></div></header>';
  }

  function verdict(analysis) {
    var html = '<div class="rv-verdict"><h3 class="rv-summary">' + esc(analysis.summary) + '</h3>';
    if (str(analysis.recommendation)) {
      html += '<p class="rv-recommendation"><span class="rv-pill-status" aria-hidden="true"></span>' + esc(analysis.recommendation) + '</p>';
    }
    var highlights = list(analysis.highlights).slice(0, 3);
    if (highlights.length) {
      html += '<ul class="rv-observations">' + highlights.map(function (h) { return '<li>' + esc(h) + '</li>'; }).join('') + '</ul>';
    }
    if (str(analysis.focus)) html += '<p class="rv-focus">' + esc(analysis.focus) + '</p>';
    return html + '</div>';
  }

  function noteLine(result, extra) {
    return '<p class="rv-note' + (extra || '') + '">' + (result.demo ? DEMO_NOTE : 'Sound profile') + '</p>';
  }

  function metricPanel(input, metric, i) {
    var notes = input.notes && typeof input.notes === 'object' ? input.notes : {};
    var label = str(metric.label);
    var about = str(metric.explanation) || (own(notes, label) ? str(notes[label]) : '');
    // One inner body, so the panel can open by growing a single grid row.
    return '<div id="metric-detail-' + i + '" class="metric-reveal rv-reveal" inert><div class="rv-reveal-body">' +
      '<p class="rv-reading"><span class="rv-eyebrow">' + (input.result && input.result.demo ? 'MEASURED \u00b7 APPROX.' : 'SOUND PROFILE') + '</span> ' +
      esc(metric.detail) + '</p><p class="rv-description">' + esc(metric.description) + '</p>' +
      '<p class="rv-about"><span class="rv-eyebrow">WHAT ' + esc(displayName(label).toUpperCase()) + ' DESCRIBES</span> ' + esc(about) + '</p></div></div>';
  }

  function metricToggle(i, label) {
    return '<button class="metric-toggle" type="button" aria-expanded="false" aria-controls="metric-detail-' + i + '">' +
      icon(label) + '<span class="metric-label">' + esc(displayName(label)) + '</span><span class="rv-plus" aria-hidden="true">+</span>';
  }

  function metricValue(metric) {
    return '<span class="metric-value">' + esc(metric.value) + '</span><span class="metric-detail">' + esc(metric.detail) + '</span>';
  }

  function bar(g) {
    return '<span class="rv-bar" style="--pos:' + g.pos.toFixed(3) + ';--from:' + g.from.toFixed(3) + ';--to:' + g.to.toFixed(3) + '">' +
      '<span class="rv-bar-good"></span><span class="rv-bar-dot"></span></span>' +
      '<span class="rv-bar-ends"><span>' + esc(g.ends[0]) + '</span><span>' + esc(g.ends[1]) + '</span></span>';
  }

  function channelCard(input, metric, i) {
    var label = str(metric.label);
    return '<article class="metric-card rv-channel" data-family="' + family(label) + '">' + metricToggle(i, label) + '</button>' +
      metricValue(metric) + metricPanel(input, metric, i) + '</article>';
  }

  function tile(input, metric, i, profile) {
    var label = str(metric.label);
    var g = gauge(label, profile);
    return '<article class="metric-card rv-tile" data-family="' + family(label) + '">' + metricToggle(i, label) +
      metricValue(metric) + (g ? bar(g) : '') + '</button>' + metricPanel(input, metric, i) + '</article>';
  }

  // Everything an issue card needs, worked out once per insight.
  function issueData(input, insight, i) {
    var analysis = (input.result && input.result.analysis) || {};
    insight = insight || {};
    var now = Math.round(numberOr(analysis.readiness, 0));
    var gain = Math.round(numberOr(insight.gain, 0));
    var metric = str(insight.metric);
    var title = str(insight.title);
    var views = input.views && typeof input.views === 'object' ? input.views : {};
    var sketches = root.KestruneIssueSketches;
    var sketch = (sketches && sketches.find(insight)) || (own(views, title) ? views[title] : null);
    if (!sketch) {
      var pool = sketches ? sketches.kinds : views;
      var keys = Object.keys(pool || {});
      for (var k = 0; k < keys.length && !sketch; k++) if (pool[keys[k]] && pool[keys[k]].label === metric) sketch = pool[keys[k]];
    }
    var tips = i === 0 && analysis.tips && typeof analysis.tips === 'object' ? analysis.tips : null;
    if (tips && !list(tips.items).length && !str(tips.title)) tips = null;
    return {
      insight: insight,
      index: i,
      severity: str(insight.severity) || (i === 0 ? 'main' : i === 1 ? 'medium' : 'low'),
      gain: gain,
      gainIsNumber: isFinite(Number(insight.gain)) && insight.gain !== null && insight.gain !== '',
      now: now,
      after: readinessAfter(now, gain),
      family: family(metric),
      metric: metric || 'Mix detail',
      sketch: sketch || null,
      tips: tips
    };
  }

  function liftLabel(d) {
    return 'Readiness ' + d.now + ' percent, ' + d.after + ' percent after the fix';
  }

  function tipsBlock(tips) {
    if (!tips) return '';
    return '<div class="rv-tips"><p class="rv-eyebrow">ACTION TIPS \u00b7 ' + esc(str(tips.title).toUpperCase()) + '</p><ol>' +
      list(tips.items).map(function (t) { return '<li>' + esc(t) + '</li>'; }).join('') + '</ol></div>';
  }

  function sketchFigure(d, extraClass) {
    var s = d.sketch, i = d.index;
    return '<figure class="sound-sketch' + (extraClass || '') + '" data-sketch="' + esc(s.kind) + '">' +
      '<figcaption class="rv-eyebrow">ILLUSTRATION \u00b7 HOW IT WORKS</figcaption>' +
      '<svg viewBox="0 0 300 150" width="300" height="150" role="img" aria-label="' + esc(s.description) + '">' +
      '<defs><linearGradient id="rv-sketch-' + i + '" x1="0" y1="0" x2="1" y2="0">' +
      '<stop offset="0" stop-color="#c39dff"/><stop offset="0.55" stop-color="#e9dcff"/><stop offset="1" stop-color="#fff"/></linearGradient>' +
      '<linearGradient id="rv-wash-' + i + '" x1="0" y1="0" x2="0" y2="1">' +
      '<stop offset="0" stop-color="#b58cff" stop-opacity="0.24"/><stop offset="1" stop-color="#b58cff" stop-opacity="0"/></linearGradient></defs>' +
      '<g style="--sketch-colour:url(#rv-sketch-' + i + ');--sketch-wash:url(#rv-wash-' + i + ')">' + s.drawing + '</g></svg>' +
      '<p class="rv-sketch-caption">' + esc(s.caption) + '</p></figure>';
  }

  function issuePanel(d) {
    return '<div id="insight-detail-' + d.index + '" class="insight-reveal rv-reveal" inert><div class="rv-reveal-body">' +
      (d.sketch ? sketchFigure(d) : '') +
      '<p class="rv-try"><span class="rv-eyebrow">TRY THIS</span> ' + esc(d.insight.text) + '</p>' + tipsBlock(d.tips) + '</div></div>';
  }

  function toggleOpen(i) {
    return '<button class="insight-toggle" type="button" aria-expanded="false" aria-controls="insight-detail-' + i + '">';
  }

  function opener() {
    return '<span class="rv-opener"><span class="rv-open-closed">See the fix</span><span class="rv-open-open">Hide</span>' +
      ' <span aria-hidden="true">+</span></span>';
  }

  function meta(d) {
    return '<span class="rv-meta"><span class="rv-dot" aria-hidden="true"></span>' +
      (d.severity === 'main' ? '<span class="rv-main">MAIN ISSUE</span><span aria-hidden="true">\u00b7</span>' : '') +
      '<span class="rv-metric">' + esc(d.metric) + '</span></span>';
  }

  function titleBlock(d) {
    return '<strong class="rv-issue-title">' + esc(d.insight.title) + '</strong>' +
      (str(d.insight.subtitle) ? '<span class="rv-issue-sub">' + esc(d.insight.subtitle) + '</span>' : '');
  }

  function liftBar(d) {
    return '<span class="rv-tk-lift" style="--now:' + (d.now / 100).toFixed(2) + ';--after:' + (d.after / 100).toFixed(2) + '"' +
      ' role="img" aria-label="' + liftLabel(d) + '"></span>';
  }

  function ticketCard(d) {
    return '<article class="sound-insight rv-issue rv-tk" data-severity="' + esc(d.severity) + '" data-family="' + d.family + '">' +
      toggleOpen(d.index) + meta(d) + '<span class="rv-gain">+' + d.gain + '%</span>' + titleBlock(d) + liftBar(d) +
      '<span class="rv-legend">READINESS <b>' + d.now + '%</b> <span aria-hidden="true">\u2192</span> <b>' + d.after + '%</b></span>' +
      opener() + '</button>' + issuePanel(d) + '</article>';
  }

  function numberedCard(d) {
    var n = d.index + 1;
    return '<article class="sound-insight rv-issue" data-severity="' + esc(d.severity) + '">' + toggleOpen(d.index) +
      '<span class="rv-num">' + (n < 10 ? '0' : '') + n + '</span>' +
      '<span class="rv-meta">' + (d.severity === 'main' ? '<span class="rv-main">MAIN ISSUE</span> ' : '') +
      '<span class="rv-metric">' + esc(d.metric) + '</span></span>' + titleBlock(d) +
      '<span class="rv-side">' + (d.gainIsNumber ? '<span class="rv-gain">+' + d.gain + '%</span>' : '') +
      '<span class="rv-lift-text">Readiness ' + d.now + '% \u2192 ' + d.after + '%</span>' +
      '<span aria-hidden="true">+</span></span></button>' + issuePanel(d) + '</article>';
  }

  function stubCard(d) {
    var on = Math.round(d.now / 100 * 28), gainTo = Math.round(d.after / 100 * 28);
    var ladder = '<span class="rv-ladder" role="img" aria-label="' + liftLabel(d) + '">';
    for (var i = 0; i < 28; i++) {
      ladder += '<span class="rv-ladder-seg"' + (i < on ? ' data-on' : i < gainTo ? ' data-gain' : '') + '></span>';
    }
    ladder += '</span>';
    return '<article class="sound-insight rv-issue rv-stub" data-severity="main" data-family="' + d.family + '">' + toggleOpen(d.index) +
      '<span class="rv-stub-tab"><b>+' + d.gain + '%</b><span class="rv-eyebrow">READINESS LIFT</span>' +
      '<span>' + d.now + '% \u2192 ' + d.after + '%</span></span>' +
      '<span class="rv-stub-body">' + meta(d) + titleBlock(d) + ladder + opener() + '</span></button>' + issuePanel(d) + '</article>';
  }

  function splitCard(d) {
    return '<article class="rv-issue rv-split" data-severity="main" data-family="' + d.family + '">' +
      '<div class="rv-split-now">' + meta(d) + titleBlock(d) +
      (d.sketch ? sketchFigure(d, ' rv-split-sketch') : liftBar(d)) +
      '<p class="rv-split-score"><span class="rv-eyebrow">READINESS NOW</span> <b>' + d.now + '%</b></p></div>' +
      '<span class="rv-split-arrow" aria-hidden="true">\u2192</span>' +
      '<div class="rv-split-fix"><p class="rv-eyebrow">THE FIX</p><p class="rv-advice">' + esc(d.insight.text) + '</p>' + tipsBlock(d.tips) +
      '<p class="rv-split-score"><span class="rv-eyebrow">AFTER THE FIX</span> <b>' + d.after + '%</b> <span class="rv-gain">+' + d.gain + '%</span></p></div>' +
      '</article>';
  }

  function signalRow(d) {
    var body = str(d.insight.text) || str(d.insight.subtitle);
    return '<li class="rv-signal" data-family="' + d.family + '"><span class="rv-dot" aria-hidden="true"></span>' +
      '<strong>' + esc(d.insight.title) + '</strong><span class="rv-signal-text">' + esc(body) + '</span>' +
      '<span class="rv-gain">+' + d.gain + '%</span></li>';
  }

  function issuesHead(count) {
    return '<p id="insight-heading" class="rv-eyebrow">ISSUES FOUND</p>' +
      '<p class="rv-count">' + count + ' signal' + (count === 1 ? '' : 's') + '</p>';
  }

  function nextStep() {
    return '<section class="rv-next"><p class="rv-eyebrow">NEXT STEP</p><h3>Ready for a pro master?</h3>' +
      '<p>Studio-grade loudness and tone. The same mastering engine as the full release workflow.</p>' +
      '<button id="master-same-track" class="button primary" type="button">Master my track <span aria-hidden="true">\u2197</span></button>' +
      '<button id="new-result" class="plain-action" type="button">\u2190 Analyze another track</button></section>';
  }

  function parts(input) {
    input = input || {};
    var result = input.result || {};
    var analysis = result.analysis || {};
    return { input: input, result: result, analysis: analysis, metrics: list(analysis.metrics), insights: list(analysis.insights) };
  }

  function rack(input) {
    var r = parts(input);
    var v = score(r.analysis), lit = Math.round(v / 100 * 20);
    var segs = '';
    for (var i = 0; i < 20; i++) segs += '<span class="rv-rail-segment" style="--i:' + i + '"' + (i < lit ? ' data-lit' : '') + '></span>';
    var html = '<div class="rv rv-rack">' + head(r.input) +
      '<section class="rv-module rv-ready"><p class="rv-score"><b>' + v + '</b>%</p>' +
      '<div class="rv-rail" role="img" aria-label="Release readiness ' + v + ' percent">' + segs + '</div>' +
      '<p class="rv-eyebrow">RELEASE READINESS</p>' + verdict(r.analysis) + '</section>' +
      '<section class="rv-module rv-bridge" aria-label="Eight measurements"><p class="rv-eyebrow">MEASUREMENTS</p>' + noteLine(r.result) +
      r.metrics.map(function (m, k) { return channelCard(r.input, m || {}, k); }).join('') + '</section>' +
      '<section class="rv-module rv-issues">' + issuesHead(r.insights.length);
    html += r.insights.length
      ? r.insights.map(function (ins, k) { return numberedCard(issueData(r.input, ins, k)); }).join('')
      : '<p class="rv-clear">' + NO_ISSUES + '</p>';
    return html + '</section>' + nextStep() + '</div>';
  }

  function f3(v) { return v.toFixed(3); }

  function dial(v) {
    var c = 2 * Math.PI * 54, a = 240 * c / 360, f = a * v / 100, rest = a - f;
    var html = '<svg class="rv-gauge" viewBox="0 0 140 110" width="140" height="110" aria-hidden="true"><defs>' +
      '<linearGradient id="rv-dial-grad" x1="0" y1="1" x2="1" y2="0"><stop offset="0" stop-color="#f8879f"/>' +
      '<stop offset="0.5" stop-color="#b784ff"/><stop offset="1" stop-color="#6f74ff"/></linearGradient>' +
      '<filter id="rv-dial-blur" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="3"/></filter>';
    var restArcs = '';
    if (rest >= 1) {
      var point = function (deg) {
        var t = deg * Math.PI / 180;
        return [70 + 54 * Math.cos(t), 66 + 54 * Math.sin(t)];
      };
      var from = point(240 * v / 100), to = point(240);
      var t = clamp01(((from[0] - 16) / 108 + (1 - (from[1] - 12) / 108)) / 2);
      var stops = [[248, 135, 159], [183, 132, 255], [111, 116, 255]];
      var lo = t <= 0.5 ? stops[0] : stops[1], hi = t <= 0.5 ? stops[1] : stops[2];
      var u = t <= 0.5 ? t / 0.5 : (t - 0.5) / 0.5;
      var rgb = [0, 1, 2].map(function (k) { return Math.round(lo[k] + (hi[k] - lo[k]) * u); });
      html += '<linearGradient id="rv-dial-rest" gradientUnits="userSpaceOnUse" x1="' + f3(from[0]) + '" y1="' + f3(from[1]) +
        '" x2="' + f3(to[0]) + '" y2="' + f3(to[1]) + '"><stop offset="0" stop-color="rgb(' + rgb.join(', ') + ')"/>' +
        '<stop offset="0.45" stop-color="#7fddb9"/><stop offset="1" stop-color="#b9f3d8"/></linearGradient>';
      var restAttrs = ' cx="70" cy="66" r="54" stroke="url(#rv-dial-rest)" pathLength="' + f3(c / rest * 100) +
        '" stroke-dashoffset="' + f3(-f / rest * 100) + '" stroke-dasharray="0 100000"';
      restArcs = '<circle class="rv-gauge-restglow"' + restAttrs + ' filter="url(#rv-dial-blur)"/>' +
        '<circle class="rv-gauge-rest"' + restAttrs + '/>';
    }
    html += '</defs><g transform="rotate(150 70 66)" fill="none">' +
      '<circle class="rv-gauge-ticks" cx="70" cy="66" r="62" pathLength="240" stroke-dasharray="1 9"/>' +
      '<circle class="rv-gauge-track" cx="70" cy="66" r="54" stroke-dasharray="' + f3(a) + ' ' + f3(c) + '"/>';
    // A zero-length dash would still show its round cap, so an empty fill is left out.
    if (f > 0) {
      var dash = ' stroke-dasharray="' + f3(f) + ' ' + f3(c) + '"';
      html += '<circle class="rv-gauge-glow" cx="70" cy="66" r="54" stroke="url(#rv-dial-grad)" filter="url(#rv-dial-blur)"' + dash + '/>' +
        '<circle class="rv-gauge-arc" cx="70" cy="66" r="54" stroke="url(#rv-dial-grad)"' + dash + '/>';
    }
    return html + restArcs + '</g></svg>';
  }

  function mainIssue(d, style) {
    if (style === 'lift') return ticketCard(d);
    if (style === 'split') return splitCard(d);
    return stubCard(d);
  }

  function orbit(input) {
    var r = parts(input);
    var style = str(r.input.issueStyle) || 'stub';
    var v = score(r.analysis);
    var profile = r.analysis.profile;
    var html = '<div class="rv rv-orbit" data-issue="' + esc(style) + '">' + head(r.input) +
      '<section class="rv-hero"><div class="rv-dial">' + dial(v) + '<p class="rv-score"><b>' + v + '</b>%</p>' +
      '<p class="rv-eyebrow">RELEASE READINESS</p></div>' + verdict(r.analysis) + '</section>' +
      noteLine(r.result, ' rv-note-center') +
      '<section class="rv-tiles" aria-label="Eight measurements">' +
      r.metrics.map(function (m, k) { return tile(r.input, m || {}, k, profile); }).join('') + '</section>' +
      nextStep() + '<section class="rv-tickets">' + issuesHead(r.insights.length);
    if (!r.insights.length) return html + '<p class="rv-clear">' + NO_ISSUES + '</p></section></div>';
    html += '<div class="rv-ticket-list">' + mainIssue(issueData(r.input, r.insights[0], 0), style);
    if (r.insights.length > 1) {
      html += '<ul class="rv-signals">' + r.insights.slice(1).map(function (ins, k) {
        return signalRow(issueData(r.input, ins, k + 1));
      }).join('') + '</ul>';
    }
    return html + '</div></section></div>';
  }

  root.KestruneReportViews = Object.freeze({
    rack: rack,
    orbit: orbit,
    parts: Object.freeze({
      FAMILY: Object.freeze(FAMILY),
      LABEL: Object.freeze(LABEL),
      ICON: Object.freeze(ICON),
      gauge: gauge,
      readinessAfter: readinessAfter
    })
  });
})(typeof window !== 'undefined' ? window : this);
