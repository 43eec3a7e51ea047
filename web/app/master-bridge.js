/*
 * MasterNative: the desktop page's one channel to the native page host.
 *
 * Native functions are called through the browser view's event bridge: the
 * page emits `__juce__invoke` with a call number and the host answers with
 * `__juce__complete` carrying the same number, so answers may arrive in any
 * order. The host pushes the whole session state as `masterState` after
 * every change and announces a file opened from the system with
 * `masterOpenFile`. Files travel to the native import cache in Base64
 * chunks of 4 MiB and come back by their local `/import/` address; a file
 * whose kind the browser view cannot read comes back as a WAV of its audio
 * under its own name, still the original's import.
 *
 * Failures of native work arrive as answers (`error`, `ok` false,
 * `cancelled`), never as rejections; a call without the bridge rejects.
 */
(function (root) {
  'use strict';

  var PREFIX = '[kestrune-master] ';
  var CHUNK_BYTES = 4 * 1024 * 1024;
  var CANCELLED = 'Operation cancelled';
  var EVENTS = ['masterState', 'masterOpenFile'];

  var juce = root.__JUCE__;
  var backend = juce && juce.backend && typeof juce.backend.emitEvent === 'function' &&
    typeof juce.backend.addEventListener === 'function' ? juce.backend : null;

  var nextCall = 1;
  var pending = new Map();
  var listeners = { masterState: [], masterOpenFile: [] };
  var current = { state: 'empty', settings: {}, payment: {}, delivery: {} };
  var importIds = new WeakMap();

  function cancellation() {
    try { return new root.DOMException(CANCELLED, 'AbortError'); } catch (e) { /* older engines */ }
    var err = new Error(CANCELLED);
    err.name = 'AbortError';
    return err;
  }

  function messageOf(x) {
    return x && x.message ? x.message : x;
  }

  function isEmpty(payload) {
    if (payload === undefined || payload === null || payload === '') return true;
    return typeof payload === 'object' && Object.keys(payload).length === 0;
  }

  function log(text) {
    try { root.console.log(PREFIX + text); } catch (e) { /* no console */ }
    try {
      call('master_log', String(text)).catch(function () { /* logging never fails the page */ });
    } catch (e) { /* ignored */ }
  }

  function call(name) {
    var params = Array.prototype.slice.call(arguments, 1);
    if (!backend) return Promise.reject(new Error('Native bridge missing'));
    var id = nextCall++;
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      try {
        backend.emitEvent('__juce__invoke', { name: name, params: params, resultId: id });
      } catch (e) {
        pending.delete(id);
        throw e;
      }
    });
  }

  function complete(answer) {
    if (!answer || typeof answer !== 'object') return;
    var resolve = pending.get(answer.promiseId);
    if (!resolve) return;
    pending.delete(answer.promiseId);
    resolve(answer.result);
  }

  function dispatch(event, payload) {
    if (event === 'masterState' && !isEmpty(payload)) current = payload;
    // A copy, so a listener that removes itself does not disturb the others.
    listeners[event].slice().forEach(function (fn) {
      try {
        fn(payload);
      } catch (e) {
        log('listener error: ' + messageOf(e));
      }
    });
  }

  // Returns a function that removes the listener again.
  function on(event, listener) {
    var list = listeners[event];
    if (!list || typeof listener !== 'function') return function () {};
    list.push(listener);
    return function () {
      var i = list.indexOf(listener);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function state() {
    return current;
  }

  function waitFor(predicate, signal) {
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) {
        reject(cancellation());
        return;
      }
      var settled = false;
      var off = null;
      function finish(settle, value) {
        if (settled) return;
        settled = true;
        if (off) off();
        if (signal) signal.removeEventListener('abort', onAbort);
        settle(value);
      }
      function test(s) {
        if (settled) return;
        var value;
        try {
          value = predicate(s);
        } catch (e) {
          finish(reject, e);
          return;
        }
        if (value !== undefined) finish(resolve, value);
      }
      function onAbort() {
        finish(reject, cancellation());
      }
      off = on('masterState', function (payload) {
        if (!isEmpty(payload)) test(payload);
      });
      if (signal) signal.addEventListener('abort', onAbort);
      // The state may already be the one wanted.
      test(current);
    });
  }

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
      var reader = new root.FileReader();
      reader.onload = function () {
        var text = String(reader.result || '');
        var comma = text.indexOf(',');
        resolve(comma >= 0 ? text.slice(comma + 1) : '');
      };
      reader.onerror = function () {
        reject(new Error('Import failed while copying'));
      };
      reader.readAsDataURL(blob);
    });
  }

  // The Base64 of the chunk at `offset`, or null past the end. A read whose
  // chunk is never sent (the import failed before it) fails unheard.
  function readAhead(file, offset, size) {
    if (offset >= size) return null;
    var read = readBase64(file.slice(offset, Math.min(offset + CHUNK_BYTES, size)));
    read.catch(function () { /* seen by the loop when it gets there */ });
    return read;
  }

  async function importViaChunks(file) {
    var size = file.size;
    var begin = await call('master_importBegin', file.name, size, file.type || 'application/octet-stream');
    if (!begin || !begin.id) throw new Error((begin && begin.error) || 'Import failed');
    var id = begin.id;
    // One chunk at a time: the native side appends them in order. The next
    // chunk is read while the previous one travels, which takes about as long.
    var next = readAhead(file, 0, size);
    for (var offset = 0; offset < size; offset += CHUNK_BYTES) {
      var data = await next;
      next = readAhead(file, offset + CHUNK_BYTES, size);
      var chunk = await call('master_importChunk', id, data);
      if (!chunk || chunk.ok !== true) throw new Error('Import failed while copying');
    }
    var end = await call('master_importEnd', id);
    if (!end || end.ok !== true) throw new Error((end && end.error) || 'Import failed');
    log('import via chunks: ' + file.name + ' ' + size + ' bytes');
    return id;
  }

  function ensureImported(file) {
    if (!file || typeof file !== 'object') return Promise.reject(new Error('Import failed'));
    var promise = importIds.get(file);
    if (!promise) {
      promise = importViaChunks(file);
      importIds.set(file, promise);
      // A failed import is forgotten, so the next call starts afresh.
      promise.catch(function () {
        if (importIds.get(file) === promise) importIds.delete(file);
      });
    }
    return promise;
  }

  function rememberImport(file, id) {
    if (file && typeof file === 'object') importIds.set(file, Promise.resolve(id));
  }

  function unreadable() {
    throw new Error('Could not read the file.');
  }

  // The first four bytes of every CAF file: its type, "caff".
  var CAF_TYPE = [0x63, 0x61, 0x66, 0x66];

  // Whether the browser view reads this kind of file itself, for the site's
  // analysis and player. WebKitGTK reads audio through GStreamer, and Debian
  // 12's GStreamer has no CAF reader; the kind is known by the content, never
  // by the name. A file that cannot be looked at is left to the site, which
  // says why it cannot read it.
  function viewReads(blob) {
    return blob.slice(0, 4).arrayBuffer().then(function (bytes) {
      var head = new Uint8Array(bytes);
      return !(head.length === 4 && CAF_TYPE.every(function (b, i) { return head[i] === b; }));
    }, function () {
      return true;
    });
  }

  // A WAV of the audio of import `id`, which the native side decodes once
  // it has checked the original as itself, as the file `name` for the site.
  // It is remembered as that import: mastering, the native probe and the
  // service take the original, and the site weighs it by the original's
  // size (`sourceBytes`), not by the copy's.
  function playableCopy(id, name) {
    var sourceBytes = 0;
    return call('master_playableCopy', id).then(function (answer) {
      if (!answer || !answer.id) throw new Error((answer && answer.error) || 'Could not read the file.');
      sourceBytes = Number(answer.sourceBytes) || 0;
      return root.fetch('/import/' + encodeURIComponent(answer.id)).then(function (res) {
        if (!res.ok) unreadable();
        return res.blob();
      }, unreadable);
    }).then(function (blob) {
      var file = new root.File([blob], String(name || ''), { type: 'audio/wav' });
      Object.defineProperty(file, 'sourceBytes', { value: sourceBytes });
      rememberImport(file, id);
      log('playable copy: ' + file.name + ' taken as ' + blob.size + ' bytes of WAV');
      return file;
    });
  }

  // The file as itself (its size, its kind by content, its channels, rate
  // and length), checked by the native side against the limits the service
  // keeps, before the page reads a byte of it: a file the service would
  // refuse is refused when it is taken, in the service's words.
  function checkImport(id) {
    return call('master_checkImport', id).then(function (answer) {
      if (!answer || answer.error || !answer.kind) throw new Error((answer && answer.error) || 'Could not read the file.');
      return answer;
    });
  }

  // `file` as the site can read it, once the native side has taken it:
  // itself, or the playable copy of its import where the view cannot read
  // its kind.
  // The view's reader decodes one or two channels; the program measures and
  // masters a file of more from its first two, so the page's copy holds those.
  function viewTakes(checked, blob) {
    if (Number(checked.channels) > 2) return Promise.resolve(false);
    return viewReads(blob);
  }

  function forView(file) {
    return ensureImported(file).then(function (id) {
      return checkImport(id).then(function (checked) { return viewTakes(checked, file); }).then(function (reads) {
        return reads ? file : playableCopy(id, file.name);
      });
    });
  }

  function fileFromImport(id, name, mime) {
    return checkImport(id).then(function (checked) {
      return root.fetch('/import/' + encodeURIComponent(id)).then(function (res) {
        if (!res.ok) unreadable();
        return res.blob();
      }, unreadable).then(function (blob) {
        return viewTakes(checked, blob).then(function (reads) {
          if (!reads) return playableCopy(id, name);
          var file = new root.File([blob], String(name || ''), { type: mime || blob.type });
          rememberImport(file, id);
          return file;
        });
      }, unreadable);
    });
  }

  var ready;

  if (backend) {
    backend.addEventListener('__juce__complete', complete);
    EVENTS.forEach(function (event) {
      backend.addEventListener(event, function (payload) { dispatch(event, payload); });
    });
  } else {
    try { root.console.error(PREFIX + 'JUCE backend saknas'); } catch (e) { /* no console */ }
  }

  ready = call('master_getState').then(function (answer) {
    if (isEmpty(answer) || typeof answer !== 'object') return {};
    // A state event that already brought a track is newer than this answer.
    if (answer.session && typeof answer.session === 'object' && !current.track) current = answer.session;
    return answer;
  }, function () {
    return {};
  });

  if (typeof root.addEventListener === 'function') {
    root.addEventListener('error', function (event) {
      log('js error: ' + (event && event.message ? event.message : event));
    });
    root.addEventListener('unhandledrejection', function (event) {
      log('unhandled rejection: ' + messageOf(event ? event.reason : event));
    });
  }

  root.MasterNative = {
    call: call,
    on: on,
    state: state,
    ready: ready,
    waitFor: waitFor,
    ensureImported: ensureImported,
    fileFromImport: fileFromImport,
    forView: forView,
    rememberImport: rememberImport,
    log: log
  };
})(typeof window !== 'undefined' ? window : globalThis);
