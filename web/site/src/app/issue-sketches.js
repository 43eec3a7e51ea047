/*
 * KestruneIssueSketches: small line drawings of what a fix does, one per kind
 * of issue, in a 300 by 150 box. Only the element markup is built here; the
 * stylesheet colours and animates the sketch-* classes.
 */
(function (root) {
  'use strict';

  function esc(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // Generated coordinates carry one decimal at most.
  function r1(v) {
    var n = Math.round(v * 10) / 10;
    return String(n === 0 ? 0 : n);
  }

  function pt(x, y) { return r1(x) + ' ' + r1(y); }

  function path(cls, d, extra) {
    return '<path class="' + cls + '" d="' + d + '"' + (extra || '') + '/>';
  }
  function circle(cls, cx, cy, r, extra) {
    return '<circle class="' + cls + '" cx="' + r1(cx) + '" cy="' + r1(cy) + '" r="' + r1(r) + '"' + (extra || '') + '/>';
  }
  function ellipse(cls, cx, cy, rx, ry) {
    return '<ellipse class="' + cls + '" cx="' + r1(cx) + '" cy="' + r1(cy) + '" rx="' + r1(rx) + '" ry="' + r1(ry) + '"/>';
  }
  function text(x, y, words, anchor) {
    return '<text class="sketch-text" x="' + r1(x) + '" y="' + r1(y) + '"' +
      (anchor ? ' text-anchor="' + anchor + '"' : '') + '>' + esc(words) + '</text>';
  }
  function group(cls, inner) { return '<g class="' + cls + '">' + inner + '</g>'; }
  function delay(seconds) { return ' style="animation-delay:' + seconds.toFixed(1) + 's"'; }

  var FLOOR = 'M14 138h272M26 120h248M38 102h224';
  var FLOOR4 = 'M14 138h272M26 120h248M38 102h224M50 84h200';
  var GRID = 'M16 112h268M82 34v78M150 34v78M218 34v78';
  var GLINT = ' pathLength="300"';
  // The strike animation dashes every hit at 100 units, whatever its drawn
  // length, so each strike path is measured in those units.
  var STRIKE_LENGTH = ' pathLength="100"';

  function bars(xs, hs, cy, dx, dy) {
    var d = '';
    for (var i = 0; i < xs.length; i++) d += 'M' + pt(xs[i] + dx, cy - hs[i] + dy) + 'V' + r1(cy + hs[i] + dy);
    return d;
  }

  function wave(x0, x1, y, step, amp) {
    var d = 'M' + pt(x0, y);
    for (var x = x0, k = 0; x < x1 - 0.01; x += step, k++) {
      var a = typeof amp === 'function' ? amp(k) : amp;
      var sign = k % 2 === 0 ? -1 : 1;
      d += 'Q' + pt(x + step / 2, y + sign * 2 * a) + ' ' + pt(x + step, y);
    }
    return d;
  }

  function strike(x, top, base, w, dx, dy) {
    return 'M' + pt(x + dx, base + dy) + 'L' + pt(x + 2.6 + dx, top + dy) +
      'C' + pt(x + 7 + dx, top + 0.56 * (base - top) + dy) + ' ' + pt(x + 0.42 * w + dx, base - 4 + dy) + ' ' +
      pt(x + w + dx, base - 1 + dy);
  }

  function roundedHit(x, top, base, w) {
    return 'M' + pt(x, base) + 'C' + pt(x + 0.2 * w, top) + ' ' + pt(x + 0.42 * w, top) + ' ' +
      pt(x + 0.58 * w, top + 0.3 * (base - top)) + 'S' + pt(x + 0.86 * w, base - 2) + ' ' + pt(x + w, base - 1);
  }

  function polyline(xs, ys) {
    var d = '';
    for (var i = 0; i < xs.length; i++) d += (i ? 'L' : 'M') + pt(xs[i], ys[i]);
    return d;
  }

  function drawLevel() {
    var xs = [], k = [];
    for (var s = 0; s <= 33; s++) {
      xs.push(26 + 248 * s / 33);
      k.push(0.5 + 0.46 * Math.abs(Math.sin(1.7 * s + 0.4)) * (0.78 + 0.22 * Math.sin(0.5 * s)));
    }
    var scale = function (h) { return k.map(function (v) { return h * v; }); };
    return path('sketch-ceiling', 'M16 30h268M16 118h268') + text(284, 22, 'CEILING', 'end') +
      path('sketch-ghost', bars(xs, scale(16), 74, 0, 0)) +
      group('sketch-level', path('sketch-depth', bars(xs, scale(38), 74, 2.4, 2.4)) + path('sketch-signal', bars(xs, scale(38), 74, 0, 0))) +
      text(16, 140, 'MORE LEVEL') + text(284, 140, 'SAME CEILING', 'end');
  }

  function drawRelease() {
    var hs = [82, 58, 100, 40, 112, 66, 96, 44, 116, 62, 98, 38, 114, 70, 94, 46, 82];
    var line = function (scale, dx, dy) {
      var xs = [], ys = [];
      for (var s = 0; s < hs.length; s++) {
        xs.push(24 + 254 * s / 16 + dx);
        ys.push(82 + (hs[s] - 82) * scale + dy);
      }
      return polyline(xs, ys);
    };
    return path('sketch-floor', FLOOR4) + path('sketch-axis', 'M16 46h268M16 118h268') +
      path('sketch-ghost', line(0.26, 0, 0)) +
      group('sketch-release', path('sketch-depth', line(1, 3, 3)) + path('sketch-signal', line(1, 0, 0)));
  }

  function drawKick() {
    var xs = [34, 102, 170, 238];
    var under = path('sketch-axis', 'M16 118h268') +
      path('sketch-wash', 'M16 118C70 90 112 86 150 88S236 94 284 118Z') +
      path('sketch-ghost', 'M16 118C70 90 112 86 150 88S236 94 284 118');
    var hits = '', ghosts = '';
    for (var i = 0; i < xs.length; i++) {
      var x = xs[i], d = delay(0.6 * i);
      ghosts += path('sketch-ghost', roundedHit(x, 90, 118, 46));
      hits += path('sketch-depth sketch-strike', strike(x, 34, 118, 44, 2.6, 2.6), STRIKE_LENGTH + d) +
        path('sketch-signal sketch-strike', strike(x, 34, 118, 44, 0, 0), STRIKE_LENGTH + d) +
        circle('sketch-flash', x + 2.6, 34, 3, d);
    }
    return under + ghosts + hits + text(xs[0] + 2.6, 22, 'KICK', 'middle') + text(150, 140, 'LOW-MID BUILD-UP', 'middle');
  }

  function drawSteady() {
    var signal = wave(20, 280, 84, 20, 20);
    return path('sketch-axis', 'M16 84h268M16 62h268M16 106h268') +
      path('sketch-ghost sketch-flicker', wave(20, 280, 84, 20, function (k) { return 18 + 13 * Math.sin(1.25 * k + 0.6); })) +
      path('sketch-depth', wave(22.5, 282.5, 86.5, 20, 20)) +
      path('sketch-signal', signal) + path('sketch-glint', signal, GLINT) +
      text(16, 136, 'KICK + BASS') + text(284, 136, 'EVEN WEIGHT', 'end');
  }

  function drawCarve() {
    var signal = 'M16 72h44c22 0 30 26 50 26s28-26 50-26h124';
    return path('sketch-floor', FLOOR) + path('sketch-axis', GRID) + path('sketch-ghost', 'M16 72h268') +
      path('sketch-ghost sketch-flicker', 'M16 72h44c22 0 30-26 50-26s28 26 50 26h124') +
      group('sketch-carve', path('sketch-wash', 'M60 72c22 0 30 26 50 26s28-26 50-26Z') +
        path('sketch-depth', 'M19 75h44c22 0 30 26 50 26s28-26 50-26h121') + path('sketch-signal', signal)) +
      path('sketch-glint', signal, GLINT) +
      text(16, 136, 'SUB') + text(110, 136, '60\u2013120 HZ', 'middle') + text(284, 136, 'HIGH', 'end');
  }

  function drawWeight() {
    var signal = 'M16 42h60c62 0 52 50 112 50h96';
    return path('sketch-floor', FLOOR) + path('sketch-axis', GRID) + path('sketch-ghost', 'M16 92h268') +
      path('sketch-wash', 'M16 92V42h60c62 0 52 50 112 50Z') + path('sketch-depth', 'M19 45h60c62 0 52 50 112 50h93') +
      path('sketch-signal', signal) + path('sketch-glint', signal, GLINT) +
      text(16, 136, 'LOW \u00b7 WEIGHT') + text(284, 136, 'HIGH', 'end');
  }

  function drawTransients() {
    var tops = [40, 84, 58, 86, 42, 82, 60, 88];
    var under = path('sketch-floor', FLOOR) + path('sketch-axis', 'M16 112h268');
    var ghosts = '', hits = '';
    for (var s = 0; s < tops.length; s++) {
      var x = 24 + 32 * s, d = delay(0.3 * s);
      ghosts += path('sketch-ghost', roundedHit(x, (112 + tops[s]) / 2, 112, 28));
      hits += path('sketch-depth sketch-strike', strike(x, tops[s], 112, 26, 2.4, 2.4), STRIKE_LENGTH + d) +
        path('sketch-signal sketch-strike', strike(x, tops[s], 112, 26, 0, 0), STRIKE_LENGTH + d) +
        circle('sketch-flash', x + 2.6, tops[s], s % 2 === 0 ? 3 : 2.2, d);
    }
    return under + ghosts + hits + text(16, 136, 'DRUMS + PERC') + text(284, 136, 'SHARPER ATTACK', 'end');
  }

  function drawSmooth() {
    var signal = 'M16 92h164c14 0 22 12 40 12s24-12 40-18h24';
    return path('sketch-floor', FLOOR) + path('sketch-axis', GRID) +
      path('sketch-ghost sketch-flicker', 'M16 92h176l5-8 4 12 5-44 5 48 4-16 5 8h64') +
      path('sketch-depth', 'M19 95h164c14 0 22 12 40 12s24-12 40-18h21') +
      path('sketch-signal', signal) + path('sketch-glint', signal, GLINT) +
      text(16, 136, 'LOW') + text(206, 136, 'EDGE', 'middle') + text(284, 136, 'AIR', 'end');
  }

  function vocalLine(dy, dx) {
    var p = function (x, y) { return pt(x + dx, y + dy); };
    return 'M' + p(40, 104) + 'C' + p(60, 98) + ' ' + p(76, 110) + ' ' + p(96, 104) +
      'S' + p(136, 96) + ' ' + p(156, 102) + 'S' + p(196, 110) + ' ' + p(216, 102) + 'S' + p(250, 98) + ' ' + p(262, 104);
  }

  function drawVocal() {
    return path('sketch-axis', 'M16 118h268') +
      path('sketch-wash', 'M16 92C46 86 66 96 96 90S156 82 186 90S246 96 284 88V118H16Z') +
      path('sketch-ghost', 'M16 92C46 86 66 96 96 90S156 82 186 90S246 96 284 88') +
      path('sketch-ghost', vocalLine(0, 0)) +
      group('sketch-rise', path('sketch-depth', vocalLine(-45, 2.5)) + path('sketch-signal', vocalLine(-48, 0)) +
        circle('sketch-light', 40, 56, 3.4) + text(262, 40, 'VOCAL', 'end')) +
      text(284, 136, 'THE BED', 'end');
  }

  function drawDynamics() {
    return path('sketch-floor', FLOOR4) + path('sketch-axis', 'M16 46h268M16 118h268') +
      path('sketch-ghost', 'M24 82 40 56 56 100 72 16 88 124 104 68 120 96 136 22 152 128 168 64 184 100 200 14 216 126 232 72 248 98 264 26 278 82') +
      group('sketch-peaks',
        path('sketch-depth', 'M27 85 43 62 59 101 75 51 91 121 107 71 123 95 139 53 155 123 171 67 187 99 203 51 219 121 235 75 251 97 267 53 281 85') +
        path('sketch-signal', 'M24 82 40 59 56 98 72 48 88 118 104 68 120 92 136 50 152 120 168 64 184 96 200 48 216 118 232 72 248 94 264 50 278 82'));
  }

  function drawStereo() {
    return group('sketch-sides',
      ellipse('sketch-shell', 150, 80, 132, 43) + ellipse('sketch-shell', 150, 80, 112, 36) + ellipse('sketch-shell', 150, 80, 92, 29) +
      ellipse('sketch-depth', 151, 82, 70, 22) + ellipse('sketch-signal', 150, 80, 70, 22) +
      circle('sketch-light', 22, 80, 3.2) + circle('sketch-light', 278, 80, 3.2)) +
      path('sketch-axis', 'M18 80h264') + circle('sketch-centre', 150, 80, 19) + circle('sketch-light', 150, 80, 5.4) +
      text(18, 136, 'L') + text(150, 136, 'KICK + BASS', 'middle') + text(282, 136, 'R', 'end');
  }

  function drawAir() {
    var signal = 'M16 92h96c62 0 52-50 112-50h60';
    return path('sketch-floor', FLOOR) + path('sketch-axis', GRID) + path('sketch-ghost', 'M16 92h268') +
      path('sketch-wash', 'M16 92h96c62 0 52-50 112-50h60v70H16Z') + path('sketch-depth', 'M19 95h96c62 0 52-50 112-50h57') +
      path('sketch-signal sketch-air', signal) + path('sketch-glint', signal, GLINT) +
      text(16, 136, 'LOW') + text(284, 136, 'HIGH \u00b7 AIR', 'end');
  }

  var NOT_WAVE = ' This is not your track\u2019s waveform.';
  var NOT_EQ = ' This is not a measured EQ response.';

  var TABLE = [
    ['level', 'Loudness', 'More level before the limiter. Peaks stay under the ceiling.',
      'Listen for a fuller, closer mix next to commercial tracks, with kick and bass still hitting.',
      'Illustration of the overall level rising toward a fixed ceiling while the peaks stay below it.' + NOT_WAVE, drawLevel],
    ['release', 'Dynamics', 'Less squeeze. Let the peaks breathe again.',
      'Listen for drums that snap again and choruses that lift above the verses.',
      'Illustration of a flattened, over-limited line regaining its peaks and movement.' + NOT_WAVE, drawRelease],
    ['kick', 'Dynamics', 'A clear attack, in front of the low-mid build-up.',
      'Listen for the kick\u2019s click and thump arriving before the bass fills in.',
      'Illustration of kick drum attacks rising clearly above a band of low-mid energy.' + NOT_WAVE, drawKick],
    ['steady', 'Low end', 'An even foundation when kick and bass overlap.',
      'Listen for kick and bass holding the same weight through the heaviest parts.',
      'Illustration of a low-frequency line that swells unevenly next to one that stays steady.' + NOT_WAVE, drawSteady],
    ['carve', 'Low end', 'Carve the build-up. Give the kick its own room.',
      'Listen for a kick that cuts through without the low end thinning out.',
      'Example of a gentle EQ cut around 60 to 120 Hz where low-mid energy builds up.' + NOT_EQ, drawCarve],
    ['weight', 'Low end', 'A little more weight underneath. Controlled, not boomy.',
      'Listen for a fuller bottom on small speakers, without the mix turning boomy.',
      'Example of a gentle low-frequency shelf lifting the bottom end while the rest stays steady.' + NOT_EQ, drawWeight],
    ['transients', 'Energy', 'Sharper attacks. Drums that speak first.',
      'Listen for snares and hats that feel defined, not louder.',
      'Illustration of rounded drum hits becoming sharper at the start while their length stays the same.' + NOT_WAVE, drawTransients],
    ['smooth', 'Highs', 'Tame the edge. Keep the air.',
      'Listen for esses and cymbals that shine without stinging.',
      'Example of a narrow harsh peak in the upper highs being eased while the air above it stays.' + NOT_EQ, drawSmooth],
    ['vocal', 'Presence', 'The vocal on top of the bed, not inside it.',
      'Listen for every word of the vocal, with the bed still full behind it.',
      'Illustration of a vocal line sitting above the instruments instead of inside them.' + NOT_WAVE, drawVocal],
    ['dynamics', 'Dynamics', 'Keep the body. Ease the strongest peaks.',
      'Listen for drums that still hit, with quieter detail staying present.',
      'Illustration of gentle compression reducing the strongest peaks while retaining smaller variations.' + NOT_WAVE, drawDynamics],
    ['stereo', 'Stereo', 'A solid centre. Space at the sides.',
      'Listen for a centred kick and bass, with pads and reverbs around them.',
      'Illustrative placement: kick and bass remain centred while pads and reverbs extend to the sides. These positions are not measured.', drawStereo],
    ['air', 'Highs', 'A little lift. A softer kind of sparkle.',
      'Listen for air around vocals and cymbals, without a sharp or sizzling edge.',
      'Example of a gentle high-frequency shelf lifting the top end slightly while leaving lower frequencies steady.' + NOT_EQ, drawAir]
  ];

  var kinds = {};
  TABLE.forEach(function (row) {
    kinds[row[0]] = Object.freeze({ label: row[1], kind: row[0], caption: row[2], listen: row[3], description: row[4], drawing: row[5]() });
  });

  var BY_TITLE = {
    'Low output level': 'level',
    'Overcompressed mix': 'release',
    'Mix is too dynamic and may sound weak compared to commercial tracks': 'dynamics',
    'Too much dynamic range': 'dynamics',
    'Kick lacks punch': 'kick',
    'Stereo too narrow': 'stereo',
    'Fine-tune stereo image': 'stereo',
    'Stereo image inconsistent': 'stereo',
    'Low-end lacks control': 'steady',
    'Low end muddy': 'carve',
    'Weak low-end': 'weight',
    'Transient energy could be improved': 'transients',
    'Lacking brightness': 'air',
    'Lacks brightness': 'air',
    'High-end could be smoother': 'smooth',
    'Vocals slightly buried': 'vocal',
    'Give the peaks a little more control': 'dynamics',
    'Keep the centre of the mix grounded': 'stereo',
    'Open the top end with restraint': 'air'
  };

  var BY_METRIC = {
    Loudness: 'level', Dynamics: 'dynamics', Stereo: 'stereo', 'Low end': 'steady',
    Tone: 'air', Brightness: 'air', Highs: 'air', Energy: 'transients', Presence: 'vocal', Clarity: 'vocal'
  };

  var views = {};
  Object.keys(BY_TITLE).forEach(function (title) { views[title] = kinds[BY_TITLE[title]]; });

  function own(table, key) { return Object.prototype.hasOwnProperty.call(table, key); }

  function find(insight) {
    if (!insight) return null;
    var title = String(insight.title == null ? '' : insight.title);
    if (own(views, title)) return views[title];
    var metric = String(insight.metric == null ? '' : insight.metric);
    if (own(BY_METRIC, metric)) return kinds[BY_METRIC[metric]];
    return null;
  }

  root.KestruneIssueSketches = Object.freeze({
    kinds: Object.freeze(kinds),
    views: Object.freeze(views),
    find: find
  });
})(typeof window !== 'undefined' ? window : this);
