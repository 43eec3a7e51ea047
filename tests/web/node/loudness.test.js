'use strict';
// The studio's loudness figure is an approximation: 3 s blocks, a relative
// -20 dB gate, no frequency weighting, and the mean power of the channels
// rather than their sum. Against ffmpeg's ebur128 integrated loudness on the
// same file it therefore reads 10*log10(channels) dB lower (+3.01 dB offset
// for stereo, 0 for mono) on a 1 kHz programme, where the K-weighting gain
// and the -0.691 dB calibration cancel. Other spectra add the K-weighting
// difference on top, which is why the figure is labelled approximate.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
const { loadPage } = require('./load');
const { readWav } = require('./wav');
const { requireProgram } = require('../required-program');

const Audio = loadPage(['site/assets/engine/audio-reactivity.js']).KestruneAudio;

function ffmpeg(args) {
  return execFileSync(requireProgram('ffmpeg', 'ffmpeg'), ['-hide_banner', '-nostdin', '-y', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 });
}

function integrated(file) {
  const r = spawnSync(requireProgram('ffmpeg', 'ffmpeg'), ['-hide_banner', '-nostdin', '-nostats', '-i', file, '-af', 'ebur128', '-f', 'null', '-'],
    { encoding: 'utf8', timeout: 60000 });
  const m = [...r.stderr.matchAll(/I:\s+(-?[\d.]+) LUFS/g)];
  if (!m.length) throw new Error(`no integrated loudness in ffmpeg output:\n${r.stderr.slice(-2000)}`);
  return Number(m[m.length - 1][1]);
}

test('loudness figure against ffmpeg ebur128', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-loud-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    { name: 'stereo 1 kHz', channels: 2, filter: 'sine=frequency=1000:sample_rate=48000:duration=12', af: 'volume=3' },
    { name: 'mono 1 kHz', channels: 1, filter: 'sine=frequency=1000:sample_rate=44100:duration=12', af: 'volume=0.8' },
    { name: 'stereo 1 kHz with a 6 dB step', channels: 2, filter: 'sine=frequency=1000:sample_rate=48000:duration=20',
      af: "volume='if(lt(t,10),4,2)':eval=frame" }
  ];
  for (const c of cases) {
    const file = path.join(dir, c.name.replace(/\W+/g, '-') + '.wav');
    ffmpeg(['-f', 'lavfi', '-i', c.filter, '-af', c.af, '-ac', String(c.channels), '-c:a', 'pcm_f32le', file]);
    const wav = readWav(file);
    const a = await Audio.analyzeChannels(wav.channels, wav.sampleRate, { includeKickDiagnostics: false });
    const ours = a.metrics.profile.loudness;
    const reference = integrated(file);
    const offset = 10 * Math.log10(c.channels);
    if (process.env.KESTRUNE_VERBOSE) console.log(c.name, ours, reference);
    assert.ok(Math.abs(ours + offset - reference) <= 0.3,
      `${c.name}: ours ${ours.toFixed(2)} + ${offset.toFixed(2)} vs ebur128 ${reference}`);
  }
});
