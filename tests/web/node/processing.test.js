'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

// A page with a hand-driven clock, a memory local storage and an optional
// loaded original of the given duration.
function pacerPage({ stored, trackSeconds } = {}) {
  const clock = { ms: 1000 };
  const store = new Map();
  if (stored !== undefined) store.set('kestrune-processing-times', typeof stored === 'string' ? stored : JSON.stringify(stored));
  const page = loadPage(['site/src/base/config.js', 'site/src/engine/processing.js', 'site/src/engine/processing-motion.js'], {
    performance: { now: () => clock.ms },
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => { store.set(k, String(v)); }
    },
    KestruneAudio: { getAnalysis: (id) => (id === 'original' && trackSeconds ? { duration: trackSeconds } : null) }
  });
  const run = (seconds, step = 0.05) => {
    for (let t = 0; t < seconds - 1e-9; t += step) { clock.ms += step * 1000; page.KestruneProcessing.advance(step); }
  };
  const times = () => JSON.parse(store.get('kestrune-processing-times') || '[]');
  return { page, P: page.KestruneProcessing, clock, run, times };
}

const LIVE_MASTER = { demo: false, loop: false, kind: 'master', duration: 36 };

test('expected totals come from the configuration, then from this browser\'s own timings', () => {
  assert.equal((() => { const { P } = pacerPage(); P.enter(LIVE_MASTER); return P.expectedSeconds(); })(), 60);
  // Runs of 30 s on a 3-minute track: a 6-minute track expects twice that.
  const runs = [1, 2, 3].map(() => ({ kind: 'master', seconds: 30, audio: 180, after: 2 }));
  const { P } = pacerPage({ stored: runs, trackSeconds: 360 });
  P.enter(LIVE_MASTER);
  assert.equal(P.expectedSeconds(), 60);
  // Unreadable or foreign storage counts as empty.
  for (const stored of ['{not json', '{"kind":"master"}']) {
    const p = pacerPage({ stored }).P;
    p.enter(LIVE_MASTER);
    assert.equal(p.expectedSeconds(), 60, stored);
  }
});

test('reports stuck at 0.12 creep on to 0.95; steady reports are never overtaken', () => {
  const stuck = pacerPage();
  stuck.P.enter(LIVE_MASTER);
  stuck.P.setProgress(0.12);
  stuck.run(5);
  const early = stuck.P.getState().progress;
  stuck.run(400, 0.5);
  const late = stuck.P.getState().progress;
  assert.ok(late > early && late > 0.9 && late <= 0.95 + 1e-9, `${early} -> ${late}`);

  const steady = pacerPage();
  steady.P.enter(LIVE_MASTER);
  let maxAhead = -1;
  for (let s = 1; s <= 50; s++) {
    steady.run(1);
    const report = s / 60;
    steady.P.setProgress(report);
    steady.run(0.5);
    maxAhead = Math.max(maxAhead, steady.P.getState().progress - report);
  }
  assert.ok(maxAhead <= 1e-9, `ran ahead by ${maxAhead}`);
  assert.throws(() => steady.P.setProgress(NaN), { name: 'TypeError', message: 'Progress must be finite.' });
});

test('a result after 10 s is held until 27 s, and finishing records the run', () => {
  const { P, run, times } = pacerPage({ trackSeconds: 200 });
  P.enter(LIVE_MASTER);
  P.setProgress(0.5);
  run(10);
  P.engineDone();
  assert.ok(Math.abs(P.holdSeconds() - 17) < 1e-6, String(P.holdSeconds()));
  run(17);
  assert.ok(P.holdSeconds() < 1e-6);
  P.finish();
  assert.equal(P.holdSeconds(), 0);
  run(1);
  assert.equal(P.getState().progress, 1);
  assert.equal(P.getState().complete, true);
  const saved = times();
  assert.equal(saved.length, 1);
  assert.deepEqual(saved[0], { kind: 'master', seconds: 27, audio: 200, after: 17 });
  // The list keeps its last 20 records.
  for (let i = 0; i < 25; i++) { P.enter(LIVE_MASTER); P.setProgress(0.5); run(1); P.finish(); }
  assert.equal(times().length, 20);
});

test('a finite demo runs on its own clock and maps progress into the track', () => {
  const { P, run } = pacerPage({ trackSeconds: 120 });
  P.enter({ demo: true, loop: false, duration: 36 });
  run(18);
  const s = P.getState();
  assert.ok(Math.abs(s.progress - 0.5) < 1e-6);
  assert.ok(Math.abs(s.sourceTime - 60) < 1e-3);
  assert.equal(s.sourceDuration, 120);
  assert.ok(Math.abs(s.speed - 120 / 36) < 1e-9);
  P.finish();
  assert.equal(P.getState().progress, 1);
  // Without a track the virtual source lasts 180 s.
  const bare = pacerPage().P;
  bare.enter({});
  assert.equal(bare.getState().sourceDuration, 180);
  assert.equal(bare.getState().hasSource, false);
});

test('motion smoothing keeps one object per key and restarts on a new run or a clock jump', () => {
  const { page, P, run } = pacerPage();
  const M = page.KestruneProcessingMotion;
  const idle = { level: 0.4 };
  assert.equal(M.sample('core', idle, P.getState()), idle);
  P.enter({ demo: true, loop: false, duration: 36 });
  run(0.1);
  const first = M.sample('core', { level: 1, bass: 0.5 }, P.getState());
  assert.equal(first.level, 1);
  run(0.1);
  const second = M.sample('core', { level: 0, bass: 0.5 }, P.getState());
  assert.equal(second, first);
  assert.ok(Math.abs(second.level - Math.exp(-0.1 / 0.3)) < 1e-6, String(second.level));
  run(1);
  assert.equal(M.sample('core', { level: 0.2 }, P.getState()).level, 0.2);
  const wave = M.waveform('scan', new Float32Array(64).fill(0.5), P.getState());
  assert.equal(wave.length, 64);
  assert.equal(wave[10], 0.5);
  P.enter({ demo: true, loop: false, duration: 36 });
  run(0.05);
  assert.equal(M.waveform('scan', new Float32Array(64).fill(0.25), P.getState())[10], 0.25);
});
