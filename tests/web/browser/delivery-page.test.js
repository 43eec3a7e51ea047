'use strict';
// The e-mailed download page of the stand-in service in Chromium: a paid
// master is delivered by e-mail (the service's outbox), and the link in that
// mail opens a page that offers the WAV for download.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { REPO, launch, serviceBinary, startService } = require('./rig');
const { pcmWav } = require('./pcm-wav');

// Three seconds of a stereo 16-bit tone as a WAV file.
const toneWav = () => Buffer.from(pcmWav({ seconds: 3 }, (t, i) =>
  12000 / 32767 * Math.sin(2 * Math.PI * 220 * i / 44100) * (0.5 + 0.5 * Math.sin(2 * Math.PI * 2 * i / 44100))));

async function postJson(base, route, body) {
  const r = await fetch(base + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return { status: r.status, data: await r.json() };
}

// One browser for both tests.
let browser = null;
test.after(() => browser && browser.close());
async function newPage() {
  browser = browser || await launch();
  return browser.context.newPage();
}

test('the e-mailed link opens a page that downloads the WAV', async (t) => {
  const bin = serviceBinary();
  if (!bin) { t.skip('kestrune-service is not built'); return; }
  const service = await startService(t);

  // A master, paid with the free code, delivered by e-mail.
  const form = new FormData();
  form.append('stylePreset', 'STREAM');
  form.append('trackTitle', 'Night Drive.wav');
  form.append('file', new Blob([toneWav()], { type: 'audio/wav' }), 'Night Drive.wav');
  const mastered = await (await fetch(service.base + '/master', { method: 'POST', body: form })).json();
  assert.match(mastered.objectKey || '', /^[0-9a-f]{32}$/, JSON.stringify(mastered));
  const order = await postJson(service.base, '/api/discount/redeem', { code: 'FREEMASTER', objectKey: mastered.objectKey });
  assert.strictEqual(order.status, 200, JSON.stringify(order.data));
  const delivered = await postJson(service.base, '/master/deliver', {
    email: 'listener@example.org', objectKey: mastered.objectKey, freeOrderId: order.data.freeOrderId, trackTitle: 'Night Drive.wav'
  });
  assert.strictEqual(delivered.status, 200, JSON.stringify(delivered.data));

  // The link as the mail carries it.
  const outbox = path.join(service.data, 'outbox');
  const mails = fs.readdirSync(outbox).map((f) => JSON.parse(fs.readFileSync(path.join(outbox, f), 'utf8')));
  assert.strictEqual(mails.length, 1);
  assert.strictEqual(mails[0].to, 'listener@example.org');
  const link = mails[0].downloadPageUrl;
  assert.match(link, /\/download\?key=[0-9a-f]{32}&exp=\d+&sig=[0-9a-f]+$/);

  const page = await newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const sessionAsks = [];
  page.on('request', (r) => { if (r.url().includes('/master/download-session')) sessionAsks.push(r.url()); });

  await page.goto(link);
  const button = page.getByRole('link', { name: 'Download WAV' });
  await button.waitFor();
  assert.deepStrictEqual(errors, []);
  assert.strictEqual(sessionAsks.length, 1);
  assert.ok(!sessionAsks[0].includes('&amp;'), sessionAsks[0]);

  const shots = path.join(REPO, 'build', 'screens');
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'delivery-page.png') });

  // The link is reachable from the keyboard and saves the WAV under the track's name.
  const saving = page.waitForEvent('download');
  await page.keyboard.press('Tab');
  assert.strictEqual(await page.evaluate(() => document.activeElement.textContent), 'Download WAV');
  await page.screenshot({ path: path.join(shots, 'delivery-page-focused.png') });
  await page.keyboard.press('Enter');
  const download = await saving;
  assert.strictEqual(download.suggestedFilename(), 'Night Drive.wav');
  const saved = path.join(service.data, 'saved.wav');
  await download.saveAs(saved);
  const wav = fs.readFileSync(saved);
  assert.strictEqual(wav.toString('latin1', 0, 4), 'RIFF');
  assert.strictEqual(wav.toString('latin1', 8, 12), 'WAVE');
  assert.ok(wav.length > 3 * 44100 * 2 * 3, `only ${wav.length} bytes`);
  await page.close();
});

test('a damaged or hostile link shows why it cannot download and runs nothing of its own', async (t) => {
  const bin = serviceBinary();
  if (!bin) { t.skip('kestrune-service is not built'); return; }
  const service = await startService(t);

  const cases = [
    { query: 'key=' + 'a'.repeat(32) + '&exp=9999999999&sig=00', text: 'This download page address is not valid.' },
    { query: 'key=</script><script>window.injected=1</script>&exp=1&sig=x', text: 'This download page address is not valid.' },
    { query: "key=';window.injected=1;'&exp=1&sig=\\", text: 'This download page address is not valid.' },
    { query: '', text: 'key, exp and sig are required.' }
  ];
  for (const c of cases) {
    const page = await newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${service.base}/download?${c.query}`);
    const status = page.getByRole('status');
    await page.waitForFunction((want) => document.getElementById('s')?.textContent === want, c.text);
    assert.strictEqual(await status.textContent(), c.text, c.query);
    assert.strictEqual(await page.evaluate(() => window.injected), undefined, c.query);
    assert.deepStrictEqual(errors, [], c.query);
    if (c.query === '') await page.screenshot({ path: path.join(REPO, 'build', 'screens', 'delivery-page-refused.png') });
    await page.close();
  }
});
