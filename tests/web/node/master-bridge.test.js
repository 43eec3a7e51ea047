'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { masterPage, tick, until } = require('./master-page');

const BRIDGE = ['app/master-bridge.js'];
const MiB = 1024 * 1024;
const cancelledError = { name: 'AbortError', message: 'Operation cancelled' };

function bridgePage(opts) {
  const p = masterPage(BRIDGE, opts);
  return { ...p, N: p.page.MasterNative };
}

test('calls: numbered invokes, answers matched by number in any order', async () => {
  const { N, host } = bridgePage();
  await N.ready;
  // Answers come back in the opposite order of the calls.
  const held = [];
  host.handlers.master_reveal = (params, done) => held.push(done);
  const first = N.call('master_reveal', 'a', 1);
  const second = N.call('master_reveal', { b: true });
  await until(() => held.length === 2, 'two calls');
  held[1]({ ok: 'second' });
  held[0]({ ok: 'first' });
  assert.deepEqual(await second, { ok: 'second' });
  assert.deepEqual(await first, { ok: 'first' });
  assert.deepEqual(host.calls.slice(-2).map((c) => c.params), [['a', 1], [{ b: true }]]);
  // An empty native answer arrives as null; a stray completion is ignored.
  host.event('__juce__complete', { promiseId: 999, result: { ok: true } });
  assert.equal(await N.call('master_cancel'), null);
});

test('the page bridge protocol on the wire', async () => {
  const { page } = bridgePage();
  const sent = [];
  const post = page.__JUCE__.postMessage;
  page.__JUCE__.postMessage = (text) => { sent.push(JSON.parse(text)); post(text); };
  await page.MasterNative.ready;
  await page.MasterNative.call('master_log', 'hello');
  // Call numbers count from 1 in this script; master_getState was the first.
  assert.deepEqual(sent[0], { eventId: '__juce__invoke', payload: { name: 'master_log', params: ['hello'], resultId: 2 } });
});

test('state events: copy kept, listeners in order, failures contained', async () => {
  const { N, host } = bridgePage();
  await N.ready;
  assert.equal(N.state().state, 'empty');
  const seen = [];
  const offA = N.on('masterState', (s) => { seen.push(`a:${s.state}`); offA(); });
  N.on('masterState', () => { throw new Error('boom'); });
  N.on('masterState', (s) => seen.push(`c:${s.state}`));
  N.on('masterOpenFile', (f) => seen.push(`open:${f.name}`));
  host.setState('reading');
  host.event('masterState', {});
  host.event('masterOpenFile', { id: 'x1', name: 'Song.wav', mime: 'audio/wav' });
  host.setState('loaded');
  await until(() => seen.length === 5, 'events');
  // The first listener removed itself during dispatch without the others missing it.
  assert.deepEqual(seen, ['a:reading', 'c:reading', 'c:undefined', 'open:Song.wav', 'c:loaded']);
  // An empty payload reaches listeners but does not replace the copy.
  assert.equal(N.state().state, 'loaded');
  await until(() => host.logs.filter((l) => l === 'listener error: boom').length === 3, 'listener errors logged');
});

test('ready: seeds the state once, never over a newer event with a track', async (t) => {
  await t.test('the answer seeds the copy', async () => {
    const { N, host } = bridgePage({ before: (ctx, h) => { h.session.state = 'loaded'; h.session.track = { name: 'Old.wav' }; h.open = { id: 'p1', name: 'Opened.wav', mime: 'audio/wav' }; } });
    const answer = await N.ready;
    assert.equal(answer.session.state, 'loaded');
    assert.deepEqual(answer.open, { id: 'p1', name: 'Opened.wav', mime: 'audio/wav' });
    assert.equal(N.state().track.name, 'Old.wav');
    assert.equal(host.count('master_getState'), 1);
  });
  await t.test('an event with a track that came first wins', async () => {
    const { N, host } = bridgePage({
      before: (ctx, h) => {
        h.handlers.master_getState = (p, done) => {
          const older = h.doc();
          h.session.track = { name: 'New.wav' };
          h.setState('loaded');
          done({ session: older, open: {} });
        };
      }
    });
    const answer = await N.ready;
    assert.equal(answer.session.state, 'empty');
    assert.equal(N.state().state, 'loaded');
    assert.equal(N.state().track.name, 'New.wav');
    assert.equal(host.count('master_getState'), 1);
  });
  await t.test('an empty answer gives an empty object', async () => {
    const { N } = bridgePage({ before: (ctx, h) => { h.handlers.master_getState = (p, done) => done(null); } });
    assert.deepEqual({ ...(await N.ready) }, {});
    assert.equal(N.state().state, 'empty');
  });
});

test('without the page bridge: console error, calls reject, log stays quiet', async () => {
  const unhandled = [];
  const onUnhandled = (r) => unhandled.push(r);
  process.on('unhandledRejection', onUnhandled);
  try {
    const { N, consoleLines } = bridgePage({ bridge: false });
    assert.deepEqual(consoleLines[0], ['error', '[kestrune-master] JUCE backend saknas']);
    assert.deepEqual({ ...(await N.ready) }, {});
    await assert.rejects(N.call('master_getState'), { message: 'Native bridge missing' });
    N.log('hello');
    await tick(5);
    assert.deepEqual(consoleLines[1], ['log', '[kestrune-master] hello']);
    await assert.rejects(N.ensureImported(new File(['x'], 'a.wav')), { message: 'Native bridge missing' });
    assert.deepEqual(unhandled, []);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});

test('waitFor', async (t) => {
  const { N, host } = bridgePage();
  await N.ready;

  await t.test('a state that already matches resolves without an event', async () => {
    const got = await N.waitFor((s) => (s.state === 'empty' ? 'now' : undefined));
    assert.equal(got, 'now');
  });
  await t.test('an aborted signal rejects at once', async () => {
    const ac = new AbortController();
    ac.abort();
    let asked = 0;
    await assert.rejects(N.waitFor(() => { asked++; return 1; }, ac.signal), cancelledError);
    assert.equal(asked, 0);
  });
  await t.test('waits over events; a throwing predicate rejects; later events do nothing', async () => {
    const states = [];
    const wait = N.waitFor((s) => { states.push(s.state); return s.state === 'loaded' ? s.progress : undefined; });
    host.setState('reading');
    host.session.progress = 0.5;
    host.setState('loaded');
    assert.equal(await wait, 0.5);
    host.setState('ready');
    await tick(5);
    assert.deepEqual(states, ['empty', 'reading', 'loaded']);
    const boom = N.waitFor((s) => { if (s.state === 'mastering') throw new Error('stop'); });
    host.setState('mastering');
    await assert.rejects(boom, { message: 'stop' });
  });
  await t.test('an abort while waiting rejects and removes the listener', async () => {
    const ac = new AbortController();
    let tests = 0;
    const wait = N.waitFor(() => { tests++; return undefined; }, ac.signal);
    ac.abort();
    await assert.rejects(wait, cancelledError);
    host.setState('loaded');
    await tick(5);
    assert.equal(tests, 1);
  });
});

test('chunked import: 4 MiB chunks in order, one import per file', async (t) => {
  const { N, host } = bridgePage();
  await N.ready;
  const chunksOf = (id) => host.imports[id].chunks;

  await t.test('chunk boundaries', async () => {
    const rows = [
      [1, [1]],
      [4 * MiB, [4 * MiB]],
      [4 * MiB + 1, [4 * MiB, 1]],
      [9 * MiB, [4 * MiB, 4 * MiB, MiB]]
    ];
    for (const [size, chunks] of rows) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i += 4093) bytes[i] = i & 0xff;
      const id = await N.ensureImported(new File([bytes], `size-${size}.wav`, { type: 'audio/wav' }));
      assert.deepEqual(chunksOf(id), chunks, `size ${size}`);
      assert.ok(host.logs.includes(`import via chunks: size-${size}.wav ${size} bytes`));
    }
  });

  await t.test('the chunks carry the file\'s bytes as Base64, one at a time', async () => {
    const texts = [];
    let inFlight = 0;
    let most = 0;
    host.handlers.master_importChunk = (p, done) => {
      texts.push(p[1]);
      inFlight++;
      most = Math.max(most, inFlight);
      setTimeout(() => { inFlight--; host.imports[p[0]].chunks.push(atob(p[1]).length); done({ ok: true }); }, 2);
    };
    const bytes = Uint8Array.from({ length: 4 * MiB + 3 }, (_, i) => (i * 7) & 0xff);
    const id = await N.ensureImported(new File([bytes], 'b.wav'));
    delete host.handlers.master_importChunk;
    assert.equal(most, 1);
    assert.deepEqual(Buffer.concat(texts.map((b) => Buffer.from(b, 'base64'))), Buffer.from(bytes));
    // A file without a type is announced as octet-stream.
    const begin = host.calls.filter((c) => c.name === 'master_importBegin').pop();
    assert.deepEqual(begin.params, ['b.wav', 4 * MiB + 3, 'application/octet-stream']);
    assert.ok(id);
  });

  await t.test('callers of one File share an import; a failure is forgotten', async () => {
    const file = new File(['abc'], 'same.wav', { type: 'audio/wav' });
    const before = host.count('master_importBegin');
    const [a, b] = await Promise.all([N.ensureImported(file), N.ensureImported(file)]);
    assert.equal(a, b);
    assert.equal(host.count('master_importBegin'), before + 1);

    const flaky = new File(['abcd'], 'flaky.wav', { type: 'audio/wav' });
    host.handlers.master_importChunk = (p, done) => done({ ok: false });
    await assert.rejects(N.ensureImported(flaky), { message: 'Import failed while copying' });
    delete host.handlers.master_importChunk;
    const id = await N.ensureImported(flaky);
    assert.equal(host.imports[id].available, true);
    assert.equal(host.count('master_importBegin'), before + 3);
  });

  await t.test('refusals carry the native text', async () => {
    const rows = [
      ['begin refused with a text', { master_importBegin: (p, done) => done({ error: 'Choose an audio file smaller than 100 MiB.' }) }, 'Choose an audio file smaller than 100 MiB.'],
      ['begin refused without a text', { master_importBegin: (p, done) => done({}) }, 'Import failed'],
      ['end refused with a text', { master_importEnd: (p, done) => done({ ok: false, error: 'unknown import' }) }, 'unknown import'],
      ['end refused with an empty text', { master_importEnd: (p, done) => done({ ok: false, error: '' }) }, 'Import failed'],
      ['chunk answered empty', { master_importChunk: (p, done) => done(null) }, 'Import failed while copying']
    ];
    for (const [what, handlers, message] of rows) {
      Object.assign(host.handlers, handlers);
      await assert.rejects(N.ensureImported(new File(['xyz'], 'r.wav')), { message }, what);
      for (const k of Object.keys(handlers)) delete host.handlers[k];
    }
    // An empty file goes no further than the native refusal.
    const chunks = host.count('master_importChunk');
    await assert.rejects(N.ensureImported(new File([], 'empty.wav')), { message: 'Choose an audio file smaller than 100 MiB.' });
    assert.equal(host.count('master_importChunk'), chunks);
  });
});

test('fileFromImport reads an import back, and it is never imported again', async () => {
  const { N, host, fetched } = bridgePage({
    routes: {
      '/import/a%2Fb%20c': () => new Response(new Blob(['RIFF....WAVE'], { type: 'audio/wav' })),
      '/import/typed': () => new Response(new Blob(['ID3'], { type: 'audio/mpeg' }))
    }
  });
  await N.ready;
  const file = await N.fileFromImport('a/b c', 'Opened.wav', '');
  assert.equal(fetched[0], '/import/a%2Fb%20c');
  assert.equal(file.name, 'Opened.wav');
  assert.equal(file.type, 'audio/wav');
  assert.equal(await file.text(), 'RIFF....WAVE');
  const calls = host.calls.length;
  assert.equal(await N.ensureImported(file), 'a/b c');
  assert.equal(host.calls.length, calls);
  assert.equal((await N.fileFromImport('typed', 'x.mp3', 'audio/x-custom')).type, 'audio/x-custom');
  await assert.rejects(N.fileFromImport('missing', 'x.wav', 'audio/wav'), { message: 'Could not read the file.' });
});

test('the native check comes before the page reads a file; a file of more than two channels reaches it as its copy', async () => {
  const { N, host, fetched } = bridgePage({
    routes: {
      '/import/eight': () => new Response(new Blob(['fLaC....'], { type: 'audio/flac' })),
      '/import/eight-copy': () => new Response(new Blob(['RIFF....WAVE'], { type: 'audio/wav' })),
      '/import/fast': () => new Response(new Blob(['RIFF....WAVE'], { type: 'audio/wav' }))
    }
  });
  host.handlers.master_checkImport = (p, done) => done(p[0] === 'fast'
    ? { error: 'This file\u2019s sample rate is 2147483647 Hz; choose an audio file of 8 to 384 kHz.' }
    : { kind: 'FLAC', channels: 8, duration: 20 });
  host.handlers.master_playableCopy = (p, done) => done({ id: p[0] + '-copy' });
  await N.ready;
  await assert.rejects(N.fileFromImport('fast', 'Fast.wav', 'audio/wav'),
    { message: 'This file\u2019s sample rate is 2147483647 Hz; choose an audio file of 8 to 384 kHz.' });
  assert.equal(fetched.includes('/import/fast'), false, 'a refused file is not read');
  const file = await N.fileFromImport('eight', 'Eight.flac', 'audio/flac');
  assert.equal(file.name, 'Eight.flac');
  assert.equal(await file.text(), 'RIFF....WAVE', 'the page reads the copy of its first two channels');
  assert.equal(await N.ensureImported(file), 'eight', 'mastering takes the original');
});

test('page errors and unhandled rejections go to the native log', async () => {
  const { N, host, fire, consoleLines } = bridgePage();
  await N.ready;
  fire('error', { message: 'Uncaught TypeError: x is not a function' });
  fire('unhandledrejection', { reason: new Error('late failure') });
  fire('unhandledrejection', { reason: 'plain reason' });
  await until(() => host.logs.length === 3, 'log lines');
  assert.deepEqual(host.logs, [
    'js error: Uncaught TypeError: x is not a function',
    'unhandled rejection: late failure',
    'unhandled rejection: plain reason'
  ]);
  assert.ok(consoleLines.some(([kind, line]) => kind === 'log' && line === '[kestrune-master] unhandled rejection: late failure'));
});
