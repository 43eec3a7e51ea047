/*
 * KestruneAudio: decodes the user's track in the page, measures it once and
 * answers the visuals' per-frame lookups from the stored arrays.
 *
 * The same file runs a second time as a Web Worker that only measures: the
 * page feeds it frame-aligned slices on request so the worker never holds a
 * second full copy of the track.
 */
(function (root) {
  'use strict';

  var MAX_BYTES = 100 * 1024 * 1024;
  var MAX_DURATION = 20 * 60;
  var MAX_ANALYSIS_CHUNK_BYTES = 512 * 1024;
  var WAVEFORM_POINTS = 64;
  var WAVEFORM_BIN_SECONDS = 0.004;
  var OVERVIEW_POINTS = 256;
  var WORKER_WATCHDOG_MS = 15000;
  var YIELD_MS = 8;
  var CHANNELS = ['level', 'bass', 'mid', 'air', 'rim', 'accent', 'left', 'right', 'width'];
  var METER_CHANNELS = ['level', 'bass', 'mid', 'air'];

  var MSG_NO_AUDIO = 'The file contains no readable audio.';
  var MSG_TOO_LONG = 'Choose a track no longer than 20 minutes.';
  var MSG_CANCELLED = 'Audio loading was cancelled.';

  // ---------------------------------------------------------------- helpers

  function clamp01(v) {
    return v > 0 ? (v < 1 ? v : 1) : 0;
  }

  function now() {
    return (root.performance && typeof root.performance.now === 'function') ? root.performance.now() : Date.now();
  }

  // The distinct buffers of a list of arrays, or null when it holds anything else.
  function buffersOf(list) {
    if (!list || typeof list.length !== 'number') return null;
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var b = list[i] && list[i].buffer;
      if (!(b instanceof ArrayBuffer)) return null;
      if (out.indexOf(b) < 0) out.push(b);
    }
    return out;
  }

  function cancelError() {
    if (typeof root.DOMException === 'function') {
      try { return new root.DOMException(MSG_CANCELLED, 'AbortError'); } catch (e) { /* fall through */ }
    }
    var err = new Error(MSG_CANCELLED);
    err.name = 'AbortError';
    return err;
  }

  function isCancel(err) {
    return !!err && err.name === 'AbortError';
  }

  // A named point in the page's timeline (the start bench reads them back).
  function mark(name) {
    try { if (root.performance && typeof root.performance.mark === 'function') root.performance.mark('audio ' + name); } catch (e) { /* none kept */ }
  }

  function nextTick() {
    return new Promise(function (resolve) { setTimeout(resolve, 0); });
  }

  // Runs the cancel test around a zero-delay yield, at most every 8 ms.
  function makeYielder(shouldCancel) {
    var last = now();
    function check() {
      if (shouldCancel && shouldCancel()) throw cancelError();
    }
    return {
      check: check,
      maybe: function () {
        if (now() - last < YIELD_MS) return null;
        return this.force();
      },
      force: function () {
        check();
        return nextTick().then(function () { last = now(); check(); });
      }
    };
  }

  // Biquad coefficients [b0, b1, b2, a1, a2] (already divided by a0).
  function lowPass(sampleRate, f) {
    var w = 2 * Math.PI * Math.min(f, 0.45 * sampleRate) / sampleRate;
    var cw = Math.cos(w);
    var alpha = Math.sin(w) / Math.SQRT2;
    var a0 = 1 + alpha;
    var b0 = (1 - cw) / (2 * a0);
    return [b0, (1 - cw) / a0, b0, -2 * cw / a0, (1 - alpha) / a0];
  }

  function kickBandPass(sampleRate) {
    var w = 2 * Math.PI * Math.min(110, 0.45 * sampleRate) / sampleRate;
    var alpha = Math.sin(w) / 4;
    var a0 = 1 + alpha;
    return [alpha / a0, 0, -alpha / a0, -2 * Math.cos(w) / a0, (1 - alpha) / a0];
  }

  // 95th percentile over values above 1e-7, from a 1,024-bin histogram.
  function percentile95(values) {
    var m = 0;
    var count = 0;
    var i;
    for (i = 0; i < values.length; i++) {
      var v = values[i];
      if (v > 1e-7) { count++; if (v > m) m = v; }
    }
    if (!count) return 0;
    var hist = new Uint32Array(1024);
    for (i = 0; i < values.length; i++) {
      var x = values[i];
      if (x > 1e-7) hist[Math.min(1023, Math.floor(x / m * 1023))]++;
    }
    var need = Math.ceil(0.95 * count);
    var run = 0;
    for (i = 0; i < 1024; i++) {
      run += hist[i];
      if (run >= need) return m * (i + 1) / 1024;
    }
    return m;
  }

  // ------------------------------------------------------------- measuring

  // Sums a measuring run adds to (the first five carry on across the
  // channels of a frame) and the run's own extremes.
  var ACC_SQ = 0, ACC_BASS = 1, ACC_UP = 2, ACC_KICK = 3, ACC_FOCUS = 4, ACC_OWN = 5, ACC_HI = 6, ACC_LO = 7;
  var ACC_SIZE = 8;

  // A sample as the measurement reads it: not finite counts as 0, the rest
  // is held to -1..1.
  function cleanSample(x) {
    return x !== x || x - x !== 0 ? 0 : (x > 1 ? 1 : -1);
  }

  // One channel's samples arr[from..to) through the bass and upper split
  // filters. Straight loops over locals: this is where the time goes.
  function runPlain(arr, from, to, st, co, acc, clean, at) {
    var b0 = co[0], b1 = co[1], ba1 = co[2], ba2 = co[3];
    var u0 = co[4], u1 = co[5], ua1 = co[6], ua2 = co[7];
    var bs1 = st[0], bs2 = st[1], us1 = st[2], us2 = st[3];
    var sq = acc[ACC_SQ], own = acc[ACC_OWN], sb = acc[ACC_BASS], su = acc[ACC_UP];
    var hi = 0, lo = 0;
    for (var i = from, j = at; i < to; i++, j++) {
      var x = arr[i];
      if (!(x >= -1 && x <= 1)) x = cleanSample(x);
      clean[j] = x;
      if (x > hi) hi = x; else if (x < lo) lo = x;
      var bx = b0 * x;
      var yb = bx + bs1;
      bs1 = b1 * x - ba1 * yb + bs2;
      bs2 = bx - ba2 * yb;
      var ux = u0 * x;
      var yu = ux + us1;
      us1 = u1 * x - ua1 * yu + us2;
      us2 = ux - ua2 * yu;
      var x2 = x * x;
      sq += x2;
      own += x2;
      sb += yb * yb;
      su += yu * yu;
    }
    st[0] = bs1; st[1] = bs2; st[2] = us1; st[3] = us2;
    acc[ACC_SQ] = sq; acc[ACC_OWN] = own; acc[ACC_BASS] = sb; acc[ACC_UP] = su;
    acc[ACC_HI] = hi; acc[ACC_LO] = lo;
  }

  // The same, then the two kick filters (120 Hz low-pass and 110 Hz
  // band-pass, each applied twice) in a second loop over the cleaned
  // samples: two short loops keep their states in registers where one long
  // one spills them.
  function runWithKick(arr, from, to, st, co, acc, clean, at) {
    runPlain(arr, from, to, st, co, acc, clean, at);
    var k0 = co[8], k1 = co[9], ka1 = co[10], ka2 = co[11];
    var p0 = co[12], pa1 = co[13], pa2 = co[14];
    var k1s1 = st[4], k1s2 = st[5], k2s1 = st[6], k2s2 = st[7];
    var p1s1 = st[8], p1s2 = st[9], p2s1 = st[10], p2s2 = st[11];
    var sk = acc[ACC_KICK], sf = acc[ACC_FOCUS];
    var end = at + (to - from);
    for (var j = at; j < end; j++) {
      var x = clean[j];
      var kx = k0 * x;
      var yk1 = kx + k1s1;
      k1s1 = k1 * x - ka1 * yk1 + k1s2;
      k1s2 = kx - ka2 * yk1;
      var kx2 = k0 * yk1;
      var yk = kx2 + k2s1;
      k2s1 = k1 * yk1 - ka1 * yk + k2s2;
      k2s2 = kx2 - ka2 * yk;
      var px = p0 * x;
      var yp1 = px + p1s1;
      p1s1 = p1s2 - pa1 * yp1;
      p1s2 = -px - pa2 * yp1;
      var px2 = p0 * yp1;
      var yp = px2 + p2s1;
      p2s1 = p2s2 - pa1 * yp;
      p2s2 = -px2 - pa2 * yp;
      sk += yk * yk;
      sf += yp * yp;
    }
    st[4] = k1s1; st[5] = k1s2; st[6] = k2s1; st[7] = k2s2;
    st[8] = p1s1; st[9] = p1s2; st[10] = p2s1; st[11] = p2s2;
    acc[ACC_KICK] = sk; acc[ACC_FOCUS] = sf;
  }

  // First sample of each overview point, found with the very expression
  // that places a sample (min(255, floor(i / length × 256))), so that runs
  // split exactly where a per-sample test would.
  function overviewStarts(length) {
    var starts = new Float64Array(OVERVIEW_POINTS + 1);
    function pointOf(i) { return Math.min(OVERVIEW_POINTS - 1, Math.floor(i / length * OVERVIEW_POINTS)); }
    for (var b = 1; b < OVERVIEW_POINTS; b++) {
      var j = Math.max(starts[b - 1], Math.min(length, Math.ceil(b * length / OVERVIEW_POINTS)));
      while (j > starts[b - 1] && pointOf(j - 1) >= b) j--;
      while (j < length && pointOf(j) < b) j++;
      starts[b] = j;
    }
    starts[OVERVIEW_POINTS] = length;
    return starts;
  }


  function analyzeChannels(channels, sampleRate, options) {
    options = options || {};
    var includeKick = options.includeKickDiagnostics !== false;
    var shouldCancel = typeof options.shouldCancel === 'function' ? options.shouldCancel : null;
    var readChunk = typeof options.readChunk === 'function' ? options.readChunk : null;
    return Promise.resolve().then(function () {
      if (!channels || typeof channels.length !== 'number' || channels.length < 1 ||
          typeof sampleRate !== 'number' || !isFinite(sampleRate) || sampleRate <= 0) {
        throw new Error(MSG_NO_AUDIO);
      }
      var used = Math.min(2, channels.length);
      var length = Infinity;
      for (var c = 0; c < used; c++) {
        var ch = channels[c];
        if (!ch || typeof ch.length !== 'number' || !(ch.length >= 1)) throw new Error(MSG_NO_AUDIO);
        length = Math.min(length, Math.floor(ch.length));
      }
      if (length / sampleRate > MAX_DURATION) throw new Error(MSG_TOO_LONG);
      return measure(channels, used, length, sampleRate, includeKick, shouldCancel, readChunk);
    });
  }

  async function measure(channels, nch, length, sampleRate, includeKick, shouldCancel, readChunk) {
    var y = makeYielder(shouldCancel);
    var frameSize = Math.max(1, Math.round(sampleRate / 60));
    var frameRate = sampleRate / frameSize;
    var frameCount = Math.ceil(length / frameSize);
    var peakBinSize = Math.max(1, Math.ceil(sampleRate * WAVEFORM_BIN_SECONDS));
    var peakRate = sampleRate / peakBinSize;
    var peaks = new Float32Array(Math.ceil(length / peakBinSize));
    var top = new Float64Array(OVERVIEW_POINTS);
    var bottom = new Float64Array(OVERVIEW_POINTS);

    var mLevel = new Float32Array(frameCount);
    var mBass = new Float32Array(frameCount);
    var mMid = new Float32Array(frameCount);
    var mAir = new Float32Array(frameCount);
    var fLeft = new Float64Array(frameCount);
    var fRight = new Float64Array(frameCount);
    var fWidth = new Float64Array(frameCount);
    var fKick = includeKick ? new Float64Array(frameCount) : null;
    var fFocus = includeKick ? new Float64Array(frameCount) : null;

    var cBass = lowPass(sampleRate, 180);
    var cUp = lowPass(sampleRate, 3500);
    var cKick = lowPass(sampleRate, 120);
    var cFocus = kickBandPass(sampleRate);
    // The low-passes' b2 equals their b0 and the band-pass has b1 = 0 and
    // b2 = -b0, so the runs keep only the distinct coefficients.
    var co = new Float64Array([
      cBass[0], cBass[1], cBass[3], cBass[4],
      cUp[0], cUp[1], cUp[3], cUp[4],
      cKick[0], cKick[1], cKick[3], cKick[4],
      cFocus[0], cFocus[3], cFocus[4]
    ]);
    var run = includeKick ? runWithKick : runPlain;
    // Per channel: 2 states each for bass, upper, kick x2, focus x2.
    var st = [new Float64Array(12), new Float64Array(12)];
    var acc = new Float64Array(ACC_SIZE);
    // Each channel's cleaned samples of the current frame, for the kick
    // filters and the cross sum (doubles, so nothing is rounded on the way).
    var clean = [new Float64Array(frameSize), new Float64Array(frameSize)];
    var pointStarts = overviewStarts(length);
    var point = 0;

    var totalL = 0, totalR = 0, totalC = 0, overallPeak = 0, stereoRef = 0.00001;

    var framesPerSlice = Math.max(1, Math.floor(MAX_ANALYSIS_CHUNK_BYTES / (nch * 4 * frameSize)));
    var sliceEndFrame = 0;
    var base = 0;
    var data = [];
    if (!readChunk) { for (var k = 0; k < nch; k++) data.push(channels[k]); }

    for (var f = 0; f < frameCount; f++) {
      var s = f * frameSize;
      var e = Math.min(length, s + frameSize);
      if (readChunk && f >= sliceEndFrame) {
        var endFrame = Math.min(frameCount, f + framesPerSlice);
        var cs = s, ce = Math.min(length, endFrame * frameSize);
        var got = await readChunk(cs, ce);
        y.check();
        if (!got || got.length !== nch) throw new Error(MSG_NO_AUDIO);
        for (var q = 0; q < nch; q++) {
          if (!got[q] || got[q].length !== ce - cs) throw new Error(MSG_NO_AUDIO);
        }
        data = got;
        base = cs;
        sliceEndFrame = endFrame;
      }
      while (pointStarts[point + 1] <= s) point++;
      acc[ACC_SQ] = acc[ACC_BASS] = acc[ACC_UP] = acc[ACC_KICK] = acc[ACC_FOCUS] = 0;
      var sumL = 0, sumR = 0, sumC = 0;
      for (var c = 0; c < nch; c++) {
        // The frame is measured in runs that stay inside one peak bin and
        // one overview point, so the bins are settled once per run.
        var arr = data[c];
        var pb = Math.floor(s / peakBinSize);
        var pbEnd = (pb + 1) * peakBinSize;
        var o = point, oEnd = pointStarts[o + 1];
        acc[ACC_OWN] = 0;
        for (var i = s; i < e;) {
          var to = e < pbEnd ? e : pbEnd;
          if (oEnd < to) to = oEnd;
          run(arr, i - base, to - base, st[c], co, acc, clean[c], i - s);
          var hi = acc[ACC_HI], lo = -acc[ACC_LO];
          var pk = hi > lo ? hi : lo;
          if (pk > peaks[pb]) peaks[pb] = pk;
          if (pk > overallPeak) overallPeak = pk;
          if (hi > top[o]) top[o] = hi;
          if (lo > bottom[o]) bottom[o] = lo;
          i = to;
          if (i === pbEnd) { pb++; pbEnd += peakBinSize; }
          while (i >= oEnd && o < OVERVIEW_POINTS - 1) { o++; oEnd = pointStarts[o + 1]; }
        }
        if (c === 0) sumL = acc[ACC_OWN]; else sumR = acc[ACC_OWN];
      }
      var n = e - s;
      if (nch === 1) {
        sumR = sumL; sumC = sumL;
      } else {
        var cl = clean[0], cr = clean[1];
        for (var j = 0; j < n; j++) sumC += cr[j] * cl[j];
      }
      var sumSq = acc[ACC_SQ], sumBass = acc[ACC_BASS], sumUp = acc[ACC_UP];
      totalL += sumL; totalR += sumR; totalC += sumC;
      var lr = Math.sqrt(sumL / n), rr = Math.sqrt(sumR / n);
      fLeft[f] = lr; fRight[f] = rr;
      var lrSum = sumL + sumR;
      fWidth[f] = lrSum <= 1e-14 ? 0 : Math.sqrt(clamp01((lrSum - 2 * sumC) / (2 * lrSum)));
      if (lr > stereoRef) stereoRef = lr;
      if (rr > stereoRef) stereoRef = rr;
      var d = n * nch;
      mLevel[f] = Math.sqrt(sumSq / d);
      mBass[f] = Math.sqrt(sumBass / d);
      mMid[f] = Math.sqrt(Math.max(0, sumUp - sumBass) / d);
      mAir[f] = Math.sqrt(Math.max(0, sumSq - sumUp) / d);
      if (includeKick) {
        fKick[f] = Math.sqrt(acc[ACC_KICK] / d);
        fFocus[f] = Math.sqrt(acc[ACC_FOCUS] / d);
      }
      if ((f & 7) === 7) {
        var w8 = y.maybe();
        if (w8) await w8;
      }
    }
    await y.force();

    for (var pi = 0; pi < peaks.length; pi++) if (peaks[pi] <= 1e-7) peaks[pi] = 0;
    var waveform = [];
    for (var wi = 0; wi < OVERVIEW_POINTS; wi++) waveform.push({ top: clamp01(top[wi]), bottom: clamp01(bottom[wi]) });

    var env = await buildEnvelopes(mLevel, mBass, mMid, mAir, fLeft, fRight, fWidth, stereoRef, nch, frameRate, y);

    var rms = Math.sqrt((totalL + totalR) / (2 * length));
    var lrTotal = totalL + totalR;
    var metrics = {
      rms: rms,
      rmsLeft: Math.sqrt(totalL / length),
      rmsRight: Math.sqrt(totalR / length),
      peak: overallPeak,
      rmsDbFS: rms > 0 ? 20 * Math.log10(rms) : null,
      width: (nch < 2 || lrTotal <= 1e-14) ? 0 : Math.sqrt(clamp01((lrTotal - 2 * totalC) / (2 * lrTotal))),
      channels: nch,
      profile: null
    };
    metrics.profile = buildProfile(metrics, mLevel, mBass, mMid, mAir, fWidth, env.accent, frameRate, nch);

    var duration = length / sampleRate;
    var onsets = [];
    if (includeKick) {
      onsets = await analyzeBassOnsets(fKick, mLevel, mBass, fFocus, frameRate, duration, y);
    }

    return {
      waveform: waveform,
      envelopes: env,
      frameRate: frameRate,
      peaks: peaks,
      peakRate: peakRate,
      duration: duration,
      metrics: metrics,
      channelsAnalyzed: nch,
      meters: { level: mLevel, bass: mBass, mid: mMid, air: mAir },
      bassOnsets: onsets,
      kickDiagnostics: includeKick
    };
  }

  async function buildEnvelopes(level, bass, mid, air, fLeft, fRight, fWidth, stereoRef, nch, frameRate, y) {
    var count = level.length;
    var out = {};
    for (var ci = 0; ci < CHANNELS.length; ci++) out[CHANNELS[ci]] = new Float32Array(count);
    var raws = [level, bass, mid, air];
    var levelRef = Math.max(0.00001, percentile95(level));
    var refs = [levelRef,
      Math.max(0.52 * levelRef, percentile95(bass)),
      Math.max(0.52 * levelRef, percentile95(mid)),
      Math.max(0.52 * levelRef, percentile95(air))];
    var attack = [0.032, 0.040, 0.025, 0.018];
    var release = [0.15, 0.17, 0.12, 0.095];
    var weights = [3.5, 0.5, 1.4, 0.8];
    var aCo = [], rCo = [];
    for (var b = 0; b < 4; b++) {
      aCo.push(Math.exp(-1 / (frameRate * attack[b])));
      rCo.push(Math.exp(-1 / (frameRate * release[b])));
    }
    var accentCo = Math.exp(-1 / (frameRate * 0.14));
    var vals = [0, 0, 0, 0];
    var accent = 0, sl = 0, sr = 0, sw = 0;
    var eLevel = out.level, eBass = out.bass, eMid = out.mid, eAir = out.air;
    for (var f = 0; f < count; f++) {
      if (level[f] <= 1e-7) {
        vals[0] = vals[1] = vals[2] = vals[3] = 0;
        accent = sl = sr = sw = 0;
      } else {
        var onset = 0;
        for (var k = 0; k < 4; k++) {
          var target = clamp01(Math.pow(raws[k][f] / refs[k], 0.9));
          var prev = vals[k];
          var co = target > prev ? aCo[k] : rCo[k];
          var v = target + co * (prev - target);
          if (v > prev) onset += (v - prev) * weights[k];
          vals[k] = v;
        }
        accent = Math.max(clamp01(onset), accent * accentCo);
        var nl = fLeft[f] / stereoRef, nr = fRight[f] / stereoRef;
        var sco = Math.max(nl, nr) > Math.max(sl, sr) ? aCo[0] : rCo[0];
        sl = nl + sco * (sl - nl);
        sr = nr + sco * (sr - nr);
        sw = nch < 2 ? 0 : fWidth[f] + aCo[0] * (sw - fWidth[f]);
      }
      eLevel[f] = clamp01(vals[0]);
      eBass[f] = clamp01(vals[1]);
      eMid[f] = clamp01(vals[2]);
      eAir[f] = clamp01(vals[3]);
      out.accent[f] = clamp01(accent);
      out.left[f] = clamp01(sl);
      out.right[f] = clamp01(sr);
      out.width[f] = clamp01(sw);
      out.rim[f] = clamp01(vals[0] * 0.55 + vals[1] * 0.3 + accent * 0.35);
      if ((f & 1023) === 1023) {
        var w = y.maybe();
        if (w) await w;
      }
    }
    return out;
  }

  // Integrated level from 3 s blocks with a relative -20 dB gate and no
  // frequency weighting: an approximation of a loudness figure.
  function buildProfile(metrics, level, bass, mid, air, fWidth, accentEnv, frameRate, nch) {
    var count = level.length;
    var blockLen = Math.max(1, Math.round(3 * frameRate));
    var hop = Math.max(1, Math.round(0.5 * frameRate));
    var values = [];
    if (count >= blockLen) {
      var sq = new Float64Array(count + 1);
      for (var i = 0; i < count; i++) sq[i + 1] = sq[i] + level[i] * level[i];
      for (var s = 0; s + blockLen <= count; s += hop) {
        var r = Math.sqrt((sq[s + blockLen] - sq[s]) / blockLen);
        if (r > 1e-5) values.push(20 * Math.log10(r));
      }
    }
    if (!values.length && metrics.rms > 1e-5) values.push(20 * Math.log10(metrics.rms));
    values.sort(function (a, b) { return a - b; });
    var kept = [];
    if (values.length) {
      var gate = values[values.length - 1] - 20;
      for (var j = 0; j < values.length; j++) if (values[j] > gate) kept.push(values[j]);
    }
    var loudness;
    if (kept.length) {
      var pSum = 0;
      for (var a = 0; a < kept.length; a++) pSum += Math.pow(10, kept[a] / 10);
      loudness = 10 * Math.log10(pSum / kept.length);
    } else {
      loudness = metrics.rmsDbFS;
    }
    var n = kept.length;
    var range = 0, movement = 0;
    if (n >= 2) {
      var pq = function (q) { return kept[Math.min(n - 1, Math.floor(q * n))]; };
      range = pq(0.95) - pq(0.10);
      var mean = 0;
      for (var m = 0; m < n; m++) mean += kept[m];
      mean /= n;
      var varSum = 0;
      for (var m2 = 0; m2 < n; m2++) varSum += (kept[m2] - mean) * (kept[m2] - mean);
      movement = clamp01(Math.sqrt(varSum / n) / 6);
    }

    var frames = 0, sB = 0, sM = 0, sA = 0, shareSum = 0, shareSq = 0, wSum = 0, wSq = 0, accSum = 0;
    for (var f = 0; f < count; f++) {
      if (!(level[f] > 1e-4)) continue;
      frames++;
      sB += bass[f]; sM += mid[f]; sA += air[f];
      var den = bass[f] + mid[f] + air[f];
      var share = bass[f] / (den === 0 ? 1e-9 : den);
      shareSum += share; shareSq += share * share;
      wSum += fWidth[f]; wSq += fWidth[f] * fWidth[f];
      accSum += accentEnv[f];
    }
    var total = sB + sM + sA;
    var spread = function (sum, sumSq) {
      if (frames <= 1) return 0;
      var mu = sum / frames;
      return Math.sqrt(Math.max(0, sumSq / frames - mu * mu));
    };
    var peakDb = metrics.peak > 1e-6 ? 20 * Math.log10(metrics.peak) : null;
    return {
      loudness: loudness == null ? null : loudness,
      peakDb: peakDb,
      crest: (peakDb == null || metrics.rmsDbFS == null) ? null : peakDb - metrics.rmsDbFS,
      range: range,
      movement: movement,
      accent: frames ? accSum / frames : 0,
      width: metrics.width,
      widthSpread: nch === 2 ? spread(wSum, wSq) : 0,
      bassShare: total > 0 ? sB / total : 0,
      midShare: total > 0 ? sM / total : 0,
      airShare: total > 0 ? sA / total : 0,
      bassSpread: spread(shareSum, shareSq),
      channels: nch,
      frames: frames
    };
  }

  // --------------------------------------------------------- kick onsets

  // Window statistics clip to the track; an empty window averages to 0 so
  // that hits near either end never turn into NaN.
  function windowMeanSq(arr, from, to) {
    var a = Math.max(0, from), b = Math.min(arr.length, to);
    if (b <= a) return 0;
    var s = 0;
    for (var i = a; i < b; i++) s += arr[i] * arr[i];
    return s / (b - a);
  }

  function windowMax(arr, from, toInclusive) {
    var a = Math.max(0, from), b = Math.min(arr.length - 1, toInclusive);
    var m = 0;
    for (var i = a; i <= b; i++) if (arr[i] > m) m = arr[i];
    return m;
  }

  function at(arr, i) {
    return i >= 0 && i < arr.length ? arr[i] : 0;
  }

  function smoothRms(arr, half) {
    var n = arr.length;
    var pre = new Float64Array(n + 1);
    for (var i = 0; i < n; i++) pre[i + 1] = pre[i] + arr[i] * arr[i];
    var out = new Float64Array(n);
    for (var j = 0; j < n; j++) {
      var a = Math.max(0, j - half), b = Math.min(n - 1, j + half);
      out[j] = Math.sqrt(Math.max(0, pre[b + 1] - pre[a]) / (b - a + 1));
    }
    return out;
  }

  async function analyzeBassOnsets(bass, full, broad, focus, fr, duration, y) {
    var count = bass.length;
    if (!count) return [];
    var half = Math.max(2, Math.round(0.05 * fr));
    var lookBack = Math.max(1, Math.round(0.05 * fr));
    var history = Math.max(1, Math.round(0.45 * fr));
    var floor = Math.max(0.0003, percentile95(full) * 0.008);
    var sb = smoothRms(bass, half), sf = smoothRms(full, half), sbr = smoothRms(broad, half);
    var novelty = new Float64Array(count);
    for (var i = lookBack; i < count; i++) {
      novelty[i] = Math.max(0, Math.log((sb[i] + 1e-7) / (sb[i - lookBack] + 1e-7)));
    }
    var cap = new Float64Array(count + 1);
    for (var c = 0; c < count; c++) cap[c + 1] = cap[c] + Math.min(novelty[c], 0.7);

    var body80 = Math.ceil(0.08 * fr), body50 = Math.ceil(0.05 * fr);
    var d10 = Math.ceil(0.10 * fr), d025 = Math.ceil(0.025 * fr), d065 = Math.ceil(0.065 * fr), d18 = Math.ceil(0.18 * fr);
    var minTail = Math.max(2, Math.round(0.035 * fr));

    function bodyTest(a) {
      var fb = windowMeanSq(focus, a - body80, a - 1);
      var bb = windowMeanSq(bass, a - body80, a - 1);
      var fp = windowMax(focus, a - 1, a + body50);
      var bp = windowMax(bass, a - 1, a + body50);
      var bodyRise = Math.sqrt(Math.max(0, fp * fp - fb));
      var attackRise = Math.sqrt(Math.max(0, bp * bp - bb));
      return bodyRise >= 0.35 * floor && bodyRise >= 0.20 * attackRise;
    }

    function decayTest(a) {
      var baseline = windowMeanSq(bass, a - d10, a - d025);
      var pk = windowMax(bass, a - 1, a + d065);
      var peak = pk * pk;
      var tFrom = Math.max(0, a + d10), tTo = Math.min(count, a + d18 + 1);
      if (tTo - tFrom < minTail) return true;
      var tail = windowMeanSq(bass, tFrom, tTo);
      return Math.max(0, tail - baseline) <= 0.56 * Math.max(0, peak - baseline);
    }

    function framesOf(t0, t1) {
      var a = Math.floor(t0 * fr);
      return [a, Math.min(count, Math.max(a + 1, Math.ceil(t1 * fr)))];
    }

    var candidates = [];
    if (duration >= 0.22) {
      var ew = framesOf(0, 0.055), sw = framesOf(0.14, 0.22);
      var early = Math.sqrt(windowMeanSq(bass, ew[0], ew[1]));
      var settled = Math.sqrt(windowMeanSq(bass, sw[0], sw[1]));
      var earlyFull = Math.sqrt(windowMeanSq(full, ew[0], ew[1]));
      if (early > floor && early > 0.38 * earlyFull && early > 1.65 * settled) {
        var best = -1, bestRise = -Infinity;
        for (var j = ew[0]; j < ew[1]; j++) {
          var r = bass[j] - at(bass, j - 1);
          if (r > bestRise) { bestRise = r; best = j; }
        }
        if (best >= 0 && bodyTest(best) && decayTest(best)) {
          var rise = Math.log((early + 1e-7) / (settled + 1e-7));
          candidates.push({ frame: best, novelty: rise, strength: clamp01(1 - Math.exp(-2 * rise)) });
        }
      }
    }

    for (var k = 1; k <= count - 2; k++) {
      if ((k & 2047) === 0) {
        var w = y.maybe();
        if (w) await w;
      }
      var nv = novelty[k];
      if (!(nv >= 0.14) || nv < novelty[k - 1] || !(nv > novelty[k + 1]) || !(sb[k] >= floor)) continue;
      var hFrom = Math.max(0, k - history), hTo = Math.max(0, k - lookBack);
      var hMean = hTo > hFrom ? (cap[hTo] - cap[hFrom]) / (hTo - hFrom) : 0;
      var threshold = Math.max(0.14, 2.8 * hMean + 0.035);
      if (nv < threshold) continue;
      var p = k - lookBack;
      if (sb[k] - sb[p] < 0.5 * floor) continue;
      var addB = Math.sqrt(Math.max(0, sb[k] * sb[k] - sb[p] * sb[p]));
      var addF = Math.sqrt(Math.max(0, sf[k] * sf[k] - sf[p] * sf[p]));
      var addBr = Math.sqrt(Math.max(0, sbr[k] * sbr[k] - sbr[p] * sbr[p]));
      if (addB < 0.38 * addF || addB < 0.40 * addBr) continue;
      var attackFrame = -1, attackRise = -Infinity;
      var aFrom = Math.max(0, k - half - 1), aTo = Math.min(count - 1, k + half + 1);
      for (var a = aFrom; a <= aTo; a++) {
        var ar = bass[a] - (at(bass, a - 1) + at(bass, a - 2)) / 2;
        if (ar > attackRise) { attackRise = ar; attackFrame = a; }
      }
      if (attackFrame < 0) continue;
      var localPeak = windowMax(bass, attackFrame - 2, attackFrame + Math.ceil(0.16 * fr));
      if (attackRise < 0.24 * localPeak) continue;
      if (!bodyTest(attackFrame) || !decayTest(attackFrame)) continue;
      candidates.push({ frame: attackFrame, novelty: nv, strength: clamp01(1 - Math.exp(-2 * nv)) });
    }

    var events = [];
    for (var ci = 0; ci < candidates.length; ci++) {
      var cand = candidates[ci];
      var ev = { time: cand.frame / fr, strength: cand.strength, novelty: cand.novelty };
      var prev = events[events.length - 1];
      if (prev && ev.time - prev.time < 0.18) {
        if (ev.novelty > prev.novelty) events[events.length - 1] = ev;
        continue;
      }
      events.push(ev);
    }
    var result = [];
    for (var e = 0; e < events.length; e++) {
      var last = e === events.length - 1;
      var interval = last ? 0.5 : events[e + 1].time - events[e].time;
      var gap = last ? 0.04 : Math.min(0.045, 0.14 * interval);
      result.push({
        time: events[e].time,
        strength: events[e].strength,
        duration: Math.max(0, Math.min(0.82, interval - gap, duration - events[e].time))
      });
    }
    return result;
  }

  // ------------------------------------------------------ preview chooser

  function choosePreview(analysis) {
    var duration = analysis && Number(analysis.duration);
    if (!(duration > 0)) duration = 0;
    if (duration <= 40) return { start: 0, end: duration, duration: duration, cueTime: 0, method: 'short-track' };
    var fr = analysis.frameRate > 0 ? analysis.frameRate : 60;
    var meters = analysis.meters || {};
    var level = meters.level || [], bass = meters.bass || [];
    var frames = level.length;
    var nb = Math.max(1, Math.ceil(frames / (fr / 2)));
    var pP = new Float64Array(nb + 1), pB = new Float64Array(nb + 1);
    for (var b = 0; b < nb; b++) {
      var f0 = Math.floor(b * fr / 2), f1 = Math.min(frames, Math.floor((b + 1) * fr / 2));
      var sl = 0, sb = 0, n = 0;
      for (var f = f0; f < f1; f++) { sl += level[f] * level[f]; sb += (bass[f] || 0) * (bass[f] || 0); n++; }
      pP[b + 1] = pP[b] + (n ? sl / n : 0);
      pB[b + 1] = pB[b] + (n ? sb / n : 0);
    }
    function mean(pre, from, to) {
      var a = Math.max(0, Math.floor(2 * from)), z = Math.min(nb, Math.ceil(2 * to));
      if (z <= a) return 0;
      return (pre[z] - pre[a]) / Math.max(1, z - a);
    }
    var average = pP[nb] / nb;
    if (!(average > 1e-12)) return { start: 0, end: 40, duration: 40, cueTime: 0, method: 'silence' };
    var bestT = -1, bestScore = -Infinity, susT = 5, susMax = -Infinity;
    for (var k = 0; ; k++) {
      var t = 5 + k * 0.5;
      if (t > duration - 8) break;
      var before = mean(pP, t - 5, t);
      var after = mean(pP, t, t + 2);
      var sustained = Math.min(after, mean(pP, t + 2, t + 4), mean(pP, t + 4, t + 6), mean(pP, t + 6, t + 8));
      var entry = Math.max(0, after - before);
      var bassEntry = Math.max(0, mean(pB, t, t + 2) - mean(pB, t - 5, t));
      var score = (entry + 0.35 * bassEntry) * Math.min(1, sustained / Math.max(after, 1e-12)) +
        0.12 * sustained - 0.025 * average * t / duration;
      if (sustained > susMax) { susMax = sustained; susT = t; }
      if (entry > 0.16 * average && sustained > 0.45 * average && score > bestScore) {
        bestScore = score; bestT = t;
      }
    }
    var method = bestT >= 0 ? 'energy-entry' : 'sustained-section';
    var cue = bestT >= 0 ? bestT : susT;
    var start = Math.max(0, Math.min(duration - 40, cue - 5));
    return { start: start, end: start + 40, duration: 40, cueTime: cue, method: method };
  }

  // ------------------------------------------------------------ worker side

  var hasDocument = typeof root.document !== 'undefined';
  if (!hasDocument && typeof root.postMessage === 'function' && typeof root.importScripts === 'function') {
    var busy = false;
    var pendingChunk = null;
    root.onmessage = function (event) {
      var msg = event && event.data;
      if (!msg || typeof msg !== 'object') return;
      if (msg.type === 'chunk') {
        if (pendingChunk) { var take = pendingChunk; pendingChunk = null; take(msg.channels); }
        return;
      }
      if (msg.type !== 'analyze' || busy) return;
      busy = true;
      var count = msg.channelCount === 2 ? 2 : 1;
      var placeholders = [];
      for (var c = 0; c < count; c++) placeholders.push({ length: msg.length });
      // The measuring asks for the next slice only once it is done with the
      // last one, so the spent slice rides back with the request for the
      // page to refill.
      var spent = null;
      analyzeChannels(placeholders, msg.sampleRate, {
        includeKickDiagnostics: !!msg.includeKickDiagnostics,
        readChunk: function (start, end) {
          return new Promise(function (resolve) {
            pendingChunk = function (got) { spent = got; resolve(got); };
            var request = { type: 'chunk', start: start, end: end };
            var back = buffersOf(spent);
            spent = null;
            if (back) request.spare = back.map(function (b) { return new Float32Array(b); });
            root.postMessage(request, back || []);
          });
        }
      }).then(function (result) {
        var transfer = [result.peaks.buffer];
        CHANNELS.forEach(function (k) { transfer.push(result.envelopes[k].buffer); });
        METER_CHANNELS.forEach(function (k) { transfer.push(result.meters[k].buffer); });
        busy = false;
        root.postMessage({ type: 'result', result: result }, transfer);
      }, function (err) {
        busy = false;
        pendingChunk = null;
        root.postMessage({ type: 'error', name: (err && err.name) || 'Error', message: (err && err.message) || String(err) });
      });
    };
    return;
  }

  // -------------------------------------------------------------- page side

  var ownScript = (hasDocument && root.document.currentScript && root.document.currentScript.src) || '';

  function workerAddress() {
    if (/\/audio-reactivity\.js(\?.*)?$/.test(ownScript)) return ownScript;
    var urls = root.KestruneAssetURLs;
    if (urls && typeof urls.analysis === 'string' && urls.analysis) return urls.analysis;
    return '/assets/engine/audio-reactivity.js';
  }

  function makeSlot(id) {
    return {
      id: id, generation: 0, aborters: new Set(), decoders: new Set(),
      analysis: null, file: null, name: '', sourceOffset: 0, previewWaves: [], previewWindow: null,
      player: null
    };
  }
  var slots = { original: makeSlot('original'), master: makeSlot('master') };
  var selected = 'original';

  function cancelSlot(slot) {
    slot.generation++;
    Array.from(slot.aborters).forEach(function (abort) { try { abort(); } catch (e) { /* ignore */ } });
    slot.aborters.clear();
    Array.from(slot.decoders).forEach(function (ctx) { try { ctx.close(); } catch (e) { /* ignore */ } });
    slot.decoders.clear();
  }

  // `unreadable`: the words of the page that reads, which names the kinds it
  // takes (the plug-in's page and the program's differ); else the kinds
  // every page reads.
  function userMessage(err, unreadable) {
    if (isCancel(err)) return err;
    var msg = err && typeof err.message === 'string' ? err.message : '';
    if (/^(Choose |This file |The file |Your browser )/.test(msg)) return err instanceof Error ? err : new Error(msg);
    return new Error(typeof unreadable === 'string' && unreadable ? unreadable : 'Could not read this audio file. Try a WAV, AIFF, FLAC or MP3 file.');
  }

  function analyzeOnPage(channels, sampleRate, includeKick, stale) {
    return analyzeChannels(channels, sampleRate, { includeKickDiagnostics: includeKick, shouldCancel: stale });
  }

  // Runs the measuring step in a worker when one can start; any failure of
  // the worker (not a cancellation) reruns the same analysis on the page.
  function analyzeForLoad(slot, channels, sampleRate, includeKick, stale) {
    var address = workerAddress();
    if (!address || typeof root.Worker !== 'function') return analyzeOnPage(channels, sampleRate, includeKick, stale);
    var worker;
    try {
      worker = new root.Worker(address);
    } catch (e) {
      return analyzeOnPage(channels, sampleRate, includeKick, stale);
    }
    var length = Infinity;
    channels.forEach(function (ch) { length = Math.min(length, ch.length); });
    var count = channels.length;
    return new Promise(function (resolve, reject) {
      var done = false;
      var watchdog = 0;
      function finish(kind, value) {
        if (done) return;
        done = true;
        clearTimeout(watchdog);
        worker.onmessage = null;
        worker.onerror = null;
        worker.onmessageerror = null;
        try { worker.terminate(); } catch (e) { /* ignore */ }
        slot.aborters.delete(aborter);
        if (kind === 'ok') resolve(value);
        else if (kind === 'cancel') reject(cancelError());
        else analyzeOnPage(channels, sampleRate, includeKick, stale).then(resolve, reject);
      }
      function arm() {
        clearTimeout(watchdog);
        watchdog = setTimeout(function () { finish('fail'); }, WORKER_WATCHDOG_MS);
      }
      function aborter() { finish('cancel'); }
      slot.aborters.add(aborter);
      worker.onmessage = function (event) {
        if (stale()) { finish('cancel'); return; }
        arm();
        var msg = event.data || {};
        if (msg.type === 'chunk') {
          var s = msg.start, e = msg.end;
          if (!Number.isInteger(s) || !Number.isInteger(e) || s < 0 || s >= e || e > length ||
              (e - s) * count * 4 > MAX_ANALYSIS_CHUNK_BYTES) {
            finish('fail');
            return;
          }
          var parts = [], buffers = [];
          var spare = Array.isArray(msg.spare) ? msg.spare : [];
          for (var c = 0; c < count; c++) {
            // The slice goes into a spent one that the worker handed back
            // when it is large enough: a new array and its collection cost
            // more than measuring the slice. set() is a block copy; building
            // an array from the view instead walks it sample by sample.
            var old = spare[c] && spare[c].buffer;
            var copy = old instanceof ArrayBuffer && old.byteLength >= 4 * (e - s) && buffers.indexOf(old) < 0
              ? new Float32Array(old, 0, e - s) : new Float32Array(e - s);
            copy.set(channels[c].subarray(s, e));
            parts.push(copy);
            buffers.push(copy.buffer);
          }
          try {
            worker.postMessage({ type: 'chunk', channels: parts }, buffers);
          } catch (err) {
            finish('fail');
          }
        } else if (msg.type === 'result' && msg.result) {
          finish('ok', msg.result);
        } else if (msg.type === 'error') {
          finish('fail');
        }
      };
      worker.onerror = function (event) {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        finish('fail');
      };
      worker.onmessageerror = function () { finish('fail'); };
      arm();
      try {
        worker.postMessage({ type: 'analyze', sampleRate: sampleRate, length: length, channelCount: count, includeKickDiagnostics: !!includeKick });
      } catch (err) {
        finish('fail');
      }
    });
  }

  function readBytes(file) {
    if (typeof file.arrayBuffer === 'function') return file.arrayBuffer();
    return new Promise(function (resolve, reject) {
      var reader = new root.FileReader();
      reader.onload = function () { resolve(reader.result); };
      reader.onerror = function () { reject(reader.error || new Error('read failed')); };
      reader.readAsArrayBuffer(file);
    });
  }

  function decode(ctx, bytes) {
    return new Promise(function (resolve, reject) {
      var p = ctx.decodeAudioData(bytes, resolve, reject);
      if (p && typeof p.then === 'function') p.then(resolve, reject);
    });
  }

  // The browser's decoder on a fresh context, closed as soon as it answers.
  // A rate, when known, is the file's own: the decoder then hands over the
  // file's samples instead of resampling them to the device's rate.
  async function decodeWithContext(slot, bytes, Ctx, rate) {
    var ctx = null;
    if (rate) { try { ctx = new Ctx({ sampleRate: rate }); } catch (e) { ctx = null; } }
    if (!ctx) ctx = new Ctx();
    slot.decoders.add(ctx);
    try {
      var buffer = await decode(ctx, bytes);
      if (!buffer || !(buffer.duration > 0) || !isFinite(buffer.duration)) throw new Error(MSG_NO_AUDIO);
      var channels = [];
      for (var c = 0; c < Math.min(2, buffer.numberOfChannels); c++) channels.push(buffer.getChannelData(c));
      return { sampleRate: buffer.sampleRate, length: buffer.length, channels: channels };
    } finally {
      slot.decoders.delete(ctx);
      try { var closing = ctx.close(); if (closing && closing.catch) closing.catch(function () {}); } catch (e) { /* ignore */ }
    }
  }

  // The decoded samples and the file's bytes are let go as soon as the load
  // is done with them: a track of a few minutes holds 100 MB and more, and
  // a browser reclaims such buffers only when its collector runs, which in
  // WebKit can be several loads later. Detaching them (a zero-length
  // transfer) frees their memory at once; an engine without `transfer`
  // leaves them to the collector as before.
  function releaseBuffers(list) {
    var seen = [];
    (list || []).forEach(function (item) {
      var buffer = item && item.buffer instanceof ArrayBuffer ? item.buffer : (item instanceof ArrayBuffer ? item : null);
      if (!buffer || seen.indexOf(buffer) >= 0 || buffer.detached || typeof buffer.transfer !== 'function') return;
      seen.push(buffer);
      try { buffer.transfer(0); } catch (e) { /* not detachable: the collector takes it */ }
    });
  }

  // Uncompressed WAV and AIFF files are read straight from their bytes (the
  // same samples, several times sooner); everything else, and a file the
  // reader declines, goes to the decoder.
  async function decodeTrack(slot, bytes, Ctx, stale) {
    var reader = root.KestrunePcmReader;
    var layout = reader ? reader.parse(bytes) : null;
    if (layout) {
      if (!(layout.frames > 0)) throw new Error(MSG_NO_AUDIO);
      if (layout.frames / layout.sampleRate > MAX_DURATION) throw new Error(MSG_TOO_LONG);
      var read = await reader.read(bytes, layout, { shouldCancel: stale, cancelError: cancelError });
      if (read) { mark('read by the PCM reader'); return read; }
    }
    mark('to the decoder');
    return decodeWithContext(slot, bytes, Ctx, layout ? layout.sampleRate : 0);
  }

  // The A/B player (its own module, present in the page's bundle) owns the
  // slots' players, the selection, preview windows and level matching.
  var player = root.KestruneAudioPlayer && typeof root.KestruneAudioPlayer.attach === 'function'
    ? root.KestruneAudioPlayer.attach({
      slots: slots,
      getSelected: function () { return selected; },
      setSelected: function (id) { selected = id; },
      cancelSlot: cancelSlot,
      cancelError: cancelError
    })
    : null;

  function commit(slot, file, analysis, sourceOffset, stale, prepared) {
    if (player) return player.commit(slot, file, analysis, sourceOffset, stale, prepared).then(function () { slot.file = file; });
    slot.file = file;
    slot.name = (file && typeof file.name === 'string') ? file.name : '';
    slot.analysis = analysis;
    slot.sourceOffset = sourceOffset;
    slot.previewWaves = [];
  }

  // The player's element for the file starts loading beside the decoding
  // (its metadata can take as long); a platform without one fails at the
  // commit as before.
  function prepareElement(slot, file) {
    if (!player || typeof player.prepare !== 'function') return null;
    try { return player.prepare(slot, file); } catch (e) { return null; }
  }

  async function load(file, id, options) {
    id = id === undefined ? 'original' : id;
    options = options || {};
    var signal = options.signal || null;
    if (signal && signal.aborted) throw cancelError();
    var slot = Object.prototype.hasOwnProperty.call(slots, id) ? slots[id] : null;
    if (!slot) throw new RangeError('Choose original or master.');
    cancelSlot(slot);
    var ticket = slot.generation;
    var stale = function () { return slot.generation !== ticket || !!(signal && signal.aborted); };
    var onAbort = function () { if (slot.generation === ticket) cancelSlot(slot); };
    if (signal && typeof signal.addEventListener === 'function') signal.addEventListener('abort', onAbort);
    var guard = function () { if (stale()) throw cancelError(); };
    var prepared = null;
    var spent = [];
    var banding = null;
    try {
      if (!file || (typeof file.arrayBuffer !== 'function' && !(root.Blob && file instanceof root.Blob)) ||
          typeof file.size !== 'number' || !isFinite(file.size)) {
        throw new Error('Choose an audio file from your device.');
      }
      if (file.size > MAX_BYTES) throw new Error('Choose an audio file smaller than 100 MiB.');
      if (file.size <= 0) throw new Error('This file is empty. Choose another file.');
      var Ctx = root.AudioContext || root.webkitAudioContext;
      if (typeof Ctx !== 'function') throw new Error('Your browser cannot read this audio file.');

      prepared = prepareElement(slot, file);
      mark('load');
      var bytes = await readBytes(file);
      spent.push(bytes);
      guard();
      mark('bytes read');
      var decoded = await decodeTrack(slot, bytes, Ctx, stale);
      guard();
      if (!(decoded.length > 0) || !(decoded.sampleRate > 0)) throw new Error(MSG_NO_AUDIO);
      if (decoded.length / decoded.sampleRate > MAX_DURATION) throw new Error(MSG_TOO_LONG);
      var channels = decoded.channels;
      spent = spent.concat(channels);
      mark('decoded');

      // The light bands read the same channels and nothing of the
      // measuring, so they run alongside it (each in its own worker) and
      // the load waits for the longer of the two, not for their sum. A
      // failed measuring stops them at their next chunk.
      var bands = root.KestrunePlaybackBands;
      var measuringFailed = false;
      if (bands && typeof bands.analyze === 'function') {
        banding = bands.analyze(channels, decoded.sampleRate, {
          signal: signal,
          shouldCancel: function () { return measuringFailed || stale(); }
        });
        banding.catch(function () { /* settled below, or dropped with the failed measuring */ });
      }
      var analysis;
      try {
        analysis = await analyzeForLoad(slot, channels, decoded.sampleRate, !!options.includeKickDiagnostics, stale);
      } catch (err) {
        measuringFailed = true;
        throw err;
      }
      guard();
      mark('measured');
      if (banding) {
        analysis.playbackBands = await banding;
        guard();
        mark('light bands');
      }
      var offset = Number(options.sourceOffset);
      await commit(slot, file, analysis, isFinite(offset) ? offset : 0, stale, prepared);
      mark('committed');
      return { waveform: analysis.waveform, name: slot.name, duration: analysis.duration, slot: id };
    } catch (err) {
      if (stale() || isCancel(err)) throw cancelError();
      throw userMessage(err, options.unreadable);
    } finally {
      // Left untaken by a failed or cancelled load; the commit took it otherwise.
      if (prepared) prepared.dispose();
      // Light bands left running by a failed load read the samples until
      // they stop at their next chunk.
      if (banding) banding.then(function () { releaseBuffers(spent); }, function () { releaseBuffers(spent); });
      else releaseBuffers(spent);
      if (signal && typeof signal.removeEventListener === 'function') signal.removeEventListener('abort', onAbort);
    }
  }

  // ---------------------------------------------------------------- lookups

  var ZERO_SAMPLE = Object.freeze({ level: 0, bass: 0, mid: 0, air: 0, rim: 0, accent: 0, left: 0, right: 0, width: 0 });
  var ZERO_METERS = Object.freeze({ level: 0, bass: 0, mid: 0, air: 0 });

  function slotOf(id) {
    return Object.prototype.hasOwnProperty.call(slots, id) ? slots[id] : null;
  }

  function interp(arr, x) {
    var i0 = Math.floor(x);
    var frac = x - i0;
    var a = i0 >= 0 && i0 < arr.length ? arr[i0] : 0;
    var b = i0 + 1 >= 0 && i0 + 1 < arr.length ? arr[i0 + 1] : 0;
    return a + (b - a) * frac;
  }

  // Frame lookup that holds the last frame instead of fading to 0.
  function frameValue(arr, x) {
    var last = arr.length - 1;
    if (last < 0) return 0;
    var i0 = Math.min(last, Math.max(0, Math.floor(x)));
    var i1 = Math.min(last, i0 + 1);
    var frac = Math.min(1, Math.max(0, x - i0));
    return arr[i0] + (arr[i1] - arr[i0]) * frac;
  }

  // Playing position of a slot on its analysed timeline, or null when idle.
  function playingTime(slot) {
    var p = slot && slot.player;
    if (!p || p.paused || p.ended) return null;
    // Element time plus the offset of a clip that stands in for the file.
    var t = (typeof p.currentTime === 'function' ? p.currentTime() : p.currentTime) + (slot.playerOffset || 0);
    return typeof t === 'number' && isFinite(t) ? t : null;
  }

  function sampleAt(seconds, slotId) {
    var slot = slotOf(slotId === undefined ? 'original' : slotId);
    var a = slot && slot.analysis;
    if (!a || !(seconds >= 0) || !(seconds < a.duration)) return ZERO_SAMPLE;
    var x = seconds * a.frameRate;
    var out = {};
    for (var i = 0; i < CHANNELS.length; i++) out[CHANNELS[i]] = clamp01(frameValue(a.envelopes[CHANNELS[i]], x));
    return out;
  }

  function sample(delaySeconds) {
    var slot = slots[selected];
    var t = playingTime(slot);
    if (t === null || !slot.analysis) return ZERO_SAMPLE;
    return sampleAt(t - (delaySeconds || 0), selected);
  }

  function sampleMetersAt(seconds, slotId) {
    var slot = slotOf(slotId === undefined ? 'original' : slotId);
    var a = slot && slot.analysis;
    if (!a || !(seconds >= 0) || !(seconds < a.duration)) return ZERO_METERS;
    var x = seconds * a.frameRate;
    var level = Math.max(0, frameValue(a.meters.level, x));
    if (level <= 1e-7) return ZERO_METERS;
    return {
      level: level,
      bass: Math.max(0, frameValue(a.meters.bass, x)),
      mid: Math.max(0, frameValue(a.meters.mid, x)),
      air: Math.max(0, frameValue(a.meters.air, x))
    };
  }

  function kickAt(analysis, seconds) {
    var off = { amount: 0, strength: 0, age: 0, nextIn: null, duration: 0, available: false };
    if (!analysis || !analysis.kickDiagnostics || !(seconds >= 0) || !(seconds < analysis.duration)) return off;
    var ev = analysis.bassOnsets || [];
    var lo = 0, hi = ev.length - 1, idx = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (ev[mid].time <= seconds) { idx = mid; lo = mid + 1; } else hi = mid - 1;
    }
    var next = ev[idx + 1];
    var nextIn = next ? next.time - seconds : null;
    if (idx < 0) return { amount: 0, strength: 0, age: 0, nextIn: nextIn, duration: 0, available: true };
    var e = ev[idx];
    var age = seconds - e.time;
    var amount = 0;
    if (age < e.duration) {
      var attack = Math.min(0.042, 0.22 * e.duration);
      var shape;
      if (age < attack) {
        var u = attack > 0 ? age / attack : 1;
        shape = u * u * u * (10 - 15 * u + 6 * u * u);
      } else {
        var rest = e.duration - attack;
        var v = rest > 0 ? (age - attack) / rest : 1;
        shape = 1 - v * v * v * (10 - 15 * v + 6 * v * v);
      }
      amount = clamp01(shape * e.strength);
    }
    return { amount: amount, strength: e.strength, age: age, nextIn: nextIn, duration: e.duration, available: true };
  }

  function sampleKickAt(seconds, slotId) {
    var slot = slotOf(slotId === undefined ? 'original' : slotId);
    return kickAt(slot && slot.analysis, seconds);
  }

  function fillExcerpt(out, analysis, seconds) {
    out.fill(0);
    if (!analysis || !(seconds >= 0) || !(seconds < analysis.duration)) return out;
    var peaks = analysis.peaks;
    var centre = seconds * analysis.peakRate - 0.5;
    if (interp(peaks, centre) <= 1e-7) return out;
    for (var i = 0; i < WAVEFORM_POINTS; i++) out[i] = clamp01(interp(peaks, centre + i - 31.5));
    return out;
  }

  var excerptLive = new Float32Array(WAVEFORM_POINTS);
  var excerptAt = new Float32Array(WAVEFORM_POINTS);

  function sampleWaveformAt(seconds, slotId) {
    var slot = slotOf(slotId === undefined ? 'original' : slotId);
    return fillExcerpt(excerptAt, slot && slot.analysis, seconds);
  }

  function sampleWaveform(delaySeconds) {
    var slot = slots[selected];
    var t = playingTime(slot);
    if (t === null) { excerptLive.fill(0); return excerptLive; }
    return fillExcerpt(excerptLive, slot.analysis, t - (delaySeconds || 0));
  }

  function samplePlaybackBands(delaySeconds) {
    var bands = root.KestrunePlaybackBands;
    var zero = bands && bands.zero ? bands.zero : Object.freeze({ lowMid: 0, presence: 0, brilliance: 0 });
    var slot = slots[selected];
    var t = playingTime(slot);
    if (t === null || !slot.analysis || !slot.analysis.playbackBands || !bands || typeof bands.sample !== 'function') return zero;
    return bands.sample(slot.analysis.playbackBands, Math.max(0, t - (delaySeconds || 0)));
  }

  function sampleStringBands(levels, history, sourceSeconds, slotId) {
    var slot = slotOf(slotId === undefined ? selected : slotId);
    var ok = !!(slot && slot.analysis && levels && levels.length === 3 && history && history.length === 99);
    if (levels && levels.fill) levels.fill(0);
    if (history && history.fill) history.fill(0);
    if (!ok) return false;
    var a = slot.analysis;
    var t;
    if (sourceSeconds === undefined) {
      // Where the slot stands, playing or paused: a paused track view keeps
      // its strings lit at the paused place.
      t = player ? player.position(slot) : playingTime(slot);
      if (t === null) return false;
    } else {
      t = sourceSeconds - slot.sourceOffset;
    }
    var from = 0, to = a.duration;
    if (slot.previewWindow) {
      from = Math.max(0, slot.previewWindow.start - slot.sourceOffset);
      to = Math.min(a.duration, slot.previewWindow.end - slot.sourceOffset);
    }
    if (!(t >= from) || !(t <= to)) return false;
    var pb = a.playbackBands;
    var sources = [
      { arr: a.envelopes.bass, rate: a.frameRate, span: 2.4 },
      pb && pb.values ? { arr: pb.values[1], rate: pb.frameRate, span: 1.8 } : null,
      pb && pb.values ? { arr: pb.values[2], rate: pb.frameRate, span: 1.2 } : null
    ];
    for (var b = 0; b < 3; b++) {
      var src = sources[b];
      if (!src || !src.arr) continue;
      for (var i = 0; i <= 32; i++) {
        var ti = t - (1 - i / 32) * src.span;
        var v = 0;
        if (ti >= from && ti <= to) {
          var x = ti * src.rate;
          if (x <= src.arr.length - 1) v = clamp01(interp(src.arr, x));
        }
        history[b * 33 + i] = v;
      }
      levels[b] = history[b * 33 + 32];
    }
    return true;
  }

  function getWaveform(id, window) {
    var slot = slotOf(id === undefined ? selected : id);
    var a = slot && slot.analysis;
    if (!a) return null;
    var win = window === undefined ? slot.previewWindow : window;
    if (!win) return a.waveform;
    var start = Math.max(0, Number(win.start) - slot.sourceOffset);
    var end = Math.min(a.duration, Number(win.end) - slot.sourceOffset);
    if (!isFinite(start) || !isFinite(end) || end <= start) return a.waveform;
    var key = start + ':' + end;
    for (var c = 0; c < slot.previewWaves.length; c++) if (slot.previewWaves[c].key === key) return slot.previewWaves[c].points;
    var step = (end - start) / OVERVIEW_POINTS;
    var points = [];
    for (var i = 0; i < OVERVIEW_POINTS; i++) {
      var b0 = Math.floor((start + i * step) * a.peakRate);
      var b1 = Math.ceil((start + (i + 1) * step) * a.peakRate) - 1;
      var m = 0;
      for (var b = Math.max(0, b0); b <= Math.min(a.peaks.length - 1, b1); b++) if (a.peaks[b] > m) m = a.peaks[b];
      points.push({ top: m, bottom: m });
    }
    slot.previewWaves.push({ key: key, points: points });
    if (slot.previewWaves.length > 3) slot.previewWaves.shift();
    return points;
  }

  function getAnalysis(id) {
    var slot = slotOf(id === undefined ? selected : id);
    return slot ? slot.analysis : null;
  }

  var members = {
    CHANNELS: Object.freeze(CHANNELS.slice()),
    METER_CHANNELS: Object.freeze(METER_CHANNELS.slice()),
    MAX_BYTES: MAX_BYTES,
    MAX_DURATION: MAX_DURATION,
    MAX_ANALYSIS_CHUNK_BYTES: MAX_ANALYSIS_CHUNK_BYTES,
    WAVEFORM_POINTS: WAVEFORM_POINTS,
    WAVEFORM_BIN_SECONDS: WAVEFORM_BIN_SECONDS,
    load: load,
    analyzeChannels: analyzeChannels,
    choosePreview: choosePreview,
    suggestPreview: function () { return choosePreview(slots.original.analysis); },
    sample: sample,
    sampleAt: sampleAt,
    sampleMetersAt: sampleMetersAt,
    sampleKickAt: sampleKickAt,
    sampleWaveform: sampleWaveform,
    sampleWaveformAt: sampleWaveformAt,
    samplePlaybackBands: samplePlaybackBands,
    sampleStringBands: sampleStringBands,
    getWaveform: getWaveform,
    getAnalysis: getAnalysis,
    workerAddress: workerAddress
  };
  if (player) Object.keys(player.members).forEach(function (k) { members[k] = player.members[k]; });
  root.KestruneAudio = Object.freeze(members);
})(typeof window !== 'undefined' ? window : self);
