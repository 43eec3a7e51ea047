'use strict';
// A stand-in for the desktop page host as the page sees it: JUCE's page
// bridge object (window.__JUCE__ with its backend, the __juce__invoke /
// __juce__complete protocol and initialisation values as one-element lists)
// and a small model of the mastering session behind the native functions.
//
// installMasterHost is self-contained so the browser tests can inject its
// source text into a page before the page's scripts run.

function installMasterHost(win) {
  var seq = 0;
  var queue = [];
  var bridgeListeners = new Map();

  // Events reach the page one at a time and in the order the host sent them,
  // each in a later task, as the browser view delivers evaluated scripts.
  function deliver(eventId, payload) {
    var text = JSON.stringify(payload === undefined ? null : payload);
    queue.push(function () { win.__JUCE__.backend.emitByBackend(eventId, text); });
    setTimeout(function () { var next = queue.shift(); if (next) next(); }, 0);
  }

  var backend = {
    addEventListener: function (eventId, fn) {
      if (!bridgeListeners.has(eventId)) bridgeListeners.set(eventId, new Map());
      var id = ++seq;
      bridgeListeners.get(eventId).set(id, fn);
      return [eventId, id];
    },
    removeEventListener: function (pair) {
      var list = bridgeListeners.get(pair[0]);
      if (list) list.delete(pair[1]);
    },
    emitEvent: function (eventId, object) {
      win.__JUCE__.postMessage(JSON.stringify({ eventId: eventId, payload: object }));
    },
    emitByBackend: function (eventId, text) {
      var list = bridgeListeners.get(eventId);
      if (list) Array.from(list.values()).forEach(function (fn) { fn(JSON.parse(text)); });
    }
  };

  var NAMES = ['master_getState', 'master_pickFile', 'master_importBegin', 'master_importChunk',
    'master_importEnd', 'master_useImport', 'master_setSettings', 'master_start', 'master_cancel',
    'master_reset', 'master_quote', 'master_checkout', 'master_checkoutInBrowser',
    'master_checkoutVerify', 'master_download', 'master_reveal', 'master_openExternal', 'master_log',
    'master_importLength', 'master_checkImport', 'master_playableCopy', 'master_dropCopies'];

  function freshPayment() {
    return { priceCents: 900, currency: 'USD', code: '', codeLabel: '', free: false, checkoutUrl: '',
      inBrowser: false, verifying: false, paid: false, email: '', siteUnreachable: false };
  }

  // A paid master that is not saved yet is never replaced nor dropped.
  var KEEP_PAID = 'Download your master first. It\u2019s paid for, and a new master would replace it.';
  function keepsPaid() { return s.state === 'paid' || s.state === 'delivering'; }

  var s = {
    state: 'empty', error: '', notice: '', progress: 0, track: null,
    settings: { style: 'Balanced', target: -14, width: 50, low: 50, clarity: 50 },
    dirty: false, master: null, payment: freshPayment(),
    delivery: { savedPath: '', savedName: '', bytes: 0, suggestedName: 'Track (Kestrune Master).wav' },
    // Paid masters kept apart from the one on screen, each with its own download.
    kept: [],
    // Records of paid masters found unreadable, where each was set aside.
    paymentsSetAside: [],
    // The record of paid masters when it cannot be written: { path, folder, why, waiting }.
    paymentsUnwritable: null,
    // The record of paid masters when it cannot be read now: { path, folder, why, waiting }.
    paymentsUnreadable: null
  };

  var host = {
    calls: [],
    logs: [],
    imports: {},
    trackId: '',
    previous: 'loaded',
    masters: 0,
    // Knobs a test may change.
    autoLoad: true,        // a reloaded import finishes reading by itself
    loadError: '',         // reading fails with this text
    autoMaster: true,      // mastering finishes by itself
    masterError: '',       // mastering fails with this text
    reuseKey: false,       // mastering comes back with the old object key
    quotes: {},            // code -> answer of master_quote
    open: null,            // answer part `open` of master_getState
    trackGone: false,      // the session's track can no longer be read
    lengths: {},           // import id -> answer of master_importLength
    checks: {},            // import id or file name -> answer of master_checkImport (else taken as a WAV)
    handlers: {},          // name -> function (params, done) replacing the model
    silent: {},            // name -> true: never answered
    siteDown: false,       // the payment site does not answer the one check on leaving a checkout

    doc: function () {
      s.payment.paid = s.state === 'paid' || s.state === 'delivering' || s.state === 'delivered';
      return JSON.parse(JSON.stringify(s));
    },
    session: s,
    push: function () { deliver('masterState', host.doc()); },
    event: function (name, payload) { deliver(name, payload); },
    setState: function (next) { s.state = next; host.push(); },
    // A master of Night Drive.wav saved under the given name.
    savedMaster: function (savedName) {
      s.track = { name: 'Night Drive.wav', duration: 30 };
      s.master = { objectKey: 'masters/key-1', settings: s.settings };
      s.delivery.savedName = savedName;
      host.setState('delivered');
    },
    count: function (name) { return host.calls.filter(function (c) { return c.name === name; }).length; },
    names: function () { return host.calls.map(function (c) { return c.name; }); },

    finishLoad: function () {
      if (s.state !== 'reading') return;
      if (host.loadError) {
        s.track = null; s.error = host.loadError; s.progress = 0;
        host.setState('empty');
        return;
      }
      var entry = host.imports[host.pendingId] || { name: 'track.wav', size: 0 };
      s.track = { name: entry.name, format: 'WAV', duration: 120, sampleRate: 44100, channels: 2,
        bitDepth: 16, bytes: entry.size, peaks: [] };
      host.trackId = host.pendingId;
      host.setState('loaded');
    },

    finishMaster: function () {
      if (s.state !== 'mastering') return;
      if (host.masterError) {
        s.error = host.masterError; s.progress = 0;
        host.setState(host.previous);
        return;
      }
      var key = host.reuseKey && s.master ? s.master.objectKey : 'masters/key-' + (++host.masters);
      s.master = {
        settings: JSON.parse(JSON.stringify(s.settings)), lufsBefore: -17.2, lufsAfter: -14.1,
        previewStart: 60, previewDuration: 30, expiresAt: '2026-12-15T00:00:00Z', objectKey: key, madeAt: '2026-12-14T15:04:00Z',
        analysisBefore: { lufs: -17.2, dynamicRange: 9, stereoWidth: 0.42, bassWeight: 0.5, brightness: 0.12, energy: 'medium' },
        analysisAfter: { lufs: -14.1, dynamicRange: 7.5, stereoWidth: 0.48, bassWeight: 0.52, brightness: 0.14, energy: 'high' }
      };
      s.payment = freshPayment();
      s.progress = 1;
      host.setState('ready');
    },

    pay: function (email) {
      if (s.state !== 'checkout') return;
      s.payment.email = email || '';
      host.setState('paid');
    },

    // The 3-second check finds a payment for the master on screen, in `ready`.
    paymentFound: function () {
      if (s.state !== 'ready') return;
      s.payment.siteUnreachable = false;
      host.setState('paid');
    },

    // A master kept apart, paid and not saved yet; `label` names it
    // ({ style, target, madeAt }), as the session's book keeps it.
    keep: function (objectKey, name, expiresAt, label) {
      var l = label || {};
      s.kept.push({ objectKey: objectKey, name: name, expiresAt: expiresAt || '', state: 'paid', progress: 0, error: '',
        style: l.style || '', target: l.target === undefined ? null : l.target, madeAt: l.madeAt || '',
        savedName: '', suggestedName: name.replace(/\.[^.]*$/, '') + ' (Kestrune Master).wav' });
      host.push();
    },
    // Kept masters the service no longer has, by key: asked before the
    // save dialog, the session marks them gone.
    goneKeys: {},
    // The mastering service does not answer: a kept master's download says so.
    serviceDown: false,
    // A kept master's download stops at 40% until finishKeptSaves(), so a
    // test sees it under way however slowly the page runs.
    holdKeptSaves: false,
    heldKeptSaves: [],
    finishKeptSaves: function () {
      host.holdKeptSaves = false;
      host.heldKeptSaves.splice(0).forEach(function (finish) { finish(); });
    },
    // The service asked for a kept master before its save dialog answers
    // only at answerAsking(): the master is marked `checking` meanwhile.
    holdAsking: false,
    heldAsking: [],
    answerAsking: function () {
      host.holdAsking = false;
      host.heldAsking.splice(0).forEach(function (answer) { answer(); });
    },

    closeCheckout: function () {
      if (s.state !== 'checkout') return;
      s.payment.checkoutUrl = '';
      s.notice = 'Checkout cancelled. Your master is still here.';
      host.setState('ready');
    }
  };

  var model = {
    master_getState: function (p, done) {
      var open = host.open || {};
      host.open = null;
      // The session's track, while it holds one whose file can still be read.
      var track = s.track && host.trackId && !host.trackGone ? { id: host.trackId, name: s.track.name, mime: 'audio/wav' } : null;
      done({ session: host.doc(), track: track, open: open });
    },
    master_importBegin: function (p, done) {
      var name = p[0] === undefined ? 'import.wav' : String(p[0]);
      var size = Number(p[1] || 0);
      if (!/\.(wav|wave|aif|aiff|flac|mp3|m4a|aac|ogg|oga|caf)$/i.test(name)) {
        done({ error: 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.' });
        return;
      }
      if (!(size > 0) || size > 104857600) { done({ error: 'Choose an audio file smaller than 100 MiB.' }); return; }
      var id = 'import' + (++seq);
      host.imports[id] = { name: name, size: size, mime: p[2], chunks: [], available: false };
      done({ id: id });
    },
    master_importChunk: function (p, done) {
      var entry = host.imports[p[0]];
      if (p.length < 2 || !entry) { done({ ok: false }); return; }
      entry.chunks.push(win.atob(String(p[1])).length);
      done({ ok: true });
    },
    master_importEnd: function (p, done) {
      var id = p[0] === undefined ? '' : String(p[0]);
      var entry = host.imports[id];
      if (!id) { done({ ok: false, error: '' }); return; }
      if (!entry) { done({ ok: false, error: 'unknown import' }); return; }
      var got = entry.chunks.reduce(function (a, b) { return a + b; }, 0);
      if (got !== entry.size) { done({ ok: false, error: 'size mismatch: expected ' + entry.size + ' bytes, got ' + got }); return; }
      entry.available = true;
      done({ ok: true });
    },
    master_useImport: function (p, done) {
      if (keepsPaid()) { done({ ok: false, error: KEEP_PAID }); return; }
      var id = p[0] === undefined ? '' : String(p[0]);
      var entry = host.imports[id];
      if (!entry || !entry.available) {
        done({ ok: false, error: 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.' });
        return;
      }
      if (s.track && host.trackId === id && (s.state === 'loaded' || s.state === 'ready')) {
        done({ ok: true, reloaded: false });
        return;
      }
      // Load: reset, then reading; the state event precedes the answer.
      s.track = null; s.master = null; s.error = ''; s.notice = ''; s.progress = 0; s.payment = freshPayment();
      host.setState('empty');
      host.pendingId = id;
      host.setState('reading');
      done({ ok: true, reloaded: true });
      if (host.autoLoad) setTimeout(host.finishLoad, 5);
    },
    master_setSettings: function (p, done) {
      if (p.length) {
        s.settings = JSON.parse(JSON.stringify(p[0]));
        if (s.state === 'loaded' || s.state === 'ready') s.error = '';
        host.push();
      }
      done(JSON.parse(JSON.stringify(s.settings)));
    },
    master_start: function (p, done) {
      if (keepsPaid()) { var refused = host.doc(); refused.error = KEEP_PAID; done(refused); return; }
      if (!s.track || (s.state !== 'loaded' && s.state !== 'ready')) { done(host.doc()); return; }
      host.previous = s.state;
      s.error = ''; s.notice = ''; s.progress = 0;
      host.setState('mastering');
      done(host.doc());
      if (!host.autoMaster) return;
      setTimeout(function () { if (s.state === 'mastering') { s.progress = 0.06; host.push(); } }, 2);
      setTimeout(function () { if (s.state === 'mastering') { s.progress = 0.15; host.push(); } }, 4);
      setTimeout(host.finishMaster, 8);
    },
    master_cancel: function (p, done) {
      if (s.state === 'mastering') { s.progress = 0; host.setState(host.previous); }
      else if (s.state === 'reading') { s.track = null; host.setState('empty'); }
      else if (s.state === 'checkout') {
        // As the session does: a payment page that was shown is checked once
        // before the checkout ends (`paidOutside`: it was paid in the browser).
        // While the site is down the check says nothing: the checkout ends, and
        // the session goes on looking (`siteUnreachable`).
        if (!s.payment.checkoutUrl) host.closeCheckout();
        else setTimeout(function () {
          if (host.siteDown) { s.payment.siteUnreachable = true; host.closeCheckout(); }
          else if (host.paidOutside) host.pay();
          else host.closeCheckout();
        }, 3);
      }
      done(null);
    },
    master_reset: function (p, done) {
      if (keepsPaid()) { done({ ok: false, error: KEEP_PAID }); return; }
      s.track = null; s.master = null; s.error = ''; s.notice = ''; s.progress = 0; s.payment = freshPayment();
      host.setState('empty');
      done(null);
    },
    master_quote: function (p, done) {
      var code = String(p[0] === undefined ? '' : p[0]).trim();
      if (!code) { done({ amount: 9.0, free: false, code: '', label: '' }); return; }
      var answer = host.quotes[code];
      setTimeout(function () { done(answer === undefined ? { error: 'This discount code is not valid.' } : answer); }, 3);
    },
    master_checkout: function (p, done) {
      if (s.state !== 'ready' || !s.master) { done(host.doc()); return; }
      if (JSON.stringify(s.settings) !== JSON.stringify(s.master.settings)) {
        s.notice = 'Re-master or revert your settings first, so you pay for the master you hear.';
        host.push();
        done(host.doc());
        return;
      }
      var code = String(p[0] === undefined ? '' : p[0]).trim();
      s.error = ''; s.notice = ''; s.payment.checkoutUrl = '';
      host.setState('checkout');
      done(host.doc());
      setTimeout(function () {
        if (s.state !== 'checkout') return;
        var q = code ? host.quotes[code] : null;
        if (code && !q) { s.error = 'This discount code is not valid.'; host.setState('ready'); return; }
        if (q && q.free) {
          s.payment.free = true; s.payment.code = q.code || code.toUpperCase(); s.payment.priceCents = 0;
          host.setState('paid');
          return;
        }
        s.payment.checkoutUrl = 'https://pay.example.test/session';
        host.push();
      }, 3);
    },
    master_importLength: function (p, done) {
      var id = p[0] === undefined ? '' : String(p[0]);
      var known = host.lengths[id];
      setTimeout(function () { done(known || { duration: 8, declaredDuration: 0 }); }, 3);
    },
    master_checkImport: function (p, done) {
      var id = p[0] === undefined ? '' : String(p[0]);
      var entry = host.imports[id];
      var known = host.checks[id] || (entry ? host.checks[entry.name] : null);
      setTimeout(function () { done(known || { kind: 'WAV', duration: 8 }); }, 3);
    },
    // The stand-in's imports are all of kinds the browser reads: the copy is the import itself.
    master_playableCopy: function (p, done) {
      setTimeout(function () { done({ id: p[0] === undefined ? '' : String(p[0]) }); }, 3);
    },
    master_dropCopies: function (p, done) { setTimeout(function () { done(null); }, 1); },
    // With a key: a master kept apart is saved (in steps, as a download goes).
    master_download: function (p, done) {
      var key = p.length ? String(p[0]) : '';
      // Without a key, the session's own paid master; asked before the save
      // dialog, one the service no longer has is let go as a kept one is.
      var own = s.master && (s.state === 'paid' || s.state === 'delivered') ? s.master : null;
      if (!key && own && host.goneKeys[own.objectKey] && s.state === 'paid') {
        s.kept.push({ objectKey: own.objectKey, name: s.track ? s.track.name : '', expiresAt: own.expiresAt || '',
          state: 'gone', own: true, progress: 0, error: '', style: own.settings.style || '', target: own.settings.target,
          madeAt: own.madeAt || '', savedName: '', suggestedName: '' });
        s.master = null; s.payment = freshPayment(); s.error = ''; s.progress = 0;
        host.setState('loaded');
        done({ ok: false, unavailable: true });
        return;
      }
      // Saved already, it stays as it is, marked gone.
      if (!key && own && host.goneKeys[own.objectKey]) {
        own.gone = true; s.error = ''; host.push();
        done({ ok: false, unavailable: true });
        return;
      }
      var kept = s.kept.filter(function (k) { return k.objectKey === key; })[0];
      if (!key || !kept) { done({ ok: false }); return; }
      if (host.holdAsking) {
        kept.checking = true; host.push();
        var self = host.handlers.master_download || model.master_download;
        host.heldAsking.push(function () { kept.checking = false; self(p, done); });
        return;
      }
      if (host.goneKeys[key]) { kept.state = 'gone'; kept.error = ''; host.push(); done({ ok: false, unavailable: true }); return; }
      if (host.serviceDown) {
        kept.error = 'The mastering service can\u2019t be reached right now. Your master stays paid for: try again in a moment.';
        host.push();
        done({ ok: false, unavailable: true });
        return;
      }
      kept.state = 'delivering'; kept.progress = 0; host.push();
      done({ ok: true });
      var finish = function () {
        kept.state = 'delivered'; kept.progress = 1; kept.savedName = kept.suggestedName; host.push();
      };
      setTimeout(function () {
        kept.progress = 0.4; host.push();
        if (host.holdKeptSaves) host.heldKeptSaves.push(finish);
        else finish();
      }, 5);
    },
    master_log: function (p, done) {
      if (p.length) host.logs.push(String(p[0]));
      done(null);
    }
  };

  win.__JUCE__ = {
    backend: backend,
    initialisationData: {
      __juce__platform: ['linux'],
      __juce__functions: NAMES,
      __juce__registeredGlobalEventIds: []
    },
    postMessage: function (text) {
      var msg = JSON.parse(text);
      if (msg.eventId !== '__juce__invoke') return;
      var call = msg.payload;
      host.calls.push({ name: call.name, params: call.params });
      if (host.silent[call.name]) return;
      var answered = false;
      var done = function (result) {
        if (answered) throw new Error('answered twice: ' + call.name);
        answered = true;
        deliver('__juce__complete', { promiseId: call.resultId, result: result === undefined ? null : result });
      };
      var handler = host.handlers[call.name] || model[call.name];
      if (handler) handler(call.params, done);
      else done(null);
    }
  };
  win.masterHost = host;
  return host;
}

module.exports = { installMasterHost };
