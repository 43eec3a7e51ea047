'use strict';
// The processing views drawn into a real page: step rows, progress and the
// custom properties the stylesheet animates.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

test('process views in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t);
  const page = await rig.open();
  const model = { kind: 'Mastering', steps: ['A', 'B', 'C', 'D', 'E'], details: ['a', 'b'], hint: 'Wait' };

  // Mounts one variant, runs the given progress values and reads the stage back.
  const run = (name, m, ps) => page.evaluate(([name, m, ps]) => {
    document.getElementById('page-content').innerHTML = KestruneProcessViews[name].markup(m);
    const stage = document.getElementById('processing-stage');
    const states = ps.map((p) => KestruneProcessViews[name].update(m, p));
    const rows = [...stage.querySelectorAll('[data-check]')];
    return {
      states,
      p: stage.style.getPropertyValue('--p'),
      charge: stage.style.getPropertyValue('--charge'),
      line: stage.style.getPropertyValue('--line'),
      count: stage.dataset.count,
      done: stage.dataset.done,
      percent: document.getElementById('pv-percent').textContent,
      step: document.getElementById('pv-step') && document.getElementById('pv-step').textContent,
      now: stage.querySelector('[role="progressbar"]').getAttribute('aria-valuenow'),
      rowStates: rows.map((r) => r.dataset.state),
      statuses: rows.map((r) => (r.querySelector('.pl-status') || {}).textContent),
      fills: rows.map((r) => r.style.getPropertyValue('--fill')),
      pcts: rows.map((r) => (r.querySelector('.pm-pct') || {}).textContent)
    };
  }, [name, m, ps]);

  await t.test('neon: half way makes the third step active', async () => {
    const r = await run('neon', model, [0.5]);
    assert.deepEqual([r.p, r.charge, r.count, r.done, r.percent, r.now], ['0.5000', '0.5000', '2', 'false', '50', '50']);
    assert.deepEqual(r.rowStates, ['done', 'done', 'active', 'waiting', 'waiting']);
    assert.deepEqual(r.statuses, ['Complete', 'Complete', 'Listening', 'Waiting', 'Waiting']);
    assert.equal(r.states[0].label, 'C');
  });

  await t.test('meters: waiting rows read 00%, done ones 100%, the active one its charge', async () => {
    const r = await run('meters', model, [0.5]);
    assert.deepEqual(r.pcts, ['100%', '100%', '50%', '00%', '00%']);
    assert.deepEqual(r.fills, ['1.000', '1.000', '0.500', '0.000', '0.000']);
    const end = await run('meters', model, [1]);
    assert.deepEqual(end.rowStates, ['done', 'done', 'done', 'done', 'done']);
    assert.equal(end.done, 'true');
    assert.equal(end.states[0].label, 'Every detail, connected.');
  });

  await t.test('timeline: the line reaches the end at 0.8 with five steps, follows p with one', async () => {
    const r = await run('timeline', model, [0.8]);
    assert.deepEqual([r.line, r.step, r.percent], ['1.0000', '5', '80']);
    const half = await run('timeline', model, [0.4]);
    assert.deepEqual([half.line, half.step], ['0.5000', '3']);
    const one = await run('timeline', { ...model, steps: ['Only'] }, [0.3]);
    assert.deepEqual([one.line, one.step], ['0.3000', '1']);
  });

  await t.test('updates within one step leave the rows alone', async () => {
    const writes = await page.evaluate((m) => {
      document.getElementById('page-content').innerHTML = KestruneProcessViews.neon.markup(m);
      KestruneProcessViews.neon.update(m, 0.41);
      let n = 0;
      const obs = new MutationObserver((list) => { n += list.filter((x) => x.target.closest('[data-check]')).length; });
      obs.observe(document.getElementById('processing-stage'), { subtree: true, attributes: true, childList: true, characterData: true });
      KestruneProcessViews.neon.update(m, 0.45);
      KestruneProcessViews.neon.update(m, 0.55);
      const seen = n + obs.takeRecords().filter((x) => x.target.closest && x.target.closest('[data-check]')).length;
      obs.disconnect();
      return [seen, document.getElementById('pv-percent').textContent];
    }, model);
    assert.deepEqual(writes, [0, '55']);
  });
  assert.equal(page.lastError, undefined);
});
