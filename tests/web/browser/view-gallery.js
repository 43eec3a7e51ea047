'use strict';
// Every processing, ready and report view, the issue sketches and the content
// pages, drawn with plausible data into the page frame they live in. Used by
// the view tests and, run directly, writes what a person sees as PNGs:
//
//   node tests/web/browser/view-gallery.js [OUT_DIR [SCENE_REGEX]]   (default build/screens/views)
const fs = require('fs');
const path = require('path');

const SIZES = { desk: { width: 1440, height: 900 }, phone: { width: 390, height: 844 } };

// Built in the page: the studio column (as the journey shows it) and the
// content area (as the router fills it).
const FRAME = `
  <header class="header"><div class="wrap"><a class="brand" href="/">Kestrune</a></div></header>
  <section class="experience" id="experience"><div id="studio-panel" class="studio-panel"><div id="result-stage"></div></div></section>`;

// Runs in the page: draws scene `name` and returns what it drew.
/* eslint-disable no-undef */
function drawScene(name) {
  const analysis = {
    readiness: 58,
    summary: 'Your mix needs attention before a final master shines',
    recommendation: 'Fix the main issues, then analyze again',
    focus: 'Focus on width, level, and clarity. Small moves can raise release readiness.',
    highlights: ['Stereo width feels open enough for a modern, release-ready master.',
      'The low end is controlled and supportive.',
      'Integrated loudness sits around \u221221.4 LUFS, a solid starting point for mastering.'],
    metrics: [
      ['Loudness', 'Quiet', '\u2248 \u221221.4 LUFS', 'Plenty of headroom. The master can bring the whole song up without strain.'],
      ['Dynamics', 'Very open', '15.5 dB range', 'Wide swings between sections. Some glue will help small speakers.'],
      ['Stereo', 'Focused', '22% width', 'A tight, centered image with a little space at the sides.'],
      ['Low end', 'Balanced', '58%', 'Low end feels controlled and supportive, a solid anchor for the rest of the mix.'],
      ['Tone', 'Dark', 'Dark', 'The top end is soft; a little air could open it up.'],
      ['Energy', 'Atmospheric', 'Medium energy', 'Space and texture lead; the intensity stays soft and cinematic.', 'Overall movement and intensity across the arrangement.'],
      ['Presence', 'Soft', 'Soft', 'Vocals and leads sit slightly behind the mix.'],
      ['Highs', 'Soft', 'Soft', 'Top end could use more air and presence.']
    ].map(([label, value, detail, description, explanation]) => ({ label, value, detail, description, explanation })),
    insights: [
      { title: 'Low output level', subtitle: 'Your mix is too quiet compared to commercial tracks', metric: 'Loudness', gain: 12, severity: 'main',
        text: 'Increase gain before the limiter, not after, and make sure kick and bass are hitting strong before pushing loudness.' },
      { title: 'Mix is too dynamic and may sound weak compared to commercial tracks', metric: 'Dynamics', gain: 10,
        text: 'Big peaks can disappear on phones. Light bus glue keeps the body present without killing punch.' },
      { title: 'Lacking brightness', metric: 'Tone', gain: 6, text: 'A gentle high shelf or saturation can add sheen without making the mix harsh.' },
      { title: 'Fine-tune stereo image', metric: 'Stereo', gain: 5, text: 'Widen reverbs and ear candy while keeping kick, bass, and vocal anchored in the center.' }
    ],
    tips: { title: 'Low output level', items: ['Increase gain BEFORE limiter, not after', 'Control peaks gently', 'Increase overall level without distortion', 'Make sure kick and bass are hitting strong before pushing loudness'] },
    profile: { loudness: -21.4, range: 15.5, width: 0.22, bassShare: 0.58, airShare: 0.02, accent: 0.21, midShare: 0.22 }
  };
  const notes = { Loudness: 'How loud the track feels over its whole length.', Dynamics: 'The distance between the quiet and the loud parts.',
    Stereo: 'How wide the mix spreads between the speakers.', 'Low end': 'How much of the energy sits in the bass.',
    Tone: 'The balance between dark and bright.', Presence: 'How far forward the vocals and leads sit.', Highs: 'The air and sparkle on top.' };
  const result = { name: 'midnight-drive_v7.wav', analysis };
  const stage = document.getElementById('result-stage');
  const content = document.getElementById('page-content');
  const step = (s) => { if (s) document.body.setAttribute('data-step', s); else document.body.removeAttribute('data-step'); };
  const report = (view, extra) => {
    step('results');
    stage.innerHTML = KestruneReportViews[view](Object.assign({ result, duration: 214, notes, views: KestruneIssueSketches.views, issueStyle: 'stub' }, extra));
  };
  const open = (selector) => {
    for (const b of stage.querySelectorAll(selector)) {
      b.setAttribute('aria-expanded', 'true');
      document.getElementById(b.getAttribute('aria-controls')).inert = false;
    }
  };
  const [kind, variant, extra] = name.split(':');
  if (kind === 'process') {
    step('processing');
    const model = { kind: 'Mastering', steps: ['Analyzing mix', 'Balancing EQ', 'Optimizing dynamics', 'Enhancing stereo image', 'Finalizing master'],
      details: ['Listening to the whole picture', 'Even lows, controlled highs', 'Punch preserved, peaks guided', 'Width with a grounded center', 'Processing with musical intelligence\u2026'],
      hint: 'Typically 30\u201360 seconds \u00b7 Do not close this window' };
    stage.innerHTML = KestruneProcessViews[variant].markup(model);
    KestruneProcessViews[variant].update(model, extra === 'done' ? 1 : extra === 'start' ? 0 : 0.5);
  } else if (kind === 'ready') {
    step('results');
    stage.innerHTML = KestruneReadyViews[variant]({
      s: { style: 'Punchy', target: extra === 'club' ? -9 : -14 }, result: { name: 'Midnight Drive (v7).wav' },
      profile: { profile: 'Streaming-ready', note: 'Balanced for Spotify, Apple Music and YouTube.' },
      title: 'Midnight Drive (v7)', kicker: 'Punchy Smart Master',
      notes: ['Preserved punch and dynamics', 'Smart loudness shaping for your mix'], marks: ['LOUD', 'FORWARD', 'IMPACT', 'EXTRA']
    });
  } else if (kind === 'report') {
    report(variant, { issueStyle: extra || 'stub' });
  } else if (kind === 'report-open') {
    report(variant, { issueStyle: 'lift' });
    open('.insight-toggle');
    open('.metric-toggle[aria-controls="metric-detail-1"]');
  } else if (kind === 'report-empty') {
    report(variant, { result: { name: '', demo: true, analysis: Object.assign({}, analysis, { insights: [], readiness: 100, recommendation: '' }) }, duration: 0 });
  } else if (kind === 'sketches') {
    // Every sketch kind as an open issue of the rack view.
    const titles = {};
    for (const [title, sketch] of Object.entries(KestruneIssueSketches.views)) if (!titles[sketch.kind]) titles[sketch.kind] = title;
    const insights = Object.keys(KestruneIssueSketches.kinds).map((k, i) => ({ title: titles[k] || k, metric: KestruneIssueSketches.kinds[k].label, gain: 3 + i, text: KestruneIssueSketches.kinds[k].listen }));
    report('rack', { result: { name: 'sketches.wav', analysis: Object.assign({}, analysis, { insights }) } });
    open('.insight-toggle');
  } else if (kind === 'page') {
    step(null);
    stage.innerHTML = '';
    content.innerHTML = KestrunePages[variant];
    if (KestrunePages.reveal) KestrunePages.reveal(content);
    if (variant === 'how-it-works' && window.KestruneWhy) KestruneWhy.mount();
  }
  return name;
}
/* eslint-enable no-undef */

const SCENES = [
  'process:neon', 'process:neon:done', 'process:timeline', 'process:timeline:done', 'process:meters', 'process:meters:start',
  'ready:halo', 'ready:rail', 'ready:rail:club',
  'report:orbit:stub', 'report:orbit:lift', 'report:orbit:split', 'report:rack', 'report-open:orbit', 'report-empty:orbit', 'report-empty:rack',
  'sketches:all',
  'page:home', 'page:pricing', 'page:about', 'page:blog', 'page:contact', 'page:privacy', 'page:terms', 'page:how-it-works'
];

async function mountFrame(page) {
  await page.evaluate((frame) => {
    document.body.insertAdjacentHTML('afterbegin', frame);
    const content = document.getElementById('page-content');
    content.classList.add('wrap');
    document.getElementById('experience').after(content);
  }, FRAME);
}

async function show(page, scene) {
  await page.evaluate((name) => {
    document.getElementById('page-content').innerHTML = '';
    window.scrollTo(0, 0);
  }, scene);
  return page.evaluate(drawScene, scene);
}

// Scrolls a content page down block by block, as a reader would, so every
// block that reveals itself on scrolling has been revealed.
async function readThrough(page) {
  const count = await page.evaluate(() => document.querySelectorAll('#page-content [data-reveal], #page-content [data-rise]').length);
  for (let i = 0; i < count; i++) {
    await page.evaluate((n) => document.querySelectorAll('#page-content [data-reveal], #page-content [data-rise]')[n]
      .scrollIntoView({ behavior: 'instant', block: 'center' }), i);
    await page.waitForFunction((n) => {
      const el = document.querySelectorAll('#page-content [data-reveal], #page-content [data-rise]')[n];
      return !el.hasAttribute('data-reveal-wait') || el.hasAttribute('data-shown');
    }, i);
  }
  await page.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));
}

async function main() {
  const { setup } = require('./rig');
  const out = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', '..', 'build', 'screens', 'views'));
  const only = process.argv[3] ? new RegExp(process.argv[3]) : null;
  fs.mkdirSync(out, { recursive: true });
  const hooks = [];
  const rig = await setup({ after: (fn) => hooks.push(fn) });
  try {
    for (const [size, viewport] of Object.entries(SIZES)) {
      const page = await rig.open();
      await page.setViewportSize(viewport);
      await mountFrame(page);
      for (const scene of SCENES.filter((s) => !only || only.test(s))) {
        await show(page, scene);
        await readThrough(page);
        // Let entry animations finish so the picture shows the resting state.
        await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
        const file = `${scene.replace(/:/g, '-')}-${size}`;
        await page.screenshot({ path: path.join(out, `${file}.png`), fullPage: true });
        // Tall pages also in screen-sized parts, readable at full size.
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        for (let y = 0, n = 1; height > viewport.height * 1.3 && y < height; y += viewport.height, n++) {
          fs.mkdirSync(path.join(out, 'parts'), { recursive: true });
          await page.screenshot({ path: path.join(out, 'parts', `${file}-${n}.png`), fullPage: true,
            clip: { x: 0, y, width: viewport.width, height: Math.min(viewport.height, height - y) } });
        }
      }
      if (page.lastError) throw page.lastError;
      await page.close();
    }
  } finally {
    for (const fn of hooks) await fn();
  }
  console.log(`wrote ${SCENES.length * 2} screens to ${out}`);
}

module.exports = { SIZES, SCENES, mountFrame, show, readThrough, drawScene };
if (require.main === module) main().catch((e) => { console.error(e); process.exitCode = 1; });
