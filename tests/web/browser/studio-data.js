'use strict';
// Results as a run leaves them, for the studio's browser tests and
// screenshots. Names and texts carry markup and accents on purpose.

function masterResult(extra) {
  return {
    id: 'master-1',
    kind: 'master',
    demo: true,
    createdAt: '2026-12-14T20:00:00.000Z',
    name: 'Señorita <b>live</b> & more.wav',
    settings: { style: 'Punchy', target: -11, width: 64, low: 40, clarity: 70 },
    preview: { sourceStart: 1, duration: 4, sourceDuration: 6, cueTime: 2, method: 'energy' },
    masterName: 'Punchy Master',
    tags: ['Movement preserved', 'Dynamic', 'Focused', 'Wide'],
    loudnessNotes: ['Transparent loudness, transients and dynamics preserved', 'Preserved punch and dynamics', 'Smart loudness shaping for your mix'],
    comparison: [
      { label: 'Loudness', family: 'level', before: '\u2248 \u221218.4 LUFS', after: 'Spotify Loud Optimized', afterDetail: '\u2248 \u221211.0 LUFS target', pos: { before: 0.38, after: 0.75 } },
      { label: 'Dynamics', family: 'level', before: 'Open', beforeDetail: '9.1 dB range', after: 'Punch preserved', afterDetail: '\u2248 6.6 dB', pos: { before: 0.455, after: 0.33 } },
      { label: 'Stereo image', family: 'space', before: 'Wide', beforeDetail: '0.52', after: 'Open & spacious', pos: { before: 0.52, after: 0.7 } },
      { label: 'Low end', family: 'space', before: 'Full', after: 'Tight low-end', pos: { before: 0.5, after: 0.425 } },
      { label: 'Presence', family: 'drive', before: 'Clear', after: 'Clear', pos: { before: null, after: 0.6 } }
    ],
    analysis: null,
    ...extra
  };
}

function analysisResult(extra) {
  const metric = (label, value, detail) => ({ label, value, detail, description: `${label} of the whole track, measured in the browser.` });
  return {
    id: 'analysis-1',
    kind: 'analyze',
    demo: true,
    createdAt: '2026-12-14T20:00:00.000Z',
    name: 'Café <i>demo</i>.wav',
    settings: { style: 'Balanced', target: -14, width: 50, low: 50, clarity: 50 },
    preview: null,
    analysis: {
      readiness: 71,
      summary: 'Close to release, with <two> small moves left.',
      recommendation: 'Further polish recommended before release',
      focus: 'Small moves can raise release readiness.',
      highlights: ['Stereo width feels open enough for a modern, release-ready master.', 'The low end is controlled and supportive.'],
      metrics: [
        metric('Loudness', 'Quiet', '\u2248 \u221218.4 LUFS'), metric('Dynamics', 'Open', '9.1 dB range'),
        metric('Stereo', 'Wide', 'width 0.52'), metric('Low end', 'Controlled', '45% of energy'),
        metric('Tone', 'Even', 'air 9%'), metric('Energy', 'Steady', 'accent 0.18'),
        metric('Presence', 'Clear', 'mids 41%'), metric('Highs', 'Smooth', 'air 9%')
      ],
      insights: [
        { title: 'Low output level', subtitle: 'Quieter than <released> tracks', text: 'Raise the level before the limiter & keep peaks under the ceiling.', metric: 'Loudness', severity: 'main', gain: 8, tips: 'level' },
        { title: 'Vocals slightly buried', subtitle: 'The voice sits inside the bed', text: 'Carve a little room around 2-4 kHz in the instruments.', metric: 'Presence', severity: 'medium', gain: 4 },
        { title: 'Something else', text: 'A detail without a sketch.', severity: 'low' }
      ],
      tips: { title: 'Low output level', subtitle: 'Your mix is too quiet compared to commercial tracks', items: ['Increase gain BEFORE limiter, not after', 'Control peaks gently'] },
      measured: true
    },
    ...extra
  };
}

module.exports = { masterResult, analysisResult };
