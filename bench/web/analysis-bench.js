#!/usr/bin/env node
/*
 * Analysis speed of the page's audio engine against ffmpeg's loudness meter.
 *
 * Run from the repository root (needs node_modules from tools/web-setup.sh,
 * /usr/bin/chromium and ffmpeg):
 *
 *   tools/web-setup.sh && node bench/web/analysis-bench.js
 *
 * It generates a 9-minute 44.1 kHz stereo 16-bit WAV (kick pattern, tones and
 * noise), loads it into the built site in headless Chromium through
 * KestruneAudio.load (worker path: decode, then the measuring in the
 * analysis worker alongside the playback bands in theirs), and times
 * `ffmpeg -af ebur128=peak=true` on the same file. It prints the load's
 * steps (the engine's performance marks), the browser's decoder alone on
 * the same bytes for comparison, and each against ffmpeg as a ratio. Not run
 * by the tests.
 */
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { buildSite, storedFiles, startServer, launch } = require('../../tests/web/browser/rig');

const SECONDS = 540;

function makeTrack(file) {
  execFileSync('ffmpeg', ['-hide_banner', '-nostdin', '-y', '-loglevel', 'error',
    '-f', 'lavfi', '-i', `sine=frequency=55:sample_rate=44100:duration=${SECONDS}`,
    '-f', 'lavfi', '-i', `sine=frequency=660:sample_rate=44100:duration=${SECONDS}`,
    '-f', 'lavfi', '-i', `anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=${SECONDS}`,
    '-filter_complex',
    "[0]volume='0.9*exp(-16*mod(t,0.5))':eval=frame[k];[1]volume=0.3[t];[k][t][2]amix=inputs=3:normalize=0,aformat=channel_layouts=stereo",
    '-ar', '44100', '-ac', '2', '-c:a', 'pcm_s16le', file]);
}

function timeFfmpeg(file) {
  const t0 = process.hrtime.bigint();
  execFileSync('ffmpeg', ['-hide_banner', '-nostdin', '-nostats', '-i', file, '-af', 'ebur128=peak=true', '-f', 'null', '-'],
    { stdio: ['ignore', 'ignore', 'ignore'] });
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-bench-'));
  let srv = null, browser = null;
  try {
    const track = path.join(work, 'track.wav');
    makeTrack(track);
    const site = path.join(work, 'site-out');
    buildSite(site);
    const files = storedFiles(site);
    files.set('index.html', path.join(__dirname, '..', '..', 'tests', 'web', 'browser', 'fixture.html'));
    files.set('bench/track.wav', track);
    srv = await startServer(files);
    browser = await launch();
    const page = await browser.context.newPage();
    await page.goto(`${srv.base}/index.html`);
    const r = await page.evaluate(async () => {
      const bytes = await (await fetch('/bench/track.wav')).arrayBuffer();
      const file = new File([bytes], 'track.wav', { type: 'audio/wav' });
      // The load starts two workers of its own: the measuring one (this
      // script) and the playback bands'. Only the measuring one is counted.
      const workers = [];
      const RealWorker = window.Worker;
      window.Worker = function (url) { workers.push(String(url)); return new RealWorker(url); };
      // The browser's decoder alone, for comparison: on a context at the
      // device's rate (which resamples a file of another rate) and on one at
      // the file's own rate.
      const timeDecoder = async (options) => {
        const ctx = new AudioContext(options);
        const d0 = performance.now();
        await ctx.decodeAudioData(bytes.slice(0));
        const s = (performance.now() - d0) / 1000;
        const rate = ctx.sampleRate;
        await ctx.close();
        return { s, rate };
      };
      const deviceDecode = await timeDecoder();
      const ownDecode = await timeDecoder({ sampleRate: 44100 });
      performance.clearMarks();
      const t0 = performance.now();
      const loaded = await KestruneAudio.load(file, 'original', { includeKickDiagnostics: true });
      const total = (performance.now() - t0) / 1000;
      const at = (name) => {
        const m = performance.getEntriesByName('audio ' + name, 'mark')[0];
        return m ? (m.startTime - t0) / 1000 : NaN;
      };
      const steps = ['bytes read', 'decoded', 'measured', 'light bands', 'committed'].map((n) => [n, at(n)]);
      const measuring = workers.filter((u) => /audio-reactivity\.js/.test(u)).length;
      return { deviceDecode, ownDecode, total, steps, duration: loaded.duration, measuring, workers };
    });
    if (r.measuring !== 1) throw new Error('the analysis did not run in one worker: ' + r.workers.join(', '));
    const ffmpeg = timeFfmpeg(track);
    const step = Object.fromEntries(r.steps);
    const decode = step.decoded - step['bytes read'];
    const analysis = step.measured - step.decoded;
    console.log(`track: ${r.duration.toFixed(1)} s, 44.1 kHz stereo WAV (${(fs.statSync(track).size / 1048576).toFixed(1)} MiB); load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
    console.log(`page load (decode + worker analysis): ${r.total.toFixed(3)} s`);
    for (const [name, t] of r.steps) console.log(`  step ${name.padEnd(12)} at ${t.toFixed(3)} s`);
    console.log(`  decode in the load: ${decode.toFixed(3)} s`);
    console.log(`  analysis in the worker: ${analysis.toFixed(3)} s`);
    console.log(`the browser's decoder alone: ${r.deviceDecode.s.toFixed(3)} s at the device's ${r.deviceDecode.rate} Hz, ` +
      `${r.ownDecode.s.toFixed(3)} s at the file's ${r.ownDecode.rate} Hz`);
    console.log(`ffmpeg -af ebur128=peak=true: ${ffmpeg.toFixed(3)} s`);
    console.log(`ratio decode in the load / ffmpeg: ${(decode / ffmpeg).toFixed(2)}`);
    console.log(`ratio decoder alone / ffmpeg: ${(r.ownDecode.s / ffmpeg).toFixed(2)}`);
    console.log(`ratio analysis / ffmpeg: ${(analysis / ffmpeg).toFixed(2)}`);
    console.log(`ratio page load / ffmpeg: ${(r.total / ffmpeg).toFixed(2)}`);
  } finally {
    if (browser) await browser.close();
    if (srv) await srv.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
