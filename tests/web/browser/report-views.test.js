'use strict';
// The report views parsed by a real browser: every toggle names an inert
// panel that exists, and the sketches draw inside their box.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

test('report views in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t);
  const page = await rig.open();
  const analysis = {
    readiness: 64, summary: 'Close.', recommendation: 'Master it', highlights: ['a'],
    metrics: ['Loudness', 'Dynamics', 'Stereo', 'Low end', 'Tone', 'Energy', 'Presence', 'Highs'].map((label) => ({ label, value: 'v', detail: 'd', description: 'x' })),
    insights: [{ title: 'Kick lacks punch', metric: 'Dynamics', gain: 6, text: 'Do it' }, { title: 'Low end muddy', metric: 'Low end', gain: 3 }],
    tips: { title: 'Punch', items: ['One'] }, profile: { loudness: -12, range: 8, width: 0.4, bassShare: 0.5, airShare: 0.1, accent: 0.2, midShare: 0.3 }
  };

  for (const [view, issueStyle] of [['rack', 'stub'], ['orbit', 'stub'], ['orbit', 'lift'], ['orbit', 'split']]) {
    await t.test(`${view} with issue style ${issueStyle}`, async () => {
      const r = await page.evaluate(([view, issueStyle, analysis]) => {
        const host = document.getElementById('page-content');
        host.innerHTML = KestruneReportViews[view]({ result: { name: 'mix.wav', analysis }, duration: 61, notes: {}, views: KestruneIssueSketches.views, issueStyle });
        const toggles = [...host.querySelectorAll('.metric-toggle, .insight-toggle')];
        const panels = toggles.map((b) => document.getElementById(b.getAttribute('aria-controls')));
        const sketch = host.querySelector('.sound-sketch svg g');
        const box = sketch && sketch.getBBox();
        return {
          toggles: toggles.length,
          allInert: panels.every((p) => p && p.inert && p.getAttribute('aria-expanded') === null),
          closed: toggles.every((b) => b.getAttribute('aria-expanded') === 'false'),
          nestedButtons: host.querySelectorAll('button button').length,
          ids: ['share-result', 'print-result', 'master-same-track', 'new-result'].every((id) => document.getElementById(id)),
          box: box && [box.x >= 0, box.y >= 0, box.x + box.width <= 300.5, box.y + box.height <= 150.5]
        };
      }, [view, issueStyle, analysis]);
      const insightToggles = view === 'rack' ? 2 : issueStyle === 'split' ? 0 : 1;
      assert.equal(r.toggles, 8 + insightToggles);
      assert.ok(r.allInert && r.closed && r.ids);
      assert.equal(r.nestedButtons, 0);
      assert.deepEqual(r.box, [true, true, true, true]);
    });
  }
  await t.test('every sketch stays inside its 300 by 150 box', async () => {
    const outside = await page.evaluate(() => {
      const host = document.getElementById('page-content');
      return Object.values(KestruneIssueSketches.kinds).filter((s) => {
        host.innerHTML = `<svg viewBox="0 0 300 150" width="300" height="150"><g>${s.drawing}</g></svg>`;
        const b = host.querySelector('g').getBBox();
        return !(b.width > 100 && b.x >= 0 && b.y >= 0 && b.x + b.width <= 300.5 && b.y + b.height <= 150.5);
      }).map((s) => s.kind);
    });
    assert.deepEqual(outside, []);
  });
  await t.test('a strike, once drawn, shows its whole length', async () => {
    // Each sketch with strikes, animated as the split view does and held
    // past the point where every hit has drawn itself, against the same
    // sketch with its strikes drawn plainly: a dash shorter than its strike
    // leaves the tail unpainted.
    const host = await page.evaluateHandle(() => document.getElementById('page-content'));
    const shots = {};
    for (const kind of ['kick', 'transients']) {
      await page.evaluate(([k, el]) => {
        el.innerHTML = `<div class="rv-split"><figure class="sound-sketch" style="width:900px;margin:0;background:#000">
          <svg viewBox="0 0 300 150"><g>${KestruneIssueSketches.kinds[k].drawing}</g></svg></figure></div>`;
        for (const a of el.getAnimations({ subtree: true })) {
          a.pause();
          a.currentTime = (a.effect.getTiming().delay || 0) + 1200;
        }
      }, [kind, host]);
      const figure = await page.$('#page-content .sound-sketch');
      const animated = await figure.screenshot();
      await page.evaluate((el) => el.querySelectorAll('.sketch-strike').forEach((p) => { p.style.animation = 'none'; p.style.strokeDasharray = 'none'; }), host);
      shots[kind] = await page.evaluate(async ([a, b]) => {
        const pixels = async (b64) => {
          const img = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
          const c = new OffscreenCanvas(img.width, img.height).getContext('2d');
          c.drawImage(img, 0, 0);
          return c.getImageData(0, 0, img.width, img.height).data;
        };
        const [p, q] = [await pixels(a), await pixels(b)];
        let lost = 0;
        for (let i = 0; i < p.length; i += 4) {
          if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > 48) lost++;
        }
        return lost;
      }, [animated.toString('base64'), (await figure.screenshot()).toString('base64')]);
    }
    // A dash's end differs from a plain path's end by a few shaded edge
    // pixels; a lost tail costs thousands at this size.
    for (const [kind, lost] of Object.entries(shots)) assert.ok(lost < 60, `${kind}: ${lost} pixels of its strikes missing`);
  });
  assert.equal(page.lastError, undefined);
});
