'use strict';
// The plug-in's service adapter in one page scope with a scripted service:
// how the report is built from the service's figures, how answers become
// the user's texts, and which transport each browser takes. The whole road
// against the real stand-in service is in tests/web/browser.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { WEB, loadPage } = require('./load');
const { buildSite } = require('../browser/rig');

const OUT = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-webplug-'));
test.after(() => fs.rmSync(OUT, { recursive: true, force: true }));
buildSite(OUT);
const BUNDLE = path.join(OUT, 'plugin', 'backend.js');

const SAFARI = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15';
const WEBVIEW2 = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0';
const CRIOS = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/124.0 Mobile/15E148 Safari/604.1';

// answer(url, init) -> { status, body (text), type }.
function page({ ua = SAFARI, answer, withCopy = true } = {}) {
  const sent = [];
  class FakeXhr {
    constructor() { this.upload = {}; sent.push({ via: 'xhr' }); }
    open(method, url) { this.url = url; }
    abort() {}
    send(body) {
      const a = answer(this.url, { method: 'POST', body });
      const total = 1000;
      queueMicrotask(() => {
        this.upload.onprogress && this.upload.onprogress({ lengthComputable: true, loaded: 500, total });
        this.upload.onloadend && this.upload.onloadend();
        this.status = a.status;
        this.responseText = a.body;
        this.onload();
      });
    }
  }
  const files = [...(withCopy ? ['site/src/base/copy.js'] : []), BUNDLE];
  const p = loadPage(files, {
    navigator: { userAgent: ua }, Blob, File, FormData, URL, DOMException, AbortController, Response,
    XMLHttpRequest: FakeXhr,
    fetch: async (url, init) => {
      sent.push({ via: 'fetch', url: String(url), init });
      const a = answer(String(url), init || {});
      return new Response(a.body, { status: a.status, headers: { 'Content-Type': a.type || 'application/json' } });
    }
  });
  return { B: p.KestruneBackend, page: p, sent };
}

function wav(name = 'Mix.wav') {
  return new File([new Uint8Array(64).fill(1)], name, { type: 'audio/wav', lastModified: 5 });
}

async function analyse(reply, opts = {}) {
  const p = page({ ...opts, answer: (url) => (url.endsWith('/upload') ? { status: 200, body: JSON.stringify(reply) } : { status: 204, body: '' }) });
  const r = await p.B.process({ kind: 'analyze', file: wav(), settings: {}, previewWindow: null });
  return JSON.parse(JSON.stringify(r.analysis));
}

test('the bundle carries the vocabulary unchanged and publishes the backend', () => {
  const src = fs.readFileSync(BUNDLE, 'utf8');
  assert.ok(src.startsWith(fs.readFileSync(path.join(WEB, 'common', 'result-vocabulary.js'), 'utf8')));
  const { B, page: p } = page({ answer: () => ({ status: 404, body: '' }) });
  assert.equal(B.mode, 'live');
  for (const op of ['process', 'quote', 'checkout', 'verify', 'download', 'email']) assert.equal(typeof B[op], 'function', op);
  assert.equal(typeof p.KestruneVocabulary.normalizeSettings, 'function');
});

test('the report built from the service figures', async (t) => {
  await t.test('two issues of one metric keep the first; readiness from the gains', async () => {
    const a = await analyse({ lufs: -15, dynamicRange: 5, stereoWidth: 0.4, bassWeight: 0.5, brightness: 0.15, energy: 'low', file: 'k1' });
    assert.deepEqual(a.insights.map((i) => i.title), ['Overcompressed mix']);
    assert.equal(a.insights[0].severity, 'main');
    assert.equal(a.readiness, 92 - 9);
    assert.equal(a.tips, null);
  });
  await t.test('five issues keep the four largest gains; quiet mixes lose four more', async () => {
    const a = await analyse({ lufs: -24, dynamicRange: 16, stereoWidth: 0.1, bassWeight: 0.8, brightness: 0.01, energy: 'low' });
    assert.deepEqual(a.insights.map((i) => i.gain), [12, 10, 8, 7]);
    assert.deepEqual(a.insights.map((i) => i.severity), ['main', 'medium', 'low', 'low']);
    assert.equal(a.readiness, 92 - 37 - 4);
    assert.equal(a.tips.title, 'Low output level');
    assert.equal(a.summary, 'Your mix needs attention before a final master shines');
    // No metric is a strength: one line naming the loudness, with a true minus.
    assert.deepEqual(a.highlights, ['Integrated loudness sits around \u221224.0 LUFS.']);
  });
  await t.test('the service score overrides, 0 included', async () => {
    const base = { lufs: -12, dynamicRange: 9, stereoWidth: 0.55, bassWeight: 0.45, brightness: 0.12, energy: 'medium' };
    assert.equal((await analyse({ ...base, mixQuality: 0 })).readiness, 0);
    assert.equal((await analyse({ ...base, score: 77.4 })).readiness, 77);
    const a = await analyse({ ...base, mixQuality: '88' });
    assert.equal(a.readiness, 88);
    assert.equal(a.recommendation, 'Ready for a final master');
    assert.equal(a.highlights.length, 3);
    assert.equal(a.highlights[0], 'Integrated loudness sits around \u221212.0 LUFS, a solid starting point for mastering.');
  });
  await t.test('without the site vocabulary: no issues and the built-in tier', async () => {
    const a = await analyse({ lufs: -30 }, { withCopy: false });
    assert.deepEqual(a.insights, []);
    assert.equal(a.summary, 'A strong foundation, with room for a final polish.');
    assert.equal(a.readiness, 92 - 4);
  });
});

test('service answers become the texts the user reads', async () => {
  const cases = [
    [413, '{"error":"File too big for the plan."}', 'application/json', 'File too big for the plan.'],
    [413, '<html><body>Too large</body></html>', 'text/html', 'Upload failed'],
    [502, '<html>Bad gateway</html>', 'text/html', 'Analysis failed. Please try again.'],
    [200, 'not json', 'text/plain', 'Analysis returned no data'],
    [200, 'null', 'application/json', 'Analysis returned no data'],
    [0, '', 'text/plain', 'Analysis failed. Check your connection.']
  ];
  for (const ua of [SAFARI, WEBVIEW2]) {
    for (const [status, body, type, text] of cases) {
      if (status === 0 && ua === SAFARI) continue;
      const { B } = page({ ua, withCopy: false, answer: () => ({ status, body, type }) });
      await assert.rejects(B.process({ kind: 'analyze', file: wav(), settings: {} }), { message: text }, `${ua.slice(-12)} ${status} ${body}`);
    }
  }
  // A fetch that never reaches the service.
  const p = page({ withCopy: false, answer: () => { throw new TypeError('Load failed'); } });
  await assert.rejects(p.B.process({ kind: 'analyze', file: wav(), settings: {} }), { message: 'Analysis failed. Check your connection.' });
});

test('each browser takes its transport', async () => {
  const reply = { status: 200, body: JSON.stringify({ lufs: -14 }) };
  for (const [ua, via] of [[SAFARI, 'fetch'], [WEBVIEW2, 'xhr'], [CRIOS, 'xhr']]) {
    const { B, sent } = page({ ua, answer: () => reply });
    const reports = [];
    await B.process({ kind: 'analyze', file: wav(), settings: {}, onProgress: (r) => reports.push(r.progress) });
    assert.equal(sent.filter((s) => s.via === 'xhr' || s.url.endsWith('/upload'))[0].via, via, ua);
    if (via === 'xhr') assert.deepEqual(reports, [0, 0.075, 0.15, 0.96, 1]);
  }
});

test('quotes, receipts and stored addresses', async () => {
  const { B, sent } = page({
    answer: (url, init) => {
      if (url.endsWith('/upload')) return { status: 200, body: JSON.stringify({ lufs: -14, file: 'obj-1' }) };
      if (url === '/api/discount/validate') {
        const code = JSON.parse(init.body).code.toUpperCase();
        if (code === 'THIRTY') return { status: 200, body: JSON.stringify({ valid: true, code: 'THIRTY', percentOff: 30, finalCents: 630 }) };
        if (code === 'FLAT') return { status: 200, body: JSON.stringify({ valid: true, finalCents: 'x', finalLabel: '$5.00' }) };
        return { status: 404, body: JSON.stringify({ valid: false }) };
      }
      if (url === '/api/discount/redeem') return { status: 200, body: JSON.stringify({ ok: true, freeOrderId: 'fo_1' }) };
      if (url === '/api/checkout/session') return { status: 200, body: JSON.stringify({ url: 'javascript:alert(1)', sessionId: 's' }) };
      if (url.endsWith('/master/deliver')) {
        return { status: 200, body: JSON.stringify({ success: true, downloadPageUrl: '/download?key=k&exp=1', playbackUrl: 'http://svc/wav/k.wav' }) };
      }
      if (url === 'http://svc/wav/k.wav') return { status: 200, body: 'RIFF\0\0\0\0WAVEfmt ', type: 'audio/wav' };
      return { status: 500, body: '' };
    }
  });
  assert.deepEqual({ ...(await B.quote({ discountCode: 'thirty' })) },
    { amount: 6.3, currency: 'USD', free: false, code: 'THIRTY', label: 'Code applied \u00b7 30% off' });
  assert.deepEqual({ ...(await B.quote({ discountCode: 'flat' })) },
    { amount: 9, currency: 'USD', free: false, code: 'FLAT', label: 'Code applied \u00b7 $5.00' });
  await assert.rejects(B.quote({ discountCode: 'nope' }), { message: 'Invalid discount code.' });

  const r = await B.process({ kind: 'analyze', file: wav(), settings: {} });
  // A checkout address the page cannot safely open is refused.
  await assert.rejects(B.checkout({ resultId: r.id, discountCode: '' }), { message: 'Could not start checkout. Please try again.' });
  // No checkout session stored: verify fails without asking.
  const n = sent.length;
  const receipt = await B.verify({ resultId: r.id, query: {} }).catch((e) => e.message);
  assert.equal(receipt, 'Could not verify payment.');
  assert.equal(sent.length, n);

  // A delivery page address without `sig` is not asked about: the stored WAV address serves.
  const { B: B2, sent: sent2 } = page({
    answer: (url, init) => {
      if (url.endsWith('/upload')) return { status: 200, body: JSON.stringify({ lufs: -14, file: 'obj-2' }) };
      if (url === '/api/discount/validate') return { status: 200, body: JSON.stringify({ valid: true, isFree: true, code: 'FREE' }) };
      if (url === '/api/discount/redeem') return { status: 200, body: JSON.stringify({ ok: true, freeOrderId: 'fo_2' }) };
      if (url.endsWith('/master/deliver')) {
        return { status: 200, body: JSON.stringify({ success: true, downloadPageUrl: '/download?key=k&exp=1', playbackUrl: 'http://svc/masters/k.wav' }) };
      }
      if (url.startsWith('http://svc/masters/k.wav')) return { status: 200, body: 'RIFF\0\0\0\0WAVEfmt ', type: 'audio/wav' };
      return { status: 500, body: '' };
    }
  });
  const r2 = await B2.process({ kind: 'analyze', file: wav('Other.wav'), settings: {} });
  const free = await B2.checkout({ resultId: r2.id, discountCode: 'free' });
  assert.deepEqual({ ...free, id: 'x' }, { id: 'x', resultId: r2.id, test: false, amount: 0, currency: 'USD', charged: 0, free: true, code: 'FREE' });
  assert.ok(!sent2.some((s) => s.url === '/api/checkout/session'));
  await B2.email({ resultId: r2.id, email: 'a@b.co' });
  const blob = await B2.download({ resultId: r2.id });
  assert.equal(blob.size, 16);
  assert.equal(sent2[sent2.length - 1].url, 'http://svc/masters/k.wav?download=1');
  assert.ok(!sent2.some((s) => s.url.includes('download-session')));
});

test('a preview window longer than 40 s is refused before any request', async () => {
  const { B, sent } = page({ answer: () => ({ status: 500, body: '' }) });
  await assert.rejects(B.process({ kind: 'master', file: wav(), settings: {}, previewWindow: { start: 0, duration: 40.5 } }),
    { message: 'Mastering failed. Please try again.' });
  assert.equal(sent.length, 0);
});
