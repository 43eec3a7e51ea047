'use strict';
// The plug-in's service adapter in Chromium against the real stand-in
// service on loopback: analysis over both transports, the mastering,
// payment and delivery road, and the text the user reads for each failure.
const test = require('node:test');
const { timeTest } = require('./rig');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { pluginSetup, serviceJson, fault, clearFaults, mixWav } = require('./plugin-rig');

const SAFARI = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15';
const WEBKITGTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

// Page helpers: run one operation and hand back what the user would see.
function pageHelpers() {
  window.T = {
    async file(name, url) {
      const bytes = await (await fetch(url || '/mix.wav')).arrayBuffer();
      return new File([bytes], name || 'Night Drive.wav', { type: 'audio/wav', lastModified: 1700000000000 });
    },
    async run(op, args, abortAfterMs) {
      const ctl = new AbortController();
      const reports = [];
      if (abortAfterMs !== undefined) setTimeout(() => ctl.abort(), abortAfterMs);
      try {
        const value = await KestruneBackend[op]({ signal: ctl.signal, onProgress: (r) => reports.push(r), ...args });
        return { ok: true, value, reports };
      } catch (e) {
        return { ok: false, name: e.name, message: e.message, reports };
      }
    }
  };
}

function uploadsStored(dir) {
  const folder = path.join(dir, 'uploads');
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((f) => f.endsWith('.json')).length : 0;
}

test('plug-in service adapter against the stand-in service', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const mix = mixWav(12);
  const rig = await pluginSetup(t, {
    handlers: {
      'mix.wav': (req, res) => { res.writeHead(200, { 'Content-Type': 'audio/wav' }); res.end(mix); },
      'notes.txt': (req, res) => { res.writeHead(200, { 'Content-Type': 'text/plain' }); res.end('not audio at all'); }
    }
  });
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }
  const svc = rig.service.base;
  await rig.context.addInitScript({ content: `(${pageHelpers.toString()})();` });
  const page = await rig.open();

  await t.test('analysis through XMLHttpRequest: progress, result and the upload cache', async () => {
    const before = uploadsStored(rig.service.data);
    const out = await page.evaluate(async () => {
      const file = await T.file();
      const first = await T.run('process', { kind: 'analyze', file, settings: { width: 0 }, previewWindow: null });
      const again = await T.run('process', { kind: 'analyze', file, settings: {}, previewWindow: null });
      return { first, again, id: first.value && first.value.id, id2: again.value && again.value.id };
    });
    assert.ok(out.first.ok, out.first.message);
    const r = out.first.value;
    assert.equal(r.kind, 'analyze');
    assert.equal(r.demo, false);
    assert.equal(r.name, 'Night Drive.wav');
    assert.equal(r.settings.width, 50);
    assert.ok(!Number.isNaN(Date.parse(r.createdAt)));
    const a = r.analysis;
    assert.ok(a.readiness >= 0 && a.readiness <= 100);
    assert.equal(a.metrics.length, 8);
    assert.ok(a.summary && a.highlights.length >= 1 && a.highlights.length <= 3);
    assert.ok(a.insights.length <= 4);
    assert.ok(Number.isFinite(a.profile.loudness) && a.profile.loudness < -5 && a.profile.loudness > -40);
    // Progress never goes back; the upload stays within its share until the reply.
    const values = out.first.reports.map((p) => p.progress);
    for (let i = 1; i < values.length; i++) assert.ok(values[i] >= values[i - 1], values.join(','));
    const reply = values.indexOf(0.96);
    assert.ok(reply > 0, values.join(','));
    assert.ok(values.slice(0, reply).every((v) => v <= 0.15));
    assert.equal(values[values.length - 1], 1);
    assert.ok(out.first.reports.every((p) => typeof p.phase === 'string' && p.phase));
    // The same file again: nothing sent, a new result.
    assert.ok(out.again.ok);
    assert.notEqual(out.id2, out.id);
    assert.deepEqual([...new Set(out.again.reports.map((p) => p.progress))], [0, 1]);
    assert.equal(uploadsStored(rig.service.data) - before, 1);
    const up = await rig.beacon('/api/track/pipeline', (p) => p.eventType === 'upload');
    const done = await rig.beacon('/api/track/pipeline', (p) => p.eventType === 'analyze');
    assert.equal(up.payload.trackName, 'Night Drive.wav');
    assert.equal(done.payload.sessionId, up.payload.sessionId);
    assert.match(up.payload.sessionId, /^[0-9a-f-]{36}$/);
  });

  const failures = [
    { name: '413 with the service sentence', f: { path: '/upload', mode: 'status', status: 413, error: 'The file is larger than 100 MiB.' }, text: 'The file is larger than 100 MiB.' },
    { name: '4xx without a sentence', f: { path: '/upload', mode: 'status', status: 415, error: '' }, text: 'Upload failed' },
    { name: '5xx without a sentence', f: { path: '/upload', mode: 'status', status: 502, error: '' }, text: 'Analysis failed. Please try again.' },
    { name: '5xx with a sentence', f: { path: '/upload', mode: 'status', status: 500, error: 'Out of <disk> space' }, text: 'Out of <disk> space' },
    { name: 'connection dropped', f: { path: '/upload', mode: 'close' }, text: 'Analysis failed. Check your connection.' }
  ];
  for (const [label, ua] of [['XMLHttpRequest', null], ['fetch (WebKit view)', WEBKITGTK]]) {
    await t.test(`analysis failures through ${label}`, async () => {
      const p = ua ? await rig.open(ua) : page;
      try {
        for (const c of failures) {
          await clearFaults(svc);
          await fault(svc, c.f);
          const out = await p.evaluate(async (n) => {
            const file = await T.file(n + '.wav');
            return T.run('process', { kind: 'analyze', file, settings: {}, previewWindow: null });
          }, `${label}-${c.name}`);
          assert.equal(out.ok, false, c.name);
          assert.equal(out.message, c.text, c.name);
        }
        await clearFaults(svc);
        const notAudio = await p.evaluate(async () => T.run('process', {
          kind: 'analyze', file: await T.file('notes.txt', '/notes.txt'), settings: {}, previewWindow: null
        }));
        assert.equal(notAudio.ok, false);
        assert.ok(notAudio.message && !/connection/i.test(notAudio.message), notAudio.message);
      } finally {
        await clearFaults(svc);
        if (ua) await p.close();
      }
    });
  }

  await t.test('a WebKit view uploads through fetch; Safari on a Mac does too', async () => {
    for (const ua of [WEBKITGTK, SAFARI]) {
      const p = await rig.open(ua);
      const out = await p.evaluate(async () => {
        let xhr = 0;
        const open = XMLHttpRequest.prototype.open;
        XMLHttpRequest.prototype.open = function () { xhr++; return open.apply(this, arguments); };
        const res = await T.run('process', { kind: 'analyze', file: await T.file('Via fetch.wav'), settings: {}, previewWindow: null });
        return { ok: res.ok, message: res.message, xhr, progress: res.reports.map((r) => r.progress) };
      });
      await p.close();
      assert.ok(out.ok, out.message);
      assert.equal(out.xhr, 0);
      assert.deepEqual(out.progress, [0, 0.96, 1]);
    }
  });

  await t.test('cancellation, empty files and unknown kinds', async () => {
    await fault(svc, { path: '/upload', mode: 'delay', delayMs: 3000 });
    const out = await page.evaluate(async () => {
      const file = await T.file('Slow.wav');
      const ctl = new AbortController();
      ctl.abort();
      const pre = await KestruneBackend.process({ kind: 'analyze', file, signal: ctl.signal }).catch((e) => [e.name, e.message]);
      const mid = await T.run('process', { kind: 'analyze', file, settings: {}, previewWindow: null }, 300);
      const empty = await T.run('process', { kind: 'analyze', file: new File([], 'empty.wav'), settings: {} });
      const odd = await T.run('process', { kind: 'remix', file, settings: {} });
      return { pre, mid: [mid.name, mid.message], empty: empty.message, odd: odd.message };
    });
    await clearFaults(svc);
    assert.deepEqual(out.pre, ['AbortError', 'Operation cancelled']);
    assert.deepEqual(out.mid, ['AbortError', 'Operation cancelled']);
    // The site's own wording for an empty pick wins over the built-in one.
    assert.match(out.empty, /^Please choose an audio file/);
    assert.equal(out.odd, 'Analysis failed. Please try again.');
  });

  const WINDOW = { start: 0, end: 12, duration: 12, cueTime: 2, method: 'short-track', sourceDuration: 12 };
  let paidId = null;

  await t.test('mastering: the preview, the comparison and the session record', async () => {
    const out = await page.evaluate(async (win) => {
      const file = await T.file('Night Drive.wav');
      const res = await T.run('process', {
        kind: 'master', file, settings: { style: 'Punchy', target: -11, width: 70, low: 30, clarity: 65 }, previewWindow: win
      });
      if (!res.ok) return res;
      const v = res.value;
      const head = new Uint8Array(await v.preview.audio.slice(0, 3).arrayBuffer());
      return {
        ok: true, id: v.id, kind: v.kind, name: v.masterName, tags: v.tags, notes: v.loudnessNotes,
        rows: v.comparison.map((r) => r.label), preview: { ...v.preview, audio: v.preview.audio.size, head: Array.from(head) },
        record: JSON.parse(sessionStorage.getItem('kestrune:adapter-session:' + v.id)),
        last: res.reports[res.reports.length - 1]
      };
    }, WINDOW);
    assert.ok(out.ok, out.message);
    assert.equal(out.kind, 'master');
    assert.equal(out.name, 'Tight Low-End Master');
    assert.ok(out.tags.length > 0 && out.notes.length > 0);
    assert.deepEqual(out.rows, ['Loudness', 'Dynamics', 'Stereo image', 'Low end', 'Presence']);
    assert.ok(out.preview.audio > 1000);
    // An MP3 starts with an ID3 tag or a frame sync.
    assert.ok(String.fromCharCode(...out.preview.head) === 'ID3' || out.preview.head[0] === 0xff);
    assert.equal(out.preview.sourceStart, 0);
    assert.equal(out.preview.duration, 12);
    assert.match(out.record.objectKey, /^[0-9a-f]{32}$/);
    assert.ok(out.record.previewUrl.startsWith(svc + '/previews/'));
    assert.equal(out.record.file, undefined);
    assert.deepEqual(out.last, { progress: 1, phase: 'Finalizing master' });
    const done = await rig.beacon('/api/track/master-complete');
    assert.equal(done.payload.masteringStyle, 'LOUD');
    assert.equal(done.payload.objectKey, out.record.objectKey);
    paidId = out.id;
  });

  await t.test('mastering failures, each with its text', async () => {
    const cases = [
      [{ path: '/master', mode: 'status', status: 500, error: 'The service could not store the master.' }, 'The service could not store the master.'],
      [{ path: '/master', mode: 'status', status: 503, error: '' }, 'Mastering failed. Please try again.'],
      [{ path: '/master', mode: 'close' }, 'Mastering failed. Check your connection.'],
      [{ path: '/previews/*', mode: 'status', status: 404, error: 'gone' }, 'Mastering failed. Please try again.']
    ];
    for (const [f, text] of cases) {
      await clearFaults(svc);
      await fault(svc, f);
      const out = await page.evaluate((win) => T.file('Night Drive.wav').then((file) =>
        T.run('process', { kind: 'master', file, settings: {}, previewWindow: win })), WINDOW);
      assert.equal(out.message, text, JSON.stringify(f));
    }
    await clearFaults(svc);
    await rig.beacon('/api/track/master-failed', (p) => p.errorLog === 'Mastering failed. Check your connection.');
    const long = await page.evaluate(() => T.file('x.wav').then((file) => T.run('process', {
      kind: 'master', file, settings: {}, previewWindow: { start: 0, duration: 40.5, sourceDuration: 60 }
    })));
    assert.equal(long.message, 'Mastering failed. Please try again.');
  });

  await t.test('quotes from the site service', async () => {
    const out = await page.evaluate(async (id) => ({
      none: (await T.run('quote', { resultId: id, discountCode: '  ' })).value,
      save: (await T.run('quote', { resultId: id, discountCode: 'save20' })).value,
      free: (await T.run('quote', { resultId: id, discountCode: 'FREEMASTER' })).value,
      bad: (await T.run('quote', { resultId: id, discountCode: 'NOPE' })).message
    }), paidId);
    assert.deepEqual(out.none, { amount: 9, currency: 'USD', free: false, code: '', label: '' });
    assert.deepEqual(out.save, { amount: 7.2, currency: 'USD', free: false, code: 'SAVE20', label: 'Code applied \u00b7 20% off' });
    assert.equal(out.free.free, true);
    assert.equal(out.free.amount, 0);
    assert.equal(out.free.label, 'Free code applied \u00b7 $0.00');
    assert.equal(out.bad, 'Invalid discount code.');
  });

  await t.test('paid checkout, verify, download and e-mail delivery', async () => {
    const early = await page.evaluate((id) => Promise.all([
      T.run('verify', { resultId: id, query: {} }), T.run('download', { resultId: id }), T.run('email', { resultId: id, email: 'a@b.co' }),
      T.run('checkout', { resultId: 'no-such-result', discountCode: '' })
    ]).then((r) => r.map((x) => x.message)), paidId);
    assert.deepEqual(early, ['Could not verify payment.', 'Could not verify payment.', 'Could not verify payment.',
      'Could not start checkout. Please try again.']);

    const go = await page.evaluate((id) => T.run('checkout', { resultId: id, discountCode: 'SAVE20' }), paidId);
    assert.ok(go.ok, go.message);
    const m = /\/pay\/(cs_test_[A-Za-z0-9_]+)$/.exec(go.value.redirect);
    assert.ok(m, go.value.redirect);
    const session = m[1];

    // Not paid yet: the verify text.
    const unpaid = await page.evaluate((id) => T.run('verify', { resultId: id, query: { checkout: 'success' } }), paidId);
    assert.equal(unpaid.message, 'Could not verify payment.');

    // The buyer pays on the hosted page.
    const paid = await fetch(`${svc}/pay/${session}/complete`, {
      method: 'POST', redirect: 'manual', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'email=buyer%40example.com'
    });
    assert.equal(paid.status, 303);

    const out = await page.evaluate(async (args) => {
      const v = await T.run('verify', { resultId: args.id, query: { checkout: 'success', session_id: args.session } });
      // Paid, but no address delivered yet: nothing is asked, the WAV text is shown.
      let calls = 0;
      const real = window.fetch;
      window.fetch = function () { calls++; return real.apply(this, arguments); };
      const dl = await T.run('download', { resultId: args.id });
      window.fetch = real;
      return { v, dl: dl.message, calls };
    }, { id: paidId, session });
    assert.ok(out.v.ok, out.v.message);
    assert.deepEqual(out.v.value, { id: session, resultId: paidId, test: false, amount: 9, currency: 'USD', charged: 9,
      free: false, code: '', email: 'buyer@example.com' });
    assert.deepEqual([out.dl, out.calls], ['Could not prepare the WAV. Please try again.', 0]);

    const mail = await page.evaluate(async (id) => ({
      blank: (await T.run('email', { resultId: id, email: '   ' })).message,
      bad: (await T.run('email', { resultId: id, email: 'not-an-address' })).message,
      good: await T.run('email', { resultId: id, email: ' fan@example.com ' }),
      record: JSON.parse(sessionStorage.getItem('kestrune:adapter-session:' + id))
    }), paidId);
    assert.equal(mail.blank, 'Enter a valid email address.');
    assert.equal(mail.bad, 'Enter a valid email address.');
    assert.deepEqual(mail.good.value, { sent: true, test: false, to: 'fan@example.com' });
    assert.match(mail.record.downloadPageUrl, /\/download\?key=[0-9a-f]{32}&exp=\d+&sig=/);
    const outbox = fs.readdirSync(path.join(rig.service.data, 'outbox'));
    assert.equal(outbox.length, 1);

    // After delivery the download asks the service through the delivery page's keys,
    // then fetches the signed WAV; each refusal reads as its step says.
    const refusals = [
      [{ path: '/master/download-session', mode: 'status', status: 403, error: 'This download page has expired.' }, 'This download page has expired.'],
      [{ path: '/master/download-session', mode: 'notWav' }, 'Could not prepare the WAV. Please try again.'],
      [{ path: '/masters/*', mode: 'status', status: 403, error: 'This download address has expired.' }, 'Mastering failed. Please try again.'],
      [{ path: '/masters/*', mode: 'notWav' }, 'Could not prepare the WAV. Please try again.']
    ];
    for (const [f, text] of refusals) {
      await clearFaults(svc);
      await fault(svc, f);
      const bad = await page.evaluate((id) => T.run('download', { resultId: id }), paidId);
      assert.equal(bad.message, text, JSON.stringify(f));
    }
    await clearFaults(svc);
    const again = await page.evaluate(async (id) => {
      const dl = await T.run('download', { resultId: id });
      return dl.ok ? { head: new TextDecoder().decode(await dl.value.slice(0, 12).arrayBuffer()), size: dl.value.size } : dl.message;
    }, paidId);
    assert.match(again.head, /^RIFF....WAVE$/s);
    assert.ok(again.size > 12 * 44100 * 4);

    await fault(svc, { path: '/master/deliver', mode: 'status', status: 500, error: '' });
    const down = await page.evaluate((id) => T.run('email', { resultId: id, email: 'fan@example.com' }), paidId);
    assert.equal(down.message, 'Could not send email. Please try again.');
    await clearFaults(svc);
  });

  await t.test('a free code skips the payment page; its verify asks nothing', async () => {
    const out = await page.evaluate(async (win) => {
      const file = await T.file('Free one.wav');
      const m = await T.run('process', { kind: 'master', file, settings: {}, previewWindow: win });
      if (!m.ok) return m;
      const c = await T.run('checkout', { resultId: m.value.id, discountCode: 'freemaster' });
      let calls = 0;
      const real = window.fetch;
      window.fetch = function () { calls++; return real.apply(this, arguments); };
      const v = await T.run('verify', { resultId: m.value.id, query: {} });
      window.fetch = real;
      const dl = await T.run('download', { resultId: m.value.id });
      return { ok: true, c: c.value, v: v.value, calls, dl: dl.ok ? dl.value.size : dl.message };
    }, WINDOW);
    assert.ok(out.ok, out.message);
    assert.equal(out.c.free, true);
    assert.equal(out.c.amount, 0);
    assert.equal(out.c.charged, 0);
    assert.equal(out.c.code, 'FREEMASTER');
    assert.match(out.c.id, /^fo_/);
    assert.equal(out.v.free, true);
    assert.equal(out.calls, 0);
    assert.equal(out.dl, 'Could not prepare the WAV. Please try again.');
  });

  await t.test('page views go out as beacons, except admin pages', async () => {
    await page.evaluate(() => {
      document.dispatchEvent(new CustomEvent('kestrune:route', { detail: { page: 'admin', path: '/admin/x' } }));
      document.dispatchEvent(new CustomEvent('kestrune:route', { detail: { page: 'analyze', path: '/analyze?x=1' } }));
    });
    const view = await rig.beacon('/api/track/pageview', (p) => p.path === '/analyze?x=1');
    assert.match(view.payload.visitorId, /^[0-9a-f-]{36}$/);
    assert.ok(!rig.beacons.some((b) => b.path === '/api/track/pageview' && b.payload.path.startsWith('/admin')));
  });

  assert.equal(page.lastError, undefined);
  const stillUp = await serviceJson(svc, 'GET', '/health');
  assert.equal(stillUp.status, 200);
});
