// Measures the import probe on a 9-minute 44.1 kHz 16-bit stereo WAV (about 95 MB)
// and a 20-minute FLAC, and how long sox and ffmpeg need to read the same files
// on this machine. Prints each figure with its ratio to the anchors.
//
// Usage: core_probe_bench [work folder]   (default: a folder in the temp folder)

#include "session/ImportProbe.h"
#include "shared/AudioFileReader.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>

using namespace kestrune::master;

namespace
{
juce::int64 readStatusKiB (const char* key)
{
    std::ifstream in ("/proc/self/status");
    std::string line;
    while (std::getline (in, line))
        if (line.rfind (key, 0) == 0)
            return std::atoll (line.c_str() + std::strlen (key));
    return -1;
}

void resetPeakRss()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

/** A music-like signal (a few partials with a slow envelope and a little noise),
    so that FLAC compresses it as it would a real mix. */
void writeTrack (juce::AudioFormat& format, const juce::File& file, double seconds, int bits)
{
    file.deleteFile();
    const double rate = 44100;
    auto* stream = new juce::FileOutputStream (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, rate, 2, bits, {}, 5));
    if (writer == nullptr)
    {
        std::printf ("cannot write %s\n", file.getFullPathName().toRawUTF8());
        std::exit (1);
    }

    const int block = 44100;
    juce::AudioBuffer<float> buffer (2, block);
    juce::Random rng (1);
    const auto total = (juce::int64) (seconds * rate);

    for (juce::int64 pos = 0; pos < total; pos += block)
    {
        const int n = (int) juce::jmin ((juce::int64) block, total - pos);
        for (int i = 0; i < n; ++i)
        {
            const double t = (double) (pos + i) / rate;
            const double env = 0.5 + 0.4 * std::sin (t * 0.7);
            const double s = env * (0.3 * std::sin (2 * juce::MathConstants<double>::pi * 110 * t)
                                    + 0.15 * std::sin (2 * juce::MathConstants<double>::pi * 220.5 * t)
                                    + 0.08 * std::sin (2 * juce::MathConstants<double>::pi * 661 * t));
            buffer.setSample (0, i, (float) (s + 0.002 * (rng.nextFloat() - 0.5f)));
            buffer.setSample (1, i, (float) (s * 0.9 + 0.002 * (rng.nextFloat() - 0.5f)));
        }
        writer->writeFromAudioSampleBuffer (buffer, 0, n);
    }
}

/** Wall time of a child process started from an argument list (no shell), or -1. */
double timeTool (const juce::StringArray& args)
{
    juce::ChildProcess child;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    if (! child.start (args, 0))
        return -1;
    child.waitForProcessToFinish (600000);
    const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
    return child.getExitCode() == 0 ? ms / 1000.0 : -1;
}

double best (int runs, const std::function<double()>& fn)
{
    double b = 1e30;
    for (int i = 0; i < runs; ++i)
    {
        const double v = fn();
        if (v < 0)
            return -1;
        b = std::min (b, v);
    }
    return b;
}

void measure (juce::AudioFormatManager& formats, const juce::File& file)
{
    std::printf ("\n%s: %.1f MB\n", file.getFileName().toRawUTF8(), (double) file.getSize() / 1e6);

    // Each probe runs in a fresh process of this program, so that its peak resident
    // memory is its own and not what writing the fixtures left behind.
    double probeSeconds = 1e30, seconds = 0, duration = 0;
    juce::int64 baseKiB = 0, peakKiB = 0;

    for (int run = 0; run < 3; ++run)
    {
        juce::ChildProcess child;
        if (! child.start (juce::StringArray { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                               "--probe", file.getFullPathName() }))
        {
            std::printf ("  cannot start the probe process\n");
            return;
        }

        const auto out = child.readAllProcessOutput();
        long long base = 0, peak = 0;
        if (std::sscanf (out.toRawUTF8(), "ok %lf %lf %lld %lld", &seconds, &duration, &base, &peak) != 4)
        {
            std::printf ("  probe failed: %s\n", out.toRawUTF8());
            return;
        }

        probeSeconds = std::min (probeSeconds, seconds);
        baseKiB = base;
        peakKiB = std::max (peakKiB, (juce::int64) peak);
    }

    std::printf ("  probe: %.3f s for %.1f s of audio; process memory %.1f MiB before, peak %.1f MiB (+%.1f MiB) (file %.1f MiB)\n",
                 probeSeconds, duration, (double) baseKiB / 1024.0, (double) peakKiB / 1024.0,
                 (double) (peakKiB - baseKiB) / 1024.0, (double) file.getSize() / 1048576.0);

    const auto path = file.getFullPathName();
    const double sox = best (3, [&] { return timeTool ({ "sox", path, "-t", "null", "/dev/null" }); });
    const double ffmpeg = best (3, [&] { return timeTool ({ "ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-" }); });

    if (sox > 0)
        std::printf ("  sox reads it in %.3f s; probe/sox = %.2f\n", sox, probeSeconds / sox);
    else
        std::printf ("  sox not available\n");

    if (ffmpeg > 0)
        std::printf ("  ffmpeg reads it in %.3f s; probe/ffmpeg = %.2f\n", ffmpeg, probeSeconds / ffmpeg);
    else
        std::printf ("  ffmpeg not available\n");
}
} // namespace

/** Child mode: probe one file, print "ok <seconds> <duration> <rss before KiB> <peak KiB>". */
int probeOnce (const char* path)
{
    kestrune::AudioFileFormats formats;   // the program's own
    const auto base = readStatusKiB ("VmRSS:");
    resetPeakRss();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    auto result = probeAudioFile (formats, juce::File (path), {}, trackPeakCount, makeCancelToken());
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    if (! result.ok())
    {
        std::printf ("failed %s\n", result.error.toRawUTF8());
        return 1;
    }

    std::printf ("ok %f %f %lld %lld\n", seconds, result.value->duration, (long long) base, (long long) readStatusKiB ("VmHWM:"));
    return 0;
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    if (argc == 3 && std::strcmp (argv[1], "--probe") == 0)
    {
        ::setenv ("KESTRUNE_MASTER_LOG", "/dev/null", 1);
        return probeOnce (argv[2]);
    }

    const auto work = argc > 1 ? juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]))
                               : juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kestrune-probe-bench");
    work.createDirectory();
    ::setenv ("KESTRUNE_MASTER_LOG", work.getChildFile ("bench.log").getFullPathName().toRawUTF8(), 1);

    kestrune::AudioFileFormats formats;   // the program's own

    const auto wav = work.getChildFile ("nine-minutes.wav");
    const auto flac = work.getChildFile ("twenty-minutes.flac");

    std::printf ("writing fixtures in %s ...\n", work.getFullPathName().toRawUTF8());
    juce::WavAudioFormat wavFormat;
    juce::FlacAudioFormat flacFormat;
    writeTrack (wavFormat, wav, 9 * 60, 16);
    writeTrack (flacFormat, flac, 20 * 60, 16);

    measure (formats, wav);
    measure (formats, flac);

    if (argc <= 1)
        work.deleteRecursively();

    return 0;
}
