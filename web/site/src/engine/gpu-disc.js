/*
 * KestruneGpuDisc: the disc's surface (turning faces, groove relief,
 * specular lights, the living surface's groove glows and the lit edge)
 * drawn by one WebGL program on a canvas behind the disc canvas, which then
 * blends over it with `plus-lighter`. A second 2D canvas above takes the
 * protected centre. Used only when the page asks for it; any failure turns
 * it off for good and the 2D surface is drawn again.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var HALF = 227;
  var LOOKUP_W = 1024, LOOKUP_H = 8;
  // The ring the GPU paints: the turning face inside 219, the still face
  // and the edge beyond it.
  var INNER = 111, OUTER = 224;
  var TEXTURES = ['surface', 'masks', 'extra', 'lookup'];

  var VERTEX = [
    'attribute vec2 position;',
    'uniform mat3 toPixels; uniform vec2 size;',
    'varying vec2 u;',
    'void main() {',
    '  u = position * ' + HALF.toFixed(1) + ';',
    '  vec3 p = toPixels * vec3(u, 1.0);',
    '  gl_Position = vec4(p.x / size.x * 2.0 - 1.0, 1.0 - p.y / size.y * 2.0, 0.0, 1.0);',
    '}'].join('\n');

  // The same picture as the 2D surface, built up in its order: the
  // unrotated face under the turning ones, the relief's dark base over them,
  // the lights and groove glows added, and outside the turning ring the
  // unrotated face with the edge's strokes laid over it. The disc canvas
  // above is black over the whole ring 111..224 and adds its own layers.
  var FRAGMENT = [
    'precision highp float;',
    'varying vec2 u;',
    'uniform sampler2D surface; uniform sampler2D masks; uniform sampler2D extra; uniform sampler2D lookup;',
    'uniform vec3 faceRot; uniform vec3 faceAlpha; uniform vec3 lightRot; uniform vec3 lightFlat; uniform vec3 lightGroove;',
    'uniform float layerRot[5]; uniform float layerAlpha[5]; uniform float layerFill[5];',
    'uniform float energy; uniform float pixel;',
    'const float TAU = 6.28318530718;',
    'const vec3 RELIEF_BASE = vec3(2.0, 3.0, 10.0) / 255.0;',
    'vec4 row(float r, float x) { return texture2D(lookup, vec2(fract(x) * 1023.0 / 1024.0 + 0.5 / 1024.0, (r + 0.5) / 8.0)); }',
    'vec2 rot(vec2 v, float a) { float c = cos(a), s = sin(a); return vec2(c * v.x + s * v.y, -s * v.x + c * v.y); }',
    'float band(float rho, float a, float b) { return clamp((rho - a) / pixel + 0.5, 0.0, 1.0) * clamp((b - rho) / pixel + 0.5, 0.0, 1.0); }',
    'float along(vec2 p, vec4 line) { vec2 d = line.zw - line.xy; return clamp(dot(p - line.xy, d) / dot(d, d), 0.0, 1.0); }',
    'void main() {',
    '  float rho = length(u);',
    '  float cover = band(rho, ' + INNER.toFixed(1) + ', ' + OUTER.toFixed(1) + ');',
    '  if (cover <= 0.0) discard;',
    '  vec3 still = texture2D(surface, u / 452.0 + 0.5).rgb;',
    '  float turning = clamp((219.0 - rho) / pixel + 0.5, 0.0, 1.0);',
    '  vec3 col = still;',
    '  if (turning > 0.0) {',
    '    for (int i = 0; i < 3; i++) {',
    '      float a = faceAlpha[i]; if (a <= 0.001) continue;',
    '      vec4 s = texture2D(surface, rot(u, faceRot[i]) / 452.0 + 0.5);',
    '      col = mix(col, s.rgb, a * s.a);',
    '    }',
    '    vec2 m = u / 444.0 + 0.5;',
    '    vec4 mk = texture2D(masks, m), ex = texture2D(extra, m); float all = mk.r;',
    '    col = mix(col, RELIEF_BASE, ex.g);',
    '    float th = atan(u.y, u.x);',
    '    for (int i = 0; i < 3; i++) {',
    '      float w = lightFlat[i] + lightGroove[i] * all; if (w <= 0.001) continue;',
    '      vec4 sp = row(0.0, (th - lightRot[i]) / TAU);',
    '      col += sp.rgb * sp.a * w;',
    '    }',
    '    if (rho > 116.0 && rho < 218.0) {',
    '      float weights[5];',
    '      weights[0] = mk.g; weights[1] = mk.b; weights[2] = mk.a; weights[3] = ex.r; weights[4] = all;',
    '      for (int k = 0; k < 5; k++) {',
    '        if (layerAlpha[k] <= 0.001) continue;',
    '        vec4 l = row(float(k + 1), (th - layerRot[k]) / TAU);',
    '        col += l.rgb * l.a * (layerAlpha[k] * weights[k] + layerFill[k]);',
    '      }',
    '    }',
    '    col = mix(still, col, turning);',
    '  }',
    '  float rim = band(rho, 222.6, 223.9);',
    '  if (rim > 0.0) {',
    '    vec4 r = row(6.0, along(u, vec4(-224.0, -55.0, 224.0, 80.0)));',
    '    col = mix(col, r.rgb, r.a * rim);',
    '    if (energy > 0.001) {',
    '      vec4 c = row(7.0, along(u, vec4(-170.0, -195.0, 160.0, 185.0)));',
    '      col = mix(col, c.rgb, c.a * band(rho, 222.95, 223.55));',
    '    }',
    '  }',
    '  gl_FragColor = vec4(min(col, 1.0) * cover, cover);',
    '}'].join('\n');

  function supported() {
    try {
      if (!root.document) return false;
      var c = root.document.createElement('canvas');
      var gl = c.getContext('webgl');
      if (!gl) return false;
      var ext = gl.getExtension('WEBGL_lose_context');
      if (ext) ext.loseContext();
      var blend = !!(root.CSS && root.CSS.supports && root.CSS.supports('mix-blend-mode', 'plus-lighter'));
      var conic = typeof c.getContext('2d') === 'object';
      var ctx2d = root.document.createElement('canvas').getContext('2d');
      return blend && conic && !!ctx2d && typeof ctx2d.createConicGradient === 'function';
    } catch (e) {
      return false;
    }
  }

  // A stop list [position, r, g, b, alpha] interpolated over one row.
  function fillRow(data, r, stops) {
    if (!stops || !stops.length) return;
    var j = 0;
    for (var x = 0; x < LOOKUP_W; x++) {
      var p = x / (LOOKUP_W - 1);
      while (j < stops.length - 2 && stops[j + 1][0] < p) j++;
      var a = stops[j], b = stops[Math.min(stops.length - 1, j + 1)];
      var t = b[0] > a[0] ? Math.min(1, Math.max(0, (p - a[0]) / (b[0] - a[0]))) : 0;
      var i = (r * LOOKUP_W + x) * 4;
      data[i] = a[1] + (b[1] - a[1]) * t;
      data[i + 1] = a[2] + (b[2] - a[2]) * t;
      data[i + 2] = a[3] + (b[3] - a[3]) * t;
      data[i + 3] = Math.round(Math.min(1, Math.max(0, a[4] + (b[4] - a[4]) * t)) * 255);
    }
  }

  // A stop list with a second one added to it (premultiplied), times k.
  function whitened(stops, white, k) {
    return stops.map(function (s, i) {
      var w = white[i], wa = w[4] * k, a = Math.min(1, s[4] + wa);
      if (!(a > 0)) return [s[0], s[1], s[2], s[3], 0];
      var c = function (j) { return Math.min(255, (s[j] * s[4] + w[j] * wa) / a); };
      return [s[0], c(1), c(2), c(3), a];
    });
  }

  function overlay(cls, z) {
    var c = root.document.createElement('canvas');
    c.className = cls;
    c.setAttribute('aria-hidden', 'true');
    c.style.cssText = 'position:absolute;pointer-events:none;display:none;z-index:' + z;
    return c;
  }

  function create(engineCanvas) {
    var tools = root.KestruneCanvas, vinyl = root.KestruneVinyl;
    if (!engineCanvas || !engineCanvas.parentNode || !tools || !tools.glSurface || !vinyl) return null;
    var surface = tools.glSurface(Math.max(1, engineCanvas.width), Math.max(1, engineCanvas.height), VERTEX, FRAGMENT);
    if (!surface) { if (root.console) root.console.warn('GPU disc: the WebGL program could not be built.'); return null; }
    var gl = surface.gl, canvas = surface.canvas;
    canvas.className = 'engine-gpu';
    canvas.setAttribute('aria-hidden', 'true');
    canvas.style.cssText = 'position:absolute;pointer-events:none;display:none;z-index:-1';
    var centerCanvas = overlay('engine-center', 1);
    var centerCtx = centerCanvas.getContext('2d');
    var u = {}, tex = {}, lookup = new Uint8Array(LOOKUP_W * LOOKUP_H * 4), rimEnergy = null, sourceKey = null;
    try {
      gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
      ['toPixels', 'size', 'faceRot', 'faceAlpha', 'lightRot', 'lightFlat', 'lightGroove', 'energy', 'pixel',
        'surface', 'masks', 'extra', 'lookup'].forEach(function (n) { u[n] = surface.uniform(n); });
      ['layerRot', 'layerAlpha', 'layerFill'].forEach(function (n) { u[n] = surface.uniform(n + '[0]'); });
      TEXTURES.forEach(function (n, i) {
        tex[n] = surface.texture();
        if (!tex[n]) throw new Error('no texture');
        gl.uniform1i(u[n], i);
      });
      fillRow(lookup, 0, vinyl.SPECULAR_STOPS);
      fillRow(lookup, 7, vinyl.CHAMFER_STOPS);
    } catch (e) {
      if (root.console) root.console.warn('GPU disc: ' + e.message);
      surface.destroy();
      return null;
    }
    // "Behind" is behind the disc canvas, not behind the page: without a
    // stacking context of the stage's own, a negative z-index paints under
    // every background of the page and the GPU disc is never seen.
    var stage = engineCanvas.parentNode, stageIsolation = stage.style.isolation;
    stage.style.isolation = 'isolate';
    stage.insertBefore(canvas, engineCanvas);
    stage.insertBefore(centerCanvas, engineCanvas.nextSibling);

    var api = { canvas: canvas, centerCanvas: centerCanvas, active: false, failed: false, drawn: false };

    function show(on) {
      var vis = on && api.active && !api.failed ? '' : 'none';
      canvas.style.display = vis;
      centerCanvas.style.display = vis;
      engineCanvas.style.mixBlendMode = vis === '' ? 'plus-lighter' : '';
    }

    function fail(message) {
      if (api.failed) return false;
      api.failed = true;
      api.active = false;
      if (root.console) root.console.warn('GPU disc switched off: ' + message);
      try { gl.clearColor(0, 0, 0, 0); gl.clear(gl.COLOR_BUFFER_BIT); } catch (e) { /* context gone */ }
      centerCtx.setTransform(1, 0, 0, 1, 0, 0);
      centerCtx.clearRect(0, 0, centerCanvas.width, centerCanvas.height);
      show(false);
      return false;
    }

    canvas.addEventListener('webglcontextlost', function () { fail('the WebGL context was lost'); });

    api.ready = function () { return api.active && !api.failed && !surface.lost; };

    api.setActive = function (on) {
      api.active = !!on && !api.failed;
      if (!api.active) show(false);
      return api.active;
    };

    api.place = function () {
      var w = engineCanvas.width, h = engineCanvas.height;
      [canvas, centerCanvas].forEach(function (c) {
        if (c.width !== w) c.width = w;
        if (c.height !== h) c.height = h;
        c.style.left = engineCanvas.offsetLeft + 'px';
        c.style.top = engineCanvas.offsetTop + 'px';
        c.style.width = engineCanvas.offsetWidth + 'px';
        c.style.height = engineCanvas.offsetHeight + 'px';
      });
    };

    // The page's layout changes with its route and studio step.
    var watcher = null;
    if (typeof root.MutationObserver === 'function' && root.document.body) {
      watcher = new root.MutationObserver(function () { api.place(); });
      watcher.observe(root.document.body, { attributes: true, attributeFilter: ['data-page', 'data-step'] });
    }

    api.center = function (m) {
      centerCtx.setTransform(1, 0, 0, 1, 0, 0);
      centerCtx.clearRect(0, 0, centerCanvas.width, centerCanvas.height);
      if (m) centerCtx.setTransform(m.a, m.b, m.c, m.d, m.e, m.f);
      return centerCtx;
    };

    function upload(t, image) {
      gl.bindTexture(gl.TEXTURE_2D, t);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
    }

    // Relief masks (their alpha channels) packed into one texture's channels.
    function packMasks(relief, names) {
      var n = relief.all.width, c = root.document.createElement('canvas');
      c.width = c.height = n;
      var g = c.getContext('2d'), out = g.createImageData(n, n);
      names.forEach(function (name, ch) {
        var d = relief[name].getContext('2d').getImageData(0, 0, n, n).data;
        for (var i = 0; i < d.length; i += 4) out.data[i + ch] = d[i + 3];
      });
      if (names.length < 4) for (var i = 3; i < out.data.length; i += 4) out.data[i] = 255;
      return out;
    }

    // The living surface's layers as the shader reads them: each group's row
    // holds its light and its air-whitened copy added (the 2D drawing adds
    // the two), and every groove light is exposed by its line width as the
    // 2D groove paint is.
    function layerRows(layers) {
      var rows = { rot: [0, 0, 0, 0, 0], alpha: [0, 0, 0, 0, 0], fill: [0, 0, 0, 0, 0] };
      layers.forEach(function (l, k) {
        if (k >= 5) return;
        rows.rot[k] = l.rotation;
        rows.alpha[k] = l.alpha * (vinyl.grooveExposure ? vinyl.grooveExposure(l.width) : 1);
        rows.fill[k] = l.fill ? l.alpha * l.fill : 0;
        fillRow(lookup, k + 1, l.whiteStops && l.white > 0 ? whitened(l.stops, l.whiteStops, l.white) : l.stops);
      });
      return rows;
    }

    api.render = function (o) {
      if (!api.ready()) return false;
      try {
        var src = vinyl.gpuSources();
        if (!src) return fail('the vinyl has no prepared images');
        if (sourceKey !== src.key) {
          upload(tex.surface, src.surface);
          upload(tex.masks, packMasks(src.relief, ['all', 'group0', 'group1', 'group2']));
          upload(tex.extra, packMasks(src.relief, ['discovery', 'base']));
          sourceKey = src.key;
        }
        var plan = vinyl.annulusPlan(o.phase, o.energy, o.original);
        var layers = root.KestruneLivingSurface ? root.KestruneLivingSurface.plan(o.phase, o.surface).layers : [];
        var rows = layerRows(layers);
        if (rimEnergy !== o.energy) { fillRow(lookup, 6, vinyl.rimStops(o.energy)); rimEnergy = o.energy; }
        gl.bindTexture(gl.TEXTURE_2D, tex.lookup);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, LOOKUP_W, LOOKUP_H, 0, gl.RGBA, gl.UNSIGNED_BYTE, lookup);
        TEXTURES.forEach(function (n, i) { gl.activeTexture(gl.TEXTURE0 + i); gl.bindTexture(gl.TEXTURE_2D, tex[n]); });
        var m = o.transform;
        gl.uniformMatrix3fv(u.toPixels, false, [m.a, m.b, 0, m.c, m.d, 0, m.e, m.f, 1]);
        gl.uniform2f(u.size, canvas.width, canvas.height);
        gl.uniform1f(u.pixel, 1 / Math.max(1e-6, Math.sqrt(m.a * m.a + m.b * m.b)));
        gl.uniform1f(u.energy, o.energy);
        gl.uniform3fv(u.faceRot, plan.faces.map(function (f) { return f.rotation; }));
        gl.uniform3fv(u.faceAlpha, plan.faces.map(function (f) { return f.alpha; }));
        gl.uniform3fv(u.lightRot, plan.lights.map(function (l) { return l.rotation; }));
        gl.uniform3fv(u.lightFlat, plan.lights.map(function (l) { return l.flat; }));
        gl.uniform3fv(u.lightGroove, plan.lights.map(function (l) { return l.grooves; }));
        gl.uniform1fv(u.layerRot, rows.rot);
        gl.uniform1fv(u.layerAlpha, rows.alpha);
        gl.uniform1fv(u.layerFill, rows.fill);
        if (!surface.draw()) return fail('drawing failed');
        show(true);
        return true;
      } catch (e) {
        return fail(e.message);
      }
    };

    api.destroy = function () {
      if (watcher) watcher.disconnect();
      show(false);
      surface.destroy();
      [canvas, centerCanvas].forEach(function (c) { if (c.parentNode) c.parentNode.removeChild(c); });
      stage.style.isolation = stageIsolation;
      api.active = false;
      api.failed = true;
    };

    Object.defineProperty(api, 'lookupRow', { value: function (r) { return lookup.slice(r * LOOKUP_W * 4, (r + 1) * LOOKUP_W * 4); } });
    return api;
  }

  root.KestruneGpuDisc = Object.freeze({ supported: supported, create: create, fillRow: fillRow });
})(typeof window !== 'undefined' ? window : globalThis);
