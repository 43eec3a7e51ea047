/*
 * KestruneBackend for the analysis plug-in: the site's service operations
 * done over HTTP, straight from the page.
 *
 * Audio goes to the mastering service (the plug-in's one service address,
 * handed to the page as `kestruneApiBase`); discount codes, checkout and the
 * usage beacons go to the web site's endpoints, addressed relative to the
 * page. The plug-in's own page only ever analyses; mastering, payment and
 * delivery are here so the same stored script serves the site's whole
 * journey when a page reaches them.
 *
 * A WebKit view (not Chromium-based) posts uploads through the page's
 * fetch, which the bridge script hands to the native upload service; every
 * other engine posts them itself with XMLHttpRequest so upload progress is
 * seen.
 */
(function (root) {
  'use strict';

  // The plug-in's built-in service address; the plug-in always hands the
  // page its current setting, which wins.
  var DEFAULT_API = 'http://127.0.0.1:8765';
  var DEFAULT_SITE = 'https://kestrune.example';
  var MASTER_PRICE_USD = 9;
  var UPLOAD_PROGRESS = 0.15;
  var DL_FAIL = 'Could not prepare the WAV. Please try again.';
  var CANCELLED = 'Operation cancelled';
  var FREE_NEEDS_CODE = 'This code makes your master free. Apply the code, then continue without Stripe checkout.';
  var SESSION_PREFIX = 'kestrune:adapter-session:';

  var FB = {
    mf: 'Mastering failed. Please try again.',
    mfn: 'Mastering failed. Check your connection.',
    af: 'Analysis failed. Please try again.',
    afn: 'Analysis failed. Check your connection.',
    and: 'Analysis returned no data',
    cf: 'Could not start checkout. Please try again.',
    vf: 'Could not verify payment.'
  };

  var STYLE_TO_PRESET = { Balanced: 'STREAM', Warm: 'WARM', Punchy: 'LOUD', Club: 'CLUB', Open: 'FESTIVAL' };

  var GOOD_VALUES = ['Release level', 'Controlled', 'Consistent', 'Glued', 'Open', 'Balanced', 'Wide', 'Even',
    'Warm', 'Clear', 'Smooth', 'Punchy', 'Steady', 'Driven'];

  var V = root.KestruneVocabulary;
  var uploadCache = new Map();
  var sessions = new Map();

  // ---------------------------------------------------------------- basics

  function copy() {
    var c = root.KestruneCopy;
    return c && typeof c === 'object' ? c : null;
  }

  function config() {
    var c = root.KestruneConfig;
    return c && typeof c === 'object' ? c : {};
  }

  function str(key, fallback) {
    var c = copy();
    var strings = c && c.STRINGS;
    if (strings && typeof strings[key] === 'string' && strings[key]) return strings[key];
    return fallback;
  }

  function text(v) {
    return typeof v === 'string' ? v : '';
  }

  function blank(v) {
    return !text(v).trim();
  }

  function isObject(v) {
    return !!v && typeof v === 'object' && !Array.isArray(v);
  }

  function cancellation() {
    try { return new root.DOMException(CANCELLED, 'AbortError'); } catch (e) { /* older engines */ }
    var err = new Error(CANCELLED);
    err.name = 'AbortError';
    return err;
  }

  function isAbort(err) {
    return !!err && err.name === 'AbortError';
  }

  function aborted(signal) {
    return !!signal && signal.aborted === true;
  }

  function checkSignal(signal) {
    if (aborted(signal)) throw cancellation();
  }

  function apiBase() {
    var juce = root.__JUCE__;
    var data = juce && juce.initialisationData;
    var given = data && data.kestruneApiBase;
    var value = Array.isArray(given) ? given[0] : given;
    var base = typeof value === 'string' && value.trim() ? value.trim() : DEFAULT_API;
    return base.replace(/\/+$/, '');
  }

  function siteUrl() {
    var s = config().siteUrl;
    return typeof s === 'string' && s.trim() ? s.trim() : DEFAULT_SITE;
  }

  function svcUrl(path, service) {
    var p = String(path || '');
    if (p.charAt(0) !== '/') p = '/' + p;
    return service ? apiBase() + p : p;
  }

  function absoluteRailwayUrl(address) {
    var a = text(address).trim();
    if (!a) return '';
    if (/^https?:\/\//i.test(a)) return a;
    return svcUrl(a, true);
  }

  function isHttpAddress(address) {
    return /^https?:\/\/[^\s]+$/i.test(text(address).trim());
  }

  function query(params) {
    return Object.keys(params).map(function (k) {
      return encodeURIComponent(k) + '=' + encodeURIComponent(params[k] == null ? '' : String(params[k]));
    }).join('&');
  }

  // ---------------------------------------------------------------- storage

  function storage(kind) {
    try { return root[kind] || null; } catch (e) { return null; }
  }

  function storedId(kind, key) {
    try {
      var s = storage(kind);
      var v = s ? s.getItem(key) : null;
      if (typeof v === 'string' && v.trim()) return v.trim();
      var fresh = V.uuid();
      if (s) s.setItem(key, fresh);
      return fresh;
    } catch (e) {
      return V.uuid();
    }
  }

  function visitorId() { return storedId('localStorage', 'kestrune:visitor-id'); }
  function siteSessionId() { return storedId('sessionStorage', 'kestrune:site-session-id'); }
  function workflowId() { return storedId('sessionStorage', 'kestrune:workflow-session-id'); }

  function getSession(id) {
    if (!id) return null;
    if (sessions.has(id)) return sessions.get(id);
    try {
      var s = storage('sessionStorage');
      var raw = s ? s.getItem(SESSION_PREFIX + id) : null;
      if (!raw) return null;
      var rec = JSON.parse(raw);
      if (!isObject(rec)) return null;
      rec.file = null;
      sessions.set(id, rec);
      return rec;
    } catch (e) {
      return null;
    }
  }

  function mergeSession(id, fields) {
    var next = Object.assign({}, getSession(id) || {}, fields);
    sessions.set(id, next);
    try {
      var s = storage('sessionStorage');
      if (s) {
        var mirror = Object.assign({}, next);
        delete mirror.file;
        s.setItem(SESSION_PREFIX + id, JSON.stringify(mirror));
      }
    } catch (e) { /* the in-memory record still serves this page */ }
    return next;
  }

  // ---------------------------------------------------------------- beacons

  function trackBeacon(address, payload) {
    try {
      var body = JSON.stringify(payload);
      var nav = root.navigator;
      if (nav && typeof nav.sendBeacon === 'function') {
        var sent = false;
        try { sent = nav.sendBeacon(address, new Blob([body], { type: 'application/json' })); } catch (e) { sent = false; }
        if (sent) return;
      }
      if (typeof root.fetch === 'function') {
        root.fetch(address, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body, keepalive: true
        }).catch(function () { /* beacons are best effort */ });
      }
    } catch (e) { /* beacons never interrupt the work */ }
  }

  function trackPageView(path) {
    try {
      var loc = root.location || {};
      var p = typeof path === 'string' && path ? path : (loc.pathname || '') + (loc.search || '');
      if (p.indexOf('/admin') === 0) return;
      var doc = root.document;
      trackBeacon('/api/track/pageview', {
        visitorId: visitorId(), sessionId: siteSessionId(), path: p,
        search: loc.search || '', referrer: (doc && doc.referrer) || ''
      });
    } catch (e) { /* ignored */ }
  }

  function trackPipe(workflow, eventType, trackName) {
    if (blank(workflow)) return;
    trackBeacon('/api/track/pipeline', {
      sessionId: workflow, eventType: eventType, trackName: trackName || null, visitorId: visitorId()
    });
  }

  // ---------------------------------------------------------------- transport

  function noDataText(kind) {
    return kind === 'master' ? str('masterFailed', FB.mf) : str('analysisNoData', FB.and);
  }

  function connectionText(kind) {
    return kind === 'master' ? str('masterFailedNetwork', FB.mfn) : str('analysisFailedNetwork', FB.afn);
  }

  function parseJsonError(body, status, network, kind) {
    var err = errorAnswer(body, status, network, kind);
    // The service's own sentence stays what the user reads, whichever
    // transport carried it.
    err.fromService = true;
    return err;
  }

  function errorAnswer(body, status, network, kind) {
    var detail = '';
    try {
      var data = JSON.parse(body);
      if (isObject(data) && typeof data.error === 'string') detail = data.error;
    } catch (e) { /* not JSON: no detail */ }
    if (kind === 'master') {
      if (!status || network) return new Error(connectionText(kind));
      return new Error(detail || str('masterFailed', FB.mf));
    }
    if (!status || network) return new Error(connectionText(kind));
    if (status >= 400 && status <= 499) return new Error(detail || str('uploadFailed', 'Upload failed'));
    return new Error(detail || str('analysisFailed', FB.af));
  }

  function progressReporter(onProgress, kind) {
    var last = 0;
    return function (value, eta) {
      var v = Math.max(last, Math.min(0.995, Number(value) || 0));
      last = v;
      if (typeof onProgress !== 'function') return;
      var report = { progress: v, phase: V.phaseAt(v, kind) };
      if (typeof eta === 'number' && isFinite(eta) && eta >= 0) report.eta = eta;
      try { onProgress(report); } catch (e) { /* the page's view is not ours to break */ }
    };
  }

  function finalReport(onProgress, kind) {
    if (typeof onProgress !== 'function') return;
    try { onProgress({ progress: 1, phase: V.phaseAt(1, kind) }); } catch (e) { /* ignored */ }
  }

  function isSafariBrowser(ua) {
    ua = String(ua || '');
    return /webkit/i.test(ua) && !/chrome|chromium|crios|edg|opr|fxios/i.test(ua);
  }

  function postFormDataXhr(url, form, signal, report, kind) {
    return new Promise(function (resolve, reject) {
      checkSignal(signal);
      var xhr = new root.XMLHttpRequest();
      var settled = false;
      var onAbort = function () {
        if (settled) return;
        settled = true;
        try { xhr.abort(); } catch (e) { /* already done */ }
        reject(cancellation());
      };
      var finish = function (fn, value) {
        if (settled) return;
        settled = true;
        if (signal) signal.removeEventListener('abort', onAbort);
        fn(value);
      };
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      xhr.open('POST', url, true);
      if (xhr.upload) {
        xhr.upload.onprogress = function (e) {
          if (e.lengthComputable && e.total > 0) report(e.loaded / e.total * UPLOAD_PROGRESS);
        };
        xhr.upload.onloadend = function () { report(UPLOAD_PROGRESS); };
      }
      xhr.onload = function () {
        if (aborted(signal)) return finish(reject, cancellation());
        var status = xhr.status;
        var body = typeof xhr.responseText === 'string' ? xhr.responseText : '';
        if (status >= 200 && status <= 299) {
          var data;
          try { data = JSON.parse(body); } catch (e) { return finish(reject, new Error(noDataText(kind))); }
          report(0.96);
          return finish(resolve, data);
        }
        finish(reject, parseJsonError(body, status, false, kind));
      };
      xhr.onerror = function () { finish(reject, new Error(connectionText(kind))); };
      xhr.ontimeout = xhr.onerror;
      xhr.onabort = function () { finish(reject, cancellation()); };
      xhr.send(form);
    });
  }

  async function postFormDataFetch(url, form, signal, report, kind) {
    try {
      var response = await root.fetch(url, { method: 'POST', body: form, signal: signal });
      var body = await response.text();
      checkSignal(signal);
      if (!response.ok) throw parseJsonError(body, response.status, false, kind);
      var data;
      try { data = JSON.parse(body); } catch (e) { throw new Error(noDataText(kind)); }
      report(0.96);
      return data;
    } catch (err) {
      if (aborted(signal) || isAbort(err)) throw cancellation();
      if (err instanceof Error && /analysis|upload|master|connection|data/i.test(err.message)) throw err;
      if (err instanceof Error && err.fromService) throw err;
      throw new Error(connectionText(kind));
    }
  }

  function postFormData(url, form, signal, report, kind) {
    var ua = root.navigator && root.navigator.userAgent;
    return isSafariBrowser(ua) ? postFormDataFetch(url, form, signal, report, kind)
      : postFormDataXhr(url, form, signal, report, kind);
  }

  // JSON exchange; `failText` is what a request that never got an answer
  // tells the user.
  async function fetchJson(path, opts) {
    opts = opts || {};
    var init = { method: opts.method || 'POST', signal: opts.signal };
    if (opts.body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(opts.body);
    }
    var response, body;
    try {
      response = await root.fetch(svcUrl(path, opts.service), init);
      body = await response.text();
    } catch (err) {
      if (aborted(opts.signal) || isAbort(err)) throw cancellation();
      throw new Error(opts.failText || str('analysisFailedNetwork', FB.afn));
    }
    checkSignal(opts.signal);
    var data = null;
    try { data = body ? JSON.parse(body) : null; } catch (e) { data = null; }
    return { response: response, data: data };
  }

  async function fetchBlob(address, signal, failText) {
    var response, blob;
    try {
      response = await root.fetch(absoluteRailwayUrl(address), { method: 'GET', signal: signal });
      if (!response.ok) throw new Error(failText || str('masterFailed', FB.mf));
      blob = await response.blob();
    } catch (err) {
      if (aborted(signal) || isAbort(err)) throw cancellation();
      throw new Error(failText || str('masterFailed', FB.mf));
    }
    checkSignal(signal);
    return blob;
  }

  function errorOf(data, fallback) {
    return isObject(data) && typeof data.error === 'string' && data.error ? data.error : fallback;
  }

  // ---------------------------------------------------------------- analysis

  function fileKey(file) {
    return [file.name, file.size, file.lastModified].join(':');
  }

  async function railwayUpload(file, signal, report, onProgress) {
    var key = fileKey(file);
    if (uploadCache.has(key)) {
      finalReport(onProgress, 'analyze');
      return uploadCache.get(key);
    }
    var form = new FormData();
    form.append('file', file);
    form.append('mode', 'mix');
    var reply = await postFormData(svcUrl('/upload', true), form, signal, report, 'analyze');
    if (!isObject(reply)) throw new Error(str('analysisNoData', FB.and));
    uploadCache.set(key, reply);
    return reply;
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function buildAnalysis(profile, override) {
    var C = copy();
    var p = V.normaliseProfile(profile);
    var metrics = V.describeProfile(p);

    var seen = {};
    var issues = list(C && C.ISSUES).filter(function (issue) {
      try { return typeof issue.when === 'function' && !!issue.when(p); } catch (e) { return false; }
    }).filter(function (issue) {
      if (seen[issue.metric]) return false;
      seen[issue.metric] = true;
      return true;
    });
    issues = issues.map(function (issue, i) { return { issue: issue, i: i }; })
      .sort(function (a, b) { return (Number(b.issue.gain) || 0) - (Number(a.issue.gain) || 0) || a.i - b.i; })
      .slice(0, 4).map(function (x) { return x.issue; });

    var insights = issues.map(function (issue, i) {
      return {
        title: issue.title, subtitle: issue.subtitle, text: issue.advice, metric: issue.metric,
        severity: i === 0 ? 'main' : i === 1 ? 'medium' : 'low', gain: issue.gain, tips: issue.tips
      };
    });

    var readiness;
    if (typeof override === 'number' && isFinite(override) && override >= 0) {
      readiness = Math.round(override);
    } else {
      readiness = 92 - issues.reduce(function (sum, issue) { return sum + (Number(issue.gain) || 0); }, 0);
      if (p.loudness < -22) readiness -= 4;
    }
    readiness = Math.max(0, Math.min(100, Math.round(readiness)));

    var tier = null;
    list(C && C.READINESS).some(function (t) {
      if (t && Number(t.min) <= readiness) { tier = t; return true; }
      return false;
    });
    if (!tier) tier = { headline: 'A strong foundation, with room for a final polish.', recommendation: '', focus: '' };

    var loud = V.fmt(p.loudness);
    var highlights = [];
    metrics.forEach(function (m) {
      if (highlights.length >= 3 || GOOD_VALUES.indexOf(m.value) < 0) return;
      var line = null;
      if (m.label === 'Stereo') line = 'Stereo width feels open enough for a modern, release-ready master.';
      else if (m.label === 'Dynamics') {
        line = m.value === 'Open' ? 'Dynamics have room to breathe. Light bus glue can make the drop hit harder.'
          : 'Dynamics are consistent and controlled.';
      } else if (m.label === 'Loudness') line = 'Integrated loudness sits around ' + loud + ' LUFS, a solid starting point for mastering.';
      else if (m.label === 'Low end') line = 'The low end is controlled and supportive.';
      else if (m.label === 'Tone') line = 'Tonal balance is even across lows, mids and highs.';
      if (line) highlights.push(line);
    });
    if (!highlights.length) highlights.push('Integrated loudness sits around ' + loud + ' LUFS.');

    var tips = null;
    var withTips = insights.filter(function (x) { return !!x.tips; })[0];
    if (withTips && C && C.TIPS && Object.prototype.hasOwnProperty.call(C.TIPS, withTips.tips)) tips = C.TIPS[withTips.tips];

    return {
      readiness: readiness,
      summary: tier.headline,
      recommendation: tier.recommendation,
      focus: tier.focus,
      highlights: highlights,
      metrics: metrics,
      insights: insights,
      tips: tips,
      measured: p.measured,
      profile: {
        loudness: p.loudness, range: p.range, width: p.width, channels: p.channels,
        bassShare: p.bassShare, midShare: p.midShare, airShare: p.airShare, accent: p.accent
      }
    };
  }

  function requireFile(file) {
    if (!file || !(file.size > 0)) throw new Error(str('rejectUpload', 'Choose an audio file first.'));
  }

  async function processAnalyze(args) {
    var file = args.file;
    var signal = args.signal;
    requireFile(file);
    checkSignal(signal);
    var workflow = workflowId();
    trackPipe(workflow, 'upload', file.name);
    var report = progressReporter(args.onProgress, 'analyze');
    report(0);
    var reply = await railwayUpload(file, signal, report, args.onProgress);
    checkSignal(signal);
    var profile = V.profileFromRailway(reply);
    var override = V.num(reply.mixQuality, reply.score);
    var analysis = buildAnalysis(profile, override);
    var id = V.uuid();
    mergeSession(id, {
      objectKey: text(reply.file), trackTitle: file.name, previewUrl: '', masteredUrl: '', playbackUrl: '',
      downloadPageUrl: '', expiresAt: null, file: null, stripeSessionId: '', freeOrderId: '', email: ''
    });
    trackPipe(workflow, 'analyze', file.name);
    finalReport(args.onProgress, 'analyze');
    return {
      id: id, kind: 'analyze', demo: false, createdAt: new Date().toISOString(), name: file.name,
      settings: V.normalizeSettings(args.settings), analysis: analysis
    };
  }

  // ---------------------------------------------------------------- mastering

  async function processMaster(args) {
    var file = args.file;
    var signal = args.signal;
    var win = args.previewWindow;
    requireFile(file);
    if (!isObject(win) || !(Number(win.duration) > 0) || Number(win.duration) > 40 || !isFinite(Number(win.start)) ||
        win.start === null || win.start === '') {
      throw new Error(str('masterFailed', FB.mf));
    }
    checkSignal(signal);

    var workflow = workflowId();
    var started = Date.now();
    trackPipe(workflow, 'upload', file.name);
    var settings = V.normalizeSettings(args.settings);
    var preset = Object.prototype.hasOwnProperty.call(STYLE_TO_PRESET, settings.style) ? STYLE_TO_PRESET[settings.style] : 'STREAM';
    try {
      var report = progressReporter(args.onProgress, 'master');
      report(0);
      var form = new FormData();
      var target = Number(settings.target);
      form.append('file', file);
      form.append('stylePreset', preset);
      form.append('targetLufs', String(isFinite(target) ? target : -14));
      form.append('stereoEnhance', String(settings.width));
      form.append('lowEndControl', String(settings.low));
      form.append('clarityPresence', String(settings.clarity));
      form.append('trackTitle', file.name);
      var reply = await postFormData(svcUrl('/master', true), form, signal, report, 'master');
      checkSignal(signal);
      if (!isObject(reply) || (!reply.previewAfterMp3Url && !reply.previewAfterMp3)) throw new Error(str('masterFailed', FB.mf));
      report(0.97);
      var previewUrl = absoluteRailwayUrl(reply.previewAfterMp3Url || reply.previewAfterMp3);
      var audio = await fetchBlob(previewUrl, signal);

      var preview = Object.assign({ audio: audio }, V.resolvePreviewMetadata(win));
      var before = V.profileFromMasterAnalysis(reply.analysisBefore);
      var after = V.profileFromMasterAnalysis(reply.analysisAfter);
      var comparison = V.buildMasterComparison(settings, before, after, reply.analysisAfter);
      var C = copy();
      var masterName = 'Smart Master';
      var tags = [];
      var notes = [];
      if (C) {
        var beforeNorm = V.normaliseProfile(before);
        if (typeof C.masterName === 'function') masterName = C.masterName(settings);
        if (typeof C.masterTags === 'function') tags = C.masterTags(settings, beforeNorm);
        if (typeof C.loudnessNotes === 'function') notes = C.loudnessNotes(settings, beforeNorm);
      }

      var objectKey = text(reply.objectKey) || text(reply.object_key);
      var expiresAt = reply.expiresAt || reply.expires_at || null;
      var masteredUrl = text(reply.afterUrl) || text(reply.fullUrl) || absoluteRailwayUrl(reply.after);
      var id = V.uuid();
      mergeSession(id, {
        objectKey: objectKey, trackTitle: file.name, previewUrl: previewUrl, masteredUrl: masteredUrl,
        playbackUrl: '', expiresAt: expiresAt, file: file, stripeSessionId: '', freeOrderId: '', email: '',
        analysisBefore: reply.analysisBefore || null, analysisAfter: reply.analysisAfter || null,
        masteringInsights: reply.masteringInsights || null
      });
      if (!blank(workflow)) {
        var lufs = isObject(reply.analysisAfter) ? reply.analysisAfter.lufs : null;
        trackBeacon('/api/track/master-complete', {
          sessionId: workflow, objectKey: objectKey || null, trackName: file.name, masteringStyle: preset,
          processingTimeMs: Math.round(Date.now() - started),
          masterLufs: typeof lufs === 'number' && isFinite(lufs) ? lufs : null
        });
      }
      finalReport(args.onProgress, 'master');
      return {
        id: id, kind: 'master', demo: false, createdAt: new Date().toISOString(), name: file.name,
        settings: settings, preview: preview, masterName: masterName, tags: tags, loudnessNotes: notes,
        comparison: comparison
      };
    } catch (err) {
      if (!isAbort(err) && !blank(workflow)) {
        trackBeacon('/api/track/master-failed', {
          sessionId: workflow, trackName: file.name, errorLog: (err && err.message) || 'Mastering failed'
        });
      }
      throw err;
    }
  }

  // ---------------------------------------------------------------- payment

  function receiptFromPayment(p) {
    var free = p.free === true;
    var amount = free ? 0 : (typeof p.amount === 'number' && isFinite(p.amount) ? p.amount : MASTER_PRICE_USD);
    return {
      id: p.id || V.uuid(), resultId: p.resultId, test: false, amount: amount, currency: 'USD',
      charged: amount, free: free, code: p.code || ''
    };
  }

  function quoteFromValidate(data, fallbackCode) {
    var free = data.isFree === true;
    var cents = Number(data.finalCents);
    var amount = free ? 0 : (data.finalCents !== null && data.finalCents !== '' && isFinite(cents) ? cents / 100 : MASTER_PRICE_USD);
    var percent = Number(data.percentOff);
    var label;
    if (free) label = 'Free code applied \u00b7 $0.00';
    else if (percent > 0) label = 'Code applied \u00b7 ' + percent + '% off';
    else if (text(data.finalLabel)) label = 'Code applied \u00b7 ' + data.finalLabel;
    else label = 'Code applied';
    return { amount: amount, currency: 'USD', free: free, code: text(data.code) || fallbackCode, label: label };
  }

  async function validateCode(code, signal) {
    var invalid = str('invalidCode', 'Invalid discount code.');
    var r = await fetchJson('/api/discount/validate', { body: { code: code }, signal: signal, failText: invalid });
    if (!r.response.ok || !isObject(r.data) || r.data.valid !== true) throw new Error(errorOf(r.data, invalid));
    return r.data;
  }

  async function quote(args) {
    args = args || {};
    checkSignal(args.signal);
    var code = String(args.discountCode || '').trim();
    if (!code) return { amount: MASTER_PRICE_USD, currency: 'USD', free: false, code: '', label: '' };
    var data = await validateCode(code, args.signal);
    return quoteFromValidate(data, code.toUpperCase());
  }

  function requireCheckoutSession(resultId) {
    var rec = getSession(resultId);
    if (!rec || blank(rec.objectKey)) throw new Error(str('checkoutFailed', FB.cf));
    return rec;
  }

  function requirePaidSession(resultId) {
    var rec = requireCheckoutSession(resultId);
    if (blank(rec.freeOrderId) && blank(rec.stripeSessionId)) throw new Error(str('verifyFailed', FB.vf));
    return rec;
  }

  async function checkout(args) {
    args = args || {};
    var signal = args.signal;
    checkSignal(signal);
    var resultId = args.resultId;
    var rec = requireCheckoutSession(resultId);
    var failText = str('checkoutFailed', FB.cf);
    var code = String(args.discountCode || '').trim();

    if (code) {
      var valid = await validateCode(code, signal);
      if (valid.isFree === true) {
        var r = await fetchJson('/api/discount/redeem', {
          body: { code: text(valid.code) || code, objectKey: rec.objectKey }, signal: signal, failText: failText
        });
        if (!r.response.ok || !isObject(r.data) || r.data.ok !== true || blank(r.data.freeOrderId)) {
          throw new Error(errorOf(r.data, failText));
        }
        mergeSession(resultId, { freeOrderId: r.data.freeOrderId, stripeSessionId: '' });
        return receiptFromPayment({
          id: r.data.freeOrderId, resultId: resultId, free: true, code: text(r.data.code) || code.toUpperCase()
        });
      }
    }

    var body = { objectKey: rec.objectKey, trackTitle: rec.trackTitle || '', returnPath: '/master' };
    if (code) body.promoCode = code;
    var s = await fetchJson('/api/checkout/session', { body: body, signal: signal, failText: failText });
    var url = isObject(s.data) ? text(s.data.url).trim() : '';
    // The page navigates to this address, so only a web address will do.
    if (!s.response.ok || !isHttpAddress(url)) {
      if (isObject(s.data) && s.data.isFree === true) throw new Error(errorOf(s.data, FREE_NEEDS_CODE));
      throw new Error(errorOf(s.data, failText));
    }
    mergeSession(resultId, {
      stripeSessionId: text(s.data.sessionId), trackTitle: rec.trackTitle || '', objectKey: rec.objectKey
    });
    return { redirect: url };
  }

  async function verify(args) {
    args = args || {};
    var signal = args.signal;
    checkSignal(signal);
    var resultId = args.resultId;
    var rec = requireCheckoutSession(resultId);
    if (!blank(rec.freeOrderId)) {
      var free = receiptFromPayment({ id: rec.freeOrderId, resultId: resultId, free: true, code: '' });
      if (!blank(rec.email)) free.email = rec.email;
      return free;
    }
    var failText = str('verifyFailed', FB.vf);
    var param = text(config().checkoutReturnParam) || 'session_id';
    var q = isObject(args.query) ? args.query : {};
    var sessionId = text(q[param]).trim() || text(rec.stripeSessionId).trim();
    if (!sessionId) throw new Error(failText);
    var r = await fetchJson('/api/checkout/verify?' + query({ session_id: sessionId, object_key: rec.objectKey }), {
      method: 'GET', signal: signal, failText: failText
    });
    if (!r.response.ok || !isObject(r.data) || r.data.paid !== true) throw new Error(errorOf(r.data, failText));
    var verified = text(r.data.sessionId).trim() || sessionId;
    var email = typeof r.data.email === 'string' ? r.data.email.trim() : text(rec.email);
    mergeSession(resultId, { stripeSessionId: verified, email: email, freeOrderId: '' });
    var receipt = receiptFromPayment({ id: verified, resultId: resultId, amount: MASTER_PRICE_USD, free: false, code: '' });
    if (email) receipt.email = email;
    return receipt;
  }

  // ---------------------------------------------------------------- delivery

  function downloadPageKeys(address) {
    try {
      var u = new URL(address, siteUrl());
      return { key: u.searchParams.get('key') || '', exp: u.searchParams.get('exp') || '', sig: u.searchParams.get('sig') || '' };
    } catch (e) {
      return { key: '', exp: '', sig: '' };
    }
  }

  function orderFields(rec, into) {
    if (!blank(rec.freeOrderId)) into.freeOrderId = rec.freeOrderId;
    else if (!blank(rec.stripeSessionId)) into.stripeSessionId = rec.stripeSessionId;
    return into;
  }

  async function resolveSecurePlaybackUrl(resultId, rec, signal) {
    if (!blank(rec.downloadPageUrl)) {
      var k = downloadPageKeys(rec.downloadPageUrl);
      if (k.key && k.exp && k.sig) {
        var r = await fetchJson('/master/download-session?' + query(k), {
          method: 'GET', service: true, signal: signal, failText: DL_FAIL
        });
        // A reply that is not a JSON object (an error page behind a 200)
        // carries no address and is refused like any other.
        var data = isObject(r.data) ? r.data : {};
        var url = text(data.playbackUrl).trim();
        if (!r.response.ok || data.success === false || !url) throw new Error(errorOf(data, DL_FAIL));
        var fields = { playbackUrl: url };
        if (!blank(data.expiresAt)) fields.expiresAt = data.expiresAt;
        mergeSession(resultId, fields);
        return url;
      }
    }
    if (!blank(rec.playbackUrl)) return rec.playbackUrl.trim();
    throw new Error(DL_FAIL);
  }

  function withDownloadFlag(address) {
    try {
      var u = new URL(address);
      u.searchParams.set('download', '1');
      return u.toString();
    } catch (e) {
      return address + (address.indexOf('?') >= 0 ? '&' : '?') + 'download=1';
    }
  }

  async function isWave(blob) {
    try {
      var head = new Uint8Array(await blob.slice(0, 12).arrayBuffer());
      var tag = function (at) { return String.fromCharCode(head[at], head[at + 1], head[at + 2], head[at + 3]); };
      return head.length === 12 && tag(0) === 'RIFF' && tag(8) === 'WAVE';
    } catch (e) {
      return false;
    }
  }

  async function download(args) {
    args = args || {};
    var signal = args.signal;
    checkSignal(signal);
    var rec = requirePaidSession(args.resultId);
    var address = absoluteRailwayUrl(await resolveSecurePlaybackUrl(args.resultId, rec, signal));
    var path = '';
    try { path = new URL(address).pathname; } catch (e) { path = address.split('?')[0]; }
    var blob;
    if (/\/masters\/[^/]+$/.test(path)) blob = await fetchBlob(withDownloadFlag(address), signal);
    else blob = await fetchBlob(address, signal, DL_FAIL);
    // An error page or a cut body must not be handed over as the master.
    if (!(await isWave(blob))) throw new Error(DL_FAIL);
    checkSignal(signal);
    return blob;
  }

  async function email(args) {
    args = args || {};
    var signal = args.signal;
    checkSignal(signal);
    var rec = requirePaidSession(args.resultId);
    var to = String(args.email || '').trim();
    if (!to) throw new Error(str('emailInvalid', 'Enter a valid email address.'));
    var failText = str('emailFailed', 'Could not send email. Please try again.');
    var body = orderFields(rec, {
      email: to, objectKey: rec.objectKey, playbackUrl: text(rec.playbackUrl) || text(rec.masteredUrl) || '',
      expiresAt: rec.expiresAt || null, trackTitle: rec.trackTitle || ''
    });
    var r = await fetchJson('/master/deliver', { body: body, service: true, signal: signal, failText: failText });
    if (!r.response.ok || (isObject(r.data) && r.data.success === false)) throw new Error(errorOf(r.data, failText));
    var fields = { email: to };
    if (isObject(r.data)) {
      ['playbackUrl', 'downloadPageUrl', 'expiresAt'].forEach(function (k) {
        if (!blank(r.data[k])) fields[k] = r.data[k].trim();
      });
    }
    mergeSession(args.resultId, fields);
    return { sent: true, test: false, to: to };
  }

  // ---------------------------------------------------------------- contract

  async function process(args) {
    args = args || {};
    checkSignal(args.signal);
    if (args.kind === 'analyze') return processAnalyze(args);
    if (args.kind === 'master') return processMaster(args);
    throw new Error(str('analysisFailed', FB.af));
  }

  try {
    var doc = root.document;
    if (doc && typeof doc.addEventListener === 'function') {
      doc.addEventListener('kestrune:route', function (e) {
        trackPageView(e && e.detail && typeof e.detail.path === 'string' ? e.detail.path : '');
      });
    }
  } catch (e) { /* analytics never stop the page */ }

  root.KestruneBackend = {
    mode: 'live',
    process: process,
    quote: quote,
    checkout: checkout,
    verify: verify,
    download: download,
    email: email
  };
})(typeof window !== 'undefined' ? window : globalThis);
