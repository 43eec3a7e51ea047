'use strict';
// Loads the desktop page layer's scripts into one page scope with the
// stand-in page host, a browser-like FileReader, window events and a fetch
// that serves the host's local addresses.
const { pageContext, runScripts } = require('./load');
const { installMasterHost } = require('./master-host');

class PageFileReader {
  readAsDataURL(blob) {
    blob.arrayBuffer().then((buf) => {
      this.result = `data:${blob.type || 'application/octet-stream'};base64,${Buffer.from(buf).toString('base64')}`;
      if (this.onload) this.onload();
    }, (e) => {
      this.error = e;
      if (this.onerror) this.onerror();
    });
  }
}

// opts.bridge false: no page bridge object at all. opts.routes: path -> Response-like
// or function (path) -> Response-like.
function masterPage(files, opts = {}) {
  const consoleLines = [];
  const windowEvents = new Map();
  const fetched = [];
  const routes = opts.routes || {};
  const ctx = pageContext({
    console: {
      log: (...a) => consoleLines.push(['log', a.join(' ')]),
      error: (...a) => consoleLines.push(['error', a.join(' ')]),
      warn: (...a) => consoleLines.push(['warn', a.join(' ')])
    },
    atob, btoa, Blob, File, DOMException, AbortController, URL,
    FileReader: PageFileReader,
    fetch: async (url, init) => {
      fetched.push(String(url));
      if (init && init.signal && init.signal.aborted) throw new DOMException('The operation was aborted.', 'AbortError');
      const route = routes[String(url)] || routes['*'];
      const res = typeof route === 'function' ? await route(String(url), init) : route;
      return res || new Response(null, { status: 404 });
    },
    addEventListener: (type, fn) => {
      if (!windowEvents.has(type)) windowEvents.set(type, []);
      windowEvents.get(type).push(fn);
    },
    removeEventListener: () => {}
  });
  let host = null;
  if (opts.bridge !== false) host = installMasterHost(ctx);
  if (opts.before) opts.before(ctx, host);
  runScripts(ctx, files);
  const fire = (type, event) => (windowEvents.get(type) || []).forEach((fn) => fn(event));
  return { page: ctx, host, consoleLines, fetched, fire };
}

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

async function until(cond, what, ms = 3000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await tick(1);
  }
}

module.exports = { masterPage, tick, until };
