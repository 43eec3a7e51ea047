// A real audio thread against the message thread: arming, cancelling and
// finishing while blocks keep coming. Run under ThreadSanitizer by the
// sanitizer build (label tsan).

#include "CaptureEngine.h"
#include "PluginTestSupport.h"
#include "shared/ImportStore.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrune;

TEST (CaptureRace, AudioThreadAgainstMessageThreadCancelsAndFinishes)
{
    test::TempHome home;
    ImportStore store (home.cacheFolder());
    CaptureEngine::Limits limits;
    limits.minSeconds = 0.0;
    CaptureEngine engine (&store, limits);
    engine.prepare (48000.0, 2);

    int results = 0, ok = 0;
    engine.onResult = [&] (const CaptureEngine::Result& r) { ++results; ok += r.ok ? 1 : 0; };

    test::TestPlayHead head;
    std::atomic<bool> run { true };
    std::atomic<juce::int64> blocks { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::int64 frame = 0;

        while (run.load())
        {
            const auto n = blocks.load();
            head.playing = (n / 7) % 3 != 0;   // stops and starts every few blocks
            test::fillBlock (buffer, frame);
            engine.process (buffer, &head, false);

            if (n % 97 == 0)
                engine.noteBypassed();

            frame += 256;
            ++blocks;
            std::this_thread::yield();
        }
    });

    // The race runs until enough takes went through both threads and the
    // audio thread has had its turns, not for a fixed time: a slow machine
    // (or a sanitizer) gets fewer turns per second, and a busy one may give
    // either thread most of them.
    const auto giveUp = juce::Time::getMillisecondCounter() + 60000;
    int armed = 0;

    for (int i = 0; (armed <= 30 || results <= 15 || blocks.load() <= 1000) && juce::Time::getMillisecondCounter() < giveUp; ++i)
    {
        juce::String error;

        if (engine.arm (error))
            ++armed;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (1 + i % 7);

        if (i % 3 == 0)
            engine.cancel();
        else
            engine.tick();

        if (i % 50 == 0)
            engine.prepare (i % 100 == 0 ? 44100.0 : 48000.0, 2);
    }

    run = false;
    audio.join();
    engine.cancel();

    EXPECT_GT (armed, 10);
    EXPECT_GT (results, 10);
    EXPECT_GT (blocks.load(), 1000);
    EXPECT_EQ (engine.getState(), CaptureEngine::standby);

    // Every rejected take was deleted; only registered ones remain.
    const auto files = home.cacheFolder().findChildFiles (juce::File::findFiles, false, "*.wav");
    EXPECT_EQ (files.size(), ok);
}
