'use strict';
// The disc's pure parts as tables: the pulse, the chain of score delays, the
// loop phase, the transition and reveal curves, the pixel-density rule and
// the energies the disc works with.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const DISC = ['site/src/engine/disc-pulse.js', 'site/src/engine/disc-effects.js', 'site/src/engine/disc-score.js',
  'site/src/engine/disc-playback-depth.js', 'site/src/engine/disc-notes.js', 'site/src/engine/disc-portal.js', 'site/src/engine/disc-radial.js',
  'site/src/engine/disc-engine.js'];
const TAU = Math.PI * 2;
const close = (a, b, eps = 1e-9, what = '') => assert.ok(Math.abs(a - b) <= eps, `${what} ${a} vs ${b}`);

function page(extra) { return loadPage(DISC, extra); }

test('pulse: event envelopes and the three strongest moments of the loop', () => {
  const { KestrunePulse: P } = page();
  for (const [d, L, want] of [[0, 1, 0], [-0.1, 1, 0], [0.09, 1, 0.5], [0.18, 1, 1], [0.59, 1, 0.5], [1, 1, 0], [1.2, 1, 0], [0.18 * 0.78, 0.78, 1]]) {
    close(P.envelope(d, L), want, 1e-12, `envelope(${d}, ${L})`);
  }
  // Level over the loop: its three full-strength peaks follow 1.91, 5.49 and 9.78 s by the attack.
  const strongest = P.EVENTS.filter((e) => e[2] === 1).map((e) => e[0]);
  assert.deepEqual([...strongest], [1.91, 5.49, 9.78]);
  for (const e of P.EVENTS.filter((ev) => ev[2] === 1)) {
    const peak = P.atSeconds(e[0] + 0.18 * e[1]);
    assert.equal(peak.level, 1);
    assert.equal(peak.accent, 1);
  }
  // The phase form equals the seconds form, and the loop wraps either way.
  for (const s of [0, 1.23, 5.49, 11.99]) {
    assert.deepEqual(P.sample(TAU * s / 12), P.atSeconds(s));
    assert.deepEqual(P.atSeconds(s + 12), P.atSeconds(s));
    assert.deepEqual(P.atSeconds(s - 24), P.atSeconds(s));
  }
  // Everything is capped at 1 and never negative.
  for (let s = 0; s < 12; s += 0.01) {
    for (const v of Object.values(P.atSeconds(s))) assert.ok(v >= 0 && v <= 1);
  }
  // The rim hears a later, longer copy: silent at the event's start, still sounding after it ends.
  assert.equal(P.atSeconds(1.91).rim > 0, true, 'earlier events still ring');
  assert.ok(P.atSeconds(9.78 + 0.95 + 0.05).rim > 0);
});

test('score: layer delays, the chain and audio switches, the no-audio record', () => {
  const p = page();
  const { KestruneScore: S, KestrunePulse: P, KestruneEffects: E } = p;
  assert.deepEqual({ ...S.delays }, { source: 0, scan: 0.07, surface: 0.17, rim: 0.29, wall: 0.43, notes: 0.51 });
  const phase = TAU * 2.2 / 12;
  for (const [layer, delay] of Object.entries(S.delays)) {
    const r = S.sample(phase, layer), pulse = P.atSeconds(2.2 - delay);
    close(r.level, pulse.level, 1e-12, layer);
    close(r.bass, pulse.bass, 1e-12, layer);
    assert.equal(r.left, r.level);
    assert.equal(r.right, r.level);
    close(r.width, Math.min(1, r.level * (0.25 + 0.35 * r.air + 0.15 * r.mid)), 1e-12);
    assert.equal(r.realAudio, false);
    assert.equal(r.sourceTime, null);
  }
  assert.deepEqual(S.sample(phase), S.sample(phase, 'surface'), 'the surface layer is the default');
  // With the chain off every layer hears the music at once.
  assert.equal(E.set('chain', false), true);
  const now = S.sample(phase, 'source').level;
  for (const layer of Object.keys(S.delays)) assert.equal(S.sample(phase, layer).level, now);
  E.set('chain', true);
  assert.equal(E.set('sparkle', true), false, 'unknown switches are refused');
  assert.equal(E.snapshot().sparkle, undefined);
  // Discovery swells without audio: peak in the middle of each swell.
  close(S.sample(TAU * (1.4 + 1.75 / 2 + 0.17) / 12).discovery, 1, 1e-9);
  close(S.sample(TAU * (4.78 + 2.1 / 2 + 0.17) / 12).discovery, 0.78, 1e-9);
  close(S.sample(TAU * (10.4 + 0.65 + 0.17) / 12).polish, 1, 1e-9);
});

test('score: a playing track drives the layers unless the audio switch is off', () => {
  const asked = [];
  const audio = {
    getState: () => ({ loaded: true, playing: true, sources: { original: { loaded: true } } }),
    sample: (delay) => { asked.push(delay); return { level: 0.3, bass: 0.9, mid: 0.2, air: 0.1, rim: 0.4, accent: 0.5, left: 0.25, right: 0.35, width: 0.6 }; }
  };
  const p = page({ KestruneAudio: audio });
  const r = p.KestruneScore.sample(1, 'rim');
  assert.equal(r.realAudio, true);
  assert.equal(r.bass, 0.9);
  assert.equal(r.left, 0.25);
  close(r.discovery, Math.min(1, 0.8 * 0.5 + 0.3 * 0.2));
  assert.deepEqual(asked, [0.29]);
  p.KestruneEffects.set('audio', false);
  const off = p.KestruneScore.sample(1, 'rim');
  assert.equal(off.realAudio, false);
  close(off.level, p.KestrunePulse.atSeconds(12 / TAU - 0.29).level, 1e-12);
});

test('loop phase of a time in seconds', () => {
  const { KestruneEngine: K } = page();
  assert.equal(K.LOOP_SECONDS, 12);
  for (const [s, want] of [[0, 0], [3, Math.PI / 2], [6, Math.PI], [12, 0], [-3, 1.5 * Math.PI], [25, Math.PI / 6], [NaN, 0]]) {
    close(K.phaseAt(s), want, 1e-12, `phaseAt(${s})`);
  }
});

test('transition curves into each mode', () => {
  const { KestruneEngine: K } = page();
  const h = K.transitionCurve;
  const rows = [
    ['active', true, 0, 0], ['active', true, 0.09, 0.035], ['active', true, 0.34, 0.91], ['active', true, 1, 1],
    ['active', true, 0.045, 0.0175], ['active', false, 0.5, 0.5], ['active', false, 0.25, 0.15625],
    ['master', true, 0.1, 0.035], ['master', true, 0.38, 0.94], ['master', false, 1, 1], ['master', true, 0.24, 0.035 + 0.905 * 0.5],
    ['original', true, 0.5, 0.5], ['idle', true, 0, 0], ['idle', true, 2, 1], ['idle', true, -1, 0]
  ];
  for (const [mode, awake, e, want] of rows) close(h(mode, e, awake), want, 1e-12, `${mode} ${e}`);
  // Every curve rises monotonically from 0 to 1 without jumps at its joints.
  for (const [mode, awake] of [['active', true], ['master', true], ['original', true]]) {
    let prev = 0;
    for (let e = 0; e <= 1.0000001; e += 0.001) {
      const v = h(mode, e, awake);
      assert.ok(v >= prev - 1e-12 && v - prev < 0.02, `${mode} at ${e}`);
      prev = v;
    }
    close(prev, 1, 1e-9);
  }
  assert.deepEqual([K.transitionSeconds('master'), K.transitionSeconds('original'), K.transitionSeconds('active'), K.transitionSeconds('idle')], [1.9, 1.35, 1.2, 1.2]);
});

test('reveal frames: rest, charge, wave, impact, radius and the kicks of each variant', () => {
  const { KestruneEngine: K } = page();
  const f = K.revealFrame;
  assert.deepEqual({ ...f(0, 'energy') }, { strength: 0, kick: 0, charge: 0, wave: 0, radius: 112, impact: 0 });
  const end = f(1.9, 'energy');
  close(end.radius, 224.5, 1e-12); close(end.wave, 0, 1e-12); close(end.charge, 0, 1e-12);
  close(f(5, 'energy').radius, 224.5, 1e-12, 'time is clamped to the reveal');
  close(f(0.16, 'energy').charge, 0.95, 1e-12);
  close(f(0.6, 'energy').wave, 1, 1e-12);
  close(f(1.04, 'energy').impact, 1, 1e-12);
  close(f(0.76, 'energy').radius, 112 + 112.5 * 0.5, 1e-12);
  const kicks = [
    ['energy', 0.09, -0.01], ['energy', 0.18, -0.02], ['energy', 0.34, 0.04], ['energy', 0.4, 0.04], ['energy', 0.89, 0.02], ['energy', 1.9, 0],
    ['plasma', 0.23, -0.018], ['plasma', 0.37, 0.052], ['magnetic', 1.05, 0.049], ['crystal', 0.55, -0.008], ['crystal', 1.02, 0.037],
    ['portal', 0.13, 0], ['unknown', 0.34, 0.04]
  ];
  for (const [variant, t, want] of kicks) close(f(t, variant).kick, want, 1e-12, `${variant} kick at ${t}`);
  close(f(0.385, 'portal').kick, 0.047 * 0.5, 1e-12);
  close(f(0.075, 'portal').strength, 0.5, 1e-12);
  close(f(0.5, 'portal').strength, 1, 1e-12);
  // A release scales its starting frame down over 0.7 s and keeps its radius.
  const from = f(0.9, 'energy');
  const half = K.releaseFrame(from, 0.35);
  close(half.wave, from.wave * 0.5, 1e-12); assert.equal(half.radius, from.radius);
  assert.equal(K.releaseFrame(from, 0.7).impact, 0);
});

test('pixel density: backing ratio and canvas size', () => {
  const { KestruneEngine: K } = page();
  for (const [device, want] of [[1, 1], [1.25, 1.25], [2, 2], [2.2, 2.2], [3, 2.3], [4, 2.3], [0, 1], [undefined, 1]]) {
    close(K.backingRatio(device), want, 1e-12, `device ratio ${device}`);
  }
  // A 600 x 400 CSS canvas on a device ratio of 3 holds 1380 x 920 pixels.
  assert.deepEqual([Math.round(600 * K.backingRatio(3)), Math.round(400 * K.backingRatio(3))], [1380, 920]);
});

test('energies: modes, weights and the logo shadow atlases', () => {
  const { KestruneEngine: K } = page();
  assert.deepEqual({ ...K.ENERGY }, { idle: 0, original: 0.62, active: 1, master: 1 });
  assert.deepEqual({ ...K.settledWeights('idle', 0) }, { idle: 1, original: 0, active: 0, master: 0 });
  assert.deepEqual({ ...K.settledWeights('active', 0.25) }, { idle: 0.75, original: 0, active: 0.25, master: 0 });
  assert.deepEqual({ ...K.settledWeights('master', 1) }, { idle: 0, original: 0, active: 0, master: 1 });
  // One list of kept atlases: every energy a disc settles at, plus the
  // middle step; each kept atlas is one of the mixing steps.
  assert.deepEqual([...K.SHADOW_KEPT], [0, 0.5, 0.62, 1]);
  for (const e of Object.values(K.ENERGY)) assert.ok(K.SHADOW_KEPT.includes(e), `settled energy ${e} is kept`);
  for (const e of K.SHADOW_KEPT) assert.ok(K.SHADOW_STEPS.includes(e));
});

test('playback depth: perspective of the push and when it is silent', () => {
  const { KestrunePlaybackDepth: D } = page();
  for (const [amount, o, m, depth] of [[0, 1, 0, 0], [1, 1, 0, 27], [1, 0, 1, 48], [0.5, 0.5, 0.5, 18.75], [2, 0, 1, 48]]) {
    const p = D.project(amount, o, m);
    close(p.depth, depth, 1e-12);
    close(p.scale, 700 / (700 - depth), 1e-12);
  }
  assert.equal(D.sample(0, { bass: 1, processing: true }).amount, 0);
  assert.equal(D.sample(0, { bass: 1, realAudio: true }).amount, 0, 'a track that is not playing gives no push');
  close(D.sample(0, { bass: 0.55 }).amount, 0.5, 1e-12);
  assert.equal(D.sample(0, { bass: 0.05 }).amount, 0);
});

test('notes: the subset kept while the original plays, and the burst detector', () => {
  const { KestruneNotes: N } = page();
  let kept = 0;
  for (let i = 0; i < 144; i++) kept += N.keptWhileOriginal(i) ? 1 : 0;
  assert.equal(kept, 69);
  const visible = N.visible(5.49, 1, 0, 0);
  assert.ok(visible.length >= 8 && visible.length <= 9, `about 0.72 s of notes: ${visible.length}`);
  assert.ok(visible.every((n) => n.radius >= 266 && n.radius <= 294));
  const faded = N.visible(5.49, 1, 1, 0);
  assert.ok(faded.every((n) => N.keptWhileOriginal(n.index)));
  // A sharp rise fires once, then waits for the floor; a slow rise never fires.
  const s = { clock: 0, lastBass: 0, floor: 0, armed: true, lastBurst: -Infinity };
  const fired = [];
  const feed = (bass, dt) => { s.clock += dt; fired.push(N.detect(s, bass, 0.5, dt) > 0); };
  feed(0.05, 0.016); feed(0.6, 0.016); feed(0.62, 0.016); feed(0.63, 0.016);
  assert.deepEqual(fired, [false, true, false, false]);
  const slow = { clock: 0, lastBass: 0, floor: 0, armed: true, lastBurst: -Infinity };
  let any = false;
  for (let i = 0; i < 200; i++) { slow.clock += 0.016; any = N.detect(slow, 0.3 * i / 200, 0.5, 0.016) > 0 || any; }
  assert.equal(any, false);
});

// Live bursts on a playing track: the clock follows the score, and the
// track must keep pace with it; each jump starts the bursts afresh.
test('notes: live bursts reset when the track leaves the score clock', () => {
  const player = { playing: true, sourceTime: 0, selected: 'original', loaded: true, sources: { original: { loaded: true } } };
  let bass = 0;
  const audio = { getState: () => ({ ...player }), sample: () => ({ level: 0.5, bass, mid: 0.2, air: 0.1, rim: 0, accent: 0.3 }) };
  const noop = () => {};
  const ctx = new Proxy({ getTransform: () => ({ a: 1, b: 0 }) }, { get: (t, k) => (k in t ? t[k] : noop), set: () => true });
  const document = { currentScript: null, readyState: 'complete', addEventListener() {}, createElement: () => ({ getContext: () => ctx }) };
  const { KestruneNotes: N } = page({ KestruneAudio: audio, document });
  let score = 1;
  // One frame: the score and the track move by their own steps.
  const frame = (scoreStep, trackStep, b) => {
    score += scoreStep; player.sourceTime += trackStep; bass = b;
    N.draw(ctx, TAU * score / 12, 0, 0, 1);
    return N.getStatus(ctx).bursts;
  };
  const kick = () => { for (let i = 0; i < 40; i++) frame(1 / 60, 1 / 60, 0.02); return frame(1 / 60, 1 / 60, 0.9); };
  for (const [what, scoreStep, trackStep, reset] of [
    ['in step', 1 / 60, 1 / 60, false],
    ['a frame late by 0.1 s', 0.1, 0.2, false],
    ['the track 0.22 s ahead of the score', 1 / 60, 0.22 + 1 / 60, true],
    ['the track 0.21 s behind the score', 0.22, 0.01, true],
    ['a seek back', 1 / 60, -0.05, true],
    ['a score step of 0.3 s', 0.3, 0.3, true]
  ]) {
    assert.ok(kick() > 0, `${what}: a kick fires a burst`);
    const left = frame(scoreStep, trackStep, 0.9);
    assert.equal(left === 0, reset, `${what}: ${left} bursts left`);
  }
});

test('radial deploy: segment delays by ring and sector order, ease and arc', () => {
  const { KestruneRadialDeploy: D } = page();
  for (const [ring, sector, delay] of [[0, 0, 0.015], [0, 4, 0.0195], [1, 8, 0.059], [2, 11, 0.1345], [2, 2, 0.0985]]) {
    close(D.segment(ring, sector, 0).delay, delay, 1e-12, `ring ${ring} sector ${sector}`);
  }
  const done = D.segment(2, 11, 0.1345 + 0.465);
  close(done.ease, 1, 1e-12); close(done.arc, 0.442, 1e-12); close(done.twist, 0, 1e-12);
  assert.equal(D.segment(1, 3, 0.01).l, 0, 'not started before its delay');
  close(D.segment(0, 0, 0.015 + 0.465 / 2).ease, 1 - 0.5 ** 4, 1e-12);
  close(Math.abs(D.segment(0, 1, 0.015).twist), 0.13, 1e-12);
});
