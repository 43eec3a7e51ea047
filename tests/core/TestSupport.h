#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include "../TestFolder.h"
#include "../TestLimit.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <unistd.h>

namespace kestrune::test
{

/** A fresh folder below the system temp folder, removed afterwards. */
struct TempDir
{
    juce::File dir;

    TempDir() : dir (juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("kestrune-core-" + juce::Uuid().toString()))
    {
        dir.createDirectory();
    }

    ~TempDir() { removeTestFolder (dir); }

    juce::File operator/ (const juce::String& name) const { return dir.getChildFile (name); }
};

// pumpUntil and pumpFor: tests/TestLimit.h.

inline juce::String readAll (const juce::File& f) { return f.loadFileAsString(); }

/** Writes a canonical PCM WAV header for `frames` frames; the samples are zeros,
    written as a sparse extent so that large fixtures cost no time. */
inline void writeSilentWav (const juce::File& f, int sampleRate, int channels, int bits, juce::int64 frames,
                            juce::int64 extraBytesAtEnd = 0)
{
    f.deleteFile();
    const juce::int64 dataBytes = frames * channels * (bits / 8);
    {
        juce::FileOutputStream out (f);
        out.write ("RIFF", 4);
        out.writeInt ((int) (36 + dataBytes));
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        out.writeShort (1);
        out.writeShort ((short) channels);
        out.writeInt (sampleRate);
        out.writeInt (sampleRate * channels * bits / 8);
        out.writeShort ((short) (channels * bits / 8));
        out.writeShort ((short) bits);
        out.write ("data", 4);
        out.writeInt ((int) dataBytes);
    }
    // Extend to the full size without writing the zeros.
    ::truncate (f.getFullPathName().toRawUTF8(), (off_t) (44 + dataBytes + extraBytesAtEnd));
}

/** Writes float samples through JUCE's WAV writer (32-bit float when bits is 32). */
inline void writeWav (const juce::File& f, const juce::AudioBuffer<float>& buffer, double rate, int bits)
{
    f.deleteFile();
    juce::WavAudioFormat wav;
    auto* stream = new juce::FileOutputStream (f);
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream, rate, (unsigned) buffer.getNumChannels(),
                                                                          bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

/** Sends log lines to a file in a temp folder; returns its path. */
inline juce::File useTempLog()
{
    static const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                 .getChildFile ("kestrune-core-log-" + juce::Uuid().toString() + ".log");
    ::setenv ("KESTRUNE_MASTER_LOG", file.getFullPathName().toRawUTF8(), 1);
    return file;
}

} // namespace kestrune::test

/** Every test program: log to a temp file, keep HOME and the runtime folder in a
    temp folder, set up JUCE with this thread as the message thread. */
#define KESTRUNE_TEST_MAIN                                                              \
    int main (int argc, char** argv)                                                    \
    {                                                                                   \
        ::testing::InitGoogleTest (&argc, argv);                                        \
        /* Listing the tests (CTest's discovery at build time) runs none:     */        \
        /* it makes no home, which a discovery ended at its limit would leave. */       \
        if (::testing::GTEST_FLAG (list_tests))                                         \
            return RUN_ALL_TESTS();                                                     \
        kestrune::test::useTempLog();                                                   \
        const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)    \
                              .getChildFile ("kestrune-core-home-" + juce::Uuid().toString()); \
        home.createDirectory();                                                         \
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);                       \
        ::setenv ("XDG_RUNTIME_DIR", kestrune::test::makeRuntimeFolder (home.getChildFile ("run")) \
                                         .getFullPathName().toRawUTF8(), 1);            \
        int rc = 0;                                                                     \
        {                                                                               \
            juce::ScopedJuceInitialiser_GUI juce;                                       \
            rc = RUN_ALL_TESTS();                                                       \
        }                                                                               \
        kestrune::test::removeTestFolder (home);                                        \
        kestrune::test::useTempLog().deleteFile();                                      \
        return rc;                                                                      \
    }
