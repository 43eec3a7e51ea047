#!/usr/bin/env node
/*
 * The plug-in editor's memory over five analyses in a row, in the real
 * plug-in: the WebKit web process's resident memory after each report, as a
 * ratio to the first, against the anchor of 1.15 after the fifth.
 *
 * Run from the repository root after a build (needs xvfb-run, zenity and
 * ffmpeg; the built test host, bundle and stand-in service in the build
 * folder):
 *
 *   node bench/plugin/plugin-memory-bench.js [--build build/release] [--analyses 5] [--keep DIR]
 *       [--formats wav,mp3,flac,wav24,mp3] [--lengths S,S,...] [--captures] [--settle S] [--smaps DIR]
 *       [--restore N]
 *
 * It writes five music-like stereo files of 3:05 to 5:00 (a kick pattern, a
 * bass line, a chord and pink noise, each with its own seed), in turn a
 * 16-bit WAV, an MP3, a FLAC, a 24-bit 48 kHz WAV and an MP3 as a person's
 * mixes come (`--formats` picks others: compressed files go through the
 * browser's decoder, WAVs through the page's own reader; `--lengths` gives
 * the files' lengths in seconds, in turn, instead), starts the
 * stand-in service and, under a private Xvfb with a throw-away home folder,
 * the test host with the plug-in's editor at 860 x 760. The host picks each
 * file in turn through the page's "Choose a file instead" and the system's
 * dialog, analyses it to its report, opens the report's main issue and goes
 * on with "Analyze another mix"; after each report it reads the web
 * process's resident memory (`kestrune-plugin-host ... page --analyses N
 * --file ...`). Screenshots and the plug-in's log stay in --keep DIR when
 * given. `--captures` analyses 8-second takes of the host's playback
 * instead of files; `--settle S` samples the memory each second for S
 * seconds after each report; `--smaps DIR` keeps the web process's memory
 * map after each report. Run it with WEBKIT_SAMPLE_MEMORY=1 and --keep to
 * get WebKit's own samples (JavaScript heap beside the process's
 * resident memory, once a second). `--restore N` then gives the state
 * saved after the last report to a new instance N times, each in a host of
 * its own (`... page --restore`), as a project is reopened, and prints the
 * time until the report is back with its audio, from the plug-in's log: the
 * audio read and decoded again, the site done with it, the report shown.
 * Each figure is printed with the machine's load average beside it. Not run
 * by the tests.
 */
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { makeTrack } = require('../music-track');

const REPO = path.join(__dirname, '..', '..');
const TRACKS = [['Morning set', 185], ['Night run', 230], ['Tide', 275], ['Long take', 300], ['Closer', 250]];
const LIMIT = 1.15;

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The encoder's arguments for each kind of file a person brings.
const FORMATS = {
  wav: ['.wav', ['-ar', '44100', '-c:a', 'pcm_s16le']],
  wav24: ['.wav', ['-ar', '48000', '-c:a', 'pcm_s24le']],
  flac: ['.flac', ['-ar', '44100', '-c:a', 'flac']],
  mp3: ['.mp3', ['-ar', '44100', '-c:a', 'libmp3lame', '-b:a', '256k']]
};

function startService(bin, data) {
  const child = spawn(bin, ['--port', '0', '--data', data], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^listening on (http:\/\/\S+)$/.exec(line.trim());
      if (m) resolve({ base: m[1], child });
    });
    child.once('exit', (code) => reject(new Error(`kestrune-service ended (${code})`)));
  });
}

// WebKit's web processes below `root`.
function webProcesses(root) {
  const parent = (pid) => {
    try { return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]); } catch (e) { return 0; }
  };
  const below = (pid) => { for (let p = pid; p > 1; p = parent(p)) if (p === root) return true; return false; };
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).filter((pid) => {
    try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess') && below(pid); } catch (e) { return false; }
  });
}

function length(seconds) { return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`; }

async function main() {
  const build = path.resolve(REPO, arg('--build', 'build/release'));
  const analyses = Math.max(2, Number(arg('--analyses', '5')));
  const captures = process.argv.includes('--captures');
  const settle = arg('--settle', '');
  const restores = Math.max(0, Number(arg('--restore', '0')));
  const smaps = process.argv.includes('--smaps') ? path.resolve(arg('--smaps', '')) : null;
  if (smaps) fs.mkdirSync(smaps, { recursive: true });
  const formats = arg('--formats', 'wav,mp3,flac,wav24,mp3').split(',');
  for (const f of formats) if (!FORMATS[f]) throw new Error(`unknown format ${f} (${Object.keys(FORMATS).join(', ')})`);
  const keep = process.argv.includes('--keep') ? path.resolve(arg('--keep', '')) : null;
  const lengths = process.argv.includes('--lengths') ? arg('--lengths', '').split(',').map(Number) : null;
  if (lengths && !lengths.every((s) => Number.isInteger(s) && s > 0)) throw new Error('--lengths takes whole seconds, as 208,317');
  const host = path.join(build, 'tests', 'plugin', 'kestrune-plugin-host');
  const bundle = path.join(build, 'plugin', 'KestruneAnalysis_artefacts', 'Release', 'VST3', 'Kestrune Analysis.vst3');
  const serviceBin = path.join(build, 'services', 'kestrune-service');
  for (const f of [host, bundle, serviceBin]) if (!fs.existsSync(f)) throw new Error(`not built: ${f}`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-memory-bench-'));
  let service = null;
  try {
    const home = path.join(work, 'home');
    const config = path.join(home, '.config');
    for (const d of ['home/.config/glib-2.0/settings', 'home/.local/share', 'home/.cache', 'tmp', 'runtime', 'shots', 'mixes']) {
      fs.mkdirSync(path.join(work, d), { recursive: true });
    }
    fs.chmodSync(path.join(work, 'runtime'), 0o700);
    // The GTK dialog starts in its working folder, so a typed "/" opens its location field at once.
    fs.writeFileSync(path.join(config, 'glib-2.0', 'settings', 'keyfile'), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");

    // More analyses than tracks go round the list again, each a file of its own.
    const files = Array.from({ length: analyses }, (_, i) => {
      const base = TRACKS[i % TRACKS.length][0];
      const seconds = lengths ? lengths[i % lengths.length] : TRACKS[i % TRACKS.length][1];
      const format = formats[i % formats.length];
      const name = base + (i >= TRACKS.length ? ` ${Math.floor(i / TRACKS.length) + 1}` : '') + FORMATS[format][0];
      const file = path.join(work, 'mixes', name);
      makeTrack(file, seconds, i + 1, FORMATS[format][1]);
      return { name, seconds, file };
    });

    service = await startService(serviceBin, fs.mkdtempSync(path.join(work, 'svc-')));
    const env = Object.assign({}, process.env, {
      HOME: home, XDG_CONFIG_HOME: config, XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: path.join(work, 'runtime'), TMPDIR: path.join(work, 'tmp'),
      GSETTINGS_BACKEND: 'keyfile', KESTRUNE_PLUGIN_API_BASE: service.base
    });
    // The host waits for each state until its run's limit (from its start):
    // five minutes for each analysis and its settling, as it had for one.
    env.KESTRUNE_TEST_LIMIT = String(analyses * (300 + Number(settle || 0)));
    const shots = keep || path.join(work, 'shots');
    fs.mkdirSync(shots, { recursive: true });
    const args = ['-a', '-s', '-screen 0 1920x1080x24', host, bundle, 'page', '--shots', shots,
      '--state', path.join(work, 'state.bin'), '--analyses', String(analyses)];
    if (!captures) for (const f of files) args.push('--file', f.file);
    if (settle) args.push('--settle-s', settle);

    const load = () => os.loadavg()[0].toFixed(1);
    const loadAtStart = load();
    const out = await new Promise((resolve) => {
      const child = spawn('xvfb-run', args, { env, cwd: work, stdio: ['ignore', 'pipe', 'inherit'] });
      let text = '';
      child.stdout.on('data', (c) => {
        text += c;
        if (!smaps) return;
        for (const m of String(c).matchAll(/^analysis (\d+):/gm)) {
          for (const pid of webProcesses(child.pid)) {
            try { fs.writeFileSync(path.join(smaps, `smaps-${m[1]}-${pid}.txt`), fs.readFileSync(`/proc/${pid}/smaps`)); } catch (e) { /* gone */ }
          }
        }
      });
      child.once('exit', (code) => resolve({ code, text }));
    });
    if (keep) {
      fs.copyFileSync(path.join(home, 'Library', 'Logs', 'Kestrune', 'spike.log'), path.join(keep, 'spike.log'));
      for (const f of fs.readdirSync(path.join(work, 'tmp'))) if (/WebKit/.test(f)) fs.copyFileSync(path.join(work, 'tmp', f), path.join(keep, f));
    }

    const rows = [];
    for (const line of out.text.split('\n')) {
      const m = /^analysis (\d+): report after ([\d.]+) s .*web process ([\d.]+) MiB resident/.exec(line);
      if (m) rows.push({ n: Number(m[1]), seconds: Number(m[2]), mib: Number(m[3]) });
    }
    const failed = out.text.split('\n').filter((l) => l.startsWith('FAIL'));

    console.log(`plug-in editor, ${analyses} analyses in a row in the real plug-in (test host, WebKitGTK, 860x760), ` +
      `load average ${loadAtStart} at the start, ${load()} at the end (${os.cpus().length} cores)`);
    rows.forEach((r) => {
      const f = files[r.n - 1];
      console.log(`  ${r.n}. ${captures ? 'an 8 s capture' : `${f.name} (${length(f.seconds)})`}: report after ${r.seconds.toFixed(1)} s, web process ` +
        `${r.mib.toFixed(0)} MiB resident (x${(r.mib / rows[0].mib).toFixed(2)} the first)`);
    });
    if (rows.length === analyses) {
      const last = rows[rows.length - 1].mib / rows[0].mib;
      console.log(`  after analysis ${analyses}: x${last.toFixed(2)} the first; anchor: at most x${LIMIT.toFixed(2)}`);
    } else {
      console.log(`  only ${rows.length} of ${analyses} analyses reached their report (host exit ${out.code})`);
    }
    for (const l of failed) console.log(`  host: ${l}`);
    for (const l of out.text.split('\n').filter((x) => x.startsWith('settle '))) console.log(`  ${l}`);
    if (rows.length !== analyses) process.exitCode = 1;

    // The last report given back to a new instance, as a reopened project does.
    const logFile = path.join(home, 'Library', 'Logs', 'Kestrune', 'spike.log');
    const lastFile = files[analyses - 1];
    if (restores > 0 && rows.length === analyses) {
      console.log(`restoring the saved report of ${captures ? 'an 8 s capture' : `${lastFile.name} (${length(lastFile.seconds)})`} in a new instance`);
    }
    for (let i = 1; restores > 0 && rows.length === analyses && i <= restores; i++) {
      const from = fs.statSync(logFile).size;
      const before = load();
      const restoreEnv = Object.assign({}, env, { KESTRUNE_TEST_LIMIT: '300' });
      const code = await new Promise((resolve) => {
        const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', host, bundle, 'page', '--shots', shots,
          '--state', path.join(work, 'state.bin'), '--restore'], { env: restoreEnv, cwd: work, stdio: ['ignore', 'ignore', 'inherit'] });
        child.once('exit', resolve);
      });
      const lines = fs.readFileSync(logFile, 'utf8').slice(from);
      const ms = (re) => { const m = re.exec(lines); return m ? (Number(m[1]) / 1000).toFixed(1) + ' s' : '-'; };
      const back = /saved result restored \(attempt (\d+),[^\n]*?, (\d+) ms\)/.exec(lines);
      console.log(`  ${i}. ${back ? `report back after ${(Number(back[2]) / 1000).toFixed(1)} s (attempt ${back[1]})` : `report not back (host exit ${code})`}: ` +
        `audio read again ${ms(/audio loaded: OK (\d+) ms/)}, site done with it ${ms(/site finished with file: OK [^\n]*? (\d+) ms/)} after that; ` +
        `load average ${before} before, ${load()} after`);
      if (!back) process.exitCode = 1;
    }
  } finally {
    if (service && service.child.exitCode === null) {
      const gone = new Promise((r) => service.child.once('exit', r));
      service.child.kill('SIGTERM');
      await gone;
    }
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
