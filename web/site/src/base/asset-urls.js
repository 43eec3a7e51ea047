/* KestruneAssetURLs: versioned addresses of scripts that the page starts on demand. */
(function (root) {
  'use strict';
  root.KestruneAssetURLs = Object.freeze({
    analysis: '/assets/engine/audio-reactivity.js?v=0c716df12c',
    reportPdf: '/report-pdf.js?v=9afbe43f04'
  });
})(typeof window !== 'undefined' ? window : globalThis);
