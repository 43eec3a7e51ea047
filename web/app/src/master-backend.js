/*
 * KestruneBackend for the desktop program: the site's service operations
 * carried out by the native mastering session.
 *
 * Each operation makes the native calls of MasterNative and then follows
 * the session's state events until the session has done the work: the
 * upload and mastering, the preview, the checkout in the checkout window or
 * the system browser. The page itself only waits. The desktop program
 * masters only; it offers no analysis, and it saves the WAV through its own
 * download button, so e-mail delivery and page downloads are refused.
 *
 * Also publishes KestruneMasterBackend: buildMasterResult, which turns the
 * session's master into the site's result object, and resultOfSession,
 * which gives a page loaded again the master the session still holds.
 */
(function (root) {
  'use strict';

  var MASTER_PRICE_USD = 9;
  var CANCELLED = 'Operation cancelled';
  var NOT_ON_DESKTOP = 'Your master downloads straight to this Mac. Use Download master.';
  var FALLBACK = {
    masterFailed: 'Mastering failed. Please try again.',
    checkoutFailed: 'Could not start checkout. Please try again.',
    verifyFailed: 'Could not verify payment.',
    checkoutCancelled: 'Checkout cancelled. Your master is still here.',
    analysisFailed: 'Analysis failed. Please try again.',
    invalidCode: 'Invalid discount code.',
    rejectUpload: 'Choose an audio file first.'
  };

  // Result id -> object key of the master the user heard with that result.
  var results = new Map();

  // Looked up each time, so the site's own wording wins when it has the key.
  function str(key) {
    var copy = root.KestruneCopy;
    var strings = copy && copy.STRINGS;
    if (strings && typeof strings[key] === 'string') return strings[key];
    return FALLBACK[key];
  }

  function fail(message) {
    return new Error(message);
  }

  function cancellation() {
    try { return new root.DOMException(CANCELLED, 'AbortError'); } catch (e) { /* older engines */ }
    var err = new Error(CANCELLED);
    err.name = 'AbortError';
    return err;
  }

  function aborted(signal) {
    return !!signal && signal.aborted === true;
  }

  function checkSignal(signal) {
    if (aborted(signal)) throw cancellation();
  }

  function vocabulary() {
    return root.KestruneVocabulary;
  }

  function native() {
    var n = root.MasterNative;
    return n && typeof n.call === 'function' ? n : null;
  }

  function nativeCall() {
    var n = native();
    if (!n) return Promise.reject(new Error('Native bridge missing'));
    return n.call.apply(n, arguments);
  }

  function nativeState() {
    var n = native();
    var s = n && typeof n.state === 'function' ? n.state() : null;
    return s && typeof s === 'object' ? s : {};
  }

  function waitForState(predicate, signal) {
    var n = native();
    if (!n || typeof n.waitFor !== 'function') return Promise.reject(new Error('Native bridge missing'));
    return n.waitFor(predicate, signal);
  }

  function log(text) {
    var n = native();
    if (n && typeof n.log === 'function') n.log(text);
  }

  function isEmptyAnswer(answer) {
    return !answer || typeof answer !== 'object' || Object.keys(answer).length === 0;
  }

  function textOf(v) {
    return typeof v === 'string' ? v : '';
  }

  // Native abort hook: an abort of the run asks the session to cancel when
  // it is in one of the given states. The page's copy of the state may lag:
  // an abort can come after the page asked the session to start but before
  // it heard that the session did, so the answer of that call is checked as
  // well (`answered`). The session is asked at most once.
  function cancelOnAbort(signal, states) {
    var sent = false;
    function cancelIn(stateName) {
      if (sent || states.indexOf(stateName) < 0) return;
      sent = true;
      nativeCall('master_cancel').catch(function () { /* nothing to undo */ });
    }
    var onAbort = function () { cancelIn(nativeState().state); };
    var hooked = !!signal && typeof signal.addEventListener === 'function';
    if (hooked) signal.addEventListener('abort', onAbort, { once: true });
    return {
      answered: function (stateName) {
        if (aborted(signal)) cancelIn(stateName);
      },
      release: function () {
        if (hooked) signal.removeEventListener('abort', onAbort);
      }
    };
  }

  // Every operation answers through a promise and refuses an aborted signal
  // before doing any work.
  function operation(body) {
    return function (args) {
      args = args || {};
      if (aborted(args.signal)) return Promise.reject(cancellation());
      try {
        return Promise.resolve(body(args));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }

  // `track`: the session's track, whose format is its content's kind.
  function buildMasterResult(id, name, settings, master, audio, previewWindow, track) {
    var V = vocabulary();
    var copy = root.KestruneCopy;
    var s = V.normalizeSettings(settings);
    var meta = V.resolvePreviewMetadata(previewWindow);
    var m = master && typeof master === 'object' ? master : {};
    var before = V.profileFromMasterAnalysis(m.analysisBefore);
    var after = V.profileFromMasterAnalysis(m.analysisAfter);
    var profile = V.normaliseProfile(before);
    var named = copy && typeof copy.masterName === 'function';
    return {
      id: id,
      kind: 'master',
      demo: false,
      createdAt: new Date().toISOString(),
      name: name,
      format: track && typeof track.format === 'string' ? track.format : '',
      settings: s,
      preview: {
        audio: audio,
        sourceStart: meta.sourceStart,
        duration: meta.duration,
        sourceDuration: meta.sourceDuration,
        cueTime: meta.cueTime,
        method: meta.method
      },
      masterName: named ? copy.masterName(s) : 'Smart Master',
      tags: named && typeof copy.masterTags === 'function' ? copy.masterTags(s, profile) : [],
      loudnessNotes: named && typeof copy.loudnessNotes === 'function' ? copy.loudnessNotes(s, profile) : [],
      comparison: V.buildMasterComparison(s, before, after, m.analysisAfter)
    };
  }

  function receipt(stateDoc, resultId) {
    var payment = stateDoc && stateDoc.payment && typeof stateDoc.payment === 'object' ? stateDoc.payment : {};
    var free = payment.free === true;
    var value = free ? 0 : MASTER_PRICE_USD;
    var answer = {
      id: vocabulary().uuid(),
      resultId: resultId,
      test: false,
      amount: value,
      currency: 'USD',
      charged: value,
      free: free,
      code: textOf(payment.code)
    };
    if (textOf(payment.email)) answer.email = payment.email;
    return answer;
  }

  function validWindow(w) {
    if (!w || typeof w !== 'object') return false;
    var d = w.duration;
    return typeof d === 'number' && d > 0 && d <= 40 && typeof w.start === 'number' && isFinite(w.start);
  }

  async function masterRoad(args) {
    var V = vocabulary();
    var signal = args.signal;
    var file = args.file;
    var report = function (progress) {
      if (typeof args.onProgress !== 'function') return;
      try {
        args.onProgress({ progress: progress, phase: V.phaseAt(progress, 'master') });
      } catch (e) {
        log('progress listener error: ' + (e && e.message ? e.message : e));
      }
    };

    if (!file || !(file.size > 0)) throw fail(str('rejectUpload'));
    if (!validWindow(args.previewWindow)) throw fail(str('masterFailed'));

    var settings = V.normalizeSettings(args.settings);
    report(0);

    var bridge = native();
    if (!bridge || typeof bridge.ensureImported !== 'function') throw new Error('Native bridge missing');
    var guard = cancelOnAbort(signal, ['mastering', 'reading']);
    try {
      var id = await bridge.ensureImported(file);
      checkSignal(signal);

      var use = await nativeCall('master_useImport', id);
      guard.answered(use && use.ok === true && use.reloaded ? 'reading' : '');
      checkSignal(signal);
      if (!use || use.ok !== true) throw fail((use && use.error) || str('masterFailed'));
      if (use.reloaded) {
        await waitForState(function (s) {
          if (s.state === 'loaded' || s.state === 'ready') return s;
          if (s.state === 'empty' && s.error) throw fail(s.error);
          return undefined;
        }, signal);
      }

      await nativeCall('master_setSettings', settings);
      checkSignal(signal);

      var started = await nativeCall('master_start');
      guard.answered(started && started.state);
      checkSignal(signal);
      if (!started || started.state !== 'mastering') {
        throw fail((started && started.error) || str('masterFailed'));
      }
      var previousKey = started.master && started.master.objectKey ? String(started.master.objectKey) : '';

      var done = await waitForState(function (s) {
        if (s.state === 'mastering') {
          var p = typeof s.progress === 'number' && isFinite(s.progress) ? s.progress : 0;
          report(Math.min(0.15, p));
          return undefined;
        }
        if (s.error) throw fail(s.error);
        var key = s.master && s.master.objectKey ? String(s.master.objectKey) : '';
        if (s.state === 'ready' && key && key !== previousKey) return s;
        if (s.state === 'ready' || s.state === 'loaded' || s.state === 'empty') throw fail(str('masterFailed'));
        return undefined;
      }, signal);

      var objectKey = String(done.master.objectKey);
      report(0.97);
      var audio = await fetchPreview(objectKey, signal);

      var resultId = V.uuid();
      results.set(resultId, objectKey);
      report(1);
      log('master ready: ' + objectKey);
      return buildMasterResult(resultId, file.name, settings, done.master, audio, args.previewWindow, done.track);
    } finally {
      guard.release();
    }
  }

  // The session's current preview, from the page's own origin.
  async function fetchPreview(objectKey, signal) {
    var response;
    try {
      response = await root.fetch('/master-preview/' + encodeURIComponent(objectKey || 'current') + '.mp3',
        signal ? { signal: signal } : undefined);
    } catch (e) {
      checkSignal(signal);
      throw fail(str('masterFailed'));
    }
    checkSignal(signal);
    if (!response.ok) throw fail(str('masterFailed'));
    var audio;
    try {
      audio = await response.blob();
    } catch (e) {
      checkSignal(signal);
      throw fail(str('masterFailed'));
    }
    checkSignal(signal);
    return audio;
  }

  // A page loaded again takes the session's master back as a result of its
  // own (`file` is the track read back, `previewWindow` the page's window on
  // it): recorded like a master this page received, so that it can be paid
  // for, with its receipt when the session has been paid.
  async function resultOfSession(stateDoc, file, previewWindow) {
    var m = stateDoc && stateDoc.master;
    var objectKey = m && m.objectKey ? String(m.objectKey) : '';
    if (!objectKey) throw fail(str('masterFailed'));
    var audio = await fetchPreview(objectKey);
    var resultId = vocabulary().uuid();
    results.set(resultId, objectKey);
    var result = buildMasterResult(resultId, file.name, m.settings, m, audio, previewWindow, stateDoc.track);
    var s = stateDoc.state;
    var paid = s === 'paid' || s === 'delivering' || s === 'delivered';
    return { result: result, receipt: paid ? receipt(stateDoc, resultId) : null };
  }

  var process = operation(function (args) {
    if (args.kind !== 'master') throw fail(str('analysisFailed'));
    return masterRoad(args);
  });

  var quote = operation(async function (args) {
    var code = String(args.discountCode || '').trim();
    if (!code) return { amount: MASTER_PRICE_USD, currency: 'USD', free: false, code: '', label: '' };
    var answer = await nativeCall('master_quote', code);
    checkSignal(args.signal);
    // An answer that carries `error` is a refusal, even with an empty text.
    if (isEmptyAnswer(answer) || answer.error !== undefined) throw fail((answer && answer.error) || str('invalidCode'));
    return {
      amount: Number(answer.amount),
      currency: 'USD',
      free: answer.free === true,
      code: textOf(answer.code) || code.toUpperCase(),
      label: textOf(answer.label)
    };
  });

  var checkout = operation(async function (args) {
    var signal = args.signal;
    var resultId = args.resultId;
    var key = results.get(resultId);
    var now = nativeState();
    // Only the master now in the session can be paid for.
    if (!key || !now.master || now.master.objectKey !== key) throw fail(str('checkoutFailed'));

    var guard = cancelOnAbort(signal, ['checkout']);
    try {
      var answer = await nativeCall('master_checkout', String(args.discountCode || '').trim());
      guard.answered(answer && answer.state);
      checkSignal(signal);
      if (answer && answer.state === 'paid') return receipt(answer, resultId);
      if (!answer || answer.state !== 'checkout') {
        throw fail((answer && (answer.error || answer.notice)) || str('checkoutFailed'));
      }
      var paid = await waitForState(function (s) {
        if (s.state === 'paid') return s;
        if (s.state === 'ready') throw fail(s.error || s.notice || str('checkoutCancelled'));
        return undefined;
      }, signal);
      return receipt(paid, resultId);
    } finally {
      guard.release();
    }
  });

  var verify = operation(function (args) {
    var s = nativeState().state;
    var paid = s === 'paid' || s === 'delivering' || s === 'delivered';
    if (!paid || !results.has(args.resultId)) throw fail(str('verifyFailed'));
    return receipt(nativeState(), args.resultId);
  });

  var notOnDesktop = operation(function () {
    throw fail(NOT_ON_DESKTOP);
  });

  // The receipt of a payment the page did not wait for (the session found it
  // after the page's checkout had ended): only for the result the user heard
  // the session's master with, once the session is paid; else null.
  function receiptOf(stateDoc, resultId) {
    var s = stateDoc && stateDoc.state;
    var paid = s === 'paid' || s === 'delivering' || s === 'delivered';
    var key = stateDoc && stateDoc.master && stateDoc.master.objectKey;
    if (!paid || !key || results.get(resultId) !== String(key)) return null;
    return receipt(stateDoc, resultId);
  }

  root.KestruneMasterBackend = Object.freeze({
    buildMasterResult: buildMasterResult,
    resultOfSession: resultOfSession,
    receiptOf: receiptOf
  });

  // A plain object like the contract's other implementations, so a product
  // script may still wrap an operation before the site reads the backend.
  root.KestruneBackend = {
    mode: 'live',
    process: process,
    quote: quote,
    checkout: checkout,
    verify: verify,
    email: notOnDesktop,
    download: notOnDesktop
  };
})(typeof window !== 'undefined' ? window : globalThis);
