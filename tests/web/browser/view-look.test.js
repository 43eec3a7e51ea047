'use strict';
// What a person sees of the processing, ready and report views, the issue
// sketches and the content pages, drawn from the built bundles: the sheet and
// the markup agree on their class names, nothing overflows a phone screen
// sideways, no button keeps the browser's default look, and the states the
// scripts set change what is shown.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');
const { SCENES, mountFrame, show } = require('./view-gallery');

// The sheets (or sections) that belong to these views; a class selector in
// them that no view emits is a rule that can never apply.
const OWN_SHEETS = [
  { file: 'process.css' },
  { file: 'report.css' },
  // The comparison shares the ready sheet but is drawn by the results step.
  { file: 'ready.css', skip: /\bcmp\b|cmp-|sound-comparison/ },
  { file: 'journey.css', from: '/* Sketches:', to: '/* The comparison' }
];

// Classes the views emit on purpose without a rule of their own.
const UNSTYLED = new Set([
  'rv-orbit', 'rv-rack', 'pv-neon', 'pv-timeline', 'pv-meters', 'rd-halo', 'rd-rail', // variant names, read by tests and the journey
  'sound-insight', // the journey's hook for an issue card, styled as rv-issue
  'rd-fact-track', 'rd-fact-profile', 'rd-fact-character', // hooks for the facts, styled as rd-fact
  'rv-split-sketch' // the sketch figure in the split view, styled as sound-sketch
]);

function classTokens(selector) {
  return (selector.match(/\.-?[_a-zA-Z][_a-zA-Z0-9-]*/g) || []).map((c) => c.slice(1));
}

test('the views as a person sees them', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const fs = require('fs');
  const path = require('path');
  const rig = await setup(t);
  const page = await rig.open();
  await page.setViewportSize({ width: 390, height: 844 });
  await mountFrame(page);

  // Every class each view scene puts in the page.
  const used = new Map();
  for (const scene of SCENES) {
    await show(page, scene);
    const classes = await page.evaluate(() => [...new Set([...document.querySelectorAll('#result-stage *, #page-content *')]
      .flatMap((el) => [...el.classList]))]);
    for (const c of classes) if (!used.has(c)) used.set(c, scene);
  }

  await t.test('every class the views and content pages use is styled, and the views\' sheets style only what the views use', async () => {
    const styled = await page.evaluate(() => {
      const out = [];
      const walk = (rules) => {
        for (const r of rules) {
          if (r.selectorText) out.push(r.selectorText);
          if (r.cssRules) walk(r.cssRules);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules);
      return out;
    });
    const styledClasses = new Set(styled.flatMap(classTokens));
    const unstyled = [...used.keys()].filter((c) => !styledClasses.has(c) && !UNSTYLED.has(c));
    assert.deepEqual(unstyled, [], 'classes the views emit that no rule styles');
    assert.deepEqual([...UNSTYLED].filter((c) => !used.has(c)), [], 'allow-listed classes the views no longer emit');

    const dead = [];
    for (const { file, skip, from, to } of OWN_SHEETS) {
      let text = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'web', 'site', 'src', 'css', file), 'utf8');
      if (from) text = text.slice(text.indexOf(from), text.indexOf(to));
      const selectors = await page.evaluate((css) => {
        const sheet = new CSSStyleSheet();
        sheet.replaceSync(css.replace(/@keyframes[^{]*\{(?:[^{}]*\{[^{}]*\})*[^{}]*\}/g, ''));
        const out = [];
        const walk = (rules) => { for (const r of rules) { if (r.selectorText) out.push(r.selectorText); if (r.cssRules) walk(r.cssRules); } };
        walk(sheet.cssRules);
        return out;
      }, text);
      for (const sel of selectors) {
        for (const part of sel.split(',')) {
          if (skip && skip.test(part)) continue;
          for (const c of classTokens(part)) if (!used.has(c)) dead.push(`${file}: ${c} in "${part.trim()}"`);
        }
      }
    }
    assert.deepEqual([...new Set(dead)], [], 'rules of the views\' sheets that no view can match');
  });

  for (const [size, viewport] of [['phone', { width: 390, height: 844 }], ['small phone', { width: 340, height: 720 }], ['desktop', { width: 1440, height: 900 }]]) {
    await t.test(`nothing overflows sideways and no button keeps the browser's look (${size})`, async () => {
      await page.setViewportSize(viewport);
      const faults = [];
      for (const scene of SCENES) {
        await show(page, scene);
        const found = await page.evaluate(() => {
          const out = [];
          // The ready rail's stops, its ends and the readouts never overlap.
          const labels = [...document.querySelectorAll('.rd-stop, .rd-scale > .rd-end, .rd-dial > .rd-end, .rd-value')].map((el) => [el, el.getBoundingClientRect()]);
          for (let i = 0; i < labels.length; i++) {
            for (let j = i + 1; j < labels.length; j++) {
              const [a, b] = [labels[i][1], labels[j][1]];
              if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
                out.push(`"${labels[i][0].textContent}" overlaps "${labels[j][0].textContent}"`);
              }
            }
          }
          const width = document.documentElement.clientWidth;
          if (document.documentElement.scrollWidth > width) out.push(`page is ${document.documentElement.scrollWidth} px wide`);
          // A plain button, styled only by the sheet's element rules, is the browser's look.
          const probe = document.createElement('button');
          document.body.append(probe);
          const plain = getComputedStyle(probe);
          const look = (cs) => [cs.backgroundColor, cs.backgroundImage, cs.borderTopStyle, cs.borderTopColor, cs.borderTopWidth].join(' ');
          const browserLook = look(plain);
          probe.remove();
          for (const b of document.querySelectorAll('#result-stage button, #page-content button')) {
            const box = b.getBoundingClientRect();
            if (!box.width) continue;
            const name = `${b.id || b.className || b.textContent.trim()}`;
            if (look(getComputedStyle(b)) === browserLook) out.push(`button ${name} has the browser's look`);
            // Layout works in 1/64 px: 44 px may come back as 43.99994.
            if (box.height < 44 - 1 / 64) out.push(`button ${name} is ${box.height} px high`);
          }
          for (const el of document.querySelectorAll('#result-stage *, #page-content *')) {
            const box = el.getBoundingClientRect();
            if (box.width && box.right > width + 0.5 && !el.closest('svg')) { out.push(`${el.tagName.toLowerCase()}.${el.classList[0] || ''} ends at ${Math.round(box.right)} px`); break; }
          }
          return out;
        });
        for (const f of found) faults.push(`${scene}: ${f}`);
      }
      assert.deepEqual(faults, []);
    });
  }

  await t.test('states set by the scripts show as they should', async () => {
    await page.setViewportSize({ width: 1440, height: 900 });
    const read = () => page.evaluate(() => {
      const cs = (sel, prop) => { const el = document.querySelector(sel); return el ? getComputedStyle(el).getPropertyValue(prop) : null; };
      return {
        percent: cs('#pv-percent', 'color'),
        waitingCheck: cs('[data-state="waiting"] .pl-check', 'opacity'),
        doneCheck: cs('[data-state="done"] .pl-check', 'opacity'),
        border: cs('#processing-stage', 'border-top-color')
      };
    });
    await show(page, 'process:timeline:start');
    const start = await read();
    await show(page, 'process:timeline:done');
    const done = await read();
    assert.notEqual(start.percent, done.percent, 'the percent turns mint only when done');
    assert.equal(done.percent, 'rgb(85, 224, 174)');
    assert.deepEqual([start.waitingCheck, done.doneCheck], ['0', '1']);
    assert.notEqual(start.border, 'rgb(247, 247, 251)', 'the timeline keeps its hairline border');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await show(page, 'process:neon:done');
    const still = await page.evaluate(() => getComputedStyle(document.querySelector('.pl-check')).strokeDashoffset);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(still, '0px', 'without motion the check marks are drawn at once');

    // The report: a toggle opens its panel; "See the fix" and "Hide" take turns.
    await show(page, 'report:orbit:stub');
    const panel = (open) => page.evaluate(async (open) => {
      const toggle = document.querySelector('.insight-toggle');
      const target = document.getElementById(toggle.getAttribute('aria-controls'));
      toggle.setAttribute('aria-expanded', String(open));
      target.inert = !open;
      await Promise.all(target.getAnimations().map((a) => a.finished.catch(() => {})));
      const shown = (el) => getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0;
      return {
        height: Math.round(target.getBoundingClientRect().height),
        visible: getComputedStyle(target).visibility,
        labels: [...toggle.querySelectorAll('.rv-open-closed, .rv-open-open')].filter(shown).map((el) => el.textContent),
        sketch: getComputedStyle(target.querySelector('.sketch-level')).animationName
      };
    }, open);
    const closed = await panel(false);
    const opened = await panel(true);
    assert.deepEqual([closed.height, closed.visible, closed.labels, closed.sketch], [0, 'hidden', ['See the fix'], 'none']);
    assert.ok(opened.height > 200, `the open panel is ${opened.height} px high`);
    assert.deepEqual([opened.visible, opened.labels, opened.sketch], ['visible', ['Hide'], 'sketch-level']);

    // The dial's road ahead covers only the rest of the arc, and the score sits inside the dial.
    await show(page, 'report:orbit:split');
    const dial = await page.evaluate(() => {
      const rest = document.querySelector('.rv-gauge-rest');
      const anim = rest.getAnimations()[0];
      anim.pause();
      anim.currentTime = 1600 + 18000 * 0.2;
      const dash = getComputedStyle(rest).strokeDasharray;
      const box = document.querySelector('.rv-gauge').getBoundingClientRect();
      const score = document.querySelector('.rv-dial .rv-score').getBoundingClientRect();
      return { dash, inside: score.top >= box.top && score.bottom <= box.bottom };
    });
    assert.match(dial.dash, /^100(px)?,? 100000(px)?$/);
    assert.equal(dial.inside, true);
  });
  assert.equal(page.lastError, undefined);
});
