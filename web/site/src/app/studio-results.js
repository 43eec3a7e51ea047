/*
 * KestruneStudioResults: the studio's results step. It fills `result-stage`
 * with the master page (ready view, comparison, settings summary, export
 * card, links) or the analysis report (a report view, or the classic report
 * built here), and wires the step's buttons: adjust, new track, master this
 * track, share, PDF and the detail toggles.
 *
 * It works on the journey's own state object (studio-journey.js), which it
 * reads and changes: page ("analyze" | "master"), current (the current
 * result), session, service, audio, disposed, signal (the journey's lifetime
 * signal), the journey's steps (goTo, setMode, stopWork, report, notify,
 * navigate) and the shell's options (clearFile).
 * Every text that comes from a file name, the service or the user reaches
 * the markup escaped.
 */
(function (root) {
  'use strict';

  var MINUS = '\u2212';

  // ------------------------------------------------------------ small helpers

  function esc(text) {
    return String(text === null || text === undefined ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function str(v) { return v === null || v === undefined ? '' : String(v); }
  function list(v) { return Array.isArray(v) ? v : []; }
  function own(table, key) { return !!table && Object.prototype.hasOwnProperty.call(table, key); }

  // A number that was really given: not null, not empty, finite.
  function given(v) {
    if (v === null || v === undefined || v === '' || typeof v === 'boolean') return NaN;
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }

  function clamp(v, lo, hi) { return v < lo ? lo : v > hi ? hi : v; }

  function copy() {
    var c = root.KestruneCopy;
    return c && typeof c === 'object' ? c : null;
  }

  function say(key, fallback) {
    var c = copy();
    var s = c && c.STRINGS ? c.STRINGS[key] : null;
    return typeof s === 'string' && s ? s : fallback;
  }

  function byId(id) { return document.getElementById(id); }

  function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  }

  // The journey's function of that name, else the shell option of that name.
  function fn(journey, name) {
    if (journey && typeof journey[name] === 'function') return journey[name].bind(journey);
    var o = journey && journey.options;
    if (o && typeof o[name] === 'function') return o[name];
    return null;
  }

  function call(journey, name) {
    var f = fn(journey, name);
    if (!f) return undefined;
    return f.apply(null, Array.prototype.slice.call(arguments, 2));
  }

  function report(journey, err) {
    if (err && err.name === 'AbortError') return;
    var f = fn(journey, 'report');
    if (f) f(err);
    else if (root.console) console.error(err);
  }

  function notify(journey, text) {
    var f = fn(journey, 'notify');
    if (f) f(text);
  }

  function audioOf(journey) {
    return (journey && journey.audio) || root.KestruneAudio || null;
  }

  function sessionOf(journey) {
    return (journey && journey.session) || root.KestruneSession || null;
  }

  function serviceOf(journey) {
    return (journey && journey.service) || root.KestruneService || null;
  }

  function listen(journey, el, type, handler) {
    if (!el) return;
    var signal = journey && journey.signal;
    if (signal && typeof signal.aborted === 'boolean') el.addEventListener(type, handler, { signal: signal });
    else el.addEventListener(type, handler);
  }

  function originalDuration(journey) {
    try {
      var a = audioOf(journey);
      var st = a && typeof a.getState === 'function' ? a.getState() : null;
      var d = st && st.sources && st.sources.original ? Number(st.sources.original.duration) : NaN;
      return isFinite(d) && d > 0 ? d : 0;
    } catch (e) {
      return 0;
    }
  }

  // Minutes and two-digit seconds; no hours.
  function clock(seconds) {
    var s = Math.max(0, Math.round(Number(seconds) || 0));
    var sec = s % 60;
    return Math.floor(s / 60) + ':' + (sec < 10 ? '0' : '') + sec;
  }

  function signedPlain(v) {
    var n = given(v);
    if (!isFinite(n)) return '\u2014';
    return n < 0 ? MINUS + String(-n) : String(n);
  }

  // ------------------------------------------------------------ tables

  var NOTES = Object.freeze({
    Loudness: 'Loudness describes how strong the whole song feels over time. Leave room for the loudest moments so the final level can rise without losing their impact.',
    Dynamics: 'Dynamics are the space between quiet detail and strong peaks. Keeping that contrast helps drums, accents and phrasing feel alive.',
    Stereo: 'The stereo field places sounds between the left and right speakers. A grounded centre and open sides can give the mix width without losing focus in mono.',
    'Low end': 'Kick and bass share the foundation. A controlled low end gives both room to speak and keeps heavier sections from overwhelming the rest of the song.',
    Tone: 'Tonal balance is the relationship between lows, mids and highs. Small broad changes can add openness while keeping the character of the original mix.',
    Energy: 'Energy follows how the arrangement builds and relaxes. A steady foundation lets choruses and transitions make their own impact.',
    Presence: 'Presence helps vocals and lead instruments feel close and easy to follow. The aim is definition with enough space around the other parts.',
    Highs: 'The top end holds air, cymbal detail and brightness. A smooth finish keeps that sparkle while avoiding sharp edges.'
  });

  var CUES = {
    Loudness: ['Overall level', 'neutral'],
    Dynamics: ['Punch & contrast', 'coral'],
    Stereo: ['Left-to-right space', 'blue'],
    'Stereo image': ['Left-to-right space', 'blue'],
    'Low end': ['Bass foundation', 'violet'],
    Tone: ['Tonal colour', 'amber'],
    Energy: ['Drive & movement', 'coral'],
    Presence: ['Voice & detail', 'amber'],
    Highs: ['Air & brightness', 'blue']
  };

  var PROFILES = {
    '-14': ['Adaptive Streaming Master', 'Level tuned for streaming platforms, with headroom kept.'],
    '-13': ['Adaptive Balanced Master', 'A measured lift that keeps the mix breathing.'],
    '-11': ['Adaptive Loud Master', 'Loudness pushed forward while transients stay intact.'],
    '-9': ['Adaptive Club Master', 'Built for big rooms, with weight and level up front.']
  };

  var STYLE_MARKS = { Balanced: 'BALANCED', Warm: 'SMOOTH', Punchy: 'DYNAMIC', Club: 'WEIGHTED', Open: 'AIRY' };

  function cue(label) { return own(CUES, label) ? CUES[label][0] : 'Sound character'; }
  function tone(label) { return own(CUES, label) ? CUES[label][1] : 'neutral'; }

  function iconPath(label) {
    var views = root.KestruneReportViews;
    var icons = views && views.parts && views.parts.ICON ? views.parts.ICON : null;
    if (!icons) return '';
    var key = label === 'Stereo image' ? 'Stereo' : label;
    return own(icons, key) ? icons[key] : (own(icons, 'Presence') ? icons.Presence : '');
  }

  function soundIcon(label, cls) {
    return '<span class="' + esc(cls || 'sound-icon') + '" data-tone="' + tone(label) + '" aria-hidden="true">' +
      '<svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="1.6" ' +
      'stroke-linecap="round" stroke-linejoin="round">' + iconPath(label) + '</svg></span>';
  }

  function profileFor(target) {
    var t = given(target);
    var c = copy();
    if (c && Array.isArray(c.TARGETS)) {
      var entry = null;
      c.TARGETS.forEach(function (e) { if (e && e.value === t) entry = e; });
      if (!entry && typeof c.target === 'function') entry = c.target(-14);
      if (entry) return { profile: str(entry.profile), note: str(entry.profileNote) };
    }
    var row = own(PROFILES, String(t)) ? PROFILES[String(t)] : PROFILES['-14'];
    return { profile: row[0], note: row[1] };
  }

  function styleMarks(settings) {
    var s = settings || {};
    var first = own(STYLE_MARKS, s.style) ? STYLE_MARKS[s.style] : 'BALANCED';
    return [first, given(s.width) >= 60 ? 'OPEN' : 'FOCUSED'];
  }

  // ------------------------------------------------------------ score ring and disc

  function scoreRing(readiness) {
    var v = given(readiness);
    var valid = isFinite(v);
    var s = valid ? clamp(v, 0, 100) : 0;
    var e = s / 100;
    var shown = Math.round(s);
    var html = '<div class="score-ring" style="--score-energy:' + e.toFixed(4) + ';--score-stroke:' + (3 + 5.5 * e * e).toFixed(4) +
      ';--score-glow:' + (0.12 + 0.68 * e * e).toFixed(4) + '"' + (s >= 85 ? ' data-radiant="true"' : '') + '>' +
      '<svg class="score-svg" viewBox="0 0 120 120" width="120" height="120" aria-hidden="true"><defs>' +
      '<linearGradient id="readiness-colour" x1="1" y1="1" x2="0" y2="0">' +
      '<stop offset="0.10" stop-color="#f9899f"/><stop offset="0.26" stop-color="#e37fc2"/><stop offset="0.42" stop-color="#c187ef"/>' +
      '<stop offset="0.60" stop-color="#a794ff"/><stop offset="0.78" stop-color="#8cc8ff"/><stop offset="0.92" stop-color="#dceeff"/>' +
      '</linearGradient></defs>' +
      '<circle class="score-ticks" cx="60" cy="60" r="57" pathLength="100"/>' +
      '<circle class="score-track" cx="60" cy="60" r="49"/>';
    if (s > 0) {
      var dash = ' pathLength="100" stroke-dasharray="' + s + ' 100" stroke="url(#readiness-colour)"';
      html += '<g transform="rotate(-90 60 60)"><circle class="score-glow" cx="60" cy="60" r="49"' + dash + '/>' +
        '<circle class="score-arc" cx="60" cy="60" r="49"' + dash + '/></g>';
    }
    html += '</svg><p class="score-centre"><span class="score-value">' + (valid ? shown + '<small>%</small>' : '\u2014') + '</span>' +
      '<span class="score-label">READINESS</span></p></div>';
    return html;
  }

  function decorativeDisc() {
    return '<svg class="rb-disc" viewBox="-100 -100 200 200" width="200" height="200" aria-hidden="true"><defs>' +
      '<linearGradient id="rb-side" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#2a2038"/>' +
      '<stop offset="0.45" stop-color="#140f1d"/><stop offset="1" stop-color="#07060b"/></linearGradient>' +
      '<radialGradient id="rb-top" gradientUnits="userSpaceOnUse" cx="-34" cy="-46" r="200"><stop offset="0" stop-color="#3a2d55"/>' +
      '<stop offset="0.38" stop-color="#221b30"/><stop offset="0.72" stop-color="#140f1c"/><stop offset="1" stop-color="#0d0a13"/></radialGradient>' +
      '<radialGradient id="rb-glow" gradientUnits="userSpaceOnUse" cx="-20" cy="-88" r="120"><stop offset="0" stop-color="#b690ff" stop-opacity="0.3"/>' +
      '<stop offset="1" stop-color="#b690ff" stop-opacity="0"/></radialGradient>' +
      '<linearGradient id="rb-dark" x1="0" y1="0" x2="1" y2="1"><stop offset="0.42" stop-color="#000" stop-opacity="0"/>' +
      '<stop offset="1" stop-color="#000" stop-opacity="0.6"/></linearGradient>' +
      '<linearGradient id="rb-light" gradientUnits="userSpaceOnUse" x1="-72" y1="-72" x2="72" y2="72">' +
      '<stop offset="0" stop-color="#fff" stop-opacity="0.6"/><stop offset="0.2" stop-color="#e3d0ff" stop-opacity="0.45"/>' +
      '<stop offset="0.45" stop-color="#fff" stop-opacity="0.07"/><stop offset="0.6" stop-color="#fff" stop-opacity="0"/>' +
      '<stop offset="0.82" stop-color="#8fc6ff" stop-opacity="0.2"/><stop offset="1" stop-color="#8fc6ff" stop-opacity="0.32"/></linearGradient>' +
      '<clipPath id="rb-clip"><circle r="100"/></clipPath></defs>' +
      '<circle r="100" transform="translate(0 8.8)" fill="url(#rb-side)"/>' +
      '<circle r="100" fill="url(#rb-top)"/><circle r="100" fill="url(#rb-glow)"/>' +
      '<g clip-path="url(#rb-clip)" fill="none"><circle r="100" stroke="url(#rb-dark)" stroke-width="10"/>' +
      '<circle r="100" stroke="url(#rb-light)" stroke-width="4.4"/></g></svg>';
  }

  // ------------------------------------------------------------ classic report

  function readingLabel(result, analysis) {
    if (!result.demo) return 'SOUND PROFILE';
    return analysis.measured ? 'MEASURED \u00b7 APPROX.' : 'EXAMPLE PROFILE';
  }

  function metricCard(result, analysis, m, i) {
    m = m || {};
    var label = str(m.label);
    var about = str(m.explanation) || (own(NOTES, label) ? NOTES[label] : '') || cue(label);
    var detail = str(m.detail);
    return '<article class="metric-card" data-tone="' + tone(label) + '">' +
      '<button class="metric-toggle" type="button" aria-expanded="false" aria-controls="metric-detail-' + i + '">' +
      '<span class="metric-head">' + soundIcon(label) + '<span class="metric-label">' + esc(label) + '</span></span>' +
      '<span class="metric-value">' + esc(m.value) + '</span>' +
      '<span class="metric-cue">' + esc(cue(label)) + '</span>' +
      (detail ? '<span class="metric-readout">' + esc(detail) + '</span>' : '') +
      '<span class="metric-plus" aria-hidden="true">+</span></button>' +
      '<div id="metric-detail-' + i + '" class="metric-reveal metric-panel" inert>' +
      '<p class="metric-reading"><span class="reveal-eyebrow">' + readingLabel(result, analysis) + '</span> ' + esc(detail) + '</p>' +
      (str(m.description) ? '<p class="metric-description">' + esc(m.description) + '</p>' : '') +
      '<p class="metric-about"><span class="reveal-eyebrow">WHAT IT DESCRIBES</span> ' + esc(about) + '</p>' +
      '</div></article>';
  }

  function sketchFor(insight, views) {
    var sketches = root.KestruneIssueSketches;
    var found = sketches && typeof sketches.find === 'function' ? sketches.find(insight) : null;
    if (found) return found;
    var title = str(insight.title);
    return own(views, title) ? views[title] : null;
  }

  function sketchFigure(sketch, i) {
    return '<figure class="sound-sketch" data-sketch="' + esc(sketch.kind) + '">' +
      '<figcaption class="reveal-eyebrow">ILLUSTRATION \u00b7 HOW IT WORKS</figcaption>' +
      '<svg viewBox="0 0 300 150" width="300" height="150" role="img"><title>' + esc(sketch.description) + '</title><defs>' +
      '<linearGradient id="sketch-colour-' + i + '" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#b789ff"/>' +
      '<stop offset="0.55" stop-color="#91c9ff"/><stop offset="1" stop-color="#fff"/></linearGradient>' +
      '<linearGradient id="sketch-wash-' + i + '" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#a97cf6" stop-opacity="0.26"/>' +
      '<stop offset="1" stop-color="#7fb6ff" stop-opacity="0"/></linearGradient></defs>' +
      '<g style="--sketch-colour:url(#sketch-colour-' + i + ');--sketch-wash:url(#sketch-wash-' + i + ')">' + str(sketch.drawing) + '</g></svg>' +
      '<p class="sketch-caption">' + esc(sketch.caption) + '</p></figure>';
  }

  function insightCard(analysis, ins, i, views) {
    ins = ins || {};
    var sketch = sketchFor(ins, views);
    var category = str(ins.metric) || (sketch ? str(sketch.label) : '') || 'Mix detail';
    var severity = str(ins.severity) || 'low';
    var gain = typeof ins.gain === 'number' && isFinite(ins.gain) ? ins.gain : NaN;
    var html = '<article class="insight-card" data-severity="' + esc(severity) + '">' +
      '<button class="insight-toggle" type="button" aria-expanded="false" aria-controls="insight-detail-' + i + '">' +
      soundIcon(category) + '<span class="severity-dot" data-severity="' + esc(severity) + '" aria-hidden="true"></span>' +
      '<span class="insight-heading">' +
      (severity === 'main' ? '<span class="insight-main">MAIN ISSUE</span>' : '') +
      '<span class="insight-category">' + esc(category) + '</span>' +
      '<span class="insight-title">' + esc(ins.title) + '</span>' +
      (str(ins.subtitle) ? '<span class="insight-subtitle">' + esc(ins.subtitle) + '</span>' : '') + '</span>';
    if (isFinite(gain)) {
      var r = Math.round(given(analysis.readiness) || 0);
      var a = Math.round(Math.min(100, (given(analysis.readiness) || 0) + gain));
      html += '<span class="insight-liftrow"><span class="insight-lift">Readiness ' + r + '% <b>\u2192</b> ' + a + '%</span>' +
        '<span class="insight-badge">+' + Math.round(gain) + '%</span></span>';
    }
    html += '<span class="insight-plus" aria-hidden="true">+</span></button>' +
      '<div id="insight-detail-' + i + '" class="insight-reveal insight-panel" inert><div class="insight-body">' +
      (sketch ? sketchFigure(sketch, i) : '') +
      '<p class="insight-advice"><span class="reveal-eyebrow">TRY THIS</span> ' + esc(ins.text) + '</p>' +
      (sketch ? '<p class="insight-listen"><span class="guide-dot" aria-hidden="true"></span>' + esc(sketch.listen) + '</p>' : '') +
      '</div></div></article>';
    return html;
  }

  function classicReport(result) {
    var a = result.analysis && typeof result.analysis === 'object' ? result.analysis : {};
    var sketches = root.KestruneIssueSketches;
    var views = sketches && sketches.views ? sketches.views : {};
    var html = '<div class="classic-report">' +
      '<section class="readiness-stage"><div class="readiness-copy">' +
      '<h2 class="readiness-heading">' + esc(str(a.summary) || 'A clearer picture.') + '</h2>' +
      (str(a.recommendation) ? '<p class="readiness-recommendation"><span class="guide-dot" aria-hidden="true"></span>' + esc(a.recommendation) + '</p>' : '') +
      (str(a.focus) ? '<p class="readiness-focus">' + esc(a.focus) + '</p>' : '') + '</div>' +
      '<div class="readiness-dial">' + decorativeDisc() + '<span class="rb-well" aria-hidden="true"></span>' + scoreRing(a.readiness) + '</div>';
    var points = list(a.highlights).slice(0, 4);
    if (points.length) {
      html += '<ul class="readiness-points">' + points.map(function (p) { return '<li>' + esc(p) + '</li>'; }).join('') + '</ul>';
    }
    html += '</section>';
    if (result.demo) {
      html += '<p class="report-disclosure">' + (a.measured
        ? 'Quick in-browser measurement (approximate). The full engine refines these findings.'
        : 'Example findings to demonstrate the flow; these are not measurements of your track.') + '</p>';
    }
    html += '<section class="analysis-grid" aria-label="Measurements">' +
      list(a.metrics).map(function (m, i) { return metricCard(result, a, m, i); }).join('') + '</section>';
    html += '<section class="insight-list"><p class="eyebrow">DETAILS TO EXPLORE</p><h2>Hear the possibility.</h2>' +
      '<p class="insight-intro">Open a detail. See the idea. Know what to listen for.</p>' +
      list(a.insights).map(function (ins, i) { return insightCard(a, ins, i, views); }).join('') + '</section>';
    var tips = a.tips && typeof a.tips === 'object' ? a.tips : null;
    if (tips && list(tips.items).length) {
      html += '<section class="report-tips"><p class="eyebrow">ACTION TIPS</p><h3>' + esc(tips.title) + '</h3>' +
        (str(tips.subtitle) ? '<p>' + esc(tips.subtitle) + '</p>' : '') +
        '<ol class="action-tips">' + list(tips.items).map(function (t) { return '<li>' + esc(t) + '</li>'; }).join('') + '</ol></section>';
    }
    html += '<div class="result-actions"><button id="print-result" class="button" type="button">\u2193 Download PDF</button>' +
      '<button id="share-result" class="button" type="button">Share report \u2197</button></div>' +
      '<section class="next-master"><div><h3>Keep the momentum.</h3><p>Your track is already here.</p></div>' +
      '<button id="master-same-track" class="button primary" type="button">Master this track \u2197</button></section>' +
      '<div class="result-links"><button id="new-result" class="text-link" type="button">\u2190 Analyze another track</button></div>';
    return html + '</div>';
  }

  function query(name) {
    try {
      return new URLSearchParams(root.location.search).get(name);
    } catch (e) {
      return null;
    }
  }

  function analyzePage(journey, result) {
    var views = root.KestruneReportViews;
    var name = query('report') || 'orbit';
    if (name === 'classic' || !views) return classicReport(result);
    var view = own(views, name) && typeof views[name] === 'function' && name !== 'parts' ? views[name] : views.orbit;
    var sketches = root.KestruneIssueSketches;
    return view({
      result: result,
      duration: originalDuration(journey),
      notes: NOTES,
      views: sketches && sketches.views ? sketches.views : {},
      issueStyle: query('issue') || 'stub'
    });
  }

  // ------------------------------------------------------------ master page

  function titleOf(result) {
    var name = str(result.name).replace(/\.[^.]*$/, '').trim();
    return name || 'Your track';
  }

  function loudnessMeter(target) {
    var t = given(target);
    var valid = isFinite(t);
    var s = valid ? clamp((t + 18) / 12, 0, 1) : 0;
    return '<div class="loudness-meter" style="--pos:' + Math.max(0.001, s).toFixed(4) + '">' +
      '<p class="meter-value"><b>' + (valid ? signedPlain(t) : '\u2014') + '</b><span>LUFS TARGET</span></p>' +
      '<div class="meter-scale" aria-hidden="true"><span class="meter-ticks"></span><span class="meter-track"></span>' +
      (valid ? '<span class="meter-glow"></span><span class="meter-fill"></span><span class="meter-pointer"></span>' : '') +
      '</div></div>';
  }

  function readyPanel(input) {
    var prof = input.profile;
    return '<section class="master-ready flow-surface"><p class="ready-kicker">' + esc(input.kicker) + '</p>' +
      '<h2>Your master is ready.</h2><p class="ready-lede">Smart mastering tuned for punch, clarity and your loudness goal.</p>' +
      loudnessMeter((input.s || {}).target) +
      '<dl class="ready-facts"><div><dt>Track</dt><dd>' + esc(input.title) + '</dd></div>' +
      '<div><dt>Loudness profile</dt><dd>' + esc(prof.profile) + '<span class="ready-note">' + esc(prof.note) + '</span></dd></div></dl>' +
      '<div class="ready-protect"><ul aria-label="What we protected">' +
      input.notes.map(function (n) { return '<li>' + esc(n) + '</li>'; }).join('') + '</ul>' +
      '<p class="ready-marks"><span>TRANSIENT-SAFE</span>' +
      input.marks.slice(0, 3).map(function (m) { return '<span>' + esc(m) + '</span>'; }).join('') + '</p></div></section>';
  }

  var FAMILY_BY_LABEL = { Loudness: 'level', Dynamics: 'level', 'Stereo image': 'space', Stereo: 'space', 'Low end': 'space', Presence: 'drive', Highs: 'tone', Tone: 'tone' };

  function comparisonRow(row) {
    row = row || {};
    var label = str(row.label);
    var family = str(row.family) || (own(FAMILY_BY_LABEL, label) ? FAMILY_BY_LABEL[label] : 'drive');
    var pos = row.pos && typeof row.pos === 'object' ? row.pos : {};
    var pa = given(pos.before), pb = given(pos.after);
    var bar;
    if (!isFinite(pa) || !isFinite(pb)) {
      bar = '<span class="cmp-bar cmp-bar-empty" aria-hidden="true"></span>';
    } else {
      var a = clamp(pa, 0, 1), b = clamp(pb, 0, 1);
      bar = '<span class="cmp-bar" role="img" style="--a:' + a.toFixed(3) + ';--b:' + b.toFixed(3) + ';--lo:' + Math.min(a, b).toFixed(3) +
        ';--hi:' + Math.max(a, b).toFixed(3) + '" aria-label="Original at ' + Math.round(100 * a) + ' percent of the scale, master at ' +
        Math.round(100 * b) + '"><span class="cmp-span"></span><span class="cmp-before"></span><span class="cmp-after"></span></span>';
    }
    var value = function (v, d, cls) {
      return '<span class="' + cls + '"><b>' + esc(v) + '</b>' + (str(d) ? '<small>' + esc(d) + '</small>' : '') + '</span>';
    };
    return '<div class="cmp-row" data-family="' + esc(family) + '">' +
      '<span class="cmp-name">' + soundIcon(label) + '<span class="cmp-label">' + esc(label) + '</span></span>' +
      '<span class="cmp-values">' + value(row.before, row.beforeDetail, 'cmp-was') + bar + value(row.after, row.afterDetail, 'cmp-now') + '</span></div>';
  }

  function comparison(result) {
    var rows = list(result.comparison);
    if (!rows.length) return '';
    return '<section class="sound-comparison flow-surface"><div class="cmp-head"><div><p class="eyebrow">THE SOUND, SIDE BY SIDE</p>' +
      '<h3>A closer listen.</h3></div><span class="chip">' + (result.demo ? 'ILLUSTRATIVE' : 'SOUND PROFILE') + '</span></div>' +
      '<div class="cmp-columns" aria-hidden="true"><span>ORIGINAL</span><span>Master</span></div>' +
      rows.map(comparisonRow).join('') +
      (result.demo ? '<p class="cmp-note">Example sound profile. The demo plays your unchanged original in both versions.</p>' : '') +
      '</section>';
  }

  function recipeItem(label, value, iconLabel) {
    var v = given(value);
    var fill = isFinite(v) ? clamp(v, 0, 100) : 0;
    return '<div class="recipe-item" style="--fill:' + fill + '%">' + soundIcon(iconLabel) +
      '<span class="recipe-label">' + label + '</span><span class="recipe-value">' + esc(isFinite(v) ? v : '\u2014') + '%</span>' +
      '<span class="recipe-bar" aria-hidden="true"></span></div>';
  }

  function summary(settings) {
    var s = settings || {};
    return '<section class="master-summary"><div class="summary-facts">' +
      '<p><span class="summary-label">CHARACTER</span><b>' + esc(str(s.style) || 'Balanced') + '</b></p>' +
      '<p><span class="summary-label">TARGET</span><b>' + signedPlain(s.target) + ' LUFS</b></p>' +
      '<button id="adjust-result" class="button small" type="button">Adjust<span class="adjust-more"> settings</span> ' +
      '<span aria-hidden="true">\u2197</span></button></div>' +
      '<div class="master-recipe">' + recipeItem('Width', s.width, 'Stereo') + recipeItem('Low end', s.low, 'Low end') +
      recipeItem('Clarity', s.clarity, 'Presence') + '</div></section>';
  }

  function isPaid(journey, result) {
    var session = sessionOf(journey);
    var receipt = session ? session.receipt : null;
    return !!(receipt && result && receipt.resultId === result.id);
  }

  function exportCopy(journey, result) {
    var session = sessionOf(journey);
    var receipt = session ? session.receipt : null;
    var paid = isPaid(journey, result);
    if (paid && str(receipt.deliveredTo)) {
      return say('emailSent', 'Sent to {to}. The link stays valid for 12 hours.').split('{to}').join(str(receipt.deliveredTo));
    }
    if (paid) return say('exportReady', 'Payment complete. Enter your email to receive your download link.');
    if (result.demo) return say('exportDemoUnpaid', 'Try the checkout flow. Your master arrives by email only.');
    return say('exportUnpaid', 'Secure checkout. Your full-quality master arrives by email.');
  }

  function exportCard(journey, result) {
    var paid = isPaid(journey, result);
    var session = sessionOf(journey);
    var delivered = paid && str(session.receipt.deliveredTo);
    var html = '<section class="export-card"><span class="export-aura" aria-hidden="true"></span>' +
      '<p class="eyebrow">' + (result.demo ? 'TEST EXPORT' : 'YOUR RELEASE') + '</p><h3>Take it with you.</h3>' +
      '<p id="export-copy" class="export-copy">' + esc(exportCopy(journey, result)) + '</p>';
    if (!paid) {
      html += '<button id="checkout-open" class="button primary" type="button">' +
        (result.demo ? 'Export \u00b7 $9.00 test' : 'Export \u00b7 $9.00') + '</button>';
    } else if (!delivered && byId('email-dialog')) {
      // A paid master whose e-mail step was left can always be asked for again.
      html += '<button id="email-open" class="button primary" type="button">' + esc(say('getDownload', 'Get download link')) + '</button>';
    }
    return html + '<p id="export-status" class="export-status" role="status"></p></section>';
  }

  function masterPage(journey, result) {
    var settings = result.settings && typeof result.settings === 'object' ? result.settings : {};
    var notes = list(result.loudnessNotes).length ? list(result.loudnessNotes)
      : ['Preserved punch and dynamics', 'Smart loudness shaping for your mix'];
    var marks = list(result.tags).length ? list(result.tags).map(function (t) { return str(t).toUpperCase(); }) : styleMarks(settings);
    var input = {
      s: settings,
      result: result,
      profile: profileFor(settings.target),
      title: titleOf(result),
      kicker: str(result.masterName) || (str(settings.style) || 'Balanced') + ' Smart Master',
      notes: notes,
      marks: marks
    };
    var views = root.KestruneReadyViews;
    var name = query('ready') || 'halo';
    var ready = views && own(views, name) && typeof views[name] === 'function' ? views[name](input) : readyPanel(input);
    return '<div class="master-result">' + ready + comparison(result) + summary(settings) + exportCard(journey, result) +
      '<div class="result-links"><button id="new-result" class="text-link" type="button">\u2190 ' + esc(say('newMaster', 'New track')) + '</button>' +
      '<button id="share-result" class="text-link" type="button">Share summary \u2197</button></div></div>';
  }

  // ------------------------------------------------------------ actions

  function reportFileName(name) {
    var base = str(name).replace(/\.[A-Za-z0-9]{2,5}$/, '').replace(/[\\/:*?"<>|]+/g, ' ').trim().slice(0, 80).trim();
    return 'Kestrune report - ' + (base || 'mix') + '.pdf';
  }

  async function printReport(journey, button) {
    if (!button || button.getAttribute('aria-busy') === 'true') return;
    button.setAttribute('aria-busy', 'true');
    try {
      var result = journey.current;
      if (!result) return;
      var files = root.KestruneFiles;
      var blob = await files.report(result, { duration: originalDuration(journey) });
      if (journey.disposed) return;
      files.save(blob, reportFileName(result.name));
    } catch (err) {
      if (!journey.disposed) report(journey, err);
    } finally {
      button.removeAttribute('aria-busy');
    }
  }

  function shareText(page, result) {
    var lines;
    var s = result.settings || {};
    if (page === 'analyze') {
      var a = result.analysis || {};
      lines = [(result.demo ? 'Kestrune demo analysis' : 'Kestrune analysis') + ': ' + str(result.name),
        'Readiness: ' + str(a.readiness) + '%', str(a.summary)];
      list(a.metrics).forEach(function (m) {
        m = m || {};
        lines.push(str(m.label) + ': ' + str(m.value) + ' (' + str(m.detail) + ')');
      });
      lines.push(result.demo ? 'Illustrative report; not measurements of this track.' : '');
      return { title: 'Kestrune \u00b7 ' + str(result.name), text: lines.join('\n') };
    }
    lines = ['Kestrune ' + (result.demo ? 'demo ' : '') + 'master: ' + str(result.name),
      str(s.style) + ' \u00b7 ' + str(s.target) + ' LUFS target',
      'Width ' + str(s.width) + '% \u00b7 Low end ' + str(s.low) + '% \u00b7 Clarity ' + str(s.clarity) + '%',
      result.demo ? 'Engine demo. Original audio is unchanged.' : ''];
    return { title: say('shareTitle', 'Listen to my master on Kestrune'), text: lines.join('\n') };
  }

  async function share(journey) {
    var result = journey.current;
    if (!result) return;
    var msg = shareText(journey.page, result);
    var nav = root.navigator || {};
    try {
      if (typeof nav.share === 'function') {
        await nav.share({ title: msg.title, text: msg.text });
      } else if (nav.clipboard && typeof nav.clipboard.writeText === 'function') {
        await nav.clipboard.writeText(msg.text);
        if (!journey.disposed) notify(journey, say('copied', 'Copied') + ' \u00b7 summary only, audio is not included.');
      } else {
        throw new Error('No sharing on this page');
      }
    } catch (err) {
      if (journey.disposed || (err && err.name === 'AbortError')) return;
      try {
        root.KestruneFiles.save(new Blob([msg.text], { type: 'text/plain' }), 'Kestrune-summary.txt');
        notify(journey, say('copyFailed', 'Copy failed') + ' \u00b7 summary saved as a file instead.');
      } catch (saveErr) {
        report(journey, saveErr);
      }
    }
  }

  function toggle(button) {
    var panel = byId(button.getAttribute('aria-controls'));
    var open = button.getAttribute('aria-expanded') !== 'true';
    if (open && button.classList.contains('metric-toggle')) {
      var stage = button.closest('#result-stage') || document;
      Array.prototype.forEach.call(stage.querySelectorAll('.metric-toggle[aria-expanded="true"]'), function (other) {
        if (other === button) return;
        other.setAttribute('aria-expanded', 'false');
        var p = byId(other.getAttribute('aria-controls'));
        if (p) p.inert = true;
      });
    }
    button.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (panel) panel.inert = !open;
  }

  function adjust(journey) {
    var a = audioOf(journey);
    if (a && typeof a.pause === 'function') a.pause();
    call(journey, 'setMode', 'idle');
    call(journey, 'goTo', 'settings', true);
  }

  function newTrack(journey) {
    call(journey, 'stopWork');
    journey.current = null;
    call(journey, 'clearFile');
    call(journey, 'goTo', 'upload', true);
    call(journey, 'setMode', 'idle');
  }

  function wire(journey, stage) {
    var on = function (id, handler) {
      var el = byId(id);
      if (el && stage.contains(el)) listen(journey, el, 'click', handler);
    };
    on('master-same-track', function () { call(journey, 'navigate', '/master?step=settings'); });
    on('adjust-result', function () { adjust(journey); });
    on('new-result', function () { newTrack(journey); });
    on('print-result', function (e) { printReport(journey, e.currentTarget); });
    on('share-result', function () { share(journey); });
    on('checkout-open', function () {
      var checkout = root.KestruneStudioCheckout;
      if (checkout) checkout.open(journey);
    });
    on('email-open', function () {
      var checkout = root.KestruneStudioCheckout;
      if (checkout) checkout.openEmail(journey, { required: false });
    });
    Array.prototype.forEach.call(stage.querySelectorAll('.metric-toggle, .insight-toggle'), function (button) {
      listen(journey, button, 'click', function () { toggle(button); });
    });
  }

  function refreshLights() {
    var lights = root.KestruneControlLights;
    if (!lights) return;
    try {
      if (typeof lights.refresh === 'function') lights.refresh();
      else if (typeof lights === 'function') lights();
    } catch (e) { /* a light effect never stops the results */ }
  }

  function abNote(journey, result) {
    var page = journey.page;
    if (page === 'analyze') return result.demo ? 'Illustrative report \u00b7 your original audio is unchanged.' : '';
    var p = result.preview;
    if (p && typeof p === 'object') {
      var start = Number(p.sourceStart) || 0, d = Number(p.duration) || 0;
      return clock(d) + ' preview \u00b7 ' + clock(start) + '\u2013' + clock(start + d) + ' of your track' +
        (result.demo ? ' \u00b7 original audio in both versions' : '');
    }
    return result.demo ? 'Engine demo \u00b7 both versions use your original audio.' : '';
  }

  function render(journey) {
    if (!journey || journey.disposed) return;
    var result = journey.current;
    if (!result) return;
    var master = journey.page !== 'analyze';
    if (master && result.preview) {
      var a = audioOf(journey);
      var p = result.preview;
      if (a && typeof a.setPreviewWindow === 'function') {
        try {
          a.setPreviewWindow({ start: p.sourceStart, end: p.sourceStart + p.duration, sourceDuration: p.sourceDuration });
        } catch (err) {
          report(journey, err);
        }
      }
    }
    setText(byId('ab-note'), abNote(journey, result));
    var stage = byId('result-stage');
    if (!stage) return;
    stage.innerHTML = master ? masterPage(journey, result) : analyzePage(journey, result);
    wire(journey, stage);
    refreshLights();
  }

  root.KestruneStudioResults = Object.freeze({
    render: render,
    isPaid: isPaid,
    NOTES: NOTES,
    // Pure pieces, published for the page's other layers and for tests.
    parts: Object.freeze({
      esc: esc,
      scoreRing: scoreRing,
      loudnessMeter: loudnessMeter,
      classicReport: classicReport,
      reportFileName: reportFileName,
      shareText: shareText,
      profileFor: profileFor,
      styleMarks: styleMarks,
      abNote: abNote,
      clock: clock
    })
  });
})(typeof window !== 'undefined' ? window : globalThis);
