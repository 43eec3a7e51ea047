'use strict';
// Minimal WAV reader for 32-bit float and 16-bit PCM files written by ffmpeg.
const fs = require('fs');

function readWav(file) {
  const b = fs.readFileSync(file);
  if (b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE') throw new Error('not a WAV file');
  let pos = 12, fmt = null, data = null;
  while (pos + 8 <= b.length) {
    const id = b.toString('ascii', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === 'fmt ') {
      fmt = { format: b.readUInt16LE(body), channels: b.readUInt16LE(body + 2), sampleRate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
      if (fmt.format === 0xfffe) fmt.format = b.readUInt16LE(body + 24);
    } else if (id === 'data') {
      data = b.subarray(body, Math.min(b.length, body + size));
    }
    pos = body + size + (size & 1);
  }
  if (!fmt || !data) throw new Error('WAV without fmt or data');
  const frameBytes = fmt.channels * fmt.bits / 8;
  const frames = Math.floor(data.length / frameBytes);
  const channels = [];
  for (let c = 0; c < fmt.channels; c++) channels.push(new Float32Array(frames));
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < fmt.channels; c++) {
      const at = i * frameBytes + c * fmt.bits / 8;
      if (fmt.format === 3 && fmt.bits === 32) channels[c][i] = data.readFloatLE(at);
      else if (fmt.format === 1 && fmt.bits === 16) channels[c][i] = data.readInt16LE(at) / 32768;
      else throw new Error(`unsupported WAV format ${fmt.format}/${fmt.bits}`);
    }
  }
  return { sampleRate: fmt.sampleRate, channels };
}

module.exports = { readWav };
