'use strict';
// The test pages' track (after pcm-wav.js): `kind` 'music' (a falling kick,
// a tone a channel and a little noise), 'sine' (440 Hz) or silence, 16-bit
// unless `bits` is 8 or 24, or 32 with `float` set.
window.testWav = function (opts) {
  const ch = opts.channels || 2;
  let seed = 12345;
  const rnd = () => { seed = (seed * 1664525 + 1013904223) >>> 0; return seed / 4294967296 * 2 - 1; };
  const buf = pcmWav({ seconds: opts.seconds, sampleRate: opts.sampleRate || 44100, channels: ch, bits: opts.bits || 16, float: !!opts.float }, (t) => {
    const frame = [];
    for (let c = 0; c < ch; c++) {
      let x = 0;
      if (opts.kind === 'music') {
        const u = t % 0.5;
        x = 0.7 * Math.exp(-u * 16) * Math.sin(2 * Math.PI * (55 * u + 2 * (1 - Math.exp(-u * 30)))) +
          0.1 * Math.sin(2 * Math.PI * (c ? 660 : 440) * t) + 0.03 * rnd();
      } else if (opts.kind === 'sine') {
        x = 0.5 * Math.sin(2 * Math.PI * 440 * t);
      }
      frame.push(x);
    }
    return frame;
  });
  return new File([buf], opts.name || 'test.wav', { type: 'audio/wav' });
};
