'use strict';
// The desktop program's own page (web/index.html with its layer) in Chromium
// against the stand-in page host: the place words by platform, the saved bar,
// and the one-screen fit of every step of the mastering road at the usual
// window sizes and in a window too small for it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { setup, buildSite, REPO, CASE, timeCases } = require('./rig');
const { desktopRoutes, masterHostScript, noHoldScript, chordWav } = require('./desktop-host');

// The usual sizes, and the windows a small screen gives the program (the
// screen less its margins): 984x676 on 1024x768, 1240x628 on 1280x680.
const SIZES = [[1280, 720], [1440, 900], [1920, 1080], [984, 676], [1240, 628]];
const SHOTS = path.join(REPO, 'build', 'screens', 'desktop');

test('desktop page in Chromium', async (t) => {
  timeCases(t);
  const built = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-deskpage-'));
  t.after(() => fs.rmSync(built, { recursive: true, force: true }));
  buildSite(built);
  const wavPath = path.join(built, 'Night Drive.wav');
  const wav = chordWav(30);
  fs.writeFileSync(wavPath, wav);
  const handlers = desktopRoutes(built, wav);
  // A track the system opens while the waveform fills the screen.
  handlers['import/opened-in-full-screen'] = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
    res.end(wav);
  };
  const rig = await setup(t, { handlers, reducedMotion: 'reduce' });
  await rig.context.addInitScript(masterHostScript);
  await rig.context.addInitScript(noHoldScript);
  await rig.context.clock.install();

  // The program loads its page at /master, which mounts the site's mastering studio.
  const openPage = async (ua) => {
    const page = await rig.context.newPage();
    if (ua) {
      const cdp = await rig.context.newCDPSession(page);
      await cdp.send('Emulation.setUserAgentOverride', { userAgent: ua });
    }
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.goto(`${rig.base}/master`);
    await page.waitForFunction(() => window.KestruneMasterApp);
    return page;
  };

  // Takes a fresh page down the mastering road to its results, handing each
  // step on the way to `atStep` once the page shows it.
  const walk = async (page, atStep = async () => {}) => {
    await page.waitForFunction(() => document.getElementById('original-file'));
    await page.setInputFiles('#original-file', wavPath);
    await page.waitForFunction(() => {
      const b = document.getElementById('continue-flow');
      return b && !b.hidden && !b.disabled;
    });
    await atStep('upload');
    await page.click('#continue-flow');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'settings');
    await atStep('settings');
    await page.evaluate(() => { masterHost.autoMaster = false; });
    await page.click('#start-mastering');
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'processing');
    await atStep('processing');
    // The step shows before the host has been asked to master.
    await page.waitForFunction(() => masterHost.session.state === 'mastering');
    await page.evaluate(() => masterHost.finishMaster());
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'results');
    await atStep('results');
  };

  await t.test('the place a master is saved to is named by the platform', CASE, async () => {
    const cases = [
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'this PC', 'Show in Explorer'],
      ['mozilla/5.0 (windows nt 10.0) applewebkit', 'this PC', 'Show in Explorer'],
      ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15', 'this Mac', 'Show in Finder'],
      ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'this computer', 'Show in folder'],
      ['', 'this computer', 'Show in folder']
    ];
    const page = await openPage();
    for (const [ua, place, reveal] of cases) {
      assert.deepEqual(await page.evaluate((u) => KestruneMasterApp.placeWords(u), ua), { place, reveal }, ua);
    }
    await page.close();

    // The page's own texts follow the browser it runs in.
    for (const [ua, place, reveal] of [cases[0], cases[2], cases[3]]) {
      const p = await openPage(ua);
      await p.evaluate(() => masterHost.savedMaster('Night Drive (Kestrune Master).wav'));
      await p.waitForFunction(() => document.getElementById('kd-saved') && !document.getElementById('kd-saved').hidden);
      assert.equal(await p.textContent('#kd-saved b'), `Saved on ${place}`, ua);
      assert.equal(await p.textContent('#kd-reveal'), reveal, ua);
      await p.close();
    }
  });

  await t.test('the saved bar names the saved file, never its folder, and reveals it', CASE, async () => {
    const page = await openPage();
    const names = [
      ['/home/ana/Music/Night Drive (Kestrune Master).wav', 'Night Drive (Kestrune Master).wav'],
      ['C:\\Users\\ana\\Music\\Take <2>.wav', 'Take <2>.wav'],
      ['Plain.wav', 'Plain.wav']
    ];
    for (const [savedName, shown] of names) {
      await page.evaluate((n) => masterHost.savedMaster(n), savedName);
      await page.waitForFunction((want) => {
        const el = document.getElementById('kd-saved-name');
        return el && el.textContent === want;
      }, shown);
      assert.equal(await page.evaluate(() => document.body.classList.contains('kd-has-saved')), true);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#kd-saved-name *').length), 0, 'a name is text, never markup');
    }
    // The whole name on hover is the page's own drawing, not a tooltip, which
    // would stay on screen after the bar goes until the mouse moves.
    await page.evaluate(() => masterHost.savedMaster('/home/ana/Music/' + 'A very long name of a night drive, mastered again and again'.repeat(2) + ' (Kestrune Master).wav'));
    await page.waitForFunction(() => document.getElementById('kd-saved-name').textContent.startsWith('A very long'));
    await page.hover('#kd-saved-name');
    const hovered = await page.evaluate(() => {
      const bar = document.getElementById('kd-saved');
      const name = document.getElementById('kd-saved-name');
      const tip = getComputedStyle(bar, '::after');
      return {
        titles: document.querySelectorAll('#kd-top [title], #kd-top[title]').length,
        cut: name.scrollWidth > name.clientWidth,
        tip: tip.content, shown: tip.display !== 'none' && tip.content !== 'none',
        inView: bar.getBoundingClientRect().left + parseFloat(tip.width) <= innerWidth
      };
    });
    const long = 'A very long name of a night drive, mastered again and again'.repeat(2) + ' (Kestrune Master).wav';
    assert.deepEqual(hovered, { titles: 0, cut: true, tip: JSON.stringify(long), shown: true, inView: true });
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'web-saved-name-hovered.png') });
    await page.click('#kd-reveal');
    assert.equal(await page.evaluate(() => masterHost.count('master_reveal')), 1);
    // Leaving the delivered state takes the bar away.
    await page.evaluate(() => masterHost.setState('ready'));
    await page.waitForFunction(() => document.getElementById('kd-saved').hidden && !document.body.classList.contains('kd-has-saved'));
    await page.close();
  });

  await t.test('a file turned down while the master is made is said there, and the line goes once the master is made', CASE, async () => {
    const KEEP_MASTERING = 'Your master is still being made. Cancel it first to choose another track.';
    const page = await openPage();
    await walk(page, async (step) => {
      if (step === 'processing') {
        await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'later', name: 'Later.wav', mime: 'audio/wav' }));
        await page.waitForFunction((w) => document.getElementById('studio-error').textContent === w, KEEP_MASTERING);
      }
    });
    assert.equal(await page.textContent('#studio-error'), '');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });

  await t.test('a file that is no audio is said once, on the line where it shows, naming what can be read', CASE, async () => {
    const noise = Buffer.alloc(65536);
    for (let i = 0; i < noise.length; i++) noise[i] = (i * 2654435761 >>> 13) & 255;
    const READ = 'Could not read this audio file. Try a WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF file.';
    for (const [w, h] of [[1440, 900], [984, 676], [390, 844]]) {
      const page = await openPage();
      await page.setViewportSize({ width: w, height: h });
      await page.waitForFunction(() => document.getElementById('original-file'));
      await page.setInputFiles('#original-file', { name: 'n1.wav', mimeType: 'audio/wav', buffer: noise });
      await page.waitForFunction(() => document.getElementById('studio-error').textContent !== '');
      const said = await page.evaluate(() => {
        const line = document.getElementById('studio-error');
        const r = line.getBoundingClientRect();
        return {
          line: line.textContent,
          lineInView: line.getClientRects().length > 0 && r.bottom > 0 && r.top < innerHeight,
          toast: document.getElementById('toast').textContent
        };
      });
      assert.equal(said.line, READ);
      // Once: the line where it is in view, else the toast alone says it.
      assert.deepEqual([said.lineInView ? said.line : '', said.toast].filter(Boolean), [READ], JSON.stringify(said));
      await page.screenshot({ path: path.join(SHOTS, `web-no-audio-${w}x${h}.png`) });
      assert.equal(page.lastError, undefined, String(page.lastError));
      await page.close();
    }
  });

  await t.test('showing or hiding the A/B switch, the waveform or the studio panel fits the page again', CASE, async () => {
    const page = await rig.context.newPage();
    await page.clock.install();
    await page.goto(`${rig.base}/master`);
    // The A/B switch is made by the studio after the layer's script ran.
    await page.waitForFunction(() => window.KestruneMasterApp && document.getElementById('compare-controls'));
    await page.clock.runFor(2000);
    const fitAttributes = () => page.evaluate(() => ['data-kd-fit', 'data-kd-fit-due'].filter((a) => document.documentElement.hasAttribute(a)));
    // Tests wait for data-kd-fit-due to go before they read the fit: it is
    // there from a change until the fit it asks for has run. What a change
    // sets off besides (the studio putting its own panels back, a font face
    // loaded for content shown again, a frame drawn) is not all on the test's
    // clock, and may ask for a fit of its own: the last fit has run once a
    // fit is there and none is due. (The clock also runs on by itself.)
    const fitsSettle = () => page.waitForFunction(() => {
      const html = document.documentElement;
      return html.hasAttribute('data-kd-fit') && !html.hasAttribute('data-kd-fit-due');
    }).then(() => true, () => false);
    assert.ok(await fitsSettle(), `no fit at the start: ${await fitAttributes()}`);
    const missed = [];
    for (const id of ['compare-controls', 'track-stage', 'studio-panel']) {
      for (const change of ['toggled', 'toggled back']) {
        // Whether the change asked for a fit, read once the page's observers
        // have seen it and before any timer can run.
        const due = await page.evaluate(async (el) => {
          document.documentElement.removeAttribute('data-kd-fit');
          const node = document.getElementById(el);
          node.hidden = !node.hidden;
          await Promise.resolve();
          return document.documentElement.hasAttribute('data-kd-fit-due');
        }, id);
        await page.clock.runFor(40);
        if (!due || !(await fitsSettle())) missed.push(`${id} ${change}: ${due ? 'a fit due' : 'no fit due'}, then ${await fitAttributes()}`);
      }
    }
    assert.deepEqual(missed, []);
    await page.close();
  });

  fs.mkdirSync(SHOTS, { recursive: true });
  const fits = [];
  await t.test('the steps of the road are fitted at the usual sizes; a tiny window overflows at the floor', CASE, async () => {
    const page = await openPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    const fitAll = async (step, label) => {
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        const got = await page.evaluate(() => {
          KestruneMasterApp.fit();
          const root = document.documentElement;
          // The transport's controls (the animation's pause button last) inside their row.
          const transport = document.getElementById('transport');
          const cut = !!transport && transport.getClientRects().length > 0 ? transport.scrollWidth - transport.clientWidth : 0;
          return { fit: root.getAttribute('data-kd-fit'), step: document.body.getAttribute('data-step'),
            over: Math.max(0, root.scrollHeight - innerHeight), k: root.style.getPropertyValue('--kd-k'),
            disc: root.style.getPropertyValue('--kd-disc'), cut };
        });
        fits.push({ size: `${w}x${h}`, line: `${step}${label ? ' ' + label : ''} ${w}x${h}: ${got.fit} overflow=${got.over} k=${got.k} disc=${got.disc}` +
          (got.cut > 0 ? ` transport cut by ${got.cut} px` : '') });
        assert.equal(got.step, step);
        await page.screenshot({ path: path.join(SHOTS, `chromium-${step}${label ? '-' + label : ''}-${w}x${h}.png`) });
      }
      await page.setViewportSize({ width: 800, height: 500 });
      const tiny = await page.evaluate(() => {
        KestruneMasterApp.fit();
        const root = document.documentElement;
        return { fit: root.getAttribute('data-kd-fit'), k: root.style.getPropertyValue('--kd-k'),
          disc: root.style.getPropertyValue('--kd-disc') };
      });
      const smallest = { results: 140, processing: 170 }[step] || 190;
      assert.deepEqual(tiny, { fit: 'overflow', k: '0.68', disc: `${smallest}px` }, `${step} at 800x500`);
      await page.setViewportSize({ width: 1440, height: 900 });
      // Fitted again at once: the tiny window's layout is not what is read next.
      await page.evaluate(() => KestruneMasterApp.fit());
    };

    await walk(page, async (step) => {
      const pill = { upload: 'Track ready', processing: 'Mastering' }[step];
      if (pill) assert.equal(await page.textContent('#kd-pill-text'), pill);
      await fitAll(step);
    });
    // The master card is two rows: its words beside the dial, its facts beside what was protected.
    const card = await page.evaluate(() => {
      const box = (sel) => document.querySelector('.master-ready ' + sel).getBoundingClientRect();
      const copy = box('.rd-copy'), ring = box('.rd-ring'), facts = box('.rd-facts'), protect = box('.rd-protect');
      return {
        areas: getComputedStyle(document.querySelector('.master-ready')).gridTemplateAreas,
        placed: [ring.left >= copy.right, protect.left >= facts.right, facts.top >= Math.max(copy.bottom, ring.bottom), facts.top === protect.top]
      };
    });
    assert.deepEqual(card, { areas: '"copy ring" "facts protect"', placed: [true, true, true, true] });

    await page.evaluate(() => {
      const s = masterHost.session;
      s.delivery.savedName = '/home/ana/Music/Night Drive (Kestrune Master).wav';
      masterHost.setState('delivered');
    });
    await page.waitForFunction(() => document.body.classList.contains('kd-has-saved'));
    await fitAll('results', 'saved');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
    t.diagnostic(fits.map((f) => f.line).join('\n'));
  });

  const scrolling = (size) => fits.filter((f) => f.size === size && (!/: ok /.test(f.line) || / cut /.test(f.line))).map((f) => f.line);
  for (const size of SIZES.map(([w, h]) => `${w}x${h}`)) {
    await t.test(`no step scrolls at ${size}`, CASE, () => {
      assert.deepEqual(scrolling(size), []);
    });
  }

  await t.test('Expand at 1920x1080: the waveform fills the screen, the transport works there, and every way out restores the page', CASE, async () => {
    const page = await openPage();
    // The waveform as it moves, drawn at every size it takes.
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.setViewportSize({ width: 1920, height: 1080 });
    await walk(page);
    // The master's button plays the master, once its slot has switched: the
    // case starts from there, paused, with the read head at the start (away
    // from the columns measured below).
    await page.click('#compare-master');
    await page.waitForFunction(() => document.body.dataset.playing === 'true' && !document.getElementById('audio-play').disabled);
    await page.click('#audio-play');
    await page.waitForFunction(() => document.body.dataset.playing === 'false');
    await page.focus('#seek');
    await page.keyboard.press('Home');
    await page.waitForFunction(() => /^0:00 \//.test(document.getElementById('time').textContent));

    const CONTROLS = ['#expand-wave', '#audio-play', '#seek', '#time', '#level-match', '#motion'];
    // Where the stage and its parts are, what the strip's canvas draws at,
    // and how the page is fitted.
    const layout = () => page.evaluate(() => {
      const box = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].map(Math.round);
      };
      const root = document.documentElement, c = document.getElementById('track');
      return {
        full: document.fullscreenElement ? document.fullscreenElement.id : null,
        pressed: document.getElementById('expand-wave').getAttribute('aria-pressed'),
        stage: box('#track-stage'), strip: box('#track'), transport: box('#transport'), disc: box('#engine'),
        canvas: [c.width, c.height], cssStrip: [c.clientWidth, c.clientHeight],
        fit: [root.getAttribute('data-kd-fit'), root.style.getPropertyValue('--kd-disc'), root.style.getPropertyValue('--kd-k')],
        scroll: [scrollX, scrollY]
      };
    });
    // The rows the waveform lights, in canvas pixels, over the columns from
    // 40 to 90 % of its width.
    const litRows = () => page.evaluate(() => {
      const c = document.getElementById('track');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let top = c.height, bottom = -1;
      for (let y = 0; y < c.height; y++) {
        for (let x = Math.round(0.4 * c.width); x < 0.9 * c.width; x += 3) {
          if (data[4 * (y * c.width + x) + 3] > 60) { top = Math.min(top, y); bottom = y; break; }
        }
      }
      return bottom - top;
    });
    // Each control shows inside the screen and takes a click where it is drawn.
    const reachable = () => page.evaluate((sels) => sels.filter((sel) => {
      const el = document.querySelector(sel), r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !(r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && hit && (hit === el || el.contains(hit)));
    }), CONTROLS);
    // The page has taken in the change once the button shows it.
    const pressed = (state) => page.waitForFunction((want) => document.getElementById('expand-wave').getAttribute('aria-pressed') === want, state);
    const enter = async () => {
      await page.click('#expand-wave');
      await page.waitForFunction(() => document.fullscreenElement === document.getElementById('track-stage'));
      await pressed('true');
    };
    const left = async () => {
      await page.waitForFunction(() => !document.fullscreenElement);
      await pressed('false');
    };

    const before = await layout();
    const stripRows = await litRows();
    await enter();
    const full = await layout();
    assert.equal(full.pressed, 'true');
    assert.match(await page.textContent('#time'), /^0:00 \//, 'pressing Expand does not seek');
    assert.deepEqual(full.stage, [0, 0, 1920, 1080], 'the stage is the screen');
    const [, top, width, height] = full.strip;
    assert.ok(width === 1920 && height > 900 && top >= 30 && top + height <= full.transport[1], `the strip takes the height between the head and the transport: ${full.strip}`);
    assert.deepEqual(full.canvas, full.cssStrip, 'drawn at the size it is shown, not stretched');
    assert.equal(full.transport[2], 1920, 'the transport spans the screen');
    const fullRows = await litRows();
    assert.ok(fullRows > 4 * stripRows, `the waveform grows with the strip: ${stripRows} -> ${fullRows} rows`);
    assert.deepEqual(await reachable(), [], 'every control of the stage shows and takes clicks');
    await page.click('#audio-play');
    await page.waitForFunction(() => document.body.dataset.playing === 'true');
    await page.click('#audio-play');
    await page.waitForFunction(() => document.body.dataset.playing === 'false');
    // The layer's fitting, when something makes it run meanwhile, leaves the
    // page under the stage as it was.
    assert.equal(await page.evaluate(() => KestruneMasterApp.fit()), true);
    assert.deepEqual((await layout()).fit, before.fit);

    const ways = [
      ['the button', () => page.click('#expand-wave')],
      ['Escape', () => page.keyboard.press('Escape')],
      ['the browser\'s own exit', () => page.evaluate(() => document.exitFullscreen())]
    ];
    for (const [way, leave] of ways) {
      if (way !== 'the button') await enter();
      await leave();
      await left();
      assert.deepEqual(await layout(), before, `left by ${way}`);
    }
    assert.equal(await litRows(), stripRows, 'the strip draws as before');

    // A track the system opens meanwhile takes the page back to the upload
    // step, which has no waveform: full screen ends with it.
    await enter();
    await page.evaluate(() => masterHost.event('masterOpenFile', { id: 'opened-in-full-screen', name: 'Second Take.wav', mime: 'audio/wav' }));
    await left();
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'upload');
    assert.equal(await page.evaluate(() => document.getElementById('expand-wave').getAttribute('aria-pressed')), 'false');
    assert.equal(await page.textContent('#toast'), '');
    assert.equal(page.lastError, undefined, String(page.lastError));
    await page.close();
  });
});
