'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const Audio = loadPage(['site/src/base/asset-urls.js', 'site/assets/engine/audio-reactivity.js']).KestruneAudio;
const SR = 48000;

function buffer(seconds, fn, sr = SR) {
  const n = Math.round(seconds * sr);
  const a = new Float32Array(n);
  for (let i = 0; i < n; i++) a[i] = fn(i / sr, i);
  return a;
}
const sine = (f, amp = 0.5) => (t) => amp * Math.sin(2 * Math.PI * f * t);

// Small deterministic noise source so results never depend on Math.random.
function noise(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296 * 2 - 1;
  };
}

function allZero(arr) {
  for (let i = 0; i < arr.length; i++) if (arr[i] !== 0) return false;
  return true;
}

test('silence: zero envelopes and peaks, no loudness, silent preview', async () => {
  const a = await Audio.analyzeChannels([new Float32Array(SR * 2), new Float32Array(SR * 2)], SR);
  for (const k of Audio.CHANNELS) assert.ok(allZero(a.envelopes[k]), k);
  assert.ok(allZero(a.peaks));
  assert.equal(a.metrics.rmsDbFS, null);
  assert.equal(a.metrics.profile.loudness, null);
  assert.equal(a.metrics.profile.peakDb, null);
  assert.equal(a.frameRate, 60);
  assert.equal(a.envelopes.level.length, 120);
  assert.equal(a.peakRate, 250);
  const long = { duration: 60, frameRate: 60, meters: { level: new Float32Array(3600), bass: new Float32Array(3600) } };
  assert.deepEqual({ ...Audio.choosePreview(long) }, { start: 0, end: 40, duration: 40, cueTime: 0, method: 'silence' });
});

test('mono: right follows left, no width', async () => {
  const a = await Audio.analyzeChannels([buffer(3, sine(440))], SR);
  assert.equal(a.channelsAnalyzed, 1);
  assert.equal(a.metrics.channels, 1);
  assert.equal(a.metrics.rmsRight, a.metrics.rmsLeft);
  assert.equal(a.metrics.width, 0);
  assert.equal(a.metrics.profile.widthSpread, 0);
  assert.ok(allZero(a.envelopes.width));
  assert.deepEqual(Array.from(a.envelopes.left), Array.from(a.envelopes.right));
  assert.ok(Math.abs(a.metrics.rms - 0.5 / Math.SQRT2) < 1e-3);
});

test('more than two channels: only the first two are measured', async () => {
  const l = buffer(2, sine(200)), r = buffer(2, sine(300, 0.3));
  const third = buffer(2, sine(5000, 0.9));
  const three = await Audio.analyzeChannels([l, r, third], SR);
  const two = await Audio.analyzeChannels([l, r], SR);
  assert.equal(three.channelsAnalyzed, 2);
  assert.equal(three.metrics.peak, two.metrics.peak);
  assert.deepEqual(Array.from(three.meters.level), Array.from(two.meters.level));
});

test('sines land in their band', async () => {
  const cases = [
    { f: 60, band: 'bassShare' },
    { f: 1000, band: 'midShare' },
    { f: 9000, band: 'airShare' }
  ];
  for (const c of cases) {
    const s = buffer(4, sine(c.f));
    const a = await Audio.analyzeChannels([s, s], SR, { includeKickDiagnostics: false });
    assert.ok(a.metrics.profile[c.band] > 0.8, `${c.f} Hz: ${c.band} = ${a.metrics.profile[c.band]}`);
  }
});

test('stereo width: L=R is 0, L=-R is 1, independent noise near 0.707', async () => {
  const s = buffer(3, sine(500));
  const neg = s.map((v) => -v);
  const nl = noise(1), nr = noise(2);
  const cases = [
    { l: s, r: s, width: 0, tol: 1e-6 },
    { l: s, r: neg, width: 1, tol: 1e-6 },
    { l: buffer(3, () => 0.3 * nl()), r: buffer(3, () => 0.3 * nr()), width: Math.SQRT1_2, tol: 0.02 }
  ];
  for (const c of cases) {
    const a = await Audio.analyzeChannels([c.l, c.r], SR, { includeKickDiagnostics: false });
    assert.ok(Math.abs(a.metrics.width - c.width) <= c.tol, `width ${a.metrics.width} vs ${c.width}`);
    assert.equal(a.metrics.profile.width, a.metrics.width);
  }
});

test('a click lands in its peak bin and nowhere else', async () => {
  const n = SR; // 1 s
  const click = new Float32Array(n);
  const at = 12345;
  click[at] = -0.75;
  const a = await Audio.analyzeChannels([click], SR, { includeKickDiagnostics: false });
  const bin = Math.floor(at / Math.ceil(SR * 0.004));
  assert.equal(a.peaks[bin], 0.75);
  let others = 0;
  a.peaks.forEach((v, i) => { if (i !== bin && v !== 0) others++; });
  assert.equal(others, 0);
  const ov = Math.floor(at / n * 256);
  assert.equal(a.waveform[ov].bottom, 0.75);
  assert.equal(a.waveform[ov].top, 0);
  assert.equal(a.metrics.peak, 0.75);
});

// The measuring settles peak bins and overview points once per run of
// samples, not per sample. Rising ramps put each bin's largest value on its
// last sample, so a run split one sample early or late shows at once;
// lengths that are not multiples of 256 (and one shorter than 256) leave
// uneven and empty overview points.
test('peak bins and overview points end exactly where their samples do', async () => {
  for (const [n, sr] of [[100, 8000], [48000 * 2 + 37, SR], [44100 * 3 + 5, 44100]]) {
    const up = new Float32Array(n), down = new Float32Array(n);
    for (let i = 0; i < n; i++) { up[i] = 0.05 + 0.9 * i / n; down[i] = -0.04 - 0.8 * i / n; }
    const a = await Audio.analyzeChannels([up, down], sr, { includeKickDiagnostics: false });
    const top = new Array(256).fill(0), bottom = new Array(256).fill(0);
    const bin = Math.ceil(sr * 0.004), peaks = new Array(Math.ceil(n / bin)).fill(0);
    for (let i = 0; i < n; i++) {
      const p = Math.min(255, Math.floor(i / n * 256));
      top[p] = Math.max(top[p], up[i]);
      bottom[p] = Math.max(bottom[p], -down[i]);
      peaks[Math.floor(i / bin)] = Math.max(peaks[Math.floor(i / bin)], up[i], -down[i]);
    }
    assert.deepEqual(Array.from(a.waveform, (w) => w.top), top, `top, ${n} samples`);
    assert.deepEqual(Array.from(a.waveform, (w) => w.bottom), bottom, `bottom, ${n} samples`);
    assert.deepEqual(Array.from(a.peaks), peaks.map(Math.fround), `peaks, ${n} samples`);
  }
});

test('non-finite and out-of-range samples are cleaned', async () => {
  const s = new Float32Array(4800);
  s[10] = NaN; s[20] = Infinity; s[30] = 4;
  const a = await Audio.analyzeChannels([s], SR, { includeKickDiagnostics: false });
  assert.equal(a.metrics.peak, 1);
  assert.ok(Number.isFinite(a.metrics.rms));
});

// A kick: a 55 Hz body with a fast pitch drop and exponential decay.
function kickAt(t, start) {
  const u = t - start;
  if (u < 0 || u > 0.3) return 0;
  const phase = 2 * Math.PI * (55 * u + 60 * (1 - Math.exp(-u * 30)) / 30);
  return 0.9 * Math.exp(-u * 18) * Math.sin(phase);
}

function kicks(seconds, times) {
  return buffer(seconds, (t) => {
    let v = 0;
    for (const s of times) v += kickAt(t, s);
    return v;
  });
}

function assertOnsets(found, expected, duration) {
  for (const e of found) {
    assert.ok(Number.isFinite(e.time) && Number.isFinite(e.strength) && Number.isFinite(e.duration), JSON.stringify(e));
    assert.ok(e.strength >= 0 && e.strength <= 1);
    assert.ok(e.duration >= 0 && e.time + e.duration <= duration + 1e-9);
  }
  const times = found.map((e) => e.time);
  for (const t of expected) {
    assert.ok(times.some((x) => Math.abs(x - t) <= 0.04), `no onset near ${t}: ${times.join(', ')}`);
  }
  assert.equal(found.length, expected.length, `onsets ${times.join(', ')}`);
}

test('kick onsets on synthetic bursts, including t=0 and the very end', async () => {
  const cases = [
    { name: 'steady bursts', seconds: 4, times: [0.5, 1.0, 1.5, 2.0, 2.5, 3.0] },
    { name: 'hit at t=0', seconds: 2.5, times: [0, 0.5, 1.0, 1.5] },
    { name: 'hit at the very end', seconds: 2.06, times: [0.5, 1.0, 1.5, 2.0] }
  ];
  for (const c of cases) {
    const s = kicks(c.seconds, c.times);
    const a = await Audio.analyzeChannels([s, s], SR);
    assert.equal(a.kickDiagnostics, true);
    assertOnsets(a.bassOnsets, c.times, a.duration);
  }
});

test('kick windows never read outside a very short track', async () => {
  for (const seconds of [0.05, 0.12, 0.25]) {
    const s = kicks(seconds, [0]);
    const a = await Audio.analyzeChannels([s], SR);
    for (const e of a.bassOnsets) {
      assert.ok(Number.isFinite(e.time) && Number.isFinite(e.strength) && Number.isFinite(e.duration));
    }
  }
});

test('a constant sine from t=0 gives no initial kick; kick diagnostics off gives none', async () => {
  const s = buffer(3, sine(60, 0.8));
  const a = await Audio.analyzeChannels([s], SR);
  assert.ok(!a.bassOnsets.some((e) => e.time < 0.1), JSON.stringify(a.bassOnsets));
  const k = kicks(3, [0.5, 1.0]);
  const off = await Audio.analyzeChannels([k], SR, { includeKickDiagnostics: false });
  assert.equal(off.kickDiagnostics, false);
  assert.deepEqual(Array.from(off.bassOnsets), []);
});

test('sliced reading gives the same record; bad slices are refused', async () => {
  const nl = noise(7);
  const l = buffer(5, (t) => sine(80)(t) * 0.5 + 0.1 * nl()), r = buffer(5, sine(700, 0.4));
  const direct = await Audio.analyzeChannels([l, r], SR);
  const requests = [];
  const sliced = await Audio.analyzeChannels([{ length: l.length }, { length: r.length }], SR, {
    readChunk: async (s, e) => {
      requests.push([s, e]);
      return [l.slice(s, e), r.slice(s, e)];
    }
  });
  assert.deepEqual(JSON.parse(JSON.stringify(sliced, typed)), JSON.parse(JSON.stringify(direct, typed)));
  const frameSize = SR / 60;
  for (const [s, e] of requests) {
    assert.equal(s % frameSize, 0);
    assert.ok((e - s) * 2 * 4 <= Audio.MAX_ANALYSIS_CHUNK_BYTES);
  }
  assert.equal(requests[requests.length - 1][1], l.length);
  await assert.rejects(Audio.analyzeChannels([{ length: 4800 }], SR, { readChunk: async (s, e) => [new Float32Array(e - s - 1)] }),
    { message: 'The file contains no readable audio.' });
});

function typed(key, value) {
  return ArrayBuffer.isView(value) ? Array.from(value) : value;
}

test('input checks', async () => {
  const cases = [
    { args: [[], SR], message: 'The file contains no readable audio.' },
    { args: [[new Float32Array(10)], 0], message: 'The file contains no readable audio.' },
    { args: [[new Float32Array(0)], SR], message: 'The file contains no readable audio.' },
    { args: [[{ length: 1200 * 8000 + 1 }], 8000, { readChunk: async () => [] }], message: 'Choose a track no longer than 20 minutes.' }
  ];
  for (const c of cases) await assert.rejects(Audio.analyzeChannels(...c.args), { message: c.message });
  const exact = await Audio.analyzeChannels([{ length: 1200 * 10 }], 10, { readChunk: async (s, e) => [new Float32Array(e - s)] });
  assert.equal(exact.duration, 1200);
});

test('cancel test aborts with the cancellation error', async () => {
  await assert.rejects(Audio.analyzeChannels([buffer(1, sine(100))], SR, { shouldCancel: () => true }),
    { name: 'AbortError', message: 'Audio loading was cancelled.' });
});

function meterAnalysis(duration, levelAt) {
  const frames = Math.ceil(duration * 60);
  const level = new Float32Array(frames), bass = new Float32Array(frames);
  for (let f = 0; f < frames; f++) { level[f] = levelAt(f / 60); bass[f] = level[f] / 2; }
  return { duration, frameRate: 60, meters: { level, bass } };
}

test('preview chooser boundaries', () => {
  const cases = [
    { name: 'exactly 40 s', a: meterAnalysis(40, () => 0.3), expect: { start: 0, end: 40, duration: 40, cueTime: 0, method: 'short-track' } },
    { name: 'short', a: meterAnalysis(12.5, () => 0.3), expect: { start: 0, end: 12.5, duration: 12.5, cueTime: 0, method: 'short-track' } },
    { name: 'entry at 20 s', a: meterAnalysis(90, (t) => (t < 20 ? 0.05 : 0.5)), expect: { start: 15, end: 55, duration: 40, cueTime: 20, method: 'energy-entry' } },
    { name: 'steady track', a: meterAnalysis(40.5, () => 0.3), expect: { start: 0, end: 40, duration: 40, cueTime: 5, method: 'sustained-section' } },
    { name: 'late entry clips to the end', a: meterAnalysis(60, (t) => (t < 50 ? 0.05 : 0.5)), expect: { start: 20, end: 60, duration: 40, cueTime: 50, method: 'energy-entry' } }
  ];
  for (const c of cases) assert.deepEqual({ ...Audio.choosePreview(c.a) }, c.expect, c.name);
});

test('loudness profile of a steady sine and a short track', async () => {
  const s = buffer(6, sine(1000, 0.5));
  const a = await Audio.analyzeChannels([s, s], SR, { includeKickDiagnostics: false });
  const expected = 20 * Math.log10(0.5 / Math.SQRT2);
  assert.ok(Math.abs(a.metrics.profile.loudness - expected) < 0.05, `${a.metrics.profile.loudness}`);
  assert.ok(Math.abs(a.metrics.profile.crest - 3.0103) < 0.05);
  assert.ok(Math.abs(a.metrics.profile.range) < 1e-9);
  const short = await Audio.analyzeChannels([buffer(1, sine(1000, 0.5))], SR, { includeKickDiagnostics: false });
  assert.ok(Math.abs(short.metrics.profile.loudness - short.metrics.rmsDbFS) < 1e-9);
});
