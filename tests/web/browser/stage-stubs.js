'use strict';
// Stands in for the disc engine and the studio journey (their own tests drive
// them) and wraps the audio engine's loading so that a test can hold a load.
(function () {
  const ENERGY = { idle: 0, original: 0.62, active: 1, master: 1 };
  const stubEngine = { instances: [], calls: [] };
  function StubEngine(canvas, options) {
    this.canvas = canvas; this.options = options; this.mode = options.mode || 'idle'; this.energy = ENERGY[this.mode];
    this.time = 0; this.running = false; this.renderEnabled = true; this.onRender = options.onRender;
    this.reducedMotion = !!options.reducedMotion; this.originalAmount = 0; this.masterAmount = 0; this.playbackFlash = 0;
    this.analysisRenderer = null; this.frame = 0; this.rendered = 0; this.destroyed = false; this.ctx = canvas.getContext('2d');
    stubEngine.instances.push(this);
  }
  StubEngine.LOOP_SECONDS = 12;
  StubEngine.prototype.play = function () {
    if (this.destroyed || this.running) return;
    this.running = true;
    let last = null;
    const loop = (t) => {
      this.frame = 0;
      if (!this.running) return;
      const dt = last === null ? 0 : Math.min(0.1, (t - last) / 1000);
      last = t;
      this.advance(dt);
      this.renderAt(this.time, this.energy);
      this.frame = requestAnimationFrame(loop);
    };
    this.frame = requestAnimationFrame(loop);
  };
  StubEngine.prototype.pause = function () { this.running = false; if (this.frame) cancelAnimationFrame(this.frame); this.frame = 0; };
  StubEngine.prototype.advance = function (dt) {
    this.time = (this.time + dt) % 12;
    if (this.mode === 'active' && window.KestruneProcessing) KestruneProcessing.advance(dt);
  };
  StubEngine.prototype.renderAt = function (s, e) { this.rendered++; if (this.onRender) this.onRender(s, e); };
  StubEngine.prototype.setMode = function (m) {
    stubEngine.calls.push(['setMode', m]);
    this.mode = m; this.energy = ENERGY[m];
    this.originalAmount = m === 'original' ? 1 : 0; this.masterAmount = m === 'master' ? 1 : 0;
  };
  StubEngine.prototype.resize = function () {};
  StubEngine.prototype.activatePlayback = function () { stubEngine.calls.push(['activatePlayback']); };
  StubEngine.prototype.setGpuDisc = function (on) { stubEngine.calls.push(['setGpuDisc', on]); return false; };
  StubEngine.prototype.ignitionStrength = function () { return 0; };
  StubEngine.prototype.destroy = function () { this.pause(); this.destroyed = true; stubEngine.calls.push(['destroy']); };
  // A run that wants the real disc engine sets window.realDiscEngine first.
  if (!window.realDiscEngine) window.KestruneEngine = StubEngine;
  window.stubEngine = stubEngine;

  // A test may hold the first route's journey from the start (holdFirstInit).
  const stubJourney = { created: [], holdInit: window.holdFirstInit || null };
  const realJourney = window.createKestruneJourney;
  // A run that wants the real studio journey sets window.realJourney first.
  window.createKestruneJourney = window.realJourney ? function (o) {
    stubJourney.created.push({ options: o, calls: [], disposed: false, refreshes: 0 });
    return realJourney(o);
  } : function (o) {
    const j = { options: o, calls: [], disposed: false, refreshes: 0 };
    stubJourney.created.push(j);
    o.container.innerHTML = '<div id="upload-stage"><section class="upload-source" data-drop="original">' +
      '<input id="original-file" type="file" aria-label="Choose original audio file"><output id="original-name"></output>' +
      '<button id="original-clear" type="button">Remove</button></section><p id="studio-error" role="alert"></p></div>';
    document.body.setAttribute('data-step', 'upload');
    return {
      init: async () => {
        j.calls.push(['init']);
        if (stubJourney.holdInit) await stubJourney.holdInit;
        await o.setMode('idle');
      },
      start() { j.calls.push(['start']); },
      refresh() { j.refreshes++; },
      fileLoaded(slot) { j.calls.push(['fileLoaded', slot]); },
      fileCleared() { j.calls.push(['fileCleared']); },
      dispose() { j.disposed = true; },
      getState() { return { step: document.body.getAttribute('data-step') }; }
    };
  };
  window.stubJourney = stubJourney;

  // Loads pass through the real engine; a test may hold one until it says so.
  const real = window.KestruneAudio;
  const loads = { calls: [], gate: null };
  const audio = Object.assign({}, real, {
    load: async (file, slot, opts) => {
      loads.calls.push([file.name, slot]);
      const gate = loads.gate;
      loads.gate = null;
      if (gate) await gate;
      return real.load(file, slot, opts);
    }
  });
  window.KestruneAudio = Object.freeze(audio);
  window.audioLoads = loads;

  window.testWav = function (opts) {
    const buf = pcmWav({ seconds: opts.seconds, sampleRate: opts.sampleRate || 22050, channels: opts.channels || 2 }, (t) => (opts.silent ? 0 :
      0.6 * Math.exp(-(t % 0.5) * 9) * Math.sin(2 * Math.PI * 110 * t) + 0.2 * Math.sin(2 * Math.PI * 880 * t) * (0.5 + 0.5 * Math.sin(t * 3))));
    return new File([buf], opts.name || 'test.wav', { type: 'audio/wav' });
  };
})();
