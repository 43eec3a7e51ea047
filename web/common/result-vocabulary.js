/*
 * Result vocabulary: the pure functions that turn a preview window, settings
 * and a sound profile into the words and figures the site shows. Both service
 * adapters carry this file unchanged so a result reads the same in both
 * products. Tables come from KestruneCopy when the page has it; every
 * function has a plain fallback without it.
 */
(function (root) {
  'use strict';

  if (root.KestruneVocabulary) return;

  var PREVIEW_START = 60;
  var PREVIEW_DURATION = 30;
  var PREVIEW_MAX = 40;
  var MINUS = '\u2212';

  function copy() {
    var c = root.KestruneCopy;
    return c && typeof c === 'object' ? c : null;
  }

  function clamp(v, lo, hi) {
    return v < lo ? lo : (v > hi ? hi : v);
  }

  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }

  function num() {
    for (var i = 0; i < arguments.length; i++) {
      var n = Number(arguments[i]);
      if (isFinite(n)) return n;
    }
    return NaN;
  }

  function resolvePreviewMetadata(win) {
    win = win || {};
    var sourceDuration = Math.max(0, num(win.sourceDuration, win.end, 0));
    var method = win.method ? win.method : null;
    if (sourceDuration >= PREVIEW_START + PREVIEW_DURATION - 0.01) {
      return {
        sourceStart: PREVIEW_START,
        duration: PREVIEW_DURATION,
        sourceDuration: sourceDuration,
        cueTime: finite(win.cueTime) ? win.cueTime : PREVIEW_START,
        method: method || 'energy'
      };
    }
    // A track between the short and the long case: the service cannot see
    // the page's window and previews the last 30 s, a rule it keeps as well.
    if (sourceDuration > PREVIEW_MAX) {
      return {
        sourceStart: sourceDuration - PREVIEW_DURATION,
        duration: PREVIEW_DURATION,
        sourceDuration: sourceDuration,
        cueTime: finite(win.cueTime) ? win.cueTime : sourceDuration - PREVIEW_DURATION,
        method: method || 'energy'
      };
    }
    var start = clamp(finite(win.start) ? win.start : 0, 0, sourceDuration);
    var duration = num(win.duration, 0);
    if (!(duration > 0) && finite(win.end)) duration = win.end - (finite(win.start) ? win.start : 0);
    if (!(duration > 0) && sourceDuration > 0 && sourceDuration <= PREVIEW_MAX) {
      start = 0;
      duration = sourceDuration;
    }
    if (!(duration > 0) && sourceDuration > 0) duration = Math.min(PREVIEW_MAX, sourceDuration - start);
    duration = clamp(duration, 0, PREVIEW_MAX);
    if (sourceDuration > 0) duration = Math.min(duration, Math.max(0, sourceDuration - start));
    if (sourceDuration <= PREVIEW_MAX && start === 0 && duration >= sourceDuration - 0.01) method = 'short-track';
    return {
      sourceStart: start,
      duration: duration,
      sourceDuration: sourceDuration || duration,
      cueTime: finite(win.cueTime) ? win.cueTime : start,
      method: method || 'energy'
    };
  }

  function phasesForKind(kind) {
    var c = copy();
    var table = c && c.PHASES ? (kind === 'analyze' ? c.PHASES.analyze : c.PHASES.master) : null;
    if (!table || !table.length) return ['Working'];
    return table.map(function (p) { return typeof p === 'string' ? p : p.title; });
  }

  function phaseAt(progress, kind) {
    var list = phasesForKind(kind);
    var p = clamp(num(progress, 0), 0, 1);
    return list[Math.min(list.length - 1, Math.floor(p * list.length))];
  }

  function styleIds() {
    var c = copy();
    return c && Array.isArray(c.STYLES) ? c.STYLES.map(function (s) { return s.id; }) : [];
  }

  function sliderValue(v) {
    var n = Number(v);
    if (!n || !isFinite(n)) n = 50;
    return clamp(Math.round(n), 0, 100);
  }

  function normalizeSettings(settings) {
    settings = settings || {};
    var style = styleIds().indexOf(settings.style) >= 0 ? settings.style : 'Balanced';
    var t = Number(settings.target);
    return {
      style: style,
      target: [-14, -13, -11, -9].indexOf(t) >= 0 ? t : -14,
      width: sliderValue(settings.width),
      low: sliderValue(settings.low),
      clarity: sliderValue(settings.clarity)
    };
  }

  function fmt(v) {
    if (!finite(v)) return '\u2014';
    return (v < 0 ? MINUS : '') + Math.abs(v).toFixed(1);
  }

  function lufsText(v) {
    return finite(v) ? '\u2248 ' + fmt(v) + ' LUFS' : '\u2014';
  }

  function pctOf(v) {
    var n = Number(v);
    if (!isFinite(n)) n = 0;
    return Math.round(clamp(n, 0, 1) * 100) + '%';
  }

  function orZero(v) {
    var n = Number(v);
    return n && isFinite(n) ? n : 0;
  }

  function normaliseProfile(p) {
    var given = !!p && typeof p === 'object';
    p = given ? p : {};
    var keep = function (v, d) { return finite(v) ? v : d; };
    var ch = Number(p.channels);
    return {
      loudness: keep(p.loudness, -18),
      crest: keep(p.crest, 10),
      range: keep(p.range, 8),
      width: keep(p.width, 0.4),
      widthSpread: orZero(p.widthSpread),
      bassShare: keep(p.bassShare, 0.45),
      midShare: keep(p.midShare, 0.4),
      airShare: keep(p.airShare, 0.15),
      bassSpread: orZero(p.bassSpread),
      accent: orZero(p.accent),
      movement: orZero(p.movement),
      channels: ch && isFinite(ch) ? ch : 2,
      measured: given
    };
  }

  var DESCRIPTIONS = {
    Loudness: {
      'Hot': 'Very little headroom is left; mastering will focus on tone and control rather than level.',
      'Release level': 'Already close to streaming level, so the master can stay transparent.',
      'Controlled': 'Headroom is healthy, with room to lift level in mastering without crushing dynamics.',
      'Quiet': 'Plenty of headroom. The master can bring the whole song up without strain.'
    },
    Dynamics: {
      'Dense': 'The level barely moves. A gentle touch keeps it from feeling flat.',
      'Consistent': 'The level stays even across the arrangement, with transients intact.',
      'Glued': 'Tight and consistent, with peaks under control.',
      'Open': 'Big swings between loud and soft. A touch more glue could feel more release-ready.',
      'Very open': 'Wide swings between sections. Some glue will help small speakers.'
    },
    Stereo: {
      'Mono': 'A single channel. Width will not change in mastering.',
      'Narrow': 'The image sits close to the center; pads and effects could use more room.',
      'Focused': 'A tight, centered image with a little space at the sides.',
      'Balanced': 'A stable center with room at the sides.',
      'Wide': 'The stereo field feels open and spacious, with good depth for streaming and clubs.'
    },
    'Low end': {
      'Light': 'The foundation could carry more weight.',
      'Balanced': 'Low end feels controlled and supportive, a solid anchor for the rest of the mix.',
      'Heavy': 'The low end leads the mix; keep it controlled so it stays clean.'
    },
    Tone: {
      'Bright': 'Lots of top-end energy. Keep an eye on harshness.',
      'Dark': 'The top end is soft; a little air could open it up.',
      'Warm': 'Weight below, gentle above. A little air could open the top end.',
      'Even': 'Lows, mids and highs sit in a natural balance.'
    },
    Presence: {
      'Soft': 'Vocals and leads sit slightly behind the mix.',
      'Clear': 'The lead elements have space to speak.',
      'Forward': 'Mids lead the mix; detail is upfront.'
    },
    Highs: {
      'Edgy': 'Top end could feel silkier and less edgy.',
      'Smooth': 'Keep the sheen gentle and natural.',
      'Soft': 'Top end could use more air and presence.'
    }
  };

  function holds(cond, p) {
    try { return !!cond(p); } catch (e) { return false; }
  }

  function energyOf(p) {
    var c = copy();
    var levels = c && c.ENERGY && Array.isArray(c.ENERGY.levels) ? c.ENERGY.levels : null;
    if (levels) {
      for (var i = 0; i < levels.length; i++) {
        if (typeof levels[i].when === 'function' && holds(levels[i].when, p)) return levels[i];
      }
    }
    return { id: 'Steady', text: 'Energy feels even and controlled across the arrangement.', level: 'Medium energy' };
  }

  function row(label, value, detail) {
    return { label: label, value: value, description: DESCRIPTIONS[label][value], detail: detail };
  }

  function describeProfile(p) {
    var loud = p.loudness > -9 ? 'Hot' : p.loudness > -14 ? 'Release level' : p.loudness > -20 ? 'Controlled' : 'Quiet';
    var dyn = p.crest < 7 ? 'Dense' : p.range < 4 ? 'Consistent' : p.range < 8 ? 'Glued' : p.range < 14 ? 'Open' : 'Very open';
    var mono = p.channels < 2;
    var st = mono ? 'Mono' : p.width < 0.18 ? 'Narrow' : p.width < 0.3 ? 'Focused' : p.width < 0.5 ? 'Balanced' : 'Wide';
    var low = p.bassShare < 0.25 ? 'Light' : p.bassShare < 0.72 ? 'Balanced' : 'Heavy';
    var tone = p.airShare > 0.18 ? 'Bright' : p.airShare < 0.025 ? 'Dark' : p.bassShare > 0.6 ? 'Warm' : 'Even';
    var pres = p.midShare < 0.2 ? 'Soft' : p.midShare < 0.5 ? 'Clear' : 'Forward';
    var highs = p.airShare > 0.2 ? 'Edgy' : p.airShare > 0.05 ? 'Smooth' : 'Soft';
    var energy = energyOf(p);
    var c = copy();
    return [
      row('Loudness', loud, lufsText(p.loudness)),
      row('Dynamics', dyn, fmt(p.range) + ' dB range'),
      row('Stereo', st, mono ? 'Mono' : pctOf(p.width) + ' width'),
      row('Low end', low, pctOf(p.bassShare)),
      row('Tone', tone, tone),
      {
        label: 'Energy',
        value: energy.id,
        description: energy.text,
        detail: energy.level,
        explanation: c && c.ENERGY && c.ENERGY.description ? c.ENERGY.description : 'Overall movement and intensity across the arrangement.'
      },
      row('Presence', pres, pres),
      row('Highs', highs, highs)
    ];
  }

  function profileFromRailway(data) {
    data = data && typeof data === 'object' ? data : {};
    var a = data.analysis && typeof data.analysis === 'object' ? data.analysis : {};
    var range = num(data.dynamicRange, a.dynamicRange, 8);
    var width = num(data.stereoWidth, a.stereoWidth, 0.4);
    var bassShare = num(data.bassWeight, 0.45);
    var airShare = num(data.brightness, 0.15);
    var raw = data.energy !== undefined && data.energy !== null ? data.energy : a.energy;
    var accent, movement;
    if (typeof raw === 'string') {
      var byText = { high: [0.28, 0.35], medium: [0.16, 0.15], low: [0.07, 0.08] };
      var pick = Object.prototype.hasOwnProperty.call(byText, raw) ? byText[raw] : [0.16, 0.15];
      accent = pick[0];
      movement = pick[1];
    } else {
      accent = num(raw, 0.5) * 0.35;
      movement = accent * 1.1;
    }
    return {
      loudness: num(data.lufs, a.lufs, -18),
      crest: range,
      range: range,
      width: width,
      widthSpread: 0,
      bassShare: bassShare,
      midShare: clamp(0.85 - bassShare - airShare, 0.15, 0.55),
      airShare: airShare,
      bassSpread: 0,
      accent: accent,
      movement: movement,
      channels: width < 0.02 ? 1 : 2,
      measured: true
    };
  }

  function profileFromMasterAnalysis(analysis) {
    if (!analysis || typeof analysis !== 'object') return null;
    return profileFromRailway({
      lufs: analysis.lufs,
      dynamicRange: analysis.dynamicRange,
      stereoWidth: analysis.stereoWidth,
      bassWeight: analysis.bassWeight,
      brightness: analysis.brightness,
      energy: analysis.energy
    });
  }

  function u(v) {
    return finite(v) ? clamp(v, 0, 1) : 0;
  }

  function buildMasterComparison(settings, beforeProfile, afterProfile, afterRaw) {
    settings = settings || {};
    var before = normaliseProfile(beforeProfile);
    var after = normaliseProfile(afterProfile || beforeProfile);
    var verdicts = {};
    describeProfile(before).forEach(function (r) { verdicts[r.label] = r; });
    var wide = Number(settings.width) > 60;
    var tight = Number(settings.low) <= 40;
    var bright = Number(settings.clarity) > 60;
    var raw = afterRaw && typeof afterRaw === 'object' ? afterRaw : {};
    var afterLufs = num(raw.lufs, raw.targetLufsApplied, settings.target);
    var c = copy();
    var targetRow = c && typeof c.target === 'function' ? c.target(Number(settings.target)) : null;
    var targetLabel = targetRow && targetRow.profile ? targetRow.profile : settings.target + ' LUFS';
    var mono = before.channels < 2;
    var monoAfter = after.channels < 2;
    var smallRange = after.range < 4;
    var lowAfter = tight ? after.bassShare * 0.85 : settings.style === 'Club' ? after.bassShare + 0.1 : after.bassShare + 0.03;
    return [
      {
        label: 'Loudness', family: 'level',
        before: lufsText(before.loudness), after: targetLabel, afterDetail: lufsText(afterLufs),
        pos: { before: u((before.loudness + 26) / 20), after: u((afterLufs + 26) / 20) }
      },
      {
        label: 'Dynamics', family: 'level',
        before: verdicts.Dynamics.value, beforeDetail: verdicts.Dynamics.detail,
        after: smallRange ? 'Preserved' : 'Punch preserved',
        afterDetail: smallRange ? 'Minimal touch' : '\u2248 ' + fmt(after.range) + ' dB',
        pos: { before: u(before.range / 20), after: u(after.range / 20) }
      },
      {
        label: 'Stereo image', family: 'space',
        before: verdicts.Stereo.value, beforeDetail: verdicts.Stereo.detail,
        after: monoAfter ? 'Mono' : wide ? 'Open & spacious' : 'Focused',
        pos: {
          before: u(mono ? 0 : before.width),
          after: u(monoAfter ? 0 : wide ? Math.min(1, after.width + 0.18) : Math.max(0.3, after.width))
        }
      },
      {
        label: 'Low end', family: 'space',
        before: verdicts['Low end'].value,
        after: tight ? 'Tight low-end' : settings.style === 'Club' ? 'Full lows' : 'Grounded',
        pos: { before: u(before.bassShare), after: u(lowAfter) }
      },
      {
        label: 'Presence', family: 'drive',
        before: verdicts.Presence.value,
        after: bright ? 'Clear' : 'Natural detail',
        pos: { before: u(before.midShare / 0.7), after: u((after.midShare + (bright ? 0.08 : 0.03)) / 0.7) }
      }
    ];
  }

  function uuid() {
    var cr = root.crypto;
    if (cr && typeof cr.randomUUID === 'function') return cr.randomUUID();
    var b = new Uint8Array(16);
    if (cr && typeof cr.getRandomValues === 'function') cr.getRandomValues(b);
    else for (var i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var hex = '';
    for (var j = 0; j < 16; j++) {
      hex += (b[j] < 16 ? '0' : '') + b[j].toString(16);
      if (j === 3 || j === 5 || j === 7 || j === 9) hex += '-';
    }
    return hex;
  }

  root.KestruneVocabulary = Object.freeze({
    RAILWAY_PREVIEW_START: PREVIEW_START,
    RAILWAY_PREVIEW_DURATION: PREVIEW_DURATION,
    num: num,
    resolvePreviewMetadata: resolvePreviewMetadata,
    phasesForKind: phasesForKind,
    phaseAt: phaseAt,
    normalizeSettings: normalizeSettings,
    fmt: fmt,
    lufsText: lufsText,
    pctOf: pctOf,
    normaliseProfile: normaliseProfile,
    describeProfile: describeProfile,
    profileFromRailway: profileFromRailway,
    profileFromMasterAnalysis: profileFromMasterAnalysis,
    buildMasterComparison: buildMasterComparison,
    uuid: uuid
  });
})(typeof window !== 'undefined' ? window : globalThis);
