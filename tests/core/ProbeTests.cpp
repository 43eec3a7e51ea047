// The import probe with fixtures made here: bounds, formats opened by content, peaks.

#include "TestSupport.h"

#include "session/ImportProbe.h"

using namespace kestrune::master;
using kestrune::test::TempDir;

namespace
{
struct Probe : public ::testing::Test
{
    TempDir tmp;
    juce::AudioFormatManager formats;

    void SetUp() override { formats.registerBasicFormats(); }

    ApiResult<TrackInfo> probe (const juce::File& f, const juce::String& name = {}, CancelToken token = {})
    {
        return probeAudioFile (formats, f, name, trackPeakCount, token);
    }

    static juce::AudioBuffer<float> sine (int channels, int samples, float amplitude)
    {
        juce::AudioBuffer<float> b (channels, samples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                b.setSample (ch, i, amplitude * std::sin ((float) i * 0.05f) * (float) (i % 1000) / 1000.0f);
        return b;
    }
};
} // namespace

TEST (ProbeNames, ExtensionsFormatsAndMimeTypes)
{
    EXPECT_TRUE (isAcceptedAudioFile ("WAV"));
    EXPECT_TRUE (isAcceptedAudioFile (".oga"));
    EXPECT_TRUE (isAcceptedAudioFile ("..flac"));
    EXPECT_FALSE (isAcceptedAudioFile ("txt"));
    EXPECT_FALSE (isAcceptedAudioFile (""));

    const std::tuple<const char*, const char*, const char*> table[] = {
        { "/x/song.WAV", "WAV", "audio/wav" }, { "/x/take.Mp3", "MP3", "audio/mpeg" },
        { "/x/a.wave", "WAV", "audio/wav" },   { "/x/a.aif", "AIFF", "audio/aiff" },
        { "/x/a.oga", "OGG", "audio/ogg" },    { "/x/a.m4a", "M4A", "audio/mp4" },
        { "/x/a.caf", "CAF", "audio/x-caf" },  { "/x.wav/a", "", "application/octet-stream" },
    };

    for (auto [path, format, mime] : table)
    {
        EXPECT_EQ (formatNameFor (extensionOfName (path)), format) << path;
        EXPECT_EQ (mimeTypeForAudio (juce::File (path)), mime) << path;
    }
}

TEST_F (Probe, SizeBoundsAtExactly100MiB)
{
    // 44-byte header plus 26214389 stereo 16-bit frames is exactly 104857600 bytes.
    auto exact = tmp / "exact.wav";
    kestrune::test::writeSilentWav (exact, 44100, 2, 16, 26214389);
    ASSERT_EQ (exact.getSize(), maxImportBytes);

    auto r = probe (exact);
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_EQ (r.value->bytes, maxImportBytes);
    EXPECT_EQ (r.value->peaks.size(), 480);

    auto over = tmp / "over.wav";
    kestrune::test::writeSilentWav (over, 44100, 2, 16, 26214389, 1);
    ASSERT_EQ (over.getSize(), maxImportBytes + 1);
    EXPECT_EQ (probe (over).error, messageTooLarge);
}

TEST_F (Probe, DurationBoundsAtExactly1200Seconds)
{
    auto exact = tmp / "exact.wav";
    kestrune::test::writeSilentWav (exact, 1000, 1, 16, 1200000);
    auto r = probe (exact);
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_DOUBLE_EQ (r.value->duration, 1200.0);
    EXPECT_EQ (r.value->format, "WAV");
    EXPECT_EQ (r.value->mime, "audio/wav");
    EXPECT_EQ (r.value->channels, 1);
    EXPECT_EQ (r.value->bitDepth, 16);
    EXPECT_DOUBLE_EQ (r.value->sampleRate, 1000.0);

    auto over = tmp / "over.wav";
    kestrune::test::writeSilentWav (over, 1000, 1, 16, 1200001);
    EXPECT_EQ (probe (over).error, messageTooLong);
}

TEST_F (Probe, RejectionsCarryTheirMessages)
{
    auto wav = tmp / "a.wav";
    kestrune::test::writeWav (wav, sine (1, 1000, 0.5f), 44100, 16);

    auto text = tmp / "notes.wav";
    text.replaceWithText ("this is not audio at all, only some words");
    auto empty = tmp / "empty.wav";
    empty.create();

    EXPECT_EQ (probe (wav, "Demo").error, messageNotAudio) << "the extension comes from the display name";
    EXPECT_EQ (probe (wav, "a.txt").error, messageNotAudio);
    EXPECT_EQ (probe (tmp / "missing.wav").error, messageNotAudio);
    EXPECT_EQ (probe (tmp.dir).error, messageNotAudio);
    EXPECT_EQ (probe (empty).error, messageNotAudio);
    EXPECT_EQ (probe (juce::File()).error, messageNotAudio);

    EXPECT_EQ (probe (text).error, messageNotAudio);
    EXPECT_TRUE (kestrune::test::useTempLog().loadFileAsString().contains ("import probe: could not decode notes.wav"));

    EXPECT_TRUE (probe (wav, "Song.WAV").ok());
}

TEST_F (Probe, WaveAndOgaFilesAreReadByTheirContent)
{
    auto wave = tmp / "track.wave";
    kestrune::test::writeWav (wave, sine (2, 44100, 0.5f), 44100, 24);
    auto r = probe (wave);
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_EQ (r.value->format, "WAV");
    EXPECT_EQ (r.value->bitDepth, 24);

    // An Ogg Vorbis file named .oga.
    auto oga = tmp / "track.oga";
    {
        juce::OggVorbisAudioFormat ogg;
        auto* stream = new juce::FileOutputStream (oga);
        std::unique_ptr<juce::AudioFormatWriter> w (ogg.createWriterFor (stream, 44100, 2, 16, {}, 0));
        ASSERT_NE (w, nullptr);
        auto b = sine (2, 44100, 0.5f);
        w->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
    }
    r = probe (oga);
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_EQ (r.value->format, "OGG");
    EXPECT_EQ (r.value->mime, "audio/ogg");
    EXPECT_NEAR (r.value->duration, 1.0, 0.01);

    // A WAV under an MP3 name is still read by what it holds.
    auto misnamed = tmp / "really-a-wav.mp3";
    wave.copyFileTo (misnamed);
    r = probe (misnamed);
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_EQ (r.value->format, "MP3") << "the label follows the name";
}

TEST_F (Probe, PeaksMonoEqualsStereoShortTracksAndClipping)
{
    auto mono = tmp / "mono.wav";
    auto stereo = tmp / "stereo.wav";
    auto m = sine (1, 200000, 0.8f);
    juce::AudioBuffer<float> s (2, 200000);
    s.copyFrom (0, 0, m, 0, 0, 200000);
    s.copyFrom (1, 0, m, 0, 0, 200000);
    kestrune::test::writeWav (mono, m, 44100, 32);
    kestrune::test::writeWav (stereo, s, 44100, 32);

    auto a = probe (mono), b = probe (stereo);
    ASSERT_TRUE (a.ok() && b.ok());
    EXPECT_EQ (a.value->peaks, b.value->peaks);
    EXPECT_GT (a.value->peaks[479], 0.0f);

    // Shorter than 480 samples: some slots stay empty.
    auto shortFile = tmp / "short.wav";
    juce::AudioBuffer<float> tiny (1, 100);
    tiny.clear();
    for (int i = 0; i < 100; ++i)
        tiny.setSample (0, i, 0.5f);
    kestrune::test::writeWav (shortFile, tiny, 44100, 32);
    auto t = probe (shortFile);
    ASSERT_TRUE (t.ok());
    EXPECT_EQ (t.value->peaks.size(), 480);
    EXPECT_EQ (t.value->peaks.getUnchecked (0), 0.5f);
    EXPECT_EQ (t.value->peaks.getUnchecked (1), 0.0f);
    int filled = 0;
    for (auto p : t.value->peaks)
        filled += p > 0 ? 1 : 0;
    EXPECT_EQ (filled, 100);

    // Samples beyond full scale report 1.
    auto loud = tmp / "loud.wav";
    juce::AudioBuffer<float> hot (1, 1000);
    for (int i = 0; i < 1000; ++i)
        hot.setSample (0, i, i == 500 ? -1.7f : 0.1f);
    kestrune::test::writeWav (loud, hot, 44100, 32);
    auto l = probe (loud);
    ASSERT_TRUE (l.ok());
    EXPECT_EQ (*std::max_element (l.value->peaks.begin(), l.value->peaks.end()), 1.0f);
}

TEST_F (Probe, PeaksMatchABruteForceComputation)
{
    // Several blocks and a length that 480 does not divide.
    const int n = 65536 * 2 + 12345;
    juce::Random rng (7);
    juce::AudioBuffer<float> b (2, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            b.setSample (ch, i, rng.nextFloat() * 2.0f - 1.0f);

    auto f = tmp / "noise.wav";
    kestrune::test::writeWav (f, b, 48000, 32);
    auto r = probe (f);
    ASSERT_TRUE (r.ok());

    std::vector<float> expected (480, 0.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (juce::int64 i = 0; i < n; ++i)
        {
            auto slot = (size_t) juce::jlimit<juce::int64> (0, 479, i * 480 / n);
            expected[slot] = std::max (expected[slot], std::abs (b.getSample (ch, (int) i)));
        }

    for (int k = 0; k < 480; ++k)
        EXPECT_EQ (r.value->peaks[k], expected[(size_t) k]) << k;
}

TEST_F (Probe, ACancelledTokenEndsTheProbe)
{
    auto f = tmp / "a.wav";
    kestrune::test::writeWav (f, sine (1, 1000, 0.5f), 44100, 16);
    auto token = makeCancelToken();
    token->store (true);

    auto r = probe (f, {}, token);
    EXPECT_TRUE (r.cancelled);
    EXPECT_FALSE (r.value.has_value());
    EXPECT_TRUE (r.error.isEmpty());
}

KESTRUNE_TEST_MAIN
