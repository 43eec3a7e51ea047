'use strict';
// The page controller in Chromium: routes, history, links, the 404 page, the
// studio stage's loading, transport, scrubbing and tear-down. The disc engine
// and the studio journey are stand-ins (stage-stubs.js); the audio engine,
// the waveform view and the content pages are the real ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { setup, timeTest } = require('./rig');
const { pcmWav } = require('./pcm-wav');

const ROUTES = [
  ['home', '/', 'Intelligent mastering engine'],
  ['analyze', '/analyze', 'Analyze your mix'],
  ['master', '/master', 'Master your track'],
  ['how-it-works', '/how-it-works', 'Why Kestrune'],
  ['pricing', '/pricing', 'Pricing'],
  ['contact', '/contact', 'Contact'],
  ['about', '/about', 'About Kestrune'],
  ['blog', '/blog', 'Blog'],
  ['privacy', '/privacy', 'Privacy Policy'],
  ['terms', '/terms', 'Terms of Service']
];

function serveFile(file, type) {
  return (req, res) => { res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }); res.end(fs.readFileSync(path.join(__dirname, file))); };
}

async function stage(t, { realJourney = false } = {}) {
  const html = serveFile('router-fixture.html', 'text/html');
  const stubs = (realJourney ? 'window.realJourney = true;\n' : '') + fs.readFileSync(path.join(__dirname, 'stage-stubs.js'), 'utf8');
  const handlers = {
    'stage-probe.js': serveFile('stage-probe.js', 'text/javascript'),
    'stage-stubs.js': (req, res) => { res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' }); res.end(stubs); }
  };
  for (const p of ['', 'master', 'master/', 'analyze', 'pricing', 'how-it-works', 'nowhere']) handlers[p] = html;
  const rig = await setup(t, { handlers });
  const open = async (address = '/') => {
    const page = await rig.context.newPage();
    await page.setViewportSize({ width: 1200, height: 900 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.errors = errors;
    await page.goto(rig.base + address);
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    await page.evaluate(() => {
      window.routeEvents = [];
      document.addEventListener('kestrune:route', (e) => window.routeEvents.push(e.detail));
    });
    return page;
  };
  return { ...rig, open };
}

// Clicks a link and waits for the route event it causes.
async function follow(page, href, options) {
  const done = page.evaluate(() => new Promise((r) => document.addEventListener('kestrune:route', (e) => r(e.detail), { once: true })));
  await page.evaluate(({ href, options }) => {
    const a = document.createElement('a');
    a.href = href; a.textContent = 'go';
    document.body.appendChild(a);
    a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...(options || {}) }));
    a.remove();
  }, { href, options });
  return done;
}

test('router in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await stage(t);

  await t.test('every route: title, blocks, header mark and event; content pages are visible', async () => {
    const page = await rig.open('/');
    const rows = [];
    for (const [key, address, title] of ROUTES) {
      const detail = await follow(page, address);
      const row = await page.evaluate(async () => {
        const first = document.querySelector('#page-content [data-reveal], #page-content [data-rise]');
        let opacity = null;
        if (first) {
          // Blocks come in as they scroll into view: wait for this one to be shown.
          if (!first.hasAttribute('data-shown')) {
            await new Promise((r) => {
              const mo = new MutationObserver(() => { if (first.hasAttribute('data-shown')) { mo.disconnect(); r(); } });
              mo.observe(first, { attributes: true });
            });
          }
          await Promise.all(first.getAnimations().map((a) => a.finished));
          opacity = getComputedStyle(first).opacity;
        }
        const marked = [...document.querySelectorAll('.header a[aria-current="page"]')].map((a) => a.getAttribute('href'));
        return {
          title: document.title, page: document.body.dataset.page, path: location.pathname,
          stage: !document.getElementById('experience').hidden, hero: !document.getElementById('hero-copy').hidden,
          studio: !document.getElementById('studio-panel').hidden, content: document.getElementById('page-content').textContent.trim().length > 0,
          opacity, marked, journeys: stubJourney.created.filter((j) => !j.disposed).length
        };
      });
      rows.push([key, row]);
      assert.deepEqual(detail, { page: key, path: address }, key);
      assert.equal(row.title, 'Kestrune | ' + title, key);
      assert.equal(row.page, key);
      assert.equal(row.path, address);
      assert.equal(row.stage, ['home', 'analyze', 'master'].includes(key), key + ' stage');
      assert.equal(row.hero, key === 'home', key + ' hero');
      assert.equal(row.studio, key === 'analyze' || key === 'master', key + ' studio');
      assert.equal(row.journeys, row.studio ? 1 : 0, key + ' journeys');
      assert.deepEqual(row.marked, ['/analyze', '/master', '/how-it-works', '/pricing', '/about', '/blog', '/contact', '/'].includes(address) ? [address] : [], key + ' mark');
      if (!row.studio) {
        assert.ok(row.content, key + ' content');
        assert.equal(row.opacity, '1', key + ' content is shown');
      }
    }
    // Only the analyze route hands the disc its radial renderer (when loaded).
    const dispose = await page.evaluate(() => stubJourney.created.map((j) => j.disposed));
    assert.deepEqual(dispose, [true, true]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  await t.test('back and forward route without pushing', async () => {
    const page = await rig.open('/');
    await follow(page, '/pricing');
    await follow(page, '/master');
    const length = await page.evaluate(() => history.length);
    let ev = page.evaluate(() => new Promise((r) => document.addEventListener('kestrune:route', (e) => r(e.detail), { once: true })));
    await page.goBack({ waitUntil: 'commit' });
    assert.deepEqual(await ev, { page: 'pricing', path: '/pricing' });
    ev = page.evaluate(() => new Promise((r) => document.addEventListener('kestrune:route', (e) => r(e.detail), { once: true })));
    await page.goForward({ waitUntil: 'commit' });
    assert.deepEqual(await ev, { page: 'master', path: '/master' });
    assert.equal(await page.evaluate(() => history.length), length);
    assert.equal(await page.evaluate(() => document.title), 'Kestrune | Master your track');
    await page.close();
  });

  await t.test('addresses and links: trailing slash, query, fragments, modifiers, strangers', async () => {
    const page = await rig.open('/');
    assert.deepEqual(await follow(page, '/master/'), { page: 'master', path: '/master' });
    assert.equal(await page.evaluate(() => location.pathname), '/master');
    assert.deepEqual(await follow(page, '/pricing?ref=mail&x=1'), { page: 'pricing', path: '/pricing?ref=mail&x=1' });
    assert.equal(await page.evaluate(() => location.search), '?ref=mail&x=1');
    // Links the router leaves to the browser: the default is not prevented.
    const left = await page.evaluate(() => {
      const out = [];
      window.addEventListener('click', (e) => { out.push(e.defaultPrevented); e.preventDefault(); });
      const cases = [['/about#team', {}], ['/about', { ctrlKey: true }], ['/about', { shiftKey: true }], ['/nowhere', {}],
        ['https://example.com/master', {}], ['/about', { target: '_blank' }], ['/about', { download: '' }]];
      for (const [href, o] of cases) {
        const a = document.createElement('a');
        a.href = href;
        if (o.target) a.target = o.target;
        if (o.download !== undefined) a.setAttribute('download', o.download);
        document.body.appendChild(a);
        a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey: !!o.ctrlKey, shiftKey: !!o.shiftKey }));
        a.remove();
      }
      return { out, events: routeEvents.length, page: document.body.dataset.page };
    });
    assert.deepEqual(left.out, [false, false, false, false, false, false, false]);
    assert.equal(left.page, 'pricing');
    await page.close();
  });

  await t.test('a 404 at start; the menu closes on a route change', async () => {
    const page = await rig.open('/nowhere');
    const nf = await page.evaluate(() => ({
      title: document.title, page: document.body.dataset.page, hero: document.getElementById('hero-copy').hidden,
      stage: document.getElementById('experience').hidden,
      text: document.getElementById('page-content').textContent,
      links: [...document.querySelectorAll('#page-content a')].map((a) => [a.textContent, a.getAttribute('href')])
    }));
    assert.equal(nf.title, 'Kestrune | Page not found');
    assert.equal(nf.page, 'home');
    assert.equal(nf.hero, true);
    assert.equal(nf.stage, false);
    assert.match(nf.text, /404Page not found\.That address does not exist on Kestrune\. The music, however, is still here\./);
    assert.deepEqual(nf.links, [['Start mastering \u2197', '/master'], ['Back to the start \u2197', '/']]);
    // The toggle shows on narrow screens only; a click is a click.
    await page.evaluate(() => document.getElementById('menu-toggle').click());
    assert.equal(await page.evaluate(() => document.querySelector('.header').classList.contains('open')), true);
    assert.equal(await page.getAttribute('#menu-toggle', 'aria-label'), 'Close navigation');
    assert.deepEqual(await follow(page, '/master'), { page: 'master', path: '/master' });
    assert.equal(await page.evaluate(() => document.querySelector('.header').classList.contains('open')), false);
    assert.equal(await page.getAttribute('#menu-toggle', 'aria-expanded'), 'false');
    await page.close();
  });

  await t.test('a newer route change wins: only it dispatches the event', async () => {
    const page = await rig.open('/');
    const result = await page.evaluate(async () => {
      let release;
      stubJourney.holdInit = new Promise((r) => { release = r; });
      const clickTo = (href) => {
        const a = document.createElement('a'); a.href = href; document.body.appendChild(a); a.click(); a.remove();
      };
      clickTo('/master');
      await Promise.resolve();
      stubJourney.holdInit = null;
      const second = new Promise((r) => document.addEventListener('kestrune:route', (e) => r(e.detail), { once: true }));
      clickTo('/pricing');
      const detail = await second;
      release();
      // Let the held first change run to its end.
      await new Promise((r) => setTimeout(r, 0));
      await Promise.resolve();
      return { detail, events: routeEvents.map((e) => e.page), page: document.body.dataset.page, title: document.title };
    });
    assert.deepEqual(result.detail, { page: 'pricing', path: '/pricing' });
    assert.deepEqual(result.events, ['pricing']);
    assert.equal(result.page, 'pricing');
    assert.equal(result.title, 'Kestrune | Pricing');
    await page.close();
  });

  // The first route's start may wait (the journey reads the saved session);
  // a click on a link meanwhile must win, not end on the 404 page.
  await t.test('a click while the first route still starts ends on the clicked page', async () => {
    const page = await rig.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript(() => { window.holdFirstInit = new Promise((r) => { window.releaseFirstInit = r; }); });
    await page.goto(rig.base + '/master');
    await page.waitForFunction(() => window.stubJourney && stubJourney.created.length === 1 && stubJourney.created[0].calls.length === 1);
    const routed = page.evaluate(() => new Promise((r) => document.addEventListener('kestrune:route', (e) => r(e.detail), { once: true })));
    await page.evaluate(() => document.querySelector('#site-nav a[href="/pricing"]').click());
    assert.deepEqual(await routed, { page: 'pricing', path: '/pricing' });
    await page.evaluate(() => releaseFirstInit());
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    const out = await page.evaluate(() => ({
      title: document.title, page: document.body.dataset.page, path: location.pathname,
      notFound: !!document.querySelector('#page-content .not-found'), stage: document.getElementById('experience').hidden
    }));
    assert.deepEqual(out, { title: 'Kestrune | Pricing', page: 'pricing', path: '/pricing', notFound: false, stage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  await t.test('query switches at start; the analyze route hands the disc its radial renderer', async () => {
    const page = await rig.open('/analyze?halv=1&gpu=1&motion=reduce');
    const out = await page.evaluate(async () => {
      const e = stubEngine.instances[0];
      const analyze = e.analysisRenderer === (window.KestruneRadialAnalysis || null);
      stubJourney.created.at(-1).options.navigate('/master');
      await new Promise((r) => document.addEventListener('kestrune:route', r, { once: true }));
      return {
        halv: [window.KestruneGrooveHalfRate, window.KestruneFilamentHalfRate], gpu: stubEngine.calls.filter((c) => c[0] === 'setGpuDisc'),
        reduced: e.options.reducedMotion, running: e.running, motionDisabled: document.getElementById('motion').disabled,
        analyze, master: e.analysisRenderer, options: { mode: e.options.mode, autoplay: e.options.autoplay, transitionVariant: e.options.transitionVariant, maxFPS: e.options.maxFPS },
        search: location.search
      };
    });
    assert.deepEqual(out.halv, [true, true]);
    assert.deepEqual(out.gpu, [['setGpuDisc', true]]);
    assert.deepEqual([out.reduced, out.running, out.motionDisabled], [true, false, true]);
    assert.deepEqual([out.analyze, out.master], [true, null]);
    assert.deepEqual(out.options, { mode: 'idle', autoplay: false, transitionVariant: 'portal', maxFPS: 60 });
    const plain = await rig.open('/');
    assert.deepEqual(await plain.evaluate(() => [window.KestruneGrooveHalfRate, stubEngine.calls.filter((c) => c[0] === 'setGpuDisc').length, stubEngine.instances[0].running]), [undefined, 0, true]);
    await plain.close();
    await page.close();
  });

  await t.test('page tools answer the state and navigate', async () => {
    const page = await rig.open('/master');
    const out = await page.evaluate(async () => {
      const get = pageTools.get('get_kestrune_state'), nav = pageTools.get('navigate_kestrune');
      const state = await get.execute({});
      const errors = [];
      for (const [tool, args] of [[get, { page: 'home' }], [nav, { page: 'checkout' }], [nav, { page: 'home', extra: 1 }], [nav, {}]]) {
        try { await tool.execute(args); errors.push('no error'); } catch (e) { errors.push(e.message); }
      }
      const moved = await nav.execute({ page: 'pricing' });
      return { state, errors, moved: moved.page, title: document.title };
    });
    assert.equal(out.state.page, 'master');
    assert.equal(out.state.mode, 'idle');
    assert.equal(out.state.scope, 'Design preview. No mastering or payment service connected.');
    assert.deepEqual(out.state.loaded, { original: false, master: false });
    assert.deepEqual(out.errors, ['No parameters expected.', 'Choose a supported Kestrune page.', 'Choose a supported Kestrune page.', 'Choose a supported Kestrune page.']);
    assert.equal(out.moved, 'pricing');
    assert.equal(out.title, 'Kestrune | Pricing');
    await page.close();
  });
});

test('studio stage in Chromium', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await stage(t);

  await t.test('loading files: what is accepted, what is refused, a newer load wins', async () => {
    const page = await rig.open('/master');
    const out = await page.evaluate(async () => {
      const o = stubJourney.created.at(-1).options;
      const toast = () => document.getElementById('toast').textContent;
      const refused = [];
      for (const f of [
        { name: 'notes.txt', type: 'text/plain', size: 10 },
        { name: 'big.wav', type: 'audio/wav', size: 104857601 },
        { name: 'n1.wav', type: 'audio/wav', size: 133000000 },
        { name: 'long.wav', type: 'audio/wav', size: 1610612736 }
      ]) {
        const ok = await o.loadFile(f, 'original');
        refused.push([ok, toast(), document.getElementById('studio-error').textContent]);
      }
      // Accepted without being read: the load is held and then voided.
      const accepted = [];
      for (const f of [new File(['x'], 'LOUD.OPUS', { type: '' }), new File(['x'], 'mix.bin', { type: 'AUDIO/X-Custom' }),
        new File(['x'], 'take.WAVE', { type: '' })]) {
        audioLoads.calls.length = 0;
        let release; audioLoads.gate = new Promise((r) => { release = r; });
        const p = o.loadFile(f, 'original');
        accepted.push([f.name, audioLoads.calls.length, o.isLoading(), document.getElementById('original-name') ? null : null]);
        o.clearFile();
        release();
        accepted[accepted.length - 1].push(await p);
      }
      // Two originals: the first is still being read when the second comes.
      const first = testWav({ seconds: 1.5, name: 'first.wav' }), second = testWav({ seconds: 2, name: 'second.wav' });
      let releaseFirst; audioLoads.gate = new Promise((r) => { releaseFirst = r; });
      const p1 = o.loadFile(first, 'original');
      const reading = o.isLoading();
      const p2 = o.loadFile(second, 'original');
      const r2 = await p2;
      releaseFirst();
      const r1 = await p1;
      const a = KestruneAudio.getState();
      const j = stubJourney.created.at(-1);
      return {
        refused, accepted, reading, r1, r2, sessionFile: KestruneSession.file && KestruneSession.file.name,
        selectedName: a.sources.original.name, loading: o.isLoading(),
        fileLoaded: j.calls.filter((c) => c[0] === 'fileLoaded'),
        trackName: document.getElementById('track-name').textContent,
        label: document.getElementById('track').getAttribute('aria-label'),
        source: document.getElementById('track').dataset.waveSource,
        hasWaveform: true
      };
    });
    assert.deepEqual(out.refused, [
      [false, '', 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.'],
      [false, '', '\u201cbig.wav\u201d is 100.1 MiB; choose an audio file up to 100 MiB.'],
      [false, '', '\u201cn1.wav\u201d is 126.9 MiB; choose an audio file up to 100 MiB.'],
      [false, '', '\u201clong.wav\u201d is 1.5 GiB; choose an audio file up to 100 MiB.']
    ]);
    assert.deepEqual(out.accepted, [['LOUD.OPUS', 1, true, null, false], ['mix.bin', 1, true, null, false], ['take.WAVE', 1, true, null, false]]);
    assert.equal(out.reading, true);
    assert.deepEqual([out.r1, out.r2], [false, true]);
    assert.equal(out.sessionFile, 'second.wav');
    assert.equal(out.selectedName, 'second.wav');
    assert.equal(out.loading, false);
    assert.deepEqual(out.fileLoaded, [['fileLoaded', 'original']]);
    assert.equal(out.trackName, 'second.wav');
    assert.equal(out.label, 'Real waveform of second.wav');
    assert.equal(out.source, 'original');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  await t.test('modes, transport and keys; scrubbing only on the results step', async () => {
    const page = await rig.open('/master');
    const out = await page.evaluate(async () => {
      const o = stubJourney.created.at(-1).options;
      await o.loadFile(testWav({ seconds: 12, name: 'song.wav' }), 'original');
      // 12.6 s: the length reads 0:13 in the player as everywhere on the page.
      await o.loadFile(testWav({ seconds: 12.6, name: 'song-master.wav' }), 'master');
      const look = () => ({
        mode: document.body.dataset.mode, state: document.getElementById('brain-state').textContent,
        caption: document.getElementById('brain-caption').textContent, wave: document.getElementById('wave-mode').textContent,
        transport: !document.getElementById('transport').hidden, line: !document.getElementById('processing-line').hidden,
        play: !document.getElementById('audio-play').disabled, label: document.getElementById('audio-play').getAttribute('aria-label')
      });
      const modes = {};
      for (const m of ['active', 'original', 'master', 'idle']) { await o.setMode(m); modes[m] = look(); }
      await o.setMode('original');
      const seek = document.getElementById('seek');
      const keys = [];
      for (const key of ['End', 'Home', 'ArrowRight', 'ArrowUp', 'ArrowLeft', 'ArrowDown', 'ArrowDown']) {
        seek.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
        keys.push([key, Math.round(KestruneAudio.getState().currentTime * 10) / 10, seek.value]);
      }
      const time = document.getElementById('time').textContent;
      await o.setMode('master');
      const masterTime = document.getElementById('time').textContent;
      await o.setMode('original');
      return { modes, keys, time, masterTime, transportParent: document.getElementById('transport').parentNode.id };
    });
    assert.deepEqual(out.modes.active, { mode: 'active', state: '02 / MASTERING', caption: 'Every detail gets full attention.', wave: '/ MASTERING', transport: false, line: true, play: false, label: 'Play original' });
    assert.deepEqual(out.modes.original, { mode: 'original', state: '03 / ORIGINAL', caption: 'Your track\u2019s original expression.', wave: '/ ORIGINAL', transport: true, line: false, play: true, label: 'Play original' });
    assert.deepEqual(out.modes.master, { mode: 'master', state: '04 / MASTER', caption: 'Depth. Presence. Your music, fully alive.', wave: '/ MASTER', transport: true, line: false, play: true, label: 'Play master' });
    // Standby pauses but keeps the selected take.
    assert.deepEqual(out.modes.idle, { mode: 'idle', state: '01 / STANDBY', caption: 'Ready for your next track.', wave: '/ IDLE', transport: false, line: false, play: false, label: 'Play master' });
    assert.deepEqual(out.keys, [['End', 12, '1000'], ['Home', 0, '0'], ['ArrowRight', 5, '417'], ['ArrowUp', 10, '833'],
      ['ArrowLeft', 5, '417'], ['ArrowDown', 0, '0'], ['ArrowDown', 0, '0']]);
    assert.equal(out.transportParent, 'track-stage');
    assert.deepEqual([out.time, out.masterTime], ['0:00 / 0:12', '0:00 / 0:13']);

    // Play and pause from the button.
    await page.evaluate(() => document.getElementById('audio-play').click());
    await page.waitForFunction(() => document.body.dataset.playing === 'true');
    assert.equal(await page.getAttribute('#audio-play', 'aria-label'), 'Pause playback');
    assert.deepEqual(await page.evaluate(() => stubEngine.calls.filter((c) => c[0] === 'activatePlayback').length), 1);
    await page.evaluate(() => document.getElementById('audio-play').click());
    await page.waitForFunction(() => document.body.dataset.playing === 'false');

    // Scrubbing: nothing on the upload step; on the results step in master mode it seeks.
    const box = await page.evaluate(async () => {
      await stubJourney.created.at(-1).options.setMode('master');
      document.getElementById('track-stage').hidden = false;
      KestruneAudio.seek(0);
      const r = document.getElementById('track').getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const inset = Math.max(10, 0.016 * box.w);
    const at = box.x + inset + 0.75 * (box.w - 2 * inset);
    await page.mouse.move(at, box.y + box.h / 2);
    await page.mouse.down(); await page.mouse.up();
    assert.equal(await page.evaluate(() => KestruneAudio.getState().currentTime), 0, 'upload step: no seek');
    await page.evaluate(() => document.body.setAttribute('data-step', 'results'));
    await page.mouse.down();
    assert.equal(await page.evaluate(() => document.getElementById('track-stage').dataset.scrubbing), 'true');
    await page.mouse.move(box.x + inset + 0.5 * (box.w - 2 * inset), box.y + box.h / 2, { steps: 2 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const mid = await page.evaluate(() => KestruneAudio.getState().currentTime);
    await page.mouse.up();
    const end = await page.evaluate(() => ({ t: KestruneAudio.getState().currentTime, s: document.getElementById('track-stage').dataset.scrubbing }));
    assert.ok(Math.abs(mid - 6.3) < 0.1, 'drag seeks to the middle of the master: ' + mid);
    assert.ok(Math.abs(end.t - 6.3) < 0.1, 'release seeks: ' + end.t);
    assert.equal(end.s, undefined);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  await t.test('the A/B switch plays its take; messages and errors reach the toast, a cancellation does not', async () => {
    const page = await rig.open('/master');
    const out = await page.evaluate(async () => {
      const o = stubJourney.created.at(-1).options;
      await o.loadFile(testWav({ seconds: 8, name: 'mix.wav' }), 'original');
      await o.loadFile(testWav({ seconds: 8, name: 'mix-master.wav' }), 'master');
      const sw = document.createElement('div');
      sw.id = 'compare-controls';
      sw.innerHTML = '<button id="compare-original" type="button" data-slot="original">Original</button><button id="compare-master" type="button" data-slot="master">Master</button>';
      document.getElementById('track-stage').before(sw);
      const playing = () => new Promise((r) => { const off = KestruneAudio.subscribe((st) => { if (st.playing) { queueMicrotask(() => off()); r(st.selected); } }); });
      let started = playing();
      document.getElementById('compare-master').click();
      const first = await started;
      const mode1 = document.body.dataset.mode;
      KestruneAudio.pause();
      started = playing();
      document.getElementById('compare-original').click();
      const second = await started;
      const mode2 = document.body.dataset.mode;
      KestruneAudio.pause();
      const toast = () => document.getElementById('toast').textContent;
      o.notify('Saved to your device.');
      const notified = toast();
      o.report(new DOMException('Operation cancelled', 'AbortError'));
      const afterAbort = [toast(), document.getElementById('studio-error').textContent];
      // Said once: on the error line where it shows, as a toast where it does not.
      o.report(new Error('The service is busy. Try again in a minute.'));
      const reported = [toast(), document.getElementById('studio-error').textContent];
      document.getElementById('studio-error').style.display = 'none';
      o.report('Plain text failure');
      return { first, mode1, second, mode2, notified, afterAbort, reported, plain: toast() };
    });
    assert.deepEqual([out.first, out.mode1, out.second, out.mode2], ['master', 'master', 'original', 'original']);
    assert.equal(out.notified, 'Saved to your device.');
    assert.deepEqual(out.afterAbort, ['Saved to your device.', '']);
    assert.deepEqual(out.reported, ['Saved to your device.', 'The service is busy. Try again in a minute.']);
    assert.equal(out.plain, 'Plain text failure');
    await page.close();
  });

  await t.test('with the motion switch off the disc stays still and the processing line moves', async () => {
    // The demo's processing line shows where no journey draws the studio.
    const page = await rig.open('/master');
    await page.evaluate(() => { window.stageOps = stubJourney.created.at(-1).options; });
    await follow(page, '/');
    await page.evaluate(async () => {
      await stageOps.setMode('active');
      document.getElementById('motion').click();
      window.still = { running: stubEngine.instances[0].running, time: stubEngine.instances[0].time, elapsed: KestruneProcessing.getState().elapsed };
    });
    await page.waitForFunction(() => KestruneProcessing.getState().elapsed > window.still.elapsed + 0.3 &&
      /^Silent visual demo · 0:0\d \/ 0:36 · loops every 36 seconds$/.test(document.getElementById('processing-label').textContent) &&
      !document.getElementById('processing-line').hidden);
    const after = await page.evaluate(() => ({
      running: stubEngine.instances[0].running, time: stubEngine.instances[0].time, before: window.still,
      motion: document.getElementById('motion').textContent, label: document.getElementById('motion').getAttribute('aria-label')
    }));
    assert.equal(after.running, false);
    assert.equal(after.time, after.before.time);
    assert.equal(after.motion, '\u25b7');
    assert.equal(after.label, 'Resume animation');
    await page.close();
  });

  // The motion button turns the switch, whatever the disc is doing: off
  // screen the disc is already still, and a press there must still turn the
  // motion off for when it comes back.
  await t.test('Expand: the stage fills the screen over a disc left unpainted; a stage hidden meanwhile ends it; a refused request says what to do', async () => {
    // The stage as the journey shows it on its last steps, with a track to play.
    const showStage = (frame) => frame.evaluate(async () => {
      const o = stubJourney.created.at(-1).options;
      window.stageOps = o;
      await o.loadFile(testWav({ seconds: 8, name: 'mix.wav' }), 'original');
      await o.setMode('original');
      document.getElementById('track-stage').hidden = false;
    });
    const look = () => page.evaluate(() => {
      const box = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); };
      const c = document.getElementById('track');
      return {
        pressed: document.getElementById('expand-wave').getAttribute('aria-pressed'), discPainted: stubEngine.instances[0].renderEnabled,
        stage: box('track-stage'), strip: box('track'), transport: box('transport'), canvas: [c.width, c.height], shown: [c.clientWidth, c.clientHeight]
      };
    });
    const page = await rig.open('/master');
    await page.setViewportSize({ width: 1920, height: 1080 });
    await showStage(page);
    const before = await look();
    await page.click('#expand-wave');
    await page.waitForFunction(() => document.getElementById('expand-wave').getAttribute('aria-pressed') === 'true');
    const full = await look();
    assert.equal(full.discPainted, false, 'the covered disc is not painted');
    assert.deepEqual(full.stage, [0, 0, 1920, 1080]);
    assert.ok(full.strip[3] > 900 && full.strip[1] + full.strip[3] <= full.transport[1], `the strip fills the stage above the transport: ${full.strip}`);
    assert.deepEqual(full.canvas, full.shown, 'drawn at the size it is shown');
    assert.deepEqual([full.transport[0], full.transport[2], full.transport[1] + full.transport[3]], [0, 1920, 1080], 'the transport spans the foot of the screen');

    // Standby hides the stage: full screen ends rather than showing nothing.
    await page.evaluate(() => stageOps.setMode('idle'));
    await page.waitForFunction(() => !document.fullscreenElement && document.getElementById('expand-wave').getAttribute('aria-pressed') === 'false');
    await showStage(page);
    assert.deepEqual(await look(), before);

    // Embedded where full screen is not allowed, the page says what to do instead.
    await page.evaluate(() => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.allow = "fullscreen 'none'";
      f.style.cssText = 'width: 1000px; height: 800px';
      f.onload = resolve;
      f.src = '/master';
      document.body.prepend(f);
    }));
    const inner = page.frames().find((f) => f !== page.mainFrame());
    await inner.waitForFunction(() => document.body.dataset.ready === 'true');
    await showStage(inner);
    await inner.click('#expand-wave');
    await inner.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await inner.textContent('#toast'), 'Use your browser\u2019s full-screen view to expand the waveform.');
    assert.equal(await page.evaluate(() => document.fullscreenElement), null);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  await t.test('motion button, the strip\'s frame cost, lights after a studio change', async () => {
    const page = await rig.open('/master');
    await page.waitForFunction(() => stubEngine.instances[0].running);
    const button = () => page.evaluate(() => [document.getElementById('motion').textContent, document.getElementById('motion').getAttribute('aria-label')]);
    await page.evaluate(() => { document.getElementById('engine').style.display = 'none'; });
    await page.waitForFunction(() => !stubEngine.instances[0].running);
    assert.deepEqual(await button(), ['\u2161', 'Pause animation'], 'off screen the switch is still on');
    await page.evaluate(() => document.getElementById('motion').click());
    assert.deepEqual(await button(), ['\u25b7', 'Resume animation']);
    await page.evaluate(() => { document.getElementById('engine').style.display = ''; });
    await page.waitForFunction(() => stubEngine.instances[0].renderEnabled);
    assert.equal(await page.evaluate(() => stubEngine.instances[0].running), false, 'back on screen the disc stays still');
    await page.evaluate(() => document.getElementById('motion').click());
    assert.deepEqual([await page.evaluate(() => stubEngine.instances[0].running), ...await button()], [true, '\u2161', 'Pause animation']);

    // The performance overlay's wave cost is the strip's drawing time.
    await page.evaluate(async () => {
      await stubJourney.created.at(-1).options.setMode('active');
      document.getElementById('track-stage').hidden = false;
    });
    await page.waitForFunction(() => { const e = stubEngine.instances[0]; e.renderAt(e.time, e.energy); return e.lastWaveMs > 0; });
    const hidden = await page.evaluate(() => {
      const e = stubEngine.instances[0];
      document.getElementById('track-stage').hidden = true;
      e.renderAt(e.time, e.energy);
      return e.lastWaveMs;
    });
    assert.equal(hidden, 0, 'no strip drawn, no strip cost');

    // A call to action the studio adds gets its lights when the studio reports the change.
    const lit = await page.evaluate(() => {
      const a = document.createElement('a');
      a.className = 'button'; a.href = '/master'; a.textContent = 'Master it';
      document.getElementById('studio-panel').appendChild(a);
      stubJourney.created.at(-1).options.refresh();
      return [a.classList.contains('cta-compositor'), a.querySelectorAll('.cta-compositor-rim, .cta-compositor-sweep').length];
    });
    assert.deepEqual(lit, [true, 2]);
    await page.close();
  });

  await t.test('tear-down stops every frame, timer and worker of the stage; a page back from the cache reloads', async () => {
    const page = await rig.open('/master');
    const before = await page.evaluate(async () => {
      const o = stubJourney.created.at(-1).options;
      await o.loadFile(testWav({ seconds: 6, name: 'song.wav' }), 'original');
      await o.setMode('original');
      await KestruneAudio.play();
      document.getElementById('audio-play').dispatchEvent(new Event('focus'));
      o.notify('A toast that would outlive the page');
      return { counts: stageProbe.counts(), running: stubEngine.instances[0].running, playing: KestruneAudio.getState().playing };
    });
    assert.equal(before.running, true);
    assert.equal(before.playing, true);
    assert.ok(before.counts.raf + before.counts.timeout > 0);
    const after = await page.evaluate(async () => {
      stageProbe.mark();
      window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
      const right = stageProbe.counts();
      const settled = await stageProbe.settled();
      return { right, settled, started: stageProbe.started(), playing: KestruneAudio.getState().playing, loaded: KestruneAudio.getState().loaded, destroyed: stubEngine.instances[0].destroyed, journeyGone: stubJourney.created.at(-1).disposed };
    });
    assert.equal(after.right.raf, 0, 'no animation frame after tear-down');
    assert.equal(after.right.interval, 0, 'no interval after tear-down');
    assert.deepEqual(after.settled, { raf: 0, timeout: 0, interval: 0, worker: 0 });
    assert.equal(after.started.raf + after.started.interval + after.started.worker, 0);
    assert.deepEqual([after.playing, after.loaded, after.destroyed, after.journeyGone], [false, false, true, true]);
    // Nothing moves afterwards: a route change or an audio event is ignored.
    const reload = page.waitForEvent('load');
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    await reload;
    assert.equal(await page.evaluate(() => typeof window.routeEvents), 'undefined', 'a fresh document');
    await page.close();
  });
});

// Node's own WAV for the file chooser: a short two-tone clip.
const wavBuffer = (seconds) => Buffer.from(pcmWav({ seconds, sampleRate: 22050 }, (t, i) =>
  12000 / 32767 * Math.sin(2 * Math.PI * 220 * i / 22050) * (0.5 + 0.5 * Math.sin(t * 5))));

test('the real studio journey on the stage', { timeout: 300000 }, async (t) => {
  timeTest(t, 300000);
  const rig = await stage(t, { realJourney: true });
  const page = await rig.open('/master');
  assert.equal(await page.evaluate(() => document.body.dataset.step), 'upload');
  await page.setInputFiles('#original-file', { name: 'Journey mix.wav', mimeType: 'audio/wav', buffer: wavBuffer(3) });
  await page.waitForFunction(() => KestruneAudio.getState().sources.original.loaded && !document.getElementById('loaded-track').hidden);
  const loaded = await page.evaluate(() => ({
    name: document.getElementById('original-name').textContent, track: document.getElementById('track-name').textContent,
    session: KestruneSession.file && KestruneSession.file.name, step: document.body.dataset.step
  }));
  assert.deepEqual(loaded, { name: 'Journey mix.wav', track: 'Journey mix.wav', session: 'Journey mix.wav', step: 'upload' });
  // Dropping a file on the drop zone loads it the same way.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(testWav({ seconds: 2, name: 'Dropped.wav' }));
    document.querySelector('[data-drop]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => KestruneAudio.getState().sources.original.name === 'Dropped.wav' && document.getElementById('original-name').textContent === 'Dropped.wav');
  await page.click('#original-clear');
  await page.waitForFunction(() => !KestruneAudio.getState().sources.original.loaded);
  assert.equal(await page.evaluate(() => document.getElementById('track-name').textContent), 'Example waveform \u00b7 no audio file');
  assert.equal(await page.evaluate(() => KestruneSession.file), null);
  // "Level match" belongs to the master route: the analyze route hides it, and coming back shows it again.
  const levelShown = () => page.evaluate(() => !document.getElementById('level-match').closest('label').hidden);
  assert.equal(await levelShown(), true);
  await follow(page, '/analyze');
  assert.equal(await levelShown(), false);
  await follow(page, '/master');
  assert.equal(await levelShown(), true);
  await follow(page, '/pricing');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('studio-panel').children.length, document.body.hasAttribute('data-step')]), [0, false]);

  // On phones, large and small, no page is wider than the screen (a long
  // track name in the studio included) and the menu has the site's look.
  const faults = [], menus = [];
  for (const width of [390, 340]) {
    await page.setViewportSize({ width, height: 800 });
    for (const [key, address] of ROUTES) {
      await follow(page, address);
      if (key === 'master') {
        await page.setInputFiles('#original-file', { name: 'A rather long mix name - final master v7 (extended club edit).wav', mimeType: 'audio/wav', buffer: wavBuffer(2) });
        await page.waitForFunction(() => !document.getElementById('loaded-track').hidden);
        await page.evaluate(() => Promise.all(document.getAnimations()
          .filter((a) => isFinite(a.effect.getComputedTiming().endTime)).map((a) => a.finished.catch(() => {}))));
      }
      const found = await page.evaluate(() => {
        const W = document.documentElement.clientWidth;
        const wide = [...document.querySelectorAll('main *, header *')].filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width && r.right > W + 0.5 && !el.closest('[hidden]');
        }).map((el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${[...el.classList].join('.')}`);
        return { scroll: document.documentElement.scrollWidth - W, wide: wide.slice(0, 3) };
      });
      if (found.scroll > 0 || found.wide.length) faults.push(`${key} at ${width} px: ${found.scroll} px too wide, ${found.wide.join(', ')}`);
    }
    const menu = await page.evaluate(() => {
      const cs = getComputedStyle(document.getElementById('menu-toggle'));
      const probe = document.body.appendChild(document.createElement('button'));
      const plain = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return { shown: cs.display !== 'none', plain: cs.backgroundColor === plain, height: parseFloat(cs.height) };
    });
    menus.push(menu);
  }
  assert.deepEqual(faults, []);
  assert.deepEqual(menus, [390, 340].map(() => ({ shown: true, plain: false, height: 44 })), 'the phone menu button');
  assert.deepEqual(page.errors, []);
  await page.close();
});
