#pragma once

// Audio side of the stand-in service: decoding, measuring, mastering and
// encoding. Everything here works on whole tracks held in memory (a track is
// at most 20 minutes long), which keeps the look-ahead limiter and the
// loudness iterations simple and exact.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <nlohmann/json.hpp>

#include "shared/AudioLimits.h"

#include <optional>
#include <string>

namespace kestrune::service
{

struct DecodedAudio
{
    juce::AudioBuffer<float> buffer;   // one or two channels
    double sampleRate = 0.0;
};

struct DecodeResult
{
    std::optional<DecodedAudio> audio;
    int status = 0;           // HTTP status for a refusal
    std::string error;
};

// Longest track the service accepts, inclusive: the program's limit.
constexpr double kMaxTrackSeconds = audioLimits::maxSeconds;

// The file checked as itself (shared/AudioLimits.h) and decoded; a refusal
// carries the program's words.
DecodeResult decodeAudioFile (const juce::File& file);

// Loudness figures per ITU-R BS.1770 / EBU R128 (libebur128).
struct Loudness
{
    double integrated = -HUGE_VAL;   // LUFS, -inf for silence
    double truePeak = -HUGE_VAL;     // dBTP, max over channels
    double samplePeak = -HUGE_VAL;   // dBFS, max over channels
    double range = 0.0;              // LU (loudness range)
};

enum LoudnessParts
{
    loudnessIntegrated = 1,
    loudnessTruePeak = 2,
    loudnessRange = 4,
    loudnessSamplePeak = 8,
    loudnessAll = 15
};

Loudness measureLoudness (const juce::AudioBuffer<float>& audio, double sampleRate, int parts);

// Mix figures that the pages read. See analyseMix for the methods.
struct MixAnalysis
{
    Loudness loudness;
    double dynamicRange = 0.0;   // dB
    double stereoWidth = 0.0;    // 0..1
    double bassWeight = 0.0;     // 0..1, energy share below 250 Hz
    double brightness = 0.0;     // 0..1, energy share above 4 kHz
    double energy = 0.0;         // 0..1
    double mixQuality = 0.0;     // 0..100
    double durationSeconds = 0.0;
    double sampleRate = 0.0;
    int channels = 0;
};

MixAnalysis analyseMix (const juce::AudioBuffer<float>& audio, double sampleRate);

// JSON form shared by /upload and the mastering answer's analysis objects.
// Non-finite figures (the loudness of silence) become null.
nlohmann::json analysisToJson (const MixAnalysis& analysis);

struct MasterSettings
{
    std::string preset = "STREAM";   // STREAM, WARM, LOUD, CLUB, FESTIVAL
    double targetLufs = -14.0;
    int stereoEnhance = 50;          // 0 narrows, 50 leaves the style's image, 100 widens
    int lowEndControl = 50;          // 0 tightest, 50 leaves, 100 fullest
    int clarityPresence = 50;        // 0 softer, 50 leaves, 100 most present
};

bool isKnownPreset (const std::string& preset);

// True-peak ceiling of every master, in dBTP.
constexpr double kCeilingDbtp = -1.0;

struct MasterReport
{
    double gainDb = 0.0;            // normalisation gain before limiting
    double maxReductionDb = 0.0;    // deepest limiter gain reduction
    int loudnessPasses = 0;
};

// Masters a track: tonal curve of the preset, the three controls, a gentle
// linked bus compressor, the width stage (the source's image, widened by the
// FESTIVAL style and moved by the stereo control), loudness normalisation to
// the target and a true-peak-aware look-ahead limiter. The result keeps the
// input's sample rate and channel count.
juce::AudioBuffer<float> masterTrack (const juce::AudioBuffer<float>& input, double sampleRate,
                                      const MasterSettings& settings, MasterReport& report);

// Preview window the service cuts from a master: 60..90 s of a long track,
// the whole of a track up to 40 s, else its last 30 s.
struct PreviewWindow
{
    double start = 0.0;
    double duration = 0.0;
};

PreviewWindow choosePreviewWindow (const juce::AudioBuffer<float>& audio, double sampleRate);

bool writeWav24 (const juce::File& target, const juce::AudioBuffer<float>& audio, double sampleRate);

// Encodes [startSample, startSample + numSamples) as a 192 kbit/s MP3 with
// LAME. Answers false and leaves no file when encoding fails.
bool writeMp3 (const juce::File& target, const juce::AudioBuffer<float>& audio, double sampleRate,
               int startSample, int numSamples);

} // namespace kestrune::service
