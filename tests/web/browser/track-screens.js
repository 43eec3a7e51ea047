'use strict';
// The waveform strip as a person sees it, in Chromium, on the studio stage:
// idle, scanning with its readouts (a music track and a silent one), and
// playing the original and the master. Run by hand:
//
//   node tests/web/browser/track-screens.js [OUT_DIR] [--real-disc]
//
// OUT_DIR defaults to build/screens/visuals. With --real-disc the stage runs
// the disc engine of the base bundle instead of the stand-in, so the disc and
// the strip can be looked at (and timed) together.
const fs = require('fs');
const path = require('path');
const { REPO, buildSite, storedFiles, startServer, launch } = require('./rig');

const args = process.argv.slice(2);
const realDisc = args.includes('--real-disc');
const out = path.resolve(args.find((a) => !a.startsWith('--')) || path.join(REPO, 'build', 'screens', 'visuals'));

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const site = fs.mkdtempSync(path.join(require('os').tmpdir(), 'kestrune-track-'));
  buildSite(site);
  const files = storedFiles(site);
  const html = fs.readFileSync(path.join(__dirname, 'router-fixture.html'));
  const send = (body, type) => (req, res) => { res.writeHead(200, { 'Content-Type': type }); res.end(body); };
  const stubs = (realDisc ? 'window.realDiscEngine = true;\n' : '') + fs.readFileSync(path.join(__dirname, 'stage-stubs.js'), 'utf8');
  const srv = await startServer(files, {
    master: send(html, 'text/html'), analyze: send(html, 'text/html'),
    'stage-probe.js': send(fs.readFileSync(path.join(__dirname, 'stage-probe.js')), 'text/javascript'),
    'stage-stubs.js': send(stubs, 'text/javascript')
  });
  const browser = await launch();
  const written = [];
  try {
    for (const [width, suffix] of [[760, ''], [390, '-phone']]) {
      const page = await browser.context.newPage({ deviceScaleFactor: 2 });
      await page.setViewportSize({ width, height: 900 });
      page.on('pageerror', (e) => { throw e; });
      await page.goto(srv.base + '/analyze');
      await page.waitForFunction(() => document.body.dataset.ready === 'true');
      const shoot = async (name, scene) => {
        await page.evaluate(scene);
        const file = path.join(out, `track-${name}${suffix}.png`);
        await page.locator('#track-stage').screenshot({ path: file });
        written.push(file);
      };
      // The stage as the studio shows it; frames are drawn at chosen times.
      await page.evaluate(() => {
        window.ops = stubJourney.created.at(-1).options;
        document.body.setAttribute('data-step', 'processing');
        document.getElementById('track-stage').hidden = false;
        document.getElementById('motion').click();
        window.frameAt = (seconds) => { const e = stubEngine.instances[0] || null; if (e) { e.time = seconds; e.renderAt(seconds, e.energy); } };
      });
      await shoot('idle-example', async () => { await ops.setMode('idle'); document.getElementById('track-stage').hidden = false; frameAt(6); });
      await shoot('scanning-demo', async () => { await ops.setMode('active'); document.getElementById('track-stage').hidden = false; KestruneProcessing.advance(8.3); frameAt(6.5); });
      await page.evaluate(async () => {
        await ops.loadFile(testWav({ seconds: 40, name: 'Night drive (final mix).wav' }), 'original');
        await ops.loadFile(testWav({ seconds: 40, name: 'Night drive (master).wav' }), 'master');
      });
      await shoot('scanning-track', async () => {
        await ops.setMode('active');
        document.getElementById('track-stage').hidden = false;
        KestruneProcessing.enter({ demo: true, duration: 36, loop: false, kind: 'analyze' });
        KestruneProcessing.advance(4.2);
        frameAt(4.2);
      });
      await shoot('scanning-track-late', async () => {
        KestruneProcessing.advance(25.3);
        frameAt(9.6);
      });
      await shoot('original', async () => {
        await ops.setMode('original');
        document.getElementById('track-stage').hidden = false;
        KestruneAudio.seek(14);
        await KestruneAudio.play();
        await new Promise((r) => setTimeout(r, 400));
        frameAt(3);
      });
      await shoot('master', async () => {
        KestruneAudio.pause();
        await ops.setMode('master');
        document.getElementById('track-stage').hidden = false;
        await KestruneAudio.play();
        await new Promise((r) => setTimeout(r, 400));
        frameAt(3.4);
      });
      if (realDisc) {
        const file = path.join(out, `stage-master${suffix}.png`);
        await page.screenshot({ path: file });
        written.push(file);
      }
      await page.evaluate(async () => {
        await ops.loadFile(testWav({ seconds: 20, name: 'Silence.wav', silent: true }), 'original');
      });
      await shoot('scanning-silent', async () => {
        await ops.setMode('active');
        document.getElementById('track-stage').hidden = false;
        KestruneProcessing.enter({ demo: true, duration: 36, loop: false, kind: 'analyze' });
        KestruneProcessing.advance(7.9);
        frameAt(7.9);
      });
      const status = await page.evaluate(() => document.getElementById('track') && window.KestruneSonicAnalysis.getStatus());
      console.log(width + ' px readouts:', JSON.stringify(status.annotations));
      await page.close();
    }
  } finally {
    await browser.close();
    await srv.close();
    fs.rmSync(site, { recursive: true, force: true });
  }
  written.forEach((f) => console.log(path.relative(REPO, f)));
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
