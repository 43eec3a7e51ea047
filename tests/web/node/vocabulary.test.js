'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const page = loadPage(['site/src/base/copy.js', 'common/result-vocabulary.js']);
const V = page.KestruneVocabulary;
const Copy = page.KestruneCopy;
const bare = loadPage(['common/result-vocabulary.js']).KestruneVocabulary;

const base = () => V.normaliseProfile({});
const plain = (x) => JSON.parse(JSON.stringify(x));

function verdict(label, fields) {
  return V.describeProfile({ ...base(), ...fields }).find((r) => r.label === label).value;
}

test('metric thresholds: strict and non-strict bounds', () => {
  const rows = [
    ['Loudness', { loudness: -8.9 }, 'Hot'],
    ['Loudness', { loudness: -9 }, 'Release level'],
    ['Loudness', { loudness: -14 }, 'Controlled'],
    ['Loudness', { loudness: -20 }, 'Quiet'],
    ['Dynamics', { crest: 6.99, range: 2 }, 'Dense'],
    ['Dynamics', { crest: 7, range: 3.99 }, 'Consistent'],
    ['Dynamics', { crest: 7, range: 4 }, 'Glued'],
    ['Dynamics', { crest: 7, range: 8 }, 'Open'],
    ['Dynamics', { crest: 7, range: 14 }, 'Very open'],
    ['Stereo', { channels: 1, width: 0.9 }, 'Mono'],
    ['Stereo', { width: 0.179 }, 'Narrow'],
    ['Stereo', { width: 0.18 }, 'Focused'],
    ['Stereo', { width: 0.3 }, 'Balanced'],
    ['Stereo', { width: 0.5 }, 'Wide'],
    ['Low end', { bassShare: 0.249 }, 'Light'],
    ['Low end', { bassShare: 0.25 }, 'Balanced'],
    ['Low end', { bassShare: 0.72 }, 'Heavy'],
    ['Tone', { airShare: 0.181 }, 'Bright'],
    ['Tone', { airShare: 0.18, bassShare: 0.61 }, 'Warm'],
    ['Tone', { airShare: 0.0249 }, 'Dark'],
    ['Tone', { airShare: 0.025, bassShare: 0.6 }, 'Even'],
    ['Energy', { accent: 0.3, movement: 0.19 }, 'Aggressive'],
    ['Energy', { accent: 0.3, movement: 0.2 }, 'Punchy'],
    ['Energy', { accent: 0.22 }, 'Punchy'],
    ['Energy', { accent: 0.21, movement: 0.32 }, 'Driven'],
    ['Energy', { accent: 0.1, movement: 0.31 }, 'Steady'],
    ['Energy', { accent: 0.099 }, 'Atmospheric'],
    ['Presence', { midShare: 0.199 }, 'Soft'],
    ['Presence', { midShare: 0.2 }, 'Clear'],
    ['Presence', { midShare: 0.5 }, 'Forward'],
    ['Highs', { airShare: 0.201 }, 'Edgy'],
    ['Highs', { airShare: 0.2 }, 'Smooth'],
    ['Highs', { airShare: 0.05 }, 'Soft']
  ];
  for (const [label, fields, expected] of rows) {
    assert.equal(verdict(label, fields), expected, `${label} ${JSON.stringify(fields)}`);
  }
  const rowsOut = V.describeProfile(base());
  assert.deepEqual(plain(rowsOut.map((r) => r.label)), ['Loudness', 'Dynamics', 'Stereo', 'Low end', 'Tone', 'Energy', 'Presence', 'Highs']);
  assert.ok(rowsOut.every((r) => typeof r.description === 'string' && r.description.length > 0));
  assert.equal(rowsOut[5].explanation, 'Overall movement and intensity across the arrangement.');
  assert.deepEqual(plain(bare.describeProfile(base())[5]), {
    label: 'Energy', value: 'Steady', description: 'Energy feels even and controlled across the arrangement.',
    detail: 'Medium energy', explanation: 'Overall movement and intensity across the arrangement.'
  });
});

function issuesOf(fields) {
  const p = { ...base(), ...fields };
  return plain(Copy.ISSUES.filter((r) => { try { return r.when(p); } catch (e) { return false; } }).map((r) => r.id));
}

test('issue rules: strict and non-strict bounds', () => {
  // A neutral profile raises nothing, so every row shows exactly its own rules.
  const neutral = { loudness: -14, crest: 10, range: 8, width: 0.4, widthSpread: 0, bassShare: 0.35, midShare: 0.45, airShare: 0.1, bassSpread: 0, accent: 0.2, channels: 2 };
  assert.deepEqual(issuesOf(neutral), []);
  const rows = [
    [{ loudness: -20 }, []],
    [{ loudness: -20.1 }, ['lowLevel']],
    [{ crest: 6.99 }, ['overcompressed']],
    [{ range: 1.99, crest: 8.99 }, ['overcompressed']],
    [{ range: 2, crest: 8.99 }, []],
    [{ range: 10 }, []],
    [{ range: 10.01 }, ['tooMuchRange']],
    [{ range: 14 }, ['tooMuchRange']],
    [{ range: 14.01 }, ['tooDynamic']],
    [{ width: 0.179 }, ['stereoNarrow']],
    [{ width: 0.18 }, ['stereoTune']],
    [{ width: 0.3 }, []],
    [{ widthSpread: 0.281 }, ['stereoInconsistent']],
    [{ channels: 1, width: 0, widthSpread: 0.9 }, []],
    [{ bassShare: 0.72, bassSpread: 0.9 }, []],
    [{ bassShare: 0.721, bassSpread: 0.31, midShare: 0.3 }, ['lowEndControl', 'lowEndMuddy']],
    [{ bassShare: 0.249 }, ['lowEndWeak']],
    [{ accent: 0.119, bassShare: 0.41 }, ['kickPunch']],
    [{ accent: 0.119, bassShare: 0.4 }, ['transients']],
    [{ accent: 0.12, bassShare: 0.4 }, []],
    [{ airShare: 0.0249 }, ['brightness']],
    [{ airShare: 0.025 }, ['brightnessSoft']],
    [{ airShare: 0.05 }, []],
    [{ airShare: 0.201 }, ['highEndSmoother']],
    [{ midShare: 0.199, bassShare: 0.51 }, ['vocalsBuried']],
    [{ midShare: 0.2, bassShare: 0.51 }, []]
  ];
  for (const [fields, ids] of rows) {
    assert.deepEqual(issuesOf({ ...neutral, ...fields }), ids, JSON.stringify(fields));
  }
  assert.deepEqual(plain(Copy.ISSUES.map((r) => r.gain)), [12, 9, 10, 7, 8, 5, 6, 7, 7, 6, 5, 5, 6, 4, 5, 5]);
  for (const r of Copy.ISSUES) assert.ok(r.tips === null || Copy.TIPS[r.tips], r.id);
});

test('readiness tiers', () => {
  const tier = (score) => Copy.READINESS.find((t) => t.min <= score).recommendation;
  assert.deepEqual([85, 84, 60, 59, 0].map(tier), [
    'Ready for a final master', 'Further polish recommended before release', 'Further polish recommended before release',
    'Fix the main issues, then analyze again', 'Fix the main issues, then analyze again'
  ]);
});

test('preview metadata', () => {
  const rows = [
    [{ sourceDuration: 120, start: 10, end: 50 }, { sourceStart: 60, duration: 30, sourceDuration: 120, cueTime: 60, method: 'energy' }],
    [{ sourceDuration: 30 }, { sourceStart: 0, duration: 30, sourceDuration: 30, cueTime: 0, method: 'short-track' }],
    [{ sourceDuration: 89.99, cueTime: 20, method: 'energy-entry' }, { sourceStart: 60, duration: 30, sourceDuration: 89.99, cueTime: 20, method: 'energy-entry' }],
    // Between 40 s and 90 s the page's own window gives way to the service's last 30 s.
    [{ sourceDuration: 89.5, start: 30, end: 70, cueTime: 35, method: 'energy-entry' }, { sourceStart: 59.5, duration: 30, sourceDuration: 89.5, cueTime: 35, method: 'energy-entry' }],
    [{ sourceDuration: 50, start: 20 }, { sourceStart: 20, duration: 30, sourceDuration: 50, cueTime: 20, method: 'energy' }],
    [{ sourceDuration: 60, start: 12, end: 52, duration: 40 }, { sourceStart: 30, duration: 30, sourceDuration: 60, cueTime: 30, method: 'energy' }],
    [{ sourceDuration: 40.5, start: 0.5, duration: 40 }, { sourceStart: 10.5, duration: 30, sourceDuration: 40.5, cueTime: 10.5, method: 'energy' }],
    [{ sourceDuration: 40, start: 0, duration: 40 }, { sourceStart: 0, duration: 40, sourceDuration: 40, cueTime: 0, method: 'short-track' }],
    [{ start: 0, end: 12 }, { sourceStart: 0, duration: 12, sourceDuration: 12, cueTime: 0, method: 'short-track' }]
  ];
  for (const [win, expected] of rows) assert.deepEqual(plain(V.resolvePreviewMetadata(win)), expected, JSON.stringify(win));
});

test('settings, phases and number texts', () => {
  assert.deepEqual(plain(V.normalizeSettings({ style: 'Warm', target: -12, width: 0, low: 100.4, clarity: 'x' })),
    { style: 'Warm', target: -14, width: 50, low: 100, clarity: 50 });
  assert.equal(bare.normalizeSettings({ style: 'Warm' }).style, 'Balanced');
  assert.equal(V.normalizeSettings({ target: '-9', width: -5 }).target, -9);
  assert.equal(V.normalizeSettings({ width: -5 }).width, 0);
  assert.equal(V.phaseAt(1, 'master'), 'Finalizing master');
  assert.equal(V.phaseAt(0.5, 'analyze'), 'Evaluating loudness profile');
  assert.equal(V.phaseAt(-3, 'analyze'), 'Reading dynamics');
  assert.deepEqual(plain(bare.phasesForKind('master')), ['Working']);
  assert.equal(V.fmt(-14.04), '\u221214.0');
  assert.equal(V.fmt(NaN), '\u2014');
  assert.equal(V.lufsText(-9), '\u2248 \u22129.0 LUFS');
  assert.equal(V.pctOf(1.4), '100%');
  assert.ok(Number.isNaN(V.num('x', undefined)));
  assert.equal(V.num(null, 5), 0);
  assert.match(V.uuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const noCrypto = loadPage(['common/result-vocabulary.js'], { crypto: undefined }).KestruneVocabulary;
  assert.match(noCrypto.uuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test('profiles from the service', () => {
  const high = V.profileFromRailway({ lufs: -10, dynamicRange: 6, stereoWidth: 0.01, bassWeight: 0.5, brightness: 0.2, energy: 'high' });
  assert.deepEqual(plain(high), {
    loudness: -10, crest: 6, range: 6, width: 0.01, widthSpread: 0, bassShare: 0.5, midShare: 0.15, airShare: 0.2,
    bassSpread: 0, accent: 0.28, movement: 0.35, channels: 1, measured: true
  });
  const upper = V.profileFromRailway({ energy: 'HIGH' });
  assert.equal(upper.accent, 0.16);
  assert.equal(upper.movement, 0.15);
  const nested = V.profileFromRailway({ analysis: { lufs: -7, dynamicRange: 3, energy: 0.4 } });
  assert.equal(nested.loudness, -7);
  assert.ok(Math.abs(nested.accent - 0.14) < 1e-12 && Math.abs(nested.movement - 0.154) < 1e-12);
  assert.equal(V.profileFromMasterAnalysis(null), null);
  assert.equal(V.profileFromMasterAnalysis({ lufs: -9 }).loudness, -9);
  const n = V.normaliseProfile({ loudness: 'x', accent: '0.3', channels: 0 });
  assert.equal(n.loudness, -18);
  assert.equal(n.accent, 0.3);
  assert.equal(n.channels, 2);
  assert.equal(n.measured, true);
  assert.equal(V.normaliseProfile(null).measured, false);
});

test('master comparison rows', () => {
  const before = { loudness: -16, crest: 9, range: 10, width: 0.25, bassShare: 0.5, midShare: 0.35, airShare: 0.15, channels: 2 };
  const rows = V.buildMasterComparison({ style: 'Club', target: -9, width: 70, low: 30, clarity: 80 }, before,
    { ...before, range: 3, width: 0.3 }, { lufs: -9.2 });
  assert.deepEqual(plain(rows.map((r) => [r.label, r.family, r.before, r.after])), [
    ['Loudness', 'level', '\u2248 \u221216.0 LUFS', 'Club Optimized'],
    ['Dynamics', 'level', 'Open', 'Preserved'],
    ['Stereo image', 'space', 'Focused', 'Open & spacious'],
    ['Low end', 'space', 'Balanced', 'Tight low-end'],
    ['Presence', 'drive', 'Clear', 'Clear']
  ]);
  assert.equal(rows[0].afterDetail, '\u2248 \u22129.2 LUFS');
  assert.equal(rows[1].afterDetail, 'Minimal touch');
  assert.equal(rows[1].beforeDetail, '10.0 dB range');
  assert.ok(Math.abs(rows[2].pos.after - 0.48) < 1e-12);
  assert.ok(Math.abs(rows[3].pos.after - 0.425) < 1e-12);
  assert.equal(bare.buildMasterComparison({ target: -11 }, null, null, null)[0].after, '-11 LUFS');
});

test('master names, tags, notes and slider hints', () => {
  const names = [
    [{ style: 'Club', target: -9, low: 20 }, 'Adaptive Club Master'],
    [{ style: 'Warm', target: -14, low: 30 }, 'Tight Low-End Master'],
    [{ style: 'Balanced', target: -13, low: 50 }, 'Smart Master'],
    [{ style: '', target: -14, low: 50 }, 'Streaming Master'],
    [{ style: 'Open', target: -11, low: 50 }, 'Open Master'],
    [{ style: 'Mystery', target: -14, low: 50 }, 'Smart Master']
  ];
  for (const [s, name] of names) assert.equal(Copy.masterName(s), name, JSON.stringify(s));
  assert.deepEqual(Array.from(Copy.masterTags({ style: 'Balanced', width: 60, low: 50 }, { crest: 8 })),
    ['Movement preserved', 'Transparent', 'Earned processing', 'Wide']);
  assert.deepEqual(Array.from(Copy.masterTags({ style: 'Club', width: 59, low: 40 }, { crest: 7 })),
    ['Minimal touch', 'Mix trusted', 'Tight low-end', 'Focused']);
  assert.deepEqual(Array.from(Copy.loudnessNotes({ target: -14 }, { loudness: -15.5 })),
    ['Minimal processing on an already-limited mix', 'Preserved punch and dynamics', 'Smart loudness shaping for your mix']);
  assert.equal(Copy.loudnessNotes({ target: -9 }, { loudness: -20 })[0], 'Adaptive loudness protection applied');
  // Every offered target is at or below -9, so without a measured loudness the
  // protection note is the one shown; the third wording needs a louder target.
  assert.equal(Copy.loudnessNotes({ target: -14 }, null)[0], 'Adaptive loudness protection applied');
  assert.equal(Copy.loudnessNotes({ target: -8 }, null)[0], 'Transparent loudness, transients and dynamics preserved');
  const h = Copy.SLIDERS.width.hints;
  assert.deepEqual([33.9, 34, 66, 66.1].map((v) => Copy.sliderHint('width', v)), [h[0], h[1], h[1], h[2]]);
  assert.equal(Copy.sliderHint('nope', 10), '');
  assert.equal(Object.keys(Copy.STRINGS).length, 41);
  assert.equal(Copy.target(-12).value, -14);
  assert.equal(Copy.style('x').id, 'Balanced');
  assert.ok(Object.isFrozen(Copy) && Object.isFrozen(Copy.STYLES[0]));
});
