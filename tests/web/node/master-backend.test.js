'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { masterPage, tick, until } = require('./master-page');

const WITH_COPY = ['site/src/base/copy.js', 'common/result-vocabulary.js', 'app/master-bridge.js', 'app/master-backend.js'];
const cancelledError = { name: 'AbortError', message: 'Operation cancelled' };
const NOT_HERE = 'Your master downloads straight to this Mac. Use Download master.';
const WINDOW = { start: 60, end: 90, duration: 30, cueTime: 62, method: 'energy', sourceDuration: 120 };

// The adapter's bundle: built the way the resource step builds it.
function adapterFiles(built) {
  return WITH_COPY.map((f) => (f === 'app/master-backend.js' ? built : f));
}

const { buildSite } = require('../browser/rig');
const fs = require('fs');
const os = require('os');
const path = require('path');
const OUT = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-webdesk-'));
test.after(() => fs.rmSync(OUT, { recursive: true, force: true }));
buildSite(OUT);
const BUNDLE = path.join(OUT, 'app', 'master-backend.js');

function preview(body = 'ID3-preview') {
  return () => new Response(new Blob([body], { type: 'audio/mpeg' }));
}

function desktop(opts = {}) {
  const files = opts.files || adapterFiles(BUNDLE);
  const p = masterPage(files, { routes: { '*': preview(), ...(opts.routes || {}) }, before: opts.before });
  return { ...p, B: p.page.KestruneBackend, N: p.page.MasterNative };
}

function track(name = 'Song.wav', size = 1000) {
  return new File([new Uint8Array(size).fill(7)], name, { type: 'audio/wav' });
}

function run(B, file, extra = {}) {
  const reports = [];
  const promise = B.process({
    kind: 'master', file, settings: { style: 'Warm', target: -11, width: 0, low: 72.4, clarity: 150 },
    previewWindow: WINDOW, signal: extra.signal, onProgress: (r) => reports.push(r), ...extra.args
  });
  return { promise, reports };
}

test('the backend object and the bundle it comes in', () => {
  const { B, page } = desktop();
  assert.equal(B.mode, 'live');
  for (const op of ['process', 'quote', 'checkout', 'verify', 'email', 'download']) assert.equal(typeof B[op], 'function', op);
  assert.equal(typeof page.KestruneMasterBackend.buildMasterResult, 'function');
  assert.ok(Object.isFrozen(page.KestruneMasterBackend));
  // The bundle carries the result vocabulary unchanged.
  const src = fs.readFileSync(BUNDLE, 'utf8');
  const vocab = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'web', 'common', 'result-vocabulary.js'), 'utf8');
  assert.ok(src.startsWith(vocab));
  // On its own (no base bundle before it) it still has its vocabulary.
  const alone = masterPage(['app/master-bridge.js', BUNDLE]);
  assert.equal(typeof alone.page.KestruneVocabulary.normalizeSettings, 'function');
});

test('master road: import, settings, start, progress, preview, result', async () => {
  const { B, N, host, fetched } = desktop();
  await N.ready;
  const file = track();
  const { promise, reports } = run(B, file);
  const result = await promise;

  assert.deepEqual(host.names().filter((n) => n !== 'master_log' && n !== 'master_getState'), [
    'master_importBegin', 'master_importChunk', 'master_importEnd', 'master_useImport', 'master_setSettings', 'master_start'
  ]);
  const settings = { style: 'Warm', target: -11, width: 50, low: 72, clarity: 100 };
  assert.deepEqual(host.calls.find((c) => c.name === 'master_setSettings').params, [settings]);

  const progress = reports.map((r) => r.progress);
  assert.equal(progress[0], 0);
  assert.deepEqual(progress.slice(-2), [0.97, 1]);
  assert.ok(progress.includes(0.06) && progress.includes(0.15));
  assert.ok(progress.every((p) => p <= 0.15 || p >= 0.97));
  assert.ok(reports.every((r) => typeof r.phase === 'string' && r.phase));

  const key = 'masters/key-1';
  assert.deepEqual(fetched, ['/master-preview/masters%2Fkey-1.mp3']);
  assert.ok(host.logs.includes(`master ready: ${key}`));

  assert.match(result.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(Object.keys(result), ['id', 'kind', 'demo', 'createdAt', 'name', 'format', 'settings', 'preview', 'masterName', 'tags', 'loudnessNotes', 'comparison']);
  assert.equal(result.format, 'WAV', 'the kind the program read in the track');
  assert.equal(result.kind, 'master');
  assert.equal(result.demo, false);
  assert.equal(result.name, 'Song.wav');
  assert.deepEqual({ ...result.settings }, settings);
  assert.ok(!Number.isNaN(Date.parse(result.createdAt)));
  assert.equal(await result.preview.audio.text(), 'ID3-preview');
  assert.deepEqual({ ...result.preview, audio: null },
    { audio: null, sourceStart: 60, duration: 30, sourceDuration: 120, cueTime: 62, method: 'energy' });
  assert.equal(result.comparison.length, 5);
  assert.equal(typeof result.masterName, 'string');
  assert.ok(result.tags.length > 0 && result.loudnessNotes.length > 0);

  await t_sameFileTwice(B, N, host, file, result);
});

// Mastering the same file again: the import is remembered, the track is not
// reloaded, and the run is done only when a new master key arrives.
async function t_sameFileTwice(B, N, host, file, first) {
  const calls = host.calls.length;
  const second = await run(B, file).promise;
  const names = host.calls.slice(calls).map((c) => c.name).filter((n) => n !== 'master_log');
  assert.deepEqual(names, ['master_useImport', 'master_setSettings', 'master_start']);
  assert.notEqual(second.id, first.id);
  assert.equal(N.state().master.objectKey, 'masters/key-2');
}

test('master road failures', async (t) => {
  await t.test('checks before any native call', async () => {
    const { B, N, host } = desktop();
    await N.ready;
    const ac = new AbortController();
    ac.abort();
    const rows = [
      ['aborted signal', { kind: 'master', file: track(), previewWindow: WINDOW, signal: ac.signal }, cancelledError],
      ['aborted signal wins over the kind', { kind: 'analyze', file: track(), signal: ac.signal }, cancelledError],
      ['analysis is not offered', { kind: 'analyze', file: track(), previewWindow: null }, { message: 'Analysis failed. Please try again.' }],
      ['no file', { kind: 'master', previewWindow: WINDOW }, { message: 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.' }],
      ['empty file', { kind: 'master', file: track('e.wav', 0), previewWindow: WINDOW }, { message: 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.' }],
      ['no window', { kind: 'master', file: track(), previewWindow: null }, { message: 'Mastering failed. Please try again.' }],
      ['window of 40.5 s', { kind: 'master', file: track(), previewWindow: { ...WINDOW, duration: 40.5 } }, { message: 'Mastering failed. Please try again.' }],
      ['window of 0 s', { kind: 'master', file: track(), previewWindow: { ...WINDOW, duration: 0 } }, { message: 'Mastering failed. Please try again.' }],
      ['window without a start', { kind: 'master', file: track(), previewWindow: { ...WINDOW, start: NaN } }, { message: 'Mastering failed. Please try again.' }]
    ];
    const before = host.calls.length;
    for (const [what, args, expected] of rows) await assert.rejects(B.process(args), expected, what);
    assert.equal(host.calls.length, before);
    // A window of exactly 40 s is fine.
    await B.process({ kind: 'master', file: track(), previewWindow: { start: 0, duration: 40, sourceDuration: 40 } });
  });

  await t.test('without the site vocabulary the adapter\'s own texts are used', async () => {
    const { B } = desktop({ files: ['app/master-bridge.js', BUNDLE] });
    await assert.rejects(B.process({ kind: 'master', previewWindow: WINDOW }), { message: 'Choose an audio file first.' });
  });

  await t.test('native refusals and failed runs', async () => {
    const rows = [
      ['import refused', (h) => { h.handlers.master_importBegin = (p, done) => done({ error: 'Choose an audio file smaller than 100 MiB.' }); }, 'Choose an audio file smaller than 100 MiB.'],
      ['useImport refused', (h) => { h.handlers.master_useImport = (p, done) => done({ ok: false, error: 'Gone.' }); }, 'Gone.'],
      ['useImport answered empty', (h) => { h.handlers.master_useImport = (p, done) => done(null); }, 'Mastering failed. Please try again.'],
      ['reading failed', (h) => { h.loadError = 'This file could not be read.'; }, 'This file could not be read.'],
      ['start refused', (h) => { h.handlers.master_start = (p, done) => done({ ...h.doc(), state: 'loaded', error: 'Not now.' }); }, 'Not now.'],
      ['start answered empty', (h) => { h.handlers.master_start = (p, done) => done(null); }, 'Mastering failed. Please try again.'],
      ['mastering failed', (h) => { h.masterError = 'The mastering service did not answer.'; }, 'The mastering service did not answer.'],
      ['preview missing', null, 'Mastering failed. Please try again.', { '*': () => new Response(null, { status: 404 }) }],
      ['preview unreachable', null, 'Mastering failed. Please try again.', { '*': () => { throw new TypeError('Failed to fetch'); } }]
    ];
    for (const [what, setup, message, routes] of rows) {
      const { B, N, host } = desktop({ routes });
      await N.ready;
      if (setup) setup(host);
      await assert.rejects(run(B, track()).promise, { message }, what);
    }
  });

  await t.test('a run that comes back to ready with the old master is not done', async () => {
    const { B, N, host } = desktop();
    await N.ready;
    const file = track();
    await run(B, file).promise;
    host.reuseKey = true;
    await assert.rejects(run(B, file).promise, { message: 'Mastering failed. Please try again.' });
  });

  await t.test('a cancelled run that goes back to loaded fails, not hangs', async () => {
    const { B, N, host } = desktop();
    await N.ready;
    host.autoMaster = false;
    const { promise } = run(B, track());
    await until(() => host.session.state === 'mastering', 'mastering');
    host.session.progress = 0;
    host.setState('loaded');
    await assert.rejects(promise, { message: 'Mastering failed. Please try again.' });
  });
});

test('aborting a run', async (t) => {
  // The page may hear of the start before or after the abort: either way
  // the session is asked to cancel exactly once.
  for (const seen of [true, false]) {
    await t.test(`while mastering${seen ? '' : ', before the page heard of it'}: one native cancel, then AbortError`, async () => {
      const { B, N, host } = desktop();
      await N.ready;
      host.autoMaster = false;
      const ac = new AbortController();
      const { promise } = run(B, track(), { signal: ac.signal });
      await until(() => host.session.state === 'mastering', 'mastering');
      if (seen) await until(() => N.state().state === 'mastering', 'page sees mastering');
      else assert.notEqual(N.state().state, 'mastering');
      ac.abort();
      await assert.rejects(promise, cancelledError);
      await until(() => host.session.state === 'loaded', 'cancelled');
      await tick(5);
      assert.equal(host.count('master_cancel'), 1);
    });
  }

  await t.test('while reading the track: the read is cancelled', async () => {
    const { B, N, host } = desktop();
    await N.ready;
    host.autoLoad = false;
    const ac = new AbortController();
    const { promise } = run(B, track(), { signal: ac.signal });
    await until(() => host.session.state === 'reading', 'reading');
    await tick(5);
    ac.abort();
    await assert.rejects(promise, cancelledError);
    assert.equal(host.count('master_cancel'), 1);
    assert.equal(host.count('master_start'), 0);
  });

  await t.test('after the preview fetch began: nothing native', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const { B, N, host } = desktop({ routes: { '*': async () => { await gate; return preview()(); } } });
    await N.ready;
    const ac = new AbortController();
    const { promise, reports } = run(B, track(), { signal: ac.signal });
    await until(() => reports.some((r) => r.progress === 0.97), 'preview fetch');
    ac.abort();
    release();
    await assert.rejects(promise, cancelledError);
    await tick(5);
    assert.equal(host.count('master_cancel'), 0);
    // A later abort of a finished run's signal does nothing either.
    const done = new AbortController();
    await run(B, track('other.wav'), { signal: done.signal }).promise;
    done.abort();
    await tick(5);
    assert.equal(host.count('master_cancel'), 0);
  });
});

test('quote', async () => {
  const { B, N, host } = desktop();
  await N.ready;
  host.quotes = {
    SPRING: { amount: 6.3, free: false, code: 'SPRING', label: '30% off' },
    bare: { amount: 4.5, free: 0 },
    FREE100: { amount: 0, free: true, code: 'FREE100', label: '' }
  };
  const q = (code, signal) => B.quote({ resultId: 'r', discountCode: code, signal });

  for (const blank of ['', '   ', undefined]) {
    assert.deepEqual({ ...(await q(blank)) }, { amount: 9, currency: 'USD', free: false, code: '', label: '' });
  }
  assert.equal(host.count('master_quote'), 0);

  assert.deepEqual({ ...(await q('SPRING')) }, { amount: 6.3, currency: 'USD', free: false, code: 'SPRING', label: '30% off' });
  assert.deepEqual({ ...(await q('  bare ')) }, { amount: 4.5, currency: 'USD', free: false, code: 'BARE', label: '' });
  assert.deepEqual(host.calls.filter((c) => c.name === 'master_quote').map((c) => c.params), [['SPRING'], ['bare']]);
  assert.equal((await q('FREE100')).free, true);

  await assert.rejects(q('NOPE'), { message: 'This discount code is not valid.' });
  host.handlers.master_quote = (p, done) => done(null);
  await assert.rejects(q('X'), { message: 'Invalid discount code.' });
  host.handlers.master_quote = (p, done) => done({ error: '' });
  await assert.rejects(q('X'), { message: 'Invalid discount code.' });
  delete host.handlers.master_quote;

  const ac = new AbortController();
  const late = q('SPRING', ac.signal);
  ac.abort();
  await assert.rejects(late, cancelledError);
  await assert.rejects(q('SPRING', ac.signal), cancelledError);
});

test('checkout and verify', async (t) => {
  async function mastered(opts) {
    const d = desktop(opts);
    await d.N.ready;
    const result = await run(d.B, track()).promise;
    return { ...d, result };
  }

  await t.test('paid in the checkout window: receipt of 9 USD with the payer\'s address', async () => {
    const { B, host, result } = await mastered();
    const pending = B.checkout({ resultId: result.id, discountCode: '', signal: new AbortController().signal });
    await until(() => host.session.payment.checkoutUrl, 'checkout session');
    await assert.rejects(B.verify({ resultId: result.id, query: {} }), { message: 'Could not verify payment.' });
    host.pay('payer@example.test');
    const receipt = await pending;
    assert.deepEqual(Object.keys(receipt), ['id', 'resultId', 'test', 'amount', 'currency', 'charged', 'free', 'code', 'email']);
    assert.equal(receipt.resultId, result.id);
    assert.deepEqual({ ...receipt, id: 'x' }, { id: 'x', resultId: result.id, test: false, amount: 9, currency: 'USD', charged: 9, free: false, code: '', email: 'payer@example.test' });
    assert.deepEqual(host.calls.find((c) => c.name === 'master_checkout').params, ['']);
    const verified = await B.verify({ resultId: result.id, query: {} });
    assert.equal(verified.amount, 9);
    assert.notEqual(verified.id, receipt.id);
    await assert.rejects(B.verify({ resultId: 'someone-else', query: {} }), { message: 'Could not verify payment.' });
  });

  await t.test('a free code: paid without payment, receipt of 0', async () => {
    const { B, host, result } = await mastered();
    host.quotes = { FREE100: { amount: 0, free: true, code: 'FREE100', label: '' } };
    const receipt = await B.checkout({ resultId: result.id, discountCode: ' FREE100 ' });
    assert.deepEqual(host.calls.find((c) => c.name === 'master_checkout').params, ['FREE100']);
    assert.deepEqual({ ...receipt, id: 'x' }, { id: 'x', resultId: result.id, test: false, amount: 0, currency: 'USD', charged: 0, free: true, code: 'FREE100' });
    // An answer already in `paid` gives the receipt at once.
    host.handlers.master_checkout = (p, done) => done(host.doc());
    assert.equal((await B.checkout({ resultId: result.id, discountCode: '' })).free, true);
  });

  await t.test('refused and cancelled checkouts', async () => {
    const { B, host, result } = await mastered();
    // Settings changed since the master: the session's notice.
    host.session.settings = { ...host.session.settings, width: 80 };
    await assert.rejects(B.checkout({ resultId: result.id, discountCode: '' }),
      { message: 'Re-master or revert your settings first, so you pay for the master you hear.' });
    host.session.settings = { ...host.session.master.settings };
    host.session.notice = '';
    // An invalid code comes back to ready with the error.
    await assert.rejects(B.checkout({ resultId: result.id, discountCode: 'NOPE' }), { message: 'This discount code is not valid.' });
    // The window closed without paying: the cancelled notice.
    const closed = B.checkout({ resultId: result.id, discountCode: '' });
    await until(() => host.session.payment.checkoutUrl, 'checkout session');
    host.closeCheckout();
    await assert.rejects(closed, { message: 'Checkout cancelled. Your master is still here.' });
    // The user closes the site's dialog: the session's checkout is cancelled.
    const ac = new AbortController();
    const dropped = B.checkout({ resultId: result.id, discountCode: '', signal: ac.signal });
    await until(() => host.session.state === 'checkout', 'checkout');
    ac.abort();
    await assert.rejects(dropped, cancelledError);
    await until(() => host.session.state === 'ready', 'cancelled');
    assert.equal(host.count('master_cancel'), 1);
    // Ready with nothing to say falls back to the cancelled text.
    host.handlers.master_checkout = (p, done) => done({ ...host.doc(), state: 'ready', error: '', notice: '' });
    await assert.rejects(B.checkout({ resultId: result.id, discountCode: '' }), { message: 'Could not start checkout. Please try again.' });
  });

  await t.test('only the master now in the session can be checked out', async () => {
    const { B, N, host, result } = await mastered();
    await run(B, track()).promise;
    const calls = host.calls.length;
    await assert.rejects(B.checkout({ resultId: result.id, discountCode: '' }), { message: 'Could not start checkout. Please try again.' });
    await assert.rejects(B.checkout({ resultId: 'unknown', discountCode: '' }), { message: 'Could not start checkout. Please try again.' });
    assert.equal(host.calls.length, calls);
    assert.ok(N.state().master);
  });
});

test('e-mail and page downloads are refused; aborted signals first', async () => {
  const { B, host } = desktop();
  const calls = host.calls.length;
  await assert.rejects(B.email({ resultId: 'r', email: 'a@b.test' }), { message: NOT_HERE });
  await assert.rejects(B.download({ resultId: 'r' }), { message: NOT_HERE });
  const ac = new AbortController();
  ac.abort();
  for (const op of ['email', 'download', 'quote', 'checkout', 'verify']) {
    await assert.rejects(B[op]({ resultId: 'r', discountCode: 'X', signal: ac.signal }), cancelledError, op);
  }
  assert.equal(host.calls.length, calls);
});

test('buildMasterResult with and without the site vocabulary', () => {
  const master = {
    objectKey: 'k',
    analysisBefore: { lufs: -20, dynamicRange: 9, stereoWidth: 0.3, bassWeight: 0.4, brightness: 0.1, energy: 'low' },
    analysisAfter: { lufs: -14, dynamicRange: 8, stereoWidth: 0.35, bassWeight: 0.42, brightness: 0.12, energy: 'medium' }
  };
  const audio = new Blob(['x']);
  const win = { start: 0, end: 25, duration: 25, sourceDuration: 25 };
  const full = desktop().page.KestruneMasterBackend.buildMasterResult('id-1', 'Song.wav', { style: 'Club', target: -9, low: 20 }, master, audio, win);
  assert.equal(full.masterName, 'Adaptive Club Master');
  assert.equal(full.preview.audio, audio);
  assert.equal(full.preview.method, 'short-track');
  assert.equal(full.comparison[0].afterDetail, '\u2248 \u221214.0 LUFS');

  const bare = desktop({ files: ['app/master-bridge.js', BUNDLE] }).page.KestruneMasterBackend
    .buildMasterResult('id-2', 'Song.wav', {}, null, audio, win);
  assert.equal(bare.masterName, 'Smart Master');
  assert.deepEqual([...bare.tags], []);
  assert.deepEqual([...bare.loudnessNotes], []);
  assert.equal(bare.comparison.length, 5);
  assert.deepEqual({ ...bare.settings }, { style: 'Balanced', target: -14, width: 50, low: 50, clarity: 50 });
});
