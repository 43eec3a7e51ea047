/*
 * KestrunePulse: the disc's fixed twelve-second choreography, heard by every
 * layer when no track is loaded. Each event swells quickly and dies away; the
 * rim hears a slightly later, longer copy of the same events.
 */
(function (root) {
  'use strict';

  var LOOP_SECONDS = 12;
  // time, length, strength, bass, mid, air
  var EVENTS = [
    [0.38, 0.58, 0.42, 0.14, 0.38, 1],
    [1.06, 0.72, 0.78, 0.35, 1, 0.28],
    [1.91, 0.78, 1, 1, 0.58, 0.22],
    [2.55, 0.54, 0.36, 0.1, 0.24, 1],
    [4.28, 0.52, 0.35, 0.18, 1, 0.45],
    [4.86, 0.65, 0.62, 1, 0.32, 0.18],
    [5.49, 0.9, 1, 0.68, 1, 0.56],
    [6.18, 0.48, 0.45, 0.12, 0.37, 1],
    [8.36, 0.64, 0.65, 0.25, 0.62, 1],
    [9.15, 0.58, 0.43, 0.17, 1, 0.38],
    [9.78, 0.95, 1, 1, 0.72, 0.35],
    [10.57, 0.5, 0.32, 0.1, 0.25, 1]
  ];

  function smooth(x) { x = x < 0 ? 0 : x > 1 ? 1 : x; return x * x * (3 - 2 * x); }

  function envelope(d, length) {
    if (!(d > 0 && d < length)) return 0;
    var u = d / length;
    return u < 0.18 ? smooth(u / 0.18) : 1 - smooth((u - 0.18) / 0.82);
  }

  function wrap(t) { return ((t % LOOP_SECONDS) + LOOP_SECONDS) % LOOP_SECONDS; }

  function atSeconds(seconds) {
    var t = wrap(seconds);
    var level = 0, bass = 0, mid = 0, air = 0, rim = 0, accent = 0;
    for (var i = 0; i < EVENTS.length; i++) {
      var ev = EVENTS[i];
      var d = wrap(t - ev[0]);
      var e = envelope(d, ev[1]) * ev[2];
      level += e; bass += e * ev[3]; mid += e * ev[4]; air += e * ev[5]; accent += e * ev[2];
      rim += envelope(d - 0.07, 1.35 * ev[1]) * ev[2];
    }
    return {
      level: Math.min(1, level), bass: Math.min(1, bass), mid: Math.min(1, mid), air: Math.min(1, air),
      rim: Math.min(1, rim), accent: Math.min(1, accent)
    };
  }

  function sample(phase) {
    var p = Number(phase);
    return atSeconds(isFinite(p) ? p / (2 * Math.PI) * LOOP_SECONDS : 0);
  }

  root.KestrunePulse = Object.freeze({
    sample: sample,
    atSeconds: atSeconds,
    envelope: envelope,
    EVENTS: Object.freeze(EVENTS.map(function (e) { return Object.freeze(e.slice()); })),
    LOOP_SECONDS: LOOP_SECONDS
  });
})(typeof window !== 'undefined' ? window : globalThis);
