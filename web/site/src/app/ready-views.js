/*
 * KestruneReadyViews: the top of the master result, in two variants (halo,
 * rail). Each returns the panel's markup; the stylesheet animates it.
 */
(function (root) {
  'use strict';

  var LOW = -18;
  var HIGH = -6;
  var STOPS = [
    { value: -14, label: 'Streaming' },
    { value: -13, label: 'YouTube' },
    { value: -11, label: 'Spotify Loud' },
    { value: -9, label: 'Club' }
  ];

  function esc(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function num(v) {
    if (v === null || v === undefined || v === '') return NaN;
    return Number(v);
  }

  function position(target) {
    var t = num(target);
    if (!isFinite(t)) return 0;
    var p = (t - LOW) / (HIGH - LOW);
    return p < 0 ? 0 : p > 1 ? 1 : p;
  }

  // A true minus sign and no fixed decimals: −14, −8.5; a dash when unknown.
  function lufs(v) {
    var t = num(v);
    if (!isFinite(t)) return '\u2014';
    return t < 0 ? '\u2212' + String(-t) : String(t);
  }

  function f4(v) { return Number(v).toFixed(4); }

  function profileParts(profile) {
    if (profile == null) return { text: '', note: '' };
    if (typeof profile !== 'object') return { text: String(profile), note: '' };
    var text = profile.profile != null ? profile.profile : profile.text;
    return { text: text == null ? '' : String(text), note: profile.note == null ? '' : String(profile.note) };
  }

  function styleEntry(id) {
    var copy = root.KestruneCopy;
    if (!copy || !Array.isArray(copy.STYLES)) return null;
    for (var i = 0; i < copy.STYLES.length; i++) if (copy.STYLES[i].id === id) return copy.STYLES[i];
    return null;
  }

  function copyBlock(input) {
    return '<div class="rd-copy"><p class="rd-kicker"><span class="rd-dot" aria-hidden="true"></span>' + esc(input.kicker) + '</p>' +
      '<h2 class="rd-title">Your master is ready.</h2>' +
      '<p class="rd-lede">Smart mastering tuned for punch, clarity and your loudness goal.</p></div>';
  }

  // The kind of the source: what its content is where the reader said so
  // (the program's check), else what its name says.
  function sourceText(input) {
    var kind = input.result && typeof input.result.format === 'string' ? input.result.format.trim() : '';
    if (/^[A-Za-z0-9]{2,5}$/.test(kind)) return 'SOURCE \u00b7 ' + kind.toUpperCase();
    var name = input.result && input.result.name != null ? String(input.result.name) : '';
    var m = /\.([A-Za-z0-9]{2,5})$/.exec(name);
    return m ? 'SOURCE \u00b7 ' + m[1].toUpperCase() : String(input.kicker == null ? '' : input.kicker);
  }

  function facts(input) {
    var s = input.s || {};
    var prof = profileParts(input.profile);
    var styleName = s.style ? String(s.style) : 'Balanced';
    var entry = styleEntry(styleName);
    var character = '<div class="rd-fact rd-fact-character"><span class="rd-label">CHARACTER</span><strong>' + esc(styleName) + '</strong>';
    if (entry) {
      if (entry.tagline) character += '<span class="rd-tagline">' + esc(entry.tagline) + '</span>';
      if (entry.summary) character += '<p class="rd-summary">' + esc(entry.summary) + '</p>';
      if (Array.isArray(entry.tags) && entry.tags.length) {
        character += '<p class="rd-tags">' + entry.tags.map(function (t) { return '<b>' + esc(t) + '</b>'; }).join('') + '</p>';
      }
    }
    character += '</div>';
    return '<div class="rd-facts">' +
      '<div class="rd-fact rd-fact-track"><span class="rd-label">TRACK</span><strong>' + esc(input.title) + '</strong>' +
      '<span class="rd-source">' + esc(sourceText(input)) + '</span></div>' +
      '<div class="rd-fact rd-fact-profile"><span class="rd-label">LOUDNESS PROFILE</span><strong class="rd-grad">' + esc(prof.text) + '</strong>' +
      '<span class="rd-note">' + esc(prof.note) + '</span></div>' +
      character + '</div>';
  }

  function protect(input) {
    var notes = Array.isArray(input.notes) ? input.notes : [];
    var marks = Array.isArray(input.marks) ? input.marks.slice(0, 3) : [];
    var html = '<div class="rd-protect"><ul class="rd-checks" aria-label="What we protected">';
    for (var i = 0; i < notes.length; i++) {
      html += '<li><span class="rd-check" aria-hidden="true"></span>' + esc(notes[i]) + '</li>';
    }
    html += '</ul><p class="rd-marks"><span class="rd-mark-safe">TRANSIENT-SAFE</span>';
    for (var j = 0; j < marks.length; j++) html += '<span class="rd-mark">' + esc(marks[j]) + '</span>';
    return html + '</p></div>';
  }

  function foot(input) {
    return '<div class="rd-foot">' + facts(input) + protect(input) + '</div>';
  }

  function panel(variant, body) {
    return '<section class="master-ready flow-surface rd rd-' + variant + '">' + body + '</section>';
  }

  function gauge(pos) {
    var c = 2 * Math.PI * 54;
    var a = 240 * c / 360;
    var dash = function (len) { return len.toFixed(3) + ' ' + c.toFixed(3); };
    return '<svg class="rd-gauge" viewBox="0 0 140 110" width="140" height="110" aria-hidden="true">' +
      '<defs><linearGradient id="rd-gauge-grad" x1="0" y1="1" x2="1" y2="0">' +
      '<stop offset="0" stop-color="#6f74ff"/><stop offset="0.5" stop-color="#b784ff"/><stop offset="1" stop-color="#f8879f"/></linearGradient>' +
      '<filter id="rd-gauge-blur" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="3"/></filter></defs>' +
      '<g transform="rotate(150 70 66)" fill="none">' +
      '<circle class="rd-gauge-ticks" cx="70" cy="66" r="62" pathLength="240" stroke-dasharray="1 19"/>' +
      '<circle class="rd-gauge-track" cx="70" cy="66" r="54" stroke-dasharray="' + dash(a) + '"/>' +
      '<circle class="rd-gauge-glow" cx="70" cy="66" r="54" stroke="url(#rd-gauge-grad)" filter="url(#rd-gauge-blur)" stroke-dasharray="' + dash(a * pos) + '"/>' +
      '<circle class="rd-gauge-arc" cx="70" cy="66" r="54" stroke="url(#rd-gauge-grad)" stroke-dasharray="' + dash(a * pos) + '"/>' +
      '</g></svg>';
  }

  function halo(input) {
    input = input || {};
    var t = (input.s || {}).target;
    var body = copyBlock(input) +
      '<div class="rd-ring" role="img" aria-label="' + esc('Loudness target ' + lufs(t) + ' LUFS') + '">' +
      '<div class="rd-dial">' + gauge(position(t)) +
      '<span class="rd-value">' + esc(lufs(t)) + '</span>' +
      '<span class="rd-end rd-end-low">' + lufs(LOW) + '</span><span class="rd-end rd-end-high">' + lufs(HIGH) + '</span></div>' +
      '<span class="rd-label">LUFS TARGET</span></div>' + foot(input);
    return panel('halo', body);
  }

  function rail(input) {
    input = input || {};
    var t = (input.s || {}).target;
    var tv = num(t);
    var html = copyBlock(input) +
      '<p class="rd-stat"><b>' + esc(lufs(t)) + '</b><span class="rd-label">LUFS TARGET</span></p>' +
      '<div class="rd-scale" style="--pos:' + f4(position(t)) + '" role="img" aria-label="' +
      esc('Loudness target ' + lufs(t) + ' LUFS on a scale from ' + lufs(LOW) + ' to ' + lufs(HIGH)) + '">';
    for (var i = 0; i <= 12; i++) {
      html += '<span class="rd-tick" style="--x:' + f4(i / 12) + '"' + (i % 4 === 0 ? ' data-major' : '') + '></span>';
    }
    html += '<span class="rd-track"><span class="rd-fill"></span><span class="rd-fill-glow"></span><span class="rd-scale-dot"></span></span>';
    for (var j = 0; j < STOPS.length; j++) {
      var st = STOPS[j];
      html += '<span class="rd-stop' + (st.value === tv ? ' is-on' : '') + '" style="--x:' + f4(position(st.value)) + '"' +
        ' data-row="' + (j % 2 === 0 ? 'up' : 'down') + '"><span class="rd-marker"></span>' +
        '<span class="rd-stop-label">' + st.label + '</span><span class="rd-stop-value">' + lufs(st.value) + '</span></span>';
    }
    html += '<span class="rd-end rd-end-low">' + lufs(LOW) + ' LUFS</span><span class="rd-end rd-end-high">' + lufs(HIGH) + ' LUFS</span></div>';
    return panel('rail', html + foot(input));
  }

  root.KestruneReadyViews = Object.freeze({ halo: halo, rail: rail });
})(typeof window !== 'undefined' ? window : this);
