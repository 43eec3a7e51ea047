'use strict';
// The plug-in's page scripts in Chromium against the real stand-in service:
// starts build/<dir>/services/kestrune-service on a free loopback port with
// its test fault switches, serves the stored web files under the plug-in's
// stored names, and forwards the page's site-relative `/api/` requests to
// the stand-in (which is the web site service too). Beacons are recorded
// here instead, since no service keeps them.
const fs = require('fs');
const path = require('path');
const { REPO, setup, startService } = require('./rig');
const { pcmWav } = require('./pcm-wav');

// KESTRUNE_SERVICE_BIN (set by CTest), else the release build.


async function serviceJson(base, method, route, body) {
  const r = await fetch(base + route, {
    method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined
  });
  const text = await r.text();
  return { status: r.status, data: text ? JSON.parse(text) : null };
}

// A fault switch of the stand-in (see tests/service/ServiceProcess.h).
function fault(base, spec) { return serviceJson(base, 'POST', '/__test/fault', spec); }
function clearFaults(base) { return serviceJson(base, 'DELETE', '/__test/fault'); }

const SITE_ROUTES = ['api/discount/validate', 'api/discount/redeem', 'api/checkout/session', 'api/checkout/verify'];
const BEACONS = ['api/track/pageview', 'api/track/pipeline', 'api/track/master-complete', 'api/track/master-failed'];

function proxy(base) {
  return (req, res, body) => {
    fetch(base + req.url, {
      method: req.method, headers: { 'Content-Type': req.headers['content-type'] || 'application/json' },
      body: req.method === 'GET' ? undefined : body
    }).then(async (r) => {
      res.writeHead(r.status, { 'Content-Type': r.headers.get('content-type') || 'application/json' });
      res.end(Buffer.from(await r.arrayBuffer()));
    }, () => { res.writeHead(502); res.end(); });
  };
}

// page: a fixture file in this folder served as /index.html; handlers: extra
// routes as for rig.setup.
async function pluginSetup(t, { page: fixture = 'plugin-fixture.html', handlers: extra = {} } = {}) {
  const service = await startService(t, { testFaults: true });
  if (!service) return null;
  const beacons = [];
  const waiting = [];
  // Resolves with the first beacon (received or still to come) that matches.
  const beacon = (route, match = () => true) => {
    const seen = beacons.find((b) => b.path === route && match(b.payload));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => waiting.push({ route, match, resolve }));
  };
  const handlers = { ...extra };
  for (const r of SITE_ROUTES) handlers[r] = proxy(service.base);
  for (const b of BEACONS) {
    handlers[b] = (req, res, body) => {
      let payload = null;
      try { payload = JSON.parse(body.toString('utf8')); } catch (e) { /* kept as null */ }
      const got = { path: '/' + b, payload };
      beacons.push(got);
      for (const w of waiting.splice(0)) {
        if (w.route === got.path && w.match(payload)) w.resolve(got);
        else waiting.push(w);
      }
      res.writeHead(204);
      res.end();
    };
  }
  const rig = await setup(t, { page: fixture, handlers, built: { 'backend.js': 'plugin/backend.js', 'report-pdf.js': 'plugin/report-pdf.js' } });
  // The plug-in hands the page its service address as initialisation data.
  await rig.context.addInitScript({
    content: `window.__JUCE__ = { initialisationData: { kestruneApiBase: [${JSON.stringify(service.base + '/')}] } };`
  });
  const open = async (userAgent) => {
    const pg = await rig.context.newPage();
    pg.on('pageerror', (e) => { pg.lastError = e; });
    if (userAgent) {
      await pg.addInitScript({
        content: `Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ${JSON.stringify(userAgent)} });`
      });
    }
    await pg.goto(`${rig.base}/index.html`);
    await pg.waitForFunction(() => window.KestruneBackend && window.KestruneBackend.mode === 'live');
    return pg;
  };
  return { service, base: rig.base, beacons, beacon, open, context: rig.context };
}

// A stereo 16-bit WAV that sounds like a small mix: a kick, a bass line, a
// chord pad wider than the centre and a hiss of air.
function mixWav(seconds = 12, sampleRate = 44100) {
  let seed = 12345;
  const noise = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff * 2 - 1; };
  return Buffer.from(pcmWav({ seconds, sampleRate }, (t) => {
    const beat = t % 0.5;
    const kick = Math.sin(2 * Math.PI * (50 + 90 * Math.exp(-beat * 30)) * beat) * Math.exp(-beat * 9) * 0.6;
    const bass = Math.sin(2 * Math.PI * (t % 2 < 1 ? 55 : 73.4) * t) * 0.22;
    const padL = (Math.sin(2 * Math.PI * 220 * t) + Math.sin(2 * Math.PI * 277.2 * t)) * 0.07;
    const padR = (Math.sin(2 * Math.PI * 220.7 * t + 1) + Math.sin(2 * Math.PI * 329.6 * t)) * 0.07;
    const air = noise() * 0.02;
    return [kick + bass + padL + air, kick + bass + padR + air * 0.8];
  }));
}

// A stored file, read at each request (a test may look at it as it changes).
function serve(file, type) {
  return (req, res) => { res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }); res.end(fs.readFileSync(file)); };
}

// The editor's own page as the plug-in serves it (the site's analyse page
// with the plug-in's layer), and each WAV given under its name.
function editorPageRoutes(wavs = {}) {
  const web = path.join(REPO, 'web', 'plugin');
  const page = serve(path.join(web, 'index.html'), 'text/html');
  const routes = {
    'analyze': page,
    'plugin/index.html': page,
    'plugin/plugin.css': serve(path.join(web, 'plugin.css'), 'text/css'),
    'plugin/plugin-panel.js': serve(path.join(web, 'plugin-panel.js'), 'text/javascript'),
    'plugin/plugin-bridge.js': serve(path.join(web, 'plugin-bridge.js'), 'text/javascript'),
    'plugin/plugin-ui.js': serve(path.join(web, 'plugin-ui.js'), 'text/javascript')
  };
  for (const [name, wav] of Object.entries(wavs))
    routes[name] = (req, res) => { res.writeHead(200, { 'Content-Type': 'audio/wav' }); res.end(wav); };
  return routes;
}

module.exports = { pluginSetup, serviceJson, fault, clearFaults, mixWav, serve, editorPageRoutes };
