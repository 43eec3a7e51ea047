'use strict';
// The PCM reader against a decoder that is not a browser's: ffmpeg, standing
// in for the page's audio decoder, decodes both the reader's probe files and
// the tracks ffmpeg itself wrote in every WAV and AIFF sample format. The
// reader must learn ffmpeg's scaling from its probe and then give ffmpeg's
// own samples for each track; formats it does not read go to the decoder.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { loadPage } = require('./load');

// ffmpeg's 32-bit float WAV of any file, at `rate`, read back as an
// AudioBuffer-like record.
function ffmpegDecode(bytes, rate) {
  const wav = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', 'pipe:0',
    '-ar', String(rate), '-c:a', 'pcm_f32le', '-f', 'wav', 'pipe:1'], { input: Buffer.from(bytes), maxBuffer: 1 << 28 });
  const channels = wav.readUInt16LE(22);
  let at = 12;
  while (wav.toString('latin1', at, at + 4) !== 'data') at += 8 + wav.readUInt32LE(at + 4);
  const data = new Float32Array(wav.buffer.slice(wav.byteOffset + at + 8, wav.byteOffset + wav.length));
  const length = Math.floor(data.length / channels);
  const planes = Array.from({ length: channels }, (_, c) => Float32Array.from({ length }, (_, i) => data[i * channels + c]));
  return { sampleRate: rate, length, numberOfChannels: channels, duration: length / rate, getChannelData: (c) => planes[c] };
}

function page() {
  let probes = 0;
  class OfflineAudioContext {
    constructor(channels, length, rate) { this.sampleRate = rate; }
    decodeAudioData(bytes) {
      probes++;
      try { return Promise.resolve(ffmpegDecode(bytes, this.sampleRate)); } catch (e) { return Promise.reject(e); }
    }
  }
  const ctx = loadPage(['site/src/engine/pcm-reader.js'], { OfflineAudioContext });
  ctx.probes = () => probes;
  return ctx;
}

function track(dir, name, codec, extra = []) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'sine=frequency=220:sample_rate=48000:duration=1',
    '-f', 'lavfi', '-i', 'anoisesrc=color=white:sample_rate=48000:amplitude=0.9:duration=1',
    '-filter_complex', '[0][1]amix=inputs=2:normalize=0,volume=1.3', '-ac', '2', ...extra, '-c:a', codec, file]);
  const b = fs.readFileSync(file);
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
}

test('the PCM reader gives the decoder\'s samples for every WAV and AIFF format', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-pcm-'));
  try {
    const cases = [
      ['t16.wav', 'pcm_s16le', 'wav:i16le'], ['t24.wav', 'pcm_s24le', 'wav:i24le'], ['t32.wav', 'pcm_s32le', 'wav:i32le'],
      ['t8.wav', 'pcm_u8', 'wav:i8le', ['-ar', '22050']], ['tf.wav', 'pcm_f32le', 'wav:f32le'], ['td.wav', 'pcm_f64le', 'wav:f64le'],
      ['t16.aiff', 'pcm_s16be', 'aiff:i16be'], ['t24.aiff', 'pcm_s24be', 'aiff:i24be'], ['t32.aiff', 'pcm_s32be', 'aiff:i32be'],
      ['t8.aiff', 'pcm_s8', 'aiff:i8be', ['-ar', '44100']], ['sowt.aiff', 'pcm_s16le', 'aifc:i16le'],
      ['tf.aiff', 'pcm_f32be', 'aifc:f32be'], ['td.aiff', 'pcm_f64be', 'aifc:f64be'], ['mono.wav', 'pcm_s24le', 'wav:i24le', ['-ac', '1']]
    ];
    for (const [name, codec, key, extra] of cases) {
      const ctx = page();
      const bytes = track(dir, name, codec, extra);
      const layout = ctx.KestrunePcmReader.parse(bytes);
      assert.ok(layout, name);
      assert.equal(layout.key, key, name);
      const read = await ctx.KestrunePcmReader.read(bytes, layout, {});
      assert.ok(read, `${name}: the reader declined`);
      const want = ffmpegDecode(bytes, layout.sampleRate);
      assert.equal(read.sampleRate, layout.sampleRate, name);
      assert.equal(read.length, want.length, name);
      assert.equal(read.channels.length, want.numberOfChannels, name);
      read.channels.forEach((ch, c) => {
        const other = want.getChannelData(c);
        const at = ch.findIndex((x, i) => !Object.is(x, other[i]));
        assert.equal(at, -1, `${name}: channel ${c} differs at ${at}: ${ch[at]} against ${other[at]}`);
      });
      // The rule is learnt once a sample format.
      await ctx.KestrunePcmReader.read(bytes, layout, {});
      assert.equal(ctx.probes(), 1, name);
    }

    // Left to the decoder: compressed files and more than two channels.
    const ctx = page();
    for (const [name, codec, extra] of [['t.flac', 'flac'], ['t.mp3', 'libmp3lame'], ['six.wav', 'pcm_s16le', ['-ac', '6']]]) {
      let bytes;
      try { bytes = track(dir, name, codec, extra); } catch (e) { continue; /* an encoder this ffmpeg lacks */ }
      assert.equal(ctx.KestrunePcmReader.parse(bytes), null, name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the PCM reader declines when the decoder refuses its probe or answers by no known rule', async () => {
  const bytes = new ArrayBuffer(44 + 400);
  const v = new DataView(bytes);
  const put = (at, s) => { for (let i = 0; i < 4; i++) v.setUint8(at + i, s.charCodeAt(i)); };
  put(0, 'RIFF'); v.setUint32(4, 36 + 400, true); put(8, 'WAVE'); put(12, 'fmt '); v.setUint32(16, 16, true);
  v.setUint16(20, 1, true); v.setUint16(22, 2, true); v.setUint32(24, 44100, true); v.setUint32(28, 44100 * 6, true);
  v.setUint16(32, 6, true); v.setUint16(34, 24, true); put(36, 'data'); v.setUint32(40, 400, true);
  const answers = [
    () => Promise.reject(new Error('Unable to decode audio data')),
    (probe) => {
      const length = (probe.byteLength - 44) / 3;
      return Promise.resolve({ sampleRate: 44100, length, numberOfChannels: 1, getChannelData: () => new Float32Array(length).fill(0.25) });
    }
  ];
  for (const answer of answers) {
    class OfflineAudioContext { decodeAudioData(b) { return answer(b); } }
    const ctx = loadPage(['site/src/engine/pcm-reader.js'], { OfflineAudioContext });
    const layout = ctx.KestrunePcmReader.parse(bytes);
    assert.equal(layout.frames, 66);
    assert.equal(await ctx.KestrunePcmReader.read(bytes, layout, {}), null);
  }
});
