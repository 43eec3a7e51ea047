#pragma once

// A session wired as the page host wires it (real worker pool, real
// transport, real service client) against kestrune-service on loopback.

#include "session/HttpTransport.h"
#include "session/ImportProbe.h"
#include "session/Jobs.h"
#include "session/MasterApi.h"
#include "session/MasterSession.h"
#include "shared/AudioFileReader.h"

#include "tests/core/TestSupport.h"
#include "tests/PostedCalls.h"
#include "tests/StandInSessions.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrune::flowtest
{
using master::MasterSession;

/** The id of a process that has ended: a writer killed in the middle of its write. */
inline pid_t anEndedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit (0);
    int status = 0;
    ::waitpid (child, &status, 0);
    return child;
}

/** True when `book` is a record of paid masters that holds nothing: written
    empty, as a copy leaves it when its last entry goes (a record removed
    instead would tell another copy nothing). */
inline bool isEmptyBook (const juce::File& book)
{
    const auto parsed = juce::JSON::parse (book.loadFileAsString());
    const auto* paid = parsed.getProperty ("paid", {}).getArray();
    const auto* open = parsed.getProperty ("open", {}).getArray();
    return book.existsAsFile() && (int) parsed.getProperty ("version", 0) == 1 && paid != nullptr && paid->isEmpty()
           && open != nullptr && open->isEmpty();
}

/** kestrune-service on a free loopback port, with its test switches on. */
class ServiceRunner
{
public:
    ServiceRunner()
    {
        const auto* fromEnv = std::getenv ("KESTRUNE_SERVICE_BIN");
        const juce::String binary = fromEnv != nullptr && *fromEnv != 0 ? juce::String (fromEnv) : juce::String (KESTRUNE_FLOW_SERVICE_BIN);

        if (! process.start (juce::StringArray { binary, "--port", "0", "--data", data.dir.getFullPathName(), "--test-faults" },
                             juce::ChildProcess::wantStdOut))
            return;

        juce::String line;
        char c = 0;
        while (process.readProcessOutput (&c, 1) == 1 && c != '\n')
            line += c;

        if (line.startsWith ("listening on "))
            base = line.fromFirstOccurrenceOf ("listening on ", false, false).trim();
    }

    // Killed, it is gone once the system has ended it: awaited for as long
    // as the test may wait.
    ~ServiceRunner()
    {
        process.kill();
        process.waitForProcessToFinish (test::msLeftToWait());
    }

    bool isRunning() const { return base.isNotEmpty(); }

    /** Arms one of the service's fault switches (see its /__test/fault). */
    void fault (const juce::String& method, const juce::String& path, const juce::String& mode, int status = 500, int delayMs = 0, int times = 1)
    {
        auto body = master::makeObject ({ { "method", method }, { "path", path }, { "mode", mode },
                                          { "status", status }, { "delayMs", delayMs }, { "times", times } });
        ASSERT_EQ (transport.postJson (base + "/__test/fault", body, {}).status, 200);
    }

    /** Presses Pay (or Cancel) on the hosted payment page, as a browser's form would. */
    int finishPayment (const juce::String& checkoutUrl, bool pay)
    {
        int status = 0;
        auto url = juce::URL (checkoutUrl + (pay ? "/complete" : "/cancel")).withPOSTData ("email=buyer%40example.com");
        auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                           .withExtraHeaders ("Content-Type: application/x-www-form-urlencoded")
                           .withNumRedirectsToFollow (0)
                           .withStatusCode (&status)
                           .withConnectionTimeoutMs (10000);
        auto stream = url.createInputStream (options);
        return status;
    }

    void clearFaults()
    {
        auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                           .withHttpRequestCmd ("DELETE")
                           .withConnectionTimeoutMs (10000);
        auto stream = juce::URL (base + "/__test/fault").createInputStream (options);
    }

    juce::String get (const juce::String& url)
    {
        return transport.get (url, {}).body;
    }

    /** The hosted payment page of a checkout session. */
    juce::String payPage (const juce::String& sessionId) const { return base + "/pay/" + sessionId; }

    /** Checkout sessions the service holds for a master, and how many of them are paid. */
    std::pair<int, int> sessionsOf (const juce::String& objectKey) const
    {
        return test::checkoutSessionsIn (data.dir, objectKey);
    }

    test::TempDir data;
    juce::ChildProcess process;
    juce::String base;
    master::JuceTransport transport;
};

/** What one change callback showed. */
struct Snapshot
{
    MasterSession::State state;
    double progress;
    juce::String error, notice, checkoutUrl;
    bool verifying, inBrowser;

    bool sameBesidesProgress (const Snapshot& o) const
    {
        return state == o.state && error == o.error && notice == o.notice && checkoutUrl == o.checkoutUrl
               && verifying == o.verifying && inBrowser == o.inBrowser;
    }
};

class FlowTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { service = std::make_unique<ServiceRunner>(); }
    static void TearDownTestSuite() { service.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE (service->isRunning()) << "kestrune-service did not start";
        service->clearFaults();

        logFile = folder / "master.log";
        ::setenv ("KESTRUNE_MASTER_LOG", logFile.getFullPathName().toRawUTF8(), 1);

        api = std::make_unique<master::MasterApi> (transport, service->base, service->base);
        executor = std::make_unique<master::ThreadPoolExecutor>();
        session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
        session->onChange = [this]
        {
            const auto& s = *session;
            seen.push_back ({ s.state, s.progress, s.error, s.notice, s.payment.checkoutUrl, s.payment.verifying, s.payment.inBrowser });
        };

        track = folder / "Song.wav";
        juce::AudioBuffer<float> buffer (2, 44100 * 2);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, 0.25f * std::sin (0.05f * (float) i * (float) (ch + 1)));
        test::writeWav (track, buffer, 44100.0, 16);
    }

    void TearDown() override
    {
        session.reset();
        executor.reset();
        ::unsetenv ("KESTRUNE_MASTER_LOG");
    }

    bool waitFor (MasterSession::State wanted)
    {
        return test::pumpUntil ([&] { return session->state == wanted; });
    }

    /** Callbacks since the last call, with the progress reports (same state and texts) left out. */
    std::vector<Snapshot> takeChanges (int* progressOnly = nullptr)
    {
        std::vector<Snapshot> changes;
        int moved = 0;
        for (const auto& s : seen)
        {
            if (! changes.empty() && s.sameBesidesProgress (changes.back()))
                ++moved;
            else
                changes.push_back (s);
        }
        if (progressOnly != nullptr)
            *progressOnly = moved;
        seen.clear();
        return changes;
    }

    static std::vector<MasterSession::State> statesOf (const std::vector<Snapshot>& changes)
    {
        std::vector<MasterSession::State> states;
        for (const auto& c : changes)
            states.push_back (c.state);
        return states;
    }

    /** Waits until every job the session started has ended and what it posted
        back has run: from then on none of them can change the session. */
    bool settle()
    {
        return test::pumpUntil ([&] { return executor->getNumJobs() == 0; })
            && test::pumpUntil (test::postedCallsDone());
    }

    juce::String log() const { return logFile.loadFileAsString(); }

    /** Load, master and wait for the preview: the session ends in `ready`. */
    void masterTrack()
    {
        session->loadFile (track, "Song.wav");
        ASSERT_TRUE (waitFor (MasterSession::loaded));
        session->startMaster();
        ASSERT_TRUE (waitFor (MasterSession::ready)) << session->error;
        seen.clear();
    }

    /** A master of the track made afresh and paid for with the free code:
        the session ends in `paid`. */
    void masterTrackPaidFor()
    {
        session->reset();
        masterTrack();
        session->startCheckout ("FREEMASTER");
        ASSERT_TRUE (waitFor (MasterSession::paid)) << session->error;
    }

    /** Start a paid checkout and wait until its payment page address is known. */
    void openCheckout (const juce::String& code = {})
    {
        session->startCheckout (code);
        ASSERT_TRUE (test::pumpUntil ([&] { return session->payment.checkoutUrl.isNotEmpty() || session->state != MasterSession::checkout; }));
        ASSERT_EQ (session->state, MasterSession::checkout) << session->error;
        seen.clear();
    }

    // The person opens the payment page in the browser, then closes the
    // program's checkout dialog: the page stays open there, still payable.
    void leaveAPageInTheBrowser (juce::String& sessionId)
    {
        ASSERT_NO_FATAL_FAILURE (openCheckout());
        session->setCheckoutInBrowser();
        sessionId = session->payment.checkoutSessionId;
        session->cancel();
        ASSERT_TRUE (waitFor (MasterSession::ready));
    }

    // "Download master" to a file in the test's folder: the session ends
    // delivered and the file is a WAV.
    void downloadAWav (const juce::String& name)
    {
        const auto target = folder / name;
        session->download (target);
        ASSERT_TRUE (waitFor (MasterSession::delivered)) << session->error;
        EXPECT_TRUE (master::isWavFile (target));
    }

    test::TempDir folder;
    inline static std::unique_ptr<ServiceRunner> service;   // one service for all tests of this program
    juce::File logFile, track;
    AudioFileFormats formats;   // the program's own
    master::JuceTransport transport;
    std::unique_ptr<master::MasterApi> api;
    std::unique_ptr<master::ThreadPoolExecutor> executor;
    std::unique_ptr<MasterSession> session;
    std::vector<Snapshot> seen;
};

} // namespace kestrune::flowtest
