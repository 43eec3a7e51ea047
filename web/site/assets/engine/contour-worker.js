/*
 * Contour worker: bakes the contour field's shells and light off the page's
 * thread. Answers {geometry} with {ok: true, pack} (bitmaps transferred) or
 * {ok: false, error}; any failure leaves the page to bake the same material.
 */
(function (self) {
  'use strict';

  self.onmessage = function (event) {
    var made = [];
    try {
      if (typeof self.OffscreenCanvas !== 'function' || typeof self.Path2D !== 'function') {
        throw new Error('Offscreen contour unavailable.');
      }
      // The contour module only ever asks the document for canvases.
      self.document = {
        createElement: function (tag) {
          if (String(tag).toLowerCase() !== 'canvas') throw new Error('Unexpected contour element.');
          return new self.OffscreenCanvas(1, 1);
        }
      };
      if (!self.KestruneContourField) self.importScripts('contour-field.js' + (self.location && self.location.search || ''));
      var field = self.KestruneContourField, g = event.data && event.data.geometry;
      if (!field.validGeometry(g)) throw new Error('Invalid contour geometry.');
      var m = field.prepare(g);
      var bitmap = function (c) { var b = c.transferToImageBitmap(); made.push(b); return b; };
      var pack = {
        width: m.width, height: m.height, silent: m.silent,
        layers: [bitmap(m.layers[0]), bitmap(m.layers[1])],
        emissionInk: bitmap(m.emissionInk), headInk: bitmap(m.headInk), headShade: bitmap(m.headShade),
        bloom: bitmap(m.bloom), headMask: bitmap(m.headMask)
      };
      self.postMessage({ ok: true, pack: pack }, made);
    } catch (err) {
      made.forEach(function (b) { try { b.close(); } catch (e) { /* gone */ } });
      self.postMessage({ ok: false, error: (err && err.message) || 'Contour worker failed.' });
    }
  };
})(self);
