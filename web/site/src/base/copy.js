/*
 * KestruneCopy: the site's words. Tables of styles, loudness targets, phases,
 * energy levels, mix issues, readiness tiers, tips, sliders and messages,
 * plus the small naming functions that read them.
 */
(function (root) {
  'use strict';

  function freezeDeep(o) {
    Object.getOwnPropertyNames(o).forEach(function (k) {
      var v = o[k];
      if (v && (typeof v === 'object') && !Object.isFrozen(v)) freezeDeep(v);
    });
    return Object.freeze(o);
  }

  var STYLES = [
    {
      id: 'Balanced', tagline: 'Natural & versatile', intensity: 'Subtle', tags: ['Streaming', 'Natural', 'Open'],
      worksWellFor: ['Pop', 'Singer-songwriter', 'Indie', 'Acoustic'],
      summary: 'An even-handed master that keeps your mix recognisable and ready for every platform.',
      details: [
        'Lifts level with care so the mix keeps its natural movement.',
        'Smooths the tonal balance without drawing attention to itself.',
        'Leaves transients and space where you put them.',
        'A safe first choice when you are not sure which direction fits.'
      ]
    },
    {
      id: 'Warm', tagline: 'Soft & smooth', intensity: 'Moderate', tags: ['Gentle', 'Intimate', 'Smooth'],
      worksWellFor: ['Soul', 'Jazz', 'Lo-fi', 'Folk'],
      summary: 'A rounded, comfortable master that favours body and softens the edges.',
      details: [
        'Adds gentle weight in the low mids for a fuller body.',
        'Rounds off sharp highs so long listening stays easy.',
        'Keeps dynamics relaxed rather than pushed.',
        'Suits close vocals and acoustic instruments.'
      ]
    },
    {
      id: 'Punchy', tagline: 'Loud & aggressive', intensity: 'Bold', tags: ['Loud', 'Forward', 'Impact'],
      worksWellFor: ['Rock', 'Hip-hop', 'Trap', 'Metal'],
      summary: 'A forward, energetic master that puts drums and attack in front.',
      details: [
        'Emphasises the hit of kicks and snares.',
        'Pushes level closer to the limit for a competitive sound.',
        'Brings lead parts forward in the mids.',
        'Best for mixes that already have clear transients.'
      ]
    },
    {
      id: 'Club', tagline: 'Heavy & impactful', intensity: 'Bold', tags: ['Heavy', 'Focused', 'Driving'],
      worksWellFor: ['House', 'Techno', 'Drum & bass', 'EDM'],
      summary: 'A dense, low-end focused master built for big systems.',
      details: [
        'Keeps the kick and sub tight and centred.',
        'Holds energy steady for long sets.',
        'Tames harsh highs that tire a loud room.',
        'Aims for loudness that survives a club system.'
      ]
    },
    {
      id: 'Open', tagline: 'Wide & spacious', intensity: 'Moderate', tags: ['Lifted', 'Wide', 'Airy'],
      worksWellFor: ['Ambient', 'Cinematic', 'Dream pop', 'Chill'],
      summary: 'An airy master that widens the image and lets the top end breathe.',
      details: [
        'Opens the sides while keeping the centre grounded.',
        'Adds air above the vocals and pads.',
        'Preserves long reverb tails and quiet passages.',
        'Ideal for textured, atmospheric mixes.'
      ]
    }
  ];

  var TARGETS = [
    { value: -14, id: 'streaming', label: 'Streaming', profile: 'Streaming Optimized', profileNote: 'Balanced loudness for playlists',
      description: 'Matches the level most streaming services play at, so nothing gets turned down.' },
    { value: -13, id: 'youtube', label: 'YouTube', profile: 'YouTube Optimized', profileNote: 'Clear and consistent online playback',
      description: 'A touch louder for video platforms while keeping the dynamics intact.' },
    { value: -11, id: 'spotifyLoud', label: 'Spotify Loud', profile: 'Spotify Loud Optimized', profileNote: 'Punchy streaming presence',
      description: 'A louder streaming level for tracks that should hit hard in playlists.' },
    { value: -9, id: 'cdClub', label: 'CD / Club', profile: 'Club Optimized', profileNote: 'Adaptive club loudness',
      description: 'Full loudness for CDs, DJ sets and club systems.' }
  ];

  var PHASES = {
    analyze: [
      { title: 'Reading dynamics', detail: 'Perceiving punch and movement' },
      { title: 'Mapping stereo field', detail: 'Width and spatial placement' },
      { title: 'Detecting tonal balance', detail: 'Brightness, warmth, and air' },
      { title: 'Evaluating loudness profile', detail: 'Integrated level and headroom' },
      { title: 'Measuring transient energy', detail: 'Attack, groove, and life' },
      { title: 'Building release-readiness profile', detail: 'Synthesizing your mix portrait' }
    ],
    master: [
      { title: 'Analyzing mix', detail: 'Listening to the whole picture' },
      { title: 'Balancing EQ', detail: 'Even lows, controlled highs' },
      { title: 'Optimizing dynamics', detail: 'Punch preserved, peaks guided' },
      { title: 'Enhancing stereo image', detail: 'Width with a grounded center' },
      { title: 'Finalizing master', detail: 'Processing with musical intelligence...' }
    ]
  };

  var ENERGY = {
    description: 'Overall movement and intensity across the arrangement.',
    levels: [
      { id: 'Aggressive', level: 'High energy', text: 'Relentless drive with little rest, built for maximum intensity.',
        when: function (p) { return p.accent >= 0.3 && p.movement < 0.2; } },
      { id: 'Punchy', level: 'High energy', text: 'The track pushes forward with conviction, great for impact-led genres.',
        when: function (p) { return p.accent >= 0.22; } },
      { id: 'Driven', level: 'High energy', text: 'Momentum keeps building, with sections that lift and land.',
        when: function (p) { return p.movement >= 0.32; } },
      { id: 'Steady', level: 'Medium energy', text: 'Energy feels even and controlled across the arrangement.',
        when: function (p) { return p.accent >= 0.1; } },
      { id: 'Atmospheric', level: 'Medium energy', text: 'Space and texture lead; the intensity stays soft and cinematic.',
        when: function () { return true; } }
    ]
  };

  var MASTER_NAMES = {
    Balanced: 'Streaming Master', Warm: 'Warm Master', Punchy: 'Punchy Master', Club: 'Club Master', Open: 'Open Master'
  };

  function issue(id, metric, title, subtitle, gain, when, tips, advice) {
    return { id: id, metric: metric, title: title, subtitle: subtitle, gain: gain, when: when, tips: tips, advice: advice };
  }

  var ISSUES = [
    issue('lowLevel', 'Loudness', 'Low output level', 'Your mix is too quiet compared to commercial tracks', 12,
      function (p) { return p.loudness < -20; }, 'level',
      'Increase gain before the limiter, not after, and make sure kick and bass are hitting strong before pushing loudness.'),
    issue('overcompressed', 'Dynamics', 'Overcompressed mix', 'Dynamics feel a touch flattened', 9,
      function (p) { return p.crest < 7 || (p.range < 2 && p.crest < 9); }, null,
      'Backing off bus limiting can restore punch. Aim for musical movement, not maximum level.'),
    issue('tooDynamic', 'Dynamics', 'Mix is too dynamic and may sound weak compared to commercial tracks',
      'Dynamics may feel uncontrolled on smaller speakers', 10,
      function (p) { return p.range > 14; }, 'dynamics',
      'Big peaks can disappear on phones. Light bus glue keeps the body present without killing punch.'),
    issue('tooMuchRange', 'Dynamics', 'Too much dynamic range', 'Dynamics could feel more glued', 7,
      function (p) { return p.range > 10 && p.range <= 14; }, 'dynamics',
      'Volume swings are wide. A touch of glue can help the mix translate on small speakers.'),
    issue('stereoNarrow', 'Stereo', 'Stereo too narrow', 'Stereo image feels tight', 8,
      function (p) { return p.channels > 1 && p.width < 0.18; }, 'stereo',
      'Your mix feels slightly narrow compared to modern releases. Try widening pads and FX, not the kick or bass.'),
    issue('stereoTune', 'Stereo', 'Fine-tune stereo image', 'Stereo field could feel more immersive', 5,
      function (p) { return p.channels > 1 && p.width >= 0.18 && p.width < 0.3; }, 'stereo',
      'Widen reverbs and ear candy while keeping kick, bass, and vocal anchored in the center.'),
    issue('stereoInconsistent', 'Stereo', 'Stereo image inconsistent', 'Stereo field loses focus in dense sections', 6,
      function (p) { return p.channels > 1 && p.widthSpread > 0.28; }, 'stereo',
      'Width can collapse when layers stack. Give reverbs and pads room at the sides without widening the kick.'),
    issue('lowEndControl', 'Low end', 'Low-end lacks control', 'Low end loses stability during heavier passages', 7,
      function (p) { return p.bassShare > 0.72 && p.bassSpread > 0.3; }, null,
      'The foundation may wobble when kicks and bass overlap. Gentle EQ and bus control can steady the feel.'),
    issue('lowEndMuddy', 'Low end', 'Low end muddy', 'Low end loses clarity in the low mids', 7,
      function (p) { return p.bassShare > 0.72; }, null,
      'Energy around 60\u2013120 Hz may be masking the kick. Carve gently for a tighter low end.'),
    issue('lowEndWeak', 'Low end', 'Weak low-end', 'Low end could hit harder', 6,
      function (p) { return p.bassShare < 0.25; }, null,
      'The foundation could carry more weight for a fuller, controlled low end.'),
    issue('kickPunch', 'Dynamics', 'Kick lacks punch', 'Kick transient could hit harder', 5,
      function (p) { return p.accent < 0.12 && p.bassShare > 0.4; }, null,
      'The attack may be masked by low-mid buildup. Check kick EQ and how it shares space with the bass.'),
    issue('transients', 'Energy', 'Transient energy could be improved', 'Transients could feel sharper and more defined', 5,
      function (p) { return p.accent < 0.12 && p.bassShare <= 0.4; }, null,
      'Drums and perc can gain clarity with subtle transient shaping or parallel compression.'),
    issue('brightness', 'Highs', 'Lacking brightness', 'Top end could use more air and presence', 6,
      function (p) { return p.airShare < 0.025; }, 'brightness',
      'A gentle high shelf or saturation can add sheen without making the mix harsh.'),
    issue('brightnessSoft', 'Highs', 'Lacks brightness', 'Top end could use more air', 4,
      function (p) { return p.airShare >= 0.025 && p.airShare < 0.05; }, 'brightness',
      'A little more presence in the highs can help vocals and leads shine.'),
    issue('highEndSmoother', 'Highs', 'High-end could be smoother', 'Top end could feel silkier and less edgy', 5,
      function (p) { return p.airShare > 0.2; }, null,
      'A little de-essing or gentle shelf work can tame harshness while keeping air.'),
    issue('vocalsBuried', 'Presence', 'Vocals slightly buried', 'Vocals sit slightly behind the mix', 5,
      function (p) { return p.midShare < 0.2 && p.bassShare > 0.5; }, null,
      'The vocal may need a touch more level or presence in the upper mids to sit on top of the bed.')
  ];

  var READINESS = [
    { min: 85, headline: 'Your mix is release-ready. Mastering can focus on level and polish',
      recommendation: 'Ready for a final master',
      focus: 'Keep the balance you have. Choose a loudness goal and let the engine hold back where it should.' },
    { min: 60, headline: 'Your mix is close. A few tweaks can unlock more impact',
      recommendation: 'Further polish recommended before release',
      focus: 'Small moves can raise release readiness.' },
    { min: 0, headline: 'Your mix needs attention before a final master shines',
      recommendation: 'Fix the main issues, then analyze again',
      focus: 'Focus on width, level, and clarity. Small moves can raise release readiness.' }
  ];

  var TIPS = {
    level: {
      title: 'Low output level', subtitle: 'Your mix is too quiet compared to commercial tracks',
      items: ['Increase gain BEFORE limiter, not after', 'Control peaks gently', 'Increase overall level without distortion',
        'Make sure kick and bass are hitting strong before pushing loudness']
    },
    dynamics: {
      title: 'Too much dynamic range', subtitle: 'Your mix has too big volume differences between elements',
      items: ['Use bus compression on drums (2\u20134 dB reduction)', 'Control peaks with a limiter or soft clipper',
        'Glue instruments together with light compression', 'Aim for a tighter and more consistent loudness curve']
    },
    stereo: {
      title: 'Stereo too narrow', subtitle: 'Your mix feels centered and lacks width',
      items: ['Widen pads, FX and synth layers (NOT bass)', 'Pan percussion slightly left/right',
        'Use stereo imaging on high frequencies only', 'Keep kick and bass fully mono for power']
    },
    brightness: {
      title: 'Lacking brightness', subtitle: 'Your mix lacks clarity in the high-end',
      items: ['Boost around 8\u201312kHz with a gentle shelf EQ', 'Add saturation to bring out harmonics',
        'Enhance hats, vocals and top layers', 'Be careful not to make it harsh. Aim for clean shine']
    }
  };

  var SLIDERS = {
    width: {
      label: 'Stereo enhancement', short: 'Stereo width', description: 'Controls stereo width and spatial depth.',
      hints: ['Keeps the image close to the original, centred and solid.',
        'Adds a little room at the sides while the centre stays firm.',
        'Opens the sides clearly for a wide, immersive image.']
    },
    low: {
      label: 'Low end control', short: 'Low end', description: 'Tightens or enhances bass response.',
      hints: ['Tightens the bass for a lean, controlled low end.',
        'Keeps the low end close to how you mixed it.',
        'Adds weight and warmth below the mix.']
    },
    clarity: {
      label: 'Clarity & presence', short: 'Clarity', description: 'Adds brightness, vocal clarity, and detail.',
      hints: ['Keeps the top end soft and relaxed.',
        'Adds a touch of detail without changing the character.',
        'Brings vocals and detail clearly forward.']
    }
  };

  var STRINGS = {
    rejectUpload: 'Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.',
    formats: 'WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF \u00b7 up to 100 MiB',
    // The page's own reading failed where the program's check took the file.
    unreadable: 'Could not read this audio file. Try a WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF file.',
    acceptList: 'audio/*,.wav,.wave,.aiff,.aif,.flac,.mp3,.m4a,.mp4,.aac,.ogg,.oga,.opus,.webm,.caf',
    noMaster: 'No master in this session.',
    startNewMaster: 'Start a new master',
    uploadFailed: 'Upload failed',
    analysisFailedNetwork: 'Analysis failed. Check your connection.',
    analysisFailed: 'Analysis failed. Please try again.',
    analysisNoData: 'Analysis returned no data',
    masterFailed: 'Mastering failed. Please try again.',
    masterFailedNetwork: 'Mastering failed. Check your connection.',
    waveformFailed: 'Could not load waveform',
    readingAudio: 'Reading audio\u2026',
    invalidCode: 'Invalid discount code.',
    enterCode: 'Enter a discount code.',
    applyingCode: 'Applying code\u2026',
    freeCodeFailed: 'Could not apply free discount code.',
    continueFree: 'Continue, free',
    redirecting: 'Redirecting to checkout\u2026',
    checkoutFailed: 'Could not start checkout. Please try again.',
    verifyFailed: 'Could not verify payment.',
    checkoutCancelled: 'Checkout cancelled. Your master is still here.',
    getDownload: 'Get download link',
    exportUnpaid: 'Secure checkout. Your full-quality master arrives by email.',
    exportReady: 'Payment complete. Enter your email to receive your download link.',
    exportDemoUnpaid: 'Try the checkout flow. Your master arrives by email only.',
    paymentComplete: 'Payment complete. Enter your email to receive your mastered track and secure download link. You can reopen it later from any device, even if this page is closed.',
    emailMaster: 'Email my master',
    notNow: 'Not now',
    emailFailed: 'Could not send email. Please try again.',
    emailInvalid: 'Enter a valid email address.',
    emailSent: 'Sent to {to}. The link stays valid for 12 hours.',
    emailSentTest: 'Test mode: nothing was sent. A real backend emails {to} a secure download link.',
    shareTitle: 'Listen to my master on Kestrune',
    copied: 'Copied',
    copyFailed: 'Copy failed',
    expandPreview: 'Expand preview',
    newMaster: 'New master',
    mappingMix: 'The engine is mapping your mix. This usually takes a moment',
    processingHint: 'Typically 30\u201360 seconds \u00b7 Do not close this window'
  };

  function style(id) {
    for (var i = 0; i < STYLES.length; i++) if (STYLES[i].id === id) return STYLES[i];
    return STYLES[0];
  }

  function target(value) {
    for (var i = 0; i < TARGETS.length; i++) if (TARGETS[i].value === value) return TARGETS[i];
    return TARGETS[0];
  }

  function masterName(settings) {
    settings = settings || {};
    var st = settings.style ? String(settings.style) : 'Balanced';
    var t = Number(settings.target);
    var low = Number(settings.low);
    if (st === 'Club' && t <= -9) return 'Adaptive Club Master';
    if (low <= 30) return 'Tight Low-End Master';
    if (st === 'Balanced' && t > -14) return 'Smart Master';
    return Object.prototype.hasOwnProperty.call(MASTER_NAMES, st) ? MASTER_NAMES[st] : 'Smart Master';
  }

  function masterTags(settings, profile) {
    settings = settings || {};
    var tags = [];
    if (profile && profile.crest < 7.5) tags.push('Minimal touch', 'Mix trusted');
    else tags.push('Movement preserved');
    var low = Number(settings.low);
    switch (settings.style) {
      case 'Balanced': tags.push('Transparent', 'Earned processing'); break;
      case 'Warm': tags.push('Smooth', 'Open dynamics'); break;
      case 'Punchy': tags.push('Dynamic', 'Focused'); break;
      case 'Club': tags.push(low <= 40 ? 'Tight low-end' : 'Full lows', 'Focused'); break;
      case 'Open': tags.push('Spacious', 'Open dynamics'); break;
      default: break;
    }
    tags.push(Number(settings.width) >= 60 ? 'Wide' : 'Tight');
    var out = [];
    tags.forEach(function (t) { if (out.indexOf(t) < 0) out.push(t); });
    return out.slice(0, 4);
  }

  function loudnessNotes(settings, profile) {
    settings = settings || {};
    var t = Number(settings.target);
    var loud = profile ? profile.loudness : NaN;
    var notes = [];
    if (typeof loud === 'number' && isFinite(loud) && loud >= t - 1.5) notes.push('Minimal processing on an already-limited mix');
    else if (t <= -9) notes.push('Adaptive loudness protection applied');
    else notes.push('Transparent loudness, transients and dynamics preserved');
    notes.push('Preserved punch and dynamics', 'Smart loudness shaping for your mix');
    return notes.slice(0, 3);
  }

  function sliderHint(key, value) {
    var s = Object.prototype.hasOwnProperty.call(SLIDERS, key) ? SLIDERS[key] : null;
    if (!s) return '';
    var v = Number(value);
    return s.hints[v < 34 ? 0 : v > 66 ? 2 : 1];
  }

  root.KestruneCopy = freezeDeep({
    STYLES: STYLES,
    TARGETS: TARGETS,
    PHASES: PHASES,
    ENERGY: ENERGY,
    MASTER_NAMES: MASTER_NAMES,
    ISSUES: ISSUES,
    READINESS: READINESS,
    TIPS: TIPS,
    TARGET_INTRO: 'Lower LUFS keeps more openness and dynamics. Higher LUFS sounds louder and denser, but leaves less peak headroom.',
    ADVANCED_INTRO: 'Tuned for interactive mastering: small moves stay polished, while the upper range creates clearly audible character changes.',
    SLIDERS: SLIDERS,
    STRINGS: STRINGS,
    style: style,
    target: target,
    masterName: masterName,
    masterTags: masterTags,
    loudnessNotes: loudnessNotes,
    sliderHint: sliderHint
  });
})(typeof window !== 'undefined' ? window : globalThis);
