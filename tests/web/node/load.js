'use strict';
// Runs page scripts the way the page does: one after another, as classic
// scripts in one global scope whose `window` is that scope.
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const WEB = path.join(__dirname, '..', '..', '..', 'web');

function pageContext(extra) {
  const ctx = {
    console,
    setTimeout,
    clearTimeout,
    performance,
    crypto: globalThis.crypto,
    document: { currentScript: null, readyState: 'complete', addEventListener() {} },
    ...extra
  };
  ctx.window = ctx;
  ctx.self = ctx;
  return vm.createContext(ctx);
}

function runScripts(ctx, files) {
  for (const f of files) {
    const full = path.isAbsolute(f) ? f : path.join(WEB, f);
    vm.runInContext(fs.readFileSync(full, 'utf8'), ctx, { filename: full });
  }
  return ctx;
}

function loadPage(files, extra) {
  return runScripts(pageContext(extra), files);
}

module.exports = { WEB, pageContext, runScripts, loadPage };
