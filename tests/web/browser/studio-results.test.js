'use strict';
// The studio's results step in Chromium with the site's demo service: the
// master page and the analysis report as a finished run leaves them, and
// their actions (adjust, new track, master this track, share, PDF).
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');
const { masterResult, analysisResult } = require('./studio-data');

test('studio results step in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t, { page: 'results-fixture.html' });

  async function open(kind, result, query) {
    const page = await rig.context.newPage();
    page.on('pageerror', (e) => { page.lastError = e; });
    await page.goto(`${rig.base}/index.html${query || ''}`);
    await page.evaluate(async ([k, r]) => { await results.seed(k, r); await results.open(k); }, [kind, result]);
    return page;
  }

  const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

  await t.test('the master page shows the result, with outside texts as text', async () => {
    const page = await open('master', masterResult());
    const got = await page.evaluate(() => {
      const stage = document.getElementById('result-stage');
      const bars = [...stage.querySelectorAll('.cmp-row .cmp-bar')];
      return {
        step: document.body.dataset.step,
        note: document.getElementById('ab-note').textContent,
        injected: [...stage.querySelectorAll('b')].some((b) => b.textContent === 'live'),
        named: stage.textContent.includes('Señorita <b>live</b> & more'),
        rows: stage.querySelectorAll('.cmp-row').length,
        empty: bars.filter((b) => b.classList.contains('cmp-bar-empty')).length,
        label: bars[0].getAttribute('aria-label'),
        family: stage.querySelector('.cmp-row').dataset.family,
        exportButton: document.getElementById('checkout-open').textContent,
        exportCopy: document.getElementById('export-copy').textContent,
        fill: stage.querySelector('.recipe-item').style.getPropertyValue('--fill'),
        target: stage.querySelector('.summary-facts').textContent,
        reports: results.reports
      };
    });
    assert.deepEqual(got, {
      step: 'results',
      note: '0:04 preview \u00b7 0:01\u20130:05 of your track \u00b7 original audio in both versions',
      injected: false,
      named: true,
      rows: 5,
      empty: 1,
      label: 'Original at 38 percent of the scale, master at 75',
      family: 'level',
      exportButton: 'Export \u00b7 $9.00 test',
      exportCopy: 'Try the checkout flow. Your master arrives by email only.',
      fill: '64%',
      target: 'CHARACTERPunchyTARGET\u221211 LUFSAdjust settings \u2197',
      reports: []
    });
    assert.deepEqual((await texts(page, '.rd-marks .rd-mark')), ['MOVEMENT PRESERVED', 'DYNAMIC', 'FOCUSED']);
    assert.equal(page.lastError, undefined);
    await page.close();
  });

  await t.test('adjust keeps the master; new track drops it and the track', async () => {
    const page = await open('master', masterResult());
    await page.click('#adjust-result');
    assert.deepEqual(await page.evaluate(() => [document.body.dataset.step, results.modes.at(-1), !!KestruneSession.current('master'),
      KestruneAudio.getState().playing]), ['settings', 'idle', true, false]);

    await page.evaluate(() => results.open('master'));
    assert.equal(await page.evaluate(() => document.body.dataset.step), 'results');
    await page.click('#new-result');
    assert.deepEqual(await page.evaluate(() => [document.body.dataset.step, results.modes.at(-1), KestruneSession.file,
      KestruneSession.results.master, KestruneAudio.getState().sources.original.loaded]), ['upload', 'idle', null, null, false]);
    await page.close();
  });

  await t.test('share: the share sheet, the clipboard, a saved file, and a cancelled sheet', async () => {
    await rig.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: rig.base });
    const page = await open('master', masterResult());
    const summary = 'Kestrune demo master: Señorita <b>live</b> & more.wav\nPunchy \u00b7 -11 LUFS target\n' +
      'Width 64% \u00b7 Low end 40% \u00b7 Clarity 70%\nEngine demo. Original audio is unchanged.';

    // This Chromium has no share sheet: the summary goes to the clipboard.
    assert.equal(await page.evaluate(() => typeof navigator.share), 'undefined');
    await page.click('#share-result');
    await page.waitForFunction(() => results.toasts.length === 1);
    assert.deepEqual(await page.evaluate(async () => [results.toasts[0], await navigator.clipboard.readText()]),
      ['Copied \u00b7 summary only, audio is not included.', summary]);

    await page.evaluate(() => {
      window.shared = [];
      navigator.share = (data) => { window.shared.push(data); return Promise.resolve(); };
    });
    await page.click('#share-result');
    await page.waitForFunction(() => window.shared.length === 1);
    assert.deepEqual(await page.evaluate(() => window.shared[0]), { title: 'Listen to my master on Kestrune', text: summary });

    await page.evaluate(() => { navigator.share = () => Promise.reject(new Error('Share failed')); });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#share-result')]);
    assert.equal(download.suggestedFilename(), 'Kestrune-summary.txt');
    assert.equal(Buffer.concat(await (await download.createReadStream()).toArray()).toString('utf8'), summary);
    assert.equal(await page.evaluate(() => results.toasts.at(-1)), 'Copy failed \u00b7 summary saved as a file instead.');

    await page.evaluate(() => {
      window.cancelled = 0;
      navigator.share = () => { window.cancelled++; return Promise.reject(new DOMException('Share canceled', 'AbortError')); };
    });
    await page.click('#share-result');
    await page.waitForFunction(() => window.cancelled === 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.evaluate(() => results.toasts.length), 2, 'a cancelled share sheet says nothing');
    await page.close();
  });

  await t.test('the classic report: PDF, sharing text, toggles and master this track', async () => {
    const page = await open('analyze', analysisResult(), '?report=classic');
    assert.equal(await page.locator('.classic-report').count(), 1);
    assert.equal(await page.evaluate(() => document.getElementById('ab-note').textContent), 'Illustrative report \u00b7 your original audio is unchanged.');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#print-result')]);
    assert.match(download.suggestedFilename(), /^Kestrune report - Caf.* i demo i\.pdf$/);
    const pdf = Buffer.concat(await (await download.createReadStream()).toArray()).toString('latin1');
    assert.ok(pdf.startsWith('%PDF-1.4'));
    assert.ok(pdf.includes('(Cafe <i>demo</i>.wav)'), 'the accent is dropped, not spaced');
    assert.ok(pdf.includes('(Release readiness: 71%)'));
    await page.waitForFunction(() => !document.getElementById('print-result').hasAttribute('aria-busy'));

    // Open a metric and an insight, then another metric: only the first metric closes.
    await page.click('[aria-controls="metric-detail-0"]');
    await page.click('[aria-controls="insight-detail-0"]');
    await page.click('[aria-controls="metric-detail-1"]');
    const state = await page.evaluate(() => ['metric-detail-0', 'metric-detail-1', 'insight-detail-0', 'insight-detail-1'].map((id) => {
      const toggle = document.querySelector(`[aria-controls="${id}"]`);
      return [toggle.getAttribute('aria-expanded'), document.getElementById(id).inert];
    }));
    assert.deepEqual(state, [['false', true], ['true', false], ['true', false], ['false', true]]);
    assert.equal(await page.locator('#insight-detail-0 .sound-sketch[data-sketch="level"] title').textContent(),
      (await page.evaluate(() => KestruneIssueSketches.kinds.level.description)));
    assert.ok(await page.locator('#metric-detail-1').isVisible());

    await page.click('#master-same-track');
    assert.deepEqual(await page.evaluate(() => results.navigations), ['/master?step=settings']);
    assert.equal(page.lastError, undefined);
    await page.close();
  });

  await t.test('the report switch: a report view by default and for an unknown name', async () => {
    for (const query of ['', '?report=foo']) {
      const page = await open('analyze', analysisResult(), query);
      assert.deepEqual(await page.evaluate(() => [!!document.querySelector('#result-stage .rv-orbit'), !!document.querySelector('.classic-report')]),
        [true, false], query);
      await page.close();
    }
  });
});
