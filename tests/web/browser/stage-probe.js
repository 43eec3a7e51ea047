'use strict';
// Loaded before the bundles: counts the animation frames, timers and workers
// that are still pending, and offers a stand-in for the page-tool registry.
(function () {
  const live = { raf: new Set(), timeout: new Set(), interval: new Set(), worker: new Set(), after: null, waiters: [] };
  const nat = {
    raf: window.requestAnimationFrame.bind(window), caf: window.cancelAnimationFrame.bind(window),
    st: window.setTimeout.bind(window), ct: window.clearTimeout.bind(window),
    si: window.setInterval.bind(window), ci: window.clearInterval.bind(window), Worker: window.Worker
  };
  const counts = () => ({ raf: live.raf.size, timeout: live.timeout.size, interval: live.interval.size, worker: live.worker.size });
  const settle = () => {
    const c = counts();
    if (c.raf + c.timeout + c.interval + c.worker) return;
    live.waiters.splice(0).forEach((r) => r(c));
  };
  const note = (kind) => { if (live.after) live.after[kind]++; };
  window.requestAnimationFrame = function (fn) {
    const id = nat.raf((t) => { live.raf.delete(id); fn(t); settle(); });
    live.raf.add(id); note('raf');
    return id;
  };
  window.cancelAnimationFrame = function (id) { live.raf.delete(id); nat.caf(id); settle(); };
  window.setTimeout = function (fn, ms, ...args) {
    const id = nat.st(() => { live.timeout.delete(id); if (typeof fn === 'function') fn(...args); settle(); }, ms);
    live.timeout.add(id); note('timeout');
    return id;
  };
  window.clearTimeout = function (id) { live.timeout.delete(id); nat.ct(id); settle(); };
  window.setInterval = function (fn, ms, ...args) {
    const id = nat.si(() => fn(...args), ms);
    live.interval.add(id); note('interval');
    return id;
  };
  window.clearInterval = function (id) { live.interval.delete(id); nat.ci(id); settle(); };
  window.Worker = function (url, opts) {
    const w = new nat.Worker(url, opts);
    const end = w.terminate.bind(w);
    live.worker.add(w); note('worker');
    w.terminate = () => { live.worker.delete(w); end(); settle(); };
    return w;
  };
  window.stageProbe = {
    counts,
    // From now on, count what is started.
    mark() { live.after = { raf: 0, timeout: 0, interval: 0, worker: 0 }; },
    started() { return live.after ? { ...live.after } : null; },
    // Resolves once nothing is pending any more.
    settled() { return new Promise((r) => { live.waiters.push(r); settle(); }); }
  };
  const tools = new Map();
  document.modelContext = {
    registerTool(tool) { tools.set(tool.name, tool); return { unregister() { tools.delete(tool.name); } }; }
  };
  window.pageTools = tools;
})();
