'use strict';
// The site session's file helpers against the real platform: IndexedDB,
// Web Audio decoding and Blob downloads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

test('site session helpers in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  const rig = await setup(t);
  const page = await rig.open();

  await t.test('the page without a product uses the demo service', async () => {
    assert.deepEqual(await page.evaluate(() => [KestruneService === KestruneDemo, KestruneService.mode, KestruneSession.revision]), [true, 'demo', 0]);
  });

  await t.test('small records survive in kestrune-pocket', async () => {
    const got = await page.evaluate(async () => {
      await KestruneFiles.stash('checkout-return', { resultId: 'r1', name: 'Mix <1>' });
      const kept = await KestruneFiles.unstash('checkout-return');
      const taken = await KestruneFiles.unstash('checkout-return', { remove: true });
      const gone = await KestruneFiles.unstash('checkout-return');
      return { kept, taken, gone: gone === undefined };
    });
    assert.deepEqual(got, { kept: { resultId: 'r1', name: 'Mix <1>' }, taken: { resultId: 'r1', name: 'Mix <1>' }, gone: true });
  });

  await t.test('a cut clip decodes back to the same samples', async () => {
    const r = await page.evaluate(async () => {
      // Decoding resamples to the context's rate, so the source uses that rate.
      const probe = new AudioContext();
      const rate = probe.sampleRate;
      await probe.close();
      const src = testWav({ seconds: 3, sampleRate: rate, channels: 2, kind: 'music' });
      const clip = await KestruneFiles.wav(src, { start: 1, duration: 0.5 });
      const bytes = new Uint8Array(await clip.arrayBuffer());
      const srcBytes = new Uint8Array(await src.arrayBuffer());
      // 16-bit sources survive the float round trip exactly.
      let same = true;
      for (let i = 44; i < bytes.length; i++) if (bytes[i] !== srcBytes[44 + rate * 4 + (i - 44)]) { same = false; break; }
      const rateField = new DataView(bytes.buffer).getUint32(24, true);
      return { type: clip.type, frames: (bytes.length - 44) / 4, expected: rate / 2, rateField: rateField === rate, same };
    });
    assert.deepEqual(r, { type: 'audio/wav', frames: r.expected, expected: r.expected, rateField: true, same: true });
  });

  await t.test('the plain report downloads as a PDF', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.evaluate(() => KestruneFiles.save(KestruneFiles.plainReport({ name: 'Song', analysis: { readiness: 80, metrics: [], insights: [] } }), 'Kestrune report - Song.pdf'))
    ]);
    assert.equal(download.suggestedFilename(), 'Kestrune report - Song.pdf');
    const body = await (await download.createReadStream()).toArray();
    const text = Buffer.concat(body).toString('latin1');
    assert.ok(text.startsWith('%PDF-1.4'));
    assert.ok(text.includes('(Release readiness: 80%)'));
  });
});
