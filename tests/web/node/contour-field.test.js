'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

function geometry(shape) {
  const width = 800, height = 150, pad = Math.max(10, 0.016 * width), usable = width - 2 * pad;
  const middle = 0.45 * height, scale = 0.33 * Math.min(height, 166);
  const bars = [];
  for (let i = 0; i < 256; i++) {
    const a = shape(i);
    bars.push({ x: pad + (i / 255) * usable, top: middle - a * scale, bottom: middle + a * scale, silent: a === 0 });
  }
  return { width, height, dpr: 1, pad, usable, middle, scale, bars };
}

const field = () => loadPage(['site/assets/engine/contour-field.js']).KestruneContourField;

test('shell projection: front is the exact edge, rear is scaled 0.8 toward the middle and moved (11, -17)', () => {
  const F = field();
  assert.deepEqual({ ...F.shellPoint(100, 20, 60, 0) }, { x: 100, y: 20 });
  const rear = F.shellPoint(100, 20, 60, 8);
  assert.equal(rear.x, 111);
  assert.ok(Math.abs(rear.y - (60 + (20 - 60) * 0.8 - 17)) < 1e-12);
  const mid = F.shellPoint(0, 60, 60, 4);
  assert.ok(Math.abs(mid.x - 5.5) < 1e-12 && Math.abs(mid.y - (60 - 8.5)) < 1e-12);
});

test('geometry checks, head place and width, edge interpolation', () => {
  const F = field();
  const g = geometry((i) => (i % 2 ? 0.5 : 1));
  assert.equal(F.validGeometry(g), true);
  const broken = [
    { ...g, width: 0 }, { ...g, dpr: -1 }, { ...g, height: NaN }, { ...g, middle: '3' },
    { ...g, bars: g.bars.slice(1) }, { ...g, bars: g.bars.map((b, i) => (i === 9 ? { ...b, top: Infinity } : b)) }, null
  ];
  for (const b of broken) assert.equal(F.validGeometry(b), false);
  assert.throws(() => F.prepare({ ...g, width: 0 }), /Invalid contour geometry\./);
  assert.equal(F.headWidth(g), 190);
  assert.ok(Math.abs(F.headWidth({ ...g, width: 400 }) - 108) < 1e-9);
  assert.equal(F.headX(g, 0.5), g.pad + g.usable / 2);
  assert.equal(F.headX(g, 7), g.pad + g.usable);
  // Halfway between bar 0 (full) and bar 1 (half).
  const e = F.edgeAt(g, 0.5 / 255);
  assert.ok(Math.abs(e.top - (g.middle - 0.75 * g.scale)) < 1e-9);
  assert.deepEqual({ ...F.edgeAt(g, 1) }, { top: g.bars[255].top, bottom: g.bars[255].bottom });
});

test('connectors on every 10th audible bar; near and focus weights; the mask is transparent at both ends', () => {
  const F = field();
  const g = geometry((i) => (i < 100 ? 0 : 0.5));
  assert.deepEqual([...F.connectorBars(g)], [100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200, 210, 220, 230, 240, 250]);
  assert.equal(F.allSilent(g), false);
  assert.equal(F.allSilent(geometry(() => 0)), true);
  assert.equal(F.connectorBars(geometry(() => 0)).length, 0);
  assert.equal(F.nearOf(1), 1 - 0.5 / 8);
  assert.equal(F.nearOf(8), 1 - 7.5 / 8);
  // travel = 0.5 at time 0, so the middle shell is in focus.
  assert.equal(F.crossFocus(0.5, 0, false), 1);
  assert.ok(F.crossFocus(0, 0, false) < 0.01);
  const stops = F.maskStops;
  assert.equal(stops[0][1], 0);
  assert.equal(stops[stops.length - 1][1], 0);
  assert.equal(Math.max(...stops.map((s) => s[1])), 1);
});

test('trial bodies: unknown kinds draw nothing; band curves are normalised and smoothed', () => {
  const page = loadPage(['site/assets/engine/wave-bodies.js']);
  const B = page.KestruneWaveBodies;
  assert.deepEqual([...B.kinds], ['relief', 'prism', 'tube', 'horizon', 'silk', 'glass']);
  let touched = 0;
  const ctx = new Proxy({}, { get: () => { touched++; return () => {}; }, set: () => { touched++; return true; } });
  assert.equal(B.draw('marble', ctx, geometry(() => 0.5), { progress: 0.5, amount: 1 }), false);
  assert.equal(B.prepare('marble', geometry(() => 0.5)), null);
  assert.equal(B.edges('marble', geometry(() => 0.5)), null);
  assert.equal(touched, 0);
  // 10th percentile maps to 0, 98th to 1; a flat band is all zero.
  const ramp = Array.from({ length: 101 }, (_, i) => i);
  const n = B.normaliseBand(ramp);
  assert.equal(n.length, 101);
  assert.ok(n.every((v) => v >= 0 && v <= 1));
  assert.equal(n[0], 0);
  assert.ok(Math.abs(n[100] - 1) < 0.01);
  assert.ok(B.normaliseBand(new Array(20).fill(3)).every((v) => v === 0));
  assert.deepEqual([...B.smooth([0, 0, 0, 4, 0, 0, 0], 1)], [0, 0, 4 / 4, 8 / 4, 4 / 4, 0, 0]);
  // Without audio: envelopes of the waveform with gains 1, 0.72, 0.48.
  const env = B.envelopeCurves(geometry(() => 1));
  assert.deepEqual([...env].map((c) => Math.round(c[128] * 100) / 100), [1, 0.72, 0.48]);
});

test('the wave loader asks for the trial bodies only for a known kind', () => {
  const appended = [];
  const doc = { head: { appendChild: (el) => appended.push(el) }, createElement: () => ({}) };
  const page = loadPage(['site/src/engine/wave-loader.js'], { location: { search: '?wave=glass' }, document: doc });
  assert.equal(page.KestruneWaveLoader.requested, 'glass');
  assert.equal(appended.length, 1);
  assert.match(appended[0].src, /^\/assets\/engine\/wave-bodies\.js\?v=/);
  loadPage(['site/src/engine/wave-loader.js'], { location: { search: '?wave=marble' }, document: doc });
  loadPage(['site/src/engine/wave-loader.js'], { location: { search: '' }, document: doc });
  assert.equal(appended.length, 1);
});
