/*
 * KestruneCanvas: the visuals' shared canvas toolbox: browser detection,
 * pixel ratio, the glow blur (on the page or in a worker), an image cache
 * for prepared canvases, 2D contexts whose gradients stay right under
 * WebKit's global alpha, and the optional performance overlay.
 */
(function (root) {
  'use strict';

  var BLUR_TIMEOUT_MS = 15000;
  var BLUR_IDLE_MS = 2000;
  var GRADIENT_COPIES = 12;
  var FRAMES_PER_KEY = 1800;

  var nav = root.navigator || {};
  var ua = typeof nav.userAgent === 'string' ? nav.userAgent : '';
  var webKit = /AppleWebKit\//.test(ua) && !/(Chrome|Chromium|Edg|OPR|SamsungBrowser)\//.test(ua);

  function makeCanvas(width, height) {
    var c = null;
    if (root.document && typeof root.document.createElement === 'function') c = root.document.createElement('canvas');
    else if (typeof root.OffscreenCanvas === 'function') c = new root.OffscreenCanvas(width, height);
    if (c) { c.width = width; c.height = height; }
    return c;
  }

  var supportsFilter = (function () {
    try {
      var c = makeCanvas(1, 1);
      var ctx = c && c.getContext && c.getContext('2d');
      return !!ctx && 'filter' in ctx;
    } catch (e) {
      return false;
    }
  })();

  var pixelRatio = Math.min(Number(root.devicePixelRatio) || 1, 2);

  var measureFrames = (function () {
    try { return new URLSearchParams(root.location.search).get('perf') === '1'; } catch (e) { return false; }
  })();

  // ------------------------------------------------------------- glow blur

  function copyOf(canvas) {
    var copy = makeCanvas(canvas.width, canvas.height);
    if (canvas.width > 0 && canvas.height > 0) copy.getContext('2d').drawImage(canvas, 0, 0);
    return copy;
  }

  function blurredCanvas(canvas, sigma) {
    var copy = copyOf(canvas);
    var blur = root.KestruneBlur;
    if (!(sigma > 0) || !blur || copy.width === 0 || copy.height === 0) return copy;
    var ctx = copy.getContext('2d');
    var img = ctx.getImageData(0, 0, copy.width, copy.height);
    blur.blurPixels(img.data, copy.width, copy.height, sigma);
    ctx.putImageData(img, 0, 0);
    return copy;
  }

  var blurWorker = null;
  var blurPending = new Map();
  var blurNextId = 1;
  var blurIdleTimer = 0;

  function blurWorkerAddress() {
    var urls = root.KestruneAssetURLs;
    if (urls && typeof urls.blur === 'string' && urls.blur) return urls.blur;
    return '/assets/engine/blur-worker.js?v=1';
  }

  function stopBlurWorker(message) {
    var w = blurWorker;
    blurWorker = null;
    clearTimeout(blurIdleTimer);
    if (w) { w.onmessage = null; w.onerror = null; try { w.terminate(); } catch (e) { /* ignore */ } }
    var pending = Array.from(blurPending.values());
    blurPending.clear();
    pending.forEach(function (p) { clearTimeout(p.timer); p.reject(new Error(message)); });
  }

  function settleBlur(id) {
    var p = blurPending.get(id);
    if (!p) return null;
    blurPending.delete(id);
    clearTimeout(p.timer);
    if (!blurPending.size) {
      clearTimeout(blurIdleTimer);
      blurIdleTimer = setTimeout(function () { if (!blurPending.size) stopBlurWorker('Glow preparation worker unavailable.'); }, BLUR_IDLE_MS);
    }
    return p;
  }

  function ensureBlurWorker() {
    if (blurWorker) return blurWorker;
    blurWorker = new root.Worker(blurWorkerAddress());
    blurWorker.onmessage = function (event) {
      var d = event.data || {};
      var p = settleBlur(d.id);
      if (!p) return;
      if (d.buffer instanceof ArrayBuffer) p.resolve(d.buffer);
      else p.reject(new Error(d.error || 'Blur worker failed.'));
    };
    blurWorker.onerror = function (event) {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      stopBlurWorker('Glow preparation worker unavailable.');
    };
    return blurWorker;
  }

  function blurInWorker(width, height, sigma, buffer) {
    return new Promise(function (resolve, reject) {
      var worker = ensureBlurWorker();
      clearTimeout(blurIdleTimer);
      var id = blurNextId++;
      var timer = setTimeout(function () { stopBlurWorker('Glow preparation timed out.'); }, BLUR_TIMEOUT_MS);
      blurPending.set(id, { resolve: resolve, reject: reject, timer: timer });
      worker.postMessage({ id: id, width: width, height: height, sigma: sigma, buffer: buffer }, [buffer]);
    });
  }

  // Never fails: any worker failure falls back to the page blur.
  function blurredCanvasAsync(canvas, sigma) {
    if (typeof root.Worker !== 'function' || !(sigma > 0) || !canvas.width || !canvas.height) {
      return Promise.resolve(blurredCanvas(canvas, sigma));
    }
    var copy = copyOf(canvas);
    var ctx = copy.getContext('2d');
    var img = ctx.getImageData(0, 0, copy.width, copy.height);
    var attempt;
    try {
      attempt = blurInWorker(copy.width, copy.height, sigma, img.data.buffer);
    } catch (e) {
      attempt = Promise.reject(e);
    }
    return attempt.then(function (buffer) {
      var out = ctx.createImageData(copy.width, copy.height);
      out.data.set(new Uint8ClampedArray(buffer));
      ctx.putImageData(out, 0, 0);
      return copy;
    }).catch(function () {
      return blurredCanvas(canvas, sigma);
    });
  }

  // ----------------------------------------------------------- image cache

  // A prepared canvas is drawn from its image bitmap where that is faster.
  // WebKit draws the canvas itself faster than the bitmap (measured in the
  // desktop web view), so there no bitmap is made and the canvas is drawn.
  var images = new WeakMap();

  function cacheImage(canvas) {
    if (webKit || !canvas || images.has(canvas)) return;
    images.set(canvas, null);
    var keep = function (img) { images.set(canvas, img); };
    try {
      if (typeof root.createImageBitmap === 'function') {
        root.createImageBitmap(canvas).then(keep, function () { /* the canvas stays in use */ });
      } else if (typeof canvas.toBlob === 'function' && typeof root.Image === 'function' && root.URL) {
        canvas.toBlob(function (blob) {
          if (!blob) return;
          var url = root.URL.createObjectURL(blob);
          var img = new root.Image();
          img.onload = function () { root.URL.revokeObjectURL(url); keep(img); };
          img.onerror = function () { root.URL.revokeObjectURL(url); };
          img.src = url;
        }, 'image/png');
      }
    } catch (e) { /* the canvas stays in use */ }
  }

  function imageSource(canvas) {
    return (canvas && images.get(canvas)) || canvas;
  }

  // ---------------------------------------------------------- pixel density

  var densityCallbacks = new Set();
  var densityQuery = null;

  function armDensity() {
    if (typeof root.matchMedia !== 'function') return;
    var q = root.matchMedia('(resolution: ' + (root.devicePixelRatio || 1) + 'dppx)');
    var onChange = function () {
      if (q.removeEventListener) q.removeEventListener('change', onChange);
      densityQuery = null;
      if (densityCallbacks.size) armDensity();
      Array.from(densityCallbacks).forEach(function (cb) { try { cb(); } catch (e) { /* isolate */ } });
    };
    if (q.addEventListener) q.addEventListener('change', onChange);
    densityQuery = q;
  }

  function observeDensity(callback) {
    densityCallbacks.add(callback);
    if (!densityQuery) armDensity();
    return function () { densityCallbacks.delete(callback); };
  }

  // ------------------------------------------------------------- gradients

  var gradients = new WeakMap();

  function parseColor(text) {
    var s = String(text).trim().toLowerCase();
    if (s === 'transparent') return [0, 0, 0, 0];
    var m = /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/.exec(s);
    if (m) {
      var h = m[1];
      if (h.length <= 4) h = h.split('').map(function (c) { return c + c; }).join('');
      return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16),
        h.length === 8 ? parseInt(h.slice(6, 8), 16) / 255 : 1];
    }
    m = /^rgba?\(([^)]*)\)$/.exec(s);
    if (m) {
      var parts = m[1].split(/\s*[,/]\s*|\s+/).filter(Boolean).map(Number);
      if ((parts.length === 3 || parts.length === 4) && parts.every(isFinite)) {
        var a = parts.length === 4 ? Math.min(1, Math.max(0, parts[3])) : 1;
        return [parts[0], parts[1], parts[2], a];
      }
    }
    return null;
  }

  function transformOf(ctx) {
    return typeof ctx.getTransform === 'function' ? ctx.getTransform() : null;
  }

  function track(ctx) {
    ['createLinearGradient', 'createRadialGradient', 'createConicGradient'].forEach(function (fn) {
      var original = ctx[fn];
      if (typeof original !== 'function') return;
      ctx[fn] = function () {
        var args = Array.prototype.slice.call(arguments);
        var g = original.apply(ctx, args);
        var record = { fn: fn, args: args, transform: transformOf(ctx), stops: [], parsed: true, copies: new Map() };
        gradients.set(g, record);
        var addStop = g.addColorStop;
        g.addColorStop = function (offset, color) {
          addStop.call(g, offset, color);
          var rgba = parseColor(color);
          if (rgba) record.stops.push({ offset: offset, rgba: rgba });
          else record.parsed = false;
          record.copies.clear();
        };
        return g;
      };
    });
  }

  function rgbaText(c, alpha) {
    return 'rgba(' + c[0] + ',' + c[1] + ',' + c[2] + ',' + c[3] * alpha + ')';
  }

  function alphaCopy(ctx, record, alpha) {
    var hit = record.copies.get(alpha);
    if (hit) return hit;
    var g = nativeFactory(ctx, record.fn).apply(ctx, record.args);
    record.stops.forEach(function (s) { g.addColorStop(s.offset, rgbaText(s.rgba, alpha)); });
    record.copies.set(alpha, g);
    if (record.copies.size > GRADIENT_COPIES) record.copies.delete(record.copies.keys().next().value);
    return g;
  }

  // The context's own (unwrapped) gradient factory.
  function nativeFactory(ctx, fn) {
    return Object.getPrototypeOf(ctx)[fn];
  }

  function wrapDrawing(ctx) {
    [['stroke', 'strokeStyle'], ['fill', 'fillStyle'], ['fillRect', 'fillStyle']].forEach(function (pair) {
      var original = ctx[pair[0]], prop = pair[1];
      ctx[pair[0]] = function () {
        var alpha = ctx.globalAlpha;
        var style = ctx[prop];
        var record = alpha !== 1 && style && typeof style === 'object' ? gradients.get(style) : null;
        if (!record || !record.parsed) return original.apply(ctx, arguments);
        ctx[prop] = alphaCopy(ctx, record, alpha);
        ctx.globalAlpha = 1;
        try {
          return original.apply(ctx, arguments);
        } finally {
          ctx.globalAlpha = alpha;
          ctx[prop] = style;
        }
      };
    });
  }

  function context2D(canvas, options) {
    var opts = {};
    var stable = false;
    Object.keys(options || {}).forEach(function (k) {
      if (k === 'stableGradients') stable = !!options[k];
      else opts[k] = options[k];
    });
    var ctx = canvas.getContext('2d', opts);
    if (!ctx || ctx.__kestruneTracked) return ctx;
    if (stable || canvas.id === 'engine' || canvas.id === 'track') {
      Object.defineProperty(ctx, '__kestruneTracked', { value: true });
      track(ctx);
      if (webKit) wrapDrawing(ctx);
    }
    return ctx;
  }

  // Maps a point from one context's user space to another's through the
  // device space both share.
  function mapper(from, to) {
    if (!from || !to || typeof to.inverse !== 'function') return function (x, y) { return [x, y]; };
    var m = to.inverse().multiply(from);
    return function (x, y) { return [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f]; };
  }

  function copyGradient(gradient, context, fromContext) {
    var record = gradients.get(gradient);
    if (!record) return gradient;
    var map = mapper(record.transform || (fromContext && transformOf(fromContext)), transformOf(context));
    var scale = Math.sqrt(Math.abs((function () {
      var o = map(0, 0), ax = map(1, 0), ay = map(0, 1);
      return (ax[0] - o[0]) * (ay[1] - o[1]) - (ax[1] - o[1]) * (ay[0] - o[0]);
    })()));
    var a = record.args, args;
    if (record.fn === 'createLinearGradient') {
      args = map(a[0], a[1]).concat(map(a[2], a[3]));
    } else if (record.fn === 'createRadialGradient') {
      args = map(a[0], a[1]).concat([a[2] * scale]).concat(map(a[3], a[4])).concat([a[5] * scale]);
    } else {
      var o = map(0, 0), ax = map(1, 0);
      args = [a[0] + Math.atan2(ax[1] - o[1], ax[0] - o[0])].concat(map(a[1], a[2]));
    }
    var g = context[record.fn].apply(context, args);
    record.stops.forEach(function (s) { g.addColorStop(s.offset, rgbaText(s.rgba, 1)); });
    return g;
  }

  // ----------------------------------------------------------- WebGL base

  // A WebGL 1 canvas with one program over a full-canvas quad, for the small
  // GPU helpers; null when any piece cannot be made. `lost` turns true on
  // context loss; `destroy` frees everything and releases the context.
  function glSurface(width, height, vertexSource, fragmentSource) {
    var canvas = makeCanvas(width, height);
    var gl = null;
    try { gl = canvas && canvas.getContext('webgl', { premultipliedAlpha: true, alpha: true, antialias: false }); } catch (e) { gl = null; }
    if (!gl) return null;
    var made = { shaders: [], program: null, buffer: null, textures: [] };
    var surface = { canvas: canvas, gl: gl, lost: false, program: null, uniforms: {}, destroy: null };
    function shader(type, source) {
      var sh = gl.createShader(type);
      if (!sh) return null;
      made.shaders.push(sh);
      gl.shaderSource(sh, source);
      gl.compileShader(sh);
      return gl.getShaderParameter(sh, gl.COMPILE_STATUS) ? sh : null;
    }
    surface.destroy = function () {
      made.textures.forEach(function (t) { gl.deleteTexture(t); });
      if (made.buffer) gl.deleteBuffer(made.buffer);
      if (made.program) gl.deleteProgram(made.program);
      made.shaders.forEach(function (sh) { gl.deleteShader(sh); });
      made.textures = []; made.shaders = []; made.buffer = null; made.program = null;
      var ext = gl.getExtension('WEBGL_lose_context');
      if (ext) ext.loseContext();
      surface.lost = true;
    };
    surface.texture = function () {
      var t = gl.createTexture();
      if (!t) return null;
      made.textures.push(t);
      gl.bindTexture(gl.TEXTURE_2D, t);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      return t;
    };
    surface.dropTexture = function (t) {
      made.textures = made.textures.filter(function (x) { return x !== t; });
      gl.deleteTexture(t);
    };
    canvas.addEventListener('webglcontextlost', function (e) { e.preventDefault(); surface.lost = true; });
    var vs = shader(gl.VERTEX_SHADER, vertexSource), fs = shader(gl.FRAGMENT_SHADER, fragmentSource);
    var program = vs && fs ? gl.createProgram() : null;
    if (program) {
      made.program = program;
      gl.attachShader(program, vs);
      gl.attachShader(program, fs);
      gl.linkProgram(program);
      if (!gl.getProgramParameter(program, gl.LINK_STATUS)) program = null;
    }
    made.buffer = program ? gl.createBuffer() : null;
    if (!program || !made.buffer) { surface.destroy(); return null; }
    gl.bindBuffer(gl.ARRAY_BUFFER, made.buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.useProgram(program);
    var pos = gl.getAttribLocation(program, 'position');
    if (pos < 0) { surface.destroy(); return null; }
    gl.enableVertexAttribArray(pos);
    gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    surface.program = program;
    surface.uniform = function (name) {
      var loc = gl.getUniformLocation(program, name);
      if (!loc) throw new Error('missing uniform ' + name);
      return loc;
    };
    surface.draw = function () {
      if (surface.lost || gl.isContextLost()) { surface.lost = true; return false; }
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.clearColor(0, 0, 0, 0);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      return gl.getError() === gl.NO_ERROR;
    };
    return surface;
  }

  // ---------------------------------------------------- performance overlay

  var perf = { frames: new Map(), mode: null, last: null, windowStart: null, overlayAt: 0, element: null };

  function p95(list) {
    if (!list.length) return 0;
    var s = list.slice().sort(function (a, b) { return a - b; });
    return s[Math.min(s.length - 1, Math.floor(0.95 * s.length))];
  }

  function mean(list) {
    return list.length ? list.reduce(function (a, b) { return a + b; }, 0) / list.length : 0;
  }

  function recordFrame(timestamp, cost, mode, extra) {
    if (!measureFrames || !root.document) return;
    extra = extra || {};
    var gap = perf.last === null ? Infinity : timestamp - perf.last;
    if (mode !== perf.mode || gap > 250) perf.windowStart = timestamp;
    perf.mode = mode;
    var key = mode + (extra.transition ? ':transition' : ':steady');
    var list = perf.frames.get(key);
    if (!list) { list = []; perf.frames.set(key, list); }
    list.push({ cost: cost, interval: gap < 250 ? gap : null, core: extra.core || 0, wave: extra.wave || 0 });
    if (list.length > FRAMES_PER_KEY) list.shift();
    perf.last = timestamp;
    if (timestamp - perf.overlayAt < 2000) return;
    perf.overlayAt = timestamp;
    var el = perf.element;
    if (!el) {
      el = perf.element = root.document.createElement('div');
      el.id = 'render-performance';
      el.style.cssText = 'position:fixed;right:8px;bottom:8px;z-index:9999;font:11px monospace;color:#fcf6ff;' +
        'background:rgba(7,7,14,0.8);padding:4px 6px;pointer-events:none';
      root.document.body.appendChild(el);
    }
    var reports = {};
    perf.frames.forEach(function (frames, k) {
      var costs = frames.map(function (f) { return f.cost; });
      var intervals = frames.map(function (f) { return f.interval; }).filter(function (v) { return v !== null; });
      reports[k] = {
        frames: frames.length, p95: p95(costs), max: Math.max.apply(null, costs), mean: mean(costs),
        core: mean(frames.map(function (f) { return f.core; })), wave: mean(frames.map(function (f) { return f.wave; })),
        fps: intervals.length ? 1000 / mean(intervals) : 0,
        slow: costs.filter(function (c) { return c > 25; }).length
      };
    });
    var current = reports[key];
    el.textContent = (webKit ? 'Safari' : 'Browser') + ' ' + mode + ' ' + current.fps.toFixed(0) + ' fps p95 ' +
      current.p95.toFixed(1) + ' ms';
    el.dataset.report = JSON.stringify(reports);
    el.dataset.environment = JSON.stringify({
      webKit: webKit, pixelRatio: pixelRatio, width: root.innerWidth, height: root.innerHeight,
      core: extra.coreStatus || null
    });
  }

  root.KestruneCanvas = Object.freeze({
    webKit: webKit,
    supportsFilter: supportsFilter,
    pixelRatio: pixelRatio,
    measureFrames: measureFrames,
    blurredCanvas: blurredCanvas,
    blurredCanvasAsync: blurredCanvasAsync,
    cacheImage: cacheImage,
    imageSource: imageSource,
    observeDensity: observeDensity,
    recordFrame: recordFrame,
    copyGradient: copyGradient,
    context2D: context2D,
    parseColor: parseColor,
    glSurface: glSurface
  });
})(typeof window !== 'undefined' ? window : globalThis);
