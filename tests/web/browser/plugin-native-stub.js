'use strict';
// A stand-in for the plug-in's native side in Chromium: JUCE's page bridge
// (`window.__JUCE__.backend`, `__juce__invoke` / `__juce__complete`), an
// in-memory import cache served under /import/<id>, and an upload that
// posts the imported file to the real stand-in service, as the native
// upload service does. Installed as an init script before the page's own
// scripts: `installNativeStub(initialisationData)`.
function installNativeStub(extraInit) {
  const given = (window.__JUCE__ && window.__JUCE__.initialisationData) || {};
  const init = Object.assign({}, given);
  for (const [k, v] of Object.entries(extraInit || {})) init[k] = [v];
  const listeners = new Map();
  const imports = new Map();
  const calls = [];
  let nextImport = 1;
  let upload = null;

  const emit = (name, payload) => {
    for (const fn of (listeners.get(name) || [])) fn(payload);
  };

  const api = () => String((init.kestruneApiBase || [''])[0]).replace(/\/+$/, '');
  const realFetch = window.fetch.bind(window);

  const handlers = {
    kestrune_log: () => null,
    kestrune_importBegin: ([name = 'import.wav', size = 0, type = 'audio/wav']) => {
      if (!(size > 0) || size > 104857600) return { error: 'Choose an audio file up to 100 MiB.' };
      const id = String(nextImport++).padStart(32, '0');
      imports.set(id, { name, size, type, parts: [], available: false });
      return { id };
    },
    kestrune_importChunk: ([id, b64]) => {
      const e = imports.get(id);
      if (!e || typeof b64 !== 'string') return { ok: false };
      e.parts.push(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
      return { ok: true };
    },
    kestrune_importEnd: ([id]) => {
      const e = imports.get(id);
      if (!e) return { ok: false, error: '' };
      e.blob = new Blob(e.parts, { type: e.type });
      if (e.blob.size !== e.size) return { ok: false, error: 'The file arrived incomplete.' };
      e.available = true;
      return { ok: true };
    },
    kestrune_upload: async ([id = '']) => {
      const e = imports.get(id);
      if (!e || !e.available) return { status: 0, error: 'The file is not ready yet' };
      const ctl = new AbortController();
      upload = ctl;
      const form = new FormData();
      form.append('file', e.blob, e.name);
      const started = performance.now();
      try {
        const r = await realFetch(api() + '/upload', { method: 'POST', body: form, signal: ctl.signal });
        const body = await r.text();
        emit('kestruneUploadProgress', { sent: e.size, total: e.size });
        const secs = (performance.now() - started) / 1000;
        return { status: r.status, body, error: r.ok ? '' : 'HTTP ' + r.status, uploadSeconds: secs, totalSeconds: secs, bytes: e.size };
      } catch (err) {
        // A cancelled upload is never answered, like the native one.
        if (ctl.signal.aborted) return new Promise(() => {});
        return { status: 0, body: '', error: 'Could not reach the service', uploadSeconds: 0, totalSeconds: 0, bytes: e.size };
      }
    },
    kestrune_cancelUpload: () => { if (upload) upload.abort(); return { ok: true }; },
    kestrune_saveResult: () => ({ ok: true }),
    // As the launcher: a web address without a user part goes out.
    kestrune_openExternal: ([address = '']) => {
      let u = null;
      try { u = new URL(address); } catch (e) { u = null; }
      const ok = !!u && /^https?:\/\//.test(address) && !u.username && !u.password;
      return ok ? { ok: true } : { ok: false, error: 'refused' };
    },
    kestrune_revealImport: ([id]) => (imports.has(id) ? { ok: true, path: '/music/' + imports.get(id).name } : { ok: false, error: 'File not found' }),
    kestrune_pickFile: () => ({ cancelled: true }),
    kestrune_captureArm: () => Object.assign({ state: 'armed', seconds: 0, samples: 0, dropped: 0, sampleRate: 48000, channels: 2, looping: false, playing: false, warning: '' }, { ok: true, error: '' }),
    kestrune_captureCancel: () => ({ state: 'standby', seconds: 0, samples: 0, dropped: 0, sampleRate: 48000, channels: 2, looping: false, playing: false, warning: '' }),
    kestrune_captureStatus: () => ({ state: 'standby' }),
    kestrune_holdPage: () => null
  };

  // The imported bytes are what the plug-in's resource provider serves.
  window.fetch = (input, options) => {
    const url = typeof input === 'string' ? input : input.url;
    const m = /\/import\/([^?#]+)/.exec(new URL(url, location.href).pathname);
    if (m && new URL(url, location.href).origin === location.origin) {
      // A cache filled before the page asks (NativeStub.ready) is served once filled.
      return Promise.resolve(window.NativeStub && window.NativeStub.ready).then(() => {
        const e = imports.get(decodeURIComponent(m[1]));
        if (!e || !e.available) return new Response('', { status: 404 });
        return new Response(e.blob, { status: 200, headers: { 'Content-Type': e.type } });
      });
    }
    return realFetch(input, options);
  };

  window.__JUCE__ = {
    initialisationData: init,
    backend: {
      addEventListener(name, fn) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(fn);
        return [name, fn];
      },
      removeEventListener() {},
      emitEvent(name, payload) {
        if (name !== '__juce__invoke') return;
        calls.push({ name: payload.name, params: payload.params });
        const fn = window.NativeStub.handlers[payload.name];
        Promise.resolve(fn ? fn(payload.params) : null).then((result) => {
          setTimeout(() => emit('__juce__complete', { promiseId: payload.resultId, result }), 0);
        });
      }
    }
  };

  // The site's route changes, counted: what the bridge starts on the first has begun once it is counted.
  let routes = 0;
  document.addEventListener('kestrune:route', () => { routes += 1; });

  window.NativeStub = {
    get routes() { return routes; },
    handlers,
    calls,
    imports,
    emit,
    named: (name) => calls.filter((c) => c.name === name),
    // Puts bytes into the import cache as a finished import, as a capture or a picked file would be.
    async addImport(name, url, type = 'audio/wav') {
      const blob = await (await realFetch(url)).blob();
      const id = String(nextImport++).padStart(32, '0');
      imports.set(id, { name, size: blob.size, type, blob: new Blob([blob], { type }), available: true });
      return id;
    }
  };
}

module.exports = { installNativeStub };
