'use strict';
// The PDF report writer in Chromium: a real analysis from the stand-in
// service through the plug-in's adapter into a multi-page PDF, checked with
// qpdf and poppler (structure, page count, title, searchable text) and
// rendered to PNG under build/screens/plugin-pdf/ for a person to look at.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { REPO, timeTest } = require('./rig');
const { pluginSetup, mixWav } = require('./plugin-rig');

const SCREENS = path.join(REPO, 'build', 'screens', 'plugin-pdf');
const { requireProgram } = require('../required-program');

const TOOLS = [['qpdf', 'qpdf'], ['pdfinfo', 'poppler-utils'], ['pdftotext', 'poppler-utils'], ['pdftoppm', 'poppler-utils']];

function pdfChecks(file) {
  execFileSync('qpdf', ['--check', file], { encoding: 'utf8' });
  const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
  const field = (k) => (new RegExp(`^${k}:\\s*(.*)$`, 'm').exec(info) || [])[1];
  const text = execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' });
  return { pages: Number(field('Pages')), title: field('Title'), size: field('Page size'), text };
}

function render(file, prefix) {
  execFileSync('pdftoppm', ['-r', '72', '-png', file, path.join(SCREENS, prefix)]);
  return fs.readdirSync(SCREENS).filter((f) => f.startsWith(prefix) && f.endsWith('.png')).sort();
}

// Builds a report in the page and hands back the file's bytes.
async function buildPdf(page, result, options) {
  const b64 = await page.evaluate(async ([r, o]) => {
    const blob = await KestruneReportPdf.build(r, o);
    if (blob.type !== 'application/pdf') throw new Error('type ' + blob.type);
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }, [result, options]);
  return Buffer.from(b64, 'base64');
}

function analysisWith(insights, extra = {}) {
  const metrics = ['Loudness', 'Dynamics', 'Stereo', 'Low end', 'Tone', 'Energy', 'Presence', 'Highs'].map((label) => ({
    label, value: 'Balanced', detail: label === 'Loudness' ? '\u2248 \u221214.0 LUFS' : '42%', description: `The ${label.toLowerCase()} sits well in the mix.`
  }));
  return {
    readiness: 71, summary: 'Your mix is close. A few tweaks can unlock more impact',
    recommendation: 'Further polish recommended before release', focus: 'Small moves can raise release readiness.',
    highlights: ['Dynamics are consistent and controlled.'], metrics, insights, tips: null,
    profile: { loudness: -14, range: 7, width: 0.4, channels: 2, bassShare: 0.45, midShare: 0.4, airShare: 0.12, accent: 0.2 },
    ...extra
  };
}

function insight(i, metric = 'Stereo') {
  return { title: `Signal number ${i} needs care`, subtitle: 'A short subtitle', text: `Advice line for signal ${i}, kept short and useful.`,
    metric, severity: i === 0 ? 'main' : 'low', gain: 10 - (i % 5), tips: i % 2 ? 'stereo' : null };
}

test('PDF report writer', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  for (const [program, pkg] of TOOLS) requireProgram(program, pkg);
  const mix = mixWav(12);
  const rig = await pluginSetup(t, {
    handlers: { 'mix.wav': (req, res) => { res.writeHead(200, { 'Content-Type': 'audio/wav' }); res.end(mix); } }
  });
  if (!rig) { t.skip('kestrune-service is not built (set KESTRUNE_SERVICE_BIN)'); return; }
  fs.mkdirSync(SCREENS, { recursive: true });
  for (const f of fs.readdirSync(SCREENS)) fs.rmSync(path.join(SCREENS, f));
  const page = await rig.open();
  await page.addScriptTag({ url: '/report-pdf.js' });

  await t.test('a real analysis becomes a searchable multi-page report', async () => {
    const result = await page.evaluate(async () => {
      const bytes = await (await fetch('/mix.wav')).arrayBuffer();
      const file = new File([bytes], 'Night Drive (mix 3).wav', { type: 'audio/wav' });
      return KestruneBackend.process({ kind: 'analyze', file, settings: {}, previewWindow: null, signal: new AbortController().signal });
    });
    const file = path.join(SCREENS, 'report.pdf');
    fs.writeFileSync(file, await buildPdf(page, result, { duration: 12 }));
    const pdf = pdfChecks(file);
    assert.ok(pdf.pages >= 2, `pages ${pdf.pages}`);
    assert.equal(pdf.title, 'Kestrune mix report \u00b7 Night Drive (mix 3).wav');
    assert.match(pdf.size, /595\.28 x 841\.89/);
    const a = result.analysis;
    const flat = pdf.text.replace(/\s+/g, ' ');
    for (const s of ['Your mix, understood.', 'Night Drive (mix 3).wav', '0:12', 'ISSUES FOUND', 'RELEASE READINESS',
      'Ready for a pro master?', 'Master my track', `PAGE 1 / ${pdf.pages}`, a.summary.split(' ').slice(0, 4).join(' ')]) {
      assert.ok(flat.includes(s), `missing "${s}"`);
    }
    assert.ok(flat.includes(String(a.readiness)), 'readiness figure');
    for (const m of a.metrics) assert.ok(flat.includes(m.value), `metric value ${m.value}`);
    // The loudness readout with its figure, the minus as a plain hyphen.
    const loud = a.metrics.find((m) => m.label === 'Loudness').detail.replace('\u2248', '~').replace('\u2212', '-');
    assert.ok(flat.includes(loud), `loudness readout ${loud}`);
    for (const ins of a.insights) assert.ok(flat.includes(ins.title.split(' ').slice(0, 3).join(' ')), ins.title);
    const pngs = render(file, 'report');
    assert.equal(pngs.length, pdf.pages);
    t.diagnostic(`pages: ${pngs.join(', ')}`);
  });

  await t.test('layouts and texts at the edges', async () => {
    const many = Array.from({ length: 9 }, (_, i) => insight(i, ['Stereo', 'Loudness', 'Tone', 'Energy'][i % 4]));
    const cases = [
      { name: 'empty', result: { name: 'Quiet one.wav', createdAt: '2026-03-05T10:00:00Z', analysis: analysisWith([]) },
        want: ['No issues stood out. Keep the balance you have.', '0 SIGNALS', '5 MAR 2026'] },
      { name: 'one', result: { name: 'Solo.wav', createdAt: '2026-03-05T10:00:00Z', analysis: analysisWith([insight(0)]) },
        want: ['1 SIGNAL', 'MAIN ISSUE', 'TRY THIS', '+10', '71% -> 81%'], not: ['1 SIGNALS'] },
      { name: 'long', result: { name: 'A very long track name that goes on and on, far past what a header line can hold in one go (final master v12).wav',
        createdAt: '2026-03-05T10:00:00Z', analysis: analysisWith(many, { tips: { title: 'Stereo too narrow', items: ['Widen pads', 'Keep bass mono'] } }) },
        want: ['9 SIGNALS', 'ACTION TIPS', '01', 'Signal number 8 needs care', 'Ready for a pro master?'], minPages: 3 },
      { name: 'odd', result: { name: 'Café – \u6771\u4eac (live) \\ 2 <b>&.wav', demo: true, analysis: analysisWith([]) },
        want: ['Caf\u00e9 \u2013 ?? (live) \\ 2 <b>&.wav', 'in-browser measurement', 'Quick in-browser measurement (approximate).'] }
    ];
    for (const c of cases) {
      const file = path.join(SCREENS, `${c.name}.pdf`);
      fs.writeFileSync(file, await buildPdf(page, c.result, {}));
      const pdf = pdfChecks(file);
      const flat = pdf.text.replace(/\s+/g, ' ');
      for (const s of c.want) assert.ok(flat.includes(s), `${c.name}: missing "${s}" in ${flat.slice(0, 400)}`);
      for (const s of c.not || []) assert.ok(!flat.includes(s), `${c.name}: unexpected "${s}"`);
      if (c.minPages) assert.ok(pdf.pages >= c.minPages, `${c.name}: pages ${pdf.pages}`);
      assert.equal(pdf.title, `Kestrune mix report \u00b7 ${c.result.name}`, c.name);
      render(file, c.name);
    }
    // Undated results carry today's date.
    const today = new Date();
    const month = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'][today.getMonth()];
    const odd = pdfChecks(path.join(SCREENS, 'odd.pdf')).text;
    assert.ok(odd.includes(`${today.getDate()} ${month} ${today.getFullYear()}`));
  });

  await t.test('the site loads the writer on demand for its report', async () => {
    const fresh = await rig.open();
    const out = await fresh.evaluate(async () => {
      const before = typeof window.KestruneReportPdf;
      const analysis = { readiness: 64, summary: 'Close.', recommendation: '', focus: '', highlights: [], insights: [],
        metrics: [{ label: 'Loudness', value: 'Quiet', detail: '\u2248 \u221222.0 LUFS', description: 'Plenty of headroom.' }],
        profile: { loudness: -22 } };
      const blob = await KestruneFiles.report({ name: 'On demand.wav', analysis }, { duration: 0 });
      const text = new TextDecoder('latin1').decode(await blob.arrayBuffer());
      return { before, after: typeof window.KestruneReportPdf, type: blob.type, pages: (text.match(/\/Type \/Page\b/g) || []).length,
        images: (text.match(/\/DCTDecode/g) || []).length };
    });
    await fresh.close();
    assert.equal(out.before, 'undefined');
    assert.equal(out.after, 'object');
    assert.equal(out.type, 'application/pdf');
    // The painted report (one image per page), not the site's plain fallback;
    // this short one keeps its issues on the first page.
    assert.equal(out.pages, 1);
    assert.equal(out.images, 1);
  });

  await t.test('what the writer refuses', async () => {
    const out = await page.evaluate(async () => {
      const errs = [];
      for (const r of [null, { name: 'x' }]) errs.push(await KestruneReportPdf.build(r).catch((e) => e.message));
      return errs;
    });
    assert.deepEqual(out, ['There is no analysis to put in a report yet.', 'There is no analysis to put in a report yet.']);
  });

  assert.equal(page.lastError, undefined);
});
