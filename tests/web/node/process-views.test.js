'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const page = loadPage(['site/src/base/copy.js', 'site/src/app/process-views.js', 'site/src/app/ready-views.js']);
const PV = page.KestruneProcessViews;
const RV = page.KestruneReadyViews;
const model = (n, extra) => ({ kind: 'Mastering', steps: Array.from({ length: n }, (_, i) => 'Step ' + i), details: ['d0'], hint: 'Hold on', ...extra });

test('step state over five steps', () => {
  const cases = [
    [0, { count: 0, charge: 0, done: false, label: 'Step 0', detail: 'd0' }],
    [0.5, { count: 2, charge: 0.5, done: false, label: 'Step 2', detail: '' }],
    [1, { count: 5, charge: 0, done: true, label: 'Every detail, connected.', detail: '' }]
  ];
  for (const [p, want] of cases) {
    const s = PV.stepState(model(5), p);
    assert.equal(s.n, 5);
    for (const k of Object.keys(want)) assert.equal(s[k], want[k], `p=${p} ${k}`);
  }
  // Without a page the update still answers the state.
  assert.equal(PV.meters.update(model(5), 0.5).count, 2);
});

test('every process variant begins with the stage tag and carries the shared pieces', () => {
  for (const name of ['neon', 'timeline', 'meters']) {
    const html = PV[name].markup(model(3, { kind: 'Analysis' }));
    assert.ok(html.startsWith('<section id="processing-stage" class="flow-surface processing-surface pv'), name);
    assert.match(html, /--p:0;--charge:0/);
    assert.match(html, new RegExp('pv-' + name));
    assert.match(html, /role="progressbar" aria-label="Analysis progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"/);
    assert.equal((html.match(/data-check="\d" data-state="waiting"/g) || []).length, 3);
    assert.match(html, /id="job-phase"[^>]*role="status"[^>]*hidden>Listening to your mix</);
    assert.match(html, /<button id="cancel-flow" class="plain-action" type="button">Cancel<\/button>/);
    assert.match(html, /THE KESTRUNE TOUCH/);
  }
  const tl = PV.timeline.markup(model(12));
  assert.match(tl, /--line:0/);
  assert.match(tl, /id="pv-step"[^>]*>1<\/span> \/ 12/);
  assert.match(tl, /class="pt-idx">01</);
  assert.match(tl, /class="pt-idx">12</);
  assert.match(PV.meters.markup(model(2)), /class="pm-pct">00%</);
  // Families follow the kind's list, wrapping around.
  assert.deepEqual([...PV.neon.markup(model(6)).matchAll(/data-family="(\w+)"/g)].map((m) => m[1]),
    ['level', 'tone', 'level', 'space', 'drive', 'level']);
});

test('step labels, details and hints are escaped', () => {
  const evil = '<img src=x onerror=alert(1)>"&';
  for (const name of ['neon', 'timeline', 'meters']) {
    const html = PV[name].markup({ kind: '"><u>', steps: [evil], details: [evil], hint: evil });
    assert.ok(!html.includes('<img'), name);
    assert.ok(!html.includes('"><u>'), name);
    assert.match(html, /&lt;img src=x onerror=alert\(1\)&gt;&quot;&amp;/);
  }
});

const input = (extra) => ({ s: { style: 'Warm', target: -14 }, result: { name: 'mix.flac' }, profile: { profile: 'Streaming', note: 'Balanced for playlists' },
  title: 'mix', kicker: 'Warm Smart Master', notes: ['Preserved punch'], marks: ['SMOOTH', 'OPEN', 'WIDE', 'EXTRA'], ...extra });

test('rail ready view: scale position, lit stop, ticks', () => {
  const html = RV.rail(input());
  assert.ok(html.startsWith('<section class="master-ready flow-surface rd rd-rail">'));
  assert.match(html, /class="rd-scale" style="--pos:0.3333"/);
  assert.match(html, /aria-label="Loudness target −14 LUFS on a scale from −18 to −6"/);
  assert.match(html, /class="rd-stop is-on" style="--x:0.3333" data-row="up">.*?Streaming/);
  assert.equal((html.match(/is-on/g) || []).length, 1);
  assert.equal((html.match(/class="rd-tick"/g) || []).length, 13);
  assert.equal((html.match(/data-major/g) || []).length, 4);
  assert.match(html, /data-row="down"><span class="rd-marker"><\/span><span class="rd-stop-label">YouTube/);
  assert.match(RV.rail(input({ s: { target: -20 } })), /--pos:0.0000/);
  assert.match(RV.rail(input({ s: { target: 'loud' } })), /<b>—<\/b>/);
});

test('halo ready view: ring, gauge arc and shared facts', () => {
  const html = RV.halo(input());
  assert.ok(html.startsWith('<section class="master-ready flow-surface rd rd-halo">'));
  assert.match(html, /class="rd-ring" role="img" aria-label="Loudness target −14 LUFS"/);
  const c = 2 * Math.PI * 54, a = 240 * c / 360;
  assert.ok(html.includes(`class="rd-gauge-arc" cx="70" cy="66" r="54" stroke="url(#rd-gauge-grad)" stroke-dasharray="${(a / 3).toFixed(3)} ${c.toFixed(3)}"`));
  assert.match(html, /Your master is ready\./);
  assert.match(html, /SOURCE · FLAC/);
  // The kind the program read in the content wins over the name's.
  assert.match(RV.halo(input({ result: { name: 'really a wav.m4a', format: 'WAV' } })), /SOURCE · WAV</);
  assert.match(html, /class="rd-grad">Streaming<\/strong><span class="rd-note">Balanced for playlists/);
  assert.match(html, /CHARACTER<\/span><strong>Warm<\/strong><span class="rd-tagline">Soft &amp; smooth/);
  assert.match(html, /<b>Gentle<\/b>/);
  assert.match(html, /aria-label="What we protected"><li><span class="rd-check" aria-hidden="true"><\/span>Preserved punch<\/li>/);
  assert.match(html, /TRANSIENT-SAFE<\/span><span class="rd-mark">SMOOTH<\/span><span class="rd-mark">OPEN<\/span><span class="rd-mark">WIDE<\/span><\/p>/);
  // No extension: the kicker stands under the title; no style: Balanced.
  const plain = RV.halo(input({ result: { name: 'my mix' }, s: { target: -9 } }));
  assert.match(plain, /class="rd-source">Warm Smart Master</);
  assert.match(plain, /<strong>Balanced<\/strong>/);
  assert.match(plain, /class="rd-value">−9</);
});

test('ready views escape the user and service texts', () => {
  const evil = '<script>x</script>"';
  for (const name of ['halo', 'rail']) {
    const html = RV[name](input({ title: evil, kicker: evil, notes: [evil], marks: [evil], profile: { profile: evil, note: evil },
      result: { name: evil }, s: { style: evil, target: '"><i>' } }));
    assert.ok(!html.includes('<script>'), name);
    assert.ok(!html.includes('"><i>'), name);
  }
});
