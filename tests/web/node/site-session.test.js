'use strict';
// Studio session, demo service and file helpers, run in a page-like scope
// with a virtual clock, a fake audio decoder and a fake IndexedDB.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const SITE = ['site/src/base/asset-urls.js', 'site/src/base/copy.js', 'common/result-vocabulary.js'];
const MODULE = 'site/src/app/site-session.js';

// Timers and the monotonic clock under the test's control.
function virtualClock() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  const clock = {
    performance: { now: () => now },
    setTimeout: (fn, ms) => { timers.set(++seq, { at: now + (ms || 0), fn }); return seq; },
    clearTimeout: (id) => { timers.delete(id); },
    pending: () => timers.size,
    get now() { return now; },
    // Fires timers in time order until `promise` settles or `limit` ms pass.
    async run(promise, limit = Infinity) {
      let done = false;
      promise.then(() => { done = true; }, () => { done = true; });
      for (let idle = 0; !done && idle < 50;) {
        await new Promise((r) => setImmediate(r));
        if (done) break;
        const next = [...timers.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        if (!next || next[1].at > limit) { idle++; continue; }
        idle = 0;
        timers.delete(next[0]);
        now = Math.max(now, next[1].at);
        next[1].fn();
      }
      return promise;
    }
  };
  return clock;
}

function page(extra = {}, files = SITE) {
  return loadPage([...files, MODULE], { DOMException, Blob, ...extra });
}

function clockPage(extra = {}, files) {
  const clock = virtualClock();
  const ctx = page({ setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, performance: clock.performance, ...extra }, files);
  return { ctx, clock };
}

const cancelledError = { name: 'AbortError', message: 'Operation cancelled' };
const file = (size = 1000, name = 'mix.wav') => ({ name, size });

test('service selection and published globals', () => {
  const own = { mode: 'live' };
  assert.equal(page({ KestruneBackend: own }).KestruneService, own);

  const ctx = page();
  assert.equal(ctx.KestruneService, ctx.KestruneDemo);
  ctx.KestruneBackend = own;
  assert.equal(ctx.KestruneService, ctx.KestruneDemo, 'a backend defined later is never seen');
  assert.equal(ctx.KestruneDemo.mode, 'demo');
  assert.equal(ctx.KestruneDemo.verify, undefined);
  assert.equal(ctx.KestruneDemo.download, undefined);
  assert.ok(Object.isFrozen(ctx.KestruneDemo) && Object.isFrozen(ctx.KestruneFiles));
});

test('ids are version-4 UUIDs even without the vocabulary or the crypto API', async () => {
  const { ctx, clock } = clockPage({ crypto: undefined }, []);
  const r = await clock.run(ctx.KestruneDemo.process({ kind: 'analyze', file: file() }));
  assert.match(r.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual([...r.analysis.metrics], [], 'without the vocabulary there are no metric rows');
  const receipt = await clock.run(ctx.KestruneDemo.checkout({ resultId: r.id }));
  assert.match(receipt.id, /^TEST-[0-9A-F]{8}$/);
});

test('studio session: revisions, results and settings', () => {
  const { KestruneSession: s } = page();
  assert.equal(s.revision, 0);
  assert.deepEqual({ ...s.settings }, { style: 'Balanced', target: -14, width: 50, low: 50, clarity: 50 });
  const settings = s.settings;
  const results = s.results;

  s.replace(file());
  s.settings.style = 'Club';
  s.settings.width = 80;
  s.results.analyze = { id: 'a', sourceRevision: s.revision };
  s.results.master = { id: 'm', sourceRevision: s.revision - 1 };
  s.receipt = { id: 'r' };
  assert.equal(s.current('analyze').id, 'a');
  assert.equal(s.current('master'), null, 'a result of an older revision does not count');

  const second = file(5, 'next.wav');
  s.replace(second);
  assert.equal(s.revision, 2);
  assert.equal(s.file, second);
  assert.equal(s.results, results);
  assert.equal(s.results.analyze, null);
  assert.equal(s.results.master, null);
  assert.equal(s.receipt, null);
  assert.equal(s.settings, settings);
  assert.equal(s.settings.style, 'Club', 'replace keeps the settings');

  s.results.analyze = { id: 'b', sourceRevision: 2 };
  s.reset();
  assert.equal(s.revision, 3);
  assert.equal(s.file, null);
  assert.equal(s.current('analyze'), null);
  assert.equal(s.settings, settings, 'reset writes into the same object');
  assert.deepEqual({ ...s.settings }, { style: 'Balanced', target: -14, width: 50, low: 50, clarity: 50 });
});

test('the session arrives by one assignment that a setter can catch', () => {
  const { pageContext, runScripts } = require('./load');
  const ctx = pageContext({ DOMException, Blob });
  let caught = null;
  Object.defineProperty(ctx, 'KestruneSession', {
    configurable: true,
    set(v) {
      caught = v;
      v.results.analyze = { id: 'saved', sourceRevision: v.revision };
      Object.defineProperty(ctx, 'KestruneSession', { value: v, writable: true, configurable: true });
    }
  });
  runScripts(ctx, [...SITE, MODULE]);
  assert.ok(caught);
  assert.equal(ctx.KestruneSession, caught);
  assert.equal(caught.current('analyze').id, 'saved');
});

test('demo process refuses bad input before any work', async (t) => {
  const { KestruneDemo: demo } = page();
  const whole = { start: 0, end: 40, duration: 40, sourceDuration: 40, cueTime: 0, method: 'short-track' };
  const cases = [
    ['no file', { kind: 'master', file: null, previewWindow: whole }, 'Choose an audio file first.'],
    ['empty file', { kind: 'analyze', file: file(0) }, 'Choose an audio file first.'],
    ['no window', { kind: 'master', file: file(), previewWindow: null }, 'Choose a valid preview first.'],
    ['window over 40 s', { kind: 'master', file: file(), previewWindow: { ...whole, duration: 40.001 } }, 'Choose a valid preview first.'],
    ['zero window', { kind: 'master', file: file(), previewWindow: { ...whole, duration: 0 } }, 'Choose a valid preview first.'],
    ['non-finite start', { kind: 'master', file: file(), previewWindow: { ...whole, start: NaN } }, 'Choose a valid preview first.']
  ];
  for (const [name, args, message] of cases) {
    await t.test(name, () => assert.rejects(demo.process(args), { message }));
  }
  await t.test('an aborted signal', () => {
    const c = new AbortController();
    c.abort();
    return assert.rejects(demo.process({ kind: 'analyze', file: file(), signal: c.signal }), cancelledError);
  });
});

test('demo master run: paced 36 s, file as its own clip, result record', async () => {
  const profile = { loudness: -24, crest: 11, range: 9, width: 0.1, bassShare: 0.5, midShare: 0.35, airShare: 0.15, channels: 2, accent: 0.2 };
  let decoded = 0;
  const { ctx, clock } = clockPage({
    KestruneAudio: { getAnalysis: (id) => (id === 'original' ? { metrics: { profile } } : null) },
    AudioContext: function () { decoded++; }
  });
  const reports = [];
  const track = file(4000, 'song.wav');
  const win = { start: 0, end: 40, duration: 40, sourceDuration: 40, cueTime: 3, method: 'short-track' };
  const settings = { style: 'Club', target: -11, width: 70, low: 30, clarity: 80 };
  const r = await clock.run(ctx.KestruneDemo.process({
    kind: 'master', file: track, settings, previewWindow: win, onProgress: (p) => reports.push({ ...p, at: clock.now })
  }));

  assert.equal(decoded, 0, 'a window over the whole track needs no decoding');
  assert.ok(clock.now >= 36000 && clock.now < 36000 + 200);
  assert.equal(reports[0].progress, 0);
  assert.equal(reports.at(-1).progress, 1);
  for (let i = 1; i < reports.length; i++) assert.ok(reports[i].progress >= reports[i - 1].progress);
  const phases = [...ctx.KestruneCopy.PHASES.master.map((p) => p.title)];
  assert.equal(reports[0].phase, phases[0]);
  assert.equal(reports.at(-1).phase, phases.at(-1));
  assert.deepEqual([...new Set(reports.map((p) => p.phase))], phases);

  assert.match(r.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(r.kind, 'master');
  assert.equal(r.demo, true);
  assert.ok(!Number.isNaN(Date.parse(r.createdAt)));
  assert.equal(r.name, 'song.wav');
  assert.equal(r.audio, track);
  assert.equal(r.preview.audio, track);
  assert.deepEqual({ ...r.preview, audio: null }, { audio: null, sourceStart: 0, duration: 40, sourceDuration: 40, cueTime: 3, method: 'short-track' });
  assert.deepEqual({ ...r.settings }, settings);
  assert.notEqual(r.settings, settings);
  assert.equal(r.masterName, ctx.KestruneCopy.masterName(settings));
  assert.ok(r.tags.length > 0 && r.loudnessNotes.length > 0);
  assert.equal(r.analysis.measured, true);
  assert.equal(r.analysis.profile.loudness, -24);

  const rows = Object.fromEntries(r.comparison.map((row) => [row.label, row]));
  assert.deepEqual([...r.comparison].map((row) => [row.label, row.family]),
    [['Loudness', 'level'], ['Dynamics', 'level'], ['Stereo image', 'space'], ['Low end', 'space'], ['Presence', 'drive']]);
  assert.equal(rows.Loudness.before, '\u2248 \u221224.0 LUFS');
  assert.equal(rows.Loudness.after, ctx.KestruneCopy.target(-11).profile);
  assert.equal(rows.Loudness.afterDetail, '\u2248 \u221211.0 LUFS target');
  assert.equal(rows.Loudness.pos.before, 0.1);
  assert.equal(rows.Dynamics.afterDetail, '\u2248 6.5 dB', 'range 9 at a -11 target keeps 9 - 2.5');
  assert.equal(rows['Stereo image'].after, 'Open & spacious');
  assert.ok(Math.abs(rows['Stereo image'].pos.after - 0.28) < 1e-9);
  assert.equal(rows['Low end'].after, 'Tight low-end');
  assert.ok(Math.abs(rows['Low end'].pos.after - 0.425) < 1e-9);
  assert.equal(rows.Presence.after, 'Clear');
  assert.ok(Math.abs(rows.Presence.pos.after - 0.61428571) < 1e-6);
});

test('demo comparison rows follow the settings and the profile', async () => {
  const cases = [
    // [profile, settings, expected dynamics detail, stereo after, stereo bar after, low end after]
    [{ range: 3, channels: 2, width: 0.2 }, { target: -14, width: 50, low: 50, style: 'Balanced' }, 'Minimal touch', 'Focused', 0.3, 'Grounded'],
    [{ range: 4, channels: 1 }, { target: -14, width: 90, low: 50, style: 'Club' }, '\u2248 3.5 dB', 'Mono', 0, 'Full lows'],
    [{ range: 12, channels: 2, width: 0.9 }, { target: -9, width: 61, low: 41, style: 'Open' }, '\u2248 9.5 dB', 'Open & spacious', 1, 'Grounded'],
    [{ range: 12, channels: 2, width: 0.5 }, { target: -13, width: 60, low: 40, style: 'Club' }, '\u2248 10.8 dB', 'Focused', 0.5, 'Tight low-end']
  ];
  for (const [profile, settings, dyn, stereo, stereoBar, low] of cases) {
    const { ctx, clock } = clockPage({ KestruneAudio: { getAnalysis: () => ({ metrics: { profile } }) } });
    const win = { start: 0, end: 10, duration: 10, sourceDuration: 10 };
    const r = await clock.run(ctx.KestruneDemo.process({ kind: 'master', file: file(), settings, previewWindow: win }));
    const rows = Object.fromEntries(r.comparison.map((row) => [row.label, row]));
    assert.equal(rows.Dynamics.afterDetail, dyn);
    assert.equal(rows['Stereo image'].after, stereo);
    assert.ok(Math.abs(rows['Stereo image'].pos.after - stereoBar) < 1e-9, `${rows['Stereo image'].pos.after} vs ${stereoBar}`);
    assert.equal(rows['Low end'].after, low);
  }
});

test('demo analysis: issues, readiness bounds, highlights and tips', async () => {
  const run = async (extra, profile) => {
    const { ctx, clock } = clockPage({
      KestruneAudio: { getAnalysis: () => (profile ? { metrics: { profile } } : null) }, ...extra
    }, extra.KestruneCopy ? ['common/result-vocabulary.js'] : SITE);
    return clock.run(ctx.KestruneDemo.process({ kind: 'analyze', file: file() }));
  };

  // A clean profile: no issues, so readiness 92 in the top tier.
  const clean = await run({}, { loudness: -12, crest: 10, range: 8, width: 0.4, bassShare: 0.45, midShare: 0.4, airShare: 0.15, accent: 0.2, channels: 2 });
  assert.equal(clean.kind, 'analyze');
  assert.equal(clean.preview, null);
  assert.equal(clean.comparison, null);
  assert.equal(clean.masterName, null);
  assert.deepEqual([...clean.tags], []);
  assert.equal(clean.audio, null);
  const a = clean.analysis;
  assert.equal(a.readiness, 92);
  assert.equal(a.summary, 'Your mix is release-ready. Mastering can focus on level and polish');
  assert.equal(a.recommendation, 'Ready for a final master');
  assert.equal(a.insights.length, 0);
  assert.equal(a.tips, null);
  assert.deepEqual([...a.metrics.map((m) => m.label)], ['Loudness', 'Dynamics', 'Stereo', 'Low end', 'Tone', 'Energy', 'Presence', 'Highs']);
  assert.deepEqual([...a.highlights], [
    'Integrated loudness sits around \u221212.0 LUFS, a solid starting point for mastering.',
    'Dynamics have room to breathe. Light bus glue can make the drop hit harder.',
    'Stereo width feels open enough for a modern, release-ready master.'
  ]);

  // A rough profile: one issue per metric, the four of highest gain, the quiet penalty.
  const rough = (await run({}, { loudness: -30, crest: 5, range: 16, width: 0.1, bassShare: 0.8, bassSpread: 0.5, midShare: 0.1, airShare: 0.01, accent: 0, channels: 2 })).analysis;
  assert.deepEqual([...rough.insights.map((i) => [i.title, i.severity, i.gain])].map((r) => [...r]), [
    ['Low output level', 'main', 12], ['Overcompressed mix', 'medium', 9], ['Stereo too narrow', 'low', 8], ['Low-end lacks control', 'low', 7]
  ]);
  assert.equal(rough.readiness, 92 - 36 - 4);
  assert.equal(rough.insights[0].text, 'Increase gain before the limiter, not after, and make sure kick and bass are hitting strong before pushing loudness.');
  assert.equal(rough.tips.title, 'Low output level');
  assert.equal(rough.summary, 'Your mix needs attention before a final master shines');

  // No measured profile: defaults, not measured.
  const unmeasured = (await run({}, null)).analysis;
  assert.equal(unmeasured.measured, false);
  assert.equal(unmeasured.profile.loudness, -18);

  // Readiness stays within 18..97 whatever the issue table says; a throwing test never holds.
  const table = (gains) => ({
    KestruneCopy: {
      ISSUES: [
        { metric: 'Loudness', title: 'boom', when: () => { throw new Error('x'); }, gain: 500 },
        ...gains.map((g, i) => ({ metric: `M${i}`, title: `t${i}`, subtitle: '', advice: '', gain: g, when: () => true, tips: null }))
      ],
      READINESS: [], TIPS: {}
    }
  });
  const low = (await run(table([40, 40, 40, 40, 40]), null)).analysis;
  assert.equal(low.readiness, 18);
  assert.equal(low.insights.length, 4);
  assert.ok(!low.insights.some((i) => i.title === 'boom'));
  assert.equal(low.summary, 'A strong foundation, with room for a final polish.');
  assert.equal(low.recommendation, '');
  assert.equal((await run(table([-20]), null)).analysis.readiness, 97);
});

test('demo cancellation and a failing clip cut', async (t) => {
  await t.test('aborting during the pacing rejects at once', async () => {
    const { ctx, clock } = clockPage();
    const c = new AbortController();
    const run = ctx.KestruneDemo.process({ kind: 'analyze', file: file(), signal: c.signal });
    await clock.run(new Promise((r) => setTimeout(r, 20)), 1000);
    const at = clock.now;
    c.abort();
    await assert.rejects(run, cancelledError);
    assert.equal(clock.now, at);
    assert.equal(clock.pending(), 0, 'the pacing timer is cleared');
  });

  await t.test('a clip that cannot be cut fails after the pacing', async () => {
    let closed = 0;
    const { ctx, clock } = clockPage({
      AudioContext: function () {
        this.decodeAudioData = () => Promise.reject(new Error('Unable to decode audio data'));
        this.close = () => { closed++; return Promise.resolve(); };
      }
    });
    const win = { start: 5, end: 15, duration: 10, sourceDuration: 60 };
    const run = ctx.KestruneDemo.process({ kind: 'master', file: { name: 'x.wav', size: 10, arrayBuffer: async () => new ArrayBuffer(10) }, previewWindow: win });
    await assert.rejects(clock.run(run), { message: 'Unable to decode audio data' });
    assert.ok(clock.now >= 36000);
    assert.equal(closed, 1);
  });
});

test('demo quote, checkout and e-mail', async (t) => {
  const { ctx, clock } = clockPage();
  const demo = ctx.KestruneDemo;
  const timed = async (p) => { const from = clock.now; const v = await clock.run(p); return [v, clock.now - from]; };

  await t.test('quotes', async () => {
    const [full, ms] = await timed(demo.quote({ resultId: 'r1', discountCode: '  ' }));
    assert.deepEqual({ ...full }, { amount: 9, currency: 'USD', free: false, code: '', label: '' });
    assert.equal(ms, 250);
    const half = await clock.run(demo.quote({ resultId: 'r1', discountCode: ' testhalf ' }));
    assert.deepEqual({ ...half }, { amount: 4.5, currency: 'USD', free: false, code: 'TESTHALF', label: 'Test discount applied \u00b7 50% off' });
    const free = await clock.run(demo.quote({ resultId: 'r1', discountCode: 'TESTFREE' }));
    assert.deepEqual({ ...free }, { amount: 0, currency: 'USD', free: true, code: 'TESTFREE', label: 'Free test code applied \u00b7 $0.00' });
    await assert.rejects(clock.run(demo.quote({ resultId: 'r1', discountCode: 'nope' })), { message: /^Invalid discount code\. .*TESTHALF.*TESTFREE/ });
    await assert.rejects(demo.quote({ discountCode: '' }), { message: 'Finish a master before checkout.' });
  });

  await t.test('checkout', async () => {
    const [receipt, ms] = await timed(demo.checkout({ resultId: 'r2', discountCode: 'testfree' }));
    assert.equal(ms, 500);
    assert.match(receipt.id, /^TEST-[0-9A-F-]{8}$/);
    assert.deepEqual({ ...receipt, id: '' }, { id: '', resultId: 'r2', test: true, amount: 0, currency: 'USD', charged: 0, free: true, code: 'TESTFREE' });
    assert.equal(receipt.redirect, undefined);
    // The code is checked before the wait.
    const [, failMs] = await timed(demo.checkout({ resultId: 'r2', discountCode: 'bad' }).catch((e) => e));
    assert.equal(failMs, 0);
    await assert.rejects(demo.checkout({ resultId: 'r2', discountCode: 'bad' }), { message: /^Invalid discount code\. .*half price.*free test export/ });
    await assert.rejects(demo.checkout({}), { message: 'Finish a master before checkout.' });
  });

  await t.test('e-mail', async () => {
    const [sent, ms] = await timed(demo.email({ resultId: 'r', email: ' me@example.org ' }));
    assert.deepEqual({ ...sent }, { sent: true, test: true, to: 'me@example.org' });
    assert.equal(ms, 600);
    for (const bad of ['', 'me@example', 'me@example.o', 'me @example.org', 'me@@example.org', '@example.org']) {
      await assert.rejects(demo.email({ resultId: 'r', email: bad }), { message: 'Enter a valid email address.' }, bad);
    }
    await assert.rejects(demo.email({ email: 'me@example.org' }), { message: 'Finish a master first.' });
  });

  await t.test('cancellation', async () => {
    const c = new AbortController();
    c.abort();
    await assert.rejects(demo.quote({ resultId: 'r', signal: c.signal }), cancelledError);
    const c2 = new AbortController();
    const pending = demo.email({ resultId: 'r', email: 'a@b.cd', signal: c2.signal });
    c2.abort();
    await assert.rejects(pending, cancelledError);
    assert.equal(clock.pending(), 0);
  });
});

// A decoder that hands back fixed channel data.
function decoderPage(channels, rate, extra = {}) {
  const log = { made: 0, closed: 0 };
  const ctx = page({
    AudioContext: function () {
      log.made++;
      this.decodeAudioData = async () => ({
        sampleRate: rate, length: channels[0].length, numberOfChannels: channels.length,
        getChannelData: (i) => Float32Array.from(channels[i])
      });
      this.close = () => { log.closed++; return Promise.resolve(); };
    },
    ...extra
  });
  return { ctx, log };
}

const source = { name: 't.wav', size: 8, arrayBuffer: async () => new ArrayBuffer(8) };

function header(b) {
  const v = new DataView(b.buffer, b.byteOffset);
  return {
    riff: b.toString('ascii', 0, 4), riffSize: v.getUint32(4, true), wave: b.toString('ascii', 8, 12), fmt: b.toString('ascii', 12, 16),
    fmtSize: v.getUint32(16, true), format: v.getUint16(20, true), channels: v.getUint16(22, true), rate: v.getUint32(24, true),
    byteRate: v.getUint32(28, true), align: v.getUint16(32, true), bits: v.getUint16(34, true), data: b.toString('ascii', 36, 40), dataSize: v.getUint32(40, true)
  };
}

test('wav cuts a 16-bit PCM clip with exact bytes', async (t) => {
  await t.test('mono clip: header and sample scaling', async () => {
    const { ctx, log } = decoderPage([[0, 1, -1, 2, -3, 0.5, -0.5, 0.25, 7, 8]], 4);
    const blob = await ctx.KestruneFiles.wav(source, { start: 0.25, duration: 2 });
    assert.equal(blob.type, 'audio/wav');
    const b = Buffer.from(await blob.arrayBuffer());
    assert.equal(b.length, 44 + 8 * 2);
    assert.deepEqual(header(b), {
      riff: 'RIFF', riffSize: 36 + 16, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, format: 1, channels: 1, rate: 4,
      byteRate: 8, align: 2, bits: 16, data: 'data', dataSize: 16
    });
    const samples = [];
    for (let i = 0; i < 8; i++) samples.push(b.readInt16LE(44 + i * 2));
    assert.deepEqual(samples, [32767, -32768, 32767, -32768, 16384, -16384, 8192, 32767]);
    assert.equal(log.closed, 1);
  });

  await t.test('six channels keep the first two, interleaved', async () => {
    const chans = [0, 1, 2, 3, 4, 5].map((c) => [0.1 * c, -0.1 * c, 0.05 * c]);
    const { ctx } = decoderPage(chans, 8000);
    const b = Buffer.from(await (await ctx.KestruneFiles.wav(source)).arrayBuffer());
    const h = header(b);
    assert.equal(h.channels, 2);
    assert.equal(h.align, 4);
    assert.equal(h.byteRate, 32000);
    assert.equal(h.dataSize, 3 * 4);
    const samples = [];
    for (let i = 0; i < 6; i++) samples.push(b.readInt16LE(44 + i * 2));
    const f = (x) => Math.round(Math.fround(x) < 0 ? Math.fround(x) * 32768 : Math.fround(x) * 32767);
    assert.deepEqual(samples, [0, f(0.1), 0, f(-0.1), 0, f(0.05)]);
  });

  await t.test('spans are clamped to the track; an empty span fails', async () => {
    const { ctx, log } = decoderPage([[0.1, 0.2, 0.3, 0.4]], 2);
    const b = Buffer.from(await (await ctx.KestruneFiles.wav(source, { start: 1, duration: 60 })).arrayBuffer());
    assert.equal(header(b).dataSize, 4);
    for (const opts of [{ start: 2 }, { start: 9 }, { start: 0, duration: 0.4 }]) {
      await assert.rejects(ctx.KestruneFiles.wav(source, opts), { message: 'The selected preview contains no audio.' });
    }
    assert.equal(log.closed, log.made, 'the audio context is closed in every case');
  });

  await t.test('a big-endian page writes the same bytes through a data view', async () => {
    const chans = [Array.from({ length: 40000 }, (_, i) => Math.sin(i / 7)), Array.from({ length: 40000 }, (_, i) => Math.cos(i / 5))];
    // Report the platform's byte order as big-endian to the module.
    function BigEndianProbe(values) {
      const buf = new ArrayBuffer(2);
      new DataView(buf).setUint16(0, values[0], false);
      return { buffer: buf };
    }
    const little = decoderPage(chans, 1000).ctx;
    const big = decoderPage(chans, 1000, { Uint16Array: BigEndianProbe }).ctx;
    const a = Buffer.from(await (await little.KestruneFiles.wav(source)).arrayBuffer());
    const b = Buffer.from(await (await big.KestruneFiles.wav(source)).arrayBuffer());
    assert.equal(a.length, 44 + 40000 * 4);
    assert.ok(a.equals(b));
  });

  await t.test('aborting between slices ends the conversion', async () => {
    const { ctx, log } = decoderPage([new Array(100).fill(0.5)], 10);
    const c = new AbortController();
    const p = ctx.KestruneFiles.wav(source, { signal: c.signal });
    setImmediate(() => c.abort());
    await assert.rejects(p, cancelledError);
    assert.equal(log.closed, 1);
  });
});

function parsePdf(buf) {
  const s = buf.toString('latin1');
  assert.ok(s.startsWith('%PDF-1.4\n'));
  assert.ok(s.trimEnd().endsWith('%%EOF'));
  const startxref = Number(/startxref\n(\d+)\n%%EOF\s*$/.exec(s)[1]);
  assert.equal(s.slice(startxref, startxref + 5), 'xref\n');
  const table = s.slice(startxref).split('\n');
  assert.equal(table[1], '0 6');
  assert.equal(table[2], '0000000000 65535 f ');
  for (let i = 1; i <= 5; i++) {
    const m = /^(\d{10}) 00000 n $/.exec(table[2 + i]);
    assert.ok(m, table[2 + i]);
    assert.equal(s.slice(Number(m[1]), Number(m[1]) + `${i} 0 obj`.length), `${i} 0 obj`);
  }
  assert.match(s, /trailer\n<< \/Size 6 \/Root 1 0 R >>/);
  const stream = /<< \/Length (\d+) >>\nstream\n([\s\S]*?)endstream/.exec(s);
  assert.equal(Number(stream[1]), Buffer.byteLength(stream[2], 'latin1'));
  return { text: s, content: stream[2] };
}

const analysisResult = {
  name: 'Caf\u00e9 (final) \\ mix',
  demo: true,
  analysis: {
    readiness: 74,
    summary: 'Your mix is close.',
    metrics: [{ label: 'Loudness', value: 'Quiet', detail: '\u2248 \u221221.0 LUFS', description: 'Plenty of headroom.' }],
    insights: [{ title: 'Low output level', text: 'word '.repeat(40).trim() }]
  }
};

test('plain PDF report: structure, lines and cleaned text', async () => {
  const ctx = page();
  const blob = ctx.KestruneFiles.plainReport(analysisResult);
  assert.equal(blob.type, 'application/pdf');
  const { text, content } = parsePdf(Buffer.from(await blob.arrayBuffer()));
  assert.match(text, /\/BaseFont \/Helvetica/);
  assert.match(text, /\/MediaBox \[0 0 595 842\]/);
  const lines = content.trim().split('\n');
  assert.equal(lines[0], '0.08 0.06 0.14 rg');
  assert.equal(lines[1], 'BT /F1 24 Tf 48 796 Td (KESTRUNE) Tj ET');
  assert.equal(lines[2], 'BT /F1 12 Tf 48 765 Td (MIX ANALYSIS) Tj ET');
  assert.equal(lines[3], 'BT /F1 16 Tf 48 746 Td (Cafe \\(final\\) \\\\ mix) Tj ET', 'accents lose their marks, not their letters');
  assert.ok(content.includes('(DEMO REPORT - illustrative data, not measurements of this track.)'));
  assert.ok(content.includes('(Release readiness: 74%)'));
  assert.ok(content.includes('(Loudness: Quiet |   -21.0 LUFS)'), 'the minus sign becomes "-", other signs a space');
  assert.ok(content.includes('(DETAILS TO EXPLORE)'));
  const wrapped = lines.filter((l) => /\(word/.test(l)).map((l) => /\((.*)\) Tj/.exec(l)[1]);
  assert.deepEqual(wrapped.map((w) => w.length), [84, 84, 29]);
  assert.ok(lines.every((l) => /^[\x20-\x7e]*$/.test(l)));

  const live = Buffer.from(await ctx.KestruneFiles.plainReport({ name: 'x', analysis: {} }).arrayBuffer()).toString('latin1');
  assert.ok(live.includes('(Mix analysis report)'));
});

test('plain PDF report: accented names and a report longer than one page', async () => {
  const ctx = page();
  const metric = (label) => ({ label, value: 'Balanced', detail: '\u2248 \u221214.2 LUFS', description: 'A description that runs long enough to wrap onto a second line of the page, as real ones do.' });
  const insight = (n) => ({ title: `Insight ${n}`, text: `Advice ${n}: ` + 'keep the low end steady while the chorus opens up '.repeat(3).trim() + ` END-${n}` });
  const result = {
    name: 'Se\u00f1orita \u2013 Caf\u00e9 \u00dcber Na\u00efve',
    analysis: {
      readiness: 71,
      summary: 'Close to release.',
      metrics: ['Loudness', 'Dynamics', 'Stereo', 'Low end', 'Tone', 'Energy', 'Presence', 'Highs'].map(metric),
      insights: [1, 2, 3, 4].map(insight)
    }
  };
  const s = Buffer.from(await ctx.KestruneFiles.plainReport(result).arrayBuffer()).toString('latin1');
  const startxref = Number(/startxref\n(\d+)\n%%EOF\s*$/.exec(s)[1]);
  const table = s.slice(startxref).split('\n');
  const count = Number(table[1].split(' ')[1]);
  for (let i = 1; i < count; i++) {
    const at = Number(/^(\d{10}) 00000 n $/.exec(table[2 + i])[1]);
    assert.equal(s.slice(at, at + `${i} 0 obj`.length), `${i} 0 obj`, `object ${i} sits at its offset`);
  }
  assert.match(s, new RegExp(`/Size ${count} /Root 1 0 R`));
  const kids = /\/Kids \[([^\]]*)\] \/Count (\d+)/.exec(s);
  assert.equal(kids[1], '3 0 R 6 0 R');
  assert.equal(kids[2], '2');
  const streams = [...s.matchAll(/<< \/Length (\d+) >>\nstream\n([\s\S]*?)endstream/g)];
  assert.equal(streams.length, 2);
  for (const m of streams) assert.equal(Number(m[1]), Buffer.byteLength(m[2], 'latin1'));
  const ys = streams.map((m) => [...m[2].matchAll(/48 (-?\d+) Td/g)].map((y) => Number(y[1])));
  for (const list of ys) assert.ok(list.every((y) => y >= 48 && y <= 796), 'every line lies on its page');
  assert.equal(ys[1][0], 796, 'the second page starts at the top');
  const all = streams.map((m) => m[2]).join('');
  assert.ok(all.includes('(Senorita   Cafe Uber Naive)'), 'letters keep their base, the dash becomes a space');
  for (const n of [1, 2, 3, 4]) assert.ok(all.includes(`END-${n})`), `insight ${n} is kept whole`);
});

test('report falls back to the plain report and retries the writer', async () => {
  const added = [];
  const warnings = [];
  let outcome = 'error';
  const document = {
    head: { appendChild: (el) => { added.push(el); setImmediate(() => (outcome === 'error' ? el.onerror() : (ctx.KestruneReportPdf = writer, el.onload()))); } },
    createElement: () => ({})
  };
  const writer = { build: async (result, options) => new Blob([`built:${result.name}:${options.duration}`]) };
  const ctx = page({ document, console: { ...console, warn: (...a) => warnings.push(a) } });

  const [a, b] = await Promise.all([ctx.KestruneFiles.report(analysisResult, {}), ctx.KestruneFiles.report(analysisResult, {})]);
  assert.equal(added.length, 1, 'concurrent callers share one load');
  assert.equal(added[0].async, true);
  assert.equal(added[0].src, ctx.KestruneAssetURLs.reportPdf);
  assert.equal(a.type, 'application/pdf');
  assert.equal(b.type, 'application/pdf');
  assert.equal(warnings.length, 2);
  assert.equal(warnings[0][0], '[Kestrune] Plain report used:');
  assert.equal(warnings[0][1].message, 'The report layout could not load.');

  outcome = 'load';
  const built = await ctx.KestruneFiles.report(analysisResult, { duration: 12 });
  assert.equal(added.length, 2, 'a failed load is tried again');
  assert.equal(await built.text(), `built:${analysisResult.name}:12`);
  await ctx.KestruneFiles.report(analysisResult, { duration: 1 });
  assert.equal(added.length, 2, 'a loaded writer is not loaded again');
});

// IndexedDB in miniature: one database, asynchronous requests, counted connections.
function fakeIndexedDB({ failOpen = false, failTx = false } = {}) {
  const data = new Map();
  let hasStore = false;
  const stats = { opened: 0, closed: 0, versions: [] };
  const later = (fn) => setImmediate(fn);
  return {
    data, stats,
    open(name, version) {
      stats.versions.push([name, version]);
      const req = {};
      later(() => {
        if (failOpen) { req.error = null; req.onerror(); return; }
        stats.opened++;
        const db = {
          objectStoreNames: { contains: (n) => hasStore && n === 'items' },
          createObjectStore: (n) => { assert.equal(n, 'items'); hasStore = true; },
          close: () => { stats.closed++; },
          transaction(store, mode) {
            const tx = { error: null };
            const ops = [];
            const op = (fn) => { const r = {}; ops.push(() => { r.result = fn(); if (r.onsuccess) r.onsuccess(); }); return r; };
            tx.objectStore = () => ({
              put: (v, k) => op(() => { assert.equal(mode, 'readwrite'); data.set(k, v); return k; }),
              get: (k) => op(() => data.get(k)),
              delete: (k) => op(() => { assert.equal(mode, 'readwrite'); data.delete(k); })
            });
            later(() => {
              if (failTx) { tx.error = new Error('QuotaExceededError'); tx.onerror(); tx.onabort(); return; }
              ops.forEach((f) => f());
              tx.oncomplete();
            });
            return tx;
          }
        };
        req.result = db;
        if (!hasStore) req.onupgradeneeded();
        req.onsuccess();
      });
      return req;
    }
  };
}

test('stash store keeps small records in kestrune-pocket', async (t) => {
  await t.test('round trip and remove, one connection per operation', async () => {
    const idb = fakeIndexedDB();
    const files = page({ indexedDB: idb }).KestruneFiles;
    assert.equal(await files.stash('checkout-return', { resultId: 'r', at: 1 }), undefined);
    assert.deepEqual(await files.unstash('checkout-return'), { resultId: 'r', at: 1 });
    assert.deepEqual(await files.unstash('checkout-return', { remove: true }), { resultId: 'r', at: 1 });
    assert.equal(await files.unstash('checkout-return'), undefined);
    assert.deepEqual(idb.stats.versions[0], ['kestrune-pocket', 1]);
    assert.equal(idb.stats.opened, 5);
    assert.equal(idb.stats.closed, 5);
  });

  await t.test('failures', async () => {
    await assert.rejects(page({ indexedDB: undefined }).KestruneFiles.stash('k', 1), { message: 'No storage' });
    await assert.rejects(page({ indexedDB: fakeIndexedDB({ failOpen: true }) }).KestruneFiles.unstash('k'), { message: 'Storage failed' });
    const idb = fakeIndexedDB({ failTx: true });
    await assert.rejects(page({ indexedDB: idb }).KestruneFiles.stash('k', 1), { message: 'QuotaExceededError' });
    assert.equal(idb.stats.closed, idb.stats.opened, 'closed after a failure too');
  });
});

test('save offers a download and revokes its address after 60 s', () => {
  const clock = virtualClock();
  const events = [];
  const link = { style: {}, click: () => events.push(['click', link.href, link.download]), remove: () => events.push(['remove']) };
  const ctx = page({
    setTimeout: clock.setTimeout,
    URL: { createObjectURL: () => 'blob:one', revokeObjectURL: (u) => events.push(['revoke', u, clock.now]) },
    document: { createElement: () => link, body: { appendChild: () => events.push(['append']) } }
  });
  ctx.KestruneFiles.save(new Blob(['x']), 'Kestrune report - <mix>.pdf');
  assert.deepEqual(events, [['append'], ['click', 'blob:one', 'Kestrune report - <mix>.pdf'], ['remove']]);
  return clock.run(new Promise((r) => clock.setTimeout(r, 60001))).then(() => {
    assert.deepEqual(events.at(-1), ['revoke', 'blob:one', 60000]);
  });
});
