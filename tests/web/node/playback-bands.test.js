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
