#pragma once

// Test tracks for the service tests and the benchmark, and the independent
// loudness reading (ffmpeg's ebur128 filter).

#include <juce_audio_formats/juce_audio_formats.h>

#include "../RequiredProgram.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrune::test
{

enum class TrackKind { quiet, loud, wide, narrow, bass, bright, mix, rumble };

// A few seconds of music-like material: a bass line, a chord, hats (noise
// bursts) and a kick on a 120 bpm grid, shaped per kind. `mix` is what most
// mixes look like to a width meter: everything shared in the centre plus a
// little unrelated side (room and effects); `rumble` is that mix over strong
// sub-bass rumble below 25 Hz, as a handled microphone or wind leaves it.
inline juce::AudioBuffer<float> makeTrack (TrackKind kind, double seconds, double sr = 44100.0)
{
    const int n = (int) std::lround (seconds * sr);
    juce::AudioBuffer<float> out (2, n);
    juce::Random rng (42);
    const double twoPi = juce::MathConstants<double>::twoPi;
    double noiseState = 0.0;
    // Room of `mix`: unrelated noise per side in the band a reverb fills.
    const double roomTop = 1.0 - std::exp (-twoPi * 2500.0 / sr), roomBottom = 1.0 - std::exp (-twoPi * 250.0 / sr);
    double roomHigh[2] {}, roomLow[2] {};

    for (int i = 0; i < n; ++i)
    {
        const double t = i / sr;
        const double beat = std::fmod (t, 0.5);
        const double kick = std::sin (twoPi * (50.0 + 80.0 * std::exp (-beat * 30.0)) * beat) * std::exp (-beat * 8.0);
        const double bass = 0.5 * std::sin (twoPi * 55.0 * t) * (0.6 + 0.4 * std::sin (twoPi * 0.5 * t));
        const double chord = 0.15 * (std::sin (twoPi * 220.0 * t) + std::sin (twoPi * 277.2 * t) + std::sin (twoPi * 329.6 * t));
        const double hatEnv = std::exp (-std::fmod (t, 0.25) * 40.0);
        const double white = rng.nextDouble() * 2.0 - 1.0;
        const double hat = 0.2 * (white - noiseState) * hatEnv;
        noiseState = white;
        const double other = rng.nextDouble() * 2.0 - 1.0;

        double l = 0.0, r = 0.0;
        switch (kind)
        {
            case TrackKind::quiet:
                l = r = 0.02 * (kick + bass + chord + hat);
                l += 0.004 * other;
                break;
            case TrackKind::loud:
                l = std::tanh (3.0 * (kick + bass + chord + hat + 0.1 * other));
                r = std::tanh (3.0 * (kick + bass + chord + hat - 0.1 * other));
                break;
            case TrackKind::wide:
                l = 0.3 * (kick + bass) + 0.3 * white + 0.4 * chord * std::sin (twoPi * 0.25 * t);
                r = 0.3 * (kick + bass) + 0.3 * other - 0.4 * chord * std::sin (twoPi * 0.25 * t);
                break;
            case TrackKind::narrow:
                l = r = 0.3 * (kick + bass + chord + hat);
                break;
            case TrackKind::bass:
                l = r = 0.5 * std::sin (twoPi * 55.0 * t);
                break;
            case TrackKind::bright:
                l = 0.3 * (white - noiseState);
                r = 0.3 * (other - white);
                break;
            case TrackKind::mix:
            case TrackKind::rumble:
            {
                const double centre = 0.3 * (kick + bass + chord + hat);
                const double sub = kind == TrackKind::rumble
                                 ? 0.4 * std::sin (twoPi * 14.0 * t) + 0.25 * std::sin (twoPi * 19.0 * t + 1.0)
                                 : 0.0;
                const double unrelated[] { rng.nextDouble() * 2.0 - 1.0, other };
                for (int side = 0; side < 2; ++side)
                {
                    roomHigh[side] += roomTop * (unrelated[side] - roomHigh[side]);
                    roomLow[side] += roomBottom * (roomHigh[side] - roomLow[side]);
                }
                l = centre + sub + 0.25 * (roomHigh[0] - roomLow[0]);
                r = centre + sub + 0.25 * (roomHigh[1] - roomLow[1]);
                break;
            }
        }
        out.setSample (0, i, (float) l);
        out.setSample (1, i, (float) r);
    }
    return out;
}

inline std::string wavBytes (const juce::AudioBuffer<float>& audio, double sr, int bits = 24)
{
    juce::MemoryBlock block;
    {
        auto* stream = new juce::MemoryOutputStream (block, false);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream, sr, (unsigned) audio.getNumChannels(), bits, {}, 0));
        if (writer == nullptr)
        {
            delete stream;
            return {};
        }
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// The same as a FLAC file (16 or 24 bits).
inline std::string flacBytes (const juce::AudioBuffer<float>& audio, double sr, int bits = 16)
{
    juce::MemoryBlock block;
    {
        auto* stream = new juce::MemoryOutputStream (block, false);
        juce::FlacAudioFormat flac;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            flac.createWriterFor (stream, sr, (unsigned) audio.getNumChannels(), bits, {}, 0));
        if (writer == nullptr)
        {
            delete stream;
            return {};
        }
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

inline void writeFile (const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream (path, std::ios::binary).write (bytes.data(), (std::streamsize) bytes.size());
}

// The command's first word is a program of the system (ffmpeg, ffprobe): a
// missing one throws with its name and package rather than reading as empty
// output, which the callers would report as a wrong figure.
inline std::string runCommand (const std::string& command)
{
    const auto program = command.substr (0, command.find (' '));
    const auto package = program == "ffprobe" ? std::string ("ffmpeg") : program;
    if (const auto missing = missingProgram (program, package); ! missing.empty())
        throw std::runtime_error (missing);
    std::string out;
    if (FILE* p = ::popen (command.c_str(), "r"))
    {
        char buf[4096];
        for (size_t n; (n = std::fread (buf, 1, sizeof (buf), p)) > 0;)
            out.append (buf, n);
        ::pclose (p);
    }
    return out;
}

struct FfmpegLoudness
{
    double integrated = NAN;
    double truePeak = NAN;
};

// Integrated loudness and true peak per ffmpeg's ebur128 filter (peak=true).
inline FfmpegLoudness ffmpegLoudness (const std::filesystem::path& file)
{
    const auto text = runCommand ("ffmpeg -nostdin -hide_banner -nostats -i '" + file.string()
                                  + "' -af ebur128=peak=true -f null - 2>&1");
    FfmpegLoudness r;
    const auto summary = text.rfind ("Summary:");
    if (summary == std::string::npos)
        return r;
    const auto i = text.find ("I:", summary);
    const auto peak = text.find ("Peak:", summary);
    if (i != std::string::npos)
        r.integrated = std::atof (text.c_str() + i + 2);
    if (peak != std::string::npos)
        r.truePeak = std::atof (text.c_str() + peak + 5);
    return r;
}

// Codec name and duration of the first audio stream per ffprobe.
inline std::pair<std::string, double> ffprobeAudio (const std::filesystem::path& file)
{
    const auto text = runCommand ("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name:format=duration "
                                  "-of default=nw=1 '" + file.string() + "' 2>&1");
    std::string codec;
    double duration = 0.0;
    if (const auto c = text.find ("codec_name="); c != std::string::npos)
        codec = text.substr (c + 11, text.find ('\n', c) - c - 11);
    if (const auto d = text.find ("duration="); d != std::string::npos)
        duration = std::atof (text.c_str() + d + 9);
    return { codec, duration };
}

} // namespace kestrune::test
