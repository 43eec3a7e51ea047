'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const bandsPage = () => loadPage(['site/assets/engine/playback-bands.js']).KestrunePlaybackBands;

function tone(seconds, hz, amp, sr = 44100) {
  const out = new Float32Array(Math.round(seconds * sr));
  for (let i = 0; i < out.length; i++) out[i] = amp * Math.sin(2 * Math.PI * hz * i / sr);
  return out;
}

test('light bands: a loud band is full, silent bands stay dark, the grid follows the rate', async () => {
  const B = bandsPage();
  // 0 dBFS-ish sine at 2.5 kHz: presence is full, the other two are dark.
  const ch = tone(2, 2500, 0.5);
  const rec = await B.analyze([ch, ch], 44100, {});
  assert.equal(rec.frameRate, 44100 / 1103);
  assert.equal(rec.values[0].length, Math.ceil(ch.length / 1103));
  assert.ok(Math.abs(rec.duration - 2) < 1e-9);
  const mid = Math.floor(rec.values[1].length / 2);
  assert.ok(rec.values[1][mid] > 0.999, `presence ${rec.values[1][mid]}`);
  assert.ok(rec.values[0][mid] < 0.01 && rec.values[2][mid] < 0.01, `${rec.values[0][mid]} ${rec.values[2][mid]}`);
  const at = B.sample(rec, 1);
  assert.ok(at.presence > 0.999 && at.lowMid < 0.01 && at.brilliance < 0.01);
  // Outside [0, duration) the shared zero record comes back.
  assert.equal(B.sample(rec, rec.duration), B.zero);
  assert.equal(B.sample(rec, -0.01), B.zero);
  assert.equal(B.sample(null, 1), B.zero);
  assert.ok(Object.isFrozen(B.zero));

  const silent = await B.analyze([new Float32Array(44100)], 44100, {});
  assert.ok(silent.values.every((v) => v.every((x) => x === 0)));
});

test('light mapping is absolute: -54 dB is dark, -14 dB and louder is full', () => {
  const B = bandsPage();
  const frames = 400;
  const level = (db) => [new Float32Array(frames).fill(10 ** (db / 20)), new Float32Array(frames), new Float32Array(frames)];
  const settle = (db) => B.finish(level(db), 40)[0][frames - 1];
  assert.equal(settle(-60), 0);
  assert.equal(settle(-54), 0);
  assert.ok(Math.abs(settle(-14) - 1) < 1e-6);
  assert.ok(Math.abs(settle(-3) - 1) < 1e-6);
  assert.ok(Math.abs(settle(-34) - 0.5) < 1e-6);
});

test('band measurement stops with the light-analysis cancellation', async () => {
  const B = bandsPage();
  const ch = tone(3, 700, 0.3);
  let calls = 0;
  await assert.rejects(B.analyze([ch], 44100, { shouldCancel: () => ++calls > 3 }),
    { name: 'AbortError', message: 'Light analysis cancelled' });
  await assert.rejects(B.analyze([ch], 44100, { signal: { aborted: true } }), { name: 'AbortError' });
});

// Two real windows share one transform (a frame's two channels, or two
// neighbouring frames of one channel); each band must still be the plain
// per-window spectrum power, frame by frame. Reference: a direct DFT.
test('band blocks match a direct transform of each window', () => {
  const B = bandsPage();
  const sr = 8000, size = 512, hop = 200, offset = 100, start = 2;
  let seed = 3;
  const rnd = () => { seed = (seed * 1664525 + 1013904223) >>> 0; return seed / 4294967296 - 0.5; };
  // Level changes from frame to frame so that a frame mix-up shows.
  const signal = (gain) => Float32Array.from({ length: 2000 }, (_, i) => gain(i) * (rnd() + 0.4 * Math.sin(i * 0.9)));
  const left = signal((i) => 0.2 + 0.6 * ((i / hop) % 3) / 3);
  const right = signal((i) => 0.8 - 0.5 * ((i / hop) % 2));
  const reference = (channels, count) => {
    const bands = [[500, 1000], [1500, 4000], [5000, Infinity]].map(([lo, hi]) => [Math.max(1, Math.ceil(lo * size / sr)), Math.min(size / 2, Math.floor(hi * size / sr))]);
    const win = Array.from({ length: size }, (_, n) => 0.5 - 0.5 * Math.cos(2 * Math.PI * n / (size - 1)));
    const winPower = win.reduce((a, w) => a + w * w, 0);
    const out = [[], [], []];
    for (let f = 0; f < count; f++) {
      const from = Math.round((start + f) * hop) - size / 2 - offset;
      const power = [0, 0, 0];
      for (const ch of channels) {
        const x = win.map((w, i) => (from + i >= 0 && from + i < ch.length ? ch[from + i] : 0) * w);
        bands.forEach(([k0, k1], b) => {
          for (let k = k0; k <= k1; k++) {
            let re = 0, im = 0;
            for (let n = 0; n < size; n++) { re += x[n] * Math.cos(2 * Math.PI * k * n / size); im -= x[n] * Math.sin(2 * Math.PI * k * n / size); }
            power[b] += re * re + im * im;
          }
        });
      }
      power.forEach((p, b) => out[b].push(Math.sqrt(2 * p / (size * winPower * channels.length))));
    }
    return out;
  };
  for (const [channels, count] of [[[left], 3], [[left], 4], [[left, right], 3]]) {
    const got = B.block(channels, sr, size, hop, start, count, offset);
    const want = reference(channels, count);
    for (let b = 0; b < 3; b++) {
      for (let f = 0; f < count; f++) {
        assert.ok(Math.abs(got[b][f] - want[b][f]) <= 1e-6 * want[b][f] + 1e-9,
          `${channels.length} ch, band ${b}, frame ${f}: ${got[b][f]} vs ${want[b][f]}`);
      }
    }
  }
});
