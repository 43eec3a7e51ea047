/*
 * The page-side half of the plug-in's bridge.
 *
 * Runs after the site's base bundle and the service adapter, before the
 * site's app bundle. It carries native calls to the plug-in, copies the
 * page's files into the plug-in's import cache, lets the native upload
 * service carry the adapter's upload where the adapter uses the page's
 * fetch, saves each analysis into the host's project and restores the last
 * one, hands finished captures to the site, keeps the page on its one route
 * and starts the hand-over to the site's mastering page. It draws nothing;
 * the interface layer reads `KestrunePlugin` and three DOM events.
 */
(function (root) {
  'use strict';

  var doc = root.document;
  var PREFIX = '[kestrune-plugin] ';
  var DEFAULT_API = 'http://127.0.0.1:8765';
  var DEFAULT_SITE = 'https://kestrune.example';
  var CHUNK = 4 * 1024 * 1024;

  var juce = root.__JUCE__;
  if (!juce || !juce.backend) {
    try { root.console.log(PREFIX + 'JUCE backend saknas, bryggan inaktiv'); } catch (e) { /* no console */ }
    return;
  }

  var init = juce.initialisationData || {};
  function first(key) {
    var v = init[key];
    return Array.isArray(v) ? v[0] : v;
  }
  function text(v) { return typeof v === 'string' ? v : ''; }
  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function message(err) { return err && err.message ? err.message : String(err); }

  // The adapter strips trailing slashes from the same setting; both must
  // agree on what counts as a service address.
  var API = (text(first('kestruneApiBase')).trim() || DEFAULT_API).replace(/\/+$/, '');
  var VERSION = text(first('kestruneVersion'));
  // The site is a setting of the plug-in's, like its service: the site's
  // scripts, the interface layer and the report read it from the site
  // configuration, which the base bundle has frozen by now.
  var SITE = withoutUser(text(first('kestruneSiteBase')).trim()).replace(/\/+$/, '');
  if (SITE && isObject(root.KestruneConfig)) {
    var configured = {};
    Object.keys(root.KestruneConfig).forEach(function (k) { configured[k] = root.KestruneConfig[k]; });
    configured.siteUrl = SITE;
    root.KestruneConfig = Object.freeze(configured);
  }
  var INSTALL = text(first('kestruneInstallId'));

  var pending = new Map();
  var nextId = 1;
  var importIds = new WeakMap();
  var lastFile = null;
  var captureStatus = isObject(first('kestruneCaptureState')) ? first('kestruneCaptureState') : { state: 'standby' };
  var restored = null;
  var lastImport = isObject(first('kestruneLastImport')) ? first('kestruneLastImport') : null;
  var pendingCapture = first('kestrunePendingCapture');
  var hasPending = isObject(pendingCapture) && pendingCapture.ok === true && !!text(pendingCapture.id);
  // What this plug-in's page held when it was last loaded (a page loaded
  // again after its helper process was lost, or its window closed): the
  // ready screen, or a file, perhaps while it was being analysed. Empty in a
  // new instance, which shows the project's saved report.
  var pageInHand = isObject(first('kestrunePageInHand')) ? first('kestrunePageInHand') : null;
  var backInHand = pageInHand && pageInHand.view !== 'report' ? pageInHand : null;
  // Loaded in the page's head, before the body.
  var Panel = root.KestrunePluginPanel;
  var INTERRUPTED = Panel.INTERRUPTED;
  // The file or take in hand that such a page is bringing back, as the
  // interface layer shows it while its bytes are read and decoded again:
  // known from the plug-in before anything is read, so the page shows it from
  // its first frame. Null once it is loaded, has failed, or another file is
  // taken meanwhile.
  var comingBack = null;
  var handingBack = false;
  var AUDIO_GONE = 'The audio of this report is no longer on this computer, so it cannot be shown. Add your mix on the master page.';

  // ---------------------------------------------------------------- basics

  function log(line) {
    var t = String(line);
    try { root.console.log(PREFIX + t); } catch (e) { /* no console */ }
    try { native('kestrune_log', t); } catch (e) { /* logging never breaks the page */ }
  }

  // What a log line names of an address, as the plug-in's native lines do
  // (the same reading): host, port (also where the scheme implies it) and
  // path; never a user or password, which a configured site or service
  // address may carry, nor the query. An address without a scheme (a site
  // set without one) is read as the native side reads it, all of it being
  // what follows a scheme's "://": its user part goes too. Where an "@"
  // comes after the first "/", "?" or "#", whatever precedes the last "@"
  // may be password, so only what follows it is named, and nothing where a
  // "?" or "#" comes before that "@".
  function addressForLog(address) {
    var url = String(address == null ? '' : address);
    if (!url) return '';
    var cut = schemeEnd(url);
    var scheme = cut >= 0 ? url.slice(0, cut).toLowerCase() : '';
    var rest = cut >= 0 ? url.slice(cut + 3) : url;
    var end = rest.search(/[/?#]/);
    var lastAt = rest.lastIndexOf('@');
    if (end >= 0 && lastAt > end) {
      var beforeAt = rest.slice(0, lastAt);
      if (/[?#]/.test(beforeAt)) return '(address not named: its user part is unclear)';
      rest = rest.slice(lastAt + 1);
      end = rest.search(/[/?#]/);
    }
    var authority = end < 0 ? rest : rest.slice(0, end);
    authority = authority.slice(authority.lastIndexOf('@') + 1);
    var path = (end < 0 ? '' : rest.slice(end)).split('?')[0].split('#')[0];
    if (path.charAt(0) !== '/') path = '/' + path;
    var host = authority, port = '';
    if (authority.charAt(0) === '[') {
      var close = authority.indexOf(']');
      host = close >= 0 ? authority.slice(0, close + 1) : authority;
      port = close >= 0 && authority.charAt(close + 1) === ':' ? authority.slice(close + 2) : '';
    } else if (authority.indexOf(':') >= 0) {
      host = authority.slice(0, authority.lastIndexOf(':'));
      port = authority.slice(authority.lastIndexOf(':') + 1);
    }
    if (!port) port = scheme === 'https' ? '443' : scheme === 'http' ? '80' : '';
    return host.toLowerCase() + (port ? ':' + port : '') + path;
  }

  // Where an address's scheme ends: at its first ':', where what stands
  // before it can be a scheme's name and "//" follows; -1 for an address
  // without one ("host:8080/x", "user:secret@host"). A "://" further on
  // (in the query, say) is no scheme's.
  function schemeEnd(url) {
    var colon = url.indexOf(':');
    return colon > 0 && /^[A-Za-z][A-Za-z0-9+.-]*$/.test(url.slice(0, colon)) && url.substr(colon + 1, 2) === '//' ? colon : -1;
  }

  // The site's address without a user part: the master page opens at the
  // site itself (the launcher refuses an address with one, as a user part
  // may dress one host up as another), and no page or link shows it.
  function withoutUser(address) {
    var url = String(address == null ? '' : address);
    var cut = schemeEnd(url);
    var head = cut >= 0 ? url.slice(0, cut + 3) : '';
    var rest = cut >= 0 ? url.slice(cut + 3) : url;
    var end = rest.search(/[/?#]/);
    var authority = end < 0 ? rest : rest.slice(0, end);
    var at = authority.lastIndexOf('@');
    return at < 0 ? url : head + rest.slice(at + 1);
  }

  function native(name) {
    var params = Array.prototype.slice.call(arguments, 1);
    var id = nextId++;
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      try {
        juce.backend.emitEvent('__juce__invoke', { name: name, params: params, resultId: id });
      } catch (e) {
        // A call that cannot be sent is never answered; it stays open like an unanswered one.
      }
    });
  }

  function onComplete(data) {
    if (!data || !pending.has(data.promiseId)) return;
    var resolve = pending.get(data.promiseId);
    pending.delete(data.promiseId);
    resolve(data.result);
  }

  function listen(event, fn) {
    try { juce.backend.addEventListener(event, fn); } catch (e) { log('listener failed: ' + event); }
  }

  function el(id) { return doc.getElementById(id); }

  function showError(t) {
    var line = el('studio-error');
    if (line) line.textContent = t;
  }

  function raise(name, detail) {
    doc.dispatchEvent(new CustomEvent(name, { detail: detail }));
  }

  function abortError() {
    try { return new root.DOMException('Aborted', 'AbortError'); } catch (e) { /* older engines */ }
    var err = new Error('Aborted');
    err.name = 'AbortError';
    return err;
  }

  function delay(ms) { return new Promise(function (r) { root.setTimeout(r, ms); }); }

  async function waitFor(test, everyMs, maxMs) {
    var start = Date.now();
    for (;;) {
      var ok = false;
      try { ok = !!test(); } catch (e) { ok = false; }
      if (ok) return { ok: true, ms: Date.now() - start };
      if (Date.now() - start >= maxMs) return { ok: false, ms: Date.now() - start };
      await delay(everyMs);
    }
  }

  function originalLoaded() {
    var audio = root.KestruneAudio;
    var s = audio && typeof audio.getState === 'function' ? audio.getState() : null;
    return !!(s && s.sources && s.sources.original && s.sources.original.loaded);
  }

  function session() { return isObject(root.KestruneSession) ? root.KestruneSession : null; }
  function revision() { var s = session(); return s && typeof s.revision === 'number' ? s.revision : 0; }

  // ---------------------------------------------------------------- files

  // An engine that encodes bytes itself (WebKit does) skips the data address
  // FileReader builds and the copy cut from it: one large text fewer a chunk.
  var encodesItself = typeof Uint8Array.prototype.toBase64 === 'function';

  function readBase64(blob) {
    if (encodesItself && typeof blob.arrayBuffer === 'function') {
      return blob.arrayBuffer().then(function (bytes) {
        return new Uint8Array(bytes).toBase64();
      }, function () {
        throw new Error('Import failed while copying');
      });
    }
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var url = String(reader.result || '');
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = function () { reject(new Error('Import failed while copying')); };
      reader.readAsDataURL(blob);
    });
  }

  // The Base64 of the chunk at `at`, or null past the end. A read whose chunk
  // is never sent (the import failed before it) fails unheard.
  function readAhead(file, at) {
    if (at >= file.size) return null;
    var read = readBase64(file.slice(at, Math.min(file.size, at + CHUNK)));
    read.catch(function () { /* seen by the loop when it gets there */ });
    return read;
  }

  async function importViaChunks(file) {
    var started = Date.now();
    var begun = await native('kestrune_importBegin', file.name, file.size, file.type || 'application/octet-stream');
    if (!isObject(begun) || !text(begun.id)) {
      throw new Error(isObject(begun) && text(begun.error) ? begun.error : 'Import failed');
    }
    var id = begun.id;
    // The next chunk is read while the previous one travels; the natives
    // still get one chunk at a time, in order.
    var next = readAhead(file, 0);
    for (var at = 0; at < file.size; at += CHUNK) {
      var piece = await next;
      next = readAhead(file, at + CHUNK);
      var wrote = await native('kestrune_importChunk', id, piece);
      if (!isObject(wrote) || !wrote.ok) throw new Error('Import failed while copying');
    }
    var ended = await native('kestrune_importEnd', id);
    if (!isObject(ended) || !ended.ok) {
      throw new Error(isObject(ended) && text(ended.error) ? ended.error : 'Import failed');
    }
    log('import via chunks: ' + file.name + ' ' + file.size + ' bytes ' + (Date.now() - started) + ' ms');
    return id;
  }

  function ensureImported(file) {
    var known = importIds.get(file);
    if (known) return known;
    var p = importViaChunks(file);
    importIds.set(file, p);
    p.catch(function () { if (importIds.get(file) === p) importIds.delete(file); });
    return p;
  }

  async function fileFromImport(id, name, type) {
    var response = await origFetch('/import/' + encodeURIComponent(id));
    if (!response.ok) throw new Error('import fetch ' + response.status);
    var blob = await response.blob();
    var file = new File([blob], name, { type: type || blob.type });
    importIds.set(file, Promise.resolve(id));
    return file;
  }

  // The page reads a file itself for its analysis, through the browser
  // view, and WebKitGTK's GStreamer (Debian 12's) has no CAF reader: a CAF
  // is turned down in words that name what is read, whichever way it came.
  // Known by its content (every CAF begins with "caff"), never by its name.
  var CAF_REFUSED = 'Kestrune Analysis can\u2019t read CAF files. Choose a WAV, FLAC, MP3 or AIFF file.';
  function isCaf(file) {
    return file.slice(0, 4).arrayBuffer().then(function (bytes) {
      var head = new Uint8Array(bytes);
      return head.length === 4 && head[0] === 0x63 && head[1] === 0x61 && head[2] === 0x66 && head[3] === 0x66;
    }, function () {
      return false;
    });
  }

  // A file from the page itself (a drop, the site's file input): to the
  // site unless it is a kind the page cannot read.
  function offerFile(file) {
    return isCaf(file).then(function (caf) {
      if (!caf) return handToSite(file);
      showError(CAF_REFUSED);
      log('refused ' + file.name + ': ' + CAF_REFUSED);
      return false;
    });
  }

  // Set while this bridge itself puts a file into the site's controls.
  var givingSite = false;
  // The file last given to the site, until the site has read it or said why
  // it cannot.
  var awaitingRead = null;

  // The site says why it will not take a file (empty, not audio it can
  // read, too long) only on its error line; the log says it too, once for
  // each file given to it. An error once the file is read (an analysis that
  // failed, say) is no refusal of the file.
  function installRefusals() {
    var panel = el('studio-panel');
    if (!panel) return;
    new MutationObserver(function () {
      var record = awaitingRead;
      if (!record) return;
      var s = session();
      var read = originalLoaded() && s && s.file && s.file.name === record.name && s.file.size === record.size;
      if (read) { awaitingRead = null; return; }
      var line = el('studio-error');
      var said = line ? line.textContent.trim() : '';
      if (!said) return;
      awaitingRead = null;
      log('refused ' + record.name + ': ' + said);
    }).observe(panel, { childList: true, characterData: true, subtree: true });
  }

  function handToSite(file, extra) {
    var input = el('original-file');
    if (!input) return false;
    var fields = isObject(extra) ? extra : {};
    var record = { name: file.name, size: file.size, source: 'file' };
    Object.keys(fields).forEach(function (k) { record[k] = fields[k]; });
    lastFile = record;
    awaitingRead = record;
    if (!handingBack) comingBack = null;
    ensureImported(file).then(function (id) {
      if (lastFile !== record) return;
      record.id = id;
      // A new file is what the person has in hand from now on; a report's
      // own audio, taken back with it, is not.
      if (record.source !== 'restore') tell({ view: 'file', file: record });
    }, function (err) { log('import error: ' + message(err)); });
    raise('kestrune-plugin:file', lastFile);
    try {
      var dt = new DataTransfer();
      dt.items.add(file);
      input.files = dt.files;
    } catch (err) {
      log('input.files assignment failed: ' + message(err));
      var zone = doc.querySelector('[data-drop="original"]');
      if (!zone) return false;
      var drop = new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
      try { drop.dataTransfer.items.add(file); } catch (e) { /* the zone reads what it can */ }
      givingSite = true;
      try { zone.dispatchEvent(drop); } finally { givingSite = false; }
      return true;
    }
    givingSite = true;
    try { input.dispatchEvent(new Event('change', { bubbles: true })); } finally { givingSite = false; }
    return true;
  }

  async function pickFile() {
    var answer = await native('kestrune_pickFile');
    if (!isObject(answer) || answer.cancelled) {
      log('pickFile: ' + (isObject(answer) ? 'cancelled' : 'no answer'));
      return null;
    }
    if (text(answer.error)) {
      // Said in place of whatever the line said before (a path typed into the
      // chooser that names no file, a file too large).
      showError(answer.error);
      log('pickFile: not taken: ' + answer.error);
      return null;
    }
    var file = await fileFromImport(answer.id, text(answer.name) || 'audio', text(answer.mime));
    if (await isCaf(file)) {
      showError(CAF_REFUSED);
      log('pickFile: not taken: ' + CAF_REFUSED);
      return null;
    }
    log('pickFile: ' + file.name + ' ' + file.size + ' bytes id=' + answer.id);
    handToSite(file);
    return file;
  }

  // ---------------------------------------------------------------- captures

  function setCaptureStatus(status) {
    var copy = {};
    if (isObject(status)) Object.keys(status).forEach(function (k) { copy[k] = status[k]; });
    if (!text(copy.state)) copy.state = 'standby';
    captureStatus = copy;
    raise('kestrune-plugin:capture', copy);
  }

  async function captureArm() {
    var answer = await native('kestrune_captureArm');
    if (!isObject(answer) || !answer.ok) {
      showError(isObject(answer) && text(answer.error) ? answer.error : 'Could not start capture.');
      return false;
    }
    showError('');
    log('capture armed');
    setCaptureStatus(answer);
    return true;
  }

  async function captureCancel() {
    var answer = await native('kestrune_captureCancel');
    log('capture cancelled by user');
    setCaptureStatus(isObject(answer) ? answer : { state: 'standby' });
  }

  async function useCapturedFile(result) {
    var started = Date.now();
    log('capture done: ' + result.name + ' ' + result.seconds + ' s ' + result.sampleRate + ' Hz ' +
      result.channels + ' ch ' + result.size + ' bytes id=' + result.id + (result.limitReached ? ' [limit reached]' : ''));
    try {
      var file = await fileFromImport(result.id, text(result.name) || 'capture.wav', text(result.mime) || 'audio/wav');
      var taken = handToSite(file, {
        source: 'capture', seconds: result.seconds, sampleRate: result.sampleRate,
        channels: result.channels, limitReached: !!result.limitReached
      });
      if (!taken) throw new Error('the page has no file input');
      var loaded = await waitFor(originalLoaded, 200, 90000);
      log('capture handed to site: loaded=' + (loaded.ok ? 'OK' : 'TIMEOUT') + ' ' + (Date.now() - started) + ' ms');
      if (!loaded.ok) showError('Could not load the captured audio. Please try again.');
    } catch (err) {
      log('capture hand-off failed: ' + message(err));
      showError('Could not load the captured audio. Please try again.');
    }
  }

  // ---------------------------------------------------------------- fetch hook

  var origFetch = root.fetch ? root.fetch.bind(root) : null;

  function addressOf(input) {
    if (typeof input === 'string') return input;
    if (input && typeof input.url === 'string') return input.url;
    return String(input);
  }

  // Only addresses on the service itself count: `API` followed by a path,
  // a query or nothing, never a longer host name that merely starts alike.
  function underApi(address) {
    if (address.indexOf(API) !== 0) return false;
    var next = address.charAt(API.length);
    return next === '' || next === '/' || next === '?' || next === '#';
  }

  async function nativeUpload(form, signal) {
    var file = form.get('file');
    if (!(file instanceof Blob)) throw new TypeError('No file in upload');
    var id = await ensureImported(file);
    if (signal && signal.aborted) throw abortError();
    var started = Date.now();
    var answer = await new Promise(function (resolve, reject) {
      var onAbort = function () {
        native('kestrune_cancelUpload');
        reject(abortError());
      };
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      native('kestrune_upload', id).then(function (a) {
        if (signal) signal.removeEventListener('abort', onAbort);
        resolve(a);
      });
    });
    var a = isObject(answer) ? answer : { status: 0 };
    log('upload result status=' + a.status + ' upload=' + a.uploadSeconds + ' s total=' + a.totalSeconds +
      ' s roundtrip=' + (Date.now() - started) + ' ms');
    if (!a.status) throw new TypeError(text(a.error) || 'Network error');
    try {
      var d = JSON.parse(text(a.body));
      if (isObject(d)) {
        log('server: lufs=' + d.lufs + ' dynamicRange=' + d.dynamicRange + ' stereoWidth=' + d.stereoWidth +
          ' bassWeight=' + d.bassWeight + ' brightness=' + d.brightness + ' energy=' + d.energy +
          ' mixQuality=' + d.mixQuality + ' score=' + d.score);
      }
    } catch (e) { /* not JSON: the adapter reports it */ }
    return serviceResponse(a.status, text(a.body));
  }

  // The service's answer as the page's fetch would have given it. A page
  // Response cannot carry a body with 204, 205 or 304, nor any status outside
  // 200 to 599: those bodies are left out, and a status the page cannot
  // represent arrives as 502, an invalid answer from the service, so the
  // adapter reads it as the failed answer it is and keeps the service's words.
  var NO_BODY = [204, 205, 304];
  function serviceResponse(status, body) {
    var shown = status >= 200 && status <= 599 ? status : 502;
    return new Response(NO_BODY.indexOf(shown) >= 0 ? null : body,
      { status: shown, headers: { 'Content-Type': 'application/json' } });
  }

  function hookedFetch(input, options) {
    var address = addressOf(input);
    if (!underApi(address)) return origFetch(input, options);
    var path = address.slice(API.length);
    var body = options && options.body;
    if (path.indexOf('/upload') === 0 && typeof FormData !== 'undefined' && body instanceof FormData) {
      return nativeUpload(body, options && options.signal);
    }
    log('unexpected Railway fetch blocked: ' + path);
    return Promise.reject(new TypeError('Not supported in plugin'));
  }

  // ---------------------------------------------------------------- results

  function describe(result) {
    var a = isObject(result.analysis) ? result.analysis : {};
    var parts = ['readiness=' + a.readiness];
    (Array.isArray(a.metrics) ? a.metrics : []).forEach(function (m) {
      if (isObject(m)) parts.push(m.label + '=' + m.value + ' (' + m.detail + ')');
    });
    (Array.isArray(a.insights) ? a.insights : []).forEach(function (i) {
      if (isObject(i)) parts.push('insight ' + i.title + ' +' + i.gain);
    });
    if (a.summary) parts.push('summary ' + a.summary);
    return parts.join('; ');
  }

  function installSaver() {
    var backend = root.KestruneBackend;
    if (!backend || typeof backend.process !== 'function') {
      log('WARNING: window.KestruneBackend saknas, är backend.js laddad före bryggan?');
      return;
    }
    var original = backend.process;
    backend.process = async function (args) {
      var result = await original.apply(backend, arguments);
      if (isObject(args) && args.kind === 'analyze' && isObject(result)) {
        log('analysis: ' + describe(result));
        saveOnceShown(result, args);
      }
      return result;
    };
  }

  // The service's answer is only half the analysis: the page still finishes
  // its view before it shows the report, and Cancel works until then. So a
  // result is saved once the site has taken it as its report, and never when
  // its run was cancelled (or a new file replaced it) first; else a cancelled
  // analysis would come back as a finished report after a reload or in the
  // reopened project.
  function saveOnceShown(result, args) {
    var signal = args.signal;
    var file = args.file;
    var settled = false;
    var observer = null;
    function finish(line) {
      if (settled) return false;
      settled = true;
      if (observer) observer.disconnect();
      if (signal) signal.removeEventListener('abort', onAbort);
      if (line) log(line);
      return true;
    }
    function onAbort() { finish('analysis cancelled: result not saved'); }
    function shown() {
      var s = session();
      var held = s && isObject(s.results) ? s.results.analyze : null;
      return isObject(held) && held.id === result.id;
    }
    var since = Date.now();
    var later = 0;
    function look() {
      if (settled) return;
      root.clearTimeout(later);
      if (signal && signal.aborted) { onAbort(); return; }
      var step = doc.body.getAttribute('data-step');
      if (step === 'results' && !shown()) {
        // On the report before the result is stored (or on the previous
        // report still): the storing changes no attribute, so it is looked
        // for, for a while.
        if (Date.now() - since > 10000) finish('analysis not shown: result not saved');
        else later = root.setTimeout(look, 100);
        return;
      }
      if (step === 'results') {
        if (!finish('')) return;
        var known = file && importIds.has(file) ? importIds.get(file) : Promise.resolve('');
        // Saved without holding up the report: the copy into the cache may
        // still be running, and its id is what lets the report find its audio.
        known.catch(function () { return ''; }).then(function (id) {
          native('kestrune_saveResult', JSON.stringify(result), text(result.name), text(id));
        });
      } else if (step !== 'processing') {
        finish('analysis not shown: result not saved');
      }
    }
    if (signal && signal.aborted) { onAbort(); return; }
    if (signal) signal.addEventListener('abort', onAbort);
    observer = new MutationObserver(look);
    observer.observe(doc.body, { attributes: true, attributeFilter: ['data-step'] });
    // The step may be the report already when the answer comes.
    look();
  }

  function copyResult(result, rev) {
    var c = JSON.parse(JSON.stringify(result));
    c.sourceRevision = rev;
    return c;
  }

  async function restoreWithAudio() {
    var result = restored;
    var started = Date.now();
    log('saved result found: ' + text(result.name) + ' readiness=' + (isObject(result.analysis) ? result.analysis.readiness : ''));
    doc.body.classList.add('kp-restoring');
    var before = revision();
    var audio = false;
    try {
      log('audio reload started: ' + text(result.name));
      var file = await fileFromImport(lastImport.id, text(lastImport.name) || text(result.name) || 'audio', text(lastImport.mime));
      if (!handToSite(file, { source: 'restore' })) throw new Error('the page has no file input');
      var loaded = await waitFor(originalLoaded, 200, 90000);
      log('audio loaded: ' + (loaded.ok ? 'OK' : 'TIMEOUT') + ' ' + loaded.ms + ' ms');
      if (loaded.ok) {
        var done = await waitFor(function () {
          var b = el('continue-flow');
          return revision() > before && b && !b.hidden;
        }, 150, 30000);
        log('site finished with file: ' + (done.ok ? 'OK' : 'TIMEOUT') + ' revision=' + revision() + ' ' + done.ms + ' ms');
        audio = done.ok;
      }
    } catch (err) {
      log('audio reload failed: ' + message(err));
    }
    try {
      for (var attempt = 1; attempt <= 8; attempt++) {
        var s = session();
        if (!s) { await delay(400); continue; }
        s.results = isObject(s.results) ? s.results : {};
        s.results.analyze = copyResult(result, revision());
        root.dispatchEvent(new PopStateEvent('popstate', { state: root.history.state }));
        await delay(400);
        var now = session();
        var step = doc.body.getAttribute('data-step');
        var sticks = step === 'results' && now && now.results && now.results.analyze &&
          now.results.analyze.sourceRevision === revision();
        if (sticks) {
          log('saved result restored (attempt ' + attempt + ', audio ' + (audio ? 'on' : 'off') + ', step ' + step +
            ', revision ' + revision() + ', ' + (Date.now() - started) + ' ms)');
          return;
        }
        log('restore attempt ' + attempt + ' step=' + step + ' revision=' + revision() + ', retrying');
      }
      log('saved result NOT restored after 8 attempts');
    } finally {
      doc.body.classList.remove('kp-restoring');
      startTelling();
    }
  }

  function restoreWithoutAudio() {
    var result = restored;
    var held;
    try {
      Object.defineProperty(root, 'KestruneSession', {
        configurable: true,
        enumerable: true,
        get: function () { return held; },
        set: function (value) {
          held = value;
          try {
            if (isObject(value)) {
              value.results = isObject(value.results) ? value.results : {};
              value.results.analyze = copyResult(result, typeof value.revision === 'number' ? value.revision : 0);
            }
            log('restored saved analysis: ' + text(result.name));
          } catch (err) {
            log('restore failed: ' + message(err));
          }
          Object.defineProperty(root, 'KestruneSession', { configurable: true, enumerable: true, writable: true, value: value });
        }
      });
    } catch (err) {
      log('restore failed: ' + message(err));
    }
  }

  // ---------------------------------------------------------------- in hand

  // What the person has in hand is told to the plug-in as it changes, so
  // that a page loaded again comes back there. The report is told by the
  // plug-in itself once it is saved; the page tells the rest, once whatever
  // it was loaded to show (a report, a file taken back, a finished take) is
  // shown, so that a page lost again meanwhile still comes back to that.
  var telling = false;
  var told = '';

  function tell(state) {
    var sig = JSON.stringify(state);
    if (sig === told) return;
    told = sig;
    var f = state.file;
    log('in hand: ' + state.view + (f ? ' ' + f.name + ' id=' + f.id : ''));
    native('kestrune_holdPage', state);
  }

  function reading() { return !!doc.querySelector('#upload-stage .upload-button.reading'); }

  function inHand() {
    var step = doc.body.getAttribute('data-step');
    if (step === 'results' || doc.body.classList.contains('kp-restoring')) return null;
    var s = session();
    var held = s && s.file ? s.file : null;
    var record = held && lastFile && text(lastFile.id) && lastFile.name === held.name && lastFile.size === held.size ? lastFile : null;
    if (step === 'processing') return record ? { view: 'analyzing', file: record } : null;
    if (reading()) return null;
    if (record) return { view: 'file', file: record };
    return held ? null : { view: 'ready' };
  }

  function lookInHand() {
    var step = doc.body.getAttribute('data-step');
    if (step === 'processing' && lastFile && lastFile.interrupted) {
      delete lastFile.notice;
      delete lastFile.interrupted;
    }
    // The report is the plug-in's to tell; what follows it is always told.
    if (step === 'results') told = '';
    if (!telling) return;
    var state = inHand();
    if (state) tell(state);
  }

  function startTelling() {
    if (telling) return;
    telling = true;
    lookInHand();
  }

  function installInHand() {
    new MutationObserver(lookInHand).observe(doc.body, { attributes: true, attributeFilter: ['data-step', 'class'] });
    doc.addEventListener('kestrune-plugin:file', lookInHand);
    // Nothing tells when the site is done reading a file or has let it go.
    root.setInterval(lookInHand, 400);
    if (backInHand && backInHand.view !== 'ready' && !hasPending) {
      // Shown at once and read at once: the site takes the file only once it
      // has laid out its first page, which on a busy machine is seconds later.
      var bytes = startTakingBack(backInHand);
      doc.addEventListener('kestrune:route', function () { takeBack(backInHand, bytes); }, { once: true });
    } else if (!restored && !hasPending) {
      startTelling();
    }
  }

  var wasInterrupted = Panel.wasInterrupted;

  // What the page shows of the file coming back, and the reading of its
  // bytes, started before the site is ready to take them.
  function startTakingBack(held) {
    var f = isObject(held.file) ? held.file : {};
    comingBack = Panel.fileComingBack(held);
    var bytes = fileFromImport(text(f.id), text(f.name) || 'audio', text(f.mime));
    // Its failure is said once the site is there to be given the file.
    bytes.catch(function () { /* taken up by takeBack */ });
    return bytes;
  }

  // The file the person had in hand when the page was lost, given back to
  // the site as it was given the first time; an analysis that was running is
  // said to have been interrupted.
  async function takeBack(held, bytes) {
    var f = isObject(held.file) ? held.file : {};
    var interrupted = wasInterrupted(held);
    var started = Date.now();
    var shown = comingBack;
    log('page loaded again with ' + text(f.name) + (interrupted ? ' (its analysis interrupted)' : '') + ' id=' + text(f.id));
    try {
      var file = await bytes;
      // Another file taken while this one was read stands.
      if (comingBack !== shown) return;
      var extra = { source: text(f.source) || 'file' };
      if (extra.source === 'capture') {
        extra.seconds = f.seconds;
        extra.sampleRate = f.sampleRate;
        extra.channels = f.channels;
        extra.limitReached = !!f.limitReached;
      }
      if (interrupted) {
        extra.notice = INTERRUPTED;
        extra.interrupted = true;
      }
      handingBack = true;
      var handed;
      try { handed = handToSite(file, extra); } finally { handingBack = false; }
      if (!handed) throw new Error('the page has no file input');
      var loaded = await waitFor(originalLoaded, 200, 90000);
      log('taken back: loaded=' + (loaded.ok ? 'OK' : 'TIMEOUT') + ' ' + (Date.now() - started) + ' ms');
      if (!loaded.ok && comingBack === shown) showError('Could not load the audio again. Please choose it once more.');
    } catch (err) {
      log('take back failed: ' + message(err));
      if (comingBack === shown) showError('Could not load the audio again. Please choose it once more.');
    } finally {
      if (comingBack === shown) comingBack = null;
      startTelling();
    }
  }

  function installRestore() {
    var saved = text(first('kestruneLastResult'));
    if (saved) {
      try {
        var parsed = JSON.parse(saved);
        restored = isObject(parsed) ? parsed : null;
      } catch (err) {
        log('could not parse saved result: ' + message(err));
      }
    }
    if (isObject(pendingCapture) && pendingCapture.ok === true) {
      if (restored) log('pending capture found, skipping restore of previous result');
      restored = null;
    }
    if (restored && backInHand) {
      log('page loaded again on ' + (backInHand.view === 'ready' ? 'the ready screen' : 'a file in hand') +
        ', skipping restore of previous result');
      restored = null;
    }
    if (!restored) return;
    if (lastImport && lastImport.available && text(lastImport.id)) {
      doc.addEventListener('kestrune:route', function () { restoreWithAudio(); }, { once: true });
    } else {
      restoreWithoutAudio();
      doc.addEventListener('kestrune:route', function () {
        waitFor(function () { return doc.body.getAttribute('data-step') === 'results'; }, 150, 10000).then(startTelling);
      }, { once: true });
    }
  }

  // ---------------------------------------------------------------- listeners

  function carriesFile(e) {
    var dt = e.dataTransfer;
    if (!dt) return false;
    if (dt.files && dt.files.length) return true;
    return Array.prototype.indexOf.call(dt.types || [], 'Files') >= 0;
  }

  function installFileListeners() {
    var early = function (file) {
      if (file && !importIds.has(file)) ensureImported(file).catch(function (err) { log('import error: ' + message(err)); });
    };
    // A file put into the site's own input or dropped on its own zone by
    // anything but this bridge takes the bridge's road before the site sees it.
    doc.addEventListener('change', function (e) {
      var t = e.target;
      if (!t || t.id !== 'original-file' || !t.files || !t.files[0]) return;
      var file = t.files[0];
      if (givingSite) { early(file); return; }
      e.stopImmediatePropagation();
      t.value = '';
      offerFile(file);
    }, true);
    doc.addEventListener('drop', function (e) {
      var file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (!file) return;
      var zone = e.target && e.target.closest ? e.target.closest('[data-drop="original"]') : null;
      if (givingSite || !zone) { early(file); return; }
      e.preventDefault();
      e.stopPropagation();
      zone.removeAttribute('data-dragging');
      doc.body.classList.remove('kp-dragging');
      log('drop: ' + file.name + ' ' + file.size + ' bytes');
      offerFile(file);
    }, true);

    doc.addEventListener('dragover', function (e) {
      if (!carriesFile(e)) return;
      e.preventDefault();
      doc.body.classList.add('kp-dragging');
    });
    doc.addEventListener('dragleave', function (e) {
      if (!e.relatedTarget) doc.body.classList.remove('kp-dragging');
    });
    doc.addEventListener('drop', function (e) {
      doc.body.classList.remove('kp-dragging');
      var file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (!file) return;
      if (e.target && e.target.closest && e.target.closest('[data-drop="original"]')) return;
      e.preventDefault();
      if (doc.body.getAttribute('data-step') === 'processing') return;
      log('drop: ' + file.name + ' ' + file.size + ' bytes');
      offerFile(file);
    });

    doc.addEventListener('click', function (e) {
      var t = e.target;
      if (!t || !t.closest) return;
      if (!t.closest('label.file-label') && !t.closest('#original-file')) return;
      e.preventDefault();
      e.stopPropagation();
      pickFile().catch(function (err) { log('pickFile error: ' + message(err)); });
    }, true);
  }

  function installLinkGuard() {
    doc.addEventListener('click', function (e) {
      var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
      if (!a) return;
      var href = a.getAttribute('href') || '';
      if (/^https?:/i.test(href)) {
        e.preventDefault();
        e.stopPropagation();
        native('kestrune_openExternal', href);
      } else if (href.charAt(0) === '/' && href !== '/analyze') {
        e.preventDefault();
        e.stopPropagation();
        log('internal link blocked: ' + href);
      }
    }, true);
  }

  function installCaptureListeners() {
    listen('kestruneCaptureStatus', function (status) { setCaptureStatus(status); });
    listen('kestruneCaptureDone', function (result) {
      setCaptureStatus({ state: 'standby' });
      if (isObject(result) && result.ok) {
        useCapturedFile(result);
        return;
      }
      var error = isObject(result) && text(result.error) ? result.error : 'Capture failed.';
      log('capture failed: ' + error);
      showError(error);
      raise('kestrune-plugin:capture-failed', { error: error });
    });
    if (hasPending) {
      doc.addEventListener('kestrune:route', function () {
        useCapturedFile(pendingCapture).then(startTelling);
      }, { once: true });
    }
  }

  // Said right under Master Now, where the person is looking, not in the
  // page's error line at the foot of the report. The report drawn again
  // takes the line with it.
  function sayBesideMasterNow(t) {
    var button = el('master-same-track');
    var line = el('kp-master-said');
    if (!button || !button.parentNode) return;
    if (!line) {
      if (!t) return;
      line = doc.createElement('p');
      line.id = 'kp-master-said';
      line.className = 'kp-warn';
      line.setAttribute('role', 'status');
    }
    if (line.previousSibling !== button) button.parentNode.insertBefore(line, button.nextSibling);
    line.textContent = t;
    line.hidden = !t;
  }

  // Why the system did not open the master page, as the native side answers.
  var NOT_OPENED = {
    refused: 'The master page could not be opened: the site address the plug-in is set to is not a web address it may open.',
    notStarted: 'The master page could not be opened: no program to open web pages was found on this computer.'
  };

  async function openMastering() {
    var cfg = root.KestruneConfig;
    var site = withoutUser(text(cfg && cfg.siteUrl).trim()) || DEFAULT_SITE;
    if (site.charAt(site.length - 1) === '/') site = site.slice(0, -1);
    var url = site + '/master?from=plugin';
    var revealed = false;
    if (lastFile && text(lastFile.id)) {
      try {
        var r = await native('kestrune_revealImport', lastFile.id);
        revealed = isObject(r) && r.ok === true;
      } catch (e) { revealed = false; }
    }
    var answer = await native('kestrune_openExternal', url);
    var opened = isObject(answer) && answer.ok === true;
    if (!opened) {
      var why = isObject(answer) && text(answer.error) ? answer.error : 'refused';
      log('master now: not opened ' + addressForLog(url) + ' (' + why + ') revealed=' + revealed);
      sayBesideMasterNow(NOT_OPENED[why] || NOT_OPENED.refused);
      return { url: url, revealed: revealed, opened: false };
    }
    log('master now: opened ' + addressForLog(url) + ' revealed=' + revealed + ' file=' + (lastFile ? lastFile.name : ''));
    // A report restored without its audio (moved, deleted, the cache
    // cleared) still opens the master page, and says why no file is shown.
    sayBesideMasterNow(revealed ? '' : AUDIO_GONE);
    return { url: url, revealed: revealed, opened: true };
  }

  function probeWorker() {
    try {
      var w = new Worker('/assets/engine/blur-worker.js');
      var done = false;
      var timer = root.setTimeout(function () {
        if (done) return;
        done = true;
        log('worker probe: no answer in 3 s');
        w.terminate();
      }, 3000);
      w.onmessage = function () {
        if (done) return;
        done = true;
        root.clearTimeout(timer);
        log('worker probe: OK (Worker runs on juce:// scheme)');
        w.terminate();
      };
      w.onerror = function (e) {
        if (done) return;
        done = true;
        root.clearTimeout(timer);
        log('worker probe: ERROR ' + (e && e.message ? e.message : 'unknown'));
      };
      w.postMessage({ id: 0, width: 2, height: 2, sigma: 1, buffer: new ArrayBuffer(16) });
    } catch (err) {
      log('worker probe: EXCEPTION ' + message(err));
    }
  }

  function features() {
    var webgl = false;
    try {
      var c = doc.createElement('canvas');
      webgl = !!(c.getContext('webgl') || c.getContext('experimental-webgl'));
    } catch (e) { webgl = false; }
    var storage = 'blocked';
    try {
      root.localStorage.setItem('kestrune-probe', '1');
      root.localStorage.removeItem('kestrune-probe');
      storage = 'ok';
    } catch (e) { storage = 'blocked'; }
    return 'features: webgl=' + webgl + ' worker=' + typeof root.Worker + ' offscreen=' + typeof root.OffscreenCanvas +
      ' localStorage=' + storage;
  }

  // ---------------------------------------------------------------- start

  listen('__juce__complete', onComplete);
  listen('kestruneUploadProgress', (function () {
    var shown = -1;
    return function (p) {
      if (!isObject(p) || !p.total) return;
      var pct = Math.floor(100 * p.sent / p.total / 10) * 10;
      if (pct === shown) return;
      shown = pct;
      log('upload ' + pct + '% (' + p.sent + '/' + p.total + ')');
    };
  })());

  root.addEventListener('error', function (e) { log('js error: ' + (e && e.message)); });
  root.addEventListener('unhandledrejection', function (e) {
    var r = e && e.reason;
    log('unhandled rejection: ' + (r && r.message ? r.message : r));
  });

  installFileListeners();
  installRefusals();
  if (origFetch) root.fetch = hookedFetch;
  var origOpen = root.XMLHttpRequest && root.XMLHttpRequest.prototype.open;
  if (origOpen) {
    root.XMLHttpRequest.prototype.open = function (method, url) {
      if (underApi(String(url))) log('WARNING: XHR to Railway (not intercepted): ' + addressForLog(url));
      return origOpen.apply(this, arguments);
    };
  }
  installSaver();
  installRestore();
  installInHand();
  installCaptureListeners();
  installLinkGuard();

  root.KestrunePlugin = Object.freeze({
    version: VERSION,
    log: log,
    native: native,
    pickFile: pickFile,
    handToSite: handToSite,
    captureArm: captureArm,
    captureCancel: captureCancel,
    openMastering: openMastering,
    getCaptureStatus: function () { return captureStatus; },
    getLastFile: function () { return lastFile; },
    getFileComingBack: function () { return comingBack; },
    hasPendingCapture: hasPending,
    hasSavedResult: !!restored
  });

  probeWorker();
  log('bridge ready v' + VERSION + ' install=' + INSTALL + ' ua=' + root.navigator.userAgent);
  log(features());
})(typeof window !== 'undefined' ? window : globalThis);
