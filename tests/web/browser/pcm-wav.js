'use strict';
// One PCM WAV writer for the tests and benches: Node code requires it, test
// pages load it as a script (window.pcmWav). `sample(t, i)` gives frame i
// (t = i / sampleRate seconds in) as one value for every channel or an array
// of one a channel, each in -1..1; 16-bit samples are x * 32767 rounded,
// 24-bit ones x * 8388607, 8-bit ones 128 + x * 127, and with `float` the
// 32-bit float x itself. Returns the file's ArrayBuffer.
(function (root) {
  function pcmWav({ seconds, frames, sampleRate = 44100, channels = 2, bits = 16, float = false }, sample) {
    const n = frames === undefined ? Math.round(seconds * sampleRate) : frames;
    const bps = bits / 8, size = n * channels * bps;
    const buf = new ArrayBuffer(44 + size), v = new DataView(buf);
    const str = (o, s) => { for (let i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); v.setUint32(4, 36 + size, true); str(8, 'WAVE'); str(12, 'fmt ');
    v.setUint32(16, 16, true); v.setUint16(20, float ? 3 : 1, true); v.setUint16(22, channels, true); v.setUint32(24, sampleRate, true);
    v.setUint32(28, sampleRate * channels * bps, true); v.setUint16(32, channels * bps, true); v.setUint16(34, bits, true);
    str(36, 'data'); v.setUint32(40, size, true);
    for (let i = 0, o = 44; i < n; i++) {
      const x = sample(i / sampleRate, i);
      for (let c = 0; c < channels; c++, o += bps) {
        const s = Math.max(-1, Math.min(1, typeof x === 'number' ? x : x[c]));
        if (float) v.setFloat32(o, s, true);
        else if (bits === 24) { const q = Math.round(s * 8388607); v.setUint8(o, q & 255); v.setInt16(o + 1, q >> 8, true); }
        else if (bits === 16) v.setInt16(o, Math.round(s * 32767), true);
        else v.setUint8(o, Math.round(128 + s * 127));
      }
    }
    return buf;
  }
  if (typeof module === 'object' && module.exports) module.exports = { pcmWav };
  else root.pcmWav = pcmWav;
})(this);
