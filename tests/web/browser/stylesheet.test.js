'use strict';
// The built kestrune.css in Chromium: tokens after the final palette, the
// rules the scripts rely on, breakpoints and reduced motion.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { setup, REPO, timeTest } = require('./rig');

const MARKUP = `
  <header class="header"><div class="wrap"><a class="brand" href="/">Kestrune</a><nav class="nav"><a href="/master" aria-current="page">Master</a></nav></div></header>
  <section class="hero"><h1 id="headline">Release-ready</h1></section>
  <div class="experience"><div id="processing-stage" class="processing-stage" hidden>work</div></div>
  <p id="studio-error"></p><div class="toast"></div><span class="sr-only" id="sr">job phase</span>
  <div class="rv" id="rv"><div data-family="space" id="rv-space"></div></div>
  <div class="pv" id="pv"><div data-family="drive" id="pv-drive"><span class="pv-icon">i</span></div>
    <div class="pv-timeline" id="pt" style="--line: 0.5"><ol class="pt-list"><li class="pt-row" id="pt-item">step</li><li class="pt-row">next</li></ol><div class="pt-fill" id="pt-fill"></div></div></div>
  <span class="sound-icon" data-tone="coral" id="icon">*</span>
  <div class="rv-issue"><button class="insight-toggle" aria-expanded="false" id="toggle">Open</button>
    <div class="insight-reveal rv-reveal"><div class="rv-reveal-body"><figure class="sound-sketch"><svg><g class="sketch-level" id="sketch"><path class="sketch-signal" d="M0 0L10 10"/></g><path class="sketch-glint" id="glint" d="M0 0L10 10"/></svg></figure></div></div></div>
  <p data-rise data-reveal-wait id="rise">rises</p><span class="reading-dots"><i id="dot"></i><i></i><i></i></span>
  <div data-visibility-paused="true"><span class="pv-spinner" id="paused">o</span></div>`;

test('kestrune.css in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t);
  const page = await rig.open();
  await page.evaluate((html) => { document.body.insertAdjacentHTML('afterbegin', html); }, MARKUP);
  const style = (sel, prop) => page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s)).getPropertyValue(p).trim(), [sel, prop]);

  await t.test('the final palette is in effect', async () => {
    const tokens = await page.evaluate(() => {
      const cs = getComputedStyle(document.documentElement);
      return Object.fromEntries(['--bg', '--surface', '--line', '--text', '--muted', '--quiet', '--violet', '--blue', '--accent', '--control-border', '--spot']
        .map((k) => [k, cs.getPropertyValue(k).trim()]));
    });
    assert.deepEqual(tokens, {
      '--bg': '#030305', '--surface': '#09090d', '--line': '#ffffff17', '--text': '#f7f7fb', '--muted': '#8f8fa3', '--quiet': '#8e829f',
      '--violet': '#ae8aff', '--blue': '#8dcaff', '--accent': '#b199ff', '--control-border': '#72668540', '--spot': '#7a4dff07'
    });
    assert.equal(await style('body', 'background-color'), 'rgb(3, 3, 5)');
    assert.equal(await style('html', 'color-scheme'), 'dark');
    assert.equal(await style('body', 'font-size'), '16px');
    assert.equal(await style('#rv', '--fam-level-a'), '#6366ff');
    assert.equal(await style('#rv-space', '--tk-glow'), '#d284c8');
    assert.equal(await style('#pv', '--pv-mint'), '#55e0ae');
    assert.equal(await style('#pv-drive', '--ficon'), '#8fe7c4');
    assert.equal(await style('#icon', 'color'), 'rgb(255, 211, 222)');
  });

  await t.test('rules the scripts rely on', async () => {
    await page.evaluate(() => { document.body.setAttribute('data-step', 'processing'); });
    assert.equal(await style('#processing-stage', 'display'), 'none', 'hidden wins over the studio layout');
    await page.evaluate(() => { document.getElementById('processing-stage').hidden = false; });
    assert.equal(await style('#processing-stage', 'display'), 'block');
    assert.equal(await style('#studio-error', 'display'), 'none');
    assert.equal(await style('.toast', 'display'), 'none');
    await page.evaluate(() => { document.getElementById('studio-error').textContent = 'Choose an audio file first.'; });
    assert.equal(await style('#studio-error', 'display'), 'block');
    assert.equal(await style('#sr', 'width'), '1px');
    // Inside the timeline --line is a number; its borders keep a colour.
    assert.equal(await style('#pt', '--line'), '0.5');
    assert.equal(await style('#pt-item', 'border-bottom-color'), 'rgba(255, 255, 255, 0.07)');
    assert.equal(await style('#paused', 'animation-play-state'), 'paused');
    assert.equal(await style('#sketch', 'animation-name'), 'none', 'a closed insight draws a still sketch');
    await page.evaluate(() => document.getElementById('toggle').setAttribute('aria-expanded', 'true'));
    assert.equal(await style('#sketch', 'animation-name'), 'sketch-level');
    assert.equal(await style('#sketch', 'animation-duration'), '4.2s');
    await page.evaluate(() => document.getElementById('toggle').setAttribute('aria-expanded', 'false'));
    assert.equal(await style('#sketch', 'animation-name'), 'none');
  });

  await t.test('phone layout at 760 px, desktop at 761 px', async () => {
    await page.setViewportSize({ width: 760, height: 900 });
    assert.equal(await style('.nav', 'display'), 'none');
    assert.equal(await style('.header', 'height'), '72px');
    await page.setViewportSize({ width: 761, height: 900 });
    assert.equal(await style('.nav', 'display'), 'flex');
    assert.equal(await style('.header', 'height'), '100px');
  });

  await t.test('the widths the layouts change at', async () => {
    const widths = await page.evaluate(() => {
      const sheet = [...document.styleSheets].find((s) => /kestrune\.css/.test(s.href));
      const found = new Set();
      for (const r of sheet.cssRules) {
        if (!(r instanceof CSSMediaRule)) continue;
        for (const m of r.conditionText.matchAll(/\((max|min)-width:\s*(\d+)px\)/g)) found.add(`${m[1]} ${m[2]}`);
      }
      return [...found];
    });
    const expected = ['max 760', 'min 761', 'min 1100', 'max 1099', 'max 1000', 'max 1040', 'max 1060', 'max 900',
      'max 680', 'max 679', 'max 600', 'max 599', 'max 640', 'max 560', 'max 430', 'max 420',
      'max 380', 'max 360', 'max 349', 'max 340', 'max 325', 'min 1440'];
    assert.deepEqual(expected.filter((w) => !widths.includes(w)), [], 'breakpoints missing');
  });

  await t.test('motion, and reduced motion', async () => {
    assert.equal(await style('#headline', 'animation-name'), 'release-colour-drift');
    assert.equal(await style('#headline', 'animation-duration'), '9s');
    assert.equal(await style('#rise', 'opacity'), '0');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await style('#headline', 'animation-name'), 'none');
    assert.equal(await style('#headline', 'background-size'), '100% 100%');
    assert.equal(await style('#headline', 'transition-duration'), '0s');
    assert.equal(await style('html', 'scroll-behavior'), 'auto');
    assert.equal(await style('#rise', 'opacity'), '1', 'reveal content is shown');
    assert.equal(await style('#dot', 'opacity'), '0.55');
    assert.equal(await style('#glint', 'display'), 'none');
    await page.evaluate(() => document.getElementById('toggle').setAttribute('aria-expanded', 'true'));
    assert.equal(await style('#sketch', 'animation-name'), 'none');
    assert.equal(await style('.pv-icon', 'transition-duration'), '0s');
  });

  await t.test('the minified sheet reads as its sources do', async () => {
    const manifest = JSON.parse(fs.readFileSync(path.join(REPO, 'web', 'bundles.json'), 'utf8'));
    const sources = manifest['site/kestrune.css'].map((m) => fs.readFileSync(path.join(REPO, 'web', m), 'utf8')).join('\n');
    const diff = await page.evaluate(async (text) => {
      const own = new CSSStyleSheet();
      own.replaceSync(text);
      const built = [...document.styleSheets].find((s) => /kestrune\.css/.test(s.href));
      // A value with var() and a feature query keep their text as written,
      // spaces after commas and colons included; those spaces mean nothing.
      // (A space before a colon does: it is read as it stands.)
      const rules = (sheet) => [...sheet.cssRules].map((r) => r.cssText.replace(/\s*,\s*/g, ',').replace(/:\s+/g, ':'));
      const a = rules(own), b = rules(built);
      const i = a.findIndex((x, k) => x !== b[k]);
      return { rules: [a.length, b.length], first: i < 0 ? null : [a[i], b[i]] };
    }, sources);
    assert.equal(diff.rules[0], diff.rules[1]);
    assert.equal(diff.first, null);
  });

  await t.test('every rule parses', async () => {
    // Chromium drops what it cannot parse; count top-level blocks in the source against the sheet.
    const { parsed, source } = await page.evaluate(async () => {
      const sheet = [...document.styleSheets].find((s) => /kestrune\.css/.test(s.href));
      const text = await (await fetch('/kestrune.css')).text();
      return { parsed: sheet.cssRules.length, source: text.replace(/\/\*[\s\S]*?\*\//g, '') };
    });
    let depth = 0, blocks = 0;
    for (const ch of source) {
      if (ch === '{') { if (depth === 0) blocks++; depth++; } else if (ch === '}') depth--;
    }
    assert.equal(depth, 0);
    assert.equal(parsed, blocks);
  });
});
