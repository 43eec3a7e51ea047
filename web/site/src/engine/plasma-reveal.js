/*
 * KestrunePlasmaReveal: opens the playback reveal's 1024 x 1024 plasma image
 * from its centre on the GPU (used on WebKit); the same picture as the 2D
 * radial mask. Null or false whenever WebGL cannot do it, and the caller
 * draws in 2D.
 */
(function (root) {
  'use strict';

  var SIZE = 1024;
  var VERTEX = 'attribute vec2 position; varying vec2 uv;' +
    'void main() { uv = position * 0.5 + 0.5; gl_Position = vec4(position, 0.0, 1.0); }';
  var FRAGMENT = 'precision mediump float; varying vec2 uv; uniform sampler2D plasma; uniform float radius;' +
    'void main() {' +
    '  vec4 c = texture2D(plasma, uv);' +
    '  float d = length((uv - 0.5) * ' + SIZE.toFixed(1) + ') * 0.5;' +
    '  float a = c.a * clamp((d - radius) / 11.0, 0.0, 1.0);' +
    '  gl_FragColor = vec4(c.rgb * a, a);' +
    '}';

  function create(plasma) {
    var tools = root.KestruneCanvas;
    if (!plasma || plasma.width !== SIZE || plasma.height !== SIZE || !tools || typeof tools.glSurface !== 'function') return null;
    var surface = tools.glSurface(SIZE, SIZE, VERTEX, FRAGMENT);
    if (!surface) return null;
    var gl = surface.gl;
    var radiusAt;
    try {
      if (gl.getParameter(gl.MAX_TEXTURE_SIZE) < SIZE) throw new Error('texture too small');
      var tex = surface.texture();
      if (!tex) throw new Error('no texture');
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, plasma);
      gl.uniform1i(surface.uniform('plasma'), 0);
      radiusAt = surface.uniform('radius');
    } catch (e) {
      surface.destroy();
      return null;
    }
    function render(radius) {
      if (typeof radius !== 'number' || !isFinite(radius) || radius < 0 || surface.lost) return false;
      try {
        gl.uniform1f(radiusAt, radius);
        return surface.draw();
      } catch (e) {
        return false;
      }
    }
    if (!render(112)) { surface.destroy(); return null; }
    return { canvas: surface.canvas, render: render, destroy: surface.destroy };
  }

  root.KestrunePlasmaReveal = Object.freeze({ create: create });
})(typeof window !== 'undefined' ? window : globalThis);
