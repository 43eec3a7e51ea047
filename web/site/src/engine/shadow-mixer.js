/*
 * KestruneShadowMixer: blends two pre-rendered shadow masks of the logo on
 * the GPU (used on WebKit), in one tint except the logo dot's cell of the
 * atlas (the lower-right quarter). Null or false whenever WebGL cannot do
 * it, and the caller draws in 2D.
 */
(function (root) {
  'use strict';

  var MASKS_CACHED = 6;
  var VERTEX = 'attribute vec2 position; varying vec2 uv;' +
    'void main() { uv = position * 0.5 + 0.5; gl_Position = vec4(position, 0.0, 1.0); }';
  var FRAGMENT = 'precision mediump float; varying vec2 uv;' +
    'uniform sampler2D low; uniform sampler2D high; uniform float blend; uniform vec3 tint;' +
    'void main() {' +
    '  float a = mix(texture2D(low, uv).a, texture2D(high, uv).a, blend);' +
    '  vec3 c = (uv.x >= 0.5 && uv.y < 0.5) ? vec3(180.0, 167.0, 255.0) / 255.0 : tint;' +
    '  gl_FragColor = vec4(c * a, a);' +
    '}';

  function clampByte(v) { v = Number(v); return isFinite(v) ? Math.min(255, Math.max(0, v)) : 0; }

  function create(size) {
    var tools = root.KestruneCanvas;
    if (!(size > 0) || !tools || typeof tools.glSurface !== 'function') return null;
    var surface = tools.glSurface(size, size, VERTEX, FRAGMENT);
    if (!surface) return null;
    var gl = surface.gl;
    var u;
    try {
      u = { low: surface.uniform('low'), high: surface.uniform('high'), blend: surface.uniform('blend'), tint: surface.uniform('tint') };
      gl.uniform1i(u.low, 0);
      gl.uniform1i(u.high, 1);
    } catch (e) {
      surface.destroy();
      return null;
    }
    var cache = new Map();

    function textureOf(mask) {
      var hit = cache.get(mask);
      if (hit) return hit;
      var t = surface.texture();
      if (!t) return null;
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, mask);
      cache.set(mask, t);
      if (cache.size > MASKS_CACHED) {
        var oldest = cache.keys().next().value;
        surface.dropTexture(cache.get(oldest));
        cache.delete(oldest);
      }
      return t;
    }

    function render(low, high, blend, tint) {
      if (surface.lost || !low || !high || low.width !== size || low.height !== size || high.width !== size || high.height !== size) return false;
      try {
        gl.activeTexture(gl.TEXTURE0);
        var a = textureOf(low);
        gl.activeTexture(gl.TEXTURE1);
        var b = textureOf(high);
        if (!a || !b) return false;
        gl.activeTexture(gl.TEXTURE0);
        gl.bindTexture(gl.TEXTURE_2D, a);
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, b);
        gl.uniform1f(u.blend, Math.min(1, Math.max(0, Number(blend) || 0)));
        var c = Array.isArray(tint) ? tint : (tint ? [tint.r, tint.g, tint.b] : [0, 0, 0]);
        gl.uniform3f(u.tint, clampByte(c[0]) / 255, clampByte(c[1]) / 255, clampByte(c[2]) / 255);
        return surface.draw();
      } catch (e) {
        return false;
      }
    }

    return { canvas: surface.canvas, render: render, destroy: function () { cache.clear(); surface.destroy(); } };
  }

  root.KestruneShadowMixer = Object.freeze({ create: create });
})(typeof window !== 'undefined' ? window : globalThis);
