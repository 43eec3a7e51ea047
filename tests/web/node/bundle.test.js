'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { WEB, loadPage } = require('./load');

const TOOL = path.join(__dirname, '..', '..', '..', 'tools', 'web-bundle.js');
const { minifyCss } = require(TOOL);

function built(t) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-bundle-'));
  t.after(() => fs.rmSync(out, { recursive: true, force: true }));
  execFileSync(process.execPath, [TOOL, out, '--copy-static']);
  return out;
}

test('bundles are the manifest modules in order, and plain files are copied', (t) => {
  const out = built(t);
  const manifest = JSON.parse(fs.readFileSync(path.join(WEB, 'bundles.json'), 'utf8'));
  for (const [name, modules] of Object.entries(manifest)) {
    if (name.startsWith('$') || name.endsWith('.css')) continue;
    const expected = modules.map((m) => {
      const text = fs.readFileSync(path.join(WEB, m), 'utf8');
      return text.endsWith('\n') ? text : text + '\n';
    }).join('');
    assert.equal(fs.readFileSync(path.join(out, name), 'utf8'), expected, name);
  }
  assert.ok(fs.existsSync(path.join(out, 'site/assets/engine/audio-reactivity.js')));
  assert.ok(fs.existsSync(path.join(out, 'site/assets/logo.svg')));
  assert.ok(!fs.existsSync(path.join(out, 'site/src')));
  assert.ok(!fs.existsSync(path.join(out, 'bundles.json')));
});

test('the site stylesheet: a header naming its fourteen sheets, then each minified onto one line', (t) => {
  const out = built(t);
  const sheets = ['site', 'controls', 'navigation-light', 'studio-entry', 'refinement', 'journey', 'visibility-work',
    'why', 'legal', 'v2', 'report', 'ready', 'process', 'sharp'].map((n) => `${n}.css`);
  const lines = fs.readFileSync(path.join(out, 'site/kestrune.css'), 'utf8').split('\n');
  assert.equal(lines.pop(), '', 'ends with a line feed');
  assert.equal(lines[0], `/* kestrune.css: ${sheets.join(', ')} */`);
  assert.equal(lines.length, 1 + sheets.length);
  sheets.forEach((sheet, i) => {
    const source = fs.readFileSync(path.join(WEB, 'site/src/css', sheet), 'utf8');
    assert.equal(lines[i + 1], minifyCss(source), sheet);
    assert.ok(!lines[i + 1].includes('/*') && lines[i + 1].length < source.length * 0.95, sheet);
  });
});

test('CSS minifying keeps what the rules say', () => {
  const cases = [
    ['a , b >  c {\n  color : red ;\n  margin: 0 auto;\n}\n', 'a,b > c{color :red;margin:0 auto}'],
    ['.x :hover, .y::after { content: "a  ; b /* c */"; }', '.x :hover,.y::after{content:"a  ; b /* c */"}'],
    ["q::before { content: '\\'  }'; }", "q::before{content:'\\'  }'}"],
    ['a/* gone */b { width: calc(100% - 2px); }', 'a b{width:calc(100% - 2px)}'],
    ['@media (max-width: 340px) {\n  .a { grid-template-areas: "x y"  "z w"; }\n}', '@media (max-width:340px){.a{grid-template-areas:"x y" "z w"}}'],
    ['.a{}', '.a{}'],
    [':root { --sans: a, "b c" ,d; font: 1px a , b; }', ':root{--sans:a, "b c" ,d;font:1px a,b}']
  ];
  for (const [source, expected] of cases) assert.equal(minifyCss(source), expected, source);
  for (const broken of ['a { content: "open }', 'a { } /* open']) assert.throws(() => minifyCss(broken), /unterminated/);
});

test('the base bundle publishes frozen globals; a product config keeps the other defaults', (t) => {
  const out = built(t);
  const base = path.join(out, 'site/kestrune-base.js');
  const page = loadPage([base], { KestruneConfig: { checkoutReturnParam: 'paid', processingSeconds: { master: 90 } } });
  for (const name of ['KestruneAssetURLs', 'KestruneConfig', 'KestruneCopy', 'KestrunePages', 'KestruneVocabulary', 'KestruneAudio']) {
    assert.ok(page[name] && Object.isFrozen(page[name]), name);
  }
  assert.equal(page.KestruneConfig.checkoutReturnParam, 'paid');
  assert.equal(page.KestruneConfig.supportEndpoint, '/api/support/tickets');
  assert.equal(page.KestruneConfig.supportTimeout, 6000);
  assert.deepEqual({ ...page.KestruneConfig.processingSeconds }, { master: 90 });
  assert.deepEqual({ ...page.KestruneConfig.minimumSeconds }, { analyze: 15, master: 27 });
  assert.equal(page.KestruneConfig.pacedWhenQuiet, true);
  // Inside the bundle the worker starts on the versioned engine address.
  assert.equal(page.KestruneAudio.workerAddress(), '/assets/engine/audio-reactivity.js?v=0c716df12c');
  const own = loadPage(['site/assets/engine/audio-reactivity.js'], {
    document: { currentScript: { src: 'juce://juce.backend/assets/engine/audio-reactivity.js?v=1' } }
  });
  assert.equal(own.KestruneAudio.workerAddress(), 'juce://juce.backend/assets/engine/audio-reactivity.js?v=1');
  const bare = loadPage(['site/assets/engine/audio-reactivity.js']);
  assert.equal(bare.KestruneAudio.workerAddress(), '/assets/engine/audio-reactivity.js');
});

test('content pages carry their headings', () => {
  const pages = loadPage(['site/src/base/config.js', 'site/src/base/pages.js']).KestrunePages;
  const headings = {
    home: ['Understand your mix with clarity', 'Trusted by producers and artists worldwide', 'Ready to master your track?'],
    'how-it-works': ['How your music becomes release-ready', 'Six stages of intelligent care', 'Smart transparency, the mix stays yours',
      'Give your mix a little room to breathe', 'Engineered for trust at every stage'],
    pricing: ['One master. Full quality.', 'Studio-quality master', 'Your music.<br>Its full potential.'],
    about: ['About Kestrune', 'Professional sound, without the friction.'],
    blog: ['Articles and product updates are on the way.', 'The first posts are being written.'],
    contact: ['Contact', 'Tell us what you need.'],
    privacy: ['Privacy Policy', 'Five short sections.', 'Ask us, we answer within one business day.'],
    terms: ['Terms of Service', 'Six short sections.', 'Ask us, we answer within one business day.']
  };
  assert.deepEqual(Object.keys(pages).sort(), Object.keys(headings).sort());
  for (const [key, list] of Object.entries(headings)) {
    for (const h of list) assert.ok(pages[key].includes(`>${h}</h`), `${key}: ${h}`);
  }
  assert.equal((pages.privacy.match(/class="legal-section"/g) || []).length, 5);
  assert.equal((pages.terms.match(/class="legal-section"/g) || []).length, 6);
  assert.equal((pages['how-it-works'].match(/class="why-stage"/g) || []).length, 6);
});

test('outside addresses from the configuration are escaped into the pages', () => {
  const pages = loadPage(['site/src/base/config.js', 'site/src/base/pages.js'], {
    KestruneConfig: { siteUrl: 'https://x.example/"><script>alert(1)</script>', supportEmail: 'a"b@x.example' }
  }).KestrunePages;
  for (const html of Object.values(pages)) {
    assert.ok(!html.includes('<script>'));
    assert.ok(!html.includes('a"b@'));
  }
  assert.ok(pages.about.includes('&quot;&gt;&lt;script&gt;'));
});
