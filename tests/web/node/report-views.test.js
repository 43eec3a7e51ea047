'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const page = loadPage(['site/src/app/issue-sketches.js', 'site/src/app/report-views.js']);
const RV = page.KestruneReportViews;
const SK = page.KestruneIssueSketches;

const metrics = [
  { label: 'Loudness', value: '−16 LUFS', detail: 'quiet', description: 'Level', explanation: '' },
  { label: 'Stereo', value: 'Mono', detail: 'one channel', description: 'Width' },
  { label: 'Tone', value: 'Even', detail: '12%', description: 'Balance', explanation: 'How bright it is' }
];
const insight = (title, metric, extra) => ({ title, metric, subtitle: 'sub ' + title, text: 'fix ' + title, gain: 7.6, ...extra });
const input = (analysis, extra) => ({
  result: { name: 'mix.wav', demo: false, analysis: { readiness: 64, summary: 'Close.', recommendation: 'Master it', focus: 'Lows',
    highlights: ['a', 'b', 'c', 'd'], metrics, insights: [insight('Vocals slightly buried', 'Presence')],
    tips: { title: 'Vocal space', items: ['Cut 300 Hz', 'Ride the fader'] }, profile: { loudness: -16, width: 0.5, channels: 1, airShare: 0.09 }, ...analysis } },
  duration: 125, notes: { Stereo: 'How wide the mix feels' }, views: SK.views, ...extra
});
const count = (html, re) => (html.match(re) || []).length;

test('sketches: every kind, chosen by title, then metric', () => {
  assert.equal(Object.keys(SK.kinds).length, 12);
  for (const [k, s] of Object.entries(SK.kinds)) {
    assert.equal(s.kind, k);
    assert.ok(s.caption && s.listen && s.description && s.drawing.includes('sketch-signal') || k === 'release', k);
    assert.ok(!/\d\.\d\d/.test(s.drawing), `${k} has more than one decimal`);
  }
  assert.equal(SK.find({ title: 'Vocals slightly buried', metric: 'Loudness' }).kind, 'vocal');
  assert.equal(SK.find({ title: 'Something new', metric: 'Tone' }).kind, 'air');
  assert.equal(SK.find({ title: 'Something new', metric: 'Mix detail' }), null);
  assert.equal(SK.find({ title: 'toString' }), null);
  assert.match(SK.kinds.kick.drawing, /style="animation-delay:1\.8s"/);
  assert.match(SK.kinds.kick.drawing, /<text class="sketch-text" x="36.6" y="22" text-anchor="middle">KICK<\/text>/);
});

test('gauges and readiness after the fix', () => {
  const g = RV.parts.gauge('Loudness', { loudness: -16 });
  assert.deepEqual([g.pos, g.from, g.to, ...g.ends], [0.5, 0.5, 0.85, ...['−26 LUFS', '−6 LUFS']]);
  assert.equal(RV.parts.gauge('Stereo', { width: 0.8, channels: 1 }).pos, 0);
  assert.equal(RV.parts.gauge('Stereo', { width: 0.8, channels: 2 }).pos, 0.8);
  assert.equal(RV.parts.gauge('Loudness', null), null);
  assert.equal(RV.parts.gauge('Mix detail', { loudness: -16 }), null);
  assert.equal(RV.parts.gauge('Loudness', { loudness: 'loud' }), null);
  assert.equal(RV.parts.gauge('Loudness', { loudness: null }), null);
  assert.deepEqual([RV.parts.readinessAfter(64, 7.6), RV.parts.readinessAfter(98, 5), RV.parts.readinessAfter(64, 'x')], [72, 100, 64]);
  assert.equal(RV.parts.LABEL.Tone, 'Brightness');
  assert.equal(RV.parts.FAMILY.Energy, 'drive');
});

test('common head, metric panels and the single-signal count', () => {
  for (const view of ['rack', 'orbit']) {
    const html = RV[view](input());
    assert.match(html, /<b>mix.wav<\/b> · 2:05<\/p>/, view);
    assert.match(html, /id="share-result"/);
    assert.match(html, /id="print-result"/);
    assert.match(html, /id="master-same-track"/);
    assert.match(html, /id="new-result"/);
    assert.equal(count(html, /rv-observations"><li>a<\/li><li>b<\/li><li>c<\/li><\/ul>/g), 1);
    assert.match(html, /aria-controls="metric-detail-2"/);
    assert.match(html, /id="metric-detail-1" class="metric-reveal rv-reveal" inert>.*?WHAT STEREO DESCRIBES<\/span> How wide the mix feels/);
    assert.match(html, /WHAT BRIGHTNESS DESCRIBES<\/span> How bright it is/);
    assert.match(html, /class="rv-count">1 signal</);
    assert.match(html, /id="insight-detail-0" class="insight-reveal rv-reveal" inert><div class="rv-reveal-body"><figure class="sound-sketch" data-sketch="vocal">/);
    assert.match(html, /ACTION TIPS · VOCAL SPACE<\/p><ol><li>Cut 300 Hz<\/li>/);
  }
  // A length reads in whole seconds to the nearest, as the player names it.
  for (const [duration, shown] of [[276.9, '4:37'], [59.6, '1:00'], [59.4, '0:59']])
    assert.match(RV.rack(input({}, { duration })), new RegExp('<b>mix.wav</b> · ' + shown + '</p>'), String(duration));
  const demo = RV.orbit(input({}, { duration: 0, result: { name: '', demo: true, analysis: { insights: [] } } }));
  assert.match(demo, /<b>Your track<\/b> · in-browser measurement/);
  assert.match(demo, /Quick in-browser measurement \(approximate\)/);
  assert.match(demo, /class="rv-count">0 signals<\/p><p class="rv-clear">No issues stood out/);
  assert.ok(!demo.includes('rv-signal'));
});

test('orbit tiles, dial ends and main issue styles', () => {
  const html = RV.orbit(input());
  assert.match(html, /class="rv-bar" style="--pos:0.500;--from:0.500;--to:0.850"/);
  assert.match(html, /data-family="space">.*?Stereo.*?class="rv-bar" style="--pos:0.000;/);
  assert.match(html, /data-issue="stub"/);
  assert.equal(count(html, /data-on/g), Math.round(0.64 * 28));
  assert.equal(count(html, /data-gain/g), Math.round(0.72 * 28) - Math.round(0.64 * 28));
  const zero = RV.orbit(input({ readiness: 0 }));
  assert.ok(!zero.includes('rv-gauge-arc'));
  assert.match(zero, /class="rv-gauge-rest"[^>]*pathLength="150.000" stroke-dashoffset="0.000"/);
  const full = RV.orbit(input({ readiness: 100 }));
  assert.ok(full.includes('rv-gauge-arc') && !full.includes('rv-gauge-rest'));
  const lift = RV.orbit(input({}, { issueStyle: 'lift' }));
  assert.match(lift, /class="sound-insight rv-issue rv-tk" data-severity="main" data-family="drive"><button class="insight-toggle"/);
  assert.match(lift, /--now:0.64;--after:0.72" role="img" aria-label="Readiness 64 percent, 72 percent after the fix"/);
  assert.match(lift, /id="insight-detail-0"/);
  const split = RV.orbit(input({}, { issueStyle: 'split' }));
  assert.match(split, /class="rv-issue rv-split"/);
  assert.ok(!split.includes('insight-toggle'));
  assert.match(split, /sound-sketch rv-split-sketch/);
  assert.match(RV.orbit(input({}, { issueStyle: 'other' })), /rv-stub/);
  const two = RV.orbit(input({ insights: [insight('Low output level', 'Loudness'), insight('Odd', 'Mix detail', { text: '', gain: null })] }));
  assert.match(two, /class="rv-count">2 signals/);
  assert.match(two, /<li class="rv-signal" data-family="drive">.*?<strong>Odd<\/strong><span class="rv-signal-text">sub Odd<\/span><span class="rv-gain">\+0%/);
});

test('rack: rail segments and numbered cards', () => {
  const html = RV.rack(input({ insights: [insight('Kick lacks punch', 'Dynamics'), insight('Mystery', '', { gain: 'n/a' })] }));
  assert.match(html, /role="img" aria-label="Release readiness 64 percent"/);
  assert.equal(count(html, /data-lit/g), 13);
  assert.match(html, /class="rv-num">01<\/span><span class="rv-meta"><span class="rv-main">MAIN ISSUE<\/span> <span class="rv-metric">Dynamics/);
  assert.match(html, /class="rv-num">02<\/span><span class="rv-meta"><span class="rv-metric">Mix detail/);
  assert.match(html, /data-severity="medium"/);
  assert.equal(count(html, /class="rv-gain"/g), 1);
  assert.equal(count(html, /ACTION TIPS/g), 1);
  assert.ok(!html.includes('id="insight-detail-1" class="insight-reveal rv-reveal" inert><div class="rv-reveal-body"><figure'));
});

test('report texts from the service are escaped', () => {
  const evil = '<img src=x onerror=alert(1)>"';
  const bad = input({ summary: evil, recommendation: evil, focus: evil, highlights: [evil],
    metrics: [{ label: evil, value: evil, detail: evil, description: evil, explanation: evil }],
    insights: [insight(evil, evil, { subtitle: evil, text: evil, severity: evil }), insight(evil, evil)],
    tips: { title: evil, items: [evil] } });
  bad.result.name = evil;
  for (const view of ['rack', 'orbit']) {
    for (const issueStyle of ['stub', 'lift', 'split', evil]) {
      const html = RV[view]({ ...bad, issueStyle });
      assert.ok(!html.includes('<img'), `${view} ${issueStyle}`);
      assert.ok(!html.includes('>"'), `${view} ${issueStyle}`);
    }
  }
});
