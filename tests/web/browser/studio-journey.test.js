'use strict';
// The studio journey in Chromium with the site's demo service and with the
// stand-in mastering service over loopback HTTP. The page's clock is
// installed so a 36-second demo run can be jumped over instead of waited for.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, startService, CASE, timeCases } = require('./rig');
const { pcmWav } = require('./pcm-wav');

// Drops an in-page WAV on the upload zone the way a user's drag does.
async function dropTrack(page, opts) {
  await page.evaluate((o) => {
    const dt = new DataTransfer();
    dt.items.add(testWav(o));
    document.querySelector('[data-drop="original"]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, opts);
  await page.waitForFunction(() => document.getElementById('upload-title').textContent === 'Track received');
}

async function openStudio(rig, query) {
  const page = await rig.context.newPage();
  page.on('pageerror', (e) => { page.lastError = e; });
  await page.clock.install();
  await page.goto(`${rig.base}/index.html${query || ''}`);
  await page.evaluate(() => studio.start());
  return page;
}

const step = (page) => page.evaluate(() => document.body.dataset.step);
const visibleStage = (page) => page.evaluate(() =>
  ['upload-stage', 'settings-stage', 'processing-stage', 'result-stage'].filter((id) => !document.getElementById(id).hidden));

// Runs the demo's clock past its 36 s and the pacer's hold, then waits for
// the run to end: the preview's clip and its loading are real work, which a
// busy machine takes longer over, and the holds after them follow it.
async function finishDemoRun(page) {
  for (let i = 0; i < 8 && (await step(page)) === 'processing'; i++) {
    await page.clock.runFor(6000);
  }
  await page.waitForFunction(() => document.body.dataset.step !== 'processing');
}

// The sample track as the plug-in carries it; the site and the desktop
// program have none, which the first request below stands for.
let sampleServed = false;
function sampleWav(req, res) {
  if (!sampleServed) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': 'audio/wav' });
  res.end(Buffer.from(pcmWav({ seconds: 3, sampleRate: 22050, channels: 1 }, (t, i) => 12000 / 32767 * Math.sin(2 * Math.PI * 220 * i / 22050))));
}

test('studio journey with the demo service', async (t) => {
  timeCases(t);
  const rig = await setup(t, { page: 'journey-fixture.html', handlers: { 'assets/First-light.wav': sampleWav } });

  await t.test('the sample track: a clear refusal where there is none, loaded where there is', CASE, async () => {
    const page = await openStudio(rig, '?page=analyze');
    sampleServed = false;
    await page.click('#sample-flow');
    await page.waitForFunction(() => document.getElementById('studio-error').textContent !== '');
    assert.equal(await page.textContent('#studio-error'), 'The sample could not load. Please try again.');
    assert.equal(await page.isEnabled('#sample-flow'), true);
    sampleServed = true;
    await page.click('#sample-flow');
    await page.waitForFunction(() => document.getElementById('upload-title').textContent === 'Track received');
    assert.deepEqual(await page.evaluate(() => [KestruneSession.file.name, KestruneSession.file.type, document.getElementById('original-name').textContent]),
      ['First light.wav', 'audio/wav', 'First light.wav']);
    assert.equal(await page.textContent('#studio-error'), '');
    await page.close();
  });

  await t.test('master: drop, settings, processing, results', CASE, async () => {
    const page = await openStudio(rig, '?page=master');
    assert.deepEqual(await visibleStage(page), ['upload-stage']);
    assert.equal(await page.textContent('.upload-caption'), 'Audio stays on this device \u00b7 Up to 100 MiB / 20 min');
    // 12.6 s reads 0:13, here as in the player.
    await dropTrack(page, { seconds: 12.6, name: 'Song.wav' });
    assert.match(await page.textContent('#source-meta'), /^0:13 · Stereo · Ready to master$/);
    await page.click('#continue-flow');
    assert.equal(await step(page), 'settings');
    await page.click('label.style-option:has(input[value="Punchy"])');
    await page.click('label.target-choice:has(input[value="-11"])');
    await page.fill('#width-setting', '80');
    const settings = await page.evaluate(() => Object.assign({}, KestruneSession.settings));
    assert.deepEqual(settings, { style: 'Punchy', target: -11, width: 80, low: 50, clarity: 50 });
    assert.equal(await page.textContent('#width-value'), '80%');
    assert.equal(await page.evaluate(() => document.getElementById('tune-summary').dataset.touched), 'true');

    await page.click('#start-mastering');
    assert.equal(await step(page), 'processing');
    assert.equal(await page.evaluate(() => document.body.dataset.mode), 'active');
    await finishDemoRun(page);
    assert.equal(await step(page), 'results');
    const r = await page.evaluate(() => ({
      kind: KestruneSession.results.master && KestruneSession.results.master.kind,
      rev: KestruneSession.results.master.sourceRevision === KestruneSession.revision,
      settings: KestruneSession.results.master.settings,
      ab: !document.getElementById('compare-controls').hidden,
      master: KestruneAudio.getState().sources.master.loaded,
      mode: document.body.dataset.mode,
      error: document.getElementById('studio-error').textContent
    }));
    assert.deepEqual(r, { kind: 'master', rev: true, settings, ab: true, master: true, mode: 'master', error: '' });
    assert.equal(page.lastError, undefined);
    await page.close();
  });

  await t.test('a double start gives one run; cancel returns to settings quietly', CASE, async () => {
    const page = await openStudio(rig, '?page=master');
    await dropTrack(page, { seconds: 6 });
    await page.click('#continue-flow');
    const calls = await page.evaluate(() => {
      let n = 0;
      const real = KestruneService.process;
      // Count the service calls without changing what they do.
      window.countCalls = () => n;
      window.KestruneService = Object.assign({}, KestruneService, { process: (a) => { n++; return real(a); } });
      return n;
    });
    assert.equal(calls, 0);
    // The journey read the service when it was built; a new journey reads the counting one.
    await page.evaluate(() => { studio.dispose(); return studio.start(); });
    await page.evaluate(() => journey.getState().step).then((s) => assert.equal(s, 'upload'));
    await page.click('#continue-flow');
    await page.evaluate(() => { document.getElementById('start-mastering').click(); document.getElementById('start-mastering').click(); journey.start(); });
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => countCalls()), 1);
    await page.click('#cancel-flow');
    await page.clock.runFor(1000);
    assert.equal(await step(page), 'settings');
    assert.equal(await page.textContent('#studio-error'), '');
    assert.deepEqual(await page.evaluate(() => studio.reports.slice()), []);
    assert.equal(await page.evaluate(() => KestruneProcessing.getState().active), false);
    await page.close();
  });

  await t.test('a new track during a run ends the old run silently', CASE, async () => {
    const page = await openStudio(rig, '?page=master');
    await dropTrack(page, { seconds: 6, name: 'First.wav' });
    await page.click('#continue-flow');
    await page.click('#start-mastering');
    await page.clock.runFor(2000);
    assert.equal(await step(page), 'processing');
    await dropTrack(page, { seconds: 7, name: 'Second.wav' });
    await page.clock.runFor(40000);
    assert.equal(await step(page), 'upload');
    assert.equal(await page.textContent('#upload-title'), 'Track received');
    assert.deepEqual(await page.evaluate(() => [studio.reports.length, KestruneSession.results.master, document.getElementById('studio-error').textContent]), [0, null, '']);
    await page.close();
  });

  await t.test('analysis: drop, processing, its report', CASE, async () => {
    const page = await openStudio(rig, '?page=analyze');
    await dropTrack(page, { seconds: 8 });
    assert.equal(await page.evaluate(() => document.getElementById('analyze-first').hidden), true);
    await page.click('#continue-flow');
    assert.equal(await step(page), 'processing');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#processing-stage [data-check]').length), 6);
    await finishDemoRun(page);
    assert.equal(await step(page), 'results');
    assert.equal(await page.evaluate(() => document.body.dataset.mode), 'original');
    assert.ok(await page.evaluate(() => document.getElementById('result-stage').textContent.length > 0));
    assert.equal(await page.evaluate(() => document.getElementById('compare-master').hidden), true);
    await page.close();
  });

  await t.test('file names and service errors reach the page as text', CASE, async () => {
    const hostile = '<img src=x onerror="window.hostileRan=1">.wav';
    const planted = (page) => page.evaluate(() => ({
      elements: document.querySelectorAll('img[src="x"], #hostile-b').length,
      ran: window.hostileRan === 1
    }));
    for (const kind of ['master', 'analyze']) {
      const page = await openStudio(rig, `?page=${kind}`);
      await dropTrack(page, { seconds: 5, name: hostile });
      await page.click('#continue-flow');
      if (kind === 'master') {
        assert.equal(await page.textContent('#settings-file-name'), hostile);
        await page.click('#start-mastering');
      }
      await finishDemoRun(page);
      assert.equal(await step(page), 'results');
      assert.deepEqual(await planted(page), { elements: 0, ran: false });
      await page.close();
    }
    const page = await openStudio(rig, '?page=master&hostile=1');
    await dropTrack(page, { seconds: 5, name: hostile });
    await page.click('#continue-flow');
    await page.click('#start-mastering');
    await page.waitForFunction(() => document.body.dataset.step === 'settings');
    assert.equal(await page.textContent('#studio-error'), '<img src=x onerror="window.hostileRan=1"><b id="hostile-b">bold</b> failed');
    assert.deepEqual(await planted(page), { elements: 0, ran: false });
    assert.equal(await page.evaluate(() => document.body.dataset.mode), 'idle');
    await page.close();
  });

  await t.test('a live service: progress held below the end, and previews that do not fit', CASE, async () => {
    const page = await openStudio(rig, '?page=master&scripted=1');
    await dropTrack(page, { seconds: 8 });
    await page.click('#continue-flow');
    // Progress past the end is held at 0.99 until the answer arrives.
    await page.evaluate(() => {
      window.scriptedProcess = (args) => new Promise((resolve, reject) => {
        args.onProgress({ progress: 7, eta: 3, phase: 'Uploading <b>now</b>' });
        window.finishRun = resolve;
        args.signal.addEventListener('abort', () => reject(new DOMException('Operation cancelled', 'AbortError')));
      });
    });
    await page.click('#start-mastering');
    await page.waitForFunction(() => document.getElementById('job-phase').textContent === 'Uploading <b>now</b>');
    await page.clock.runFor(60000);
    assert.deepEqual(await page.evaluate(() => [document.body.dataset.step, KestruneProcessing.getState().progress <= 0.99,
      document.querySelectorAll('#processing-stage b:not([class])').length === document.querySelectorAll('#processing-stage .pm-label b').length]),
    ['processing', true, true]);
    await page.click('#cancel-flow');

    const cases = [
      ['a 41 s preview', { sourceStart: 0, duration: 41, sourceDuration: 8 }, 8, 'The master preview is not available yet. Try again.'],
      ['a preview past the track', { sourceStart: 4, duration: 5, sourceDuration: 8 }, 5, 'The master preview is not available yet. Try again.'],
      ['a clip longer than stated', { sourceStart: 0, duration: 5, sourceDuration: 8 }, 6, 'The master preview must be a short audio clip.']
    ];
    for (const [name, preview, clipSeconds, message] of cases) {
      await page.evaluate(([pv, secs]) => {
        window.scriptedProcess = async () => ({ id: 'm-' + secs, kind: 'master', demo: false, name: 'x.wav', settings: {},
          preview: Object.assign({ audio: testWav({ seconds: secs }), cueTime: 0, method: 'energy' }, pv) });
      }, [preview, clipSeconds]);
      await page.click('#start-mastering');
      await page.waitForFunction(() => document.body.dataset.step === 'settings');
      assert.equal(await page.textContent('#studio-error'), message, name);
      assert.equal(await page.evaluate(() => [KestruneAudio.getState().sources.master.loaded, document.body.dataset.mode].join()), 'false,idle', name);
    }
    await page.close();
  });

  await t.test('the journey\'s own checklist for an unknown process view', CASE, async () => {
    const page = await openStudio(rig, '?page=analyze&process=none');
    await dropTrack(page, { seconds: 5 });
    await page.click('#continue-flow');
    await page.clock.runFor(9000);
    const list = await page.evaluate(() => ({
      rows: [...document.querySelectorAll('.job-checklist [data-check]')].map((r) => r.dataset.state),
      hint: document.querySelector('.job-bottom').textContent,
      bar: document.querySelector('.job-rail').getAttribute('aria-label'),
      pct: Number(document.getElementById('job-percent').textContent.replace('%', ''))
    }));
    assert.equal(list.rows.length, 6);
    assert.equal(list.rows[0], 'done');
    assert.ok(list.rows.includes('active'));
    assert.equal(list.hint, 'Engine demo \u00b7 about 36 secondsCancel');
    assert.equal(list.bar, 'Analysis progress');
    assert.ok(list.pct > 0 && list.pct < 100, String(list.pct));
    await page.close();
  });

  await t.test('the empty master result and the settings step from the address', CASE, async () => {
    const page = await openStudio(rig, '?page=master&step=results');
    assert.equal(await step(page), 'results');
    assert.equal(await page.evaluate(() => document.getElementById('compare-controls').hidden), true);
    await page.click('#empty-start');
    assert.equal(await step(page), 'upload');
    await page.close();

    const again = await openStudio(rig, '?page=master&step=settings');
    assert.equal(await step(again), 'upload');
    await dropTrack(again, { seconds: 4 });
    await again.evaluate(() => { studio.dispose(); return studio.start(); });
    assert.equal(await step(again), 'settings');
    await again.close();
  });

  // The main issue's "See the fix" in each report view, by mouse and by keys;
  // the mouse target is what a person points at in that view.
  const VIEWS = [['classic', '[aria-controls="insight-detail-0"]'], ['orbit', '[aria-controls="insight-detail-0"] .rv-open-closed'],
    ['rack', '[aria-controls="insight-detail-0"] .rv-issue-title']];
  for (const [view, target] of VIEWS) {
    await t.test(`${view} report: the main issue opens by mouse and keys; Escape and an outside click close it`, CASE, async () => {
      const { analysisResult } = require('./studio-data');
      const page = await openStudio(rig, `?page=analyze&report=${view}`);
      await page.evaluate((r) => { studio.seed('analyze', r); return studio.open('analyze'); }, analysisResult());
      assert.equal(await step(page), 'results');
      const toggle = page.locator('[aria-controls="insight-detail-0"]');
      const shown = () => page.evaluate(() => {
        const b = document.querySelector('[aria-controls="insight-detail-0"]');
        const p = document.getElementById('insight-detail-0');
        return [b.getAttribute('aria-expanded'), !p.inert && p.checkVisibility() && p.getBoundingClientRect().height > 0];
      });
      const OPEN = ['true', true];
      const CLOSED = ['false', false];

      await page.click(target);
      assert.deepEqual(await shown(), OPEN, 'mouse opens');
      await page.click('#insight-detail-0 .rv-try, #insight-detail-0 .insight-advice');
      assert.deepEqual(await shown(), OPEN, 'a click inside the card keeps it open');
      await page.mouse.click(5, 5);
      assert.deepEqual(await shown(), CLOSED, 'an outside click closes');

      await toggle.focus();
      await page.keyboard.press('Enter');
      assert.deepEqual(await shown(), OPEN, 'Enter opens');
      await page.evaluate(() => {
        const p = document.getElementById('insight-detail-0');
        p.tabIndex = -1;
        p.focus();
      });
      await page.keyboard.press('Escape');
      assert.deepEqual(await shown(), CLOSED, 'Escape closes');
      assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('[aria-controls="insight-detail-0"]')), true,
        'the focus is back on the toggle');
      await page.keyboard.press('Space');
      assert.deepEqual(await shown(), OPEN, 'Space opens');
      await page.keyboard.press('Space');
      assert.deepEqual(await shown(), CLOSED, 'Space closes');
      assert.equal(page.lastError, undefined);
      await page.close();
    });
  }

  await t.test('reduced motion leaves no running animation', CASE, async () => {
    const page = await rig.context.newPage();
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.clock.install();
    await page.goto(`${rig.base}/index.html?page=master`);
    await page.evaluate(() => studio.start());
    const running = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName || a.transitionProperty || 'animation'));
    await dropTrack(page, { seconds: 5 });
    assert.deepEqual(await running(), []);
    await page.click('#continue-flow');
    assert.deepEqual(await running(), []);
    await page.click('#start-mastering');
    await page.clock.runFor(3000);
    assert.deepEqual(await running(), []);
    await finishDemoRun(page);
    assert.equal(await step(page), 'results');
    assert.deepEqual(await running(), []);
    await page.close();
  });

  await t.test('keyboard: every flow control is reachable and works with keys', CASE, async () => {
    const page = await openStudio(rig, '?page=master');
    await dropTrack(page, { seconds: 5 });
    await page.focus('#continue-flow');
    await page.keyboard.press('Enter');
    assert.equal(await step(page), 'settings');
    await page.focus('#clarity-setting');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => KestruneSession.settings.clarity), 51);
    await page.focus('input[name="master-style"][value="Warm"]');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => KestruneSession.settings.style), 'Punchy');
    await page.focus('[data-guide="character"]');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.getElementById('guide-dialog').open), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('guide-dialog').open), false);
    await page.close();
  });

  await t.test('dragging on a slider sets values at every move and one change at release', CASE, async () => {
    const page = await openStudio(rig, '?page=master');
    await dropTrack(page, { seconds: 4 });
    await page.click('#continue-flow');
    await page.evaluate(() => {
      window.sliderEvents = [];
      const s = document.getElementById('low-setting');
      s.addEventListener('input', () => sliderEvents.push('input:' + s.value));
      s.addEventListener('change', () => sliderEvents.push('change:' + s.value));
    });
    await page.locator('#low-setting').scrollIntoViewIfNeeded();
    const box = await page.locator('#low-setting').boundingBox();
    await page.mouse.move(box.x + box.width * 0.1, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width * 0.9, box.y + box.height / 2);
    await page.mouse.up();
    const ev = await page.evaluate(() => sliderEvents);
    const inputs = ev.filter((e) => e.startsWith('input'));
    assert.equal(inputs.length, 3, ev.join());
    assert.deepEqual(ev.slice(-1), [inputs[2].replace('input', 'change')]);
    assert.ok(Number(inputs[0].split(':')[1]) < 20 && Number(inputs[2].split(':')[1]) > 80, ev.join());
    assert.equal(await page.evaluate(() => KestruneSession.settings.low), Number(inputs[2].split(':')[1]));
    assert.equal(await page.textContent('#low-value'), inputs[2].split(':')[1] + '%');
    await page.close();
  });
});


test('the page and the stand-in service agree on the preview window', async (t) => {
  timeCases(t);
  const started = await startService(t);
  if (!started) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }
  const service = started.base;
  const rig = await setup(t, { page: 'journey-fixture.html' });
  const page = await rig.context.newPage();
  page.on('pageerror', (e) => { page.lastError = e; });
  await page.goto(`${rig.base}/index.html?page=master&live=${encodeURIComponent(service)}`);
  await page.evaluate(() => studio.start());
  assert.equal(await page.textContent('.upload-caption'), 'Up to 100 MiB / 20 min');

  // A 20-minute track is mono at a low rate so it stays under the size limit.
  const tracks = [
    { seconds: 30, expect: { start: 0, duration: 30 } },
    { seconds: 60, expect: { start: 30, duration: 30 } },
    { seconds: 120, expect: { start: 60, duration: 30 } },
    { seconds: 1200, channels: 1, sampleRate: 16000, expect: { start: 60, duration: 30 } }
  ];
  for (const track of tracks) {
    await t.test(`${track.seconds} s`, CASE, async () => {
      const loaded = await page.evaluate((o) => studio.loadFile(testWav(o), 'original'), { seconds: track.seconds, channels: track.channels, sampleRate: track.sampleRate, name: `Track ${track.seconds}.wav` });
      assert.equal(loaded, true);
      await page.evaluate(() => { window.lastServiceWindow = null; });
      await page.click('#continue-flow');
      await page.click('#start-mastering');
      await page.waitForFunction(() => document.body.dataset.step !== 'processing', null, { polling: 250 });
      const got = await page.evaluate(() => ({
        step: document.body.dataset.step,
        error: document.getElementById('studio-error').textContent,
        service: window.lastServiceWindow,
        preview: (({ sourceStart, duration }) => ({ start: sourceStart, duration }))(KestruneSession.results.master ? KestruneSession.results.master.preview : {}),
        master: KestruneAudio.getState().sources.master.duration
      }));
      assert.deepEqual({ step: got.step, error: got.error }, { step: 'results', error: '' });
      assert.deepEqual(got.service, track.expect);
      assert.deepEqual(got.preview, track.expect);
      assert.ok(Math.abs(got.master - track.expect.duration) <= 0.1, String(got.master));
    });
  }
  assert.equal(page.lastError, undefined);
});
