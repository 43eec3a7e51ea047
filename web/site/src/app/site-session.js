/*
 * The studio's footing, set up before any route runs: the service that does
 * the work (KestruneService: the product's backend, else the built-in demo
 * service KestruneDemo), the in-memory studio session (KestruneSession) and
 * the file helpers (KestruneFiles: small-record storage, saving a Blob,
 * cutting a WAV clip, PDF reports).
 */
(function (root) {
  'use strict';

  // ------------------------------------------------------------ helpers

  var MINUS = '\u2212';
  var PREVIEW_MAX = 40;
  var DEMO_RUN_MS = 36000;
  var DEMO_TICK_MS = 180;

  function cancelled() {
    return new DOMException('Operation cancelled', 'AbortError');
  }

  function aborted(signal) {
    return !!(signal && signal.aborted);
  }

  function checkSignal(signal) {
    if (aborted(signal)) throw cancelled();
  }

  function wait(ms, signal) {
    return new Promise(function (resolve, reject) {
      if (aborted(signal)) { reject(cancelled()); return; }
      var onAbort = null;
      var timer = setTimeout(function () {
        if (onAbort) signal.removeEventListener('abort', onAbort);
        resolve();
      }, ms);
      if (signal && typeof signal.addEventListener === 'function') {
        onAbort = function () {
          clearTimeout(timer);
          signal.removeEventListener('abort', onAbort);
          reject(cancelled());
        };
        signal.addEventListener('abort', onAbort);
      }
    });
  }

  // The result vocabulary (base bundle) carries the page's UUID maker; this
  // fallback only serves a page that runs the app bundle without it.
  function uuid() {
    var v = root.KestruneVocabulary;
    if (v && typeof v.uuid === 'function') return v.uuid();
    var cr = root.crypto;
    if (cr && typeof cr.randomUUID === 'function') return cr.randomUUID();
    var bytes = new Uint8Array(31);
    if (cr && typeof cr.getRandomValues === 'function') cr.getRandomValues(bytes);
    else for (var i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    var n = 0;
    return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, function (ch) {
      var r = bytes[n++] & 15;
      return (ch === 'x' ? r : (r & 3) | 8).toString(16);
    });
  }

  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }

  function signed(v) {
    if (!finite(v)) return '\u2014';
    return (v < 0 ? MINUS : '') + Math.abs(v).toFixed(1);
  }

  function lufs(v) {
    return '\u2248 ' + signed(v) + ' LUFS';
  }

  function clamp01(v) {
    return finite(v) ? Math.min(1, Math.max(0, v)) : 0;
  }

  function copy() {
    var c = root.KestruneCopy;
    return c && typeof c === 'object' ? c : null;
  }

  function vocabulary() {
    var v = root.KestruneVocabulary;
    return v && typeof v === 'object' ? v : null;
  }

  function text(key, fallback) {
    var c = copy();
    var s = c && c.STRINGS ? c.STRINGS[key] : null;
    return typeof s === 'string' && s ? s : fallback;
  }

  // ------------------------------------------------------------ demo service

  var FALLBACK_PHASES = {
    analyze: ['Reading dynamics', 'Mapping stereo field', 'Listening to tonal balance', 'Evaluating loudness',
      'Tracing transient energy', 'Building your mix portrait'],
    master: ['Listening to your mix', 'Balancing tone', 'Shaping dynamics', 'Refining stereo space', 'Finishing your master']
  };

  function phaseNames(kind) {
    var c = copy();
    var rows = c && c.PHASES ? c.PHASES[kind === 'analyze' ? 'analyze' : 'master'] : null;
    if (Array.isArray(rows) && rows.length) {
      return rows.map(function (r) {
        if (typeof r === 'string') return r;
        if (Array.isArray(r)) return String(r[0]);
        return r && r.title !== undefined ? String(r.title) : '';
      });
    }
    return FALLBACK_PHASES[kind === 'analyze' ? 'analyze' : 'master'];
  }

  function measuredProfile() {
    try {
      var audio = root.KestruneAudio;
      var a = audio && typeof audio.getAnalysis === 'function' ? audio.getAnalysis('original') : null;
      var p = a && a.metrics ? a.metrics.profile : null;
      return p && typeof p === 'object' ? p : null;
    } catch (e) {
      return null;
    }
  }

  function normalised(profile) {
    var v = vocabulary();
    if (v && typeof v.normaliseProfile === 'function') return v.normaliseProfile(profile);
    var p = {};
    if (profile) Object.keys(profile).forEach(function (k) { p[k] = profile[k]; });
    p.measured = !!profile;
    return p;
  }

  function describe(p) {
    var v = vocabulary();
    return v && typeof v.describeProfile === 'function' ? v.describeProfile(p) : [];
  }

  var HIGHLIGHT_VALUES = ['Release level', 'Controlled', 'Consistent', 'Glued', 'Open', 'Balanced', 'Wide', 'Even',
    'Warm', 'Clear', 'Smooth', 'Punchy', 'Steady', 'Driven'];

  function highlightFor(metric, p) {
    switch (metric.label) {
      case 'Stereo': return 'Stereo width feels open enough for a modern, release-ready master.';
      case 'Dynamics':
        return metric.value === 'Open'
          ? 'Dynamics have room to breathe. Light bus glue can make the drop hit harder.'
          : 'Dynamics are consistent and controlled.';
      case 'Loudness':
        return 'Integrated loudness sits around ' + signed(p.loudness) + ' LUFS, a solid starting point for mastering.';
      case 'Low end': return 'The low end is controlled and supportive.';
      case 'Tone': return 'Tonal balance is even across lows, mids and highs.';
      default: return null;
    }
  }

  function demoAnalysis(p) {
    var c = copy();
    var metrics = describe(p);

    var kept = [];
    var seenMetric = {};
    (c && Array.isArray(c.ISSUES) ? c.ISSUES : []).forEach(function (issue) {
      var holds = false;
      try { holds = typeof issue.when === 'function' && !!issue.when(p); } catch (e) { holds = false; }
      if (!holds || seenMetric[issue.metric]) return;
      seenMetric[issue.metric] = true;
      kept.push(issue);
    });
    // Array sort is stable, so equal gains keep the vocabulary's order.
    kept = kept.slice().sort(function (a, b) { return (Number(b.gain) || 0) - (Number(a.gain) || 0); }).slice(0, 4);

    var insights = kept.map(function (issue, i) {
      return {
        title: issue.title,
        subtitle: issue.subtitle,
        text: issue.advice,
        metric: issue.metric,
        severity: i === 0 ? 'main' : i === 1 ? 'medium' : 'low',
        gain: issue.gain,
        tips: issue.tips || null
      };
    });

    var score = 92;
    kept.forEach(function (issue) { score -= Number(issue.gain) || 0; });
    if (p.loudness < -22) score -= 4;
    var readiness = Math.min(97, Math.max(18, Math.round(score)));

    var tier = null;
    (c && Array.isArray(c.READINESS) ? c.READINESS : []).some(function (t) {
      if (t.min <= readiness) { tier = t; return true; }
      return false;
    });

    var highlights = [];
    metrics.forEach(function (m) {
      if (highlights.length >= 3 || HIGHLIGHT_VALUES.indexOf(m.value) < 0) return;
      var line = highlightFor(m, p);
      if (line) highlights.push(line);
    });
    if (!highlights.length) highlights.push('Integrated loudness sits around ' + signed(p.loudness) + ' LUFS.');

    var tips = null;
    for (var i = 0; i < insights.length; i++) {
      if (insights[i].tips) {
        tips = c && c.TIPS && c.TIPS[insights[i].tips] ? c.TIPS[insights[i].tips] : null;
        break;
      }
    }

    return {
      readiness: readiness,
      summary: tier ? tier.headline : 'A strong foundation, with room for a final polish.',
      recommendation: tier ? tier.recommendation : '',
      focus: tier ? tier.focus : '',
      highlights: highlights,
      metrics: metrics,
      insights: insights,
      tips: tips,
      measured: !!p.measured,
      profile: p
    };
  }

  function demoComparison(s, p) {
    var verdicts = {};
    describe(p).forEach(function (m) { verdicts[m.label] = m; });
    var verdict = function (label) { return verdicts[label] || { value: '\u2014', detail: '' }; };
    var target = Number(s.target);
    var wide = Number(s.width) > 60;
    var tight = Number(s.low) <= 40;
    var bright = Number(s.clarity) > 60;
    var mono = p.channels < 2;
    var w = p.range < 4 ? p.range : Math.max(3.5, p.range - (target >= -11 ? 2.5 : 1.2));
    var c = copy();
    var entry = c && typeof c.target === 'function' ? c.target(target) : null;
    var targetText = entry && entry.profile ? entry.profile : target + ' LUFS';
    return [
      {
        label: 'Loudness', family: 'level',
        before: lufs(p.loudness), after: targetText, afterDetail: '\u2248 ' + signed(target) + ' LUFS target',
        pos: { before: clamp01((p.loudness + 26) / 20), after: clamp01((target + 26) / 20) }
      },
      {
        label: 'Dynamics', family: 'level',
        before: verdict('Dynamics').value, beforeDetail: verdict('Dynamics').detail,
        after: p.range < 4 ? 'Preserved' : 'Punch preserved',
        afterDetail: p.range < 4 ? 'Minimal touch' : '\u2248 ' + w.toFixed(1) + ' dB',
        pos: { before: clamp01(p.range / 20), after: clamp01(w / 20) }
      },
      {
        label: 'Stereo image', family: 'space',
        before: verdict('Stereo').value, beforeDetail: verdict('Stereo').detail,
        after: mono ? 'Mono' : wide ? 'Open & spacious' : 'Focused',
        pos: {
          before: mono ? 0 : clamp01(p.width),
          after: mono ? 0 : wide ? clamp01(p.width + 0.18) : clamp01(Math.max(0.3, p.width))
        }
      },
      {
        label: 'Low end', family: 'space',
        before: verdict('Low end').value,
        after: tight ? 'Tight low-end' : s.style === 'Club' ? 'Full lows' : 'Grounded',
        pos: {
          before: clamp01(p.bassShare),
          after: tight ? clamp01(0.85 * p.bassShare) : s.style === 'Club' ? clamp01(p.bassShare + 0.1) : clamp01(p.bassShare + 0.03)
        }
      },
      {
        label: 'Presence', family: 'drive',
        before: verdict('Presence').value,
        after: bright ? 'Clear' : 'Natural detail',
        pos: { before: clamp01(p.midShare / 0.7), after: clamp01((p.midShare + (bright ? 0.08 : 0.03)) / 0.7) }
      }
    ];
  }

  function validWindow(win) {
    return !!win && typeof win === 'object' && finite(win.duration) && win.duration > 0 &&
      win.duration <= PREVIEW_MAX && finite(win.start);
  }

  // The whole track needs no cut: the clip is the file itself.
  function coversWholeTrack(win) {
    var end = finite(win.end) ? win.end : win.start + win.duration;
    return win.start === 0 && finite(win.sourceDuration) && Math.abs(end - win.sourceDuration) < 1e-9;
  }

  function copySettings(settings) {
    var out = {};
    if (settings && typeof settings === 'object') Object.keys(settings).forEach(function (k) { out[k] = settings[k]; });
    return out;
  }

  async function demoProcess(args) {
    args = args || {};
    var signal = args.signal;
    checkSignal(signal);
    var kind = args.kind === 'analyze' ? 'analyze' : 'master';
    var file = args.file;
    if (!file || !(file.size > 0)) throw new Error('Choose an audio file first.');
    var win = args.previewWindow;
    if (kind === 'master' && !validWindow(win)) throw new Error('Choose a valid preview first.');

    var clip = null;
    var clipError = null;
    var clipDone = Promise.resolve();
    if (kind === 'master') {
      if (coversWholeTrack(win)) {
        clip = file;
      } else {
        clipDone = files.wav(file, { signal: signal, start: win.start, duration: win.duration })
          .then(function (blob) { clip = blob; }, function (err) { clipError = err; });
      }
    }

    var phases = phaseNames(kind);
    var onProgress = typeof args.onProgress === 'function' ? args.onProgress : null;
    var began = performance.now();
    for (;;) {
      var progress = Math.min(1, (performance.now() - began) / DEMO_RUN_MS);
      checkSignal(signal);
      if (onProgress) {
        onProgress({ progress: progress, phase: phases[Math.min(phases.length - 1, Math.floor(progress * phases.length))] });
      }
      checkSignal(signal);
      if (progress >= 1) break;
      await wait(DEMO_TICK_MS, signal);
    }

    await clipDone;
    if (clipError) throw clipError;
    checkSignal(signal);

    var p = normalised(measuredProfile());
    var settings = copySettings(args.settings);
    var c = copy();
    var isMaster = kind === 'master';
    return {
      id: uuid(),
      kind: kind,
      demo: true,
      createdAt: new Date().toISOString(),
      name: file.name,
      preview: isMaster ? {
        audio: clip,
        sourceStart: win.start,
        duration: win.duration,
        sourceDuration: win.sourceDuration,
        cueTime: win.cueTime,
        method: win.method
      } : null,
      comparison: isMaster ? demoComparison(settings, p) : null,
      masterName: isMaster && c && typeof c.masterName === 'function' ? c.masterName(settings) : null,
      tags: isMaster && c && typeof c.masterTags === 'function' ? c.masterTags(settings, p) : [],
      loudnessNotes: isMaster && c && typeof c.loudnessNotes === 'function' ? c.loudnessNotes(settings, p) : [],
      settings: settings,
      analysis: demoAnalysis(p),
      audio: isMaster ? file : null
    };
  }

  // Test codes of the demo checkout; nothing is charged for any of them.
  var HALF_CODE = 'TESTHALF';
  var FREE_CODE = 'TESTFREE';

  function demoPrice(code, sentence) {
    if (code === FREE_CODE) return 0;
    if (code === HALF_CODE) return 4.5;
    if (code) throw new Error(text('invalidCode', 'Invalid discount code.') + ' ' + sentence);
    return 9;
  }

  function codeOf(args) {
    return String(args.discountCode === undefined || args.discountCode === null ? '' : args.discountCode).trim().toUpperCase();
  }

  async function demoQuote(args) {
    args = args || {};
    checkSignal(args.signal);
    if (!args.resultId) throw new Error('Finish a master before checkout.');
    var code = codeOf(args);
    await wait(250, args.signal);
    var amount = demoPrice(code, 'Demo codes: ' + HALF_CODE + ' and ' + FREE_CODE + '.');
    return {
      amount: amount,
      currency: 'USD',
      free: amount === 0,
      code: code,
      label: code === FREE_CODE ? 'Free test code applied \u00b7 $0.00'
        : code === HALF_CODE ? 'Test discount applied \u00b7 50% off' : ''
    };
  }

  async function demoCheckout(args) {
    args = args || {};
    checkSignal(args.signal);
    if (!args.resultId) throw new Error('Finish a master before checkout.');
    var code = codeOf(args);
    var amount = demoPrice(code, 'Use ' + HALF_CODE + ' for half price or ' + FREE_CODE + ' for a free test export.');
    await wait(500, args.signal);
    return {
      id: 'TEST-' + uuid().slice(0, 8).toUpperCase(),
      resultId: args.resultId,
      test: true,
      amount: amount,
      currency: 'USD',
      charged: 0,
      free: amount === 0,
      code: code
    };
  }

  async function demoEmail(args) {
    args = args || {};
    checkSignal(args.signal);
    if (!args.resultId) throw new Error('Finish a master first.');
    var to = String(args.email === undefined || args.email === null ? '' : args.email).trim();
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(to)) throw new Error(text('emailInvalid', 'Enter a valid email address.'));
    await wait(600, args.signal);
    return { sent: true, test: true, to: to };
  }

  var demo = Object.freeze({
    mode: 'demo',
    process: demoProcess,
    quote: demoQuote,
    checkout: demoCheckout,
    email: demoEmail
  });

  // ------------------------------------------------------------ stash store

  var DB_NAME = 'kestrune-pocket';
  var STORE = 'items';

  function storageError(err) {
    return err instanceof Error || (err && typeof err.message === 'string' && err.message) ? err : new Error('Storage failed');
  }

  function openPocket() {
    return new Promise(function (resolve, reject) {
      var idb = root.indexedDB;
      if (!idb || typeof idb.open !== 'function') { reject(new Error('No storage')); return; }
      var req;
      try {
        req = idb.open(DB_NAME, 1);
      } catch (e) {
        reject(storageError(e));
        return;
      }
      req.onupgradeneeded = function () {
        var db = req.result;
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE);
      };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { reject(storageError(req.error)); };
    });
  }

  // One transaction on a fresh connection, closed again whatever happens.
  function inPocket(mode, work) {
    return openPocket().then(function (db) {
      return new Promise(function (resolve, reject) {
        var value;
        var tx;
        try {
          tx = db.transaction(STORE, mode);
          var req = work(tx.objectStore(STORE));
          if (req) req.onsuccess = function () { value = req.result; };
        } catch (e) {
          try { db.close(); } catch (e2) { /* closing is best effort */ }
          reject(storageError(e));
          return;
        }
        var settled = false;
        var finish = function (ok) {
          if (settled) return;
          settled = true;
          try { db.close(); } catch (e) { /* closing is best effort */ }
          if (ok) resolve(value);
          else reject(storageError(tx.error));
        };
        // A failed transaction reports an error and then its abort.
        var fail = function () { finish(false); };
        tx.oncomplete = function () { finish(true); };
        tx.onerror = fail;
        tx.onabort = fail;
      });
    });
  }

  function stash(key, value) {
    return inPocket('readwrite', function (store) { store.put(value, key); return null; }).then(function () {});
  }

  function unstash(key, options) {
    var remove = !!(options && options.remove);
    return inPocket('readonly', function (store) { return store.get(key); }).then(function (value) {
      if (!remove) return value;
      return inPocket('readwrite', function (store) { store.delete(key); return null; }).then(function () { return value; });
    });
  }

  // ------------------------------------------------------------ save

  function save(blob, name) {
    var url = URL.createObjectURL(blob);
    var a = document.createElement('a');
    a.href = url;
    a.download = String(name || '');
    a.rel = 'noopener';
    a.style.display = 'none';
    (document.body || document.documentElement).appendChild(a);
    try {
      a.click();
    } finally {
      a.remove();
      setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
    }
  }

  // ------------------------------------------------------------ WAV clip

  var LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

  function readBytes(file) {
    if (file && typeof file.arrayBuffer === 'function') return file.arrayBuffer();
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(reader.result); };
      reader.onerror = function () { reject(reader.error || new Error('Could not read this audio file.')); };
      reader.readAsArrayBuffer(file);
    });
  }

  function decode(ctx, bytes) {
    return new Promise(function (resolve, reject) {
      var settled = false;
      var ok = function (b) { if (!settled) { settled = true; resolve(b); } };
      var bad = function (e) { if (!settled) { settled = true; reject(e || new Error('Could not decode this audio file.')); } };
      var p = ctx.decodeAudioData(bytes, ok, bad);
      if (p && typeof p.then === 'function') p.then(ok, bad);
    });
  }

  function pcm16(x) {
    x = x < -1 ? -1 : x > 1 ? 1 : (x || 0);
    return Math.round(x < 0 ? x * 32768 : x * 32767);
  }

  function writeHeader(view, channels, rate, dataSize) {
    var str = function (at, s) { for (var i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i)); };
    str(0, 'RIFF');
    view.setUint32(4, 36 + dataSize, true);
    str(8, 'WAVE');
    str(12, 'fmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, channels, true);
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * channels * 2, true);
    view.setUint16(32, 2 * channels, true);
    view.setUint16(34, 16, true);
    str(36, 'data');
    view.setUint32(40, dataSize, true);
  }

  async function wav(file, options) {
    options = options || {};
    var signal = options.signal;
    checkSignal(signal);
    var Ctx = root.AudioContext || root.webkitAudioContext;
    if (typeof Ctx !== 'function') throw new Error('This browser cannot decode audio.');
    var ctx = new Ctx();
    try {
      var audio = await decode(ctx, await readBytes(file));
      checkSignal(signal);
      var rate = audio.sampleRate;
      var length = audio.length;
      var c = Math.min(2, audio.numberOfChannels);
      var start = finite(Number(options.start)) ? Number(options.start) : 0;
      var first = Math.min(length, Math.max(0, Math.round(start * rate)));
      var wanted = options.duration === undefined || options.duration === null ? NaN : Number(options.duration);
      var n = finite(wanted) ? Math.floor(wanted * rate) : length - first;
      n = Math.min(length - first, Math.max(0, n));
      if (!(n > 0)) throw new Error('The selected preview contains no audio.');

      var dataSize = n * c * 2;
      var buffer = new ArrayBuffer(44 + dataSize);
      var view = new DataView(buffer);
      writeHeader(view, c, rate, dataSize);
      var data = [];
      for (var ch = 0; ch < c; ch++) data.push(audio.getChannelData(ch));

      var samples = LITTLE_ENDIAN ? new Int16Array(buffer, 44, n * c) : null;
      var slice = LITTLE_ENDIAN ? Math.max(1, Math.floor(4 * rate)) : 32768;
      for (var from = 0; from < n; from += slice) {
        checkSignal(signal);
        var to = Math.min(n, from + slice);
        for (var i = from; i < to; i++) {
          for (var k = 0; k < c; k++) {
            var s = pcm16(data[k][first + i]);
            if (samples) samples[i * c + k] = s;
            else view.setInt16(44 + (i * c + k) * 2, s, true);
          }
        }
        if (to < n) await wait(0, signal);
      }
      return new Blob([buffer], { type: 'audio/wav' });
    } finally {
      try {
        var closing = ctx.close();
        if (closing && typeof closing.catch === 'function') closing.catch(function () {});
      } catch (e) { /* already closed */ }
    }
  }

  // ------------------------------------------------------------ PDF reports

  var writerLoad = null;

  function loadWriter() {
    if (root.KestruneReportPdf) return Promise.resolve(root.KestruneReportPdf);
    if (writerLoad) return writerLoad;
    writerLoad = new Promise(function (resolve, reject) {
      var urls = root.KestruneAssetURLs;
      var script = document.createElement('script');
      script.async = true;
      script.src = urls && urls.reportPdf ? urls.reportPdf : '/report-pdf.js?v=20260921-pdf2';
      script.onload = function () {
        if (root.KestruneReportPdf) resolve(root.KestruneReportPdf);
        else reject(new Error('The report layout could not load.'));
      };
      script.onerror = function () { reject(new Error('The report layout could not load.')); };
      document.head.appendChild(script);
    });
    writerLoad.catch(function () { writerLoad = null; });
    return writerLoad;
  }

  async function report(result, options) {
    try {
      var writer = await loadWriter();
      return await writer.build(result, options);
    } catch (err) {
      console.warn('[Kestrune] Plain report used:', err);
      return plainReport(result);
    }
  }

  var WRAP = 84;
  var PAGE_TOP = 796;
  var PAGE_BOTTOM = 48;

  function wrap(str) {
    var words = String(str).split(' ');
    var lines = [];
    var line = '';
    words.forEach(function (word, i) {
      if (i === 0) { line = word; return; }
      if ((line + ' ' + word).length <= WRAP) line += ' ' + word;
      else { lines.push(line); line = word; }
    });
    lines.push(line);
    return lines;
  }

  function pdfText(str) {
    return String(str)
      .replace(/\u2212/g, '-')
      .normalize('NFKD')
      // The marks that decomposition splits off an accented letter go, so
      // "Café" keeps its "e" and no stray space.
      .replace(/\p{M}/gu, '')
      .replace(/[^\x20-\x7E]/gu, ' ')
      .replace(/\\/g, '\\\\')
      .replace(/\(/g, '\\(')
      .replace(/\)/g, '\\)');
  }

  function shown(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function plainReport(result) {
    result = result || {};
    var a = result.analysis && typeof result.analysis === 'object' ? result.analysis : {};
    var rows = [
      ['KESTRUNE', 24],
      ['MIX ANALYSIS', 12],
      [shown(result.name), 16],
      [result.demo ? 'DEMO REPORT - illustrative data, not measurements of this track.' : 'Mix analysis report', 10],
      ['', 10],
      ['Release readiness: ' + shown(a.readiness) + '%', 20],
      [shown(a.summary), 11],
      ['', 10]
    ];
    (Array.isArray(a.metrics) ? a.metrics : []).forEach(function (m) {
      m = m || {};
      rows.push([shown(m.label) + ': ' + shown(m.value) + ' | ' + shown(m.detail), 12]);
      rows.push([shown(m.description), 10]);
      rows.push(['', 6]);
    });
    rows.push(['DETAILS TO EXPLORE', 13]);
    (Array.isArray(a.insights) ? a.insights : []).forEach(function (ins) {
      ins = ins || {};
      rows.push([shown(ins.title), 11]);
      rows.push([shown(ins.text), 10]);
      rows.push(['', 6]);
    });

    // Lines that would run below the bottom margin continue on a further
    // page, so no advice is lost from a long report.
    var pages = [];
    var content = '';
    var y = 0;
    rows.forEach(function (row) {
      wrap(row[0]).forEach(function (line) {
        if (!pages.length || y < PAGE_BOTTOM) {
          if (pages.length) pages[pages.length - 1] = content;
          content = '0.08 0.06 0.14 rg\n';
          pages.push(content);
          y = PAGE_TOP;
        }
        content += 'BT /F1 ' + row[1] + ' Tf 48 ' + y + ' Td (' + pdfText(line) + ') Tj ET\n';
        y -= row[1] + 7;
      });
    });
    pages[pages.length - 1] = content;

    // Objects 1-5 are the catalogue, the page tree, the first page, the font
    // and the first page's content; each further page adds its page and its
    // content after them.
    var pageObj = function (k) { return k === 0 ? 3 : 4 + 2 * k; };
    var contentObj = function (k) { return k === 0 ? 5 : 5 + 2 * k; };
    var stream = function (text) { return '<< /Length ' + text.length + ' >>\nstream\n' + text + 'endstream'; };
    var page = function (k) {
      return '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents ' +
        contentObj(k) + ' 0 R >>';
    };
    var objects = [
      '<< /Type /Catalog /Pages 2 0 R >>',
      '<< /Type /Pages /Kids [' + pages.map(function (p, k) { return pageObj(k) + ' 0 R'; }).join(' ') + '] /Count ' + pages.length + ' >>',
      page(0),
      '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
      stream(pages[0])
    ];
    for (var k = 1; k < pages.length; k++) {
      objects.push(page(k));
      objects.push(stream(pages[k]));
    }
    // Every character is ASCII here, so string lengths are byte offsets.
    var pdf = '%PDF-1.4\n';
    var offsets = [];
    objects.forEach(function (body, i) {
      offsets.push(pdf.length);
      pdf += (i + 1) + ' 0 obj\n' + body + '\nendobj\n';
    });
    var xref = pdf.length;
    pdf += 'xref\n0 ' + (objects.length + 1) + '\n0000000000 65535 f \n';
    offsets.forEach(function (o) { pdf += ('0000000000' + o).slice(-10) + ' 00000 n \n'; });
    pdf += 'trailer\n<< /Size ' + (objects.length + 1) + ' /Root 1 0 R >>\nstartxref\n' + xref + '\n%%EOF\n';
    return new Blob([pdf], { type: 'application/pdf' });
  }

  var files = Object.freeze({
    stash: stash,
    unstash: unstash,
    save: save,
    wav: wav,
    report: report,
    plainReport: plainReport
  });

  // ------------------------------------------------------------ session

  function defaultSettings(into) {
    into.style = 'Balanced';
    into.target = -14;
    into.width = 50;
    into.low = 50;
    into.clarity = 50;
    return into;
  }

  var session = {
    file: null,
    revision: 0,
    settings: defaultSettings({}),
    results: { analyze: null, master: null },
    receipt: null,
    replace: function (file) {
      session.file = file || null;
      session.revision += 1;
      session.results.analyze = null;
      session.results.master = null;
      session.receipt = null;
    },
    reset: function () {
      session.replace(null);
      defaultSettings(session.settings);
    },
    // The result of a kind while it still belongs to the current track, else null.
    current: function (kind) {
      var r = session.results[kind];
      return r && r.sourceRevision === session.revision ? r : null;
    }
  };

  // ------------------------------------------------------------ publish

  root.KestruneDemo = demo;
  var backend = root.KestruneBackend;
  root.KestruneService = backend && (typeof backend === 'object' || typeof backend === 'function') ? backend : demo;
  // One plain assignment: a product layer may catch it with a setter.
  root.KestruneSession = session;
  root.KestruneFiles = files;
})(typeof window !== 'undefined' ? window : globalThis);
