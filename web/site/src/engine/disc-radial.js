/*
 * KestruneRadialDeploy and KestruneRadialAnalysis: the analyze page's
 * instrument around the disc. While the service analyses, metal segments
 * unfold around the disc and give way to a ring of ticks with a sweeping
 * needle that reads the track's overview just behind it.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var RINGS = [1.035, 1.079, 1.123], RING_ALPHA = [0.4, 0.63, 0.96];
  var SECTOR_ORDER = [0, 4, 8, 2, 6, 10, 1, 5, 9, 3, 7, 11];
  var RUN = 0.465;
  var PX = 1024, UNITS = 700;

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function S(x) { x = clamp01(x); return x * x * (3 - 2 * x); }

  // One segment's unfolding at a deploy progress: its ease, twist and arc.
  function segment(ring, sector, progress) {
    var delay = 0.015 + 0.035 * ring + 0.0045 * SECTOR_ORDER.indexOf(sector);
    var l = clamp01((progress - delay) / RUN);
    var ease = 1 - Math.pow(1 - l, 4);
    if (l > 0.76) ease += 0.04 * Math.sin(Math.PI * (l - 0.76) / 0.24);
    var twist = 0.13 * (sector % 2 ? -1 : 1) * (1 - l) * (1 - l);
    return { delay: delay, l: l, ease: ease, twist: twist, arc: 0.015 + 0.427 * ease };
  }

  function paintDeploy(ctx, o) {
    var p = Number(o && o.progress);
    if (!o || o.reducedMotion || !(p > 0 && p < 1)) return;
    var r = Number(o.r) || 266;
    var fade = 1 - S((p - 0.78) / 0.22);
    if (!(fade > 0.001)) return;
    ctx.save();
    ctx.lineCap = 'butt';
    for (var ring = 0; ring < 3; ring++) {
      for (var sector = 0; sector < 12; sector++) {
        var sg = segment(ring, sector, p);
        if (!(sg.l > 0)) continue;
        var mid = -Math.PI / 2 + TAU * (sector + 0.5) / 12 + sg.twist;
        if ((Math.sin(mid) > 0) !== !!o.front) continue;
        var rad = r * RINGS[ring], a0 = mid - sg.arc / 2, a1 = mid + sg.arc / 2;
        var alpha = RING_ALPHA[ring] * fade;
        var metal = ctx.createLinearGradient(rad * Math.cos(a0), rad * Math.sin(a0), rad * Math.cos(a1), rad * Math.sin(a1));
        ['#292631', '#191922', '#35363f', '#1a1c25', '#10131c'].forEach(function (c, i) { metal.addColorStop(i / 4, c); });
        ctx.globalAlpha = alpha;
        ctx.strokeStyle = metal; ctx.lineWidth = 7;
        ctx.beginPath(); ctx.arc(0, 0, rad, a0, a1); ctx.stroke();
        ctx.strokeStyle = '#0b0c12'; ctx.lineWidth = 0.8;
        ctx.beginPath(); ctx.arc(0, 0, rad - 3.2, a0, a1); ctx.stroke();
        var edge = ctx.createLinearGradient(rad * Math.cos(a0), rad * Math.sin(a0), rad * Math.cos(a1), rad * Math.sin(a1));
        ['#b293ed', '#74659b', '#dae4f2', '#90b0d8', '#6a8ab0'].forEach(function (c, i) { edge.addColorStop(i / 4, c); });
        ctx.strokeStyle = edge; ctx.lineWidth = 0.9;
        ctx.beginPath(); ctx.arc(0, 0, rad + 3.3, a0, a1); ctx.stroke();
        if (ring === 2 && p > 0.625 && p < 0.88) {
          ctx.globalCompositeOperation = 'lighter';
          ctx.globalAlpha = alpha * Math.sin(Math.PI * (p - 0.625) / 0.255);
          ctx.strokeStyle = '#e8eeff'; ctx.lineWidth = 1.4;
          ctx.beginPath(); ctx.arc(0, 0, rad + 3.3, mid - 0.03, mid + 0.03); ctx.stroke();
          ctx.globalCompositeOperation = 'source-over';
        }
      }
    }
    ctx.restore();
  }

  function pacer() {
    var p = root.KestruneProcessing;
    try { return p && p.getState ? p.getState() : null; } catch (e) { return null; }
  }

  var synthetic = null;
  function syntheticWave() {
    if (synthetic) return synthetic;
    synthetic = [];
    for (var i = 0; i < 256; i++) {
      var x = i / 256, v = 0.35 + 0.3 * Math.abs(Math.sin(TAU * 3 * x)) * (0.6 + 0.4 * Math.sin(TAU * 11 * x + 1.3));
      synthetic.push({ top: v, bottom: v * 0.9 });
    }
    return synthetic;
  }

  function overview() {
    var a = root.KestruneAudio;
    try { var w = a && a.getWaveform ? a.getWaveform('original') : null; return w && w.length ? w : null; } catch (e) { return null; }
  }

  function paint(ctx, o) {
    var r = Number(o.r) || 266, form = o.form || 'wave';
    var sweep = -Math.PI / 2 + (o.reducedMotion ? TAU * 4.4 / 12 : TAU * (Number(o.seconds) || 0) / 12);
    // The alpha the caller set is the instrument's fade: every part keeps it.
    var fade = ctx.globalAlpha;
    ctx.save();
    for (var k = 0; k < 3; k++) {
      ctx.globalAlpha = fade * (0.15 - 0.025 * k); ctx.strokeStyle = '#a9a2ff'; ctx.lineWidth = 0.8;
      ctx.beginPath(); ctx.arc(0, 0, r * (1.035 + 0.044 * k), 0, TAU); ctx.stroke();
    }
    for (var i = 0; i < 96; i++) {
      var a = -Math.PI / 2 + TAU * i / 96;
      var behind = ((sweep - a) % TAU + TAU) % TAU;
      var lit = Math.exp(-behind / 0.9);
      ctx.globalAlpha = fade * (0.18 + 0.7 * lit);
      ctx.strokeStyle = lit > 0.3 ? '#d9dcff' : '#7f86c8';
      ctx.lineWidth = i % 8 === 0 ? 1.2 : 0.7;
      var r0 = r * 1.012, r1 = r * (i % 8 === 0 ? 1.03 : 1.022);
      ctx.beginPath(); ctx.moveTo(r0 * Math.cos(a), r0 * Math.sin(a)); ctx.lineTo(r1 * Math.cos(a), r1 * Math.sin(a)); ctx.stroke();
      if (i % 8 === 0) { ctx.fillStyle = '#c9cdfa'; ctx.beginPath(); ctx.arc(r * 1.134 * Math.cos(a), r * 1.134 * Math.sin(a), 1.3, 0, TAU); ctx.fill(); }
    }
    if (form === 'wave') {
      var wave = o.wave || syntheticWave(), st = o.pacer;
      var span = 12 / (st && st.duration ? st.duration : 36);
      var centre = st && st.active ? st.progress : ((Number(o.seconds) || 0) % 12) / 12;
      ctx.globalAlpha = fade * 0.85;
      ctx.fillStyle = '#8fa6ff';
      ctx.beginPath();
      var steps = 120, pts = [];
      for (var j = 0; j <= steps; j++) {
        var ang = sweep - 1.7 * j / steps;
        var pos = centre - span * (1.7 / TAU) * j / steps;
        var idx = Math.max(0, Math.min(wave.length - 1, Math.floor(((pos % 1) + 1) % 1 * wave.length)));
        var fadeTail = 1 - j / steps;
        pts.push([ang, Math.sqrt(clamp01(wave[idx].top)) * fadeTail, Math.sqrt(clamp01(Math.abs(wave[idx].bottom))) * fadeTail]);
      }
      pts.forEach(function (p, n) { var rr = r * (1.07 + 0.039 * p[1]); if (n) ctx.lineTo(rr * Math.cos(p[0]), rr * Math.sin(p[0])); else ctx.moveTo(rr * Math.cos(p[0]), rr * Math.sin(p[0])); });
      for (var m = pts.length - 1; m >= 0; m--) { var rb = r * (1.07 - 0.039 * pts[m][2]); ctx.lineTo(rb * Math.cos(pts[m][0]), rb * Math.sin(pts[m][0])); }
      ctx.closePath(); ctx.fill();
    } else if (form === 'classic') {
      ctx.globalAlpha = fade * 0.8; ctx.strokeStyle = '#a7b4ff'; ctx.lineWidth = 3;
      ctx.beginPath(); ctx.arc(0, 0, r * 1.07, sweep - 1.2, sweep); ctx.stroke();
    } else {
      for (var h = 0; h < 14; h++) {
        ctx.globalAlpha = fade * (0.8 * (1 - h / 14)); ctx.strokeStyle = '#a7b4ff'; ctx.lineWidth = 4;
        ctx.beginPath(); ctx.arc(0, 0, r * 1.07, sweep - 0.1 * h - 0.07, sweep - 0.1 * h); ctx.stroke();
      }
    }
    if (typeof ctx.createConicGradient === 'function') {
      var tail = ctx.createConicGradient(sweep - 1.7, 0, 0);
      tail.addColorStop(0, 'rgba(120,140,255,0)'); tail.addColorStop(1.7 / TAU, 'rgba(150,170,255,0.16)'); tail.addColorStop(1.7 / TAU + 0.001, 'rgba(150,170,255,0)');
      ctx.globalAlpha = fade; ctx.fillStyle = tail;
      ctx.beginPath(); ctx.arc(0, 0, r * 1.15, 0, TAU); ctx.arc(0, 0, r * 1.0, 0, TAU, true); ctx.fill('evenodd');
    }
    var nx = Math.cos(sweep), ny = Math.sin(sweep);
    var glow = ctx.createRadialGradient(r * 1.07 * nx, r * 1.07 * ny, 0, r * 1.07 * nx, r * 1.07 * ny, 23);
    glow.addColorStop(0, 'rgba(200,210,255,0.5)'); glow.addColorStop(1, 'rgba(200,210,255,0)');
    ctx.globalCompositeOperation = 'lighter'; ctx.globalAlpha = fade; ctx.fillStyle = glow;
    ctx.fillRect(r * 1.07 * nx - 23, r * 1.07 * ny - 23, 46, 46);
    ctx.globalCompositeOperation = 'source-over';
    ctx.strokeStyle = '#f2f4ff'; ctx.lineWidth = 1.2;
    ctx.beginPath(); ctx.moveTo(1.005 * r * nx, 1.005 * r * ny); ctx.lineTo(1.165 * r * nx, 1.165 * r * ny); ctx.stroke();
    ctx.restore();
  }

  var own = null;
  function prepare() {
    if (own || !root.document) return own;
    own = root.document.createElement('canvas');
    own.width = own.height = PX;
    return own;
  }

  function render(ctx, o) {
    var amount = clamp01(o && o.amount);
    if (!(amount > 0.001) || !prepare()) return;
    var st = pacer();
    var reduced = !!o.reducedMotion;
    var deploy = reduced ? 1 : (st && st.active ? Math.min(1, st.elapsed / 0.95) : 1);
    var g = own.getContext('2d'), k = PX / UNITS;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, PX, PX);
    g.setTransform(k, 0, 0, k, PX / 2, PX / 2);
    var r = 266;
    if (deploy < 1) paintDeploy(g, { r: r, progress: deploy, reducedMotion: reduced, front: false });
    var shown = S((deploy - 0.46) / 0.38);
    if (shown > 0.001) {
      g.globalAlpha = shown;
      paint(g, { r: r, seconds: o.seconds, reducedMotion: reduced, wave: overview(), pacer: st });
      g.globalAlpha = 1;
    }
    if (deploy < 1) paintDeploy(g, { r: r, progress: deploy, reducedMotion: reduced, front: true });
    ctx.save();
    ctx.globalAlpha = amount;
    ctx.drawImage(own, -UNITS / 2, -UNITS / 2, UNITS, UNITS);
    ctx.restore();
  }

  root.KestruneRadialDeploy = Object.freeze({ paint: paintDeploy, segment: segment });
  root.KestruneRadialAnalysis = Object.freeze({ render: render, paint: paint, prepare: prepare });
})(typeof window !== 'undefined' ? window : globalThis);
