// The import probe with fixtures made here: bounds, formats opened by content, peaks.

#include "TestSupport.h"

#include "session/ImportProbe.h"
#include "shared/AudioFileReader.h"
#include "tests/HostileAudioFiles.h"
#include "tests/RequiredProgram.h"

using namespace kestrune::master;
using kestrune::test::TempDir;

namespace
{
struct Probe : public ::testing::Test
{
    TempDir tmp;
    kestrune::AudioFileFormats formats;   // the program's own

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
    kestrune::test::writeSilentWav (exact, 8000, 1, 16, 9600000);
    auto r = probe (exact);
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_DOUBLE_EQ (r.value->duration, 1200.0);
    EXPECT_EQ (r.value->format, "WAV");
    EXPECT_EQ (r.value->mime, "audio/wav");
    EXPECT_EQ (r.value->channels, 1);
    EXPECT_EQ (r.value->bitDepth, 16);
    EXPECT_DOUBLE_EQ (r.value->sampleRate, 8000.0);

    auto over = tmp / "over.wav";
    kestrune::test::writeSilentWav (over, 8000, 1, 16, 9600001);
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
    EXPECT_TRUE (kestrune::test::useTempLog().loadFileAsString().contains ("import probe: refused notes.wav: its content is none of"));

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
    EXPECT_EQ (r.value->format, "WAV") << "the label follows the content, not the name";
    EXPECT_EQ (r.value->mime, "audio/wav");
}

// Every kind the program accepts is read for what it holds: made by ffmpeg
// from three seconds of a stereo tone at the file's own rate, each is as long
// as that (the encoder's priming and padding not counted), at that rate, in
// two channels. Bytes that begin as an MP3 frame and go on as nothing are
// none of them, by either name.
TEST_F (Probe, EveryAcceptedKindIsReadForWhatItHolds)
{
    ASSERT_EQ (kestrune::test::missingProgram ("ffmpeg", "ffmpeg"), "");
    const std::tuple<const char*, int, const char*> kinds[] {
        { "tone.mp3", 48000, "-c:a libmp3lame -b:a 128k" },   { "tone.m4a", 48000, "-c:a aac" },
        { "tone.aac", 44100, "-c:a aac -f adts" },             { "tone.mp4", 32000, "-c:a aac -f mp4" },
        { "tone.opus", 48000, "-c:a libopus" },                { "tone.webm", 48000, "-c:a libopus -f webm" },
        { "tone.oga", 96000, "-c:a flac -f ogg" },             { "tone.caf", 48000, "-c:a pcm_s24le -f caf" },
        { "tone.wave", 22050, "-c:a pcm_f32le -f wav" },
    };

    for (const auto& [name, rate, encode] : kinds)
    {
        SCOPED_TRACE (name);
        const auto file = tmp / name;
        const auto command = juce::String ("ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=")
                           + juce::String (rate) + ":d=3' " + encode + " '" + file.getFullPathName() + "'";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;

        const auto r = probe (file);
        ASSERT_TRUE (r.ok()) << r.error;
        EXPECT_NEAR (r.value->duration, 3.0, 0.1);
        EXPECT_EQ (r.value->sampleRate, rate);
        EXPECT_EQ (r.value->channels, 2);
        EXPECT_EQ (r.value->declaredDuration, 0.0) << "a whole file is not said to be cut short";
        // A raw AAC stream keeps its encoder's priming (nothing in it says how
        // long that is) and an AAC encoder may leave some padding: tens of
        // milliseconds, a few of the overview's slots.
        EXPECT_GT (r.value->peaks[8], 0.3f);
        EXPECT_GT (r.value->peaks[471], 0.3f) << "the overview ends with the tone, not with silence";
        EXPECT_LT (r.value->peaks[240], 0.6f) << "and holds the tone, not noise";

        const auto held = measureHeldAudio (formats, file);
        ASSERT_TRUE (held.has_value());
        EXPECT_NEAR (held->seconds, 3.0, 0.1);
    }

    juce::MemoryOutputStream frames;
    frames.write ("\xff\xfb\x90\x00", 4);
    juce::Random random (68);
    while (frames.getDataSize() < 100000)
        frames.writeByte ((char) random.nextInt (256));
    for (const char* name : { "frames.mp3", "frames.m4a" })
    {
        SCOPED_TRACE (name);
        const auto file = tmp / name;
        ASSERT_TRUE (file.replaceWithData (frames.getData(), frames.getDataSize()));
        EXPECT_EQ (probe (file).error, messageNotAudio);
        EXPECT_FALSE (measureHeldAudio (formats, file).has_value());
    }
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

namespace
{
// Writes the buffer with one of JUCE's writers (WAV, AIFF, FLAC by the file's extension).
void writeAudio (const juce::File& f, const juce::AudioBuffer<float>& buffer, double rate, int bits)
{
    f.deleteFile();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto* format = formats.findFormatForFileExtension (f.getFileExtension());
    ASSERT_NE (format, nullptr);
    auto* stream = new juce::FileOutputStream (f);
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream, rate, (unsigned) buffer.getNumChannels(),
                                                                             bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

void keepFirstBytes (const juce::File& f, juce::int64 bytes)
{
    ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), (off_t) bytes), 0);
}

// Rewrites a WAV's RIFF and data sizes so that its header claims `frames` frames.
void claimFrames (const juce::File& f, juce::int64 frames, int bytesPerFrame)
{
    juce::MemoryBlock data;
    ASSERT_TRUE (f.loadFileAsData (data));
    auto* bytes = static_cast<char*> (data.getData());
    const auto pos = std::string (bytes, data.getSize()).find ("data");
    ASSERT_NE (pos, std::string::npos);
    const auto dataBytes = juce::ByteOrder::swapIfBigEndian ((juce::uint32) (frames * bytesPerFrame));
    const auto riffBytes = juce::ByteOrder::swapIfBigEndian ((juce::uint32) (pos + frames * bytesPerFrame));
    std::memcpy (bytes + 4, &riffBytes, 4);
    std::memcpy (bytes + pos + 4, &dataBytes, 4);
    ASSERT_TRUE (f.replaceWithData (data.getData(), data.getSize()));
}
} // namespace

// A file cut short counts as what it holds: the duration and the peaks cover
// its audio only, and a file with no audio left is not an audio file.
TEST_F (Probe, ATruncatedFileIsTakenForWhatItHolds)
{
    const double rate = 44100;
    const auto audio = sine (2, (int) (rate * 8), 0.7f);

    // JUCE's FLAC reader shifts negative samples left, which the sanitizer
    // build stops at; its fixtures hold the same tone rectified.
    auto rectified = audio;
    for (int ch = 0; ch < rectified.getNumChannels(); ++ch)
        juce::FloatVectorOperations::abs (rectified.getWritePointer (ch), rectified.getReadPointer (ch), rectified.getNumSamples());

    auto write = [&] (const char* name, int bits)
    {
        auto f = tmp / name;
        writeAudio (f, f.hasFileExtension ("flac") ? rectified : audio, rate, bits);
        return f;
    };

    // A WAV whose header claims 180 s and which holds its first 2 s.
    auto claims = write ("claims.wav", 16);
    keepFirstBytes (claims, 44 + (juce::int64) (2 * rate) * 4 + 100);   // JUCE's header is at most 44 + 100 bytes
    claimFrames (claims, (juce::int64) (180 * rate), 4);

    // Files cut at a quarter of their bytes, mid-frame.
    auto wav = write ("cut.wav", 24);
    auto aiff = write ("cut.aiff", 16);
    auto flac = write ("cut.flac", 16);
    auto whole = write ("whole.flac", 24);
    for (auto* f : { &wav, &aiff, &flac })
        keepFirstBytes (*f, f->getSize() / 4 + 1);

    // Whole FLAC files with an APEv2 tag appended, with and without the tag's header.
    auto appendApeTag = [] (const juce::File& f, bool withHeader)
    {
        juce::MemoryOutputStream item;
        item.writeInt (5);
        item.writeInt (0);
        item.write ("Title", 6);
        item.write ("Night", 5);
        auto block = [&] (bool isHeader)
        {
            juce::MemoryOutputStream b;
            b.write ("APETAGEX", 8);
            b.writeInt (2000);
            b.writeInt ((int) item.getDataSize() + 32);
            b.writeInt (1);
            b.writeInt ((int) ((withHeader ? 0x80000000u : 0u) | (isHeader ? 0x20000000u : 0u)));
            b.writeInt64 (0);
            return b.getMemoryBlock();
        };
        juce::FileOutputStream out (f);   // appends
        if (withHeader)
            out << block (true);
        out << item.getMemoryBlock() << block (false);
    };
    auto tagged = write ("tagged.flac", 16);
    auto taggedWithHeader = write ("tagged-header.flac", 16);
    appendApeTag (tagged, false);
    appendApeTag (taggedWithHeader, true);

    // Nothing left after the header.
    auto bare = write ("bare.wav", 16);
    keepFirstBytes (bare, 60);

    // The last column: what the header announces, kept where the file holds
    // less (0: it holds all of it).
    const std::tuple<juce::File, double, double, double> cases[] = {
        { claims, 1.95, 2.05, 180.0 }, { wav, 1.9, 2.0, 8.0 }, { aiff, 1.9, 2.0, 8.0 }, { flac, 1.5, 2.5, 8.0 },
        { whole, 8.0, 8.0, 0.0 }, { tagged, 8.0, 8.0, 0.0 }, { taggedWithHeader, 8.0, 8.0, 0.0 },
    };

    for (const auto& [file, low, high, declared] : cases)
    {
        SCOPED_TRACE (file.getFileName());
        auto r = probe (file);
        ASSERT_TRUE (r.ok()) << r.error;
        EXPECT_GE (r.value->duration, low);
        EXPECT_LE (r.value->duration, high);
        EXPECT_GT (r.value->peaks[479], 0.05f) << "the overview ends with audio, not with silence";
        EXPECT_NEAR (r.value->declaredDuration, declared, 0.01);
    }

    // Said in the log, with both lengths.
    const auto log = juce::File (juce::SystemStats::getEnvironmentVariable ("KESTRUNE_MASTER_LOG", {})).loadFileAsString();
    EXPECT_TRUE (log.contains ("import probe: claims.wav holds 2.00 s of audio, its header says 180.00 s; taking what is there")) << log;
    EXPECT_FALSE (log.contains ("import probe: whole.flac holds")) << log;

    // A header that announces 8 s with nothing behind it.
    EXPECT_EQ (probe (bare).error, juce::String (juce::CharPointer_UTF8 ("This file looks cut short or damaged: its audio can\xe2\x80\x99t be read. "
                                                                     "Export it again, or choose another file.")));
}

// Files at and past the limits the service keeps: each refused in the
// service's own words (see the service's test of the same table) before
// anything is sized by its header, with the reason in the log; or taken as
// what its content is, whatever its name.
TEST_F (Probe, EdgeFilesAreRefusedOrTakenAsTheServiceDoes)
{
    ASSERT_EQ (kestrune::test::missingProgram ("ffmpeg", "ffmpeg"), "");
    const auto files = kestrune::test::makeHostileAudioFiles (tmp.dir);
    ASSERT_FALSE (files.empty());
    const auto logFile = kestrune::test::useTempLog();

    for (const auto& f : files)
    {
        const auto name = f.file.getFileName();
        SCOPED_TRACE (name);
        const auto r = probe (f.file);
        const auto log = logFile.loadFileAsString();
        if (f.words.isNotEmpty())
        {
            EXPECT_EQ (r.error, f.words);
            EXPECT_TRUE (log.contains ("import probe: refused " + name + ": ")) << log;
        }
        else
        {
            ASSERT_TRUE (r.ok()) << r.error;
            EXPECT_EQ (r.value->format, f.kind);
            EXPECT_EQ (r.value->channels, f.channels);
            EXPECT_TRUE (log.contains ("import probe ok " + name + " " + f.kind + " ")) << log;
        }
    }

    // A whole file longer than its counting goes is too long, never cut short.
    const auto held = measureHeldAudio (formats, tmp / "thirty-minutes.wav");
    ASSERT_TRUE (held.has_value());
    EXPECT_GT (held->seconds, maxTrackSeconds);
    EXPECT_EQ (held->declaredSeconds, 0.0);
}

// The reader's own faults: decoding that stops short of what was counted is
// a failed read, not silence; a file that cannot be opened again for a read
// before the last fails that read and every later one, without a crash.
TEST_F (Probe, AReadThatStopsShortFailsAndSoDoesOneThatCannotStartAgain)
{
    const double rate = 44100;
    auto file = tmp / "changes.wav";
    kestrune::test::writeWav (file, sine (2, (int) rate * 4, 0.5f), rate, 16);

    kestrune::AudioFileFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, (juce::int64) rate * 4);
    juce::AudioBuffer<float> buffer (2, (int) rate);
    ASSERT_TRUE (reader->read (&buffer, 0, (int) rate, 0, true, true));

    // The file is cut to its first second behind the reader's back.
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.setPosition (44 + (juce::int64) rate * 4));
        ASSERT_TRUE (out.truncate().wasOk());
    }
    EXPECT_FALSE (reader->read (&buffer, 0, (int) rate, (juce::int64) rate * 2, true, true));

    // And then holds words: reading from the top again cannot open it.
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.setPosition (0));
        ASSERT_TRUE (out.truncate().wasOk());
        out << "no longer any audio in here, only words";
    }
    EXPECT_FALSE (reader->read (&buffer, 0, 100, 0, true, true));
    EXPECT_FALSE (reader->read (&buffer, 0, 100, 100, true, true));
    EXPECT_FALSE (reader->read (&buffer, 0, 100, (juce::int64) rate, true, true));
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
