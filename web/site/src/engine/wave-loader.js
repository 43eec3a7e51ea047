/* Loads the trial wave bodies only when the address asks for one: ?wave=<kind>. */
(function (root) {
  'use strict';
  var KINDS = ['relief', 'prism', 'tube', 'horizon', 'silk', 'glass'];

  function requestedWave(search) {
    var pairs = String(search || '').replace(/^\?/, '').split('&');
    for (var i = 0; i < pairs.length; i++) {
      var eq = pairs[i].indexOf('=');
      if (eq < 0 || pairs[i].slice(0, eq) !== 'wave') continue;
      var kind;
      try { kind = decodeURIComponent(pairs[i].slice(eq + 1).replace(/\+/g, ' ')); } catch (e) { return null; }
      return KINDS.indexOf(kind) >= 0 ? kind : null;
    }
    return null;
  }

  var kind = requestedWave(root.location && root.location.search);
  if (kind && root.document && root.document.head && !root.KestruneWaveBodies) {
    var urls = root.KestruneAssetURLs;
    var s = root.document.createElement('script');
    s.src = urls && typeof urls.waveBodies === 'string' && urls.waveBodies ? urls.waveBodies : '/assets/engine/wave-bodies.js?v=1';
    root.document.head.appendChild(s);
  }
  root.KestruneWaveLoader = Object.freeze({ kinds: Object.freeze(KINDS.slice()), requestedWave: requestedWave, requested: kind });
})(typeof window !== 'undefined' ? window : globalThis);
