'use strict';
// The desktop program's page as its page host serves it, for the desktop page
// tests and the visuals bench: the app layer from a built site, the page at
// /master, the stand-in page host, and a track whose waveform has a shape.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { REPO, setup, buildSite } = require('./rig');
const { pcmWav } = require('./pcm-wav');
const { installMasterHost } = require('../node/master-host');

// Extra routes for the rig's server. `preview`: the bytes the stand-in
// host's masters point at (the track itself will do).
function desktopRoutes(built, preview) {
  const serve = (file, type, body) => (req, res) => {
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body || fs.readFileSync(file));
  };
  const handlers = { master: serve(path.join(REPO, 'web', 'index.html'), 'text/html') };
  for (const [name, type] of [['master-bridge.js', 'text/javascript'], ['master-backend.js', 'text/javascript'],
    ['app-ui.js', 'text/javascript'], ['app.css', 'text/css']]) {
    handlers[`app/${name}`] = serve(path.join(built, 'app', name), type);
  }
  if (preview) {
    for (const key of ['key-1', 'key-2']) handlers[`master-preview/masters/${key}.mp3`] = serve(null, 'audio/wav', preview);
  }
  return handlers;
}

// The stand-in page host, as an init script for a browser context.
const masterHostScript = { content: `(${installMasterHost.toString()})(window);` };

// A stereo 16-bit WAV: a chord that swells, so the waveform has a shape.
const chordWav = (seconds) => Buffer.from(pcmWav({ seconds }, (t) => {
  const swell = 0.5 + 0.5 * Math.sin(2 * Math.PI * 0.25 * t);
  return 0.1 * (0.4 + 0.6 * swell) * (Math.sin(2 * Math.PI * 220 * t) + 0.6 * Math.sin(2 * Math.PI * 277.2 * t));
}));

// The page holds a finished master on its processing view until a minimum
// display time has passed, on the page's own clock. A test that masters only
// to reach the results moves that clock past the hold instead of sitting it
// out: the context's clock must be installed (context.clock.install()) before
// the page loads, and the processing view must have started timing its run
// (else the hold would be counted from after the jump).
async function pastTheHold(page) {
  await page.clock.fastForward(await page.evaluate(() => KestruneConfig.minimumSeconds.master * 1000));
}

// Where the page is on the mastering road, for a wait that ran out.
const roadState = (page) => page.evaluate(() => JSON.stringify({
  step: document.body.getAttribute('data-step'), host: masterHost.session.state, processing: KestruneProcessing.getState(),
  hold: KestruneProcessing.holdSeconds(), now: performance.now(), error: (document.getElementById('studio-error') || {}).textContent
})).catch((e) => String(e));

// Waits in the page until `fn` holds; one that runs out says what it awaited
// and where the page was.
async function waitInPage(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg);
  } catch (e) {
    throw new Error(`timed out waiting for ${what}: ${await roadState(page)}`, { cause: e });
  }
}

// Starts mastering on the settings step and waits for the results.
async function masterPastTheHold(page) {
  const before = await page.evaluate(() => KestruneProcessing.getState().generation);
  await page.click('#start-mastering');
  await waitInPage(page, 'the processing view to time the run', (g) => KestruneProcessing.getState().generation > g, before);
  await pastTheHold(page);
  await waitInPage(page, 'the results', () => document.body.getAttribute('data-step') === 'results');
}

// The desktop page served as the program serves it, with the stand-in page
// host and the page's clock under the test's hand: the built site and an
// 8-second track ("Night Drive.wav") in a folder of the test's own.
async function openDesktopRig(t, name) {
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-' + name + '-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const wavPath = path.join(built, 'Night Drive.wav');
  const wav = chordWav(8);
  fs.writeFileSync(wavPath, wav);
  const rig = await setup(t, { handlers: desktopRoutes(built, wav) });
  await rig.context.addInitScript(masterHostScript);
  await rig.context.clock.install();
  return { built, wavPath, wav, rig };
}

// Run in the page: whether the element with that id is on show.
function shown(id) {
  const el = document.getElementById(id);
  return !!el && !el.hidden && el.getClientRects().length > 0;
}

module.exports = { desktopRoutes, masterHostScript, chordWav, pastTheHold, masterPastTheHold, openDesktopRig, shown };
