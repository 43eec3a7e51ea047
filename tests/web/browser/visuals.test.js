'use strict';
// The disc in headless Chromium: every mode drawn at the studio's size,
// written as screenshots for a person to look at, and the behaviours that
// need a real canvas (reveals, hidden drawing, pixel density, lost GPU).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { setup, REPO, CASE, timeCases, timeTest } = require('./rig');

const SHOTS = path.join(REPO, 'build', 'screens', 'visuals');
const MODES = ['idle', 'scanning', 'original', 'master'];

test('disc in Chromium', async (t) => {
  timeCases(t);
  const serve = (file) => (req, res) => { res.writeHead(200, { 'Content-Type': 'text/javascript' }); res.end(fs.readFileSync(path.join(REPO, file))); };
  const rig = await setup(t, { page: 'visuals-fixture.html', handlers: { 'visibility.js': serve('web/site/src/app/visibility.js') } });
  fs.mkdirSync(SHOTS, { recursive: true });
  // The stage at the studio's size, its disc ready.
  const openStage = async () => {
    const page = await rig.open();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.waitForFunction(() => window.visuals);
    return page;
  };

  await t.test('each mode is drawn at 1440 x 900 and written for a person to look at', CASE, async () => {
    const page = await openStage();
    const seen = {};
    for (const mode of MODES) {
      const info = await page.evaluate((m) => window.visuals.show(m, 5.49), mode);
      // Prepared images become bitmaps a moment later; draw again once they have.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.evaluate((m) => window.visuals.show(m, 5.49), mode);
      await page.screenshot({ path: path.join(SHOTS, `chromium-${mode}.png`) });
      const lit = await page.evaluate(() => {
        const c = document.getElementById('engine');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let sum = 0;
        for (let i = 0; i < d.length; i += 4 * 97) sum += d[i] + d[i + 1] + d[i + 2];
        return sum;
      });
      seen[mode] = { ...info, lit };
    }
    // The analyze page's instrument in place of the scanner.
    // It unfolds while the service starts, then reads the track's overview.
    for (const [name, seconds] of [['unfolding', 0.55], ['analyzing', 2]]) {
      await page.evaluate((s) => {
        const e = visuals.engine;
        e.analysisRenderer = KestruneRadialAnalysis;
        visuals.show('scanning', 5.49);
        e.advance(s);
        e.renderAt(5.49, e.energy);
      }, seconds);
      await page.screenshot({ path: path.join(SHOTS, `chromium-${name}.png`) });
    }
    assert.equal(page.lastError, undefined, String(page.lastError));
    assert.deepEqual(MODES.map((m) => seen[m].mode), ['idle', 'active', 'original', 'master']);
    assert.deepEqual(MODES.map((m) => seen[m].energy), [0, 1, 0.62, 1]);
    for (const m of MODES) assert.ok(seen[m].lit > 0, `${m} draws something`);
    assert.equal(seen.idle.width, 1440);
    await page.close();
  });

  await t.test('modes, reveals and their release; reduced motion; drawing switched off', CASE, async () => {
    const page = await rig.open();
    await page.waitForFunction(() => window.visuals);
    const out = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'width:600px;height:400px;display:block';
      document.body.appendChild(canvas);
      let frames = 0;
      const calm = new KestruneEngine(canvas, { reducedMotion: true, transitionVariant: 'portal', onRender: () => frames++ });
      const calmRunning = calm.running;
      calm.setMode('master');
      const calmAfter = { frames, transition: calm.transition, reveal: calm.playbackReveal, energy: calm.energy };
      let unknown = null;
      try { calm.setMode('loud'); } catch (e) { unknown = { name: e.name, message: e.message }; }
      calm.destroy();

      // A moving engine whose clock the test drives (running, no frame loop).
      const e = new KestruneEngine(canvas, { autoplay: false, transitionVariant: 'portal' });
      e.running = true;
      e.setMode('original', true);
      e.setMode('master');
      const into = { duration: e.transition.duration, reveal: !!e.playbackReveal };
      e.advance(1.0);
      const shown = KestruneEngine.revealFrame(1.0, 'portal');
      e.setMode('original');
      const release = { releasing: e.playbackReveal.releasing, from: e.playbackReveal.fromFrame.strength, duration: e.transition.duration };
      e.advance(0.35);
      const half = e._playbackFrame().strength;
      e.advance(0.4);
      const gone = e.playbackReveal;
      e.advance(2);
      const settled = { mode: e.mode, energy: e.energy, weights: e.currentWeights(), transition: e.transition };
      e.setMode('active');
      const working = { ignition: !!e.ignition, reveal: !!e.masteringReveal };
      e.advance(2);
      const endOfWork = { ignition: e.ignition, reveal: e.masteringReveal, scanner: (e.renderAt(e.time, e.energy), e.scannerAmount) };

      // Drawing switched off: time and the hook go on, the pixels stay.
      e.renderAt(3, e.energy);
      const ctx = canvas.getContext('2d');
      const before = Array.from(ctx.getImageData(0, 0, canvas.width, canvas.height).data.filter((v, i) => i % 97 === 0));
      let hooked = 0;
      e.onRender = () => hooked++;
      e.renderEnabled = false;
      e.advance(0.5);
      e.renderAt(e.time, e.energy);
      const after = Array.from(ctx.getImageData(0, 0, canvas.width, canvas.height).data.filter((v, i) => i % 97 === 0));
      e.destroy();
      canvas.remove();
      return { calmRunning, calmAfter, frames, unknown, into, shown: shown.strength, release, half, gone, settled, working, endOfWork,
        unchanged: JSON.stringify(before) === JSON.stringify(after), lit: before.some((v) => v > 0), hooked, time: e.time };
    });
    assert.equal(page.lastError, undefined, String(page.lastError));
    assert.equal(out.calmRunning, false, 'reduced motion does not start the loop');
    assert.deepEqual(out.calmAfter, { frames: 2, transition: null, reveal: null, energy: 1 });
    assert.deepEqual(out.unknown, { name: 'RangeError', message: 'Unknown animation mode.' });
    assert.deepEqual(out.into, { duration: 1.9, reveal: true });
    assert.deepEqual(out.release, { releasing: true, from: out.shown, duration: 1.35 });
    assert.ok(Math.abs(out.half - out.shown * 0.5) < 1e-9, 'half faded after 0.35 s of 0.7 s');
    assert.equal(out.gone, null);
    assert.deepEqual(out.settled, { mode: 'original', energy: 0.62, weights: { idle: 0, original: 1, active: 0, master: 0 }, transition: null });
    assert.deepEqual(out.working, { ignition: true, reveal: true });
    assert.deepEqual(out.endOfWork, { ignition: null, reveal: null, scanner: 1 });
    assert.ok(out.lit && out.unchanged, 'nothing is drawn while drawing is off');
    assert.equal(out.hooked, 1);
    await page.close();
  });

  await t.test('pixel density 3 draws at 2.3 times; a hidden page stops the loop and restarts with a zero step', CASE, async () => {
    const page = await rig.open();
    await page.waitForFunction(() => window.visuals);
    const out = await page.evaluate(async () => {
      Object.defineProperty(window, 'devicePixelRatio', { configurable: true, get: () => 3 });
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'width:600px;height:400px;display:block';
      document.body.appendChild(canvas);
      const e = new KestruneEngine(canvas, { autoplay: false });
      const size = [canvas.width, canvas.height];
      const steps = [];
      const advance = e.advance.bind(e);
      e.advance = (dt) => { steps.push(dt); advance(dt); };
      let hidden = false;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
      e.play();
      // The loop runs: its first step is 0, the next ones move on.
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      for (let i = 0; i < 60 && !steps.slice(1).some((d) => d > 0); i++) await frame();
      hidden = true;
      document.dispatchEvent(new Event('visibilitychange'));
      const stopped = e._raf === 0;
      const count = steps.length;
      // What is tested is that nothing happens: a running loop would have
      // stepped several times in these frames.
      for (let i = 0; i < 12; i++) await frame();
      const still = steps.length === count;
      hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      e.destroy();
      canvas.remove();
      return { size, stopped, still, firstAfter: steps[count], firstEver: steps[0], moved: steps.slice(1, count).some((d) => d > 0) };
    });
    assert.deepEqual(out.size, [1380, 920]);
    assert.ok(out.stopped && out.still, 'no frames while hidden');
    assert.equal(out.firstEver, 0);
    assert.equal(out.firstAfter, 0, 'the first step after returning is 0');
    assert.ok(out.moved);
    await page.close();
  });

  await t.test('GPU disc: drawn when asked for; a lost context brings the 2D surface back', CASE, async () => {
    const page = await openStage();
    const out = await page.evaluate(async () => {
      const e = visuals.engine;
      const on = e.setGpuDisc(true);
      visuals.show('master', 5.49);
      const drawn = { ready: e._gpu.ready(), blend: document.getElementById('engine').style.mixBlendMode,
        layers: [...document.querySelectorAll('canvas')].map((c) => c.className || c.id) };
      e._gpu.canvas.getContext('webgl').getExtension('WEBGL_lose_context').loseContext();
      await new Promise((r) => setTimeout(r, 0));
      visuals.show('master', 6);
      const lost = { ready: e._gpu.ready(), blend: document.getElementById('engine').style.mixBlendMode,
        gpuShown: e._gpu.canvas.style.display !== 'none' };
      return { on, drawn, lost, again: e.setGpuDisc(true) };
    });
    assert.equal(out.on, true);
    assert.deepEqual(out.drawn, { ready: true, blend: 'plus-lighter', layers: ['engine-gpu', 'engine', 'engine-center', 'track'] });
    assert.deepEqual(out.lost, { ready: false, blend: '', gpuShown: false });
    assert.equal(out.again, false, 'a failed GPU disc stays off');
    await page.screenshot({ path: path.join(SHOTS, 'chromium-master-after-gpu-loss.png') });
    await page.close();
  });

  // The analyze page's instrument fades in while its segments unfold
  // (between deploy 0.46 and 0.84), it does not pop in at full strength.
  await t.test('radial instrument fades in as it unfolds', CASE, async () => {
    const page = await rig.open();
    await page.waitForFunction(() => window.visuals);
    const needle = await page.evaluate(() => {
      const out = {};
      const ctx = document.createElement('canvas').getContext('2d');
      for (const deploy of [0.5, 0.6, 1]) {
        KestruneProcessing.enter({ kind: 'master' });
        KestruneProcessing.advance(0.95 * deploy);
        KestruneRadialAnalysis.render(ctx, { seconds: 0, amount: 1, reducedMotion: false });
        // The needle points up at loop time 0; it is read beyond the
        // segments' rings (at 1.16 of the instrument's radius).
        const own = KestruneRadialAnalysis.prepare(), k = own.width / 700, y = Math.round(own.height / 2 - 1.16 * 266 * k);
        const d = own.getContext('2d').getImageData(Math.round(own.width / 2) - 3, y - 2, 7, 5).data;
        let max = 0;
        for (let i = 3; i < d.length; i += 4) max = Math.max(max, d[i]);
        out[deploy] = max / 255;
      }
      KestruneProcessing.leave();
      return out;
    });
    // smoothstep((deploy - 0.46) / 0.38) of the deployed needle: 0.031 at 0.5, 0.306 at 0.6.
    assert.ok(needle[1] > 0.6, `deployed: needle at ${needle[1].toFixed(3)}`);
    const shown = { 0.5: needle[0.5] / needle[1], 0.6: needle[0.6] / needle[1] };
    assert.ok(shown[0.5] < 0.08, `deploy 0.5: needle at ${shown[0.5].toFixed(3)} of its full strength`);
    assert.ok(shown[0.6] > 0.22 && shown[0.6] < 0.4, `deploy 0.6: needle at ${shown[0.6].toFixed(3)} of its full strength`);
    await page.close();
  });

  // The logo's glow is its strokes blurred (by 2.2 and 0.65 logo units):
  // light fading smoothly away from a stroke, not a wider stroke with an
  // edge. Read left of the logo's upright, in master at a loud moment; the
  // ambient pair is the same whether composed once or drawn each frame.
  await t.test('logo glow is a blur of its strokes; ambient glows with and without the page trim', CASE, async () => {
    const page = await openStage();
    const out = await page.evaluate(() => {
      const e = visuals.engine, c = e.canvas;
      visuals.show('master', 5.75);
      const k = e._scale * e.forwardScale;
      const at = (lx, ly) => {
        const x = Math.round(c.width / 2 + k * ((lx - 32) * 4.45 + 1.6)), y = Math.round(c.height / 2 + k * ((ly - 32) * 4.45 - 3));
        const d = e.ctx.getImageData(x, y, 1, 1).data;
        return d[0] + d[1] + d[2];
      };
      const far = at(24 - 9, 38);
      const profile = [2, 2.5, 3, 3.5, 4, 4.5, 5].map((d) => at(24 - d, 38) - far);
      const pixels = () => e.ctx.getImageData(0, 0, c.width, c.height).data;
      visuals.show('idle', 3);
      const trimmed = pixels();
      window.KestruneTrim = false;
      e._cache.ambient = null;
      visuals.show('idle', 3);
      const untrimmed = pixels(), kept = !!e._cache.ambient;
      window.KestruneTrim = undefined;
      // Compared premultiplied: the glows' faint rims read back with any colour.
      let sum = 0;
      for (let i = 0; i < trimmed.length; i += 4) {
        for (let ch = 0; ch < 3; ch++) sum += Math.abs(trimmed[i + ch] * trimmed[i + 3] - untrimmed[i + ch] * untrimmed[i + 3]) / 255;
        sum += Math.abs(trimmed[i + 3] - untrimmed[i + 3]);
      }
      return { profile, trim: { mean: sum / trimmed.length, kept } };
    });
    const p = out.profile;
    assert.ok(p[0] > 100, `the glow lights the stroke's side (${p})`);
    assert.ok(p[5] > 0.1 * p[0], `the glow reaches beyond a widened stroke (${p})`);
    for (let i = 1; i < p.length; i++) assert.ok(p[i] > 0.45 * p[i - 1], `the glow fades without an edge (${p})`);
    t.diagnostic(`ambient glows composed once and drawn each frame (breathing) differ by ${out.trim.mean.toFixed(4)} on average`);
    assert.equal(out.trim.kept, false, 'without the page trim no composed ambient image is kept');
    assert.ok(out.trim.mean < 0.05, `trimmed and untrimmed ambient glows differ by ${out.trim.mean.toFixed(3)}`);
    await page.close();
  });

  // WebKit draws the logo's shadows from pre-rendered atlases instead of
  // live canvas shadows. Forced here by WebKit's user agent, the mixed atlas
  // must hold both shadows (2D mix at a settled energy, the WebGL mixer
  // between steps) and the disc's centre must look as Chromium's live
  // shadows draw it.
  await t.test('logo shadows on the WebKit path: the atlas holds them and the settled disc shows them', CASE, async () => {
    const centre = (p, energy, atlasOff) => p.evaluate(({ energy, atlasOff }) => {
      const e = visuals.engine, c = e.canvas, P = Object.getPrototypeOf(e);
      const own = P._drawShadowAtlas;
      if (atlasOff) P._drawShadowAtlas = function () {};
      visuals.show('idle', 5.49);
      e.renderAt(5.49, energy);
      P._drawShadowAtlas = own;
      // The protected centre (radius 100 of the design's 900 units).
      const k = e._scale, r = Math.floor(100 * k), x0 = Math.round(c.width / 2 - r), y0 = Math.round(c.height / 2 - r);
      const d = e.ctx.getImageData(x0, y0, 2 * r, 2 * r).data;
      const atlas = e._cache.shadowImage, cells = [];
      if (atlas && !atlasOff) {
        const n = atlas.width / 2, a = atlas.getContext('2d').getImageData(0, 0, atlas.width, atlas.height).data;
        for (const [cx, cy] of [[0, 0], [n, n]]) {
          let sum = 0;
          for (let y = cy; y < cy + n; y++) for (let x = cx; x < cx + n; x++) sum += a[4 * (y * atlas.width + x) + 3];
          cells.push(sum / 255);
        }
      }
      return { webKit: KestruneCanvas.webKit, cells, pixels: Array.from(d) };
    }, { energy, atlasOff });
    const differ = (a, b) => { let sum = 0; for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]); return sum / a.length; };
    const webKitPage = await rig.context.newPage();
    const cdp = await rig.context.newCDPSession(webKitPage);
    await cdp.send('Emulation.setUserAgentOverride', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15' });
    await webKitPage.setViewportSize({ width: 1440, height: 900 });
    await webKitPage.goto(`${rig.base}/index.html`);
    await webKitPage.waitForFunction(() => window.visuals);
    const page = await openStage();
    for (const energy of [0, 1, 0.8]) {
      const live = await centre(page, energy, false);
      const atlas = await centre(webKitPage, energy, false);
      const none = await centre(webKitPage, energy, true);
      assert.equal(atlas.webKit, true);
      assert.ok(atlas.cells[0] > 50 && atlas.cells[1] > 50, `energy ${energy}: the atlas holds the strokes' and the dot's shadows (${atlas.cells.map((v) => v.toFixed(0))})`);
      const shown = differ(atlas.pixels, none.pixels), off = differ(atlas.pixels, live.pixels);
      t.diagnostic(`energy ${energy}: the shadows change the centre by ${shown.toFixed(3)} on average; WebKit's atlas and Chromium's live shadows differ by ${off.toFixed(3)}`);
      assert.ok(shown > 0.3, `energy ${energy}: the shadows show (${shown.toFixed(3)})`);
      assert.ok(off < shown / 2, `energy ${energy}: the atlas shadows look like the live ones (${off.toFixed(3)} against ${shown.toFixed(3)})`);
    }
    await webKitPage.close();
    await page.close();
  });

  await t.test('visibility: drawing stops off screen and in a hidden page; decorations pause and get their own value back', CASE, async () => {
    const page = await rig.open();
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction(() => window.visuals);
    await page.addScriptTag({ url: '/visibility.js' });
    const out = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const lp = document.createElement('canvas'), wave = document.createElement('canvas');
      const deco = document.createElement('span');
      deco.setAttribute('data-visibility-effect', '');
      deco.setAttribute('data-visibility-paused', 'mine');
      const spacer = document.createElement('div');
      spacer.style.height = '3000px';
      const box = document.createElement('div');
      box.style.cssText = 'position:absolute;left:0;top:0;width:100%';
      lp.style.cssText = wave.style.cssText = 'display:block;width:200px;height:100px';
      box.append(lp, wave, spacer, deco);
      document.body.style.overflow = 'auto';
      document.getElementById('experience').style.display = 'none';
      document.body.appendChild(box);
      const changes = [];
      const v = KestruneVisibility.create({ lp, wave, onChange: (s) => changes.push({ ...s }) });
      await frame(); await frame();
      const start = { ...v.getState() };
      const decoStart = deco.getAttribute('data-visibility-paused');
      window.scrollTo(0, 1500);
      await frame(); await frame();
      const scrolled = { ...v.getState() };
      window.scrollTo(0, 3000);
      await frame(); await frame();
      const decoSeen = deco.getAttribute('data-visibility-paused');
      window.scrollTo(0, 0);
      await frame(); await frame();
      let hidden = true;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
      document.dispatchEvent(new Event('visibilitychange'));
      const hiddenState = { ...v.getState() };
      const decoHidden = deco.getAttribute('data-visibility-paused');
      hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
      v.dispose();
      return { start, decoStart, scrolled, decoSeen, hiddenState, decoHidden, decoAfter: deco.getAttribute('data-visibility-paused'),
        frozen: Object.isFrozen(v.getState()), changes: changes.length };
    });
    assert.deepEqual(out.start, { lpPaint: true, wavePaint: true, documentVisible: true, workNeeded: true });
    assert.equal(out.decoStart, 'true', 'an off-screen decoration is paused');
    assert.deepEqual(out.scrolled, { lpPaint: false, wavePaint: false, documentVisible: true, workNeeded: false });
    assert.equal(out.decoSeen, 'mine', 'on screen it gets its own value back');
    assert.deepEqual(out.hiddenState, { lpPaint: false, wavePaint: false, documentVisible: false, workNeeded: false });
    assert.equal(out.decoHidden, 'true');
    assert.equal(out.decoAfter, 'mine');
    assert.ok(out.frozen);
    assert.ok(out.changes >= 3);
    await page.close();
  });

  await t.test('note glyphs settle into a small shared set over a loop', CASE, async () => {
    const page = await openStage();
    const out = await page.evaluate(() => {
      const e = visuals.engine;
      visuals.show('master', 0);
      const pass = () => { for (let i = 0; i < 720; i++) e.renderAt(i / 60, e.energy); return KestruneNotes.getStatus(e.ctx).glyphs; };
      const first = pass(), second = pass();
      return { first, second };
    });
    assert.ok(out.first > 0 && out.first <= 640, `glyphs made: ${out.first}`);
    assert.equal(out.second, out.first, 'a second loop makes no new glyphs');
    await page.close();
  });

  // The scanner: one WebGL program where the page lets it run (Chromium's
  // WebGL here is SwiftShader, a software renderer, so the page flag takes
  // it), the 2D canvas without WebGL; the two draw the same field, lit
  // behind the front and dark ahead of it.
  await t.test('scanner: the WebGL program and the 2D canvas draw the same field', CASE, async () => {
    const open = async (script) => {
      const page = await rig.context.newPage();
      page.on('pageerror', (e) => { page.lastError = e; });
      await page.addInitScript(script);
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(`${rig.base}/index.html`);
      await page.waitForFunction(() => window.visuals);
      return page;
    };
    const look = (page) => page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const pictures = [];
      for (const [mode, s] of [['scanning', 0.6], ['scanning', 2.2], ['idle', 4]]) {
        visuals.show(mode, s); await frame(); visuals.show(mode, s);
        const c = visuals.engine.canvas;
        pictures.push(Array.from(visuals.engine.ctx.getImageData(0, 0, c.width, c.height).data.filter((v, i) => i % 4 !== 3 && i % 3 === 0)));
      }
      // The layer alone, its front through the centre: the light ahead of it.
      const layer = document.createElement('canvas');
      layer.width = layer.height = 900;
      const g = layer.getContext('2d');
      g.setTransform(2, 0, 0, 2, 450, 450);
      KestruneCoreField.draw(g, 2 * Math.PI * (0.4554 - 0.13) / 36, 1);
      const ahead = g.getImageData(0, 474, 900, 426).data.reduce((sum, v, i) => sum + (i % 4 === 3 ? 0 : v), 0);
      const behind = g.getImageData(0, 0, 900, 440).data.reduce((sum, v, i) => sum + (i % 4 === 3 ? 0 : v), 0);
      // The layer alone again, without and with the music's bands: the
      // light the meters add in their zone, in blocks of 6 x 6 pixels.
      const small = document.createElement('canvas');
      small.width = small.height = 150;
      const s = small.getContext('2d');
      const alone = () => {
        g.setTransform(1, 0, 0, 1, 0, 0); g.clearRect(0, 0, 900, 900); g.setTransform(2, 0, 0, 2, 450, 450);
        KestruneCoreField.draw(g, 0.7, 1);
        s.clearRect(0, 0, 150, 150); s.drawImage(layer, 0, 0, 150, 150);
        return Array.from(s.getImageData(0, 0, 150, 150).data.filter((v, i) => i % 4 !== 3));
      };
      const keep = window.KestruneScore;
      window.KestruneScore = null;
      const quiet = alone();
      window.KestruneScore = { sample: () => ({ bass: 0.7, mid: 0.5, air: 0.4 }) };
      const loud = alone();
      window.KestruneScore = keep;
      const meters = loud.reduce((sum, v, i) => sum + Math.abs(v - quiet[i]), 0) / quiet.length;
      return { status: KestruneCoreField.getStatus(), pictures, ahead, behind, meters };
    });
    const gl = await open(() => { window.KestruneCoreFieldWebGL = true; });
    const flat = await open(() => {
      const get = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (type, options) { return /webgl/.test(type) ? null : get.call(this, type, options); };
    });
    const plain = await rig.open();
    const a = await look(gl), b = await look(flat);
    const plainStatus = await plain.evaluate(() => { visuals.show('scanning', 0.6); return KestruneCoreField.getStatus(); });
    for (const p of [gl, flat, plain]) assert.equal(p.lastError, undefined, String(p.lastError));
    assert.equal(a.status.status, 'webgl1');
    assert.equal(b.status.status, 'fallback');
    assert.match(b.status.reason, /WebGL/);
    assert.equal(plainStatus.status, 'fallback', 'a software renderer is left to the 2D canvas');
    assert.match(plainStatus.reason, /software WebGL renderer/);
    for (const r of [a, b]) {
      assert.ok(r.behind > 0 && r.ahead < r.behind * 0.002, `light ahead of the front: ${r.ahead} against ${r.behind} behind`);
      assert.ok(r.meters > 1, `the meters change the field by ${r.meters.toFixed(3)} on average`);
    }
    // The two draw the mesh's dashes from masks of different sizes, which
    // shows only in the layer alone; the meters add as much light in both.
    assert.ok(Math.abs(a.meters - b.meters) < 0.2 * a.meters, `the meters add ${a.meters.toFixed(3)} (WebGL) and ${b.meters.toFixed(3)} (2D)`);
    a.pictures.forEach((pa, k) => {
      const pb = b.pictures[k];
      let sum = 0, far = 0;
      for (let i = 0; i < pa.length; i++) { const d = Math.abs(pa[i] - pb[i]); sum += d; if (d > 24) far++; }
      const mean = sum / pa.length;
      assert.ok(mean < 0.3 && far / pa.length < 0.003, `picture ${k}: mean difference ${mean.toFixed(3)}, far ${(100 * far / pa.length).toFixed(3)} %`);
    });
    await Promise.all([gl.close(), flat.close(), plain.close()]);
  });

  // WebKit draws the filaments and the groove groups from layers of their
  // own (at half rate); forced on here, the picture must stay the same, and
  // a layer kept for a frame must be refreshed on the next.
  await t.test('layered filaments and merged grooves draw the same disc', CASE, async () => {
    const page = await openStage();
    const out = await page.evaluate(() => {
      const e = visuals.engine, c = e.canvas;
      const flags = (on) => { for (const f of ['KestruneFilamentHalfRate', 'KestruneGrooveMerge', 'KestruneGrooveHalfRate']) window[f] = on; };
      const pixels = () => e.ctx.getImageData(0, 0, c.width, c.height).data;
      const compare = (a, b) => {
        let sum = 0, far = 0;
        for (let i = 0; i < a.length; i++) { const d = Math.abs(a[i] - b[i]); sum += d; if (d > 24) far++; }
        return { mean: sum / a.length, far: far / a.length };
      };
      const res = {};
      for (const mode of ['idle', 'scanning', 'original', 'master']) {
        flags(false); visuals.show(mode, 5.49); const plain = pixels();
        flags(true); visuals.show(mode, 5.49); const layered = pixels();
        res[mode] = compare(plain, layered);
      }
      // Running: a kept layer follows the loop within two frames.
      flags(true); visuals.show('master', 5.49);
      e.running = true;
      for (let i = 1; i <= 3; i++) e.renderAt(5.49 + i / 60, e.energy);
      const layered = pixels();
      e.running = false;
      flags(false); e.renderAt(5.49 + 3 / 60, e.energy);
      res.running = compare(pixels(), layered);
      flags(undefined);
      return res;
    });
    for (const [mode, d] of Object.entries(out)) {
      assert.ok(d.mean < 0.6 && d.far < 0.0016, `${mode}: mean difference ${d.mean.toFixed(3)}, far ${(100 * d.far).toFixed(3)} %`);
    }
    await page.close();
  });

  // The disc keeps images of what does not move (the still record, its
  // rings and halo, the layers): after a mode change the picture comes back
  // as it was, and after a resize it is the picture of a disc made at the
  // new size, not a stretched old one.
  await t.test('kept images follow a change of mode and of size', CASE, async () => {
    // The canvas's pixels, every second row and column, as base64.
    const draw = (p, mode) => p.evaluate((m) => {
      for (const f of ['KestruneFilamentHalfRate', 'KestruneGrooveMerge', 'KestruneGrooveHalfRate']) window[f] = true;
      visuals.show(m, 5.49);
      const c = visuals.engine.canvas, d = visuals.engine.ctx.getImageData(0, 0, c.width, c.height).data;
      const out = new Uint8Array(Math.ceil(c.height / 2) * Math.ceil(c.width / 2) * 4);
      let k = 0;
      for (let y = 0; y < c.height; y += 2) for (let x = 0; x < c.width; x += 2) { const i = 4 * (y * c.width + x); out[k++] = d[i]; out[k++] = d[i + 1]; out[k++] = d[i + 2]; out[k++] = d[i + 3]; }
      let text = '';
      for (let i = 0; i < out.length; i += 0x8000) text += String.fromCharCode.apply(null, out.subarray(i, i + 0x8000));
      return { width: c.width, height: c.height, data: btoa(text) };
    }, mode).then((r) => ({ ...r, data: Buffer.from(r.data, 'base64') }));
    const compare = (a, b) => {
      assert.deepEqual([a.width, a.height], [b.width, b.height]);
      let sum = 0, far = 0;
      for (let i = 0; i < a.data.length; i++) { const d = Math.abs(a.data[i] - b.data[i]); sum += d; if (d > 24) far++; }
      return { mean: sum / a.data.length, far: far / a.data.length };
    };
    const page = await openStage();
    const first = {};
    for (const mode of MODES) first[mode] = await draw(page, mode);
    for (const mode of MODES) {
      const d = compare(first[mode], await draw(page, mode));
      assert.ok(d.mean < 0.01 && d.far === 0, `${mode} after other modes: mean difference ${d.mean.toFixed(3)}, far ${d.far}`);
    }
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction(() => visuals.engine.canvas.width === 1000 && visuals.engine._scale === Math.min(1000, visuals.engine.canvas.height) / 900);
    const fresh = await rig.open();
    await fresh.setViewportSize({ width: 1000, height: 700 });
    await fresh.waitForFunction(() => window.visuals);
    for (const mode of MODES) {
      const d = compare(await draw(page, mode), await draw(fresh, mode));
      assert.ok(d.mean < 0.05 && d.far < 0.0002, `${mode} after a resize: mean difference ${d.mean.toFixed(3)}, far ${(100 * d.far).toFixed(3)} %`);
    }
    await fresh.close();
    await page.close();
  });
});


// The GPU disc on the site page as a person sees it (the page's own layers
// and backgrounds composed by the browser, WebGL through SwiftShader): its
// layer must show, and the disc must look as the 2D disc does.
test('GPU disc on the site page', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const send = (body) => (req, res) => { res.writeHead(200, { 'Content-Type': /^</.test(body) ? 'text/html' : 'text/javascript' }); res.end(body); };
  const read = (f) => fs.readFileSync(path.join(__dirname, f), 'utf8');
  const rig = await setup(t, { handlers: {
    master: send(read('router-fixture.html')), 'stage-probe.js': send(read('stage-probe.js')),
    'stage-stubs.js': send('window.realDiscEngine = true;\n' + read('stage-stubs.js'))
  } });
  fs.mkdirSync(SHOTS, { recursive: true });
  await rig.context.addInitScript({ content: `addEventListener('DOMContentLoaded', function () {
    var P = KestruneEngine.prototype, resize = P.resize;
    P.resize = function () { window.discEngine = this; return resize.apply(this, arguments); };
  });` });
  // The disc's square on screen, settled in each mode at one moment.
  const pictures = async (query, hideGpu) => {
    const page = await rig.context.newPage();
    await page.setViewportSize({ width: 1200, height: 900 });
    await page.goto(`${rig.base}/master?motion=reduce${query}`);
    await page.waitForFunction(() => document.body.dataset.ready === 'true' && window.discEngine);
    const out = {};
    for (const mode of ['idle', 'active', 'original', 'master']) {
      const box = await page.evaluate(async ({ mode, hideGpu }) => {
        const e = window.discEngine;
        e.setMode(mode, true);
        // Prepared images become bitmaps a moment later; draw again once they have.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        e.time = 5.49;
        e.renderAt(5.49, e.energy);
        if (e._gpu) e._gpu.canvas.style.visibility = hideGpu ? 'hidden' : '';
        const r = e.canvas.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height, gpu: !!(e._gpu && e._gpu.ready()) };
      }, { mode, hideGpu });
      const png = await page.screenshot({ clip: { x: box.x, y: box.y, width: box.width, height: box.height } });
      out[mode] = { gpu: box.gpu, png };
      if (!hideGpu) fs.writeFileSync(path.join(SHOTS, `chromium-site-${query ? 'gpu' : '2d'}-${mode}.png`), png);
    }
    out.page = page;
    return out;
  };
  const plain = await pictures('', false), gpu = await pictures('&gpu=1', false), hidden = await pictures('&gpu=1', true);
  const differences = await gpu.page.evaluate(async (pairs) => {
    const pixels = (b64) => new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => {
        const c = document.createElement('canvas');
        c.width = img.width; c.height = img.height;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        resolve(g.getImageData(0, 0, c.width, c.height).data);
      };
      img.onerror = reject;
      img.src = 'data:image/png;base64,' + b64;
    });
    const out = {};
    for (const [name, a, b] of pairs) {
      const x = await pixels(a), y = await pixels(b);
      let sum = 0, far = 0, n = 0;
      for (let i = 0; i < x.length; i += 4) for (let k = 0; k < 3; k++, n++) { const d = Math.abs(x[i + k] - y[i + k]); sum += d; if (d > 24) far++; }
      out[name] = { mean: sum / n, far: far / n };
    }
    return out;
  }, Object.keys(plain).filter((m) => m !== 'page').flatMap((m) => [
    [`${m} gpu/2d`, gpu[m].png.toString('base64'), plain[m].png.toString('base64')],
    [`${m} gpu/without its layer`, gpu[m].png.toString('base64'), hidden[m].png.toString('base64')]
  ]));
  for (const p of [plain, gpu, hidden]) await p.page.close();
  for (const mode of ['idle', 'active', 'original', 'master']) {
    assert.equal(gpu[mode].gpu, true, `${mode}: the GPU disc draws`);
    assert.equal(plain[mode].gpu, false);
    const layer = differences[`${mode} gpu/without its layer`], same = differences[`${mode} gpu/2d`];
    t.diagnostic(`${mode}: GPU and 2D differ by ${same.mean.toFixed(3)} on average, ${(100 * same.far).toFixed(3)} % by more than 24; the GPU layer changes ${layer.mean.toFixed(2)} on average`);
    assert.ok(layer.mean > 1.5, `${mode}: the GPU layer shows (its picture changes the page by ${layer.mean.toFixed(3)})`);
    assert.ok(same.mean < 0.6 && same.far < 0.001, `${mode}: GPU and 2D disc differ by ${same.mean.toFixed(3)} on average, ${(100 * same.far).toFixed(3)} % by more than 24`);
  }
});
