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
// display time has passed: a site setting (KestruneConfig, which a product
// may set before the site's scripts run). The desktop tests set none, as a
// test that masters only to reach the results would sit it out, or jump the
// page's clock past it, which fires the page's own time limits with it: a
// master's preview still loading on a busy machine was then said to be
// unplayable, and the page went back to the settings. Added before the page
// loads (context.addInitScript).
const noHoldScript = { content: 'window.KestruneConfig = { minimumSeconds: { analyze: 0, master: 0 } };' };

// Where the page is on the mastering road, for a wait that ran out.
const roadState = (page) => page.evaluate(() => JSON.stringify({
  step: document.body.getAttribute('data-step'), host: masterHost.session.state, processing: KestruneProcessing.getState(),
  now: performance.now(), error: (document.getElementById('studio-error') || {}).textContent
})).catch((e) => String(e));

// Starts mastering on the settings step and waits for the results; a wait
// that runs out says where the page stands.
async function masterToTheResults(page) {
  await page.click('#start-mastering');
  try {
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'results');
  } catch (e) {
    throw new Error(`timed out waiting for the results: ${await roadState(page)}`, { cause: e });
  }
}

// The desktop page served as the program serves it, with the stand-in page
// host and the page's clock under the test's hand: the built site and an
// 8-second track ("Night Drive.wav") in a folder of the test's own. The
// page runs with reduced motion (see the rig's setup).
async function openDesktopRig(t, name) {
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-' + name + '-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const wavPath = path.join(built, 'Night Drive.wav');
  const wav = chordWav(8);
  fs.writeFileSync(wavPath, wav);
  const rig = await setup(t, { handlers: desktopRoutes(built, wav), reducedMotion: 'reduce' });
  await rig.context.addInitScript(masterHostScript);
  await rig.context.addInitScript(noHoldScript);
  await rig.context.clock.install();
  return { built, wavPath, wav, rig };
}

// Run in the page: whether the element with that id is on show.
function shown(id) {
  const el = document.getElementById(id);
  return !!el && !el.hidden && el.getClientRects().length > 0;
}

module.exports = { desktopRoutes, masterHostScript, noHoldScript, chordWav, masterToTheResults, openDesktopRig, shown };
