#!/usr/bin/env node
'use strict';
// Writes the plug-in's demo track, web/plugin/assets/First-light.wav: 16 s
// of our own synthesis (a soft kick, a bass line, a plucked chord figure
// and a little air), 22050 Hz stereo 16-bit PCM, so that it is small to
// store and the same on every run.
//
//   node tools/make-demo-track.js [output path]
const fs = require('fs');
const path = require('path');

const RATE = 22050;
const SECONDS = 16;
const FRAMES = RATE * SECONDS;
const out = process.argv[2] || path.join(__dirname, '..', 'web', 'plugin', 'assets', 'First-light.wav');

let seed = 20261214;
const noise = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff * 2 - 1; };

// Four bars of 4 s: root notes of the bass and the chord tones above them.
const BARS = [
  { bass: 55.0, chord: [220.0, 277.18, 329.63] },
  { bass: 73.42, chord: [293.66, 369.99, 440.0] },
  { bass: 61.74, chord: [246.94, 311.13, 369.99] },
  { bass: 82.41, chord: [329.63, 415.3, 493.88] }
];

const data = Buffer.alloc(FRAMES * 4);
let hiss = 0;
for (let i = 0; i < FRAMES; i++) {
  const t = i / RATE;
  const bar = BARS[Math.floor(t / 4) % BARS.length];
  const beat = t % 0.5;
  const kick = Math.sin(2 * Math.PI * (48 + 80 * Math.exp(-beat * 28)) * beat) * Math.exp(-beat * 10) * 0.55;
  const bass = Math.sin(2 * Math.PI * bar.bass * t) * 0.2 * (0.6 + 0.4 * Math.exp(-beat * 4));
  const step = t % 0.25;
  const note = bar.chord[Math.floor(t / 0.25) % 3];
  const pluck = Math.sin(2 * Math.PI * note * t) * Math.exp(-step * 14) * 0.16;
  hiss = hiss * 0.6 + noise() * 0.4;
  const fade = Math.min(1, t / 0.5, (SECONDS - t) / 1.5);
  const pan = 0.5 + 0.35 * Math.sin(2 * Math.PI * t / 8);
  const l = (kick + bass + pluck * (1.2 - pan) + hiss * 0.015) * fade;
  const r = (kick + bass + pluck * (0.2 + pan) + hiss * 0.012) * fade;
  data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, l)) * 32767), i * 4);
  data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, r)) * 32767), i * 4 + 2);
}

const head = Buffer.alloc(44);
head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(2, 22);
head.writeUInt32LE(RATE, 24); head.writeUInt32LE(RATE * 4, 28); head.writeUInt16LE(4, 32); head.writeUInt16LE(16, 34);
head.write('data', 36); head.writeUInt32LE(data.length, 40);
fs.mkdirSync(path.dirname(out), { recursive: true });
fs.writeFileSync(out, Buffer.concat([head, data]));
console.log(`${out}: ${44 + data.length} bytes`);
