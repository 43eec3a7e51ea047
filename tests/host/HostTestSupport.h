#pragma once

// Shared pieces of the page-host tests: a per-test home and log, a WAV
// writer, and message-loop waiting with a bound.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "../TestFolder.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>

namespace kestrune::test
{
// HOME (where the caches and browser data go), the runtime folder, the log
// file and the service addresses, all pointing at a fresh temporary folder for
// one test.
struct TempHome
{
    explicit TempHome (const juce::String& serviceBase = "http://127.0.0.1:9")
    {
        folder.createDirectory();
        setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_DATA_HOME", folder.getChildFile ("data").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CACHE_HOME", folder.getChildFile ("cache").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_RUNTIME_DIR", makeRuntimeFolder (folder.getChildFile ("run")).getFullPathName().toRawUTF8(), 1);
        setenv ("KESTRUNE_MASTER_LOG", log().getFullPathName().toRawUTF8(), 1);
        setenv ("KESTRUNE_API_BASE", serviceBase.toRawUTF8(), 1);
        setenv ("KESTRUNE_SITE_BASE", serviceBase.toRawUTF8(), 1);
    }
    ~TempHome() { removeTestFolder (folder); }

    juce::File log() const { return folder.getChildFile ("master.log"); }
    juce::String logText() const { return log().loadFileAsString(); }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("kestrune-host-" + juce::Uuid().toString());
};

// A stereo 16-bit WAV whose frame i is frame (i) as { left, right }.
inline bool writeStereoWav (const juce::File& file, double seconds, double sampleRate,
                            const std::function<std::pair<float, float> (int)>& frame, int bits = 16)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, bits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();

    const int total = static_cast<int> (seconds * sampleRate);
    juce::AudioBuffer<float> buffer (2, 4096);
    for (int done = 0; done < total;)
    {
        const int n = juce::jmin (4096, total - done);
        for (int i = 0; i < n; ++i)
        {
            const auto [left, right] = frame (done + i);
            buffer.setSample (0, i, left);
            buffer.setSample (1, i, right);
        }
        if (! writer->writeFromAudioSampleBuffer (buffer, 0, n))
            return false;
        done += n;
    }
    return true;
}

// A stereo 16-bit WAV of a quiet sine tone.
inline bool writeTestWav (const juce::File& file, double seconds, double sampleRate = 44100.0)
{
    return writeStereoWav (file, seconds, sampleRate, [sampleRate] (int i) {
        const auto v = 0.3f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * i / sampleRate));
        return std::pair { v, v };
    });
}

} // namespace kestrune::test
