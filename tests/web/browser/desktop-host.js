'use strict';
// The desktop program's page as its page host serves it, for the desktop page
// tests and the visuals bench: the app layer from a built site, the page at
// /master, the stand-in page host, and a track whose waveform has a shape.
const fs = require('fs');
const path = require('path');
const { REPO } = require('./rig');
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

// Starts mastering on the settings step and waits for the results.
async function masterPastTheHold(page) {
  const before = await page.evaluate(() => KestruneProcessing.getState().generation);
  await page.click('#start-mastering');
  await page.waitForFunction((g) => KestruneProcessing.getState().generation > g, before);
  await pastTheHold(page);
  await page.waitForFunction(() => document.body.getAttribute('data-step') === 'results', null, { timeout: 60000 });
}

module.exports = { desktopRoutes, masterHostScript, chordWav, pastTheHold, masterPastTheHold };
