'use strict';
// The plug-in's page (its bridge script and interface layer over the site)
// in Chromium, with a stand-in for the native side (plugin-native-stub.js)
// whose uploads go to the real stand-in service. The page is served at the
// editor's start address `analyze`, as the plug-in's resource provider does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { REPO, CASE, timeCases, until, timeTest } = require('./rig');
const { pluginSetup, mixWav, fault, clearFaults, serve, editorPageRoutes } = require('./plugin-rig');
const { installNativeStub } = require('./plugin-native-stub');

const WEBKITGTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const SHOTS = path.join(REPO, 'build', 'screens', 'plugin');

async function setup(t) {
  const web = path.join(REPO, 'web', 'plugin');
  const rig = await pluginSetup(t, {
    handlers: {
      ...editorPageRoutes({ 'mix.wav': mixWav(10), 'mix2.wav': mixWav(14) }),
      'assets/First-light.wav': serve(path.join(web, 'assets', 'First-light.wav'), 'audio/wav')
    }
  });
  if (!rig) return null;
  // The page's clock, which the tests move past the processing view's hold.
  await rig.context.clock.install();
  // Opens the editor's page with these initialisation values and user agent.
  // `imports`: files in the stand-in's import cache before the page asks for
  // them, as the plug-in's cache holds a take or a picked file: [id, name, url].
  // `script`: a script of the test's own, run before the page's.
  rig.openPlugin = async ({ init = {}, userAgent = WEBKITGTK, size = { width: 860, height: 760 }, stub = true, imports = [], script = '' } = {}) => {
    const pg = await rig.context.newPage();
    await pg.setViewportSize(size);
    // The disc drawn in software at full motion would starve the page's own timers.
    await pg.emulateMedia({ reducedMotion: 'reduce' });
    pg.errors = [];
    pg.on('pageerror', (e) => pg.errors.push(e));
    if (userAgent) {
      await pg.addInitScript({ content: `Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ${JSON.stringify(userAgent)} });` });
    }
    if (stub) {
      await pg.addInitScript({
        content: `(${installNativeStub.toString()})(${JSON.stringify(init)});
        window.NativeStub.ready = Promise.all(${JSON.stringify(imports)}.map(([id, name, url]) =>
          fetch(url).then((r) => r.blob()).then((b) => {
            NativeStub.imports.set(id, { name, size: b.size, type: 'audio/wav', blob: b, available: true });
          })));`
      });
    }
    else await pg.addInitScript({ content: 'delete window.__JUCE__;' });
    if (script) await pg.addInitScript({ content: script });
    await pg.goto(`${rig.base}/analyze`);
    // The page is shown once the site has laid out its first page (as the
    // test host waits for "page shown"): before that a key or a click may
    // reach a page that is still setting itself up.
    if (stub) {
      await until(pg, () => window.KestrunePluginUI && document.body.getAttribute('data-page') === 'analyze' &&
        document.body.getAttribute('data-ready') === 'true');
    }
    return pg;
  };
  return rig;
}

// The page holds a finished analysis on its processing view until a minimum
// display time has passed, on its own clock. A test that analyses to reach
// the report moves that clock past the hold instead of sitting it out, once
// the view has started timing the run (counted by `runs`, read before the
// run was started): before that the hold would be counted from after the jump.
const runs = (pg) => pg.evaluate(() => KestruneProcessing.getState().generation);
async function pastTheHold(pg, before) {
  await until(pg, (g) => KestruneProcessing.getState().generation > g, before);
  await pg.clock.fastForward(await pg.evaluate(() => KestruneConfig.minimumSeconds.analyze * 1000));
}

// "Analyze my mix", and the report once the service has answered.
async function analyseToTheReport(pg) {
  const before = await runs(pg);
  await pg.click('#kp-analyze2');
  await pastTheHold(pg, before);
  await until(pg, () => document.body.getAttribute('data-kp') === 'results');
}

// In the page: where the controls `ids` are, first once the page's own
// scripts have run and before the site lays out its first page (a listener
// that comes before the site's), then at each frame; each box that differs
// from the one before is kept, with the page the site showed at first.
function watchControls(ids) {
  const watched = { boxes: [], firstPage: null, frames: 0 };
  window.__watchedControls = watched;
  const boxes = () => JSON.stringify(ids.map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].map(Math.round);
  }));
  document.addEventListener('DOMContentLoaded', function frame() {
    if (watched.firstPage === null) watched.firstPage = document.body.getAttribute('data-page');
    const now = boxes();
    if (watched.boxes[watched.boxes.length - 1] !== now) watched.boxes.push(now);
    watched.frames++;
    requestAnimationFrame(frame);
  }, { once: true });
}

// In the page, from the document's start: what the panel and its pill show,
// noted after every change of the document once the page's own observers of
// the same change have run: each state the page could paint (the page's
// clock is the test's, so its animation frames do not run), in
// `window.panelFrames` as [pill, [[state, heading]...]].
function recordPanelFrames() {
  const seen = [];
  window.panelFrames = seen;
  // Nothing is painted before the head's style sheets have loaded (they
  // block rendering), while the document below may already be parsed, its
  // states unstyled and their headings not yet in them; nor what is hidden.
  const styled = () => Array.from(document.querySelectorAll('link[rel="stylesheet"]')).every((l) => l.sheet);
  const look = () => {
    const pill = document.getElementById('kp-pill-text');
    const panel = document.getElementById('kp-panel');
    if (!panel || !styled() || getComputedStyle(document.getElementById('experience')).visibility === 'hidden') return;
    const shown = Array.from(panel.querySelectorAll('.kp-state')).filter((n) => getComputedStyle(n).display !== 'none');
    const now = JSON.stringify([pill.textContent, shown.map((n) => [n.getAttribute('data-for'), (n.querySelector('h2') || {}).textContent || ''])]);
    if (seen[seen.length - 1] !== now) seen.push(now);
  };
  new MutationObserver(() => queueMicrotask(look)).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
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

test('plug-in page with a stand-in native side', async (t) => {
  timeCases(t);
  const rig = await setup(t);
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }

  let saved = null;

  await t.test('a picked file goes through the native upload to the report; the result is saved with its import id', CASE, async () => {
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
    await until(pg, () => document.getElementById('kp-panel').getAttribute('data-kp') === 'captured');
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
    const before = await runs(pg);
    await pg.click('#kp-analyze2');
    await until(pg, () => document.body.getAttribute('data-kp') === 'analyzing');
    assert.equal((await state(pg)).pill, 'Analyzing');
    await shot(pg, 'browser-analyzing.png');
    await pastTheHold(pg, before);
    await until(pg, () => document.body.getAttribute('data-kp') === 'results');
    await until(pg, () => NativeStub.named('kestrune_saveResult').length === 1);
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

  await t.test('reopening with the saved result and its import restores the report with audio', CASE, async () => {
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
    await until(pg2, () => document.body.getAttribute('data-kp') === 'results');
    const out = await pg2.evaluate(() => ({
      has: KestrunePlugin.hasSavedResult,
      restoring: document.body.classList.contains('kp-restoring'),
      name: document.querySelector('#result-stage') && document.querySelector('#result-stage').textContent.includes('Night Drive'),
      audio: KestruneAudio.getState().sources.original.loaded
    }));
    assert.equal(out.has, true);
    assert.equal(out.audio, true);
    assert.equal(out.name, true);
    await until(pg2, () => !document.body.classList.contains('kp-restoring'));
    await pg2.close();
  });
});

// Picks a file through the stand-in native chooser and waits for the page to offer its analysis.
async function pickMix(pg, name, url) {
  await pg.evaluate(async ([name, url]) => {
    const id = await NativeStub.addImport(name, url);
    NativeStub.handlers.kestrune_pickFile = () => ({ id, name, size: NativeStub.imports.get(id).size, mime: 'audio/wav' });
  }, [name, url]);
  await pg.click('#kp-choose');
  await until(pg, () => document.body.getAttribute('data-kp') === 'captured' && !document.getElementById('kp-analyze2').disabled);
}

// What of the previous report the page lays out while it analyses.
const laidOutReport = (pg) => pg.evaluate(() => ({
  stage: document.getElementById('result-stage').getClientRects().length,
  blocks: Array.from(document.querySelectorAll('#result-stage .rv, #result-stage .rv-tiles')).filter((n) => n.getClientRects().length).length
}));

test('analyses in a row in one editor: each reaches its report, the last report is gone while the next runs, Cancel works throughout', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t);
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }
  const pg = await rig.openPlugin();
  await pickMix(pg, 'First mix.wav', '/mix.wav');
  await analyseToTheReport(pg);

  await pg.click('#kp-again');
  await until(pg, () => document.body.getAttribute('data-kp') === 'ready');
  await pickMix(pg, 'Second mix.wav', '/mix2.wav');
  const cancelled = () => until(pg, () => document.body.getAttribute('data-kp') === 'captured' && document.body.getAttribute('data-step') === 'upload');

  // Cancel while the service still holds the upload: the native upload is cancelled once.
  await fault(rig.service.base, { path: '/upload', method: 'POST', mode: 'delay', delayMs: 120000 });
  await pg.click('#kp-analyze2');
  await until(pg, () => NativeStub.named('kestrune_upload').length === 2);
  assert.deepEqual(await laidOutReport(pg), { stage: 0, blocks: 0 }, 'the first report is not laid out under the progress');
  await shot(pg, 'browser-second-analyzing.png');
  await pg.click('#cancel-flow');
  await cancelled();
  assert.equal(await pg.evaluate(() => NativeStub.named('kestrune_cancelUpload').length), 1);
  await clearFaults(rig.service.base);

  // Cancel at once, before anything is sent: nothing goes to the service.
  const uploads = await pg.evaluate(() => NativeStub.named('kestrune_upload').length);
  await pg.evaluate(() => { document.getElementById('kp-analyze2').click(); document.getElementById('cancel-flow').click(); });
  await cancelled();
  // Cancel once the service has answered, while the view is still finishing.
  const answers = () => NativeStub.calls.filter((c) => c.name === 'kestrune_log' && /^upload result status=200/.test(c.params[0])).length;
  const before = await pg.evaluate(answers);
  await pg.click('#kp-analyze2');
  await until(pg, `(${answers})() > ${before}`);
  assert.equal(await pg.evaluate(() => document.body.getAttribute('data-kp')), 'analyzing');
  await pg.click('#cancel-flow');
  await cancelled();
  assert.equal(await pg.evaluate(() => NativeStub.named('kestrune_upload').length), uploads + 1, 'only the answered analysis sent the file');

  // Cancel once the analysis itself has come back, while the view finishes
  // before showing it: the cancelled result is not saved, so neither a new
  // page nor the reopened project shows it as a report.
  const saves = await pg.evaluate(() => NativeStub.named('kestrune_saveResult').length);
  await pg.evaluate(() => {
    const log = NativeStub.handlers.kestrune_log;
    NativeStub.handlers.kestrune_log = (params) => {
      if (/^analysis: /.test(params[0])) {
        NativeStub.handlers.kestrune_log = log;
        setTimeout(() => document.getElementById('cancel-flow').click(), 0);
      }
      return log(params);
    };
  });
  const notSaved = () => NativeStub.calls.some((c) => c.name === 'kestrune_log' && c.params[0] === 'analysis cancelled: result not saved');
  await pg.click('#kp-analyze2');
  await until(pg, notSaved);
  await cancelled();
  assert.equal(await pg.evaluate(() => NativeStub.named('kestrune_saveResult').length), saves, 'the cancelled result is not saved');

  // And then the analysis runs to its report, with the second file's name.
  await analyseToTheReport(pg);
  await until(pg, `NativeStub.named('kestrune_saveResult').length > ${saves}`);
  const out = await pg.evaluate(() => ({
    name: document.getElementById('result-stage').textContent.includes('Second mix.wav'),
    saved: NativeStub.named('kestrune_saveResult').map((c) => c.params[1]).slice(-1)[0]
  }));
  assert.deepEqual(out, { name: true, saved: 'Second mix.wav' });
  assert.equal(await pg.evaluate(() => NativeStub.named('kestrune_saveResult').length), saves + 1);
  await shot(pg, 'browser-second-results.png');
  assert.deepEqual(pg.errors, []);
  await pg.close();
});

test('plug-in bridge and panel: captures, the fetch hook, links, restore without audio, no native side', async (t) => {
  timeCases(t);
  const rig = await setup(t);
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }

  await t.test('a capture from arming to the captured mix, with the clock, warnings and the file facts', CASE, async () => {
    const pg = await rig.openPlugin();
    await pg.click('#kp-analyze');
    await until(pg, () => document.body.getAttribute('data-kp') === 'armed');
    assert.deepEqual(await state(pg), { kp: 'armed', pill: 'Waiting for Play', tone: 'work', hidden: false });
    const status = (extra) => Object.assign({ state: 'capturing', seconds: 0, samples: 0, dropped: 0, sampleRate: 44100, channels: 1, looping: false, playing: true, warning: '' }, extra);
    // The engine's own warning shows while armed; an empty one hides the line.
    await pg.evaluate((s) => NativeStub.emit('kestruneCaptureStatus', s), status({ state: 'armed', warning: 'No audio from the host. Is Kestrune on an active output?' }));
    await until(pg, () => !document.getElementById('kp-warn-armed').hidden);
    await pg.evaluate((s) => NativeStub.emit('kestruneCaptureStatus', s), status({ state: 'armed' }));
    await until(pg, () => document.getElementById('kp-warn-armed').hidden);
    const cases = [
      [{ seconds: 3725.4 }, '62:05', ''],
      [{ seconds: 65, looping: true }, '01:05', 'Cycle is on: the capture is one long pass.'],
      [{ seconds: 9, dropped: 2, warning: 'Host rate changed.' }, '00:09', 'Host rate changed. Audio dropped (2). This capture will be discarded.']
    ];
    for (const [extra, clock, warning] of cases) {
      await pg.evaluate((s) => NativeStub.emit('kestruneCaptureStatus', s), status(extra));
      await until(pg, (c) => document.getElementById('kp-clock').textContent === c, clock);
      const w = await pg.evaluate(() => ({ text: document.getElementById('kp-warn').textContent, hidden: document.getElementById('kp-warn').hidden }));
      assert.deepEqual(w, { text: warning, hidden: !warning }, JSON.stringify(extra));
    }
    assert.deepEqual(await state(pg), { kp: 'listening', pill: 'Listening', tone: 'live', hidden: false });
    await shot(pg, 'browser-listening.png');
    // Stop: the engine finishes, then hands over a one-channel 44.1 kHz take.
    const id = await pg.evaluate(() => NativeStub.addImport('Host capture 2026-12-14 21.00.00.wav', '/mix.wav'));
    await pg.evaluate(([s, id]) => {
      NativeStub.emit('kestruneCaptureStatus', s);
      NativeStub.emit('kestruneCaptureDone', { ok: true, error: '', id, name: 'Host capture 2026-12-14 21.00.00.wav', mime: 'audio/wav', size: 1, seconds: 10, samples: 441000, sampleRate: 44100, channels: 1, dropped: 0, limitReached: true });
    }, [status({ state: 'finishing', seconds: 10 }), id]);
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured');
    const view = await pg.evaluate(() => ({
      meta: document.getElementById('kp-meta').textContent,
      source: document.getElementById('kp-source').textContent,
      last: KestrunePlugin.getLastFile()
    }));
    assert.match(view.meta, /^0:10 • (Mono|Stereo) • 44\.1 kHz$/);
    assert.equal(view.source, 'Captured from your DAW (stopped at the size limit)');
    assert.equal(view.last.source, 'capture');
    // Arming while a file is loaded shows the capture state, not the file.
    await pg.click('#kp-capture2');
    await until(pg, () => document.body.getAttribute('data-kp') === 'armed');
    await pg.click('#kp-cancel-armed');
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured');
    // A failed take says why.
    await pg.evaluate(() => NativeStub.emit('kestruneCaptureDone', { ok: false, error: 'Too short: play at least 5 seconds.' }));
    await until(pg, () => document.getElementById('studio-error').textContent === 'Too short: play at least 5 seconds.');
    assert.deepEqual(pg.errors, []);
    await pg.close();
  });

  await t.test('a CAF file is turned down in words that name what is read, however it comes, and a WAV dropped on the zone is taken', CASE, async () => {
    const pg = await rig.openPlugin();
    const REFUSED = 'Kestrune Analysis can\u2019t read CAF files. Choose a WAV, FLAC, MP3 or AIFF file.';
    // A CAF's own first bytes under a name that hides its kind: it is known by its content.
    const roads = {
      picker: () => {
        const id = '0'.repeat(31) + '9';
        NativeStub.imports.set(id, { name: 'mix.wav', size: 8, type: 'audio/wav', blob: new Blob(['caff\x00\x01\x00\x00']), available: true });
        NativeStub.handlers.kestrune_pickFile = () => ({ id, name: 'mix.wav', size: 8, mime: 'audio/wav' });
        document.getElementById('kp-choose').click();
      },
      input: () => {
        const input = document.getElementById('original-file'), dt = new DataTransfer();
        dt.items.add(new File(['caff\x00\x01\x00\x00'], 'mix.wav'));
        input.files = dt.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
      },
      zone: () => {
        const dt = new DataTransfer();
        dt.items.add(new File(['caff\x00\x01\x00\x00'], 'mix.wav'));
        document.querySelector('[data-drop="original"]').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      },
      page: () => {
        const dt = new DataTransfer();
        dt.items.add(new File(['caff\x00\x01\x00\x00'], 'mix.wav'));
        document.body.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      }
    };
    for (const [road, act] of Object.entries(roads)) {
      await pg.evaluate(() => { document.getElementById('studio-error').textContent = ''; });
      await pg.evaluate(`(${act})()`);
      await until(pg, () => document.getElementById('studio-error').textContent !== '');
      assert.equal(await pg.evaluate(() => document.getElementById('studio-error').textContent), REFUSED, road);
      assert.notEqual(await pg.evaluate(() => document.body.getAttribute('data-kp')), 'captured', road);
    }
    await shot(pg, 'browser-caf-refused.png');
    // A WAV dropped on the site's own zone goes the same road, and is taken.
    await pg.evaluate(async () => {
      const blob = await (await fetch('/mix.wav')).blob();
      const dt = new DataTransfer();
      dt.items.add(new File([blob], 'Night Drive.wav', { type: 'audio/wav' }));
      document.querySelector('[data-drop="original"]').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    });
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured');
    assert.equal(await pg.evaluate(() => document.getElementById('kp-file').textContent), 'Night Drive.wav');
    assert.deepEqual(pg.errors, []);
    await pg.close();
  });

  await t.test('a file the page cannot read (empty, random bytes) is refused in the same words on the page and in the log, picked or dropped', CASE, async () => {
    const pg = await rig.openPlugin();
    const files = {
      'Empty.wav': [],
      // Bytes of no audio kind, fixed so that a failure can be repeated.
      'Noise.wav': Array.from({ length: 4096 }, (_, i) => (i * 2654435761 >>> 13) & 255)
    };
    const roads = {
      picker: (name, bytes) => {
        const id = String(NativeStub.imports.size + 1).padStart(32, '7');
        NativeStub.imports.set(id, { name, size: bytes.length, type: 'audio/wav', blob: new Blob([new Uint8Array(bytes)]), available: true });
        NativeStub.handlers.kestrune_pickFile = () => ({ id, name, size: bytes.length, mime: 'audio/wav' });
        document.getElementById('kp-choose').click();
      },
      drop: (name, bytes) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(bytes)], name, { type: 'audio/wav' }));
        document.body.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      }
    };
    for (const [road, act] of Object.entries(roads)) {
      for (const [name, bytes] of Object.entries(files)) {
        const where = road + ' ' + name;
        await pg.evaluate(() => { document.getElementById('studio-error').textContent = ''; });
        const before = await pg.evaluate(() => NativeStub.named('kestrune_log').length);
        await pg.evaluate(`(${act})(${JSON.stringify(name)}, ${JSON.stringify(bytes)})`);
        await until(pg, () => document.getElementById('studio-error').textContent !== '');
        const said = await pg.evaluate(() => document.getElementById('studio-error').textContent);
        assert.notEqual(await pg.evaluate(() => document.body.getAttribute('data-kp')), 'captured', where);
        await until(pg, (n) => NativeStub.named('kestrune_log').slice(n).some((c) => /^refused /.test(c.params[0])), before);
        const refusals = await pg.evaluate((n) => NativeStub.named('kestrune_log').slice(n).map((c) => c.params[0]).filter((l) => /^refused /.test(l)), before);
        assert.deepEqual(refusals, ['refused ' + name + ': ' + said], where);
      }
    }
    // A file the page reads is no refusal, nor is what is said after it.
    const before = await pg.evaluate(() => NativeStub.named('kestrune_log').length);
    await pg.evaluate(async () => {
      const id = await NativeStub.addImport('Night Drive.wav', '/mix.wav');
      NativeStub.handlers.kestrune_pickFile = () => ({ id, name: 'Night Drive.wav', size: NativeStub.imports.get(id).size, mime: 'audio/wav' });
      document.getElementById('kp-choose').click();
    });
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured');
    await pg.evaluate(() => { document.getElementById('studio-error').textContent = 'The service is busy.'; });
    assert.deepEqual(await pg.evaluate((n) => NativeStub.named('kestrune_log').slice(n).map((c) => c.params[0]).filter((l) => /^refused /.test(l)), before), []);
    assert.deepEqual(pg.errors, []);
    await pg.close();
  });

  await t.test('a choice the chooser cannot take is said on the panel, in place of the line before', CASE, async () => {
    const pg = await rig.openPlugin();
    const line = () => pg.evaluate(() => {
      const el = document.getElementById('studio-error');
      const r = el.getBoundingClientRect();
      return { text: el.textContent, seen: r.height > 0 && r.top >= 0 && r.bottom <= innerHeight };
    });
    const answer = (a) => pg.evaluate((a) => { NativeStub.handlers.kestrune_pickFile = () => a; }, a);
    const notThere = '“gone mix.wav” is not there. Check its name and folder, or choose another file.';
    const folder = '“Mixes” is a folder. Choose an audio file in it.';

    await answer({ error: 'Choose an audio file up to 100 MiB.' });
    await pg.click('#kp-choose');
    await until(pg, () => document.getElementById('studio-error').textContent !== '');
    await answer({ error: notThere });
    await pg.click('#kp-choose');
    await until(pg, (t) => document.getElementById('studio-error').textContent === t, notThere);
    assert.deepEqual(await line(), { text: notThere, seen: true });
    await shot(pg, 'browser-pick-not-there.png');

    // A file taken clears the line; a folder typed over a loaded mix is said there too.
    await pg.evaluate(async () => {
      const id = await NativeStub.addImport('Night Drive.wav', '/mix.wav');
      NativeStub.handlers.kestrune_pickFile = () => ({ id, name: 'Night Drive.wav', size: NativeStub.imports.get(id).size, mime: 'audio/wav' });
    });
    await pg.click('#kp-choose');
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured');
    assert.equal((await line()).text, '');
    await answer({ error: folder });
    await pg.click('#kp-choose2');
    await until(pg, (t) => document.getElementById('studio-error').textContent === t, folder);
    assert.deepEqual(await line(), { text: folder, seen: true });
    assert.equal(await pg.evaluate(() => document.getElementById('kp-file').textContent), 'Night Drive.wav');
    await shot(pg, 'browser-pick-folder.png');
    const logged = await pg.evaluate(() => NativeStub.named('kestrune_log').map((c) => c.params[0]).filter((l) => l.startsWith('pickFile: ')));
    assert.deepEqual(logged.filter((l) => l.startsWith('pickFile: not taken: ')).length, 3);
    assert.equal(logged.filter((l) => l === 'pickFile: cancelled').length, 0);
    assert.deepEqual(pg.errors, []);
    await pg.close();
  });

  await t.test('the player card of the report shows the whole name of a take in the 860 by 760 editor', CASE, async () => {
    const pg = await rig.openPlugin();
    const name = 'DAW capture 2026-12-15 07.43.49.wav';
    const id = await pg.evaluate((n) => NativeStub.addImport(n, '/mix.wav'), name);
    await pg.evaluate(([id, name]) => NativeStub.emit('kestruneCaptureDone', { ok: true, error: '', id, name, mime: 'audio/wav', size: 1,
      seconds: 10, samples: 441000, sampleRate: 44100, channels: 2, dropped: 0, limitReached: false }), [id, name]);
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured' && !document.getElementById('kp-analyze2').disabled);
    await analyseToTheReport(pg);
    await pg.evaluate(() => KestrunePluginUI.fit());
    // Judged by what is on screen: each line of the name (its text's box,
    // the face's ascent to its descent) lies inside what the name's box and
    // the card leave visible, and a line the clamp cut off lies below them.
    // A face whose ascent and descent are taller than the line height
    // reaches that much past the line into the empty leading, which may lie
    // outside; half a pixel more is rounding. The element's scroll height
    // counts that reach, so such a face read as a pixel of overflow with
    // nothing cut.
    const shown = await pg.evaluate(() => {
      const el = document.getElementById('track-name');
      const box = el.getBoundingClientRect();
      const card = document.getElementById('track-stage').getBoundingClientRect();
      const visible = { left: Math.max(box.left, card.left), right: Math.min(box.right, card.right),
        top: Math.max(box.top, card.top), bottom: Math.min(box.bottom, card.bottom) };
      const range = document.createRange();
      range.selectNodeContents(el);
      const lineHeight = parseFloat(getComputedStyle(el).lineHeight) || Infinity;
      const px = (v) => v.toFixed(1);
      const cut = Array.from(range.getClientRects()).filter((r) => {
        const reach = Math.max(0, r.height - lineHeight) + 0.5;
        const outside = Math.max(0, visible.top - r.top) + Math.max(0, r.bottom - visible.bottom);
        return r.left < visible.left - 0.5 || r.right > visible.right + 0.5 || outside > reach;
      }).map((r) => `line ${px(r.left)}-${px(r.right)} x ${px(r.top)}-${px(r.bottom)} outside ${px(visible.left)}-${px(visible.right)} x ${px(visible.top)}-${px(visible.bottom)}`);
      return { text: el.textContent, cut, inCard: box.left >= card.left && box.right <= card.right && box.bottom <= card.bottom };
    });
    assert.deepEqual(shown, { text: name, cut: [], inCard: true });
    await shot(pg, 'browser-results-take-860x760.png');
    assert.deepEqual(pg.errors, []);
    await pg.close();
  });

  // On a busy machine the site lays out its first page (and the disc
  // appears) seconds after the editor shows it: a first click aimed at a
  // button then must not land beside it.
  await t.test('the ready screen keeps its controls where they first show, while the site lays out its page and the disc appears', CASE, async () => {
    for (const size of [{ width: 860, height: 760 }, { width: 780, height: 700 }, { width: 1000, height: 760 }]) {
      const pg = await rig.openPlugin({ size, script: `(${watchControls})(['kp-brand', 'kp-pill', 'kp-analyze', 'kp-choose'])` });
      // The disc has drawn once its canvas has its own size; then some frames more.
      await until(pg, () => { const e = document.getElementById('engine'); return e.width !== 300 || e.height !== 150; });
      const frames = await pg.evaluate(() => window.__watchedControls.frames);
      await until(pg, (n) => window.__watchedControls.frames > n + 5, frames);
      const watched = await pg.evaluate(() => window.__watchedControls);
      assert.equal(watched.firstPage, 'home', 'first seen after the site had laid out its page');
      assert.deepEqual(watched.boxes, watched.boxes.slice(0, 1), `${size.width}x${size.height}: [brand, pill, analyze, choose] moved`);
      await pg.close();
    }
  });

  await t.test('fetch hook: only uploads go native, other service paths are refused, an abort cancels once', CASE, async () => {
    const pg = await rig.openPlugin();
    const out = await pg.evaluate(async () => {
      const api = __JUCE__.initialisationData.kestruneApiBase[0].replace(/\/+$/, '');
      const res = {};
      try { await fetch(api + '/master', { method: 'POST' }); } catch (e) { res.master = e.name + ': ' + e.message; }
      res.other = (await fetch('/mix.wav')).status;
      try { await fetch(api + '/upload', { method: 'POST', body: new FormData() }); } catch (e) { res.empty = e.name + ': ' + e.message; }
      // An upload that never answers, then aborted.
      NativeStub.handlers.kestrune_upload = () => new Promise(() => {});
      const form = new FormData();
      form.append('file', new File([new Uint8Array(4 * 1024 * 1024)], 'big.wav', { type: 'audio/wav' }));
      const ctl = new AbortController();
      const p = fetch(api + '/upload', { method: 'POST', body: form, signal: ctl.signal });
      while (!NativeStub.named('kestrune_upload').length) await new Promise((r) => setTimeout(r, 20));
      ctl.abort();
      try { await p; } catch (e) { res.aborted = e.name; }
      res.cancels = NativeStub.named('kestrune_cancelUpload').length;
      res.chunks4 = NativeStub.named('kestrune_importChunk').length;
      // One byte over a chunk needs two; an empty file is refused by the store but still reaches the site.
      const before = NativeStub.named('kestrune_importChunk').length;
      KestrunePlugin.handToSite(new File([new Uint8Array(4 * 1024 * 1024 + 1)], 'odd.wav', { type: 'audio/wav' }));
      while (NativeStub.named('kestrune_importEnd').length < 2) await new Promise((r) => setTimeout(r, 20));
      res.chunks5 = NativeStub.named('kestrune_importChunk').length - before;
      res.emptyTaken = KestrunePlugin.handToSite(new File([], 'empty.wav', { type: 'audio/wav' }));
      return res;
    });
    assert.equal(out.master, 'TypeError: Not supported in plugin');
    assert.equal(out.other, 200);
    assert.equal(out.empty, 'TypeError: No file in upload');
    assert.equal(out.aborted, 'AbortError');
    assert.equal(out.cancels, 1);
    assert.equal(out.chunks4, 1);
    assert.equal(out.chunks5, 2);
    assert.equal(out.emptyTaken, true);
    await pg.close();
  });

  await t.test('fetch hook: statuses a page answer cannot carry as they came still read as the service meant', CASE, async () => {
    // [native status, native body, what the person reads]
    const cases = [
      [204, '', 'Analysis returned no data'],
      [205, '', 'Analysis returned no data'],
      [304, '{"error":"Not modified"}', 'Analysis failed. Please try again.'],
      [199, '{"error":"The service is busy."}', 'The service is busy.'],
      [600, '<html>bad gateway</html>', 'Analysis failed. Please try again.'],
      [-1, '', 'Analysis failed. Please try again.']
    ];
    const pg = await rig.openPlugin();
    const read = await pg.evaluate(async (rows) => {
      const out = [];
      for (const [status, body] of rows) {
        NativeStub.handlers.kestrune_upload = () => ({ status, body, error: 'Server answered HTTP ' + status, uploadSeconds: 0, totalSeconds: 0, bytes: 4 });
        const file = new File([new Uint8Array(4)], 'status-' + status + '.wav', { type: 'audio/wav' });
        try {
          await KestruneBackend.process({ kind: 'analyze', file, settings: {}, signal: new AbortController().signal, onProgress() {} });
          out.push('resolved');
        } catch (e) { out.push(e.message); }
      }
      return out;
    }, cases);
    assert.deepEqual(read, cases.map((c) => c[2]));
    await pg.close();
  });

  await t.test('links stay inside the plug-in; outside addresses open in the browser', CASE, async () => {
    const pg = await rig.openPlugin();
    const out = await pg.evaluate(() => {
      const click = (href) => {
        const a = document.createElement('a');
        a.href = href;
        a.textContent = 'x';
        document.getElementById('kp-panel').appendChild(a);
        const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
        a.dispatchEvent(ev);
        a.remove();
        return ev.defaultPrevented;
      };
      click('/pricing');
      click('/analyze');
      click('HTTPS://example.org/x');
      return {
        blocked: NativeStub.named('kestrune_log').map((c) => c.params[0]).filter((l) => l.startsWith('internal link blocked')),
        opened: NativeStub.named('kestrune_openExternal').map((c) => c.params[0]),
        page: document.body.getAttribute('data-page')
      };
    });
    // "/analyze" is left to the site's own router.
    assert.deepEqual(out, { blocked: ['internal link blocked: /pricing'], opened: ['HTTPS://example.org/x'], page: 'analyze' });
    await pg.close();
  });

  await t.test('a saved result without its audio comes back through the session, and a pending capture wins over it', CASE, async () => {
    const hostile = '<img src=x onerror="window.pwned=1">.wav';
    const pg0 = await rig.openPlugin();
    // A real analysis of the service, made by the page's own adapter, is what the plug-in saves.
    const real = await pg0.evaluate(async () => {
      const file = new File([await (await fetch('/mix.wav')).blob()], 'x.wav', { type: 'audio/wav' });
      return KestruneBackend.process({ kind: 'analyze', file, settings: {}, signal: new AbortController().signal, onProgress() {} });
    });
    await pg0.close();
    real.name = hostile;
    const pg = await rig.openPlugin({ init: { kestruneLastResult: JSON.stringify(real), kestruneLastImport: { available: false } } });
    await until(pg, () => document.body.getAttribute('data-kp') === 'results');
    const out = await pg.evaluate(() => ({
      has: KestrunePlugin.hasSavedResult,
      rev: KestruneSession.results.analyze.sourceRevision === KestruneSession.revision,
      shown: document.getElementById('result-stage').textContent.includes('<img src=x'),
      pwned: !!window.pwned,
      imgs: document.querySelectorAll('#result-stage img[src="x"]').length
    }));
    assert.deepEqual(out, { has: true, rev: true, shown: true, pwned: false, imgs: 0 });
    await pg.close();

    // Master Now on it opens the site the plug-in is set to, and says that
    // the audio is gone. A user and password in that setting are neither
    // opened (the launcher refuses them) nor shown nor logged: the site
    // opens without them. Where the page does not open, the page says why
    // and the log never says opened.
    const AUDIO_GONE = 'The audio of this report is no longer on this computer, so it cannot be shown. Add your mix on the master page.';
    const masterNowCases = [
      { what: 'a user and password in the site', site: 'http://user:secret@127.0.0.1:9/site',
        open: 'http://127.0.0.1:9/site/master?from=plugin', brand: 'http://127.0.0.1:9/site/analyze', said: AUDIO_GONE,
        logged: 'master now: opened 127.0.0.1:9/site/master revealed=false file=', shot: 'browser-master-now-audio-gone.png' },
      { what: 'a site without a scheme, with a user', site: 'user:secret@host',
        open: 'host/master?from=plugin', brand: 'host/analyze',
        said: 'The master page could not be opened: the site address the plug-in is set to is not a web address it may open.',
        logged: 'master now: not opened host/master (refused) revealed=false', shot: 'browser-master-now-refused.png' },
      // The scheme ends at the first ':': a "://" in the query names no host.
      { what: 'a site without a scheme, with an address in its query', site: 'host:8080/site?back=https://other.example',
        open: 'host:8080/site?back=https://other.example/master?from=plugin', brand: 'host:8080/site?back=https://other.example/analyze',
        said: 'The master page could not be opened: the site address the plug-in is set to is not a web address it may open.',
        logged: 'master now: not opened host:8080/site (refused) revealed=false', shot: 'browser-master-now-query.png' },
      { what: 'no program to open it', site: 'https://www.example.org', answer: { ok: false, error: 'notStarted' },
        open: 'https://www.example.org/master?from=plugin', brand: 'https://www.example.org/analyze',
        said: 'The master page could not be opened: no program to open web pages was found on this computer.',
        logged: 'master now: not opened www.example.org:443/master (notStarted) revealed=false', shot: 'browser-master-now-no-opener.png' }
    ];
    for (const c of masterNowCases) {
      const pgm = await rig.openPlugin({
        init: { kestruneLastResult: JSON.stringify(real), kestruneLastImport: { available: false }, kestruneSiteBase: c.site }
      });
      if (c.answer) await pgm.evaluate((a) => { NativeStub.handlers.kestrune_openExternal = () => a; }, c.answer);
      await until(pgm, () => document.body.getAttribute('data-kp') === 'results');
      await until(pgm, () => document.getElementById('master-same-track').getAttribute('data-kp') === 'master-now');
      await pgm.click('#master-same-track');
      await until(pgm, () => NativeStub.named('kestrune_openExternal').length === 1);
      // Said right under the button, where the person is looking, in the window as it was clicked.
      await until(pgm, () => !!document.getElementById('kp-master-said'));
      const master = await pgm.evaluate(() => {
        const line = document.getElementById('kp-master-said');
        const r = line.getBoundingClientRect();
        const b = document.getElementById('master-same-track').getBoundingClientRect();
        return {
          open: NativeStub.named('kestrune_openExternal').map((c) => c.params[0]),
          said: line.textContent,
          under: r.top >= b.bottom - 1 && r.top - b.bottom < 24 && r.height > 0 && r.left < b.right && r.right > b.left,
          inView: r.bottom <= innerHeight && r.right <= innerWidth,
          error: document.getElementById('studio-error').textContent,
          brand: document.getElementById('kp-brand').getAttribute('href'),
          secretShown: document.body.innerHTML.includes('secret'),
          logged: NativeStub.named('kestrune_log').map((c) => c.params[0]).filter((l) => /master now|secret/.test(l))
        };
      });
      assert.deepEqual(master, {
        open: [c.open], said: c.said, under: true, inView: true, error: '', brand: c.brand, secretShown: false,
        logged: ['ui: master now clicked', c.logged]
      }, c.what);
      await shot(pgm, c.shot);
      await pgm.close();
    }

    const pg2 = await rig.openPlugin({ init: { kestruneLastResult: JSON.stringify(real), kestrunePendingCapture: { ok: true, id: 'missing', name: 'Take.wav' } } });
    assert.equal(await pg2.evaluate(() => KestrunePlugin.hasSavedResult), false);
    await pg2.close();
  });

  await t.test('a page loaded again comes back where the person was: the take with its analysis interrupted, the ready screen', CASE, async () => {
    const pg0 = await rig.openPlugin();
    const real = await pg0.evaluate(async () => {
      const file = new File([await (await fetch('/mix.wav')).blob()], 'x.wav', { type: 'audio/wav' });
      return KestruneBackend.process({ kind: 'analyze', file, settings: {}, signal: new AbortController().signal, onProgress() {} });
    });
    await pg0.close();
    const take = 'DAW capture 2026-01-02 10.11.12.wav';
    const takeId = 'c'.repeat(32);
    const saved = {
      kestruneLastResult: JSON.stringify(real),
      kestruneLastImport: { available: true, id: 'e'.repeat(32), name: 'Older mix.wav', mime: 'audio/wav', size: 0 }
    };
    const imports = [[takeId, take, '/mix.wav'], ['e'.repeat(32), 'Older mix.wav', '/mix2.wav']];
    const logged = (pg) => pg.evaluate(() => NativeStub.named('kestrune_log').map((c) => c.params[0]));

    // Lost while the take was being analysed: the take, said to be interrupted, with Analyze ready.
    const pg = await rig.openPlugin({
      imports,
      init: Object.assign({
        kestrunePageInHand: { view: 'analyzing', file: { id: takeId, name: take, mime: 'audio/wav', source: 'capture', seconds: 10, sampleRate: 48000, channels: 2, limitReached: false } }
      }, saved)
    });
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured' && !document.getElementById('kp-analyze2').disabled);
    const back = await pg.evaluate(() => ({
      file: document.getElementById('kp-file').textContent,
      said: document.getElementById('kp-said').textContent,
      saidShown: !document.getElementById('kp-said').hidden,
      source: document.getElementById('kp-source').textContent,
      meta: document.getElementById('kp-meta').textContent,
      has: KestrunePlugin.hasSavedResult
    }));
    assert.deepEqual(back, {
      file: take, said: 'The analysis was interrupted. Press Analyze my mix to run it again.', saidShown: true,
      source: 'Captured from your DAW', meta: '0:10 • Stereo • 48 kHz', has: false
    });
    await shot(pg, 'browser-interrupted.png');
    let lines = await logged(pg);
    assert.ok(!lines.some((l) => /^saved result found/.test(l)), lines.join('\n'));
    assert.ok(lines.includes('page loaded again on a file in hand, skipping restore of previous result'), lines.join('\n'));
    await until(pg, () => NativeStub.named('kestrune_holdPage').some((c) => c.params[0].view === 'file'));
    const toldBack = await pg.evaluate(() => NativeStub.named('kestrune_holdPage').filter((c) => c.params[0].view === 'file').pop().params[0]);
    assert.equal(toldBack.file.interrupted, true);
    // Lost again before it is analysed: still interrupted.
    const pgAgain = await rig.openPlugin({ imports, init: Object.assign({ kestrunePageInHand: toldBack }, saved) });
    await until(pgAgain, () => document.body.getAttribute('data-kp') === 'captured' && !document.getElementById('kp-analyze2').disabled);
    assert.deepEqual(await pgAgain.evaluate(() => [document.getElementById('kp-said').textContent, document.getElementById('kp-said').hidden]),
      ['The analysis was interrupted. Press Analyze my mix to run it again.', false]);
    await pgAgain.close();
    // Analysed again, the line goes.
    await pg.click('#kp-analyze2');
    await until(pg, () => document.body.getAttribute('data-kp') === 'analyzing');
    await until(pg, (id) => NativeStub.named('kestrune_holdPage').some((c) => c.params[0].view === 'analyzing' && c.params[0].file.id === id), takeId);
    assert.equal(await pg.evaluate(() => !!KestrunePlugin.getLastFile().notice), false);
    assert.equal((await pg.evaluate(() => NativeStub.named('kestrune_holdPage').pop().params[0])).file.interrupted, undefined);
    assert.deepEqual(pg.errors, []);
    await pg.close();

    // Lost on the ready screen: the ready screen, not the older report.
    const pg2 = await rig.openPlugin({ imports, init: Object.assign({ kestrunePageInHand: { view: 'ready' } }, saved) });
    await until(pg2, () => NativeStub.routes > 0 && NativeStub.named('kestrune_holdPage').length > 0);
    assert.deepEqual(await state(pg2), { kp: 'ready', pill: 'Standby', tone: '', hidden: false });
    lines = await logged(pg2);
    assert.ok(!lines.some((l) => /^saved result found/.test(l)), lines.join('\n'));
    assert.deepEqual(await pg2.evaluate(() => NativeStub.named('kestrune_holdPage').map((c) => c.params[0])), [{ view: 'ready' }]);
    await pg2.close();

    // A new instance (nothing in hand) restores its project's report, and tells nothing while it does.
    const pg3 = await rig.openPlugin({ imports, init: saved });
    await until(pg3, () => document.body.getAttribute('data-kp') === 'results');
    await until(pg3, () => !document.body.classList.contains('kp-restoring'));
    assert.deepEqual(await pg3.evaluate(() => NativeStub.named('kestrune_holdPage').length), 0);
    await pg3.close();
  });

  await t.test('a page loaded again shows the take in hand from its first frame, while the take is still being read', CASE, async () => {
    const take = 'DAW capture 2026-01-02 10.11.12.wav';
    const takeId = 'c'.repeat(32);
    const held = { view: 'analyzing', file: { id: takeId, name: take, mime: 'audio/wav', source: 'capture', seconds: 10, sampleRate: 48000, channels: 2, limitReached: false } };
    // The take's bytes are held back until the test lets them go.
    const script = `(${function () {
      const held = NativeStub.ready;
      NativeStub.ready = new Promise((resolve) => { window.letTheReadGo = () => resolve(held); });
    }.toString()})(); (${recordPanelFrames.toString()})();`;
    const pg = await rig.openPlugin({ imports: [[takeId, take, '/mix.wav']], init: { kestrunePageInHand: held }, script });
    await until(pg, () => NativeStub.routes > 0);
    const reading = await pg.evaluate(() => ({
      frames: window.panelFrames.map((f) => JSON.parse(f)),
      said: document.getElementById('kp-said').textContent,
      meta: document.getElementById('kp-meta').textContent,
      analyze: document.getElementById('kp-analyze2').disabled,
      pill: document.getElementById('kp-pill-text').textContent
    }));
    // The take by its name, with the pill saying it is read, from the first
    // state that could be painted on: never an empty panel under "Standby"
    // while the site's scripts load, nor the ready screen, nor "Reading your
    // mix" alone.
    assert.deepEqual(reading.frames, [['Reading file', [['captured', take]]]], JSON.stringify(reading.frames));
    assert.deepEqual(reading, {
      frames: reading.frames, said: 'The analysis was interrupted. Press Analyze my mix to run it again.',
      meta: '0:10 • Stereo • 48 kHz', analyze: true, pill: 'Reading file'
    });
    await shot(pg, 'browser-take-coming-back.png');
    await pg.evaluate(() => window.letTheReadGo());
    await until(pg, () => document.body.getAttribute('data-kp') === 'captured' && !document.getElementById('kp-analyze2').disabled);
    assert.equal(await pg.evaluate(() => document.getElementById('kp-file').textContent), take);
    assert.deepEqual(pg.errors, []);
    await pg.close();
  });

  await t.test('a new editor and a page loaded again on the ready screen show the ready screen from their first frame', CASE, async () => {
    const ready = [['Standby', [['ready', 'Analyze your mix right in your DAW']]]];
    for (const [what, init] of [['new', {}], ['loaded again', { kestrunePageInHand: { view: 'ready' } }]]) {
      const pg = await rig.openPlugin({ init, script: `(${recordPanelFrames.toString()})();` });
      await until(pg, () => NativeStub.routes > 0);
      const frames = await pg.evaluate(() => window.panelFrames.map((f) => JSON.parse(f)));
      assert.deepEqual(frames, ready, what + ': ' + JSON.stringify(frames));
      assert.deepEqual(pg.errors, []);
      await pg.close();
    }
  });

  await t.test('a finished analysis is saved when the report shows before its result is stored', CASE, async () => {
    const pg = await rig.openPlugin();
    // The site's step is the report already when the answer comes, and the
    // result is stored only afterwards: no attribute changes meanwhile.
    const result = await pg.evaluate(async () => {
      document.body.setAttribute('data-step', 'results');
      const file = new File([await (await fetch('/mix.wav')).blob()], 'x.wav', { type: 'audio/wav' });
      const r = await KestruneBackend.process({ kind: 'analyze', file, settings: {}, signal: new AbortController().signal, onProgress() {} });
      // The bridge has looked at the step already, when the answer came.
      KestruneSession.results.analyze = r;
      return r;
    });
    await until(pg, () => NativeStub.named('kestrune_saveResult').length === 1);
    assert.equal(JSON.parse(await pg.evaluate(() => NativeStub.named('kestrune_saveResult')[0].params[0])).id, result.id);
    await pg.close();
  });

  await t.test('in a 780 by 700 window the results fit without scrolling, at a scale no smaller than 0.8', CASE, async () => {
    const pg0 = await rig.openPlugin();
    const real = await pg0.evaluate(async () => {
      const file = new File([await (await fetch('/mix.wav')).blob()], 'Small window.wav', { type: 'audio/wav' });
      return KestruneBackend.process({ kind: 'analyze', file, settings: {}, signal: new AbortController().signal, onProgress() {} });
    });
    await pg0.close();
    const pg = await rig.openPlugin({ size: { width: 780, height: 700 }, init: { kestruneLastResult: JSON.stringify(real), kestruneLastImport: { available: false } } });
    await until(pg, () => document.body.getAttribute('data-kp') === 'results');
    await pg.evaluate(() => KestrunePluginUI.fit());
    const fit = await pg.evaluate(() => ({
      k: Number(getComputedStyle(document.documentElement).getPropertyValue('--kp-k')),
      over: document.documentElement.scrollHeight - innerHeight
    }));
    assert.ok(fit.k >= 0.8, JSON.stringify(fit));
    assert.ok(fit.k < 1 || fit.over <= 0, JSON.stringify(fit));
    await shot(pg, 'browser-results-780x700.png');
    // Opening a detail lets the view scroll; closing it fits again.
    await pg.evaluate(() => document.querySelector('#studio-panel [aria-expanded="false"]').click());
    await until(pg, () => document.body.getAttribute('data-kp-expanded') === '1');
    await pg.close();
  });

  await t.test('without the native side the bridge stays out and the panel hides', CASE, async () => {
    const pg = await rig.openPlugin({ stub: false });
    await until(pg, () => document.body.getAttribute('data-page') === 'analyze');
    const out = await pg.evaluate(() => ({ plugin: typeof window.KestrunePlugin, hidden: document.getElementById('kp-panel').hidden }));
    assert.deepEqual(out, { plugin: 'undefined', hidden: true });
    await pg.close();
  });
});

// What the page holds after a collection: how many objects of each kind
// that keeps audio or pixels are alive (subclasses counted with their kind),
// and, from a heap snapshot, the sizes of the array buffers still reachable.
// Objects are counted by their prototype in the page's own world: a heap
// snapshot names a kind's interface objects, prototypes, caches and code by
// the kind too, once for each JavaScript world that has met the kind (the
// test driver's own world meets a canvas when a click's target is checked
// under a busy machine's late layout), so counting its nodes by name counts
// the driver's luck rather than the page's objects.
const KINDS = ['AudioBuffer', 'AudioContext', 'BaseAudioContext', 'OfflineAudioContext', 'HTMLAudioElement',
  'HTMLCanvasElement', 'OffscreenCanvas', 'ImageBitmap', 'Worker'];
async function holdings(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const counts = {};
  for (const kind of KINDS) {
    const proto = await cdp.send('Runtime.evaluate', { expression: `${kind}.prototype` });
    const found = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId });
    const n = await cdp.send('Runtime.callFunctionOn', {
      objectId: found.objects.objectId, functionDeclaration: 'function () { return this.length; }', returnByValue: true
    });
    counts[kind] = n.result.value;
    await cdp.send('Runtime.releaseObject', { objectId: found.objects.objectId });
    await cdp.send('Runtime.releaseObject', { objectId: proto.result.objectId });
  }
  const chunks = [];
  const onChunk = (p) => chunks.push(p.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  const snap = JSON.parse(chunks.join(''));
  const f = snap.snapshot.meta.node_fields;
  const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((k) => f.indexOf(k));
  const types = snap.snapshot.meta.node_types[0];
  const buffers = [];
  for (let n = 0; n < snap.nodes.length; n += f.length) {
    const name = snap.strings[snap.nodes[n + iName]];
    if (types[snap.nodes[n + iType]] === 'native' && /ArrayBufferData|ArrayBuffer\b/.test(name)) buffers.push(snap.nodes[n + iSize]);
  }
  return { counts, buffers };
}

test('analyses in a row hold nothing of the earlier tracks: no samples, file bytes, players, contexts, canvases or object URLs pile up', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t);
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }
  await rig.context.addInitScript({
    content: `(() => {
      const live = new Set(), make = URL.createObjectURL, revoke = URL.revokeObjectURL;
      URL.createObjectURL = function (o) { const u = make.call(URL, o); live.add(u); return u; };
      URL.revokeObjectURL = function (u) { live.delete(u); return revoke.call(URL, u); };
      window.__liveObjectURLs = () => live.size;
    })();`
  });
  const pg = await rig.openPlugin();
  const cdp = await rig.context.newCDPSession(pg);
  // A track's samples are one float a frame and channel; its file adds a
  // 44-byte header to two bytes a frame and channel, stereo.
  const trackBytes = (seconds) => [seconds * 44100 * 4, seconds * 44100 * 4 + 44];
  const mixes = [['First mix.wav', '/mix.wav', 10], ['Second mix.wav', '/mix2.wav', 14], ['Third mix.wav', '/mix.wav', 10]];
  const after = [];
  for (const [i, [name, url, seconds]] of mixes.entries()) {
    if (i > 0) {
      await pg.click('#kp-again');
      await until(pg, () => document.body.getAttribute('data-kp') === 'ready');
    }
    await pickMix(pg, name, url);
    await analyseToTheReport(pg);
    const held = await holdings(cdp);
    held.urls = await pg.evaluate(() => window.__liveObjectURLs());
    after.push(held);
    const kept = held.buffers.filter((b) => trackBytes(10).concat(trackBytes(14)).includes(b));
    assert.deepEqual(kept, [], `after analysis ${i + 1} no buffer of a track's samples or file bytes is reachable`);
  }
  // The first round through the ready screen, the mix and the report makes
  // what each view draws once and keeps (the example waveform at the
  // report's size, say); from then on an analysis adds nothing.
  assert.deepEqual(after[2].counts, after[1].counts, 'the third report holds as many players, contexts, canvases and workers as the second');
  assert.ok(after[2].urls <= after[0].urls, `object URLs: ${after[0].urls} after the first, ${after[2].urls} after the third`);
  const large = (h) => h.buffers.filter((b) => b >= 262144).reduce((a, b) => a + b, 0);
  assert.ok(large(after[2]) <= large(after[0]) + 262144,
    `large array buffers: ${large(after[0])} bytes after the first report, ${large(after[2])} after the third`);
  assert.deepEqual(pg.errors, []);
  await pg.close();
});
