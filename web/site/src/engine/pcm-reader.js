/*
 * KestrunePcmReader: reads uncompressed WAV and AIFF files (integer and
 * floating-point samples) straight into sample arrays at the file's own rate,
 * in place of the browser's audio decoder, which takes several times as long
 * for the same bytes.
 *
 * The samples must be the ones the browser's decoder gives for the file at
 * its own rate, and engines differ in how they scale integers to -1..1. So
 * the first file of each sample format is preceded by a small file in that
 * format, holding every code (8 and 16 bits) or a spread of codes (24 and 32
 * bits) or of values (floats), which the decoder itself decodes; its answer
 * gives the table or the one rule the reader then follows. When nothing fits
 * that answer, or the decoder refuses the small file, the reader declines and
 * the file goes to the decoder as before.
 */
(function (root) {
  'use strict';

  // Reading yields to the page far less often than the measuring does: each
  // yield lets the page draw a frame of its visuals, which in a software-drawn
  // view on a busy machine costs far more than a slice of reading, so
  // yielding every 8 or even 200 ms made the reading many times longer. The
  // page shows its loading state meanwhile, and on a quiet machine even a
  // 94 MB file is read within about one such span.
  var YIELD_MS = 500;
  var SLICE_FRAMES = 65536;
  var LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  var WAV_PCM = 1, WAV_FLOAT = 3, WAV_EXTENSIBLE = 0xFFFE;
  // The tail of the sub-format GUID that an extensible header shares with
  // the plain format tags.
  var GUID_TAIL = [0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71];

  function now() {
    return (root.performance && typeof root.performance.now === 'function') ? root.performance.now() : Date.now();
  }

  function tag(view, at) {
    return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
  }

  // The sample layout both readers agree on: mono or stereo, whole bytes a
  // sample, codes as stored (the table reader indexes the raw pattern).
  function layout(container, rate, channels, bits, isFloat, little, offset, available, frames) {
    var width = bits / 8;
    if (!(channels === 1 || channels === 2) || !(rate >= 1) || Math.floor(rate) !== rate) return null;
    if (isFloat ? !(bits === 32 || bits === 64) : !(bits === 8 || bits === 16 || bits === 24 || bits === 32)) return null;
    var block = channels * width;
    var whole = Math.floor(Math.max(0, available) / block);
    return {
      container: container, sampleRate: rate, channels: channels, bits: bits, float: isFloat,
      littleEndian: little, offset: offset, blockAlign: block,
      frames: frames === undefined ? whole : Math.min(frames, whole),
      key: container + ':' + (isFloat ? 'f' : 'i') + bits + (little ? 'le' : 'be')
    };
  }

  function parseWav(view) {
    var fmt = null, data = null;
    var at = 12;
    while (at + 8 <= view.byteLength) {
      var id = tag(view, at), size = view.getUint32(at + 4, true), body = at + 8;
      if (id === 'fmt ' && size >= 16 && body + size <= view.byteLength) {
        fmt = {
          format: view.getUint16(body, true), channels: view.getUint16(body + 2, true),
          rate: view.getUint32(body + 4, true), blockAlign: view.getUint16(body + 12, true),
          bits: view.getUint16(body + 14, true)
        };
        if (fmt.format === WAV_EXTENSIBLE) {
          if (size < 40 || view.getUint16(body + 18, true) !== fmt.bits) return null;
          for (var g = 0; g < GUID_TAIL.length; g++) if (view.getUint8(body + 26 + g) !== GUID_TAIL[g]) return null;
          fmt.format = view.getUint16(body + 24, true);
        }
      } else if (id === 'data') {
        // A size past the end (a writer that never came back to fix it)
        // leaves the rest of the file.
        data = { offset: body, size: Math.min(size, view.byteLength - body) };
        break;
      }
      at = body + size + (size & 1);
    }
    if (!fmt || !data) return null;
    if (fmt.format !== WAV_PCM && fmt.format !== WAV_FLOAT) return null;
    var isFloat = fmt.format === WAV_FLOAT;
    var l = layout('wav', fmt.rate, fmt.channels, fmt.bits, isFloat, true, data.offset, data.size);
    return l && l.blockAlign === fmt.blockAlign ? l : null;
  }

  // An 80-bit extended float, as AIFF stores its sample rate.
  function extended(view, at) {
    var exponent = view.getUint16(at, false);
    var hi = view.getUint32(at + 2, false), lo = view.getUint32(at + 6, false);
    var sign = exponent & 0x8000 ? -1 : 1;
    exponent &= 0x7FFF;
    if (exponent === 0 && hi === 0 && lo === 0) return 0;
    if (exponent === 0x7FFF) return NaN;
    return sign * (hi * Math.pow(2, exponent - 16383 - 31) + lo * Math.pow(2, exponent - 16383 - 63));
  }

  var AIFC_TYPES = {
    NONE: { isFloat: false, little: false }, twos: { isFloat: false, little: false },
    sowt: { isFloat: false, little: true },
    fl32: { isFloat: true, little: false, bits: 32 }, FL32: { isFloat: true, little: false, bits: 32 },
    fl64: { isFloat: true, little: false, bits: 64 }, FL64: { isFloat: true, little: false, bits: 64 }
  };

  function parseAiff(view, compressed) {
    var comm = null, sound = null;
    var at = 12;
    while (at + 8 <= view.byteLength) {
      var id = tag(view, at), size = view.getUint32(at + 4, false), body = at + 8;
      if (id === 'COMM' && size >= (compressed ? 22 : 18) && body + size <= view.byteLength) {
        comm = {
          channels: view.getUint16(body, false), frames: view.getUint32(body + 2, false),
          bits: view.getUint16(body + 6, false), rate: extended(view, body + 8),
          type: compressed ? AIFC_TYPES[tag(view, body + 18)] : AIFC_TYPES.NONE
        };
      } else if (id === 'SSND' && size >= 8) {
        var start = body + 8 + view.getUint32(body, false);
        sound = { offset: start, size: Math.min(body + size, view.byteLength) - start };
      }
      at = body + size + (size & 1);
    }
    if (!comm || !sound || !comm.type) return null;
    var bits = comm.type.bits || comm.bits;
    if (comm.type.little && bits !== 16) return null;
    return layout(compressed ? 'aifc' : 'aiff', comm.rate, comm.channels, bits, comm.type.isFloat,
      comm.type.little, sound.offset, sound.size, comm.frames);
  }

  // The layout of an uncompressed mono or stereo WAV or AIFF file, or null
  // for anything else (the decoder's work).
  function parse(bytes) {
    if (Object.prototype.toString.call(bytes) !== '[object ArrayBuffer]' || bytes.byteLength < 12) return null;
    var view = new DataView(bytes);
    try {
      var head = tag(view, 0), kind = tag(view, 8);
      if (head === 'RIFF' && kind === 'WAVE') return parseWav(view);
      if (head === 'FORM' && (kind === 'AIFF' || kind === 'AIFC')) return parseAiff(view, kind === 'AIFC');
    } catch (e) { /* a header cut short */ }
    return null;
  }

  // ------------------------------------------------------------- writing

  function putTag(view, at, s) {
    for (var i = 0; i < 4; i++) view.setUint8(at + i, s.charCodeAt(i));
  }

  function putExtended(view, at, value) {
    var e = Math.floor(Math.log2(value));
    var m = value / Math.pow(2, e - 63);
    view.setUint16(at, e + 16383, false);
    view.setUint32(at + 2, Math.floor(m / 4294967296), false);
    view.setUint32(at + 6, m % 4294967296, false);
  }

  // A mono file in the given layout's container and sample format, its
  // samples written by put(view, at, i).
  function writeLike(l, count, put) {
    var width = l.bits / 8, size = count * width;
    var aifc = l.container === 'aifc';
    var head = l.container === 'wav' ? 44 : (aifc ? 72 : 54);
    var bytes = new ArrayBuffer(head + size), v = new DataView(bytes);
    if (l.container === 'wav') {
      putTag(v, 0, 'RIFF'); v.setUint32(4, 36 + size, true); putTag(v, 8, 'WAVE');
      putTag(v, 12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, l.float ? WAV_FLOAT : WAV_PCM, true);
      v.setUint16(22, 1, true); v.setUint32(24, l.sampleRate, true); v.setUint32(28, l.sampleRate * width, true);
      v.setUint16(32, width, true); v.setUint16(34, l.bits, true);
      putTag(v, 36, 'data'); v.setUint32(40, size, true);
    } else {
      putTag(v, 0, 'FORM'); v.setUint32(4, head - 8 + size, false); putTag(v, 8, aifc ? 'AIFC' : 'AIFF');
      var at = 12;
      if (aifc) {
        putTag(v, at, 'FVER'); v.setUint32(at + 4, 4, false); v.setUint32(at + 8, 0xA2805140, false);
        at += 12;
      }
      putTag(v, at, 'COMM'); v.setUint32(at + 4, aifc ? 24 : 18, false);
      v.setUint16(at + 8, 1, false); v.setUint32(at + 10, count, false); v.setUint16(at + 14, l.bits, false);
      putExtended(v, at + 16, l.sampleRate);
      if (aifc) {
        putTag(v, at + 26, l.float ? (l.bits === 64 ? 'fl64' : 'fl32') : (l.littleEndian ? 'sowt' : 'NONE'));
        v.setUint16(at + 30, 0, false); // an empty name, padded
      }
      at = head - 16;
      putTag(v, at, 'SSND'); v.setUint32(at + 4, 8 + size, false); v.setUint32(at + 8, 0, false); v.setUint32(at + 12, 0, false);
    }
    for (var i = 0; i < count; i++) put(v, head + i * width, i);
    return bytes;
  }

  // Stores an integer code of the layout's width at `at`.
  function putCode(l, v, at, code) {
    var little = l.littleEndian;
    if (l.bits === 8) v.setUint8(at, code & 0xFF);
    else if (l.bits === 16) v.setUint16(at, code & 0xFFFF, little);
    else if (l.bits === 32) v.setInt32(at, code, little);
    else {
      var u = code & 0xFFFFFF;
      v.setUint8(at + (little ? 0 : 2), u & 0xFF);
      v.setUint8(at + 1, (u >> 8) & 0xFF);
      v.setUint8(at + (little ? 2 : 0), (u >> 16) & 0xFF);
    }
  }

  // ------------------------------------------------------------- probing

  function decodeWithBrowser(bytes, rate) {
    var Offline = root.OfflineAudioContext || root.webkitOfflineAudioContext;
    if (typeof Offline !== 'function') return Promise.reject(new Error('no decoder'));
    var ctx = new Offline(1, 1, rate);
    return new Promise(function (resolve, reject) {
      var p = ctx.decodeAudioData(bytes, resolve, reject);
      if (p && typeof p.then === 'function') p.then(resolve, reject);
    });
  }

  // Spread of signed codes for wide integers: the ends, both sides of every
  // power of two and pseudo-random codes of every size.
  function spreadCodes(bits) {
    var max = Math.pow(2, bits - 1) - 1, min = -max - 1;
    var codes = [min, min + 1, -2, -1, 0, 1, 2, max - 1, max];
    for (var k = 1; k < bits - 1; k++) {
      var p = Math.pow(2, k);
      codes.push(p - 1, p, p + 1, -p + 1, -p, -p - 1);
    }
    var seed = 0x2545F491;
    for (var i = 0; i < 6000; i++) {
      seed = (Math.imul(seed, 1664525) + 1013904223) | 0;
      var shift = i % (bits - 1);
      var code = bits === 32 ? seed >> shift : (seed >> (32 - bits)) >> shift;
      codes.push(code);
    }
    return codes;
  }

  function floatValues() {
    var values = [0, -0, 1, -1, 0.5, -0.5, 1.5, -1.5, 2, -2, 1e-30, -1e-30, 1e-40, -1e-40, 1 + Math.pow(2, -23), -1 - Math.pow(2, -23)];
    var seed = 0x1234567;
    for (var i = 0; i < 4000; i++) {
      seed = (Math.imul(seed, 1664525) + 1013904223) | 0;
      var u = (seed >>> 0) / 4294967296;
      values.push((u * 2.5 - 1.25) * Math.pow(2, -(i % 24)));
    }
    return values;
  }

  // Integer rules seen in decoders: the code over 2^(bits-1), or over
  // 2^(bits-1) - 1 above zero; worked in double or in single precision;
  // 24-bit codes first widened to 32 bits.
  function integerRules(bits) {
    var rules = [];
    var widths = bits === 24 ? [[1, 24], [256, 32]] : [[1, bits]];
    widths.forEach(function (w) {
      var n = Math.pow(2, w[1] - 1);
      [n, n - 1].forEach(function (posDen) {
        ['div', 'mulDouble', 'mulSingle'].forEach(function (how) {
          rules.push({ pre: w[0], neg: n, pos: posDen, how: how });
        });
      });
    });
    return rules;
  }

  function applyRule(rule, x) {
    var f = Math.fround;
    var y = rule.pre * x;
    var den = y < 0 ? rule.neg : rule.pos;
    if (rule.how === 'div') return f(y / den);
    if (rule.how === 'mulDouble') return f(y * (1 / den));
    return f(f(y) * f(1 / den));
  }

  var FLOAT_RULES = [
    function (x) { return Math.fround(x); },
    function (x) { return Math.fround(x > 1 ? 1 : (x < -1 ? -1 : x)); }
  ];

  // How the browser's decoder turns this layout's samples into floats: a
  // table by stored pattern, a rule over signed codes, or a float rule.
  // Null when the decoder refuses the probe or no rule fits its answer.
  function learn(l) {
    var rate = l.sampleRate;
    if (!l.float && l.bits <= 16) {
      var size = l.bits === 8 ? 256 : 65536;
      // Every pattern in order, then in another order: the answer must not
      // depend on where a code stands.
      var order = function (i) { return i < size ? i : ((i - size) * 40503) % size; };
      var bytes = writeLike(l, 2 * size, function (v, at, i) { putCode(l, v, at, order(i)); });
      return decodeWithBrowser(bytes, rate).then(function (buffer) {
        var got = buffer.getChannelData(0);
        if (buffer.sampleRate !== rate || got.length !== 2 * size) return null;
        var table = new Float32Array(got.subarray(0, size));
        for (var i = size; i < 2 * size; i++) if (got[i] !== table[order(i)]) return null;
        // WAV's 8-bit samples are unsigned; their table is by stored byte too.
        return { table: table };
      });
    }
    var values = l.float ? floatValues() : spreadCodes(l.bits);
    var probe = writeLike(l, values.length, function (v, at, i) {
      if (!l.float) putCode(l, v, at, values[i]);
      else if (l.bits === 32) v.setFloat32(at, values[i], l.littleEndian);
      else v.setFloat64(at, values[i], l.littleEndian);
    });
    return decodeWithBrowser(probe, rate).then(function (buffer) {
      var got = buffer.getChannelData(0);
      if (buffer.sampleRate !== rate || got.length !== values.length) return null;
      var fits = function (fn) {
        for (var i = 0; i < values.length; i++) if (got[i] !== fn(values[i])) return false;
        return true;
      };
      if (l.float) {
        for (var f = 0; f < FLOAT_RULES.length; f++) if (fits(FLOAT_RULES[f])) return { clamp: f === 1 };
        return null;
      }
      var rules = integerRules(l.bits);
      for (var r = 0; r < rules.length; r++) {
        var rule = rules[r];
        if (fits(function (x) { return applyRule(rule, x); })) return { rule: rule };
      }
      return null;
    });
  }

  var learnt = new Map();

  function conversion(l) {
    var known = learnt.get(l.key);
    if (known) return known;
    var p = Promise.resolve().then(function () { return learn(l); }).catch(function () { return null; });
    learnt.set(l.key, p);
    // A refusal may be passing (a decoder that was busy closing): ask again next time.
    p.then(function (c) { if (!c && learnt.get(l.key) === p) learnt.delete(l.key); });
    return p;
  }

  // ------------------------------------------------------------- reading

  // Frames [from, to) of the file into the output arrays.
  function convert(bytes, l, conv, out, from, to) {
    var nch = l.channels, width = l.bits / 8, little = l.littleEndian;
    var base = l.offset + from * l.blockAlign;
    var n = (to - from) * nch;
    var c, i, k;
    if (conv.table) {
      var table = conv.table;
      if (l.bits === 16 && little === LITTLE_ENDIAN && base % 2 === 0) {
        var words = new Uint16Array(bytes, base, n);
        for (c = 0; c < nch; c++) {
          var o16 = out[c];
          for (i = c, k = from; i < n; i += nch, k++) o16[k] = table[words[i]];
        }
        return;
      }
      var b = new Uint8Array(bytes, base, n * width);
      for (c = 0; c < nch; c++) {
        var o = out[c];
        if (width === 1) {
          for (i = c, k = from; i < n; i += nch, k++) o[k] = table[b[i]];
        } else if (little) {
          for (i = 2 * c, k = from; i < 2 * n; i += 2 * nch, k++) o[k] = table[b[i] | (b[i + 1] << 8)];
        } else {
          for (i = 2 * c, k = from; i < 2 * n; i += 2 * nch, k++) o[k] = table[(b[i] << 8) | b[i + 1]];
        }
      }
      return;
    }
    if (l.float) {
      var clamp = conv.clamp;
      if (l.bits === 32 && little === LITTLE_ENDIAN && base % 4 === 0 && !clamp) {
        var floats = new Float32Array(bytes, base, n);
        for (c = 0; c < nch; c++) {
          var of = out[c];
          for (i = c, k = from; i < n; i += nch, k++) of[k] = floats[i];
        }
        return;
      }
      var fv = new DataView(bytes, base, n * width);
      for (c = 0; c < nch; c++) {
        var od = out[c];
        for (i = c * width, k = from; i < n * width; i += nch * width, k++) {
          var x = width === 4 ? fv.getFloat32(i, little) : fv.getFloat64(i, little);
          od[k] = clamp ? (x > 1 ? 1 : (x < -1 ? -1 : x)) : x;
        }
      }
      return;
    }
    // Wide integers: the learnt rule as two scales (or two divisors), one
    // plain loop for each way of working it out.
    var rule = conv.rule, fr = Math.fround, pre = rule.pre;
    var single = rule.how === 'mulSingle', divide = rule.how === 'div';
    var negS = divide ? rule.neg : (single ? fr(1 / rule.neg) : 1 / rule.neg);
    var posS = divide ? rule.pos : (single ? fr(1 / rule.pos) : 1 / rule.pos);
    var codes = wideCodes(bytes, l, base, n);
    for (c = 0; c < nch; c++) {
      var ow = out[c];
      if (divide) {
        for (i = c, k = from; i < n; i += nch, k++) { var yd = pre * codes[i]; ow[k] = yd / (yd < 0 ? negS : posS); }
      } else if (single) {
        for (i = c, k = from; i < n; i += nch, k++) { var ys = pre * codes[i]; ow[k] = fr(ys) * (ys < 0 ? negS : posS); }
      } else {
        for (i = c, k = from; i < n; i += nch, k++) { var ym = pre * codes[i]; ow[k] = ym * (ym < 0 ? negS : posS); }
      }
    }
  }

  // The signed codes of n wide samples from `base`, interleaved as stored.
  var codeScratch = null;
  function wideCodes(bytes, l, base, n) {
    if (l.bits === 32 && l.littleEndian === LITTLE_ENDIAN && base % 4 === 0) return new Int32Array(bytes, base, n);
    if (!codeScratch || codeScratch.length < n) codeScratch = new Int32Array(n);
    var out = codeScratch, u8 = new Uint8Array(bytes, base, n * l.bits / 8), i, j;
    if (l.bits === 32) {
      var v = new DataView(bytes, base, n * 4);
      for (i = 0; i < n; i++) out[i] = v.getInt32(4 * i, l.littleEndian);
    } else if (l.littleEndian) {
      for (i = 0, j = 0; i < n; i++, j += 3) out[i] = (u8[j] << 8 | u8[j + 1] << 16 | u8[j + 2] << 24) >> 8;
    } else {
      for (i = 0, j = 0; i < n; i++, j += 3) out[i] = (u8[j + 2] << 8 | u8[j + 1] << 16 | u8[j] << 24) >> 8;
    }
    return out;
  }

  /*
   * The file's samples as the decoder gives them at the file's own rate:
   * { sampleRate, length, channels } (one 32-bit float array a channel), or
   * null when the reader declines (the decoder reads the file then).
   * options.shouldCancel: a test run around each yield; true ends the read
   * with options.cancelError().
   */
  async function read(bytes, l, options) {
    options = options || {};
    var shouldCancel = options.shouldCancel;
    var check = function () { if (shouldCancel && shouldCancel()) throw options.cancelError(); };
    var conv = await conversion(l);
    check();
    if (!conv) return null;
    try { if (root.performance && typeof root.performance.mark === 'function') root.performance.mark('audio PCM rule known'); } catch (e) { /* none kept */ }
    var channels = [];
    for (var c = 0; c < l.channels; c++) channels.push(new Float32Array(l.frames));
    var last = now();
    for (var from = 0; from < l.frames; from += SLICE_FRAMES) {
      convert(bytes, l, conv, channels, from, Math.min(l.frames, from + SLICE_FRAMES));
      if (now() - last >= YIELD_MS) {
        check();
        await new Promise(function (resolve) { setTimeout(resolve, 0); });
        check();
        last = now();
      }
    }
    return { sampleRate: l.sampleRate, length: l.frames, channels: channels };
  }

  root.KestrunePcmReader = Object.freeze({ parse: parse, read: read });
})(typeof window !== 'undefined' ? window : globalThis);
