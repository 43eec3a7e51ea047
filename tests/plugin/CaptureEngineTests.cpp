// The capture engine on its own: arming, the audio thread's transitions, the
// verdicts of a finished take and its delivery. Blocks are fed the way the
// processor feeds them; the message-thread steps run through tick().

#include "CaptureEngine.h"
#include "PluginTestSupport.h"
#include "shared/ImportStore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace kestrune;
using kestrune::test::TempHome;
using kestrune::test::TestPlayHead;

namespace
{

class CaptureEngineTest : public ::testing::Test
{
protected:
    void make (CaptureEngine::Limits limits = {}, double rate = 48000.0, int channels = 2)
    {
        store = std::make_unique<ImportStore> (home.cacheFolder());
        engine = std::make_unique<CaptureEngine> (store.get(), limits);
        engine->onResult = [this] (const CaptureEngine::Result& r) { results.push_back (r); };
        engine->onStatus = [this] (const CaptureEngine::Status& s) { statuses.push_back (s); };
        engine->prepare (rate, channels);
    }

    void TearDown() override
    {
        engine.reset();
        store.reset();
    }

    void blocks (int count, bool playing, int channels = 2, int size = 512, bool offline = false)
    {
        head.playing = playing;
        juce::AudioBuffer<float> buffer (channels, size);

        for (int i = 0; i < count; ++i)
        {
            test::fillBlock (buffer, frame);
            engine->process (buffer, &head, offline);
            frame += size;
        }
    }

    bool arm()
    {
        juce::String error;
        const bool ok = engine->arm (error);
        lastError = error;
        return ok;
    }

    /** Arms, starts on a stop-to-play edge and records `seconds` of audio. */
    void recordSeconds (double seconds, double rate = 48000.0)
    {
        ASSERT_TRUE (arm()) << lastError;
        blocks (2, false);
        const auto start = frame;
        const int needed = (int) std::ceil (seconds * rate / 512.0);
        blocks (needed, true);
        recordedFrom = start;
    }

    CaptureEngine::Result stopAndFinish()
    {
        blocks (1, false);
        engine->tick();
        EXPECT_FALSE (results.empty());
        return results.empty() ? CaptureEngine::Result() : results.back();
    }

    TempHome home;
    std::unique_ptr<ImportStore> store;
    std::unique_ptr<CaptureEngine> engine;
    TestPlayHead head;
    juce::int64 frame = 0, recordedFrom = 0;
    juce::String lastError;
    std::vector<CaptureEngine::Result> results;
    std::vector<CaptureEngine::Status> statuses;
};

} // namespace

TEST_F (CaptureEngineTest, TakeStartedByPlayAndEndedByStopIsA24BitCopyOfTheInput)
{
    make ({ 0, 0.0, 0.0 });
    recordSeconds (1.0);
    const auto r = stopAndFinish();

    ASSERT_TRUE (r.ok) << r.error;
    EXPECT_TRUE (juce::String (r.importId) == r.file.getFileNameWithoutExtension());
    EXPECT_TRUE (r.name.startsWith ("DAW capture ") && r.name.endsWith (".wav"));
    EXPECT_EQ (r.samples, 94 * 512);
    EXPECT_EQ (r.channels, 2);
    EXPECT_EQ (engine->getState(), CaptureEngine::standby);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (r.file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_FALSE (reader->usesFloatingPointData);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    ASSERT_EQ (reader->lengthInSamples, r.samples);

    juce::AudioBuffer<float> back (2, (int) r.samples);
    reader->read (&back, 0, (int) r.samples, 0, true, true);

    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < (int) r.samples; ++i)
            worst = std::max (worst, std::abs (back.getSample (ch, i) - test::testSample (ch, recordedFrom + i)));

    EXPECT_LE (worst, 1.0f / 8388608.0f + 1.0e-9f);

    const juce::ScopedLock sl (store->lock);
    auto* entry = store->find (r.importId);
    ASSERT_NE (entry, nullptr);
    EXPECT_TRUE (entry->available && entry->cached);
    EXPECT_EQ (entry->mime, "audio/wav");
}

TEST_F (CaptureEngineTest, ArmRefusals)
{
    make();
    CaptureEngine bare (store.get());
    juce::String error;
    EXPECT_FALSE (bare.arm (error));
    EXPECT_EQ (error, "The host has not started the audio engine yet. Press Play once, then try again.");

    ASSERT_TRUE (arm());
    EXPECT_FALSE (arm());
    EXPECT_EQ (lastError, "Capture is already active");
    EXPECT_EQ (engine->getState(), CaptureEngine::armed);
}

TEST_F (CaptureEngineTest, NoCacheFolderRefusesInsteadOfWritingToTheWorkingFolder)
{
    store = std::make_unique<ImportStore> (juce::File());
    CaptureEngine e (store.get());
    e.prepare (48000.0, 2);
    juce::String error;
    EXPECT_FALSE (e.arm (error));
    EXPECT_EQ (error, "Could not create the capture file");
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory().findChildFiles (juce::File::findFiles, false, "*.wav").size(), 0);
}

TEST_F (CaptureEngineTest, ArmingWhilePlayingWaitsForTheNextStartAndWarns)
{
    make();
    ASSERT_TRUE (arm());
    blocks (10, true);
    EXPECT_EQ (engine->getState(), CaptureEngine::armed);
    EXPECT_EQ (engine->makeStatus().warning, "Stop playback, then press Play to capture from the start.");
    blocks (1, false);
    blocks (1, true);
    EXPECT_EQ (engine->getState(), CaptureEngine::capturing);
}

TEST_F (CaptureEngineTest, PlayHeadWithoutPositionCountsAsStopped)
{
    make();
    ASSERT_TRUE (arm());
    head.hasPosition = false;
    blocks (5, true);
    EXPECT_EQ (engine->getState(), CaptureEngine::armed);
    head.hasPosition = true;
}

struct VerdictCase
{
    const char* name;
    std::function<void (CaptureEngine&, std::function<void (int, bool, int, int, bool)>)> end;
    juce::String expected;
};

TEST_F (CaptureEngineTest, VerdictsOfEachAbnormalEnd)
{
    const std::vector<VerdictCase> cases
    {
        { "config", [] (CaptureEngine& e, auto feed) { e.prepare (44100.0, 2); feed (1, true, 2, 512, false); },
          "The host changed sample rate or channels during capture. Press Play again." },
        { "bypass", [] (CaptureEngine& e, auto) { e.noteBypassed(); },
          "Kestrune was bypassed in the host during capture. Turn bypass off and press Play again." },
        { "offline", [] (CaptureEngine&, auto feed) { feed (1, true, 2, 512, true); },
          "Capture works during normal playback, not while bouncing." },
        { "channels", [] (CaptureEngine&, auto feed) { feed (1, true, 1, 512, false); },
          "Unexpected channel layout from the host." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        results.clear();
        make ({ 0, 0.0, 0.0 });
        recordSeconds (0.5);
        c.end (*engine, [this] (int n, bool p, int ch, int size, bool off) { blocks (n, p, ch, size, off); });
        EXPECT_EQ (engine->getState(), CaptureEngine::finishing);
        engine->tick();
        ASSERT_EQ (results.size(), 1u);
        EXPECT_FALSE (results[0].ok);
        EXPECT_EQ (results[0].error, c.expected);
        EXPECT_FALSE (results[0].file.exists());
        EXPECT_EQ (engine->getState(), CaptureEngine::standby);
    }
}

TEST_F (CaptureEngineTest, MinimumLengthIsInclusive)
{
    make ({ 0, 0.0, 1.0 }, 51200.0, 2); // 100 blocks of 512 frames are exactly 1 s
    ASSERT_TRUE (arm());
    blocks (2, false);
    blocks (100, true);
    auto r = stopAndFinish();
    EXPECT_TRUE (r.ok) << r.error;

    ASSERT_TRUE (arm());
    blocks (2, false);
    blocks (99, true);
    r = stopAndFinish();
    EXPECT_FALSE (r.ok);
    EXPECT_EQ (r.error, "Too short: play at least 1 seconds.");
    EXPECT_FALSE (r.file.exists());
}

TEST_F (CaptureEngineTest, DefaultMinimumIsFiveSeconds)
{
    make();
    recordSeconds (4.9);
    const auto r = stopAndFinish();
    EXPECT_EQ (r.error, "Too short: play at least 5 seconds.");
}

TEST_F (CaptureEngineTest, OneDroppedBlockRejectsTheTake)
{
    make ({ 0, 0.0, 0.0 });   // a FIFO of ten seconds cannot take one block of twelve
    recordSeconds (0.2);
    blocks (1, true, 2, 48000 * 12);
    const auto r = stopAndFinish();
    EXPECT_EQ (r.dropped, 1);
    EXPECT_EQ (r.error, "Audio was dropped during capture (1 blocks). Try again.");
}

TEST_F (CaptureEngineTest, SizeLimitEndsTheTakeAndIsAccepted)
{
    const juce::int64 limit = 4096 + 3 * 2 * 48000; // one second of stereo
    make ({ limit, 0.0, 0.5 });
    ASSERT_TRUE (arm());
    blocks (2, false);
    blocks (200, true);
    EXPECT_EQ (engine->getState(), CaptureEngine::finishing);
    engine->tick();
    ASSERT_EQ (results.size(), 1u);
    const auto& r = results[0];
    EXPECT_TRUE (r.ok) << r.error;
    EXPECT_TRUE (r.limitReached);
    EXPECT_GE (r.samples, 48000);
    EXPECT_LT (r.samples, 48000 + 512);
    EXPECT_LE (r.file.getSize(), limit + 3 * 2 * 512);
}

TEST_F (CaptureEngineTest, CancelWhileArmedDeletesTheFileAndInStandbyDoesNothing)
{
    make();
    engine->cancel();
    EXPECT_TRUE (results.empty());

    ASSERT_TRUE (arm());
    const auto files = home.cacheFolder().findChildFiles (juce::File::findFiles, false, "*.wav");
    ASSERT_EQ (files.size(), 1);
    engine->cancel();
    ASSERT_EQ (results.size(), 1u);
    EXPECT_EQ (results[0].error, "Capture cancelled");
    EXPECT_EQ (results[0].samples, 0);
    EXPECT_FALSE (files[0].exists());

    // The audio thread's late stop must not bring a finished take back.
    blocks (3, false);
    EXPECT_EQ (engine->getState(), CaptureEngine::standby);
}

TEST_F (CaptureEngineTest, ConfigChangeWhileArmedRearmsSilently)
{
    make();
    ASSERT_TRUE (arm());
    const auto first = home.cacheFolder().findChildFiles (juce::File::findFiles, false, "*.wav");
    statuses.clear();
    engine->prepare (44100.0, 2);
    engine->tick();

    EXPECT_TRUE (results.empty());
    EXPECT_EQ (engine->getState(), CaptureEngine::armed);
    EXPECT_FALSE (first[0].exists());
    EXPECT_EQ (engine->makeStatus().sampleRate, 44100.0);
    ASSERT_GE (statuses.size(), 2u);
    EXPECT_EQ (statuses[0].state, CaptureEngine::standby);
    EXPECT_EQ (statuses[1].state, CaptureEngine::armed);
    EXPECT_TRUE (home.log().contains ("capture re-arming after config change"));
}

TEST_F (CaptureEngineTest, ResultWithoutListenerIsHeldForOneTaker)
{
    make ({ 0, 0.0, 0.0 });
    engine->onResult = {};
    recordSeconds (0.2);
    blocks (1, false);
    engine->tick();
    recordSeconds (0.3);
    blocks (1, false);
    engine->tick();

    auto held = engine->takePendingResult();
    ASSERT_TRUE (held.has_value());
    EXPECT_TRUE (held->ok);
    EXPECT_GT (held->samples, 0.25 * 48000);
    EXPECT_FALSE (engine->takePendingResult().has_value());
}

TEST_F (CaptureEngineTest, NoAudioWarningAfterTwoSeconds)
{
    make();
    ASSERT_TRUE (arm());
    EXPECT_EQ (engine->makeStatus().warning, "");
    juce::Thread::sleep (2100);   // the warning is about real time without audio: that time has to pass
    engine->tick();
    EXPECT_EQ (engine->makeStatus().warning, "No audio from the host. Is Kestrune on an active output?");
    EXPECT_EQ (statuses.back().warning, "No audio from the host. Is Kestrune on an active output?");
}

TEST_F (CaptureEngineTest, ATakeThatDidNotReachTheDiskIsRejected)
{
    make ({ 0, 0.0, 0.5 });

    // A file size limit makes every write past 64 KiB fail, as a full disk does.
    std::signal (SIGXFSZ, SIG_IGN);
    rlimit old {};
    getrlimit (RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

    recordSeconds (1.0);
    blocks (1, false);
    engine->tick();

    setrlimit (RLIMIT_FSIZE, &old);

    ASSERT_EQ (results.size(), 1u);
    EXPECT_FALSE (results[0].ok);
    EXPECT_EQ (results[0].error, "The capture could not be written completely. Check the free disk space and try again.");
    EXPECT_FALSE (results[0].file.exists());
}

TEST_F (CaptureEngineTest, StatusIsThrottledWhileCapturing)
{
    make();
    ASSERT_TRUE (arm());
    blocks (2, false);
    blocks (1, true);
    statuses.clear();
    engine->tick();
    engine->tick();
    EXPECT_LE (statuses.size(), 1u);
    juce::Thread::sleep (260);   // the throttle is by real time: its interval has to pass
    blocks (1, true);
    engine->tick();
    ASSERT_FALSE (statuses.empty());
    EXPECT_EQ (statuses.back().state, CaptureEngine::capturing);
    EXPECT_EQ (statuses.back().samples, 1024);
}

TEST (CaptureNames, LocalTimeWithDots)
{
    const auto name = CaptureEngine::makeCaptureName();
    EXPECT_TRUE (name.matchesWildcard ("DAW capture ????-??-?? ??.??.??.wav", false)) << name;
    EXPECT_EQ (CaptureEngine::stopReasonMessage (0), "");
    EXPECT_EQ (CaptureEngine::stopReasonMessage (7), "");
}

// The read-back that decides whether a finished take reached the disk: the
// header and the data on disk must both hold every sample.
TEST (CaptureReadBack, HeaderAndDataMustHoldTheWholeTake)
{
    const auto folder = juce::File::createTempFile ("kestrune-readback");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("take.wav");
    const int samples = 48000;

    {
        juce::WavAudioFormat wav;
        auto* stream = new juce::FileOutputStream (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream, 48000.0, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> tone (2, samples);
        for (int i = 0; i < samples; ++i)
            tone.setSample (0, i, 0.5f * std::sin ((float) i * 0.03f)), tone.setSample (1, i, tone.getSample (0, i));
        writer->writeFromAudioSampleBuffer (tone, 0, samples);
    }

    EXPECT_TRUE (CaptureEngine::readsBackWhole (file, samples, 48000.0, 2));
    EXPECT_FALSE (CaptureEngine::readsBackWhole (file, samples + 1, 48000.0, 2));
    EXPECT_FALSE (CaptureEngine::readsBackWhole (file, samples, 44100.0, 2));

    // The header still counts every sample, but the last bytes never reached the disk.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) (file.getSize() - 3 * 2 * 100)), 0);
    EXPECT_FALSE (CaptureEngine::readsBackWhole (file, samples, 48000.0, 2));

    kestrune::test::removeTestFolder (folder);
}
