'use strict';
// A music-like stereo track for the benchmarks, written by ffmpeg: a kick
// pattern, a bass line, a chord and pink noise, each seed with its own bass
// note and noise. `codec` is ffmpeg's output options (rate and encoder);
// a 16-bit 44.1 kHz WAV unless told.
const { execFileSync } = require('child_process');

const WAV16 = ['-ar', '44100', '-c:a', 'pcm_s16le'];

function makeTrack(file, seconds, seed, codec = WAV16) {
  const bass = [55, 61.7, 49, 73.4, 65.4][seed % 5];
  execFileSync('ffmpeg', ['-hide_banner', '-nostdin', '-y', '-loglevel', 'error',
    '-f', 'lavfi', '-i', `sine=frequency=52:sample_rate=44100:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=${bass}:sample_rate=44100:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=${bass * 4}:sample_rate=44100:duration=${seconds}`,
    '-f', 'lavfi', '-i', `anoisesrc=color=pink:sample_rate=44100:amplitude=0.05:seed=${seed}:duration=${seconds}`,
    '-filter_complex',
    "[0]volume='0.9*exp(-14*mod(t,0.5))':eval=frame[k];[1]volume='0.35*(0.6+0.4*sin(t*0.7))':eval=frame[b];" +
    '[2]volume=0.12,aecho=0.8:0.6:170:0.4[c];[k][b][c][3]amix=inputs=4:normalize=0,aformat=channel_layouts=stereo,' +
    'extrastereo=m=1.6',
    '-ac', '2'].concat(codec, [file]));
}

module.exports = { makeTrack, WAV16 };
