/*
 * KestruneProcessing: paces the progress shown while the service analyses or
 * masters a track. Sparse, uneven reports become a smooth 0..1 value; the
 * total time is estimated from what this browser measured on earlier runs;
 * the result is held back until a minimum display time has passed; and the
 * visuals get a virtual playing position inside the track.
 */
(function (root) {
  'use strict';

  var STORE_KEY = 'kestrune-processing-times';
  var STORE_LIMIT = 20;
  var TAIL_DEFAULT = { master: 2, analyze: 0 };
  var MINIMUM_DEFAULT = { analyze: 15, master: 27 };
  var PROCESSING_DEFAULT = { analyze: 15, master: 60 };

  var s = {
    active: false, kind: null, goal: null, character: null, demo: true, loop: true, duration: 36,
    expected: null, started: 0, elapsed: 0, progress: 0, ceiling: 0, finishing: false, etaAt: null,
    lastReport: null, rateFinish: null, engineDoneAt: null, tail: 0, minimum: 0, demoClock: 0, generation: 0
  };

  function clock() {
    var p = root.performance;
    return (p && typeof p.now === 'function' ? p.now() : Date.now()) / 1000;
  }

  function wall() { return clock() - s.started; }

  function median(list) {
    if (!list.length) return null;
    var sorted = list.slice().sort(function (a, b) { return a - b; });
    return sorted[Math.floor(sorted.length / 2)];
  }

  function readTimes() {
    try {
      var raw = root.localStorage && root.localStorage.getItem(STORE_KEY);
      var list = raw ? JSON.parse(raw) : [];
      return Array.isArray(list) ? list.filter(function (r) { return r && typeof r === 'object'; }) : [];
    } catch (e) {
      return [];
    }
  }

  function writeTimes(list) {
    try { root.localStorage.setItem(STORE_KEY, JSON.stringify(list.slice(-STORE_LIMIT))); } catch (e) { /* storage is optional */ }
  }

  function config(name, kind) {
    var cfg = root.KestruneConfig;
    var table = cfg && cfg[name];
    var v = table && typeof table === 'object' ? table[kind] : undefined;
    return typeof v === 'number' ? v : null;
  }

  function originalDuration() {
    var audio = root.KestruneAudio;
    var a = audio && typeof audio.getAnalysis === 'function' ? audio.getAnalysis('original') : null;
    return a && a.duration > 0 && isFinite(a.duration) ? a.duration : null;
  }

  function learnedTail(kind) {
    var afters = readTimes().filter(function (r) {
      return r.kind === kind && typeof r.after === 'number' && isFinite(r.after) && r.after >= 0;
    }).slice(-5).map(function (r) { return r.after; });
    var m = median(afters);
    if (m === null) m = TAIL_DEFAULT[kind] || 0;
    return Math.min(20, m);
  }

  function learnedEstimate(kind) {
    var runs = readTimes().filter(function (r) {
      return r.kind === kind && typeof r.seconds === 'number' && r.seconds > 0;
    }).slice(-5);
    if (!runs.length) return null;
    var track = originalDuration();
    var scaled = runs.filter(function (r) { return typeof r.audio === 'number' && r.audio > 0; });
    if (track !== null && scaled.length) return median(scaled.map(function (r) { return r.seconds / r.audio; })) * track;
    return median(runs.map(function (r) { return r.seconds; }));
  }

  function expectedTotal() {
    if (s.etaAt !== null && s.etaAt > 0) return Math.max(2, s.minimum, s.etaAt + s.tail);
    var base = s.kind ? learnedEstimate(s.kind) : null;
    if (base === null && s.kind) {
      var configured = config('processingSeconds', s.kind);
      if (configured !== null && isFinite(configured) && configured > 0) base = configured;
    }
    if (base === null) base = s.expected !== null ? s.expected : s.duration;
    var fromRate = s.rateFinish !== null ? Math.max(s.rateFinish + s.tail, 0.5 * base) : base;
    var fromCeiling = s.ceiling > 0.16 ? s.elapsed / s.ceiling : 0;
    return Math.max(2, s.minimum, fromRate, fromCeiling);
  }

  function approach(aim, dt, tau) {
    if (aim > s.progress) s.progress += (aim - s.progress) * (1 - Math.exp(-dt / tau));
  }

  function enter(options) {
    var o = options || {};
    s.elapsed = 0; s.progress = 0; s.ceiling = 0; s.finishing = false; s.etaAt = null;
    s.lastReport = null; s.rateFinish = null; s.engineDoneAt = null; s.demoClock = 0;
    s.kind = o.kind === 'analyze' || o.kind === 'master' ? o.kind : null;
    s.goal = typeof o.goal === 'number' && isFinite(o.goal) ? o.goal : null;
    s.character = typeof o.character === 'string' && o.character ? o.character : null;
    s.demo = o.demo !== false;
    s.loop = o.loop !== false;
    s.duration = typeof o.duration === 'number' && isFinite(o.duration) ? Math.max(1, o.duration) : 36;
    s.expected = typeof o.expected === 'number' && isFinite(o.expected) && o.expected > 0 ? o.expected : null;
    if (s.kind && !s.loop) {
      s.tail = learnedTail(s.kind);
      var min = config('minimumSeconds', s.kind);
      s.minimum = min !== null && isFinite(min) && min >= 0 ? min : MINIMUM_DEFAULT[s.kind];
    } else {
      s.tail = 0;
      s.minimum = 0;
    }
    s.generation++;
    s.started = clock();
    s.active = true;
  }

  function advance(dt) {
    if (!s.active || typeof dt !== 'number' || !isFinite(dt) || dt <= 0) return;
    var w = wall();
    if (s.demo && !s.tail && !s.finishing) {
      if (s.loop) s.elapsed = (s.elapsed + dt) % (s.duration + 1.2);
      else s.elapsed = Math.min(s.duration, Math.max(s.elapsed + dt, w));
      s.progress = Math.min(1, s.elapsed / s.duration);
      return;
    }
    if (s.demo && s.tail && !s.finishing) {
      var span = s.duration + s.tail;
      s.demoClock = Math.max(s.demoClock + dt, w);
      s.elapsed = Math.min(span, s.demoClock);
      var q = s.demoClock / span;
      var eased = q < 0.97 ? q : 0.97 + 0.02 * (1 - Math.exp(-(q - 0.97) / 0.03));
      approach(Math.min(s.engineDoneAt === null ? s.duration / span : 1, eased), dt, 0.35);
      return;
    }
    s.elapsed = Math.max(s.elapsed + dt, w);
    if (s.demo) s.elapsed = Math.min(s.elapsed, s.duration + s.tail);
    if (s.finishing) {
      s.progress = Math.min(1, s.progress + Math.max(2.4 * dt, (1 - s.progress) * (1 - Math.exp(-dt / 0.1))));
      return;
    }
    var cfg = root.KestruneConfig;
    var pacing = !!s.kind && !(cfg && cfg.pacedWhenQuiet === false);
    var last = s.lastReport;
    var quiet = pacing && (!last || (w - last.t > 4 && last.p > 0.08 && last.p <= 0.16));
    var cap = quiet ? Math.max(s.ceiling, 0.95) : s.ceiling;
    var r = s.elapsed / expectedTotal();
    var timeAim = r < 0.85 ? r : 0.85 + 0.14 * (1 - Math.exp(-(r - 0.85) / 0.35));
    approach(quiet ? Math.min(cap, Math.max(s.progress, timeAim)) : Math.min(cap, timeAim), dt, 0.35);
  }

  function setProgress(value, options) {
    if (typeof value !== 'number' || !isFinite(value)) throw new TypeError('Progress must be finite.');
    if (!s.active) { s.started = clock(); s.active = true; }
    s.demo = false;
    var p = Math.min(1, Math.max(0, value));
    var now = wall();
    var last = s.lastReport;
    if (p > (last ? last.p : 0)) {
      if (last && now > last.t) {
        var estimate = now + (1 - p) * (now - last.t) / (p - last.p);
        s.rateFinish = s.rateFinish !== null ? (s.rateFinish + estimate) / 2 : estimate;
      }
      s.lastReport = { t: now, p: p };
    }
    var eta = options && options.eta;
    if (typeof eta === 'number' && isFinite(eta) && eta >= 0) s.etaAt = now + eta;
    if (s.engineDoneAt === null) {
      var f = s.tail ? Math.max(0.75, Math.min(1, 1 - s.tail / expectedTotal())) : 1;
      s.ceiling = Math.max(s.ceiling, p * f);
    }
  }

  function engineDone() {
    if (s.engineDoneAt !== null) return;
    s.engineDoneAt = wall();
    if (s.tail && !s.demo) s.ceiling = Math.max(s.ceiling, 0.99);
  }

  function holdSeconds() {
    if (!s.kind || !s.active || s.finishing || !s.minimum) return 0;
    return Math.max(0, s.minimum - wall());
  }

  function finish() {
    s.loop = false;
    if (s.demo && !s.tail) {
      s.progress = 1;
      s.elapsed = s.duration;
      return;
    }
    if (s.active && !s.finishing && s.kind) {
      var w = wall();
      var after = s.engineDoneAt !== null ? Math.round((w - s.engineDoneAt) * 100) / 100 : null;
      if ((!s.demo && s.elapsed > 0.5) || after !== null) {
        var record = { kind: s.kind };
        if (!s.demo) record.seconds = Math.round(s.elapsed * 10) / 10;
        record.audio = originalDuration();
        if (after !== null) record.after = after;
        var list = readTimes();
        list.push(record);
        writeTimes(list);
      }
    }
    s.ceiling = 1;
    s.finishing = true;
  }

  function leave() {
    s.active = false;
    s.finishing = false;
  }

  function getState() {
    var track = originalDuration();
    var sourceDuration = track !== null ? track : 180;
    return {
      active: s.active,
      progress: s.progress,
      elapsed: s.elapsed,
      duration: s.duration,
      sourceTime: s.progress * sourceDuration,
      sourceDuration: sourceDuration,
      complete: s.progress >= 1,
      demo: s.demo,
      generation: s.generation,
      hasSource: track !== null,
      speed: sourceDuration / (s.demo ? s.duration + s.tail : s.duration),
      kind: s.kind,
      goal: s.goal,
      character: s.character
    };
  }

  root.KestruneProcessing = Object.freeze({
    enter: enter,
    setProgress: setProgress,
    advance: advance,
    engineDone: engineDone,
    holdSeconds: holdSeconds,
    finish: finish,
    leave: leave,
    getState: getState,
    expectedSeconds: expectedTotal
  });
})(typeof window !== 'undefined' ? window : globalThis);
