'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

// Page helpers: a tone WAV of a given level, an Audio class that logs each
// element's pauses, seeks and volume writes, and waits on the players' own
// clocks (a loaded machine slows the audio clock and the page's timers
// apart, so a fixed sleep measures a varying amount of playback).
function installSpies() {
  window.toneWav = (seconds, amp, name) => new File([pcmWav({ seconds, channels: 1 }, (t, i) =>
    amp * Math.sin(2 * Math.PI * 330 * i / 44100))], name || 'tone.wav', { type: 'audio/wav' });
  window.made = [];
  const Real = window.Audio;
  window.Audio = class extends Real {
    constructor() {
      super();
      this.log = [];
      window.made.push(this);
      for (const e of ['pause', 'seeking']) this.addEventListener(e, () => this.log.push([e, performance.now()]));
    }
    set volume(v) { this.log.push(['volume', performance.now(), v]); super.volume = v; }
    get volume() { return super.volume; }
  };
  window.elementOf = (url) => window.made.find((a) => a.src === url);
  // Resolves once cond() holds, looked at every few ms; fails naming `what`.
  window.until = async (what, cond, ms = 10000) => {
    const end = performance.now() + ms;
    while (!cond()) {
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 2));
    }
  };
  // The element plays with its clock running and is past `t` by it.
  window.past = (el, t) => !el.paused && !el.seeking && el.readyState >= 3 && el.currentTime >= t;
  // Waits until the element has played `seconds` on from where it is now.
  window.playOn = (el, seconds) => {
    const to = el.currentTime + seconds;
    return until(`a take to play on to ${to.toFixed(2)} s`, () => past(el, to));
  };
  window.settle = (p) => p.then((s) => ({ ok: true, s }), (e) => ({ name: e.name, message: e.message }));
}

test('A/B preview player in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t);
  const open = async (userAgent) => {
    const page = await rig.context.newPage();
    if (userAgent) await page.addInitScript((ua) => Object.defineProperty(navigator, 'userAgent', { get: () => ua }), userAgent);
    await page.goto(`${rig.base}/index.html`);
    await page.evaluate(installSpies);
    return page;
  };
  const page = await open();

  await t.test('both takes run on one clock and a switch is a 12 ms level move', async () => {
    const out = await page.evaluate(async () => {
      const A = KestruneAudio;
      await A.load(toneWav(6, 0.4, 'mix.wav'), 'original');
      await A.load(toneWav(6, 0.4, 'master.wav'), 'master');
      const [orig, mast] = window.made.slice(-2);
      await A.play();
      // The quiet take started beside it and was brought into step.
      await until('both takes to play past 0.6 s', () => past(orig, 0.6) && past(mast, 0.6));
      const drift = Math.abs(orig.currentTime - mast.currentTime);
      orig.log.length = 0; mast.log.length = 0;
      // The ramp's clock starts inside this call.
      const mark = performance.now();
      const switching = A.select('master');
      const called = performance.now();
      const state = await switching;
      // The ramp has ended and the heard take played on past it.
      await until('the ramp to end', () => mast.volume === 1);
      await playOn(mast, 0.12);
      const vols = (el) => el.log.filter((e) => e[0] === 'volume' && e[1] >= mark);
      return {
        dual: A.DUAL_TAKE, drift, state, mark, called,
        origLog: orig.log.filter((e) => e[0] !== 'volume'), mastLog: mast.log.filter((e) => e[0] !== 'volume'),
        origVol: vols(orig), mastVol: vols(mast), running: [orig.paused, mast.paused],
        after: Math.abs(orig.currentTime - mast.currentTime), playing: A.getState().playing
      };
    });
    assert.equal(out.dual, true);
    assert.ok(out.drift < 0.25, `takes ${out.drift} s apart`);
    assert.equal(out.state.selected, 'master');
    assert.deepEqual(out.running, [false, false]);
    assert.deepEqual(out.origLog, [], 'the fading take neither pauses nor seeks');
    assert.ok(!out.mastLog.some((e) => e[0] === 'pause'));
    assert.ok(out.after < 0.25 && out.playing, JSON.stringify([out.after, out.playing, out.state]));
    // Equal-gain raised-cosine ramp over 12 ms, summing to 1 and ending on
    // the heard take. A busy machine may give it few steps, late ones or
    // only the last: each level is judged against the curve at its own time.
    const m = out.mastVol.map((e) => e[2]), o = out.origVol.map((e) => e[2]);
    assert.ok(m.length >= 1 && m[m.length - 1] === 1, JSON.stringify(m));
    // The quiet take keeps a trace of volume (-80 dB) so it stays on the
    // output's clock.
    assert.ok(o[o.length - 1] > 0 && o[o.length - 1] <= 0.0001, `quiet level ${o[o.length - 1]}`);
    for (let i = 0; i < Math.min(m.length, o.length); i++) assert.ok(Math.abs(m[i] + o[i] - 1) <= 0.0001 + 1e-6);
    for (let i = 1; i < m.length; i++) assert.ok(m[i] >= m[i - 1]);
    // The ramp's clock started between `mark` and `called`; a level is
    // worked out before it is written, and after the level before it was
    // written. So each level lies between the curve's values at the least
    // and the most time the ramp can have run when it was worked out (the
    // page's clock has a grain of 0.1 ms). A level reached too soon (a jump,
    // a click, a short ramp) breaks the upper bound, one lagging behind (a
    // long ramp) the lower, and another curve one of them where its steps
    // fall.
    const curve = (ms) => 0.5 - 0.5 * Math.cos(Math.PI * Math.min(1, Math.max(0, ms / 12)));
    const grain = 0.2, floor = 0.0001 + 1e-6;
    out.mastVol.forEach(([, at, level], i) => {
      const workedOutAfter = i > 0 ? Math.max(out.mark, out.mastVol[i - 1][1]) : out.mark;
      const most = curve(at - out.mark + grain), least = curve(workedOutAfter - out.called - grain);
      assert.ok(level <= most + floor && level >= least - floor,
        `level ${level} at ${(at - out.mark).toFixed(2)} ms: the curve allows ${least.toFixed(4)} to ${most.toFixed(4)} ` +
        `(the switch call took ${(out.called - out.mark).toFixed(2)} ms); levels around it at their ms: ` +
        JSON.stringify(out.mastVol.slice(Math.max(0, i - 3), i + 4).map((e) => [+(e[1] - out.mark).toFixed(2), +e[2].toFixed(4)])));
    });
  });

  await t.test('as the studio plays them, both takes keep one clock and a switch keeps the heard position', async () => {
    // The two elements as the player drives them, straight to the output:
    // the heard position is the selected element's time against the wall
    // clock, the other take's time shows whether both share one clock.
    const fresh = await open();
    const out = await fresh.evaluate(async () => {
      const A = KestruneAudio;
      await A.load(toneWav(10, 0.4, 'mix.wav'), 'original');
      await A.load(toneWav(10, 0.4, 'master.wav'), 'master');
      const [orig, mast] = window.made.slice(-2);
      const el = { original: orig, master: mast };
      const seeks = () => orig.log.concat(mast.log).filter((e) => e[0] === 'seeking').length;
      await A.play();
      // Started, in step, and its seek's cost learned.
      await until('both takes to play past 1.2 s', () => past(orig, 1.2) && past(mast, 1.2));
      const settled = seeks();
      const apart = [], switches = [];
      let sel = 'original';
      for (let round = 0; round < 4; round++) {
        for (let i = 0; i < 8; i++) { await playOn(el[sel], 0.05); apart.push(Math.abs(orig.currentTime - mast.currentTime)); }
        const next = sel === 'original' ? 'master' : 'original';
        const w0 = performance.now(), h0 = el[sel].currentTime;
        await A.select(next);
        // A heard position moved back, or a take frozen by a seek, takes
        // longer on the wall clock to get there.
        await until(`${next} to play on past the switch`, () => past(el[next], h0 + 0.08));
        const w1 = performance.now(), h1 = el[next].currentTime, left = el[sel].currentTime;
        switches.push({ step: h1 - h0 - (w1 - w0) / 1000, fromLeft: h1 - left });
        sel = next;
      }
      const state = A.getState();
      A.pause();
      return { settled, seeksWhilePlaying: seeks() - settled, apart, switches, state };
    });
    await fresh.close();
    const info = JSON.stringify({ ...out, state: undefined });
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    assert.equal(out.state.playing, true, info);
    // A busy machine can starve one take's output for a moment; that take
    // then falls behind and is realigned once. A fault shows in every
    // measurement: a take landing behind after each seek was realigned four
    // times a second, a silent take ran on a clock of its own, and each
    // switch moved the heard position back by the seek's cost.
    // Each of those cost 40-110 ms; an idle machine keeps the takes within
    // a few ms, a loaded one within about 20.
    assert.ok(out.seeksWhilePlaying <= 3, info);
    assert.ok(median(out.apart) < 0.03, info);
    assert.ok(median(out.switches.map((s) => Math.abs(s.fromLeft))) < 0.03, info);
    assert.ok(median(out.switches.map((s) => Math.abs(s.step))) < 0.03, info);
  });

  await t.test('a quiet take sent back to the heard position lands in step with it', async () => {
    // The quiet take is knocked a second ahead; the step check seeks it back
    // while the other take plays on. Its offset is read once it plays again
    // (what a switch right then would let the listener hear). A seek aimed
    // at the playing take's own time lands some 70-100 ms behind it, by the
    // time the seek itself takes; the first landing teaches that cost.
    const fresh = await open();
    const out = await fresh.evaluate(async () => {
      const A = KestruneAudio;
      await A.load(toneWav(20, 0.4, 'mix.wav'), 'original');
      await A.load(toneWav(20, 0.4, 'master.wav'), 'master');
      const [orig, mast] = window.made.slice(-2);
      const seeks = () => mast.log.filter((e) => e[0] === 'seeking').length;
      const steady = () => !mast.paused && !mast.seeking && mast.readyState >= 3;
      await A.play();
      await until('both takes to play past 1.2 s', () => past(orig, 1.2) && past(mast, 1.2));
      const landed = [];
      for (let k = 0; k < 4; k++) {
        const before = seeks();
        mast.currentTime += 1;
        // The knock and the step check's seek back, then playing again.
        await until('the quiet take to land', () => seeks() >= before + 2 && steady());
        await playOn(mast, 0.13);
        landed.push(1000 * (orig.currentTime - mast.currentTime));
        // The step check's turns before the next knock.
        await playOn(orig, 0.9);
      }
      A.pause();
      return landed;
    });
    await fresh.close();
    // The first landing teaches the cost. Of the three after it the middle
    // one is judged: a busy machine can starve one landing, a seek aimed at
    // the playing take's own time lands behind every time.
    const later = out.slice(1).map(Math.abs).sort((a, b) => a - b);
    assert.ok(later[1] < 40, `ms behind after each landing: ${out.map((v) => v.toFixed(1)).join(', ')}`);
  });

  await t.test('the mixed audio output stays continuous through two switches', async () => {
    // The recording runs on the page's audio thread, which a busy machine can
    // starve for a block; that reads as a jump too. A cut made by the player
    // shows in every take, so the steadiest of three recordings is judged.
    const measure = async () => {
      const fresh = await open();
      const out = await fresh.evaluate(async () => {
        // A 2 Hz tone: its own sample-to-sample change is tiny, so a cut, a
        // pause or a seek heard in the output stands out as a jump or silence.
        const slowWav = (name) => new File([pcmWav({ seconds: 6, channels: 1 }, (t, i) =>
          0.5 * Math.sin(2 * Math.PI * 2 * i / 44100 + 0.3))], name, { type: 'audio/wav' });
        const ctx = new AudioContext();
        const sum = ctx.createGain(), rec = ctx.createScriptProcessor(1024, 1, 1), mute = ctx.createGain();
        mute.gain.value = 0;
        sum.connect(rec); rec.connect(mute); mute.connect(ctx.destination);
        const blocks = [];
        let recording = false;
        rec.onaudioprocess = (e) => { if (recording) blocks.push(new Float32Array(e.inputBuffer.getChannelData(0))); };
        const Spy = window.Audio;
        window.Audio = class extends Spy { constructor() { super(); ctx.createMediaElementSource(this).connect(sum); } };
        const A = KestruneAudio;
        await A.load(slowWav('a.wav'), 'original');
        await A.load(slowWav('b.wav'), 'master');
        const [orig, mast] = window.made.slice(-2);
        await A.play();
        await until('both takes to play past 0.6 s', () => past(orig, 0.6) && past(mast, 0.6));
        recording = true;
        await playOn(orig, 0.15);
        await A.select('master');
        await playOn(mast, 0.3);
        await A.select('original');
        await playOn(orig, 0.3);
        recording = false;
        A.pause();
        const all = [].concat(...blocks.map((b) => Array.from(b)));
        let maxJump = 0, zeroRun = 0, longestZeroRun = 0, peak = 0;
        for (let i = 1; i < all.length; i++) {
          maxJump = Math.max(maxJump, Math.abs(all[i] - all[i - 1]));
          zeroRun = all[i] === 0 ? zeroRun + 1 : 0;
          longestZeroRun = Math.max(longestZeroRun, zeroRun);
          peak = Math.max(peak, Math.abs(all[i]));
        }
        return { samples: all.length, rate: ctx.sampleRate, maxJump, longestZeroRun, peak, selected: A.getState().selected };
      });
      await fresh.close();
      return out;
    };
    let out = await measure();
    for (let attempt = 1; attempt < 3 && (out.maxJump >= 0.1 || out.longestZeroRun > 0); attempt++) {
      const again = await measure();
      if (again.maxJump + again.longestZeroRun < out.maxJump + out.longestZeroRun) out = again;
    }
    assert.ok(out.samples > out.rate * 0.5, `recorded ${out.samples}`);
    assert.ok(out.peak > 0.2, `peak ${out.peak}`);
    assert.equal(out.longestZeroRun, 0, 'no silence in the output');
    // A hard cut between takes even 20 ms apart would jump by about 0.12.
    assert.ok(out.maxJump < 0.1, `jump ${out.maxJump}`);
  });

  await t.test('an empty master stops playback; a second play never pauses the newer one', async () => {
    const out = await page.evaluate(async () => {
      const A = KestruneAudio;
      A.clear('master');
      await A.select('original');
      await A.play();
      // The original's element: the cleared master's has no source left.
      const el = window.made.filter((a) => a.getAttribute('src'))[0];
      const mark = performance.now();
      const toEmpty = await A.select('master');
      await until('the original to pause', () => el.log.some((e) => e[0] === 'pause' && e[1] >= mark));
      const back = await A.select('original');
      const first = settle(A.play());
      const second = settle(A.play());
      const results = [await first, await second];
      // Either the newer play runs on by its own clock or something paused it.
      const from = el.currentTime;
      await until('the original to play on or stop', () => el.paused || el.currentTime >= from + 0.2);
      const playing = A.getState().playing;
      A.pause();
      return { toEmpty, back, results, playing, loaded: A.getState().sources.original.loaded };
    });
    assert.equal(out.toEmpty.playing, false);
    assert.equal(out.toEmpty.selected, 'master');
    assert.equal(out.back.playing, false);
    assert.equal(out.loaded, true);
    assert.equal(out.results[0].name, 'AbortError');
    assert.equal(out.results[1].ok, true);
    assert.equal(out.playing, true);
  });

  await t.test('the preview window bounds playback and is at most 40 s long', async () => {
    const out = await page.evaluate(async () => {
      const A = KestruneAudio;
      const tooLong = (() => { try { A.setPreviewWindow({ start: 0, end: 40.01 }); return 'accepted'; } catch (e) { return e.message; } })();
      const exact = A.setPreviewWindow({ start: 0, end: 40 });
      const win = A.setPreviewWindow({ start: 1, end: 1.6, sourceDuration: 6 });
      const el = window.made.filter((a) => a.getAttribute('src'))[0];
      await A.play();
      // Stopped by the window, or played half a second past its end.
      await until('the window to stop playback', () => el.paused || A.getState().sourceTime > 2.1);
      const ended = A.getState();
      const paused = el.paused;
      await A.play();
      const restarted = A.getState();
      A.pause();
      return { tooLong, exact, win, ended, paused, restarted };
    });
    assert.equal(out.tooLong, 'The preview must contain at most 40 seconds.');
    assert.equal(out.exact.end, 40);
    assert.deepEqual(out.win, { start: 1, end: 1.6, sourceDuration: 6 });
    assert.equal(out.ended.playing, false);
    assert.equal(out.paused, true, 'the window pauses the element');
    assert.ok(Math.abs(out.ended.currentTime - 0.6) < 1e-6, String(out.ended.currentTime));
    assert.equal(out.ended.duration, out.ended.preview.end - out.ended.preview.start);
    assert.ok(out.restarted.currentTime < 0.1, String(out.restarted.currentTime));
  });

  await t.test('level matching turns the louder take down inside the window; a silent take turns it off', async () => {
    const out = await page.evaluate(async () => {
      const A = KestruneAudio;
      A.clearPreviewWindow();
      await A.load(toneWav(6, 0.2, 'quiet.wav'), 'original');
      await A.load(toneWav(6, 0.4, 'loud.wav'), 'master');
      const before = A.getState();
      A.setLevelMatch(true);
      A.setPreviewWindow({ start: 2, end: 4 });
      const matched = A.getState();
      await A.load(toneWav(6, 0, 'silent.wav'), 'master');
      const silent = A.getState();
      A.setLevelMatch(false);
      return { before, matched, silent };
    });
    assert.equal(out.before.sources.master.outputGain, 1);
    assert.equal(out.matched.levelMatched, true);
    assert.equal(out.matched.matchingAvailable, true);
    assert.equal(out.matched.sources.original.outputGain, 1);
    assert.ok(Math.abs(out.matched.sources.master.outputGain - 0.5) < 0.01, String(out.matched.sources.master.outputGain));
    assert.equal(out.silent.matchingAvailable, false);
    assert.equal(out.silent.sources.original.outputGain, 1);
    assert.equal(out.silent.sources.master.outputGain, 1);
  });

  await t.test('a drag moves the shown time at once and the audio on release', async () => {
    const out = await page.evaluate(async () => {
      const A = KestruneAudio;
      A.clearPreviewWindow();
      await A.select('original');
      // The live players keep their source; the original's was made first.
      const el = window.made.filter((a) => a.getAttribute('src'))[0];
      await A.play();
      await playOn(el, 0.2);
      const heardBefore = el.currentTime;
      const dragged = A.seek(3.5, { drag: true });
      const heardDuring = el.currentTime;
      const released = A.seek(3.5);
      const heardAfter = el.currentTime;
      window.KestruneDragSeek = 'frame';
      A.seek(1.5, { drag: true });
      const perFrame = el.currentTime;
      delete window.KestruneDragSeek;
      A.pause();
      return { dragged, heardBefore, heardDuring, released, heardAfter, perFrame };
    });
    assert.ok(Math.abs(out.dragged.currentTime - 3.5) < 1e-6);
    assert.ok(Math.abs(out.heardDuring - out.heardBefore) < 0.05, `audio jumped during the drag: ${out.heardBefore} -> ${out.heardDuring}`);
    assert.ok(Math.abs(out.heardAfter - 3.5) < 0.01);
    assert.ok(Math.abs(out.perFrame - 1.5) < 0.01);
  });

  await t.test('a failed load of a new file leaves the old file playing', async () => {
    const out = await page.evaluate(async () => {
      const A = KestruneAudio;
      await A.select('original');
      const el = window.made.filter((a) => a.getAttribute('src'))[0];
      await A.play();
      const bad = await settle(A.load(new File([new Uint8Array(4000).fill(7)], 'noise.bin'), 'original'));
      const from = el.currentTime;
      await until('the old file to play on or stop', () => el.paused || el.currentTime >= from + 0.1);
      const s = A.getState();
      A.pause();
      return { bad, playing: s.playing, name: s.name };
    });
    assert.equal(out.bad.message, 'Could not read this audio file. Try a WAV, AIFF, FLAC or MP3 file.');
    assert.equal(out.playing, true);
    assert.equal(out.name, 'quiet.wav');
  });

  await t.test('on a phone a switch restarts the other take at the same source time', async () => {
    const phone = await open('Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1');
    const out = await phone.evaluate(async () => {
      const A = KestruneAudio;
      await A.load(toneWav(6, 0.4, 'mix.wav'), 'original');
      await A.load(toneWav(6, 0.4, 'master.wav'), 'master');
      const [orig, mast] = window.made.slice(-2);
      await A.play();
      await until('the original to play past 0.4 s', () => past(orig, 0.4));
      const quietRunning = !mast.paused;
      const at = orig.currentTime;
      const s = await A.select('master');
      return { dual: A.DUAL_TAKE, quietRunning, at, now: mast.currentTime, origPaused: orig.paused, s };
    });
    await phone.close();
    assert.equal(out.dual, false);
    assert.equal(out.quietRunning, false);
    assert.equal(out.origPaused, true);
    assert.equal(out.s.selected, 'master');
    assert.equal(out.s.playing, true);
    assert.ok(Math.abs(out.now - out.at) < 0.1, `${out.at} -> ${out.now}`);
  });
});
