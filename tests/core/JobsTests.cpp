// Jobs, executor and the session's job generation: run under ThreadSanitizer.

#include "TestSupport.h"
#include "../PostedCalls.h"

#include "session/HttpTransport.h"
#include "session/Jobs.h"
#include "session/MasterApi.h"
#include "session/MasterSession.h"
#include "shared/AudioFileReader.h"

#include <atomic>
#include <thread>

namespace kestrune::master
{
/** Reaches the session's private job machinery. */
struct MasterSessionTestAccess
{
    static CancelToken beginJob (MasterSession& s) { return s.beginJob(); }

    template <typename Work>
    static void runAsync (MasterSession& s, Work w) { s.runAsync (std::move (w)); }

    static ProgressFn progress (MasterSession& s, MasterSession::State st, double scale)
    {
        return s.makeProgressCallback (st, scale);
    }
};
}

using namespace kestrune::master;
using Access = MasterSessionTestAccess;
using kestrune::test::pumpUntil;

namespace
{
struct Latch
{
    std::atomic<bool> open { false };
    void release() { open = true; }
    void wait() const { while (! open) std::this_thread::sleep_for (std::chrono::milliseconds (1)); }
};

struct SessionFixture : public ::testing::Test
{
    kestrune::test::TempDir tmp;
    JuceTransport transport;
    MasterApi api { transport, "http://127.0.0.1:9", "http://127.0.0.1:9" };
    kestrune::AudioFileFormats formats;
    std::unique_ptr<ThreadPoolExecutor> executor = std::make_unique<ThreadPoolExecutor>();
    std::unique_ptr<MasterSession> session;
    int changes = 0;

    void SetUp() override
    {
        session = std::make_unique<MasterSession> (api, formats, *executor, tmp / "previews");
        session->onChange = [this] { ++changes; };
    }

    void TearDown() override
    {
        session.reset();
        executor.reset();
    }

    /** Waits until every job has ended and what each posted to the message
        thread has run: an outcome that was to be dropped has had its chance
        to show by then. */
    bool outcomesHaveRun()
    {
        return pumpUntil ([this] { return executor->getNumJobs() == 0; })
            && pumpUntil (kestrune::test::postedCallsDone());
    }

    /** Posts a job that waits for the latch and then applies `apply`. */
    void postBlocked (Latch& latch, std::atomic<bool>& workDone, std::function<void()> apply)
    {
        Access::runAsync (*session, [&latch, &workDone, apply]() -> std::function<void()>
        {
            latch.wait();
            workDone = true;
            return apply;
        });
    }
};
} // namespace

TEST (Executor, RunsJobsOnNamedWorkersAndOutcomesOnTheMessageThread)
{
    ThreadPoolExecutor executor;
    std::atomic<bool> onWorker { false }, named { false };
    bool onMessage = false;

    executor.execute ([&]
    {
        onWorker = ! juce::MessageManager::getInstance()->isThisTheMessageThread();
        named = juce::Thread::getCurrentThread() != nullptr
                && juce::Thread::getCurrentThread()->getThreadName() == "KestruneMaster";
        executor.callOnMessageThread ([&] { onMessage = juce::MessageManager::getInstance()->isThisTheMessageThread(); });
    });

    ASSERT_TRUE (pumpUntil ([&] { return onMessage; }));
    EXPECT_TRUE (onWorker);
    EXPECT_TRUE (named);
}

TEST (Executor, ThirdJobWaitsAndIsRemovedUnrunWhenTheExecutorCloses)
{
    auto executor = std::make_unique<ThreadPoolExecutor>();
    Latch latch;
    std::atomic<int> started { 0 };
    std::atomic<bool> thirdRan { false };

    // Should the test stop early, the workers are let go before the executor closes.
    const juce::ScopeGuard letGo { [&] { latch.release(); } };

    for (int i = 0; i < 2; ++i)
        executor->execute ([&] { ++started; latch.wait(); });

    executor->execute ([&] { thirdRan = true; });

    ASSERT_TRUE (pumpUntil ([&] { return started == 2; })) << "both workers run a job";
    EXPECT_EQ (executor->getNumJobs(), 3);

    // Closing takes the queued job out at once and then waits for the two
    // running ones, which hold it until the latch opens: only then may they
    // end, or a worker freed early could still pick up the third.
    auto* closing = executor.get();
    std::thread closer ([&] { executor.reset(); });
    EXPECT_TRUE (pumpUntil ([&] { return closing->getNumJobs() == 2; })) << "the queued job is taken out first";
    latch.release();
    closer.join();

    EXPECT_FALSE (thirdRan);
}

TEST (ProgressReporter, PassesEachWholePercentOnceAndIgnoresUnknownTotals)
{
    std::vector<int> seen;
    auto report = makePercentReporter ([&] (int p) { seen.push_back (p); });

    report (5, 0);
    report (5, -1);
    for (juce::int64 done = 0; done <= 1000; done += 3)
        report (done, 1000);
    report (1000, 1000);

    ASSERT_EQ (seen.size(), 101u);
    for (int i = 0; i <= 100; ++i)
        EXPECT_EQ (seen[(size_t) i], i);
}

TEST_F (SessionFixture, CurrentOutcomeIsApplied)
{
    Latch latch;
    latch.release();
    std::atomic<bool> done { false };
    bool applied = false;

    Access::beginJob (*session);
    postBlocked (latch, done, [&] { applied = true; });

    EXPECT_TRUE (pumpUntil ([&] { return applied; }));
}

TEST_F (SessionFixture, OutcomeOfASupersededJobIsDropped)
{
    Latch latch;
    std::atomic<bool> done { false };
    bool applied = false;

    auto token = Access::beginJob (*session);
    postBlocked (latch, done, [&] { applied = true; });

    auto newer = Access::beginJob (*session);   // a newer job starts
    EXPECT_TRUE (token->load()) << "starting a job cancels the one before";
    EXPECT_FALSE (newer->load());

    latch.release();
    ASSERT_TRUE (pumpUntil ([&] { return done.load(); }));
    ASSERT_TRUE (outcomesHaveRun());
    EXPECT_FALSE (applied);
}

TEST_F (SessionFixture, OutcomeAfterCancelOrResetIsDroppedWithoutNotifying)
{
    for (int which = 0; which < 2; ++which)
    {
        Latch latch;
        std::atomic<bool> done { false };
        bool applied = false;

        session->state = MasterSession::reading;
        auto token = Access::beginJob (*session);
        postBlocked (latch, done, [&] { applied = true; session->state = MasterSession::loaded; });

        if (which == 0)
            session->cancel();
        else
            session->reset();

        EXPECT_TRUE (token->load());
        const auto docBefore = juce::JSON::toString (session->toVar());
        const int changesBefore = changes;

        latch.release();
        ASSERT_TRUE (pumpUntil ([&] { return done.load(); }));
        ASSERT_TRUE (outcomesHaveRun());

        EXPECT_FALSE (applied) << (which == 0 ? "cancel" : "reset");
        EXPECT_EQ (changes, changesBefore);
        EXPECT_EQ (juce::JSON::toString (session->toVar()), docBefore);
    }
}

TEST_F (SessionFixture, OutcomeAfterTheSessionIsDestroyedTouchesNothing)
{
    Latch latch;
    std::atomic<bool> done { false };
    std::atomic<bool> applied { false };

    auto token = Access::beginJob (*session);
    postBlocked (latch, done, [&] { applied = true; });

    session.reset();
    EXPECT_TRUE (token->load()) << "destroying the session cancels its job";

    latch.release();
    ASSERT_TRUE (pumpUntil ([&] { return done.load(); }));
    ASSERT_TRUE (outcomesHaveRun());
    EXPECT_FALSE (applied);
}

TEST_F (SessionFixture, ProgressIsDeduplicatedAndDroppedOnceTheJobIsStale)
{
    session->state = MasterSession::mastering;
    Access::beginJob (*session);
    auto progress = Access::progress (*session, MasterSession::mastering, 0.15);

    std::thread worker ([&]
    {
        progress (10, 0);                       // unknown total: nothing
        for (int i = 0; i <= 500; ++i)          // 0..50 %, each percent several times
            progress (i, 1000);
    });
    worker.join();

    // Each report is posted by the thread that makes it: once it has been
    // joined, everything it posted is queued ahead of this wait's own call.
    ASSERT_TRUE (pumpUntil ([&] { return changes >= 51; }));
    ASSERT_TRUE (pumpUntil (kestrune::test::postedCallsDone()));
    EXPECT_EQ (changes, 51);
    EXPECT_NEAR (session->progress, 50 * 0.15 / 100.0, 1e-12);

    // Once a newer job began, further percentages of the old one are dropped.
    Access::beginJob (*session);
    std::thread late ([&] { progress (900, 1000); });
    late.join();
    ASSERT_TRUE (pumpUntil (kestrune::test::postedCallsDone()));
    EXPECT_EQ (changes, 51);

    // A report for another state than the session's is dropped too.
    auto download = Access::progress (*session, MasterSession::delivering, 1.0);
    std::thread other ([&] { download (1, 2); });
    other.join();
    ASSERT_TRUE (pumpUntil (kestrune::test::postedCallsDone()));
    EXPECT_EQ (changes, 51);
}

KESTRUNE_TEST_MAIN
