'use strict';
// The waveform strip's generated shapes and the readouts' values, as tables.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const page = () => loadPage(['site/src/engine/sonic-analysis.js', 'site/src/engine/track.js']);
const close = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

test('generator is Numerical Recipes\' LCG as value / 2^32', () => {
  const { shapes } = page().KestruneTrack;
  const r = shapes.generator(0);
  let s = 0n;
  for (let i = 0; i < 5; i++) {
    s = (s * 1664525n + 1013904223n) % 4294967296n;
    assert.equal(r(), Number(s) / 4294967296);
  }
});

test('example waveform: 256 records drawn five per sample from seed 1296126804', () => {
  const { shapes } = page().KestruneTrack;
  const ex = shapes.example();
  assert.equal(ex.length, 256);
  assert.ok(Object.isFrozen(ex) && Object.isFrozen(ex[0]));
  let s = 1296126804n;
  const r = () => { s = (s * 1664525n + 1013904223n) % 4294967296n; return Number(s) / 4294967296; };
  for (let i = 0; i < 256; i++) {
    const n = r(), t = r(), b = r(), p = r(); r();
    const u = i / 255;
    const base = 0.46 + 0.19 * Math.sin(2 * Math.PI * u * 3.2 - 0.5) + 0.14 * Math.sin(2 * Math.PI * u * 7.6 + 1.8) + 0.09 * Math.cos(2 * Math.PI * u * 13.3);
    const level = Math.min(1, Math.max(0.075, (base + 0.42 * n ** 2.3) * (0.22 + 0.78 * Math.max(0, Math.sin(Math.PI * u)) ** 0.35)));
    const e = ex[i];
    assert.ok(close(e.u, u) && close(e.edge, Math.max(0, Math.sin(Math.PI * u)) ** 0.22), 'u, edge ' + i);
    assert.ok(close(e.top, level * (0.76 + 0.24 * t)) && close(e.bottom, level * (0.67 + 0.31 * b)), 'top, bottom ' + i);
    assert.ok(close(e.phase, 2 * Math.PI * p), 'phase ' + i);
  }
});

test('loaded waveforms: 256 records with top and bottom, clamped, keeping the example\'s u, edge and phase', () => {
  const { shapes } = page().KestruneTrack;
  const rows = [
    [Array.from({ length: 255 }, () => ({ top: 0.5, bottom: 0.5 })), 'setWaveform requires 256 { top, bottom } samples.'],
    [Array.from({ length: 257 }, () => ({ top: 0.5, bottom: 0.5 })), 'setWaveform requires 256 { top, bottom } samples.'],
    [null, 'setWaveform requires 256 { top, bottom } samples.'],
    [Array.from({ length: 256 }, (_, i) => (i === 7 ? { top: 0.5 } : { top: 0.5, bottom: 0.5 })), 'Each waveform sample must contain top and bottom magnitudes.'],
    [Array.from({ length: 256 }, (_, i) => (i === 9 ? { top: NaN, bottom: 0 } : { top: 0.5, bottom: 0.5 })), 'Each waveform sample must contain top and bottom magnitudes.'],
    [Array.from({ length: 256 }, (_, i) => (i === 3 ? null : { top: 0.5, bottom: 0.5 })), 'Each waveform sample must contain top and bottom magnitudes.']
  ];
  for (const [input, message] of rows) {
    assert.throws(() => shapes.normaliseWaveform(input), (e) => e.name === 'TypeError' && e.message === message, message);
  }
  const ex = shapes.example();
  const got = shapes.normaliseWaveform(Array.from({ length: 256 }, (_, i) => ({ top: i % 3 ? 1.7 : -0.2, bottom: 0.25 })));
  assert.deepEqual([got[0].top, got[1].top, got[0].bottom], [0, 1, 0.25]);
  assert.deepEqual([got[100].u, got[100].edge, got[100].phase], [ex[100].u, ex[100].edge, ex[100].phase]);
});

test('layout per size: pad, usable, middle, scale, stroke width', () => {
  const { shapes } = page().KestruneTrack;
  const rows = [
    // width, height -> pad, usable, middle, scale, stroke (expanded: the stage in full screen)
    [720, 128, 11.52, 696.96, 57.6, 42.24, 0.49 * 696.96 / 255],
    [300, 128, 10, 280, 57.6, 42.24, 0.55],
    [2000, 400, 32, 1936, 180, 54.78, 1.7],
    [2000, 400, 32, 1936, 180, 132, 1.7, 'expanded'],
    [12, 40, 10, 1, 18, 13.2, 0.55]
  ];
  for (const [w, h, pad, usable, middle, scale, stroke, expanded] of rows) {
    const l = shapes.layout(w, h, !!expanded);
    assert.ok(close(l.pad, pad) && close(l.usable, usable) && close(l.middle, middle) && close(l.scale, scale) && close(l.strokeWidth, stroke), `${w}x${h} ${expanded || ''}`);
  }
});

test('geometry: bars, silent bars, markers every 4th lit bar, traces every 4th point and the last', () => {
  const { shapes } = page().KestruneTrack;
  const samples = shapes.normaliseWaveform(Array.from({ length: 256 }, (_, i) => (i < 10 ? { top: 0, bottom: 0 } : { top: 0.5, bottom: 0.25 })));
  const g = shapes.geometry(samples, 720, 128, 2);
  assert.equal(g.bars.length, 256);
  assert.deepEqual([...g.bars.slice(8, 11).map((b) => b.silent)], [true, true, false]);
  assert.ok(close(g.bars[255].x, g.pad + g.usable) && close(g.bars[0].x, g.pad));
  assert.ok(close(g.bars[20].top, g.middle - 0.5 * g.scale) && close(g.bars[20].bottom, g.middle + 0.25 * g.scale));
  assert.deepEqual([...g.markers.slice(0, 3)], [10, 14, 18]);
  assert.equal(g.markers.length, Math.ceil(246 / 4));
  assert.deepEqual([...g.traceIndices.slice(-2)], [252, 255]);
  assert.equal(g.strings.length, 113);
  // The room of a string is the smallest gap to the edges within ±1/112.
  assert.equal(g.strings[0].roomUp, 0);
  assert.ok(close(g.strings[56].roomUp, 0.5 * g.scale) && close(g.strings[56].roomDown, 0.25 * g.scale));
  assert.ok(close(g.strings[56].signal, Math.sqrt(0.375)));
});

test('string weights: fast and rest sets of 33 points each sum to 1 and favour the newest point', () => {
  const { shapes } = page().KestruneTrack;
  const w = shapes.stringWeights();
  assert.equal(w.length, 3);
  for (const band of w) {
    for (const set of [band.fast, band.rest]) {
      assert.equal(set.length, 33);
      assert.ok(close(set.reduce((a, b) => a + b, 0), 1));
      assert.ok(set[32] > set[31] && set[31] > set[0]);
    }
  }
  // bass: span 2.4 s, fast 0.1 s: the point 0.075 s old weighs e^-0.75 of the newest.
  assert.ok(close(w[0].fast[31] / w[0].fast[32], Math.exp(-0.075 / 0.1)));
  assert.ok(close(w[2].rest[31] / w[2].rest[32], Math.exp(-(1.2 / 32) / 0.6)));
});

test('displacement limit and overlay visibility', () => {
  const { shapes } = page().KestruneTrack;
  for (const [d, r, want] of [[3, 10, 3], [6, 10, 6], [10, 10, 8], [-10, 10, -8], [1e9, 10, 10], [5, 0, 0], [5, -2, 0]]) {
    assert.ok(close(shapes.limitDisplacement(d, r), want, 1e-6), `${d} in ${r}`);
  }
  const f = shapes.fade;
  const rows = [
    [{ mode: 'idle', loop: 0.5 }, 1], [{ mode: 'idle', loop: 0 }, 0], [{ mode: 'idle', loop: 0.25 }, 0.5],
    [{ mode: 'active', loop: 0.0175 }, f(0.5)], [{ mode: 'active', loop: 0.5 }, 1], [{ mode: 'active', loop: 0.99, hasAudio: true }, 1],
    [{ mode: 'master', loop: 0.0175, share: 1 }, f(0.5)], [{ mode: 'original', loop: 0.25, share: 0 }, 0.5],
    [{ mode: 'active', processing: true, demo: true, elapsed: 0.25, duration: 36 }, f(0.5)],
    [{ mode: 'active', processing: true, demo: true, elapsed: 36.25, duration: 36 }, f(0.5)],
    [{ mode: 'active', processing: true, demo: true, elapsed: 18, duration: 36 }, 1],
    [{ mode: 'active', processing: true, demo: false, elapsed: 0, duration: 36 }, 1]
  ];
  for (const [o, want] of rows) assert.ok(close(shapes.overlayVisibility({ share: 0, ...o }), want, 1e-9), JSON.stringify(o));
  assert.deepEqual([f(0), f(0.5), f(1)], [0, 0.5, 1]);
});

test('strengths: nothing drawn for strings in idle or without a level; the front only in active', () => {
  const { shapes } = page().KestruneTrack;
  const music = { level: 0.5, bass: 0.5, mid: 0.5, air: 0.5, accent: 0.5 };
  const base = { visibility: 1, music, share: 0, energy: 1, response: 0.5, activation: 0, flash: 0, reacting: true, stringLevel: 0.4, reducedMotion: false };
  const idle = shapes.strengths({ ...base, mode: 'idle' });
  assert.deepEqual([idle.front, idle.ribbon, idle.bodyPulse, idle.masterPlayedGlow], [0, 0, 0, 0]);
  const active = shapes.strengths({ ...base, mode: 'active' });
  assert.ok(close(active.front, 0.72 + 0.68 * 0.5 + 0.28 * 0.5));
  assert.ok(close(active.ribbon, 0.7));
  const master = shapes.strengths({ ...base, mode: 'master', share: 1 });
  assert.equal(master.front, 0);
  assert.ok(close(master.masterPlayedGlow, 0.62 + 0.26 + 0.15));
  assert.ok(close(master.bodyPulse, 0.05 + 0.21));
  assert.equal(shapes.strengths({ ...base, mode: 'master', stringLevel: 0 }).ribbon, 0);
  assert.equal(shapes.strengths({ ...base, mode: 'master', reacting: false }).ribbon, 0);
  assert.equal(shapes.strengths({ ...base, mode: 'master', reducedMotion: true }).bodyPulse, 0);
});

test('readout values; what cannot be measured reads −∞, never NaN', () => {
  const S = page().KestruneSonicAnalysis;
  const silent = { meters: { level: 0, bass: 0, mid: 0, air: 0 }, envelope: { left: 0, right: 0, width: 0, accent: 0 }, peak: 0, rmsDbFS: -Infinity };
  const music = { meters: { level: 0.25, bass: 0.5, mid: 0.1, air: 0.01 }, envelope: { left: 0.3, right: 0.1, width: 0.42, accent: 0.2 }, peak: 0.5, rmsDbFS: -14.04, channels: 2, goal: -14, character: 'Warm', time: 75, duration: 201 };
  const rows = [
    ['BAL', silent, 'BAL \u2212\u221e'], ['CREST', silent, '\u2212\u221e'], ['PEAK', silent, '\u2212\u221e'],
    ['LEVEL', silent, '\u2212\u221e'], ['RMS', silent, '\u2212\u221e'], ['BASS', silent, '\u2212\u221e'],
    ['CREST', { ...music, meters: { ...music.meters, level: 0 } }, '\u2212\u221e'],
    ['TIME', silent, '\u2212\u221e'], ['CH', silent, '\u2212\u221e'], ['TARGET', silent, '\u2212\u221e'], ['CHARACTER', silent, '\u2212\u221e'],
    ['BAL', music, 'BAL 75 / 25'], ['BAL', { ...music, envelope: { left: 1, right: 2 } }, 'BAL 33 / 67'],
    ['CREST', music, '6.0'], ['PEAK', music, '\u22126.0'], ['LEVEL', music, '\u221212.0'], ['BASS', music, '\u22126.0'],
    ['AIR', music, '\u221240.0'], ['RMS', music, '\u221214.0'], ['WIDTH', music, '42'], ['TRANSIENT', music, '20'],
    ['TIME', music, '1:15 / 3:21'], ['CH', music, '2 CH'], ['TARGET', music, '\u221214'], ['CHARACTER', music, 'WARM']
  ];
  for (const [label, inputs, text] of rows) {
    const r = S.reading(label, inputs);
    assert.equal(r.text, text, `${label} ${JSON.stringify(inputs.meters)}`);
    assert.ok(!/NaN|Infinity/.test(r.text));
  }
  assert.deepEqual([S.reading('CREST', music).span, S.reading('WIDTH', music).span, S.reading('BASS', music).span, S.reading('TARGET', music).span], [5, 20, 6, 4]);
});

test('readout labels by pacer kind and progress, and lanes by width', () => {
  const S = page().KestruneSonicAnalysis;
  const rows = [
    ['analyze', 0, 0, 0, 'PEAK'], ['analyze', 0, 1, 0, 'RMS'], ['analyze', 0, 2, 1, 'PEAK'],
    ['analyze', 0.2, 1, 0, 'BAL'], ['analyze', 0.999, 2, 0, 'RMS'], ['analyze', 1, 0, 0, 'TIME'],
    ['master', 0, 0, 0, 'RMS'], ['master', 0.5, 1, 0, 'PEAK'], ['master', 0.85, 0, 1, 'CHARACTER'],
    [null, 0.5, 0, 7, 'BASS'], [null, 0.5, 1, 7, 'MID'], [null, 0.5, 2, 7, 'AIR']
  ];
  for (const [kind, progress, lane, event, label] of rows) assert.equal(S.labelFor(kind, progress, lane, event), label, `${kind} ${progress} ${lane} ${event}`);
  assert.deepEqual([S.laneCount(119), S.laneCount(299), S.laneCount(300)], [2, 2, 3]);
  assert.ok(close(S.hash(0), (43758.5453 * Math.sin(78.233)) % 1 + (Math.sin(78.233) < 0 ? 1 : 0)));
});
