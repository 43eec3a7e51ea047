'use strict';
// The waveform strip in Chromium: its checks, what each mode draws, the
// overlays' fades and the readouts on a narrow strip.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

test('waveform track view in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await setup(t);
  const page = await rig.open();
  const out = await page.evaluate(() => {
    const make = (w, h) => {
      const c = document.createElement('canvas');
      c.id = 'track';
      c.style.cssText = `display:block;width:${w}px;height:${h}px`;
      document.body.appendChild(c);
      return { c, view: new KestruneTrack(c) };
    };
    // Pixels that differ from the empty canvas inside a column band.
    const lit = (c, x0, x1, y0 = 0, y1 = c.height) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let y = Math.max(0, y0); y < Math.min(c.height, y1); y++) for (let x = Math.max(0, x0); x < Math.min(c.width, x1); x++) if (d[(y * c.width + x) * 4 + 3]) n++;
      return n;
    };
    const errors = [];
    const attempt = (fn) => { try { fn(); errors.push('none'); } catch (e) { errors.push(e.name + ': ' + e.message); } };
    attempt(() => new KestruneTrack(null));
    attempt(() => new KestruneTrack(document.createElement('div')));
    const { c, view } = make(720, 128);
    attempt(() => view.setPresentationMode('studio'));
    attempt(() => view.setWaveform(new Array(255).fill({ top: 0.5, bottom: 0.5 })));
    attempt(() => view.setWaveform(new Array(257).fill({ top: 0.5, bottom: 0.5 })));
    const changed = [view.setPresentationMode('processing'), view.setPresentationMode('mastering'), view.setPresentationMode('idle'), view.setPresentationMode('idle')];

    // Without a track: the example, the read head on the 12 s loop.
    view.setPresentationMode('active');
    view.renderAt(3, 1);
    const demo = view.getStatus();
    view.renderAt(0, 1);
    const loopEdge = view.getStatus().processingOverlayFade;

    // Idle: no strings, no read head. The head's line at u = 0.5 (6 s) is
    // looked for above the body (from 0.075 of the height), where nothing else draws.
    view.setPresentationMode('idle');
    view.renderAt(6, 1);
    const idle = view.getStatus();
    const k = c.width / 720, headX = Math.round(360 * k), band = [Math.round(10 * k), Math.round(17 * k)];
    const idleHead = lit(c, headX - 2, headX + 2, band[0], band[1]);
    view.setPresentationMode('master');
    view.renderAt(6, 1);
    const masterHead = lit(c, headX - 2, headX + 2, band[0], band[1]);
    const master = view.getStatus();

    // A demo processing run: the overlays fade in over 0.5 s and out at the end.
    view.setPresentationMode('active');
    KestruneProcessing.enter({ demo: true, duration: 36 });
    const fades = [];
    for (const [to, dt] of [[0, 0], [0.25, 0.25], [0.5, 0.25], [20, 19.5]]) {
      KestruneProcessing.advance(dt || 1e-9);
      view.renderAt(to, 1);
      fades.push([to, Math.round(view.getStatus().processingOverlayFade * 1000) / 1000, view.getStatus().readheadSource]);
    }
    KestruneProcessing.leave();

    // A loaded waveform and back to the example.
    const wave = Array.from({ length: 256 }, (_, i) => ({ top: 0.2 + 0.6 * Math.abs(Math.sin(i / 9)), bottom: 0.3 }));
    const before = view.getStatus().waveformRevision;
    view.setWaveform(wave, false);
    view.setWaveform(wave, false);
    const loaded = [view.getStatus().hasWaveform, view.getStatus().waveformRevision - before];
    view.clearWaveform(false);
    const cleared = [view.getStatus().hasWaveform, view.getStatus().waveformRevision - before];

    // A narrow strip: the readout panel, but no annotations.
    const narrow = make(130, 128);
    narrow.view.setPresentationMode('active');
    KestruneProcessing.enter({ demo: true, duration: 36, kind: 'analyze', loop: false });
    KestruneProcessing.advance(1.5);
    narrow.view.renderAt(1.5, 1);
    const narrowReadouts = narrow.view.getStatus().readouts;
    view.renderAt(1.5, 1);
    const wideReadouts = view.getStatus().readouts;
    // Annotations of different lanes never overlap, on a full or a thin body,
    // at any moment of a run, and stay inside the strip.
    const overlaps = [];
    let shownTogether = 0;
    for (const shape of [(i) => 0.85, (i) => 0.08 + 0.04 * Math.sin(i / 5)]) {
      view.setWaveform(Array.from({ length: 256 }, (_, i) => ({ top: shape(i), bottom: shape(i) })), false);
      for (const kind of ['analyze', 'master', null]) {
        KestruneProcessing.enter({ demo: true, duration: 36, kind: kind || undefined, loop: false });
        for (let t = 0; t < 34; t += 0.05) {
          KestruneProcessing.advance(0.05);
          view.renderAt(t, 1);
          const boxes = view.getStatus().readouts.annotations.map((a) => a.box);
          if (boxes.length > 1) shownTogether++;
          boxes.forEach((a, i) => {
            if (a.x < 0 || a.y < 0 || a.x + a.width > 720 || a.y + a.height > 128) overlaps.push(['outside', kind, t, a]);
            boxes.slice(i + 1).forEach((b) => {
              if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height) overlaps.push([kind, t, a, b]);
            });
          });
        }
      }
    }
    KestruneProcessing.leave();
    view.destroy();
    const afterDestroy = lit(c, 0, c.width);
    return { errors, changed, demo, loopEdge, idle, idleHead, masterHead, master, fades, loaded, cleared, narrowReadouts, wideReadouts, afterDestroy, overlaps: overlaps.slice(0, 5), shownTogether };
  });
  assert.deepEqual(out.errors, [
    'TypeError: KestruneTrack requires a canvas element.',
    'TypeError: KestruneTrack requires a canvas element.',
    'TypeError: Unknown Ruraz Irer presentation mode.',
    'TypeError: setWaveform requires 256 { top, bottom } samples.',
    'TypeError: setWaveform requires 256 { top, bottom } samples.'
  ]);
  assert.deepEqual(out.changed, [false, false, true, false]);
  assert.equal(out.demo.readheadSource, 'demo-phase');
  assert.equal(out.demo.source, 'demo');
  assert.equal(out.demo.readheadU, 0.25);
  assert.equal(out.loopEdge, 1, 'no processing: the fade is not in use');
  assert.equal(out.idle.ribbonStrength, 0);
  assert.equal(out.idleHead, 0, 'idle draws no read head');
  assert.ok(out.masterHead > 0, 'master draws the read head');
  assert.deepEqual(out.fades.map((f) => f[1]), [0, 0.5, 1, 1]);
  assert.equal(out.fades[1][2], 'processing-progress');
  assert.deepEqual(out.loaded, [true, 1]);
  assert.deepEqual(out.cleared, [false, 2]);
  assert.equal(out.narrowReadouts.drawn, true);
  assert.equal(out.narrowReadouts.lanes, 0);
  assert.deepEqual(out.narrowReadouts.annotations, []);
  assert.equal(out.wideReadouts.lanes, 3);
  assert.equal(out.afterDestroy, 0);
  assert.ok(out.shownTogether > 50, 'lanes do show together: ' + out.shownTogether);
  assert.deepEqual(out.overlaps, []);
  assert.equal(page.lastError, undefined);
});
