'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { setup, timeTest } = require('./rig');
const { pcmWav } = require('./pcm-wav');

const DEMO_TRACK = path.join(__dirname, '..', '..', '..', 'web', 'plugin', 'assets', 'First-light.wav');

// No long real recording ships in a Debian package here, so a long one is
// made: 4 minutes at 48 kHz in 24 bits of a band that changes over time (a
// kick whose level wanders, a bass line, chords panned apart, a noise bed
// that swells), about 69 MB.
let longTrack = null;
function longRecording() {
  if (longTrack) return longTrack;
  let seed = 99;
  const rnd = () => { seed = (seed * 1664525 + 1013904223) >>> 0; return seed / 4294967296 * 2 - 1; };
  const notes = [55, 61.74, 65.41, 49];
  longTrack = Buffer.from(pcmWav({ seconds: 240, sampleRate: 48000, bits: 24 }, (t) => {
    const bar = Math.floor(t / 2), u = t % 0.5;
    const kick = (0.5 + 0.3 * Math.sin(t / 17)) * Math.exp(-u * 14) * Math.sin(2 * Math.PI * (50 * u + 1.5 * (1 - Math.exp(-u * 25))));
    const bass = 0.18 * Math.sin(2 * Math.PI * notes[bar % 4] * t);
    const pad = 0.06 * (0.6 + 0.4 * Math.sin(t / 31));
    const bed = 0.04 * (1 + Math.sin(t / 11)) * rnd();
    return [kick + bass + pad * Math.sin(2 * Math.PI * 220 * t) + bed,
      kick + bass + pad * Math.sin(2 * Math.PI * 277.2 * t) - bed];
  }));
  return longTrack;
}

const serve = (bytes) => (req, res) => { res.writeHead(200, { 'Content-Type': 'audio/wav' }); res.end(bytes()); };

test('audio loading in Chromium', { timeout: 900000 }, async (t) => {
  timeTest(t, 900000);
  const rig = await setup(t, {
    handlers: {
      'demo.wav': serve(() => fs.readFileSync(DEMO_TRACK)),
      'long.wav': serve(longRecording)
    }
  });
  const page = await rig.open();
  // Resolves at the engine's next "file read" mark: a load is under way, its
  // bytes in hand and the decoding ahead.
  await page.evaluate(() => {
    window.fileRead = () => new Promise((resolve) => {
      const marks = new PerformanceObserver((list) => {
        if (list.getEntriesByName('audio bytes read').length) { marks.disconnect(); resolve(); }
      });
      marks.observe({ type: 'mark' });
    });
  });

  await t.test('uncompressed files give the decoder\'s own samples and analysis at their own rate, without the decoder', async () => {
    const cases = [
      ['16-bit 44.1 kHz stereo', { seconds: 6, kind: 'music' }],
      ['8-bit 22.05 kHz mono', { seconds: 3, kind: 'music', channels: 1, bits: 8, sampleRate: 22050 }],
      ['24-bit 48 kHz stereo', { seconds: 4, kind: 'music', bits: 24, sampleRate: 48000 }],
      ['32-bit float 96 kHz stereo', { seconds: 3, kind: 'music', bits: 32, float: true, sampleRate: 96000 }],
      ['the demo track (16-bit 22.05 kHz)', '/demo.wav'],
      ['a 4-minute 48 kHz 24-bit recording', '/long.wav']
    ];
    for (const [label, source] of cases) {
      const out = await page.evaluate(async (source) => {
        const bytes = typeof source === 'string'
          ? await (await fetch(source)).arrayBuffer()
          : await testWav(source).arrayBuffer();
        const proto = BaseAudioContext.prototype;
        const realDecode = proto.decodeAudioData;
        const decoded = [];
        proto.decodeAudioData = function (b, ...rest) { decoded.push(b.byteLength); return realDecode.call(this, b, ...rest); };
        try {
          await KestruneAudio.load(new File([bytes], 'track.wav', { type: 'audio/wav' }), 'original', { includeKickDiagnostics: true });
        } finally {
          proto.decodeAudioData = realDecode;
        }
        const loaded = plainRecord(KestruneAudio.getAnalysis('original'));

        // The decoder's answer for the same file at the file's own rate, and
        // the same measuring of it.
        const rate = KestrunePcmReader.parse(bytes).sampleRate;
        const buffer = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.slice(0));
        const channels = [];
        for (let c = 0; c < Math.min(2, buffer.numberOfChannels); c++) channels.push(buffer.getChannelData(c));
        const read = await KestrunePcmReader.read(bytes, KestrunePcmReader.parse(bytes), {});
        let differing = read.channels.length === channels.length && read.length === buffer.length ? 0 : -1;
        for (let c = 0; differing >= 0 && c < channels.length; c++) {
          for (let i = 0; i < buffer.length; i++) if (!Object.is(read.channels[c][i], channels[c][i])) differing++;
        }
        const expected = await KestruneAudio.analyzeChannels(channels, buffer.sampleRate, { includeKickDiagnostics: true });
        expected.playbackBands = await KestrunePlaybackBands.analyze(channels, buffer.sampleRate, {});
        const want = plainRecord(expected);
        // The first path where the two records part, if any.
        const part = (a, b, at) => {
          if (typeof a !== 'object' || a === null || typeof b !== 'object' || b === null) return Object.is(a, b) ? null : at;
          const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
          for (const k of keys) { const p = part(a[k], b[k], at + '.' + k); if (p) return p; }
          return null;
        };
        return {
          fileDecoded: decoded.filter((n) => n === bytes.byteLength).length,
          rate, decoderRate: buffer.sampleRate, frames: buffer.length, differing,
          parted: part(loaded, want, 'analysis'), onsets: loaded.bassOnsets.length, duration: loaded.duration
        };
      }, source);
      assert.equal(out.fileDecoded, 0, `${label}: the decoder read the file`);
      assert.equal(out.decoderRate, out.rate, label);
      assert.equal(out.differing, 0, `${label}: samples differing from the decoder's`);
      assert.equal(out.parted, null, `${label}: the analysis differs at ${out.parted}`);
      assert.ok(Math.abs(out.duration - out.frames / out.rate) < 1e-9, label);
    }
  });

  await t.test('the worker path and the page fallback give the same record', async () => {
    const out = await page.evaluate(async () => {
      const file = testWav({ seconds: 8, kind: 'music', name: 'groove.wav' });
      const RealWorker = window.Worker;
      const seen = { workers: 0, chunks: 0, results: 0 };
      // Only the analysis worker is counted and replaced; the light-band
      // worker of the same load passes through.
      const isAnalysis = (url) => /audio-reactivity\.js/.test(String(url));
      window.Worker = function (url) {
        if (!isAnalysis(url)) return new RealWorker(url);
        seen.workers++;
        const w = new RealWorker(url);
        w.addEventListener('message', (e) => {
          if (e.data.type === 'chunk') seen.chunks++;
          if (e.data.type === 'result') seen.results++;
        });
        return w;
      };
      const loaded = await KestruneAudio.load(file, 'original', { includeKickDiagnostics: true });
      const viaWorker = plainRecord(KestruneAudio.getAnalysis('original'));

      // A worker that asks for an oversized slice counts as failed: the page
      // measures the track itself.
      const rogue = URL.createObjectURL(new Blob([
        "onmessage = (e) => { if (e.data.type === 'analyze') postMessage({ type: 'chunk', start: 0, end: e.data.length }); };"
      ], { type: 'text/javascript' }));
      window.Worker = function (url) {
        if (!isAnalysis(url)) return new RealWorker(url);
        seen.workers++;
        return new RealWorker(rogue);
      };
      await KestruneAudio.load(file, 'original', { includeKickDiagnostics: true });
      const viaRogue = plainRecord(KestruneAudio.getAnalysis('original'));

      window.Worker = undefined;
      await KestruneAudio.load(file, 'original', { includeKickDiagnostics: true });
      const onPage = plainRecord(KestruneAudio.getAnalysis('original'));
      window.Worker = RealWorker;
      return { loaded, viaWorker, viaRogue, onPage, seen, address: KestruneAudio.workerAddress() };
    });
    assert.equal(out.loaded.name, 'groove.wav');
    assert.equal(out.loaded.slot, 'original');
    assert.equal(out.loaded.waveform.length, 256);
    assert.ok(Math.abs(out.loaded.duration - 8) < 1e-3);
    assert.equal(out.address, '/assets/engine/audio-reactivity.js?v=0c716df12c');
    assert.equal(out.seen.workers, 2);
    assert.equal(out.seen.results, 1);
    assert.ok(out.seen.chunks > 1, `chunks ${out.seen.chunks}`);
    assert.ok(out.viaWorker.bassOnsets.length >= 10, `onsets ${out.viaWorker.bassOnsets.length}`);
    assert.deepEqual(out.viaWorker, out.onPage);
    assert.deepEqual(out.viaRogue, out.onPage);
  });

  await t.test('a second load cancels the first and the earlier file stays until it commits', async () => {
    const out = await page.evaluate(async () => {
      await KestruneAudio.load(testWav({ seconds: 2, kind: 'sine', name: 'first.wav' }), 'master');
      const big = testWav({ seconds: 90, kind: 'music', name: 'long.wav' });
      let read = fileRead();
      const pending = KestruneAudio.load(big, 'master').then(() => 'resolved', (e) => ({ name: e.name, message: e.message }));
      await read;
      const during = KestruneAudio.getAnalysis('master').duration;
      const second = await KestruneAudio.load(testWav({ seconds: 3, kind: 'sine', name: 'third.wav' }), 'master');
      const ctl = new AbortController();
      read = fileRead();
      const aborted = KestruneAudio.load(big, 'master', { signal: ctl.signal }).then(() => 'resolved', (e) => ({ name: e.name, message: e.message }));
      read.then(() => ctl.abort());
      const preAborted = await KestruneAudio.load(big, 'master', { signal: AbortSignal.abort() }).then(() => 'resolved', (e) => ({ name: e.name, message: e.message }));
      return { first: await pending, during, second, after: KestruneAudio.getAnalysis('master').duration, aborted: await aborted, preAborted };
    });
    const cancel = { name: 'AbortError', message: 'Audio loading was cancelled.' };
    assert.deepEqual(out.first, cancel);
    assert.equal(out.during, 2);
    assert.equal(out.second.name, 'third.wav');
    assert.deepEqual(out.aborted, cancel);
    assert.deepEqual(out.preAborted, cancel);
    assert.equal(out.after, 3);
  });

  await t.test('refused files give their messages', async () => {
    const out = await page.evaluate(async () => {
      const tryLoad = (file, id) => KestruneAudio.load(file, id).then(() => 'loaded', (e) => e.message);
      const results = {};
      results.notFile = await tryLoad({ name: 'x.wav' });
      results.empty = await tryLoad(new File([], 'empty.wav'));
      results.oversized = await tryLoad(new File([new Uint8Array(100 * 1024 * 1024 + 1)], 'huge.wav'));
      results.overlong = await tryLoad(testWav({ seconds: 1200.5, sampleRate: 8000, channels: 1, bits: 8, kind: 'silence' }));
      results.garbage = await tryLoad(new File([new Uint8Array(4096).fill(7)], 'noise.mp3'));
      results.slot = await tryLoad(testWav({ seconds: 1, kind: 'sine' }), 'other');
      results.exactLength = await tryLoad(testWav({ seconds: 1200, sampleRate: 8000, channels: 1, bits: 8, kind: 'silence' }));
      return results;
    });
    assert.deepEqual(out, {
      notFile: 'Choose an audio file from your device.',
      empty: 'This file is empty. Choose another file.',
      oversized: 'Choose an audio file smaller than 100 MiB.',
      overlong: 'Choose a track no longer than 20 minutes.',
      garbage: 'Could not read this audio file. Try a WAV, AIFF, FLAC or MP3 file.',
      slot: 'Choose original or master.',
      exactLength: 'loaded'
    });
  });

  await t.test('lookups read the stored arrays', async () => {
    const out = await page.evaluate(async () => {
      await KestruneAudio.load(testWav({ seconds: 6, kind: 'music' }), 'original', { includeKickDiagnostics: true });
      const a = KestruneAudio.getAnalysis('original');
      const hit = a.bassOnsets[2];
      const kick = KestruneAudio.sampleKickAt(hit.time + 0.01);
      const before = KestruneAudio.sampleKickAt(0.001);
      const excerpt = Array.from(KestruneAudio.sampleWaveformAt(1.2));
      const outside = Array.from(KestruneAudio.sampleWaveformAt(99));
      const meters = KestruneAudio.sampleMetersAt(1.0);
      const env = KestruneAudio.sampleAt(1.0);
      const win = KestruneAudio.getWaveform('original', { start: 1, end: 3 });
      // The light strings read the paused slot where it stands, as an
      // explicit time there does.
      const strings = (...at) => {
        const levels = new Float32Array(3), history = new Float32Array(99);
        const filled = KestruneAudio.sampleStringBands(levels, history, ...at);
        return { filled, levels: Array.from(levels), history: Array.from(history) };
      };
      KestruneAudio.seek(2.25);
      return {
        kick, before, excerptMax: Math.max(...excerpt), outsideMax: Math.max(...outside), meters, env,
        winLength: win.length, idle: KestruneAudio.sample(), preview: KestruneAudio.suggestPreview(),
        paused: KestruneAudio.getState().playing === false, stringsHere: strings(), stringsAt: strings(2.25)
      };
    });
    assert.equal(out.kick.available, true);
    assert.ok(out.kick.amount > 0 && out.kick.amount <= 1);
    assert.ok(out.kick.nextIn > 0);
    assert.equal(out.before.available, true);
    assert.ok(out.excerptMax > 0 && out.excerptMax <= 1);
    assert.equal(out.outsideMax, 0);
    assert.ok(out.meters.level > 0 && out.meters.bass > 0);
    assert.ok(out.env.level > 0 && out.env.level <= 1);
    assert.equal(out.winLength, 256);
    assert.equal(out.idle.level, 0);
    assert.deepEqual(out.preview, { start: 0, end: 6, duration: 6, cueTime: 0, method: 'short-track' });
    assert.ok(out.paused);
    assert.equal(out.stringsAt.filled, true);
    assert.ok(out.stringsAt.levels[0] > 0, 'the falling kick lights the bass string');
    assert.deepEqual(out.stringsHere, out.stringsAt);
  });

  await t.test('the player element starts with the load; a failed, replaced or cleared load leaves none of its own alive', async () => {
    const out = await page.evaluate(async () => {
      const A = KestruneAudio;
      const live = new Set();
      const made = [];
      const realCreate = URL.createObjectURL, realRevoke = URL.revokeObjectURL, RealAudio = window.Audio;
      URL.createObjectURL = (b) => { const u = realCreate.call(URL, b); if (b instanceof File) live.add(u); return u; };
      URL.revokeObjectURL = (u) => { live.delete(u); return realRevoke.call(URL, u); };
      window.Audio = function () { const a = new RealAudio(); made.push(a); return a; };
      const count = () => ({
        addresses: live.size,
        elements: made.filter((a) => a.hasAttribute('src')).length,
        inDocument: document.querySelectorAll('audio').length
      });
      const settle = (p) => p.then(() => 'loaded', (e) => e.message);
      const big = testWav({ seconds: 90, kind: 'music', name: 'long.wav' });
      const r = {};
      try {
        A.clear();
        r.first = await settle(A.load(testWav({ seconds: 2, kind: 'sine', name: 'kept.wav' }), 'master'));
        r.afterFirst = { ...count(), made: made.length };

        r.garbage = await settle(A.load(new File([new Uint8Array(4096).fill(7)], 'noise.mp3'), 'master'));
        r.afterGarbage = count();
        r.overlong = await settle(A.load(testWav({ seconds: 1200.5, sampleRate: 8000, channels: 1, bits: 8, kind: 'silence' }), 'master'));
        r.afterOverlong = count();

        // The new element refuses the file while the track is still being
        // decoded: the load fails at its commit and the kept file stays.
        const refused = settle(A.load(testWav({ seconds: 3, kind: 'sine', name: 'refused.wav' }), 'master'));
        made[made.length - 1].dispatchEvent(new Event('error'));
        r.refused = await refused;
        r.afterRefused = { ...count(), name: A.getState().sources.master.name };

        const replaced = settle(A.load(big, 'master'));
        r.duringLoad = count();
        r.replacement = await settle(A.load(testWav({ seconds: 3, kind: 'sine', name: 'third.wav' }), 'master'));
        r.replaced = await replaced;
        r.afterReplaced = { ...count(), name: A.getState().sources.master.name };

        const cleared = settle(A.load(big, 'master'));
        A.clear('master');
        r.atClear = count();
        r.cleared = await cleared;

        const ctl = new AbortController();
        const read = fileRead();
        const aborted = settle(A.load(big, 'original', { signal: ctl.signal }));
        await read;
        ctl.abort();
        r.atAbort = count();
        r.aborted = await aborted;
        r.end = count();
      } finally {
        URL.createObjectURL = realCreate; URL.revokeObjectURL = realRevoke; window.Audio = RealAudio;
      }
      return r;
    });
    const cancelled = 'Audio loading was cancelled.';
    const kept = { addresses: 1, elements: 1, inDocument: 0 };
    assert.equal(out.first, 'loaded');
    assert.deepEqual(out.afterFirst, { ...kept, made: 1 });
    assert.equal(out.garbage, 'Could not read this audio file. Try a WAV, AIFF, FLAC or MP3 file.');
    assert.deepEqual(out.afterGarbage, kept);
    assert.equal(out.overlong, 'Choose a track no longer than 20 minutes.');
    assert.deepEqual(out.afterOverlong, kept);
    assert.equal(out.refused, 'This file could be read but cannot be played by your browser.');
    assert.deepEqual(out.afterRefused, { ...kept, name: 'kept.wav' });
    assert.deepEqual(out.duringLoad, { addresses: 2, elements: 2, inDocument: 0 });
    assert.equal(out.replacement, 'loaded');
    assert.equal(out.replaced, cancelled);
    assert.deepEqual(out.afterReplaced, { ...kept, name: 'third.wav' });
    assert.deepEqual(out.atClear, { addresses: 0, elements: 0, inDocument: 0 });
    assert.equal(out.cleared, cancelled);
    assert.deepEqual(out.atAbort, { addresses: 0, elements: 0, inDocument: 0 });
    assert.equal(out.aborted, cancelled);
    assert.deepEqual(out.end, { addresses: 0, elements: 0, inDocument: 0 });
  });

  assert.equal(page.lastError, undefined);
});
