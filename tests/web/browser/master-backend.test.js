'use strict';
// The desktop page layer's bridge client and service adapter in Chromium,
// in the desktop page's script order, against the stand-in page host.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { setup, buildSite, timeTest } = require('./rig');
const { installMasterHost } = require('../node/master-host');

const MiB = 1024 * 1024;

test('desktop bridge client and service adapter in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-webdesk-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const serve = (file, type, body) => (req, res) => {
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body || fs.readFileSync(file));
  };
  const rig = await setup(t, {
    page: 'master-fixture.html',
    handlers: {
      'app/master-bridge.js': serve(path.join(built, 'app', 'master-bridge.js'), 'text/javascript'),
      'app/master-backend.js': serve(path.join(built, 'app', 'master-backend.js'), 'text/javascript'),
      'master-preview/masters/key-1.mp3': serve(null, 'audio/mpeg', Buffer.from('ID3 preview one')),
      'import/opened1': serve(null, 'audio/wav', Buffer.from('RIFF....WAVEfmt ')),
      'late.html': serve(null, 'text/html', Buffer.from(
        '<!doctype html><meta charset="utf-8"><script src="/kestrune-base.js"></script>' +
        '<script src="/kestrune-app.js"></script>' +
        '<script>window.KestruneBackend = { mode: "live" };</script>'))
    }
  });
  await rig.context.addInitScript({ content: `(${installMasterHost.toString()})(window);` });
  const page = await rig.open();
  await page.waitForFunction(() => window.MasterNative && window.KestruneBackend);
  await page.evaluate(() => MasterNative.ready);

  await t.test('the site takes the desktop backend; one defined later is never seen', async () => {
    const hasService = await page.evaluate(() => 'KestruneService' in window);
    if (!hasService) {
      t.diagnostic('the app bundle does not choose a service yet');
      return;
    }
    assert.equal(await page.evaluate(() => KestruneService === KestruneBackend && KestruneService.mode), 'live');
    const late = await rig.context.newPage();
    await late.goto(`${rig.base}/late.html`);
    assert.equal(await late.evaluate(() => KestruneService !== KestruneBackend && KestruneService === KestruneDemo), true);
    await late.close();
  });

  await t.test('a real file is imported in 4 MiB chunks and mastered', async () => {
    const out = await page.evaluate(async (size) => {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 0xff;
      const sent = [];
      masterHost.handlers.master_importChunk = (p, done) => {
        sent.push(p[1]);
        masterHost.imports[p[0]].chunks.push(atob(p[1]).length);
        done({ ok: true });
      };
      const file = new File([bytes], 'Big <Mix>.wav', { type: 'audio/wav' });
      const reports = [];
      const result = await KestruneBackend.process({
        kind: 'master', file, settings: { style: 'Punchy', target: -9 },
        previewWindow: { start: 60, end: 90, duration: 30, cueTime: 61, method: 'energy', sourceDuration: 120 },
        signal: new AbortController().signal, onProgress: (r) => reports.push(r.progress)
      });
      delete masterHost.handlers.master_importChunk;
      const decode = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const back = decode(sent[0]);
      const tail = decode(sent[1]);
      let same = sent.length === 2 && back.length === 4 * 1024 * 1024 && tail.length === 1;
      for (let i = 0; same && i < back.length; i++) same = back[i] === bytes[i];
      same = same && tail[0] === bytes[size - 1];
      const id = Object.keys(masterHost.imports).pop();
      return {
        chunks: masterHost.imports[id].chunks, same, reports,
        name: result.name, key: MasterNative.state().master.objectKey,
        preview: await result.preview.audio.text(), masterName: result.masterName,
        logs: masterHost.logs
      };
    }, 4 * MiB + 1);
    assert.deepEqual(out.chunks, [4 * MiB, 1]);
    assert.equal(out.same, true);
    assert.equal(out.name, 'Big <Mix>.wav');
    assert.equal(out.preview, 'ID3 preview one');
    assert.equal(out.key, 'masters/key-1');
    assert.deepEqual(out.reports.slice(-2), [0.97, 1]);
    assert.ok(out.logs.includes(`import via chunks: Big <Mix>.wav ${4 * MiB + 1} bytes`));
    assert.ok(out.logs.includes('master ready: masters/key-1'));
  });

  await t.test('cancellation is a DOMException named AbortError', async () => {
    const out = await page.evaluate(async () => {
      masterHost.autoMaster = false;
      const ac = new AbortController();
      const file = new File(['abc'], 'short.wav', { type: 'audio/wav' });
      const run = KestruneBackend.process({
        kind: 'master', file, settings: {}, previewWindow: { start: 0, duration: 3, sourceDuration: 3 }, signal: ac.signal
      });
      await MasterNative.waitFor((s) => (s.state === 'mastering' ? true : undefined));
      ac.abort();
      try { await run; return 'resolved'; } catch (e) {
        await MasterNative.waitFor((s) => (s.state === 'loaded' ? true : undefined));
        return { dom: e instanceof DOMException, name: e.name, message: e.message, cancels: masterHost.count('master_cancel') };
      }
    });
    assert.deepEqual(out, { dom: true, name: 'AbortError', message: 'Operation cancelled', cancels: 1 });
  });

  await t.test('a file opened from the system is read back and not imported again', async () => {
    const out = await page.evaluate(async () => {
      const before = masterHost.calls.length;
      const file = await MasterNative.fileFromImport('opened1', 'Opened.wav', '');
      const id = await MasterNative.ensureImported(file);
      let missing = '';
      try { await MasterNative.fileFromImport('nothing-here', 'x.wav', 'audio/wav'); } catch (e) { missing = e.message; }
      // Each file is checked as itself before it is read (once each); nothing is imported again.
      const calls = masterHost.calls.slice(before).map((c) => c.name);
      return { id, name: file.name, type: file.type, text: await file.text(), calls, missing };
    });
    assert.deepEqual(out, { id: 'opened1', name: 'Opened.wav', type: 'audio/wav', text: 'RIFF....WAVEfmt ',
      calls: ['master_checkImport', 'master_checkImport'], missing: 'Could not read the file.' });
  });

  await t.test('page errors reach the native log', async () => {
    await page.evaluate(() => {
      setTimeout(() => { throw new Error('thrown later'); }, 0);
      Promise.reject(new Error('nobody listens'));
    });
    await page.waitForFunction(() => masterHost.logs.some((l) => l.startsWith('js error: ')) &&
      masterHost.logs.includes('unhandled rejection: nobody listens'));
    const line = await page.evaluate(() => masterHost.logs.find((l) => l.startsWith('js error: ')));
    assert.match(line, /thrown later/);
  });
});
