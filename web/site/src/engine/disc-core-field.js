/*
 * KestruneCoreField: the scanner: a horizontal front travelling down the
 * disc, leaving a lit mesh behind it, with a comb of the track's waveform at
 * the front (three passes per loop while the service works, one slow pass in
 * standby). The whole field is drawn into one offscreen square, by a WebGL
 * fragment program where the platform has one, else by the 2D canvas from
 * masks made once per size; either square is then added into the ring.
 */
(function (root) {
  'use strict';

  var TAU = Math.PI * 2;
  var INNER = 111, OUTER = 219;
  // The square spans the face and the front's glow beyond the ring's edge.
  var EXTENT = 224;
  var CELL_W = 4.2, CELL_H = 4.8;
  var BARS = 80, BAR_STEP = 5.6, BAR_HALF = 0.9, COMB_ALPHA = 0.7;
  var VU_COLUMNS = 52, VU_HALF = 1.2, VU_ALPHA = 0.55;
  var VU_REACH = 112, VU_STOPS = 28;
  var MESH_ALPHA = 0.85, GROOVE_ALPHA = 0.3;
  var FILM_REACH = 120;
  // The afterimage is followed for four reaches; beyond, it stays at e^-4.
  var AFTER_REACHES = 4, AFTER_STOPS = 16;
  var WAVE_POINTS = 64;
  var SPECTRUM = [[0, 126, 48, 211], [0.168, 195, 149, 250], [0.344, 252, 246, 255], [0.456, 236, 237, 255],
    [0.592, 183, 214, 255], [0.8, 67, 140, 244], [1, 126, 48, 211]];
  var FRONT_STROKES = [[14, 0.02], [4.2, 0.11], [0.85, 0.62]];

  function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
  function smooth(x) { x = clamp01(x); return x * x * (3 - 2 * x); }
  function frac(x) { return x - Math.floor(x); }

  // Front position (design units) and envelope for the two scan kinds.
  function front(phase, standby) {
    if (standby) {
      var travel = clamp01((12 * phase / TAU - 1.1) / 9.8);
      var s = Math.sin(Math.PI * travel);
      return { y: -265 + 590 * travel, envelope: s * s * 0.42, travel: travel };
    }
    var q = frac(3 * phase / TAU + 0.13);
    return { y: -255 + 560 * q, envelope: smooth(q / 0.075) * (1 - smooth((q - 0.88) / 0.12)), travel: q };
  }

  function dashHalf(c, r) {
    return 0.3 + 1.05 * (0.5 + 0.22 * Math.sin(0.29 * c + 0.31 * r) + 0.15 * Math.sin(0.73 * c - 0.19 * r) + 0.11 * Math.cos(0.17 * c + 0.53 * r));
  }

  // The VU meters' zone: full from 15 units behind the front, fading out
  // from 42 to 112 units behind it.
  function vuZone(behind) {
    return behind > 0 ? smooth(behind / 15) * (1 - smooth((behind - 42) / 70)) : 0;
  }

  // Column c's meter height (units) for the bands {bass, mid, air}.
  function vuHeight(c, bands, phase) {
    var k = c + VU_COLUMNS, grp = Math.floor(k / 6), lane = k % 6;
    var band = grp % 3 === 0 ? bands.bass : grp % 3 === 1 ? bands.mid : bands.air;
    var g = Math.sin(1.83 * grp + 0.9);
    var drive = clamp01((Number(band) || 0) * (0.55 + 0.45 * g * g) * Math.sin(Math.PI * (lane + 0.5) / 6));
    return (1.4 + 4.45 * Math.sqrt(drive)) * (1 + 0.04 * Math.sin(54 * phase + c));
  }

  function combHeight(b, phase, points) {
    if (points) {
      var x = b / (BARS - 1) * (WAVE_POINTS - 1), i = Math.floor(x), f = x - i;
      var v = points[i] + (points[Math.min(WAVE_POINTS - 1, i + 1)] - points[i]) * f;
      return 21 * Math.sqrt(clamp01(v));
    }
    var s = 0.5 + 0.24 * Math.sin(0.39 * b + 4 * phase) + 0.16 * Math.sin(0.81 * b - 7 * phase) + 0.09 * Math.cos(0.21 * b + 3 * phase);
    return 3.5 + 17.5 * s * s;
  }

  function scaleOf(ctx) {
    var m = ctx && ctx.getTransform ? ctx.getTransform() : null;
    return m ? Math.sqrt(m.a * m.a + m.b * m.b) : 1;
  }

  // The program's square in pixels: a tenth above the larger of the
  // canvas's own scale (with room for the disc's forward push) and the
  // drawing's current scale, in steps of 64, within 512..1536.
  function sizeFor(ctx) {
    var current = scaleOf(ctx), cv = ctx && ctx.canvas;
    var design = cv && cv.width > 0 && cv.height > 0 ? Math.min(cv.width, cv.height) / 900 : current;
    var k = Math.max(1.08 * design, current);
    return Math.min(1536, Math.max(512, 64 * Math.ceil(2 * EXTENT * k * 1.1 / 64)));
  }

  // The 2D mesh's square spans the ring at the drawing's own resolution:
  // Chromium composes a 2D canvas of 512 x 512 pixels about ten times
  // slower than one of 384 x 384 (measured), so the 2D path keeps no
  // more pixels than the screen shows.
  function canvasSizeFor(ctx) {
    return Math.max(64, Math.min(1536, Math.ceil(2 * OUTER * scaleOf(ctx) / 32) * 32));
  }

  var st = {
    px: 0, canvasPx: 0, renderer: '',
    gl: null, glState: 'untried', glReason: '', glSize: 0, wave: null, waveSent: new Float32Array(WAVE_POINTS), waveBytes: null, synthetic: -1,
    masks: {}, scratch: null, scratchRows: 0, meters: null,
    status: { status: 'fallback', reason: 'not drawn yet' }
  };

  // ------------------------------------------------------------ the music

  function excerpt(music) {
    var a = root.KestruneAudio;
    if (!music || !music.realAudio || !a) return null;
    var pts = null;
    if (music.processing && typeof a.sampleWaveformAt === 'function') {
      pts = a.sampleWaveformAt(music.sourceTime || 0, 'original');
      var motion = root.KestruneProcessingMotion, pacer = root.KestruneProcessing;
      if (motion && pacer) pts = motion.waveform('scan', pts, pacer.getState());
    } else if (typeof a.sampleWaveform === 'function') {
      pts = a.sampleWaveform(root.KestruneScore ? root.KestruneScore.delays.scan : 0);
    }
    return pts && pts.length >= WAVE_POINTS ? pts : null;
  }

  // Everything one frame of the field depends on.
  function frameOf(phase, strength, f, standby, music) {
    return {
      phase: phase, strength: strength, y: f.y, standby: standby, reach: standby ? 330 : 145,
      shift: 60 * Math.sin(phase),
      bands: !standby && music ? { bass: music.bass, mid: music.mid, air: music.air } : null,
      points: excerpt(music)
    };
  }

  // ------------------------------------------------------- WebGL program

  var VERTEX = 'attribute vec2 position; varying vec2 u;' +
    'void main() { u = vec2(position.x, -position.y) * ' + EXTENT.toFixed(1) + '; gl_Position = vec4(position, 0.0, 1.0); }';

  function glNum(v) { return v.toFixed(4); }
  function glColour(s) { return 'vec3(' + glNum(s[1] / 255) + ',' + glNum(s[2] / 255) + ',' + glNum(s[3] / 255) + ')'; }

  var FRAGMENT = [
    'precision highp float;',
    'varying vec2 u;',
    'uniform vec4 scan;',     // front y, strength, afterimage reach, 1 while processing
    'uniform vec4 look;',     // phase, spectrum shift, pixel size (units), groove spacing
    'uniform vec4 bands;',    // bass, mid, air, 1 when the meters show
    'uniform float synthetic;',
    'uniform sampler2D wave;',
    'uniform sampler2D mesh;',
    'float cover(float a, float b, float x, float p) { return clamp((min(b, x + 0.5 * p) - max(a, x - 0.5 * p)) / p, 0.0, 1.0); }',
    'float smooth01(float x) { x = clamp(x, 0.0, 1.0); return x * x * (3.0 - 2.0 * x); }',
    'float dashHalf(float c, float r) { return 0.3 + 1.05 * (0.5 + 0.22 * sin(0.29 * c + 0.31 * r) + 0.15 * sin(0.73 * c - 0.19 * r) + 0.11 * cos(0.17 * c + 0.53 * r)); }',
    'float zone(float b) { return b > 0.0 ? smooth01(b / 15.0) * (1.0 - smooth01((b - 42.0) / 70.0)) : 0.0; }',
    'vec3 spectrum(float x) {',
    '  float t = clamp((x + ' + glNum(OUTER) + ' - look.y) / ' + glNum(2 * OUTER) + ', 0.0, 1.0);',
    '  vec3 c = ' + glColour(SPECTRUM[0]) + ';'
  ].concat(SPECTRUM.slice(1).map(function (s, i) {
    var a = SPECTRUM[i][0];
    return '  c = mix(c, ' + glColour(s) + ', clamp((t - ' + glNum(a) + ') / ' + glNum(s[0] - a) + ', 0.0, 1.0));';
  })).concat([
    '  return c;',
    '}',
    'float point(float i) { vec4 t = texture2D(wave, vec2((i + 0.5) / ' + WAVE_POINTS.toFixed(1) + ', 0.5)); return (t.r * 255.0 * 256.0 + t.g * 255.0) / 65535.0; }',
    'float comb(float b) {',
    '  if (synthetic > 0.5) {',
    '    float s = 0.5 + 0.24 * sin(0.39 * b + 4.0 * look.x) + 0.16 * sin(0.81 * b - 7.0 * look.x) + 0.09 * cos(0.21 * b + 3.0 * look.x);',
    '    return 3.5 + 17.5 * s * s;',
    '  }',
    '  float x = b / ' + (BARS - 1).toFixed(1) + ' * ' + (WAVE_POINTS - 1).toFixed(1) + ', i = floor(x);',
    '  float v = mix(point(i), point(min(' + (WAVE_POINTS - 1).toFixed(1) + ', i + 1.0)), x - i);',
    '  return 21.0 * sqrt(clamp(v, 0.0, 1.0));',
    '}',
    'void main() {',
    '  float p = look.z, fy = scan.x, behind = fy - u.y, rho = length(u);',
    // only the ring is shown, and ahead of the front lies only its line
    '  if (rho < ' + glNum(INNER - 1) + ' - p || rho > ' + glNum(OUTER + 1) + ' + p || behind < -7.0 - p) { gl_FragColor = vec4(0.0); return; }',
    '  float a = 0.0;',
    '  vec3 film = vec3(0.0); float fa = 0.0;',
    '  if (behind >= 0.0) {',
    '    float lit = exp(-min(behind, ' + AFTER_REACHES.toFixed(1) + ' * scan.z) / scan.z);',
    // the mesh's dashes (and the groove lines while processing): the same
    // mask as the 2D path's, made once per size
    '    float m = ' + glNum(MESH_ALPHA) + ' * texture2D(mesh, vec2(u.x, -u.y) / ' + glNum(2 * EXTENT) + ' + 0.5).a * lit;',
    '    float c = floor(u.x / ' + glNum(CELL_W) + ' + 0.5);',
    '    vec2 cell = vec2(c * ' + glNum(CELL_W) + ', 0.0);',
    '    a = m;',
    // the meters in their zone: every cell's bar rises from the foot of its dash
    '    if (bands.w > 0.5 && behind < ' + glNum(VU_REACH) + ' && abs(c) <= ' + VU_COLUMNS.toFixed(1) + ') {',
    '      float k = c + ' + VU_COLUMNS.toFixed(1) + ', grp = floor(k / 6.0 + 0.001), lane = k - 6.0 * grp, third = mod(grp, 3.0);',
    '      float band = third < 0.5 ? bands.x : (third < 1.5 ? bands.y : bands.z), gs = sin(1.83 * grp + 0.9);',
    '      float drive = clamp(band * (0.55 + 0.45 * gs * gs) * sin(3.14159265 * (lane + 0.5) / 6.0), 0.0, 1.0);',
    '      float v = (1.4 + 4.45 * sqrt(drive)) * (1.0 + 0.04 * sin(54.0 * look.x + c));',
    '      float across = cover(cell.x - ' + glNum(VU_HALF) + ', cell.x + ' + glNum(VU_HALF) + ', u.x, p), up = 0.0;',
    '      float r0 = floor(u.y / ' + glNum(CELL_H) + ');',
    '      for (int i = 0; i < 3; i++) {',
    '        float rr = r0 + float(i), foot = rr * ' + glNum(CELL_H) + ' + dashHalf(c, rr);',
    '        up += across * cover(foot - v, foot, u.y, p) * (1.0 - up);',
    '      }',
    '      a += ' + glNum(VU_ALPHA) + ' * zone(behind) * up * (1.0 - m);',
    '    }',
    // the comb at the front
    '    float b = floor(u.x / ' + glNum(BAR_STEP) + ' + ' + glNum((BARS - 1) / 2 + 0.5) + ');',
    '    if (behind <= 21.0 + p && b >= 0.0 && b <= ' + (BARS - 1).toFixed(1) + ') {',
    '      float bx = (b - ' + glNum((BARS - 1) / 2) + ') * ' + glNum(BAR_STEP) + ';',
    '      a += ' + glNum(COMB_ALPHA) + ' * cover(bx - ' + glNum(BAR_HALF) + ', bx + ' + glNum(BAR_HALF) + ', u.x, p) * cover(fy - comb(b), fy, u.y, p);',
    '    }',
    // the film while processing
    '    if (scan.w > 0.5 && behind <= ' + glNum(FILM_REACH) + ') {',
    '      float t = 1.0 - behind / ' + glNum(FILM_REACH) + ';',
    '      fa = 0.07 * t;',
    '      film = mix(vec3(120.0, 110.0, 255.0), vec3(150.0, 140.0, 255.0), t) / 255.0 * fa;',
    '    }',
    '  }'
  ]).concat(FRONT_STROKES.map(function (s) {
    return '  a += ' + glNum(s[1]) + ' * cover(fy - ' + glNum(s[0] / 2) + ', fy + ' + glNum(s[0] / 2) + ', u.y, p);';
  })).concat([
    '  gl_FragColor = clamp(vec4(spectrum(u.x) * a + film, a + fa) * scan.y, 0.0, 1.0);',
    '}'
  ]).join('\n');

  function glFailed(reason) {
    if (st.gl) { try { st.gl.destroy(); } catch (e) { /* gone */ } }
    st.gl = null; st.wave = null;
    st.glState = 'failed'; st.glReason = reason;
  }

  // A WebGL drawn by the processor (a software renderer) costs more than
  // the 2D canvas here (measured: Chromium's SwiftShader about 40 ms a
  // frame against 5, most of it in copying the square back for the disc;
  // WebKitGTK's about 10 against 4). WebKit does not name its renderer, so
  // there the 2D canvas draws too. The page flag KestruneCoreFieldWebGL
  // set to true takes the program wherever it runs (the tests compare the
  // two pictures that way).
  function rendererOf(gl) {
    try {
      var info = gl.getExtension('WEBGL_debug_renderer_info');
      return String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || '');
    } catch (e) { return ''; }
  }

  function glStart() {
    var tools = root.KestruneCanvas;
    if (!tools || typeof tools.glSurface !== 'function') { glFailed('WebGL helper missing'); return; }
    var surface = null;
    try { surface = tools.glSurface(st.px, st.px, VERTEX, FRAGMENT); } catch (e) { surface = null; }
    if (!surface) { glFailed('WebGL 1 with a high-precision fragment program is unavailable'); return; }
    var gl = surface.gl;
    st.renderer = rendererOf(gl);
    if (root.KestruneCoreFieldWebGL !== true) {
      var refusal = /swiftshader|llvmpipe|softpipe|lavapipe|software|basic render/i.test(st.renderer) ? 'software WebGL renderer (' + st.renderer + ')'
        : tools.webKit ? 'WebKit does not name its WebGL renderer' : '';
      if (refusal) { st.gl = surface; glFailed(refusal); return; }
    }
    try {
      var hp = gl.getShaderPrecisionFormat(gl.FRAGMENT_SHADER, gl.HIGH_FLOAT);
      if (!hp || !(hp.precision > 0)) { st.gl = surface; glFailed('no high precision in fragment programs'); return; }
      surface.u = { scan: surface.uniform('scan'), look: surface.uniform('look'), bands: surface.uniform('bands'),
        synthetic: surface.uniform('synthetic'), wave: surface.uniform('wave'), mesh: surface.uniform('mesh') };
      var t = surface.texture();
      if (!t) throw new Error('no texture');
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
      st.waveBytes = new Uint8Array(4 * WAVE_POINTS);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, WAVE_POINTS, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, st.waveBytes);
      gl.uniform1i(surface.u.wave, 0);
      gl.uniform1i(surface.u.mesh, 1);
      surface.masks = {};
    } catch (e) {
      st.gl = surface; glFailed('WebGL program set-up failed: ' + e.message);
      return;
    }
    st.waveSent.fill(0);
    st.synthetic = -1;
    // A lost context draws in 2D until the browser restores it; then a
    // new program is made on the next frame.
    surface.canvas.addEventListener('webglcontextrestored', function () {
      if (st.gl === surface && st.glState === 'lost') { st.gl = null; st.glState = 'untried'; }
    });
    st.gl = surface; st.glSize = st.px; st.glState = 'ready';
  }

  // Only a changed excerpt is sent: 64 values as 16-bit texels.
  function sendWave(gl, points) {
    var changed = false;
    for (var i = 0; i < WAVE_POINTS; i++) {
      var v = clamp01(points[i]);
      if (v !== st.waveSent[i]) changed = true;
      st.waveSent[i] = v;
    }
    if (!changed) return;
    for (var j = 0; j < WAVE_POINTS; j++) {
      var q = Math.round(st.waveSent[j] * 65535);
      st.waveBytes[4 * j] = q >> 8; st.waveBytes[4 * j + 1] = q & 255;
    }
    gl.activeTexture(gl.TEXTURE0);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, WAVE_POINTS, 1, gl.RGBA, gl.UNSIGNED_BYTE, st.waveBytes);
  }

  // The mask of the mesh (or of the mesh and the grooves) on texture unit
  // 1, uploaded once per kind and size.
  function bindMask(s, gl, withGrooves) {
    var mask = maskFor(withGrooves, st.px, EXTENT), key = withGrooves ? 'grooves' : 'mesh';
    var t = s.masks[key];
    gl.activeTexture(gl.TEXTURE1);
    if (!t || t.source !== mask) {
      if (!t) { t = s.masks[key] = { texture: s.texture(), source: null }; if (!t.texture) throw new Error('no texture'); }
      gl.bindTexture(gl.TEXTURE_2D, t.texture);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, mask);
      t.source = mask;
    } else gl.bindTexture(gl.TEXTURE_2D, t.texture);
    gl.activeTexture(gl.TEXTURE0);
  }

  function grooveSpacing() {
    var v = root.KestruneVinyl, radii = v && typeof v.grooveRadii === 'function' ? v.grooveRadii() : null;
    return radii && radii.length > 1 ? radii[1] - radii[0] : 3.3 / 0.84;
  }

  // The field drawn by the program; null when it cannot be.
  function glField(fr) {
    if (st.glState === 'untried') glStart();
    if (st.glState !== 'ready') return null;
    var s = st.gl, gl = s.gl;
    if (s.lost || gl.isContextLost()) { st.glState = 'lost'; st.glReason = 'WebGL context lost'; return null; }
    try {
      if (st.glSize !== st.px) { s.canvas.width = s.canvas.height = st.px; st.glSize = st.px; }
      gl.uniform4f(s.u.scan, fr.y, fr.strength, fr.reach, fr.standby ? 0 : 1);
      gl.uniform4f(s.u.look, fr.phase, fr.shift, 2 * EXTENT / st.px, grooveSpacing());
      var b = fr.bands;
      gl.uniform4f(s.u.bands, b ? b.bass : 0, b ? b.mid : 0, b ? b.air : 0, b ? 1 : 0);
      var synthetic = fr.points ? 0 : 1;
      if (synthetic !== st.synthetic) { gl.uniform1f(s.u.synthetic, synthetic); st.synthetic = synthetic; }
      if (fr.points) sendWave(gl, fr.points);
      bindMask(s, gl, !fr.standby);
      if (!s.draw()) {
        if (s.lost || gl.isContextLost()) { st.glState = 'lost'; st.glReason = 'WebGL context lost'; } else glFailed('WebGL drawing failed');
        return null;
      }
    } catch (e) {
      glFailed('WebGL drawing failed: ' + e.message);
      return null;
    }
    return s.canvas;
  }

  // ------------------------------------------------------ the 2D picture

  function canvasOf(px) {
    var c = root.document.createElement('canvas');
    c.width = c.height = px;
    return c;
  }

  // The still part: the mesh's dashes (and, for processing, the groove
  // lines under them) as a white mask of the square.
  function maskFor(withGrooves, px, half) {
    var key = (withGrooves ? 'grooves' : 'mesh') + (half === OUTER ? ':2d' : ':gl');
    var hit = st.masks[key];
    if (hit && hit.width === px) return hit;
    var k = px / (2 * half), w = Math.max(0.45, 1 / k);
    var c = canvasOf(px), g = c.getContext('2d');
    g.setTransform(k, 0, 0, k, px / 2, px / 2);
    g.strokeStyle = '#fff';
    g.lineWidth = w;
    if (withGrooves) {
      var step = grooveSpacing();
      g.globalAlpha = GROOVE_ALPHA;
      g.beginPath();
      for (var rad = 117.5; rad < 215.6; rad += step) { g.moveTo(rad, 0); g.arc(0, 0, rad, 0, TAU); }
      g.stroke();
      g.globalAlpha = 1;
      g.globalCompositeOperation = 'lighter';
    }
    g.beginPath();
    var cols = Math.ceil(OUTER / CELL_W), rows = Math.ceil(OUTER / CELL_H);
    for (var col = -cols; col <= cols; col++) {
      for (var row = -rows; row <= rows; row++) {
        var x = col * CELL_W, y = row * CELL_H, rr = Math.sqrt(x * x + y * y);
        if (rr < INNER + 1 || rr > OUTER - 1) continue;
        var h = dashHalf(col, row);
        g.moveTo(x, y - h); g.lineTo(x, y + h);
      }
    }
    g.stroke();
    st.masks[key] = c;
    if (root.KestruneCanvas) root.KestruneCanvas.cacheImage(c);
    return c;
  }

  // The spectrum with its alpha baked in (WebKit draws gradients wrongly
  // under a global alpha).
  function spectrum(g, fr, alpha) {
    var grad = g.createLinearGradient(-OUTER + fr.shift, 0, OUTER + fr.shift, 0);
    for (var i = 0; i < SPECTRUM.length; i++) {
      var s = SPECTRUM[i];
      grad.addColorStop(s[0], 'rgba(' + s[1] + ',' + s[2] + ',' + s[3] + ',' + clamp01(alpha).toFixed(4) + ')');
    }
    return grad;
  }

  // The field in 2D, in a square like the program's (spanning the ring
  // only, at the drawing's own resolution): the mask faded behind the
  // front by the afterimage, the meters under it, nothing ahead of the
  // front, all tinted by the drifting spectrum; then the film, the comb and
  // the front line added, every alpha baked into its gradient.
  function canvasField(fr) {
    var px = st.canvasPx, k = px / (2 * OUTER), a = fr.strength;
    // Nothing shows ahead of the front but its line's glow, so every pass
    // keeps to the rows above that: WebKit runs the passes that replace
    // what lies under them through a layer the size of their clip.
    var rows = Math.min(px, Math.ceil((fr.y + FRONT_STROKES[0][0] / 2 + 1 + OUTER) * k));
    if (rows <= 0) return null;
    if (!st.scratch || st.scratch.width !== px) st.scratch = canvasOf(px);
    var mask = maskFor(!fr.standby, px, OUTER);
    var g = st.scratch.getContext('2d');
    g.save();
    g.setTransform(1, 0, 0, 1, 0, 0);
    // Two rows more than are taken: smoothing reads past the rows taken,
    // and what an earlier frame left there must not show.
    g.beginPath(); g.rect(0, 0, px, Math.min(px, rows + 2)); g.clip();
    g.globalCompositeOperation = 'copy';
    var tools = root.KestruneCanvas;
    g.drawImage(tools && tools.imageSource ? tools.imageSource(mask) : mask, 0, 0, px, rows, 0, 0, px, rows);
    g.setTransform(k, 0, 0, k, px / 2, px / 2);
    // Evenly spaced stops: the quick way through a gradient.
    g.globalCompositeOperation = 'destination-in';
    var after = g.createLinearGradient(0, fr.y - AFTER_REACHES * fr.reach, 0, fr.y);
    for (var i = 0; i <= AFTER_STOPS; i++) {
      after.addColorStop(i / AFTER_STOPS, 'rgba(0,0,0,' + (MESH_ALPHA * Math.exp(-AFTER_REACHES * (1 - i / AFTER_STOPS))).toFixed(4) + ')');
    }
    g.fillStyle = after;
    g.fillRect(-OUTER, -OUTER, 2 * OUTER, 2 * OUTER);
    if (fr.bands) canvasMeters(g, fr);
    g.globalCompositeOperation = 'source-over';
    if (fr.y < OUTER) g.clearRect(-OUTER, fr.y, 2 * OUTER, OUTER - fr.y + 1);
    g.globalCompositeOperation = 'source-in';
    g.fillStyle = spectrum(g, fr, a);
    g.fillRect(-OUTER, -OUTER, 2 * OUTER, 2 * OUTER);
    g.globalCompositeOperation = 'lighter';
    if (!fr.standby) {
      var film = g.createLinearGradient(0, fr.y - FILM_REACH, 0, fr.y);
      film.addColorStop(0, 'rgba(120,110,255,0)'); film.addColorStop(1, 'rgba(150,140,255,' + (0.07 * a).toFixed(4) + ')');
      g.fillStyle = film; g.fillRect(-OUTER, fr.y - FILM_REACH, 2 * OUTER, FILM_REACH);
    }
    g.beginPath();
    for (var b = 0; b < BARS; b++) {
      var x = (b - (BARS - 1) / 2) * BAR_STEP, hh = combHeight(b, fr.phase, fr.points);
      g.rect(x - BAR_HALF, fr.y - hh, 2 * BAR_HALF, hh);
    }
    g.fillStyle = spectrum(g, fr, COMB_ALPHA * a);
    g.fill();
    g.beginPath(); g.moveTo(-OUTER, fr.y); g.lineTo(OUTER, fr.y);
    for (var s = 0; s < FRONT_STROKES.length; s++) {
      g.strokeStyle = spectrum(g, fr, FRONT_STROKES[s][1] * a);
      g.lineWidth = FRONT_STROKES[s][0];
      g.stroke();
    }
    g.restore();
    st.scratchRows = rows;
    return st.scratch;
  }

  // The meters: per row of cells in the zone, every column's bar rising
  // from the foot of its dash, white, lit by the zone's gradient, under the
  // mask's dashes. The bars are filled plain into a strip of the zone's
  // rows and lit there by one gradient rectangle: filling two thousand bars
  // with the gradient itself cost WebKit more.
  function canvasMeters(g, fr) {
    var first = Math.max(Math.ceil((fr.y - VU_REACH - 1.4) / CELL_H), -Math.ceil(OUTER / CELL_H) - 1);
    var last = Math.min(Math.floor((fr.y + 6.2) / CELL_H), Math.ceil(OUTER / CELL_H) + 1);
    var px = st.canvasPx, k = px / (2 * OUTER);
    var top = Math.max(0, Math.floor((first * CELL_H - 6.2 + OUTER) * k) - 1);
    var rows = Math.min(px, Math.ceil((last * CELL_H + 1.4 + OUTER) * k) + 1) - top;
    if (last < first || rows <= 0) return;
    var heights = [];
    for (var c = -VU_COLUMNS; c <= VU_COLUMNS; c++) heights.push(vuHeight(c, fr.bands, fr.phase));
    if (!st.meters || st.meters.width !== px || st.meters.height < rows) {
      st.meters = root.document.createElement('canvas');
      st.meters.width = px;
      st.meters.height = Math.max(rows, Math.min(px, Math.ceil((VU_REACH + 2 * CELL_H + 7.6) * k) + 2));
    }
    var h = st.meters.getContext('2d');
    h.setTransform(1, 0, 0, 1, 0, 0);
    h.globalCompositeOperation = 'source-over';
    h.clearRect(0, 0, px, rows);
    h.setTransform(k, 0, 0, k, px / 2, px / 2 - top);
    h.beginPath();
    for (var r = first; r <= last; r++) {
      // Only bars that reach into the ring (they span yr - 6.2 .. yr + 1.4).
      var yr = r * CELL_H, lo = yr - 6.2, hi = yr + 1.4, near = lo > 0 ? lo : hi < 0 ? -hi : 0, far = Math.max(-lo, hi);
      var widest = Math.sqrt(Math.max(0, OUTER * OUTER - near * near)), hole = INNER * INNER - far * far;
      for (var cc = -VU_COLUMNS; cc <= VU_COLUMNS; cc++) {
        var xc = Math.abs(cc * CELL_W);
        if (xc - VU_HALF > widest || (xc + VU_HALF) * (xc + VU_HALF) < hole) continue;
        var foot = yr + dashHalf(cc, r), v = heights[cc + VU_COLUMNS];
        h.rect(cc * CELL_W - VU_HALF, foot - v, 2 * VU_HALF, v);
      }
    }
    h.fillStyle = '#fff';
    h.fill();
    var zone = h.createLinearGradient(0, fr.y, 0, fr.y - VU_REACH);
    for (var i = 0; i <= VU_STOPS; i++) {
      zone.addColorStop(i / VU_STOPS, 'rgba(255,255,255,' + (VU_ALPHA * vuZone(VU_REACH * i / VU_STOPS)).toFixed(4) + ')');
    }
    h.globalCompositeOperation = 'destination-in';
    h.fillStyle = zone;
    h.fillRect(-OUTER, top / k - OUTER, 2 * OUTER, rows / k);
    h.globalCompositeOperation = 'source-over';
    g.save();
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.globalCompositeOperation = 'destination-over';
    g.drawImage(st.meters, 0, 0, px, rows, 0, top, px, rows);
    g.restore();
  }

  // ---------------------------------------------------------- the layer

  function prepare(ctx) {
    if (!root.document) return;
    st.px = sizeFor(ctx);
    st.canvasPx = canvasSizeFor(ctx);
    // The program is made on first use; the 2D masks only when needed.
    if (st.glState === 'failed') maskFor(false, st.canvasPx, OUTER);
  }

  function scan(ctx, phase, amount, standby) {
    var a = clamp01(amount);
    if (!(a > 0.001) || !root.document) return;
    var f = front(phase, standby);
    var strength = a * f.envelope;
    if (!(strength > 0.001)) return;
    st.px = sizeFor(ctx);
    st.canvasPx = canvasSizeFor(ctx);
    var music = root.KestruneScore ? root.KestruneScore.sample(phase, 'scan') : null;
    var fr = frameOf(phase, strength, f, standby, music);
    var field = glField(fr);
    st.status = field ? { status: 'webgl1', size: st.px, renderer: st.renderer } : { status: 'fallback', reason: st.glReason || 'WebGL unavailable', size: st.canvasPx };
    ctx.save();
    ctx.beginPath(); ctx.arc(0, 0, OUTER, 0, TAU); ctx.arc(0, 0, INNER, 0, TAU, true); ctx.clip('evenodd');
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = 1;
    if (field) ctx.drawImage(field, -EXTENT, -EXTENT, 2 * EXTENT, 2 * EXTENT);
    else if ((field = canvasField(fr))) {
      var rows = st.scratchRows, px = st.canvasPx;
      ctx.drawImage(field, 0, 0, px, rows, -OUTER, -OUTER, 2 * OUTER, 2 * OUTER * rows / px);
    }
    ctx.restore();
  }

  function draw(ctx, phase, amount) { scan(ctx, phase, amount, false); }
  function drawIdle(ctx, phase, amount) { scan(ctx, phase, amount, true); }
  function getStatus() { return Object.assign({}, st.status); }

  root.KestruneCoreField = Object.freeze({
    draw: draw, drawIdle: drawIdle, prepare: prepare, getStatus: getStatus,
    front: front, dashHalf: dashHalf, vuZone: vuZone, sizeFor: sizeFor
  });
})(typeof window !== 'undefined' ? window : globalThis);
