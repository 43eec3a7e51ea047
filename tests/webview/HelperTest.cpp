// The browser view's helper process in the real WebKitGTK view: what a
// replaced helper and its page sent never reaches the new ones, a program
// started by a relative path starts helpers after moving its working folder,
// a helper that cannot be started (or not confirmed started in time) says
// why and touches nothing else, and nothing a helper started outlives the
// program, however busy its page.
//
// The last two run this program again (HelperInnerTest.cpp): in a working
// folder of their own and by a relative name, or as an unprivileged user,
// for whom a limit on processes holds (it never does for root).

#include "HelperViews.h"

#include "../BelowTheWebProcess.h"
#include "../RequiredProgram.h"
#include "../WebViewTestMain.h"

#include <gtest/gtest.h>

// X11 after gtest: its macros (None, Bool) clash with gtest names.
#include "../SessionBusTraces.h"
#include "../WindowManagerDisplay.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

using namespace kestrune::webviewtest;
using namespace kestrune::testing;

namespace
{
juce::File self() { return juce::File::getSpecialLocation (juce::File::currentExecutableFile); }

// A sandbox for a run of this program again, owned by the user the run
// runs as: the unprivileged "nobody" when these tests run as root.
struct InnerRun
{
    explicit InnerRun (bool unprivileged)
        : uid (unprivileged && ::geteuid() == 0 ? 65534 : ::geteuid()),
          gid (unprivileged && ::geteuid() == 0 ? 65534 : ::getegid())
    {
        for (auto* sub : { "home", "run", "elsewhere" })
            root.getChildFile (sub).createDirectory();
        ::chmod (root.getChildFile ("run").getFullPathName().toRawUTF8(), 0700);

        auto files = root.findChildFiles (juce::File::findFilesAndDirectories, true);
        files.add (root);
        for (const auto& f : files)
            if (::chown (f.getFullPathName().toRawUTF8(), uid, gid) != 0 && notGiven.isEmpty())
                notGiven = f.getFullPathName() + ": " + juce::String (std::strerror (errno));
        if (uid == ::geteuid())
            EXPECT_EQ (notGiven, "");
    }

    ~InnerRun() { kestrune::test::removeTestFolder (root); }

    // The command that runs args as the run's user.
    juce::StringArray asUser (const juce::StringArray& args) const
    {
        juce::StringArray all;
        if (uid != ::geteuid())
            all.addArray ({ kestrune::test::programPath ("setpriv"), "--reuid=" + juce::String (uid),
                            "--regid=" + juce::String (gid), "--clear-groups", "--" });
        all.addArray (args);
        return all;
    }

    // Empty when this program can run as the run's user; otherwise why not.
    // Root switches user with setpriv, which a container may refuse, and the
    // user must be let through every folder on the way to this program (a
    // checkout under a private home is not).
    juce::String whyNotAsUser() const
    {
        if (uid == ::geteuid())
            return {};
        if (const auto missing = kestrune::test::missingProgram ("setpriv", "util-linux"); ! missing.empty())
            return missing;
        const auto runs = [this] (const juce::StringArray& args) {
            Spawned probe (asUser (args), {}, output());
            return probe.pid > 0 && probe.waitForExit (whileTheTestMayRun())
                && WIFEXITED (probe.status) && WEXITSTATUS (probe.status) == 0;
        };
        const auto user = "user " + juce::String (uid);
        if (notGiven.isNotEmpty())
            return "the run's folder cannot be given to " + user + ": " + notGiven;
        if (! runs ({ kestrune::test::programPath ("true") }))
            return "setpriv cannot switch to " + user + ": " + output().loadFileAsString().trim();
        if (! runs ({ kestrune::test::programPath ("test"), "-x", self().getFullPathName() }))
            return user + " cannot run " + self().getFullPathName() + ": a folder on the way is closed to it";
        return {};
    }

    std::unique_ptr<Spawned> start (const juce::StringArray& args, juce::StringPairArray env)
    {
        env.set ("HOME", root.getChildFile ("home").getFullPathName());
        env.set ("XDG_RUNTIME_DIR", root.getChildFile ("run").getFullPathName());
        env.set ("XDG_CACHE_HOME", root.getChildFile ("home/.cache").getFullPathName());
        env.set ("XDG_CONFIG_HOME", root.getChildFile ("home/.config").getFullPathName());
        env.set ("XDG_DATA_HOME", root.getChildFile ("home/.local/share").getFullPathName());
        return std::make_unique<Spawned> (asUser (args), env, output());
    }

    juce::File output() const { return root.getChildFile ("out.txt"); }

    // Waits for the run to end; true when its one test passed.
    bool passed (Spawned& run) const
    {
        return run.waitForExit (whileTheTestMayRun())
            && WIFEXITED (run.status) && WEXITSTATUS (run.status) == 0
            && output().loadFileAsString().contains ("[  PASSED  ] 1 test");
    }

    const uid_t uid;
    const gid_t gid;
    const juce::File root = juce::File::createTempFile ("kestrune-webview");
    juce::String notGiven;   // the first file the run's user could not be made owner of, and why
};

// Armed by a test: the next child this program forks (a helper about to run)
// forks in turn a process that never execs and keeps every descriptor the
// helper had before its exec, as a fork by another thread at that moment
// would. It lets go of them 20 s later, or when the helper ends it.
std::atomic<bool> forkAHolder { false };

// As a view's helper: forks a process that keeps every descriptor of the
// helper's (its pipes to the view among them) for up to two minutes and
// records its id in the file, then dies by SIGKILL before it has sent its
// window.
[[noreturn]] void dieBeforeTheWindow (const char* holderFile)
{
    const auto holder = ::fork();
    if (holder == 0)
    {
        ::poll (nullptr, 0, 120000);
        ::_exit (0);
    }
    juce::File (holderFile).replaceWithText (juce::String (holder));
    ::raise (SIGKILL);
    ::_exit (1);
}

void holdDescriptorsInAForkThatNeverExecs()
{
    if (! forkAHolder.exchange (false) || ::fork() != 0)
        return;

    ::poll (nullptr, 0, 20000);
    ::_exit (0);
}
} // namespace

// The old helper's page asked "held" (its call number 1) and the helper was
// killed; the new helper's page asks "held" with its own number 1. The old
// page's answer, given only now, must not settle the new page's call. A
// script evaluated while no helper ran is answered as failed, and the new
// helper's answers go to the new scripts.
TEST (WebViewHelper, WhatAReplacedHelperSentNeverReachesTheNewPage)
{
    juce::ScopedJuceInitialiser_GUI gui;
    ShownView shown;
    auto& view = *shown.view;
    ASSERT_TRUE (shown.waitForPage (1)) << view.getBrowserProcessStartError();

    const auto helpers = runningHelpers();
    ASSERT_EQ (helpers.size(), 1u);
    ::kill (helpers.front(), SIGKILL);
    ASSERT_TRUE (pumpUntil ([&] { return view.ended == 1; }));

    std::optional<juce::WebBrowserComponent::EvaluationResult> askedWithoutHelper;
    view.evaluateJavascript ("'asked with no helper'", [&] (auto r) { askedWithoutHelper = std::move (r); });

    ASSERT_TRUE (view.restartBrowserProcess()) << view.getBrowserProcessStartError();
    view.goToURL (pageUrl());
    ASSERT_TRUE (shown.waitForPage (2));

    ASSERT_TRUE (askedWithoutHelper.has_value());
    EXPECT_NE (askedWithoutHelper->getError(), nullptr);
    EXPECT_TRUE (answeredWith (shown.evaluate ("6 * 7"), 42));

    view.calls().held[0] (juce::var ("for the first page"));
    view.calls().held[1] (juce::var ("for the second page"));
    ASSERT_TRUE (pumpUntil ([&] { return ! view.calls().reports.isEmpty(); }));
    EXPECT_EQ (view.calls().reports.joinIntoString ("\n"), "for the second page");
}

// Started as a script starts it, by a name relative to its working folder,
// the program moves to another folder before it shows a view and again
// before the view's helper is replaced.
TEST (WebViewHelper, StartedByARelativeNameItStartsHelpersAfterMovingItsWorkingFolder)
{
    InnerRun run (false);
    juce::StringPairArray env;
    env.set ("KESTRUNE_WEBVIEW_MOVE_TO", run.root.getChildFile ("elsewhere").getFullPathName());

    const auto folder = self().getParentDirectory();
    auto inner = run.start ({ kestrune::test::programPath ("env"), "-C", folder.getParentDirectory().getFullPathName(),
                              folder.getFileName() + "/" + self().getFileName(),
                              "--gtest_filter=WebViewInner.ShowsAndReplacesAViewAfterMovingItsWorkingFolder" },
                            env);
    EXPECT_TRUE (run.passed (*inner)) << run.output().loadFileAsString();
}

// With no descriptor or no process left for it, a helper cannot be started:
// the view says why, its next start works, and nothing else is touched: not
// another view's helper and page, not a descriptor of the program's, not
// another process of the user.
TEST (WebViewHelper, AHelperThatCannotStartSaysWhyAndTouchesNothingElse)
{
    InnerRun run (true);
    if (const auto why = run.whyNotAsUser(); why.isNotEmpty())
        GTEST_SKIP() << why;
    auto canary = std::make_unique<Spawned> (run.asUser ({ kestrune::test::programPath ("tail"), "-f", "/dev/null" }),
                                             juce::StringPairArray(), run.root.getChildFile ("canary.txt"));
    ASSERT_GT (canary->pid, 0);

    juce::StringPairArray env;
    env.set ("KESTRUNE_WEBVIEW_CANARY", juce::String (canary->pid));
    auto inner = run.start ({ self().getFullPathName(), "--gtest_filter=WebViewInner.AHelperThatCannotStartSaysWhyAndTouchesNothingElse" }, env);
    EXPECT_TRUE (run.passed (*inner)) << run.output().loadFileAsString();
    EXPECT_TRUE (isRunning (canary->pid)) << "another process of the same user was ended";
}

// Another process forked just as the helper started holds the helper's exec
// report open and never execs: the start gives up within a bounded time and
// says why, and the next start works.
TEST (WebViewHelper, AStartWhoseExecReportAForkHoldsGivesUpInTimeAndSaysWhy)
{
    juce::ScopedJuceInitialiser_GUI gui;
    static const bool registered = ::pthread_atfork (nullptr, nullptr, holdDescriptorsInAForkThatNeverExecs) == 0;
    ASSERT_TRUE (registered);

    forkAHolder = true;
    const auto started = Clock::now();
    auto view = std::make_unique<TestView>();
    const auto took = Clock::now() - started;
    forkAHolder = false;

    ShownView shown (std::move (view));
    EXPECT_LT (took, std::chrono::seconds (10));
    ASSERT_TRUE (pumpUntil ([&] { return shown.view->ended == 1; }));
    EXPECT_EQ (shown.view->getBrowserProcessStartError(),
               "exec unconfirmed after 5 s: another process holds its report pipe open (" + self().getFullPathName() + ")");

    ASSERT_TRUE (shown.view->restartBrowserProcess()) << shown.view->getBrowserProcessStartError();
    shown.view->goToURL (pageUrl());
    EXPECT_TRUE (shown.waitForPage (1)) << shown.view->getBrowserProcessStartError();
}

// The helper dies before it has sent its window, while another process
// still holds its pipe (as a fork by another thread at that moment would):
// the start sees the helper's end at once instead of waiting for the end of
// its pipe, says how it ended, and the next start works.
TEST (WebViewHelper, AHelperThatDiesBeforeItsWindowEndsTheStartAtOnceAndSaysHow)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const auto holderFile = juce::File::createTempFile ("holder");
    pid_t holder = 0;
    const juce::ScopeGuard endHolder { [&] {
        if (holder > 0 && isRunning (holder))
            ::kill (holder, SIGKILL);
        holderFile.deleteFile();
    } };

    ::setenv ("KESTRUNE_WEBVIEW_DIE_BEFORE_THE_WINDOW", holderFile.getFullPathName().toRawUTF8(), 1);
    auto view = std::make_unique<TestView>();
    ::unsetenv ("KESTRUNE_WEBVIEW_DIE_BEFORE_THE_WINDOW");

    holder = (pid_t) holderFile.loadFileAsString().getIntValue();
    ASSERT_GT (holder, 0) << "the helper started no holder";
    EXPECT_TRUE (isRunning (holder)) << "the start waited until the helper's pipe ended";

    ShownView shown (std::move (view));
    ASSERT_TRUE (pumpUntil ([&] { return shown.view->ended == 1; }));
    EXPECT_EQ (shown.view->getBrowserProcessStartError(), "ended while starting, signal 9 (" + self().getFullPathName() + ")");

    ASSERT_TRUE (shown.view->restartBrowserProcess()) << shown.view->getBrowserProcessStartError();
    shown.view->goToURL (pageUrl());
    EXPECT_TRUE (shown.waitForPage (1)) << shown.view->getBrowserProcessStartError();
}

// A page busy in a script never lets its web process run its loop again, so
// that process learns nothing of its helper's end by itself. However the
// program that shows the page ends, the helper and WebKit's processes end
// with it (the helper ends them), and so does a process the web process started; a
// daemon it started (a session of its own, as a D-Bus bus that autolaunch
// starts) is not the view's and lives on. With no session bus set, the
// helper starts a bus of its own, and nothing else the view started is left
// either: not that bus, nor what was started on it, nor a file of it in /tmp
// or a name of it on the display (the test's own display, where no file
// dialog can have autolaunched a bus the helper would use instead).
TEST (WebViewHelper, WhatAHelperStartedEndsWithItsProgramWhileThePageIsBusyButADaemonLivesOn)
{
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-daemon", "dbus-daemon"), "");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");
    const kestrune::test::SessionBusTraces traces (display.x());
    const auto withBus = [] (const auto& tree) { return hasWholeWebTree (tree) && hasViewsOwnBus (tree); };

    // The last run's program is given a PATH without dbus-daemon (a bare
    // one, as a launcher may give): the helper still finds the system's.
    for (const juce::String variant : { "quit", "SIGTERM", "SIGKILL", "quit, a PATH without dbus-daemon" })
    {
        SCOPED_TRACE (variant);
        const auto how = variant.upToFirstOccurrenceOf (",", false, false);
        InnerRun run (false);
        ProcessesBelowTheWebProcess below;
        const RunMark mark;
        juce::StringPairArray env;
        env.set ("KESTRUNE_WEBVIEW_BUSY", how);
        if (variant.contains ("PATH"))
            env.set ("PATH", run.root.getChildFile ("elsewhere").getFullPathName());
        below.addTo (env);
        mark.addTo (env);
        auto inner = run.start ({ self().getFullPathName(), "--gtest_filter=WebViewInner.KeepsItsPageBusy" }, env);

        const auto tree = inner->waitForTree (withBus, whileTheTestMayRun());
        ASSERT_TRUE (withBus (tree)) << describe (tree, pidsOf (tree)) << run.output().loadFileAsString();
        ASSERT_TRUE (below.waitForBoth (whileTheTestMayRun())) << describe (tree, pidsOf (tree));
        ASSERT_NE (::getsid (below.daemon()), ::getsid (inner->pid)) << "the daemon did not leave the session";

        if (how == "quit")
        {
            // The program makes its page busy and then quits the normal way.
            EXPECT_TRUE (run.passed (*inner)) << run.output().loadFileAsString();
        }
        else
        {
            ASSERT_TRUE (waitUntilBusy (webProcessIn (tree), whileTheTestMayRun()))
                << run.output().loadFileAsString();
            ::kill (inner->pid, how == "SIGTERM" ? SIGTERM : SIGKILL);
            ASSERT_TRUE (inner->waitForExit (whileTheTestMayRun()));
        }

        auto view = pidsOf (tree);
        view.push_back (below.child());
        const auto left = waitUntilGone (view, whileTheTestMayRun());
        EXPECT_TRUE (left.empty()) << "still running long after the program ended:\n" << describe (readProcesses(), left);
        EXPECT_TRUE (isRunning (below.daemon())) << "the daemon was ended with the view";

        auto others = mark.marked();
        others.erase (below.daemon());
        const auto othersLeft = waitUntilGone (pidsOf (others), whileTheTestMayRun());
        EXPECT_TRUE (othersLeft.empty()) << "started for the view and still running:\n" << describe (others, othersLeft);
        EXPECT_EQ (traces.leftSince ({ run.root }), "");
    }
}

// A view's own bus says nothing on the terminal of the program that shows
// the view: nobody there can act on what it says. Run by root without the
// right to raise its descriptor limit past a hard limit below 65536 (in a
// container, a limited service), the bus tries to at every start, and each
// view printed "dbus-daemon[…]: … Failed to set fd limit to 65536:
// Operation not permitted" there. Run so here: as root, with that right
// taken away and the hard limit lowered (another user's bus only raises its
// soft limit to the hard one, which never fails).
TEST (WebViewHelper, TheViewsOwnBusSaysNothingOnTheProgramsTerminal)
{
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-daemon", "dbus-daemon"), "");
    ASSERT_EQ (kestrune::test::missingProgram ("prlimit", "util-linux"), "");
    ASSERT_EQ (kestrune::test::missingProgram ("setpriv", "util-linux"), "");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");

    InnerRun run (false);
    juce::StringArray command;
    if (::geteuid() == 0)
        command.addArray ({ kestrune::test::programPath ("setpriv"), "--bounding-set=-sys_resource", "--" });
    command.addArray ({ kestrune::test::programPath ("prlimit"), "--nofile=1024:4096", "--",
                        self().getFullPathName(), "--gtest_filter=WebViewInner.KeepsItsPageBusy" });
    juce::StringPairArray env;
    env.set ("KESTRUNE_WEBVIEW_BUSY", "quit");
    auto inner = run.start (command, env);

    const auto withBus = [] (const auto& tree) { return hasWholeWebTree (tree) && hasViewsOwnBus (tree); };
    const auto tree = inner->waitForTree (withBus, whileTheTestMayRun());
    ASSERT_TRUE (withBus (tree)) << describe (tree, pidsOf (tree)) << run.output().loadFileAsString();
    EXPECT_TRUE (run.passed (*inner)) << run.output().loadFileAsString();

    const auto said = run.output().loadFileAsString();
    EXPECT_FALSE (said.contains ("dbus-daemon[")) << said;
    EXPECT_FALSE (said.contains ("fd limit")) << said;
}

// A helper killed between the fork of its own bus and the bus's request to
// end with it (after which the kernel sends that bus no signal) used to leave
// the bus running on its own (here it went on to run dbus-daemon, which ended
// only because nobody was left to read its address). The moment is made
// here: the bus's request kills its helper first (a preload). The bus then
// ends at once, before it runs anything, and nothing the program started is
// left once it has ended.
TEST (WebViewHelper, ABusWhoseHelperWasKilledBeforeItAskedToEndWithItEndsAtOnce)
{
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-daemon", "dbus-daemon"), "");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");

    InnerRun run (false);
    const RunMark mark;
    juce::StringPairArray env;
    env.set ("KESTRUNE_WEBVIEW_BUSY", "SIGKILL");   // the program stays until it is ended
    env.set ("KESTRUNE_TEST_BUS_DIR", run.root.getFullPathName());
    env.set ("LD_PRELOAD", KESTRUNE_HELPER_GONE_LIB);
    mark.addTo (env);
    auto inner = run.start ({ self().getFullPathName(), "--gtest_filter=WebViewInner.KeepsItsPageBusy" }, env);

    // The bus's process, named once its helper has been killed.
    juce::String named;
    for (const auto deadline = whileTheTestMayRun(); ! named.endsWithChar ('\n'); pauseBriefly())
    {
        ASSERT_LT (Clock::now(), deadline) << "no helper's bus asked to end with it\n" << run.output().loadFileAsString();
        named = run.root.getChildFile ("bus").loadFileAsString();
    }
    const auto bus = (pid_t) named.getIntValue();
    ASSERT_GT (bus, 0);
    const auto left = waitUntilGone ({ bus }, whileTheTestMayRun());
    EXPECT_TRUE (left.empty()) << "the bus of a killed helper ran on:\n" << describe (readProcesses(), left);
    EXPECT_FALSE (run.root.getChildFile ("bus-ran").exists()) << "the bus of a killed helper started dbus-daemon";

    ::kill (inner->pid, SIGKILL);
    ASSERT_TRUE (inner->waitForExit (whileTheTestMayRun()));
    const auto started = mark.leftAt (whileTheTestMayRun());
    EXPECT_TRUE (started.empty()) << "started for the program and still running:\n" << describe (started, pidsOf (started));
}

// A session bus named in the environment is the view's bus as it is, and
// lives on after it; nothing else is started for the view, and nothing is
// left.
TEST (WebViewHelper, ASessionBusInTheEnvironmentIsUsedAndLivesOn)
{
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-daemon", "dbus-daemon"), "");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");

    InnerRun run (false);
    const auto busOutput = run.root.getChildFile ("bus.txt");
    // Listening in the run's folder, which goes with the run.
    Spawned bus ({ kestrune::test::programPath ("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--print-address=1",
                   "--address=unix:dir=" + run.root.getFullPathName() },
                 {}, busOutput);
    ASSERT_GT (bus.pid, 0);
    juce::String address;
    for (const auto deadline = whileTheTestMayRun(); ! address.endsWithChar ('\n');)
    {
        ASSERT_LT (Clock::now(), deadline) << "the bus reported no address";
        pauseBriefly();
        address = busOutput.loadFileAsString();
    }
    address = address.trim();

    const RunMark mark;
    juce::StringPairArray env;
    env.set ("KESTRUNE_WEBVIEW_BUSY", "quit");
    env.set ("DBUS_SESSION_BUS_ADDRESS", address);
    mark.addTo (env);
    auto inner = run.start ({ self().getFullPathName(), "--gtest_filter=WebViewInner.KeepsItsPageBusy" }, env);

    const auto tree = inner->waitForTree (hasWholeWebTree, whileTheTestMayRun());
    ASSERT_TRUE (hasWholeWebTree (tree)) << describe (tree, pidsOf (tree)) << run.output().loadFileAsString();
    const auto webEnv = '\0' + readProcFile (webProcessIn (tree), "environ");
    EXPECT_NE (webEnv.find ('\0' + ("DBUS_SESSION_BUS_ADDRESS=" + address).toStdString() + '\0'), std::string::npos)
        << "the web process was given another bus";
    EXPECT_TRUE (run.passed (*inner)) << run.output().loadFileAsString();

    const auto left = mark.leftAt (whileTheTestMayRun());
    EXPECT_TRUE (left.empty()) << "still running after the program:\n" << describe (left, pidsOf (left));
    EXPECT_TRUE (isRunning (bus.pid)) << "the bus the view was given was ended with it";
}

int main (int argc, char** argv)
{
    // Run again as a view's helper, with the variable set: a helper that dies
    // before it sends its window, while a process it forked holds its pipes.
    if (kestrune::isWebHelperChild (argc, argv))
        if (const char* holderFile = std::getenv ("KESTRUNE_WEBVIEW_DIE_BEFORE_THE_WINDOW"))
            dieBeforeTheWindow (holderFile);

    return kestrune::test::runWebViewTests (argc, argv);
}
