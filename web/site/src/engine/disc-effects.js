/*
 * KestruneEffects: switches for the disc's optional behaviours, all on by
 * default. Only known names can be set, so a typo cannot invent a switch.
 */
(function (root) {
  'use strict';

  var NAMES = ['grooves', 'edge', 'discovery', 'chain', 'polish', 'audio', 'awakening'];
  var state = {};
  NAMES.forEach(function (n) { state[n] = true; });

  function enabled(name) { return state[name] === true; }

  function set(name, on) {
    if (!Object.prototype.hasOwnProperty.call(state, name)) return false;
    state[name] = !!on;
    return true;
  }

  function snapshot() {
    var copy = {};
    NAMES.forEach(function (n) { copy[n] = state[n]; });
    return Object.freeze(copy);
  }

  root.KestruneEffects = Object.freeze({ enabled: enabled, set: set, snapshot: snapshot, NAMES: Object.freeze(NAMES.slice()) });
})(typeof window !== 'undefined' ? window : globalThis);
