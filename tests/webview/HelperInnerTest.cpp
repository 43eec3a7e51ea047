// Run only by the tests in HelperTest.cpp, in a process of their own: each
// skips when the variable its outer test sets is missing.

#include "HelperViews.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace kestrune::webviewtest;

TEST (WebViewInner, ShowsAndReplacesAViewAfterMovingItsWorkingFolder)
{
    // The outer test sets KESTRUNE_WEBVIEW_MOVE_TO to the folder this program moves into once it
    // is running.
    const char* elsewhere = std::getenv ("KESTRUNE_WEBVIEW_MOVE_TO");
    if (elsewhere == nullptr)
        GTEST_SKIP() << "run by WebViewHelper.StartedByARelativeNameItStartsHelpersAfterMovingItsWorkingFolder";

    // The outer test must start this program by a relative name; after the chdir below, that name
    // no longer points at the program from the working folder, which is the case the view's helper
    // start has to handle.
    ASSERT_FALSE (juce::File::isAbsolutePath (program_invocation_name)) << program_invocation_name;
    ASSERT_EQ (::chdir (elsewhere), 0);

    juce::ScopedJuceInitialiser_GUI gui;
    ShownView shown;
    ASSERT_TRUE (shown.waitForPage (1)) << shown.view->getBrowserProcessStartError();

    // Moving to "/" as well means the restart below runs from a third working folder, neither the
    // start folder nor the one the first helper saw.
    ASSERT_EQ (::chdir ("/"), 0);
    const auto helpers = runningHelpers();
    ASSERT_EQ (helpers.size(), 1u);
    ::kill (helpers.front(), SIGKILL);
    // ended == 1 shows the view noticed the killed helper before it is restarted.
    ASSERT_TRUE (pumpUntil ([&] { return shown.view->ended == 1; }));

    ASSERT_TRUE (shown.view->restartBrowserProcess()) << shown.view->getBrowserProcessStartError();
    shown.view->goToURL (pageUrl());
    // 2 because this is the view's second page load, after the restart.
    EXPECT_TRUE (shown.waitForPage (2)) << shown.view->getBrowserProcessStartError();
}

TEST (WebViewInner, AHelperThatCannotStartSaysWhyAndTouchesNothingElse)
{
    const char* canaryText = std::getenv ("KESTRUNE_WEBVIEW_CANARY");
    if (canaryText == nullptr)
        GTEST_SKIP() << "run by WebViewHelper.AHelperThatCannotStartSaysWhyAndTouchesNothingElse";
    // The canary is another process of the same user, started by the outer test; it must still run
    // after each failed start.
    const auto canary = (pid_t) std::atoi (canaryText);

    juce::ScopedJuceInitialiser_GUI gui;
    ShownView first;
    ASSERT_TRUE (first.waitForPage (1)) << first.view->getBrowserProcessStartError();
    const auto firstHelper = runningHelpers();
    ASSERT_EQ (firstHelper.size(), 1u);

    // The sentinel is a descriptor of the program's own that must stay open, and duplicating it
    // finds the lowest free descriptor number.
    const int sentinel = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE (sentinel, 0);
    const auto program = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

    struct Case { const char* name; int resource; const char* step; int error; };
    for (const auto& c : { Case { "no descriptor left", RLIMIT_NOFILE, "pipe", EMFILE },
                           Case { "no process left", RLIMIT_NPROC, "fork", EAGAIN } })
    {
        SCOPED_TRACE (c.name);

        // No new descriptor: every number below the lowest free one is taken.
        // No new process or thread: the user has at least this one.
        rlimit usual {};
        ASSERT_EQ (::getrlimit (c.resource, &usual), 0);
        auto low = usual;
        if (c.resource == RLIMIT_NOFILE)
        {
            // With a minimum of 0, F_DUPFD_CLOEXEC returns the lowest free number: if 0 to 9 are
            // open it returns 10, and a limit of 10 leaves the helper's pipe no number, so pipe
            // fails with EMFILE.
            const int lowestFree = ::fcntl (sentinel, F_DUPFD_CLOEXEC, 0);
            ASSERT_GE (lowestFree, 0);
            ::close (lowestFree);
            low.rlim_cur = (rlim_t) lowestFree;
        }
        else
        {
            // A limit of 0 fails fork with EAGAIN, since the user already runs this process.
            low.rlim_cur = 0;
        }

        // The limit is lowered only while the TestView is built, and the usual one comes back
        // before it is shown, so only that view's helper start fails.
        ASSERT_EQ (::setrlimit (c.resource, &low), 0);
        auto view = std::make_unique<TestView>();
        ASSERT_EQ (::setrlimit (c.resource, &usual), 0);

        ShownView second (std::move (view));
        ASSERT_TRUE (pumpUntil ([&] { return second.view->ended == 1; }));
        EXPECT_EQ (second.view->getBrowserProcessStartError(),
                   juce::String (c.step) + " failed: " + juce::String (std::strerror (c.error)) + " (" + program + ")");

        EXPECT_NE (::fcntl (sentinel, F_GETFD), -1) << "a descriptor of the program's was closed";
        EXPECT_TRUE (kestrune::testing::isRunning (firstHelper.front())) << "the other view's helper was ended";
        EXPECT_TRUE (kestrune::testing::isRunning (canary)) << "another process of the user was ended";
        EXPECT_TRUE (answeredWith (first.evaluate ("6 * 7"), 42)) << "the other view's page stopped answering";

        // Under the usual limits the restart must succeed and clear the earlier error, which the
        // check below confirms.
        ASSERT_TRUE (second.view->restartBrowserProcess()) << second.view->getBrowserProcessStartError();
        second.view->goToURL (pageUrl());
        EXPECT_TRUE (second.waitForPage (1));
        EXPECT_EQ (second.view->getBrowserProcessStartError(), juce::String());
    }

    ::close (sentinel);
}

// Makes its page busy for good, then quits the normal way or waits to be ended.
TEST (WebViewInner, KeepsItsPageBusy)
{
    const char* how = std::getenv ("KESTRUNE_WEBVIEW_BUSY");
    if (how == nullptr)
        GTEST_SKIP() << "run by WebViewHelper.EverythingAHelperStartedEndsWithItsProgramWhileThePageIsBusy";

    juce::ScopedJuceInitialiser_GUI gui;
    ShownView shown;
    ASSERT_TRUE (shown.waitForPage (1)) << shown.view->getBrowserProcessStartError();

    // The endless loop keeps the web process busy for good, and waitUntilBusy confirms it before
    // going on.
    shown.view->evaluateJavascript ("for (;;) {}");
    const auto web = kestrune::testing::webProcessIn (kestrune::testing::descendantsOf (::getpid()));
    ASSERT_GT (web, 0);
    ASSERT_TRUE (kestrune::testing::waitUntilBusy (web, kestrune::testing::whileTheTestMayRun()));

    // "quit" returns, so the program ends the normal way while its page is busy; any other value
    // pumps for two minutes so that the outer test ends it.
    if (juce::String (how) != "quit")
        pumpFor (120000);
}
