'use strict';
// The results step's pure pieces: score ring, loudness meter, file names,
// marks, share texts and the classic report's escaping.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const page = loadPage(['site/src/base/copy.js', 'site/src/app/issue-sketches.js', 'site/src/app/report-views.js',
  'site/src/app/studio-results.js', 'site/src/app/studio-checkout.js']);
const R = page.KestruneStudioResults.parts;
const C = page.KestruneStudioCheckout;

test('score ring: radiant from 85, no arc at 0, a dash when unknown', () => {
  const cases = [
    [85, { radiant: true, arc: true, centre: '85<small>%</small>' }],
    [84, { radiant: false, arc: true, centre: '84<small>%</small>' }],
    [0, { radiant: false, arc: false, centre: '0<small>%</small>' }],
    [140, { radiant: true, arc: true, centre: '100<small>%</small>' }],
    [undefined, { radiant: false, arc: false, centre: '\u2014' }],
    ['', { radiant: false, arc: false, centre: '\u2014' }],
    [NaN, { radiant: false, arc: false, centre: '\u2014' }]
  ];
  for (const [v, want] of cases) {
    const html = R.scoreRing(v);
    assert.equal(html.includes('data-radiant="true"'), want.radiant, `radiant ${v}`);
    assert.equal(html.includes('score-arc'), want.arc, `arc ${v}`);
    assert.ok(html.includes(`<span class="score-value">${want.centre}</span>`), `centre ${v}`);
  }
  assert.match(R.scoreRing(100), /--score-energy:1\.0000;--score-stroke:8\.5000;--score-glow:0\.8000/);
  assert.match(R.scoreRing(50), /stroke-dasharray="50 100"/);
});

test('loudness meter positions and the missing target', () => {
  for (const [t, pos, value] of [[-18, '0.0010', '\u221218'], [-6, '1.0000', '\u22126'], [-14, '0.3333', '\u221214'], [-30, '0.0010', '\u221230']]) {
    const html = R.loudnessMeter(t);
    assert.ok(html.includes(`--pos:${pos}`), `${t}: ${html}`);
    assert.ok(html.includes(`<b>${value}</b>`));
    assert.ok(html.includes('meter-pointer'));
  }
  const none = R.loudnessMeter(null);
  assert.ok(none.includes('--pos:0.0010') && none.includes('<b>\u2014</b>') && !none.includes('meter-pointer'));
});

test('report file names', () => {
  const cases = [
    ['My:Song?.wav', 'Kestrune report - My Song.pdf'],
    ['a<b>|c.flac', 'Kestrune report - a b c.pdf'],
    ['mix.backup.aiff', 'Kestrune report - mix.backup.pdf'],
    ['Take 1.finished', 'Kestrune report - Take 1.finished.pdf'],
    ['???.wav', 'Kestrune report - mix.pdf'],
    ['', 'Kestrune report - mix.pdf'],
    ['x'.repeat(100) + '.wav', `Kestrune report - ${'x'.repeat(80)}.pdf`]
  ];
  for (const [name, want] of cases) assert.equal(R.reportFileName(name), want, name);
});

test('style marks, target profiles and share texts', () => {
  assert.deepEqual(Array.from(R.styleMarks({ style: 'Warm', width: 60 })), ['SMOOTH', 'OPEN']);
  assert.deepEqual(Array.from(R.styleMarks({ style: 'Odd', width: 59 })), ['BALANCED', 'FOCUSED']);
  assert.equal(R.profileFor(-11).profile, 'Spotify Loud Optimized', 'the vocabulary names the profile');
  assert.equal(R.profileFor(-12).profile, 'Streaming Optimized', 'an unknown target reads as -14');

  const master = R.shareText('master', { demo: true, name: 'Song.wav', settings: { style: 'Club', target: -9, width: 70, low: 30, clarity: 55 } });
  assert.equal(master.text, 'Kestrune demo master: Song.wav\nClub \u00b7 -9 LUFS target\nWidth 70% \u00b7 Low end 30% \u00b7 Clarity 55%\nEngine demo. Original audio is unchanged.');
  assert.equal(master.title, 'Listen to my master on Kestrune');
  const analysis = R.shareText('analyze', { demo: false, name: 'Song.wav', analysis: { readiness: 71, summary: 'Close.',
    metrics: [{ label: 'Stereo', value: 'Wide', detail: '0.62' }] } });
  assert.equal(analysis.text, 'Kestrune analysis: Song.wav\nReadiness: 71%\nClose.\nStereo: Wide (0.62)\n');
  assert.equal(analysis.title, 'Kestrune \u00b7 Song.wav');
});

test('the classic report writes every outside text escaped', () => {
  const evil = '<img src=x onerror="alert(1)">&';
  const html = R.classicReport({
    demo: true, name: evil,
    analysis: {
      readiness: 72, summary: evil, recommendation: evil, focus: evil, highlights: [evil], measured: true,
      metrics: [{ label: evil, value: evil, detail: evil, description: evil, explanation: evil }],
      insights: [{ title: evil, subtitle: evil, text: evil, metric: evil, severity: '"main"', gain: 6 }],
      tips: { title: evil, subtitle: evil, items: [evil] }
    }
  });
  assert.ok(!html.includes('<img'), 'no markup from the data');
  assert.ok(!html.includes('"main""'), 'attributes stay closed');
  assert.ok(html.includes('&lt;img src=x onerror=&quot;alert(1)&quot;&gt;&amp;'));
  assert.ok(html.includes('Readiness 72% <b>\u2192</b> 78%'));
  assert.ok(html.includes('MEASURED \u00b7 APPROX.'));
});

test('money texts', () => {
  assert.equal(C.money(9, 'USD'), '$9.00');
  assert.equal(C.money(4.5), '$4.50');
  assert.equal(C.money(0, 'EUR'), '\u20ac0.00');
  assert.equal(C.money(7, 'NOT-A-CURRENCY'), '$7.00');
});
