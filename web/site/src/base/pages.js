/*
 * KestrunePages: the HTML of the content pages, one text per route key. The
 * studio routes (analyze, master) are drawn by the studio and have no entry.
 */
(function (root) {
  'use strict';

  var config = root.KestruneConfig || {};

  function esc(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // Outside addresses are settings of the content.
  var site = String(config.siteUrl || '').replace(/\/+$/, '');
  var LINKS = {
    mail: 'mailto:' + String(config.supportEmail || ''),
    instagram: site + '/social/instagram',
    youtube: site + '/social/youtube',
    soundcloud: site + '/social/soundcloud'
  };

  function outside(href, label) {
    return '<a class="text-link" href="' + esc(href) + '" target="_blank" rel="noopener noreferrer">' + esc(label) + '</a>';
  }

  function cta(href, label, cls) {
    return '<a class="button ' + (cls || 'button-primary') + '" href="' + esc(href) + '">' + esc(label) + '</a>';
  }

  function legal(kind, title, intro, sections) {
    var count = sections.length === 5 ? 'Five' : 'Six';
    var index = sections.map(function (s, i) {
      return '<li><button type="button" class="legal-index-link" data-target="' + kind + '-' + (i + 1) + '">' +
        '<span class="legal-index-num">0' + (i + 1) + '</span> ' + esc(s[0]) + '</button></li>';
    }).join('');
    var body = sections.map(function (s, i) {
      return '<section class="legal-section" id="' + kind + '-' + (i + 1) + '" data-rise>' +
        '<h3><span class="legal-num">0' + (i + 1) + '</span> ' + esc(s[0]) + '</h3>' +
        s.slice(1).map(function (p) { return '<p>' + esc(p) + '</p>'; }).join('') + '</section>';
    }).join('');
    return '<article class="page legal-page" data-page="' + kind + '">' +
      '<header class="page-head" data-rise><h1>' + esc(title) + '</h1><p class="lede">' + esc(intro) + '</p></header>' +
      '<div class="legal-layout"><nav class="legal-index" aria-label="Sections"><h2>' + count + ' short sections.</h2><ol>' +
      index + '</ol></nav><div class="legal-body">' + body + '</div></div>' +
      '<section class="legal-contact" data-rise><h2>Ask us, we answer within one business day.</h2>' +
      '<p>Questions about this page are welcome. ' + outside(LINKS.mail, 'Write to our team') + ' or use the ' +
      '<a class="text-link" href="/contact">contact form</a>.</p></section></article>';
  }

  var STAGES = [
    ['Listen', 'The engine reads the whole track first: level, dynamics, stereo field and tonal balance, before any change is made.'],
    ['Map', 'It builds a picture of where the energy lives, which sections lift and which ones rest.'],
    ['Balance', 'Gentle equalisation evens out the lows and keeps the highs in check, following the style you picked.'],
    ['Shape', 'Dynamics are guided rather than crushed, so punch and movement survive the extra level.'],
    ['Widen', 'The stereo image is opened where it helps while the kick, bass and vocal stay anchored.'],
    ['Finish', 'A careful limiter brings the track to your loudness goal and checks the result once more.']
  ];

  var stageList = STAGES.map(function (s, i) {
    return '<li class="why-stage" data-reveal style="--i:' + i + '"><span class="why-stage-num">0' + (i + 1) + '</span>' +
      '<div><h3>' + esc(s[0]) + '</h3><p>' + esc(s[1]) + '</p></div></li>';
  }).join('');

  var PAGES = {
    home:
      '<section class="home-section" data-reveal><h2>Understand your mix with clarity</h2>' +
      '<p>Drop a track and see how it measures: loudness, dynamics, stereo width and tonal balance, explained in plain words. ' +
      'Every reading comes with a note on what it means for your release.</p>' +
      cta('/analyze', 'Analyze a mix') + '</section>' +
      '<section class="home-section" data-reveal><h2>Trusted by producers and artists worldwide</h2>' +
      '<p>Bedroom producers, touring bands and small labels use Kestrune to get a dependable master without waiting days for a slot.</p>' +
      '<ul class="home-points"><li>Masters that keep the character of your mix</li><li>Previews before you pay</li>' +
      '<li>Full-quality WAV delivery</li></ul></section>' +
      '<section class="home-section home-cta" data-reveal><h2>Ready to master your track?</h2>' +
      '<p>Choose a style, set a loudness goal and hear the result in about a minute.</p>' +
      cta('/master', 'Start mastering') + '</section>',

    'how-it-works':
      '<article class="page why-page" data-page="how-it-works">' +
      '<header class="page-head" data-reveal><h1>How your music becomes release-ready</h1>' +
      '<p class="lede">A look at what happens between the moment you drop a file and the moment your master plays back.</p></header>' +
      '<section class="why-stages" data-why-stages><div class="why-visual"><div id="brain-slot" class="brain-slot"></div>' +
      '<p class="why-readout" data-why-readout>STAGE 00 / 06</p></div>' +
      '<div class="why-copy"><h2>Six stages of intelligent care</h2><ol class="why-stage-list">' + stageList + '</ol></div></section>' +
      '<section class="why-section" data-reveal><h2>Smart transparency, the mix stays yours</h2>' +
      '<p>Kestrune only moves what needs moving. When a mix is already well balanced, the engine does less, and the result ' +
      'still sounds like the track you made.</p></section>' +
      '<section class="why-section" data-reveal><h2>Give your mix a little room to breathe</h2>' +
      '<p>Leave a few decibels of headroom and avoid a limiter on the mix bus. The engine works best with peaks around ' +
      '\u22126 dBFS and a mix that is not yet pushed for level.</p></section>' +
      '<section class="why-section" data-reveal><h2>Engineered for trust at every stage</h2>' +
      '<p>Your audio is used only to make your master. You hear a preview before paying, and the full-quality file is ' +
      'delivered only to you.</p>' + cta('/master', 'Try it with your track') + '</section></article>',

    pricing:
      '<article class="page pricing-page" data-page="pricing">' +
      '<header class="page-head" data-reveal><h1>One master. Full quality.</h1>' +
      '<p class="lede">Pay per track, only when you like what you hear. No subscription.</p></header>' +
      '<section class="pricing-card" data-reveal><h2>Studio-quality master</h2>' +
      '<ul><li>Five mastering styles and four loudness goals</li><li>Fine control over width, low end and clarity</li>' +
      '<li>A preview to compare with your original before you pay</li><li>24-bit WAV download</li></ul>' +
      cta('/master', 'Master a track') + '</section>' +
      '<section class="pricing-close" data-reveal><h2>Your music.<br>Its full potential.</h2>' +
      '<p>Hear the difference first; decide afterwards.</p></section></article>',

    about:
      '<article class="page about-page" data-page="about">' +
      '<header class="page-head" data-reveal><h1>About Kestrune</h1>' +
      '<p class="lede">We are a small team of engineers and musicians who wanted mastering that fits the way people make music now.</p></header>' +
      '<section data-reveal><h2>Professional sound, without the friction.</h2>' +
      '<p>Kestrune listens to your mix, explains what it hears and prepares a master that respects your choices. ' +
      'We build the tools we wanted when we were finishing our own records: fast, honest about what they do, and ' +
      'careful with the music.</p><p>Follow our work on ' + outside(LINKS.instagram, 'Instagram') + ', ' +
      outside(LINKS.youtube, 'YouTube') + ' and ' + outside(LINKS.soundcloud, 'SoundCloud') + '.</p></section></article>',

    blog:
      '<article class="page blog-page" data-page="blog">' +
      '<header class="page-head" data-reveal><h1>Articles and product updates are on the way.</h1></header>' +
      '<section data-reveal><h2>The first posts are being written.</h2>' +
      '<p>Expect notes on preparing mixes for mastering, loudness on streaming services and what is new in Kestrune.</p>' +
      '</section></article>',

    contact:
      '<article class="page contact-page" data-page="contact">' +
      '<header class="page-head" data-reveal><h1>Contact</h1>' +
      '<p class="lede">Questions about a master, a payment or the app? Send us a ticket.</p></header>' +
      '<section data-reveal><h2>Tell us what you need.</h2>' +
      '<form id="support-form" class="support-form" novalidate>' +
      '<div class="topic-picker" data-topic-picker data-value="Processing problem" data-tone="amber">' +
      '<button type="button" class="topic-button" aria-haspopup="listbox" aria-expanded="false">Processing problem</button>' +
      '<ul class="topic-list" role="listbox" hidden>' +
      '<li role="option" tabindex="-1" data-value="Processing problem" data-tone="amber" aria-selected="true">Processing problem</li>' +
      '<li role="option" tabindex="-1" data-value="Master sounds wrong" data-tone="violet" aria-selected="false">Master sounds wrong</li>' +
      '<li role="option" tabindex="-1" data-value="Payment or account" data-tone="blue" aria-selected="false">Payment or account</li>' +
      '<li role="option" tabindex="-1" data-value="Something is broken" data-tone="coral" aria-selected="false">Something is broken</li>' +
      '<li role="option" tabindex="-1" data-value="Something else" data-tone="neutral" aria-selected="false">Something else</li>' +
      '</ul></div>' +
      '<label>Name <input name="name" type="text" autocomplete="name"></label>' +
      '<label>Email <input name="email" type="email" autocomplete="email"></label>' +
      '<label>Message <textarea name="message" rows="6"></textarea></label>' +
      '<button type="submit" class="button button-primary">Send ticket</button>' +
      '<p class="support-status" role="status" aria-live="polite"></p></form></section></article>',

    privacy: legal('privacy', 'Privacy Policy',
      'What we collect, why we collect it and what you can ask of us.', [
        ['What we collect', 'The audio you upload, the settings you choose, and the e-mail address you give us for delivery.',
          'When you use the desktop program or the plug-in, the analysis of your track runs on your own computer.'],
        ['How we use it', 'Your audio is used only to analyse and master your track. We do not train models on it or share it.'],
        ['How long we keep it', 'Uploaded audio and masters are deleted automatically after a short period; download links expire.'],
        ['Payments', 'Payments are handled by our payment provider. We never see or store your card details.'],
        ['Your rights', 'You can ask us for a copy of your data or for its deletion at any time.']
      ]),

    terms: legal('terms', 'Terms of Service',
      'The rules for using Kestrune, written to be read.', [
        ['Using the service', 'You may use Kestrune to analyse and master music that you have the right to process.'],
        ['Your music', 'You keep all rights to your music and to the masters we make of it.'],
        ['Payments', 'A master is paid for once; the price is shown before you pay.'],
        ['Delivery', 'After payment you receive a link to the full-quality file. Links stay valid for a limited time.'],
        ['Refunds', 'If a master fails for technical reasons, tell us and we will fix it or refund you.'],
        ['Changes', 'We may update these terms; the version on this page applies from the date it is published.']
      ])
  };

  // Brings a shown page's `data-reveal` and `data-rise` blocks in as they
  // scroll into view. A block is hidden only while this watches it, so a page
  // shown without calling this (or with reduced motion, or without an
  // IntersectionObserver) is readable at once.
  var watcher = null;

  function show(el) {
    el.setAttribute('data-shown', '');
    el.removeAttribute('data-reveal-wait');
  }

  function reveal(container) {
    var doc = root.document;
    if (watcher) { watcher.disconnect(); watcher = null; }
    container = container || (doc && doc.getElementById('page-content'));
    if (!container || !container.querySelectorAll) return;
    var blocks = Array.prototype.slice.call(container.querySelectorAll('[data-reveal], [data-rise]'));
    var reduced = !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
    if (reduced || typeof root.IntersectionObserver !== 'function') {
      blocks.forEach(show);
      return;
    }
    var own = new root.IntersectionObserver(function (entries) {
      entries.forEach(function (entry) {
        if (!entry.isIntersecting) return;
        own.unobserve(entry.target);
        show(entry.target);
      });
    });
    watcher = own;
    blocks.forEach(function (el) {
      if (el.hasAttribute('data-shown')) return;
      el.setAttribute('data-reveal-wait', '');
      own.observe(el);
    });
  }

  // Not enumerable: the page texts stay the only keys by route.
  Object.defineProperty(PAGES, 'reveal', { value: reveal });
  root.KestrunePages = Object.freeze(PAGES);
})(typeof window !== 'undefined' ? window : globalThis);
