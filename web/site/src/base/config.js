/*
 * KestruneConfig: site settings. A product may define an object of the same
 * name before the base bundle runs; its keys win, one level deep.
 */
(function (root) {
  'use strict';
  // Outside addresses are settings: reserved example names until the site's
  // public address and support mailbox are configured for a release.
  var DEFAULTS = {
    siteUrl: 'https://kestrune.example',
    supportEmail: 'support@kestrune.example',
    supportEndpoint: '/api/support/tickets',
    supportTimeout: 6000,
    checkoutReturnParam: 'session_id',
    processingSeconds: { analyze: 15, master: 60 },
    minimumSeconds: { analyze: 15, master: 27 },
    pacedWhenQuiet: true
  };
  Object.freeze(DEFAULTS.processingSeconds);
  Object.freeze(DEFAULTS.minimumSeconds);
  var given = root.KestruneConfig;
  var merged = {};
  Object.keys(DEFAULTS).forEach(function (k) { merged[k] = DEFAULTS[k]; });
  if (given && typeof given === 'object') {
    Object.keys(given).forEach(function (k) { merged[k] = given[k]; });
  }
  root.KestruneConfig = Object.freeze(merged);
})(typeof window !== 'undefined' ? window : globalThis);
