'use strict';
// The plug-in's page (its bridge script and interface layer over the site)
// in Chromium, with a stand-in for the native side (plugin-native-stub.js)
// whose uploads go to the real stand-in service. The page is served at the
// editor's start address `analyze`, as the plug-in's resource provider does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { REPO } = require('./rig');
const { pluginSetup, mixWav } = require('./plugin-rig');
const { installNativeStub } = require('./plugin-native-stub');

const WEBKITGTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const SHOTS = path.join(REPO, 'build', 'screens', 'plugin');

function serve(file, type) {
  return (req, res) => { res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }); res.end(fs.readFileSync(file)); };
}

async function setup(t) {
  const web = path.join(REPO, 'web', 'plugin');
  const mix = mixWav(10);
  const page = serve(path.join(web, 'index.html'), 'text/html');
  const rig = await pluginSetup(t, {
    handlers: {
      'analyze': page,
      'plugin/index.html': page,
      'plugin/plugin.css': serve(path.join(web, 'plugin.css'), 'text/css'),
      'plugin/plugin-bridge.js': serve(path.join(web, 'plugin-bridge.js'), 'text/javascript'),
      'plugin/plugin-ui.js': serve(path.join(web, 'plugin-ui.js'), 'text/javascript'),
      'assets/First-light.wav': serve(path.join(web, 'assets', 'First-light.wav'), 'audio/wav'),
      'mix.wav': (req, res) => { res.writeHead(200, { 'Content-Type': 'audio/wav' }); res.end(mix); }
    }
  });
  if (!rig) return null;
  // Opens the editor's page with these initialisation values and user agent.
  rig.openPlugin = async ({ init = {}, userAgent = WEBKITGTK, size = { width: 860, height: 760 }, stub = true } = {}) => {
    const pg = await rig.context.newPage();
    await pg.setViewportSize(size);
    // The disc drawn in software at full motion would starve the page's own timers.
    await pg.emulateMedia({ reducedMotion: 'reduce' });
    pg.errors = [];
    pg.on('pageerror', (e) => pg.errors.push(e));
    if (userAgent) {
      await pg.addInitScript({ content: `Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ${JSON.stringify(userAgent)} });` });
    }
    if (stub) await pg.addInitScript({ content: `(${installNativeStub.toString()})(${JSON.stringify(init)});` });
    else await pg.addInitScript({ content: 'delete window.__JUCE__;' });
    await pg.goto(`${rig.base}/analyze`);
    if (stub) await until(pg, () => window.KestrunePluginUI && document.body.getAttribute('data-page') === 'analyze');
    return pg;
  };
  return rig;
}

// Polls from outside the page, so a wait does not depend on the page's own
// frame timing.
async function until(pg, fn, timeout = 30000, arg = null) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await pg.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + fn.toString());
    await new Promise((r) => setTimeout(r, 150));
  }
}

const state = (pg) => pg.evaluate(() => ({
  kp: document.getElementById('kp-panel').getAttribute('data-kp'),
  pill: document.getElementById('kp-pill-text').textContent,
  tone: document.getElementById('kp-pill').getAttribute('data-tone'),
  hidden: document.getElementById('kp-panel').hidden
}));

const shot = async (pg, name) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  await pg.screenshot({ path: path.join(SHOTS, name) });
};

test('plug-in page with a stand-in native side', { timeout: 600000 }, async (t) => {
  const rig = await setup(t);
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }

  let saved = null;

  await t.test('a picked file goes through the native upload to the report; the result is saved with its import id', async () => {
    const pg = await rig.openPlugin();
    assert.deepEqual(await state(pg), { kp: 'ready', pill: 'Standby', tone: '', hidden: false });
    await shot(pg, 'browser-ready.png');
    await pg.evaluate(async () => {
      const id = await NativeStub.addImport('Night Drive.wav', '/mix.wav');
      NativeStub.handlers.kestrune_pickFile = () => ({ id, name: 'Night Drive.wav', size: NativeStub.imports.get(id).size, mime: 'audio/wav' });
    });
    await pg.keyboard.press('Tab');
    await pg.focus('#kp-choose');
    await pg.keyboard.press('Enter');
    await until(pg, () => document.getElementById('kp-panel').getAttribute('data-kp') === 'captured', 30000);
    const view = await pg.evaluate(() => ({
      file: document.getElementById('kp-file').textContent,
      meta: document.getElementById('kp-meta').textContent,
      source: document.getElementById('kp-source').textContent
    }));
    assert.equal(view.file, 'Night Drive.wav');
    assert.equal(view.meta, '0:10 • Stereo');
    assert.equal(view.source, '');
    await until(pg, () => !document.getElementById('kp-analyze2').disabled);
    await shot(pg, 'browser-captured.png');
    await pg.click('#kp-analyze2');
    await until(pg, () => document.body.getAttribute('data-kp') === 'analyzing', 20000);
    assert.equal((await state(pg)).pill, 'Analyzing');
    await shot(pg, 'browser-analyzing.png');
    await until(pg, () => document.body.getAttribute('data-kp') === 'results', 120000);
    await until(pg, () => NativeStub.named('kestrune_saveResult').length === 1, 10000);
    const out = await pg.evaluate(() => ({
      uploads: NativeStub.named('kestrune_upload').map((c) => c.params),
      save: NativeStub.named('kestrune_saveResult')[0].params,
      picked: NativeStub.named('kestrune_pickFile').length,
      master: document.getElementById('master-same-track') && document.getElementById('master-same-track').textContent,
      cta: document.querySelector('.rv-next') && document.querySelector('.rv-next').getAttribute('data-kp'),
      scroll: document.documentElement.scrollHeight - innerHeight
    }));
    assert.equal(out.picked, 1);
    assert.equal(out.uploads.length, 1, 'the upload went through the native side');
    const [json, name, id] = out.save;
    assert.equal(name, 'Night Drive.wav');
    assert.equal(id, out.uploads[0][0]);
    saved = { json, id };
    assert.equal(JSON.parse(json).kind, 'analyze');
    assert.equal(out.master, 'Master Now ↗');
    assert.equal(out.cta, 'cta');
    await pg.waitForTimeout(0);
    await shot(pg, 'browser-results.png');

    // Master Now: the file is shown and the site's master page opens outside; it cannot run twice at once.
    await pg.evaluate(() => {
      NativeStub.handlers.kestrune_openExternal = () => new Promise((r) => { window.releaseOpen = () => r(null); });
    });
    await pg.click('#master-same-track');
    await pg.evaluate(() => document.getElementById('master-same-track').click());
    assert.equal(await pg.evaluate(() => document.getElementById('master-same-track').disabled), true);
    await pg.evaluate(() => window.releaseOpen());
    await until(pg, () => !document.getElementById('master-same-track').disabled);
    const handover = await pg.evaluate(() => ({
      reveal: NativeStub.named('kestrune_revealImport').map((c) => c.params[0]),
      open: NativeStub.named('kestrune_openExternal').map((c) => c.params[0]),
      route: document.body.getAttribute('data-page')
    }));
    assert.deepEqual(handover.reveal, [id]);
    assert.deepEqual(handover.open, ['https://kestrune.example/master?from=plugin']);
    assert.equal(handover.route, 'analyze');
    assert.deepEqual(pg.errors, []);
    await pg.close();
  });

  await t.test('reopening with the saved result and its import restores the report with audio', async () => {
    assert.ok(saved);
    const pg = await rig.openPlugin({ init: { kestruneLastResult: saved.json } });
    // The import cache of a new page is empty: put the file back under its id first.
    await pg.close();
    const pg2 = await rig.context.newPage();
    await pg2.setViewportSize({ width: 860, height: 760 });
    await pg2.emulateMedia({ reducedMotion: 'reduce' });
    await pg2.addInitScript({ content: `Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ${JSON.stringify(WEBKITGTK)} });` });
    await pg2.addInitScript({
      content: `(${installNativeStub.toString()})(${JSON.stringify({
        kestruneLastResult: saved.json,
        kestruneLastImport: { available: true, id: 'f'.repeat(32), name: 'Night Drive.wav', mime: 'audio/wav', size: 0 }
      })});
      window.NativeStub.ready = fetch('/mix.wav').then((r) => r.blob()).then((b) => {
        NativeStub.imports.set('${'f'.repeat(32)}', { name: 'Night Drive.wav', size: b.size, type: 'audio/wav', blob: b, available: true });
      });`
    });
    await pg2.goto(`${rig.base}/analyze`);
    await until(pg2, () => document.body.getAttribute('data-kp') === 'results', 60000);
    const out = await pg2.evaluate(() => ({
      has: KestrunePlugin.hasSavedResult,
      restoring: document.body.classList.contains('kp-restoring'),
      name: document.querySelector('#result-stage') && document.querySelector('#result-stage').textContent.includes('Night Drive'),
      audio: KestruneAudio.getState().sources.original.loaded
    }));
    assert.equal(out.has, true);
    assert.equal(out.audio, true);
    assert.equal(out.name, true);
    await until(pg2, () => !document.body.classList.contains('kp-restoring'), 10000);
    await pg2.close();
  });
});
