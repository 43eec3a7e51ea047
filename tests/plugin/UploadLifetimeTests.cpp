// An upload that the service holds back, cancelled or dropped with its
// service at once: its thread has done its last work (the "upload cancelled"
// line) by the time the call returns, as the host can unload the module right
// after, and nothing of the upload reaches its callbacks. Headless, so the
// sanitizer builds run it too.

#include "UploadService.h"
#include "PluginTestSupport.h"
#include "../TestLimit.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

using namespace kestrune;

TEST (UploadLifetime, CancelAndDestructionEndTheThreadOfAStalledUpload)
{
    test::TempHome home;
    test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    // Every upload is held far longer than the test runs.
    ASSERT_TRUE (service.setFault (R"({"path": "/upload", "mode": "delay", "delayMs": 120000, "times": 0})"));

    const auto file = home.root.getChildFile ("mix.wav");
    const std::vector<char> bytes (16384, 'k');
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

    struct Case { const char* name; bool bodySent; bool destroy; };
    const Case cases[] = {
        { "cancel right after start", false, false },
        { "cancel while the service holds the request", true, false },
        { "destroy right after start", false, true },
        { "destroy while the service holds the request", true, true },
    };

    int cancelled = 0;
    for (const auto& c : cases)
    {
        auto uploads = std::make_unique<UploadService> ([&] { return juce::String (service.baseUrl()); });
        auto sent = std::make_shared<std::pair<juce::int64, juce::int64>> (0, -1);
        auto results = std::make_shared<int> (0);
        uploads->start (file, "audio/wav",
                        [sent] (juce::int64 s, juce::int64 t) { *sent = { s, t }; },
                        [results] (UploadService::Result) { ++*results; });

        if (c.bodySent)
        {
            ASSERT_TRUE (test::waitUntil ([&] { return sent->first == sent->second; })) << c.name;
            EXPECT_TRUE (uploads->isUploading()) << c.name;
        }

        if (c.destroy)
            uploads.reset();
        else
            uploads->cancel();

        EXPECT_EQ (test::countOf (home.log(), "upload cancelled"), ++cancelled) << c.name;
        if (uploads != nullptr)
            EXPECT_FALSE (uploads->isUploading()) << c.name;

        test::drainMessages();
        EXPECT_EQ (*results, 0) << c.name;
    }
}
