/*
 * KestruneReportPdf: an analysis result as a multi-page A4 PDF in the site's
 * own look. Each page is painted on a canvas and stored as one JPEG; an
 * invisible Helvetica text layer on top, stretched to the painted widths,
 * keeps every word searchable and copyable. The file is written here,
 * without libraries and without the network; fonts are the system's.
 *
 * The site loads this script the first time a PDF report is asked for and
 * falls back to its plain report when it cannot load or `build` throws.
 */
(function (root) {
  'use strict';

  var PW = 595.28;
  var PH = 841.89;
  var M = 36;
  var CW = PW - 2 * M;
  var S = 3;
  var LIMIT = PH - 42;
  var PRODUCT = 'Kestrune';
  var DEFAULT_SITE = 'https://kestrune.example';

  var SANS = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif';
  var MONO = 'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace';

  var C = {
    bg: '#030305', text: '#f7f7fb', muted: '#9191a5', dim: '#6d6d82', eyebrow: '#b4b4c6', soft: '#dedee8',
    card: 'rgba(255,255,255,0.035)', cardEdge: 'rgba(255,255,255,0.08)', tile: '#0b0b14', group: '#b58cff14'
  };
  var FAMILIES = {
    level: { a: '#6366ff', b: '#b06cff', glow: '#8f84ff', ink: '#9fa0ff' },
    space: { a: '#b06cff', b: '#ff6b8e', glow: '#d070d8', ink: '#d49bff' },
    tone: { a: '#ff6b8e', b: '#ffa27f', glow: '#ff8a8f', ink: '#ff9fae' },
    drive: { a: '#55e0ae', b: '#a6f5d4', glow: '#55e0ae', ink: '#8fe7c4' }
  };
  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  // Helvetica advance widths for codes 32..126 (thousandths of the size).
  var HELV = [278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584];

  // Characters that WinAnsiEncoding places in 0x80..0x9F.
  var WIN = {
    '\u20ac': 0x80, '\u201a': 0x82, '\u0192': 0x83, '\u201e': 0x84, '\u2026': 0x85, '\u2020': 0x86, '\u2021': 0x87,
    '\u02c6': 0x88, '\u2030': 0x89, '\u0160': 0x8a, '\u2039': 0x8b, '\u0152': 0x8c, '\u017d': 0x8e,
    '\u2018': 0x91, '\u2019': 0x92, '\u201c': 0x93, '\u201d': 0x94, '\u2022': 0x95, '\u2013': 0x96, '\u2014': 0x97,
    '\u02dc': 0x98, '\u2122': 0x99, '\u0161': 0x9a, '\u203a': 0x9b, '\u0153': 0x9c, '\u017e': 0x9e, '\u0178': 0x9f
  };
  var SUB = {
    '\u2212': '-', '\u2192': '->', '\u2190': '<-', '\u2197': '', '\u2193': '', '\u2248': '~', '\u2009': ' ', '\u00a0': ' '
  };

  var EYEBROW = { size: 6.8, weight: 600, mono: true, ls: 1.9 };

  // ------------------------------------------------------------ text basics

  function str(v) { return v == null ? '' : String(v); }
  function list(v) { return Array.isArray(v) ? v : []; }
  function numberOr(v, d) {
    var n = (v === null || v === undefined || v === '' || typeof v === 'boolean') ? NaN : Number(v);
    return isFinite(n) ? n : d;
  }

  function fontOf(style) {
    return (style.weight || 400) + ' ' + style.size + 'px ' + (style.mono ? MONO : SANS);
  }

  var measurer = null;
  function measureCtx() {
    if (!measurer) {
      var c = root.document.createElement('canvas');
      c.width = 8;
      c.height = 8;
      measurer = c.getContext('2d');
    }
    return measurer;
  }

  function applyFont(ctx, style) {
    ctx.font = fontOf(style);
    var ls = style.ls || 0;
    if ('letterSpacing' in ctx) ctx.letterSpacing = ls < 0 ? ls + 'px' : '0px';
  }

  function measure(text, style) {
    var ctx = measureCtx();
    applyFont(ctx, style);
    var ls = style.ls || 0;
    if (ls > 0) {
      var w = 0;
      var chars = Array.from(text);
      for (var i = 0; i < chars.length; i++) w += ctx.measureText(chars[i]).width + ls;
      return chars.length ? w - ls : 0;
    }
    return ctx.measureText(text).width;
  }

  function fit(text, width, style) {
    text = str(text);
    if (measure(text, style) <= width) return text;
    var chars = Array.from(text);
    while (chars.length && measure(chars.join('') + '\u2026', style) > width) chars.pop();
    return chars.join('').replace(/\s+$/, '') + '\u2026';
  }

  function wrap(text, width, style, maxLines) {
    var words = str(text).split(/\s+/).filter(Boolean);
    var lines = [];
    var line = '';
    words.forEach(function (word) {
      var next = line ? line + ' ' + word : word;
      if (!line || measure(next, style) <= width) line = next;
      else { lines.push(line); line = word; }
    });
    if (line) lines.push(line);
    lines = lines.map(function (l) { return fit(l, width, style); });
    if (maxLines && lines.length > maxLines) {
      lines = lines.slice(0, maxLines);
      var last = lines[maxLines - 1].replace(/\u2026$/, '');
      var chars = Array.from(last);
      while (chars.length && measure(chars.join('') + '\u2026', style) > width) chars.pop();
      lines[maxLines - 1] = chars.join('').replace(/\s+$/, '') + '\u2026';
    }
    return lines;
  }

  // Readouts use the typographic minus.
  function numText(text) {
    return str(text).replace(/(^|[\s(\u2248~])-(?=\d)/g, '$1\u2212');
  }

  // ------------------------------------------------------------ drawing

  // opts: color, align, silent, paint (ctx, left, width) -> fill style.
  function text(page, value, x, y, style, opts) {
    opts = opts || {};
    value = str(value);
    if (!value) return 0;
    var ctx = page.ctx;
    applyFont(ctx, style);
    var w = measure(value, style);
    var left = opts.align === 'right' ? x - w : opts.align === 'center' ? x - w / 2 : x;
    ctx.fillStyle = opts.paint ? opts.paint(ctx, left, w) : (opts.color || C.text);
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'left';
    var ls = style.ls || 0;
    if (ls > 0) {
      var at = left;
      Array.from(value).forEach(function (ch) {
        ctx.fillText(ch, at, y);
        at += ctx.measureText(ch).width + ls;
      });
    } else {
      ctx.fillText(value, left, y);
    }
    if (!opts.silent && value.trim()) page.texts.push({ str: value, x: left, y: y, size: style.size, w: w });
    return w;
  }

  function eyebrow(page, value, x, y, opts) {
    return text(page, str(value).toUpperCase(), x, y, EYEBROW, Object.assign({ color: C.eyebrow }, opts || {}));
  }

  function roundRect(ctx, x, y, w, h, r) {
    r = Math.min(r, w / 2, h / 2);
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.arcTo(x + w, y, x + w, y + h, r);
    ctx.arcTo(x + w, y + h, x, y + h, r);
    ctx.arcTo(x, y + h, x, y, r);
    ctx.arcTo(x, y, x + w, y, r);
    ctx.closePath();
  }

  function card(page, x, y, w, h, r, fill, edge) {
    var ctx = page.ctx;
    roundRect(ctx, x, y, w, h, r);
    ctx.fillStyle = fill || C.card;
    ctx.fill();
    if (edge !== null) {
      ctx.lineWidth = 0.6;
      ctx.strokeStyle = edge || C.cardEdge;
      ctx.stroke();
    }
  }

  function familyOf(parts, label) {
    var f = parts.FAMILY && Object.prototype.hasOwnProperty.call(parts.FAMILY, label) ? parts.FAMILY[label] : 'drive';
    return FAMILIES[f] || FAMILIES.drive;
  }

  function gradient(ctx, x0, x1, stops) {
    var g = ctx.createLinearGradient(x0, 0, x1, 0);
    stops.forEach(function (s) { g.addColorStop(s[0], s[1]); });
    return g;
  }

  // A neon line along the top edge of a card, in a family's colours.
  function neonEdge(page, x, y, w, fam) {
    var ctx = page.ctx;
    ctx.save();
    ctx.shadowColor = fam.glow;
    ctx.shadowBlur = 6 * S;
    ctx.strokeStyle = gradient(ctx, x + 12, x + w - 12, [[0, fam.a], [1, fam.b]]);
    ctx.lineWidth = 1.3;
    ctx.beginPath();
    ctx.moveTo(x + 12, y + 0.6);
    ctx.lineTo(x + w - 12, y + 0.6);
    ctx.stroke();
    ctx.restore();
  }

  function rule(page, y) {
    var ctx = page.ctx;
    ctx.fillStyle = gradient(ctx, M, M + CW, [[0, 'rgba(255,255,255,0)'], [0.15, 'rgba(255,255,255,0.16)'],
      [0.85, 'rgba(255,255,255,0.16)'], [1, 'rgba(255,255,255,0)']]);
    ctx.fillRect(M, y - 0.35, CW, 0.7);
  }

  function dot(page, x, y, r, fam) {
    var ctx = page.ctx;
    ctx.save();
    ctx.shadowColor = fam.glow;
    ctx.shadowBlur = 4 * S;
    ctx.fillStyle = gradient(ctx, x - r, x + r, [[0, fam.a], [1, fam.b]]);
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fill();
    ctx.restore();
  }

  function wordmark(page, x, y, size, site) {
    var style = { size: size, weight: 700, ls: -0.044 * size };
    var w = text(page, PRODUCT, x, y, style, {
      paint: function (ctx, left, width) {
        return gradient(ctx, left, left + width, [[0, '#94b4ff'], [0.38, '#bb9dff'], [0.72, '#ffffff'], [1, '#e9ddff']]);
      }
    });
    page.links.push({ x: x, y: y - size * 0.85, w: w, h: size * 1.1, url: site });
    return w;
  }

  function background(page) {
    var ctx = page.ctx;
    ctx.fillStyle = C.bg;
    ctx.fillRect(0, 0, PW, PH);
    var glow = function (x, y, r, color) {
      var g = ctx.createRadialGradient(x, y, 0, x, y, r);
      g.addColorStop(0, color);
      g.addColorStop(1, color.slice(0, 7) + '00');
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, PW, PH);
    };
    glow(PW, 0, 430, '#6f4bff1a');
    glow(0, PH * 0.42, 380, '#5b7bff0c');
    glow(PW * 0.5, PH, 420, '#ff6b8e0a');
  }

  function icon(page, parts, label, x, y, size, ink) {
    var svg = parts.ICON && Object.prototype.hasOwnProperty.call(parts.ICON, label) ? parts.ICON[label] : (parts.ICON && parts.ICON.Presence) || '';
    var ctx = page.ctx;
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(size / 24, size / 24);
    ctx.strokeStyle = ink;
    ctx.lineWidth = 1.6;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    var re = /<(path|circle)\s+([^>]*?)\/?>/g;
    var m;
    while ((m = re.exec(svg))) {
      var attrs = {};
      m[2].replace(/([a-z]+)="([^"]*)"/g, function (all, k, v) { attrs[k] = v; return all; });
      try {
        if (m[1] === 'path' && attrs.d && typeof root.Path2D === 'function') {
          ctx.stroke(new root.Path2D(attrs.d));
        } else if (m[1] === 'circle') {
          ctx.beginPath();
          ctx.arc(Number(attrs.cx), Number(attrs.cy), Number(attrs.r), 0, Math.PI * 2);
          ctx.stroke();
        }
      } catch (e) { /* an icon that cannot be drawn is left out */ }
    }
    ctx.restore();
  }

  // ------------------------------------------------------------ headers

  function fullHeader(page, cx) {
    wordmark(page, M, 47, 20, cx.site);
    eyebrow(page, 'Mix analysis report', M + CW, 43, { align: 'right' });
    text(page, cx.date.toUpperCase(), M + CW, 55, { size: 6.6, mono: true }, { align: 'right', color: C.dim });
    rule(page, 68);
  }

  function shortHeader(page, cx) {
    var w = wordmark(page, M, 44, 14, cx.site);
    var style = { size: 6.8, weight: 600, mono: true, ls: 1.2 };
    text(page, fit(cx.name.toUpperCase(), Math.min(CW - 160, CW - w - 24), style), M + CW, 42, style,
      { align: 'right', color: C.eyebrow });
    rule(page, 58);
  }

  function footer(page, cx, index, count) {
    rule(page, PH - 36);
    var w = wordmark(page, M, PH - 20, 9.5, cx.site);
    var style = { size: 6.4, mono: true, ls: 0.8 };
    var hostW = text(page, cx.host.toUpperCase(), M + Math.max(50, w + 10), PH - 20.5, style, { color: C.dim });
    page.links.push({ x: M + Math.max(50, w + 10), y: PH - 28, w: hostW, h: 10, url: cx.site });
    text(page, 'PAGE ' + (index + 1) + ' / ' + count, M + CW, PH - 20.5, style, { align: 'right', color: C.dim });
  }

  // ------------------------------------------------------------ blocks

  function titleBlock(cx) {
    return {
      h: 72,
      draw: function (page, y) {
        eyebrow(page, 'Analysis complete', M, y + 12);
        text(page, 'Your mix, understood.', M, y + 40, { size: 25, weight: 700, ls: -0.4 });
        var style = { size: 9.5, weight: 600 };
        var x = M;
        x += text(page, fit(cx.name, CW * 0.62, style), x, y + 60, style, { color: C.soft });
        var rest = '';
        if (cx.duration > 0) {
          var s = Math.round(cx.duration);
          rest += ' \u00b7 ' + Math.floor(s / 60) + ':' + (s % 60 < 10 ? '0' : '') + (s % 60);
        }
        if (cx.demo) rest += ' \u00b7 in-browser measurement';
        text(page, rest, x, y + 60, { size: 9.5 }, { color: C.muted });
      }
    };
  }

  function dial(page, x, y, scale, readiness) {
    var ctx = page.ctx;
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(scale, scale);
    var cx = 70, cy = 66, r = 54;
    var start = Math.PI * 150 / 180;
    var sweep = Math.PI * 240 / 180;
    ctx.strokeStyle = 'rgba(255,255,255,0.16)';
    ctx.lineWidth = 0.8;
    for (var k = 0; k < 24; k++) {
      var deg = k * 15;
      // Ticks in the open foot of the ring would cross the label.
      if (deg > 30 && deg < 150) continue;
      var a = deg * Math.PI / 180;
      ctx.beginPath();
      ctx.moveTo(cx + Math.cos(a) * 60, cy + Math.sin(a) * 60);
      ctx.lineTo(cx + Math.cos(a) * 64, cy + Math.sin(a) * 64);
      ctx.stroke();
    }
    ctx.lineCap = 'round';
    ctx.lineWidth = 9;
    ctx.strokeStyle = 'rgba(255,255,255,0.07)';
    ctx.beginPath();
    ctx.arc(cx, cy, r, start, start + sweep);
    ctx.stroke();
    var lit = sweep * Math.max(0, Math.min(100, readiness)) / 100;
    if (lit > 0) {
      ctx.save();
      ctx.shadowColor = '#8f6bff';
      ctx.shadowBlur = 10 * S * scale;
      var g = ctx.createLinearGradient(cx - r, cy + r, cx + r, cy - r);
      g.addColorStop(0, '#ff6b8e');
      g.addColorStop(0.5, '#b865ff');
      g.addColorStop(1, '#6366ff');
      ctx.strokeStyle = g;
      ctx.beginPath();
      ctx.arc(cx, cy, r, start, start + lit);
      ctx.stroke();
      ctx.restore();
    }
    ctx.restore();
    // Texts are placed in page units so the text layer lines up.
    var numStyle = { size: 30 * scale, weight: 700, ls: -0.6 };
    var pctStyle = { size: 12 * scale, weight: 600 };
    var n = String(Math.round(readiness));
    var nw = measure(n, numStyle);
    var pw = measure('%', pctStyle);
    var left = x + 70 * scale - (nw + pw + 1) / 2;
    text(page, n, left, y + 74 * scale, numStyle);
    text(page, '%', left + nw + 1, y + 74 * scale, pctStyle, { color: C.muted });
    text(page, 'RELEASE READINESS', x + 70 * scale, y + 112 * scale, { size: 5.6, weight: 600, mono: true, ls: 1.2 },
      { align: 'center', color: C.eyebrow });
  }

  function heroBlock(cx) {
    var a = cx.analysis;
    var leftW = CW - 200;
    var summaryStyle = { size: 14, weight: 600, ls: -0.2 };
    var pillStyle = { size: 7.6, weight: 600 };
    var hiStyle = { size: 9 };
    var focusStyle = { size: 8.4 };
    var summary = wrap(str(a.summary), leftW - 24, summaryStyle, 3);
    var rec = str(a.recommendation);
    var highlights = list(a.highlights).slice(0, 3).map(function (h) { return wrap(str(h), leftW - 38, hiStyle, 3); });
    var focus = wrap(str(a.focus), leftW - 24, focusStyle, 3);
    var colH = summary.length * 18;
    if (rec) colH += 8 + 18;
    if (highlights.length) colH += 8 + highlights.reduce(function (s, l) { return s + l.length * 12 + 3; }, 0);
    if (focus.length) colH += 8 + focus.length * 11;
    var h = Math.max(146, Math.ceil(colH + 32));
    return {
      h: h,
      draw: function (page, y) {
        card(page, M, y, CW, h, 16);
        var yy = y + (h - colH) / 2;
        summary.forEach(function (line) { text(page, line, M + 20, yy + 14, summaryStyle); yy += 18; });
        if (rec) {
          yy += 8;
          var pw = Math.min(leftW - 24, measure(rec, pillStyle) + 30);
          roundRect(page.ctx, M + 20, yy, pw, 18, 9);
          page.ctx.fillStyle = 'rgba(255,255,255,0.06)';
          page.ctx.fill();
          dot(page, M + 31, yy + 9, 2.6, FAMILIES.drive);
          text(page, fit(rec, pw - 30, pillStyle), M + 40, yy + 12, pillStyle, { color: C.soft });
          yy += 18;
        }
        if (highlights.length) {
          yy += 8;
          highlights.forEach(function (lines) {
            dot(page, M + 24, yy + 5.5, 1.8, FAMILIES.level);
            lines.forEach(function (line) { text(page, line, M + 34, yy + 8.5, hiStyle, { color: C.soft }); yy += 12; });
            yy += 3;
          });
        }
        if (focus.length) {
          yy += 8;
          focus.forEach(function (line) { text(page, line, M + 20, yy + 8, focusStyle, { color: C.muted }); yy += 11; });
        }
        var scale = 0.94;
        dial(page, M + leftW + (200 - 140 * scale) / 2, y + (h - 126 * scale) / 2, scale, numberOr(a.readiness, 0));
      }
    };
  }

  function noteBlock(cx) {
    return {
      h: 17,
      draw: function (page, y) {
        if (cx.demo) {
          text(page, 'Quick in-browser measurement (approximate). The full engine refines these findings.', M + CW / 2, y + 11,
            { size: 7.6 }, { align: 'center', color: C.muted });
        } else {
          eyebrow(page, 'Sound profile', M + CW / 2, y + 11, { align: 'center' });
        }
      }
    };
  }

  function tileBlocks(cx) {
    var metrics = list(cx.analysis.metrics);
    var tw = (CW - 10) / 2;
    var descStyle = { size: 7.8 };
    var rows = [];
    var tileOf = function (metric) {
      var label = str(metric.label);
      var g = cx.parts.gauge ? cx.parts.gauge(label, cx.analysis.profile) : null;
      var desc = wrap(str(metric.description), tw - 28, descStyle);
      if (!desc.length) desc = [''];
      return { metric: metric, label: label, gauge: g, desc: desc, h: 57 + (g ? 14 : 0) + 11 * desc.length + 9 };
    };
    for (var i = 0; i < metrics.length; i += 2) {
      var pair = metrics.slice(i, i + 2).map(tileOf);
      rows.push(tileRow(cx, pair, tw, descStyle));
    }
    return rows;
  }

  function tileRow(cx, pair, tw, descStyle) {
    var h = Math.max.apply(null, pair.map(function (t) { return t.h; }));
    return {
      h: h,
      draw: function (page, y) {
        pair.forEach(function (t, k) { drawTile(page, cx, t, M + k * (tw + 10), y, tw, h, descStyle); });
      }
    };
  }

  function drawTile(page, cx, t, x, y, w, h, descStyle) {
    var fam = familyOf(cx.parts, t.label);
    card(page, x, y, w, h, 13, C.tile);
    neonEdge(page, x, y, w, fam);
    roundRect(page.ctx, x + 14, y + 14, 24, 24, 7);
    page.ctx.fillStyle = 'rgba(255,255,255,0.05)';
    page.ctx.fill();
    icon(page, cx.parts, t.label, x + 18, y + 18, 16, fam.ink);
    var name = cx.parts.LABEL && Object.prototype.hasOwnProperty.call(cx.parts.LABEL, t.label) ? cx.parts.LABEL[t.label] : t.label;
    var detailStyle = { size: 7, mono: true };
    var detail = fit(numText(t.metric.detail), w * 0.46, detailStyle);
    var dw = measure(detail, detailStyle);
    var nameStyle = { size: 6.4, weight: 600, mono: true, ls: 1.4 };
    text(page, fit(name.toUpperCase(), w - 62 - dw - 8, nameStyle), x + 46, y + 23, nameStyle, { color: C.eyebrow });
    text(page, detail, x + w - 14, y + 23, detailStyle, { align: 'right', color: C.muted });
    var valueStyle = { size: 16, weight: 700, ls: -0.3 };
    text(page, fit(numText(t.metric.value), w - 60, valueStyle), x + 46, y + 42, valueStyle);
    var yy = y + 57;
    if (t.gauge) {
      var g = t.gauge;
      var bx = x + 14, bw = w - 28, by = y + 52;
      var ctx = page.ctx;
      roundRect(ctx, bx, by, bw, 3.4, 1.7);
      ctx.fillStyle = 'rgba(255,255,255,0.08)';
      ctx.fill();
      var from = bx + bw * g.from, to = bx + bw * g.to;
      roundRect(ctx, from, by, Math.max(2, to - from), 3.4, 1.7);
      ctx.globalAlpha = 0.55;
      ctx.fillStyle = gradient(ctx, from, to, [[0, fam.a], [1, fam.b]]);
      ctx.fill();
      ctx.globalAlpha = 1;
      ctx.save();
      ctx.shadowColor = fam.glow;
      ctx.shadowBlur = 5 * S;
      ctx.fillStyle = '#ffffff';
      ctx.beginPath();
      ctx.arc(bx + bw * g.pos, by + 1.7, 3.1, 0, Math.PI * 2);
      ctx.fill();
      ctx.restore();
      var endStyle = { size: 5.6, mono: true };
      text(page, numText(g.ends[0]), bx, by + 12, endStyle, { color: C.dim });
      text(page, numText(g.ends[1]), bx + bw, by + 12, endStyle, { align: 'right', color: C.dim });
      yy += 14;
    }
    t.desc.forEach(function (line) { text(page, line, x + 14, yy + 8, descStyle, { color: C.muted }); yy += 11; });
  }

  function sectionHead(cx) {
    var n = list(cx.analysis.insights).length;
    return {
      h: 24,
      keep: true,
      draw: function (page, y) {
        eyebrow(page, 'Issues found', M, y + 14);
        eyebrow(page, n + ' ' + (n === 1 ? 'signal' : 'signals'), M + CW, y + 14, { align: 'right', color: C.muted });
      }
    };
  }

  function emptyBlock() {
    return {
      h: 56,
      draw: function (page, y) {
        card(page, M, y, CW, 56, 14);
        dot(page, M + 22, y + 28, 3, FAMILIES.drive);
        text(page, 'No issues stood out. Keep the balance you have.', M + 34, y + 31.5, { size: 10.5, weight: 600 }, { color: C.soft });
      }
    };
  }

  function tipsOf(cx, key) {
    var copy = root.KestruneCopy;
    var tips = copy && copy.TIPS && key && Object.prototype.hasOwnProperty.call(copy.TIPS, key) ? copy.TIPS[key] : null;
    return tips && typeof tips === 'object' ? tips : null;
  }

  function stubBlock(cx, insight) {
    var a = cx.analysis;
    var fam = familyOf(cx.parts, str(insight.metric));
    var bodyX = 124 + 22;
    var bodyW = CW - bodyX - 18;
    var titleStyle = { size: 18, weight: 700, ls: -0.3 };
    var subStyle = { size: 8.6 };
    var advStyle = { size: 8.8 };
    var itemStyle = { size: 8.2 };
    var title = wrap(str(insight.title), bodyW, titleStyle, 3);
    var sub = wrap(str(insight.subtitle), bodyW, subStyle, 3);
    var advice = wrap(str(insight.text), CW - 40, advStyle);
    var tips = a.tips && typeof a.tips === 'object' ? a.tips : null;
    var items = tips ? list(tips.items).map(function (it) { return wrap(str(it), CW - 70, itemStyle); }) : [];
    var now = Math.round(numberOr(a.readiness, 0));
    var gain = Math.round(numberOr(insight.gain, 0));
    var after = cx.parts.readinessAfter ? cx.parts.readinessAfter(now, gain) : Math.min(100, now + gain);
    var topH = Math.max(112, 22 + 8 + title.length * 21 + 4 + sub.length * 11 + 12 + 8 + 16);
    var openH = advice.length ? 16 + 12 + advice.length * 12 : 0;
    if (tips && (items.length || str(tips.title))) {
      openH += 14 + 12 + items.reduce(function (s, l) { return s + l.length * 11 + 3; }, 0);
    }
    var h = topH + openH + 16;
    return {
      h: h,
      draw: function (page, y) {
        var ctx = page.ctx;
        card(page, M, y, CW, h, 16, 'rgba(255,255,255,0.045)');
        neonEdge(page, M, y, CW, fam);
        // Tab: the lift.
        var liftStyle = { size: 36, weight: 700, ls: -1 };
        var lift = '+' + gain;
        var lw = measure(lift, liftStyle);
        var pw = measure('%', { size: 14, weight: 700 });
        var lx = M + 62 - (lw + pw + 1) / 2;
        ctx.save();
        ctx.shadowColor = fam.glow;
        ctx.shadowBlur = 10 * S;
        text(page, lift, lx, y + 52, liftStyle, { paint: function (c, l, w) { return gradient(c, l, l + w, [[0, fam.a], [1, fam.b]]); } });
        ctx.restore();
        text(page, '%', lx + lw + 1, y + 52, { size: 14, weight: 700 }, { color: fam.ink });
        text(page, 'READINESS LIFT', M + 62, y + 68, { size: 5.8, weight: 600, mono: true, ls: 1.3 }, { align: 'center', color: C.eyebrow });
        text(page, now + '% \u2192 ' + after + '%', M + 62, y + 86, { size: 8, mono: true }, { align: 'center', color: C.soft });
        // Perforation with two notches.
        ctx.save();
        ctx.setLineDash([2.5, 3]);
        ctx.strokeStyle = 'rgba(255,255,255,0.18)';
        ctx.lineWidth = 0.7;
        ctx.beginPath();
        ctx.moveTo(M + 124, y + 10);
        ctx.lineTo(M + 124, y + topH - 10);
        ctx.stroke();
        ctx.restore();
        ctx.fillStyle = C.bg;
        ctx.beginPath(); ctx.arc(M + 124, y, 6, 0, Math.PI); ctx.fill();
        ctx.beginPath(); ctx.arc(M + 124, y + topH, 6, Math.PI, 2 * Math.PI); ctx.fill();
        // Body.
        var bx = M + bodyX;
        var yy = y + 24;
        eyebrow(page, 'Main issue \u00b7 ' + str(insight.metric), bx, yy, { color: fam.ink });
        yy += 8;
        title.forEach(function (line) { text(page, line, bx, yy + 17, titleStyle); yy += 21; });
        yy += 4;
        sub.forEach(function (line) { text(page, line, bx, yy + 8, subStyle, { color: C.muted }); yy += 11; });
        yy += 12;
        var seg = 28, gap = 2, sw = (bodyW - gap * (seg - 1)) / seg;
        for (var i = 0; i < seg; i++) {
          var at = (i + 0.5) / seg * 100;
          var sx = bx + i * (sw + gap);
          roundRect(ctx, sx, yy, sw, 6, 1.5);
          if (at <= now) ctx.fillStyle = 'rgba(255,255,255,0.36)';
          else if (at <= after) ctx.fillStyle = gradient(ctx, sx, sx + sw, [[0, fam.a], [1, fam.b]]);
          else ctx.fillStyle = 'rgba(255,255,255,0.07)';
          ctx.fill();
        }
        // The open part.
        yy = y + topH;
        if (advice.length) {
          ctx.fillStyle = 'rgba(255,255,255,0.07)';
          ctx.fillRect(M + 20, yy, CW - 40, 0.6);
          yy += 16;
          eyebrow(page, 'Try this', M + 20, yy);
          yy += 4;
          advice.forEach(function (line) { text(page, line, M + 20, yy + 9, advStyle, { color: C.soft }); yy += 12; });
        }
        if (tips && (items.length || str(tips.title))) {
          yy += 14;
          eyebrow(page, 'Action tips \u00b7 ' + str(tips.title), M + 20, yy);
          yy += 4;
          items.forEach(function (lines, k) {
            text(page, (k < 9 ? '0' : '') + (k + 1), M + 20, yy + 8.5, { size: 7, mono: true, weight: 600 }, { color: fam.ink });
            lines.forEach(function (line) { text(page, line, M + 40, yy + 8.5, itemStyle, { color: C.soft }); yy += 11; });
            yy += 3;
          });
        }
      }
    };
  }

  function signalBlock(cx, insight) {
    var fam = familyOf(cx.parts, str(insight.metric));
    var textW = CW - 40 - 70;
    var titleStyle = { size: 11.2, weight: 700 };
    var bodyStyle = { size: 8.4 };
    var itemStyle = { size: 7.8 };
    var title = wrap(str(insight.title), textW, titleStyle, 2);
    var body = wrap(str(insight.text) || str(insight.subtitle), textW, bodyStyle);
    var tips = tipsOf(cx, insight.tips);
    var items = tips ? list(tips.items).map(function (it) { return wrap(str(it), textW - 20, itemStyle); }) : [];
    var h = 16 + title.length * 14 + 2 + body.length * 11;
    if (items.length) h += 6 + items.reduce(function (s, l) { return s + l.length * 10.5 + 2; }, 0);
    h += 14;
    var gain = Math.round(numberOr(insight.gain, 0));
    return {
      h: h,
      group: 'signals',
      draw: function (page, y, first) {
        var ctx = page.ctx;
        if (!first) {
          ctx.fillStyle = 'rgba(255,255,255,0.07)';
          ctx.fillRect(M + 18, y, CW - 36, 0.6);
        }
        dot(page, M + 24, y + 21, 3, fam);
        var yy = y + 16;
        title.forEach(function (line) { text(page, line, M + 36, yy + 9, titleStyle); yy += 14; });
        yy += 2;
        body.forEach(function (line) { text(page, line, M + 36, yy + 8, bodyStyle, { color: C.muted }); yy += 11; });
        if (items.length) {
          yy += 6;
          items.forEach(function (lines, k) {
            text(page, (k < 9 ? '0' : '') + (k + 1), M + 36, yy + 7.5, { size: 6.6, mono: true, weight: 600 }, { color: fam.ink });
            lines.forEach(function (line) { text(page, line, M + 54, yy + 7.5, itemStyle, { color: C.soft }); yy += 10.5; });
            yy += 2;
          });
        }
        var chip = '+' + gain + '%';
        var chipStyle = { size: 8, weight: 700, mono: true };
        var cw = measure(chip, chipStyle) + 14;
        roundRect(ctx, M + CW - 18 - cw, y + 12, cw, 15, 7.5);
        ctx.fillStyle = 'rgba(255,255,255,0.06)';
        ctx.fill();
        text(page, chip, M + CW - 18 - cw / 2, y + 22.5, chipStyle, { align: 'center', color: fam.ink });
      }
    };
  }

  function nextBlock(cx) {
    return {
      h: 104,
      draw: function (page, y) {
        var ctx = page.ctx;
        card(page, M, y, CW, 104, 16, 'rgba(120,100,255,0.07)');
        eyebrow(page, 'Next step', M + 22, y + 26);
        text(page, 'Ready for a pro master?', M + 22, y + 50, { size: 16, weight: 700, ls: -0.3 });
        var lines = wrap('Studio-grade loudness and tone. The same mastering engine as the full release workflow.', CW - 230, { size: 8.6 }, 2);
        lines.forEach(function (line, k) { text(page, line, M + 22, y + 68 + k * 11.5, { size: 8.6 }, { color: C.muted }); });
        var label = 'Master my track';
        var bStyle = { size: 9.5, weight: 700 };
        var bw = measure(label, bStyle) + 44;
        var bx = M + CW - 22 - bw, by = y + 30;
        ctx.save();
        ctx.shadowColor = '#8f6bff';
        ctx.shadowBlur = 8 * S;
        roundRect(ctx, bx, by, bw, 28, 14);
        ctx.fillStyle = gradient(ctx, bx, bx + bw, [[0, '#6366ff'], [1, '#b06cff']]);
        ctx.fill();
        ctx.restore();
        text(page, label, bx + 16, by + 17.8, bStyle);
        text(page, '\u2192', bx + bw - 16, by + 17.8, bStyle, { align: 'right', silent: true });
        var url = cx.site.replace(/\/+$/, '') + '/master';
        page.links.push({ x: bx, y: by, w: bw, h: 28, url: url });
        var shown = url.replace(/^[a-z]+:\/\//i, '').toUpperCase();
        text(page, fit(shown, 200, { size: 5.8, mono: true, ls: 0.9 }), bx + bw / 2, by + 42, { size: 5.8, mono: true, ls: 0.9 },
          { align: 'center', color: C.dim });
      }
    };
  }

  // ------------------------------------------------------------ layout

  function plan(cx) {
    var items = [];
    var add = function (block, gap) { items.push({ block: block, gap: gap }); };
    add(titleBlock(cx), 0);
    add(heroBlock(cx), 6);
    add(noteBlock(cx), 0);
    tileBlocks(cx).forEach(function (row) { add(row, 6); });
    items.push({ pageBreak: true });
    add(sectionHead(cx), 0);
    var insights = list(cx.analysis.insights);
    if (insights.length) add(stubBlock(cx, insights[0]), 12);
    else add(emptyBlock(), 12);
    insights.slice(1).forEach(function (ins, k, all) { add(signalBlock(cx, ins), k === all.length - 1 ? 14 : 0); });
    add(nextBlock(cx), 0);
    return items;
  }

  function layout(items) {
    var pageNo = 0, top = 76, y = 76;
    var placed = [];
    var newPage = function () { pageNo++; top = 78; y = 78; };
    items.forEach(function (item, i) {
      if (item.pageBreak) {
        if (y > top + (LIMIT - top) / 2) newPage();
        else y += 10;
        return;
      }
      var b = item.block;
      var h = b.h;
      var next = items[i + 1];
      if (b.keep && next && next.block) h += next.block.h;
      if (y + h > LIMIT && y > top) newPage();
      placed.push({ block: b, page: pageNo, y: y });
      y += b.h + item.gap;
    });
    return { placed: placed, pages: pageNo + 1 };
  }

  function newCanvasPage() {
    var canvas = root.document.createElement('canvas');
    canvas.width = Math.round(PW * S);
    canvas.height = Math.round(PH * S);
    var ctx = canvas.getContext('2d', { alpha: false });
    ctx.scale(S, S);
    return { canvas: canvas, ctx: ctx, texts: [], links: [] };
  }

  function paint(cx, lay) {
    var pages = [];
    for (var p = 0; p < lay.pages; p++) {
      var page = newCanvasPage();
      background(page);
      if (p === 0) fullHeader(page, cx);
      else shortHeader(page, cx);
      var onPage = lay.placed.filter(function (x) { return x.page === p; });
      // Group runs share one card behind them.
      var runs = [];
      onPage.forEach(function (x, k) {
        var prev = onPage[k - 1];
        x.first = true;
        if (x.block.group) {
          if (prev && prev.block.group === x.block.group) {
            x.first = false;
            runs[runs.length - 1].end = x.y + x.block.h;
          } else {
            runs.push({ start: x.y, end: x.y + x.block.h });
          }
        }
      });
      runs.forEach(function (r) { card(page, M, r.start, CW, r.end - r.start, 16, C.group); });
      onPage.forEach(function (x) { x.block.draw(page, x.y, x.first); });
      pages.push(page);
    }
    pages.forEach(function (page, i) { footer(page, cx, i, pages.length); });
    return pages;
  }

  function jpegOf(canvas) {
    return new Promise(function (resolve, reject) {
      var fromDataUrl = function () {
        try {
          var url = canvas.toDataURL('image/jpeg', 0.9);
          var b64 = url.slice(url.indexOf(',') + 1);
          var bin = root.atob(b64);
          var out = new Uint8Array(bin.length);
          for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
          resolve(out);
        } catch (e) {
          reject(e);
        }
      };
      if (typeof canvas.toBlob !== 'function') return fromDataUrl();
      try {
        canvas.toBlob(function (blob) {
          if (!blob) return fromDataUrl();
          blob.arrayBuffer().then(function (buf) { resolve(new Uint8Array(buf)); }, fromDataUrl);
        }, 'image/jpeg', 0.9);
      } catch (e) {
        fromDataUrl();
      }
    });
  }

  // ------------------------------------------------------------ PDF

  function winAnsi(value) {
    var s = '';
    Array.from(str(value)).forEach(function (ch) { s += Object.prototype.hasOwnProperty.call(SUB, ch) ? SUB[ch] : ch; });
    var codes = [];
    Array.from(s).forEach(function (ch) {
      var c = ch.codePointAt(0);
      if ((c >= 32 && c <= 126) || (c >= 160 && c <= 255)) codes.push(c);
      else if (Object.prototype.hasOwnProperty.call(WIN, ch)) codes.push(WIN[ch]);
      else {
        var base = ch.normalize ? ch.normalize('NFD').replace(/[\u0300-\u036f]/g, '') : '';
        var b = base ? base.codePointAt(0) : 0;
        codes.push(base && b >= 32 && b < 127 ? b : 63);
      }
    });
    return codes;
  }

  function pdfString(codes) {
    var out = '(';
    codes.forEach(function (c) {
      if (c === 40 || c === 41 || c === 92) out += '\\' + String.fromCharCode(c);
      else if (c >= 32 && c <= 126) out += String.fromCharCode(c);
      else out += '\\' + ('00' + c.toString(8)).slice(-3);
    });
    return out + ')';
  }

  function n2(v) {
    var t = (Math.round(v * 100) / 100).toFixed(2).replace(/\.?0+$/, '');
    return t === '-0' ? '0' : t;
  }

  function helvWidth(codes) {
    return codes.reduce(function (s, c) { return s + (c >= 32 && c <= 126 ? HELV[c - 32] : 556); }, 0);
  }

  function textLayer(texts) {
    var out = 'BT 3 Tr\n';
    texts.forEach(function (t) {
      var codes = winAnsi(t.str);
      if (!codes.length) return;
      var hw = helvWidth(codes) * t.size / 1000;
      var tz = hw > 0 ? Math.max(10, Math.min(400, t.w / hw * 100)) : 100;
      out += '/F1 ' + n2(t.size) + ' Tf ' + n2(tz) + ' Tz 1 0 0 1 ' + n2(t.x) + ' ' + n2(PH - t.y) + ' Tm ' + pdfString(codes) + ' Tj\n';
    });
    return out + 'ET';
  }

  function utf16Hex(value) {
    var hex = 'FEFF';
    var s = str(value);
    for (var i = 0; i < s.length; i++) hex += ('000' + s.charCodeAt(i).toString(16)).slice(-4);
    return '<' + hex.toUpperCase() + '>';
  }

  function bytesOf(ascii) {
    var out = new Uint8Array(ascii.length);
    for (var i = 0; i < ascii.length; i++) out[i] = ascii.charCodeAt(i) & 0xff;
    return out;
  }

  function assemble(pages, cx) {
    var chunks = [];
    var offset = 0;
    var offsets = [];
    var push = function (bytes) { chunks.push(bytes); offset += bytes.length; };
    var obj = function (num, body) {
      offsets[num] = offset;
      push(bytesOf(num + ' 0 obj\n'));
      (Array.isArray(body) ? body : [body]).forEach(function (b) { push(typeof b === 'string' ? bytesOf(b) : b); });
      push(bytesOf('\nendobj\n'));
    };
    push(bytesOf('%PDF-1.4\n'));
    push(new Uint8Array([0x25, 0xe2, 0xe3, 0xcf, 0xd3, 0x0a]));
    var count = pages.length;
    var kids = pages.map(function (p, i) { return (5 + 3 * i) + ' 0 R'; }).join(' ');
    obj(1, '<< /Type /Catalog /Pages 2 0 R /ViewerPreferences << /DisplayDocTitle true >> >>');
    obj(2, '<< /Type /Pages /Kids [' + kids + '] /Count ' + count + ' >>');
    obj(3, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
    obj(4, '<< /Title ' + utf16Hex(cx.title) + ' /Author ' + pdfString(winAnsi(PRODUCT)) + ' /Producer ' +
      pdfString(winAnsi(PRODUCT)) + ' /Creator ' + pdfString(winAnsi(cx.hostName)) + ' /CreationDate ' +
      pdfString(winAnsi('D:' + cx.stamp)) + ' >>');
    pages.forEach(function (p, i) {
      var pageNum = 5 + 3 * i;
      var annots = '';
      if (p.links.length) {
        annots = ' /Annots [' + p.links.map(function (l) {
          return '<< /Type /Annot /Subtype /Link /Rect [' + [l.x, PH - l.y - l.h, l.x + l.w, PH - l.y].map(n2).join(' ') +
            '] /Border [0 0 0] /A << /S /URI /URI ' + pdfString(winAnsi(l.url)) + ' >> >>';
        }).join(' ') + ']';
      }
      obj(pageNum, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ' + n2(PW) + ' ' + n2(PH) + '] /Resources << /Font << /F1 3 0 R >> ' +
        '/XObject << /Im0 ' + (pageNum + 2) + ' 0 R >> >> /Contents ' + (pageNum + 1) + ' 0 R' + annots + ' >>');
      var content = 'q ' + n2(PW) + ' 0 0 ' + n2(PH) + ' 0 0 cm /Im0 Do Q\n' + textLayer(p.texts);
      obj(pageNum + 1, ['<< /Length ' + content.length + ' >>\nstream\n', content, '\nendstream']);
      obj(pageNum + 2, ['<< /Type /XObject /Subtype /Image /Width ' + p.width + ' /Height ' + p.height +
        ' /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ' + p.jpeg.length + ' >>\nstream\n', p.jpeg, '\nendstream']);
    });
    var total = 5 + 3 * count;
    var xref = offset;
    var table = 'xref\n0 ' + total + '\n0000000000 65535 f \n';
    for (var k = 1; k < total; k++) table += ('000000000' + offsets[k]).slice(-10) + ' 00000 n \n';
    push(bytesOf(table));
    push(bytesOf('trailer\n<< /Size ' + total + ' /Root 1 0 R /Info 4 0 R >>\nstartxref\n' + xref + '\n%%EOF\n'));
    return new Blob(chunks, { type: 'application/pdf' });
  }

  // ------------------------------------------------------------ build

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function context(result, options) {
    var created = new Date(result.createdAt);
    if (!result.createdAt || isNaN(created.getTime())) created = new Date();
    var config = root.KestruneConfig;
    var site = config && typeof config.siteUrl === 'string' && config.siteUrl.trim() ? config.siteUrl.trim() : DEFAULT_SITE;
    var host = site.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/+$/, '');
    var hostName = host;
    try { hostName = new URL(site).hostname || host; } catch (e) { /* keep the plain form */ }
    var name = str(result.name).trim() || 'Your track';
    var now = new Date();
    return {
      analysis: result.analysis,
      parts: root.KestruneReportViews.parts,
      date: created.getDate() + ' ' + MONTHS[created.getMonth()] + ' ' + created.getFullYear(),
      name: name,
      duration: numberOr(options && options.duration, 0),
      demo: result.demo === true,
      site: site,
      host: host,
      hostName: hostName,
      title: 'Kestrune mix report \u00b7 ' + name,
      stamp: now.getFullYear() + two(now.getMonth() + 1) + two(now.getDate()) + two(now.getHours()) + two(now.getMinutes()) + two(now.getSeconds())
    };
  }

  async function build(result, options) {
    if (!result || !result.analysis || typeof result.analysis !== 'object') {
      throw new Error('There is no analysis to put in a report yet.');
    }
    var views = root.KestruneReportViews;
    if (!views || !views.parts) throw new Error('The report layout is not loaded.');
    var cx = context(result, options || {});
    var pages = paint(cx, layout(plan(cx)));
    for (var i = 0; i < pages.length; i++) {
      var p = pages[i];
      p.width = p.canvas.width;
      p.height = p.canvas.height;
      p.jpeg = await jpegOf(p.canvas);
      // Free the page's pixels before the next one is encoded.
      p.canvas.width = 1;
      p.canvas.height = 1;
      p.canvas = null;
      p.ctx = null;
    }
    return assemble(pages, cx);
  }

  root.KestruneReportPdf = Object.freeze({ build: build });
})(typeof window !== 'undefined' ? window : this);
