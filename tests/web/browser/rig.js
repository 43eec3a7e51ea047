'use strict';
// Browser test rig: builds the stored web files, serves them on loopback at
// their stored names (as the products' resource providers do), and drives
// Debian's Chromium headless through playwright-core.
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { execFileSync } = require('child_process');
const { requireProgram } = require('../required-program');

const REPO = path.join(__dirname, '..', '..', '..');
const CHROMIUM = process.env.KESTRUNE_CHROMIUM || '/usr/bin/chromium';
const MIME = { html: 'text/html', css: 'text/css', js: 'text/javascript', svg: 'image/svg+xml', wav: 'audio/wav' };

function buildSite(outDir) {
  execFileSync(process.execPath, [path.join(REPO, 'tools', 'web-bundle.js'), outDir, '--copy-static']);
  return outDir;
}

// Scripts the test pages load beside the site's own.
const PAGE_SCRIPTS = ['pcm-wav.js', 'test-wav.js'];

// Stored names: the site's files are served without their `site/` folder;
// the test pages' scripts stand beside them.
function storedFiles(outDir) {
  const files = new Map();
  const walk = (dir) => {
    for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, ent.name);
      if (ent.isDirectory()) walk(full);
      else files.set(path.relative(path.join(outDir, 'site'), full).split(path.sep).join('/'), full);
    }
  };
  walk(path.join(outDir, 'site'));
  for (const name of PAGE_SCRIPTS) files.set(name, path.join(__dirname, name));
  return files;
}

// handlers: { 'request/path': (req, res, body) => void } for extra routes.
function startServer(files, handlers = {}) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const p = decodeURIComponent(req.url.split('?')[0].split('#')[0]).replace(/^\/+/, '');
      if (handlers[p]) { handlers[p](req, res, Buffer.concat(chunks)); return; }
      const file = files.get(p);
      if (!file) { res.writeHead(404); res.end(); return; }
      const ext = p.slice(p.lastIndexOf('.') + 1).toLowerCase();
      res.writeHead(200, { 'Content-Type': MIME[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(fs.readFileSync(file));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) });
    });
  });
}

// A browser that does not close in time is ended by process id: only the
// processes started with this run's own profile folder. Resolves once they
// have ended (a zombie writes nothing), so that their folders can go.
async function killProfileProcesses(profile) {
  const killed = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes(`--user-data-dir=${profile}`)) { process.kill(Number(pid), 'SIGKILL'); killed.push(pid); }
    } catch (e) { /* gone already */ }
  }
  const running = (pid) => {
    try { return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch (e) { return false; }
  };
  while (killed.some(running)) await new Promise((r) => setTimeout(r, 50));
}

// Playwright gives up on a wait (for a state, an element, a click it can
// make) after 30 s, which a busy machine outlasts. Here a wait lasts as long
// as the test may run: until a little before the limit CTest gives the file
// (KESTRUNE_TEST_LIMIT, seconds), and in a test or case with a limit of its
// own (see timeCases and timeTest) a little before that, so that a state
// that never comes fails inside its case with what was awaited.
const startedAt = Date.now() - process.uptime() * 1000;
const before = (limit) => limit - Math.max(limit / 10, 20000);
let timed = null;   // { at, limit } of the running case with a limit
function waitDeadline() {
  const file = startedAt + before(Number(process.env.KESTRUNE_TEST_LIMIT || 900) * 1000);
  return timed === null ? file : Math.min(file, timed.at + before(timed.limit));
}
function msLeftToWait() {
  return Math.max(1000, waitDeadline() - Date.now());
}

// A case's own limit (node:test's `timeout` of a subtest), well above what
// the slowest case takes with one busy core; the file as a whole has the
// limit CTest gives it.
const CASE = { timeout: 300000 };

// The cases of test `t` run with a limit of their own (CASE unless given,
// ms): their waits end within it. Called before the cases.
function timeCases(t, limit = CASE.timeout) {
  t.beforeEach(() => { timed = { at: Date.now(), limit }; keepWaitsInStep(); });
  t.afterEach(() => { timed = null; keepWaitsInStep(); });
}

// Test `t` itself runs with that limit (its `timeout`, ms): called first
// thing in it.
function timeTest(t, limit) {
  timed = { at: Date.now(), limit };
  keepWaitsInStep();
  t.after(() => { timed = null; keepWaitsInStep(); });
}

// Playwright takes a wait's limit as a length of time from the wait's start:
// the browsers' default is kept in step with the deadline, so that no wait
// outlasts it by more than a second.
const contexts = new Set();
function keepWaitsInStep() {
  for (const context of contexts) context.setDefaultTimeout(msLeftToWait());
}
setInterval(keepWaitsInStep, 1000).unref();

// Polls from outside the page, so a wait does not depend on the page's own
// frame timing, until `fn` (run in the page with `arg`) holds: a busy
// machine makes a page slow, not wrong. A wait that runs out fails naming
// what it waited for. (A closed page ends it with Playwright's error.)
async function until(pg, fn, arg = null) {
  const end = waitDeadline();
  for (;;) {
    if (await pg.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + fn.toString());
    await new Promise((r) => setTimeout(r, 150));
  }
}

// reducedMotion: 'reduce' for pages that move only as a person who asked
// for less motion sees them (see setup).
async function launch({ reducedMotion } = {}) {
  requireProgram(CHROMIUM, 'chromium');
  const { chromium } = require(path.join(REPO, 'node_modules', 'playwright-core'));
  // The browser's profile and its runtime folder, in a folder of the run's
  // own. Without a runtime folder its audio client (libpulse) would link the
  // home's ~/.config/pulse to a new pulse-* folder in the temp folder, which
  // no one removes.
  const own = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-chromium-'));
  const profile = path.join(own, 'profile');
  const runtime = path.join(own, 'run');
  fs.mkdirSync(profile);
  fs.mkdirSync(runtime, { mode: 0o700 });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 180000,
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    ...(reducedMotion ? { reducedMotion } : {}),
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required']
  });
  context.setDefaultTimeout(msLeftToWait());
  contexts.add(context);
  return {
    context,
    close: async () => {
      contexts.delete(context);
      let timer;
      const closed = await Promise.race([
        context.close().then(() => true, () => false),
        new Promise((r) => { timer = setTimeout(() => r(false), 20000); })
      ]);
      clearTimeout(timer);
      if (!closed) await killProfileProcesses(profile);
      fs.rmSync(own, { recursive: true, force: true });
    }
  };
}

// One site build, one server and one browser for a test file. built:
// { 'stored name': 'path in the build' } for built files served outside the
// site's folder. reducedMotion: 'reduce' where the file's cases test what a
// page says and how it is laid out, not how it moves: the disc then stands
// still instead of drawing every frame in software (most of a core per page
// under a busy machine's tests), as it does for a person who asked for less
// motion. A case that tests motion asks for it back on its own page
// (page.emulateMedia({ reducedMotion: 'no-preference' })).
async function setup(t, { handlers, page: fixture, built = {}, reducedMotion } = {}) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-site-'));
  buildSite(out);
  const files = storedFiles(out);
  files.set('index.html', path.join(__dirname, fixture || 'fixture.html'));
  for (const [name, file] of Object.entries(built)) files.set(name, path.join(out, file));
  const srv = await startServer(files, handlers);
  const browser = await launch({ reducedMotion });
  t.after(async () => {
    await browser.close();
    await srv.close();
    fs.rmSync(out, { recursive: true, force: true });
  });
  const open = async () => {
    const page = await browser.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.goto(`${srv.base}/index.html`);
    return page;
  };
  return { base: srv.base, open, context: browser.context };
}

// The stand-in service on a free loopback port, ended with the test. Null
// when it is not built (CTest names it in KESTRUNE_SERVICE_BIN).
function serviceBinary() {
  const candidates = [process.env.KESTRUNE_SERVICE_BIN, path.join(REPO, 'build', 'release', 'services', 'kestrune-service')];
  return candidates.find((f) => f && fs.existsSync(f)) || null;
}

function startService(t, { testFaults = false } = {}) {
  const bin = serviceBinary();
  if (!bin) return Promise.resolve(null);
  const { spawn } = require('child_process');
  const readline = require('readline');
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-svc-'));
  const args = ['--port', '0', '--data', data].concat(testFaults ? ['--test-faults'] : []);
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (c) => stderr.push(c));
  t.after(async () => {
    if (child.exitCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    }
    fs.rmSync(data, { recursive: true, force: true });
  });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^listening on (http:\/\/\S+)$/.exec(line.trim());
      if (m) resolve({ base: m[1], data, child });
    });
    child.once('exit', (code) => reject(new Error(`kestrune-service ended (${code}): ${Buffer.concat(stderr)}`)));
  });
}

module.exports = { REPO, CASE, timeCases, timeTest, until, buildSite, storedFiles, startServer, launch, setup, serviceBinary, startService };
