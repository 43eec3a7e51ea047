// A host that dies with the plug-in's editor open (a crash, a kill) must take
// the editor's web helper and WebKit's processes with it.

#include "../app/ProcessTree.h"
#include "../BelowTheWebProcess.h"
#include "../RequiredProgram.h"

#include <gtest/gtest.h>

// X11 after gtest: its macros (None, Bool) clash with gtest names.
#include "../SessionBusTraces.h"
#include "../WindowManagerDisplay.h"

using namespace kestrune::testing;

namespace
{
const juce::String pageLoaded = "page finished loading: juce://";

// A host with the plug-in's editor open for two minutes, in a home of its own.
// The test host leaves SIGPIPE at its default, as many hosts do, takes X
// errors as strictly as a GTK host does (any error on the plug-in's X
// connection ends it), and resizes the editor every few moments, as a person
// dragging its corner does, also while a helper goes.
struct HostWithEditor
{
    // The plug-in's bundle as built, or a copy of it in the host's home
    // (which a test may then change as an update would).
    explicit HostWithEditor (bool copyOfTheBundle = false,
                             const juce::StringArray& editorOptions = { "--cycles", "1", "--open-ms", "120000" },
                             const ProcessesBelowTheWebProcess* below = nullptr,
                             const RunMark* mark = nullptr)
    {
        for (auto* sub : { "home/.cache", "tmp", "runtime" })
            root.getChildFile (sub).createDirectory();

        // The bundle folder holds Contents/x86_64-linux/<binary>.
        bundle = juce::File (KESTRUNE_PLUGIN_BINARY_DIR).getParentDirectory().getParentDirectory();
        if (copyOfTheBundle)
        {
            const auto copy = root.getChildFile ("plugins").getChildFile (bundle.getFileName());
            EXPECT_TRUE (bundle.copyDirectoryTo (copy));
            bundle = copy;
        }

        juce::StringPairArray env;
        env.set ("HOME", root.getChildFile ("home").getFullPathName());
        env.set ("XDG_CACHE_HOME", root.getChildFile ("home/.cache").getFullPathName());
        env.set ("XDG_CONFIG_HOME", root.getChildFile ("home/.config").getFullPathName());
        env.set ("XDG_DATA_HOME", root.getChildFile ("home/.local/share").getFullPathName());
        env.set ("XDG_RUNTIME_DIR", root.getChildFile ("runtime").getFullPathName());
        env.set ("TMPDIR", root.getChildFile ("tmp").getFullPathName());
        env.set ("KESTRUNE_PLUGIN_API_BASE", "http://127.0.0.1:9");
        if (below != nullptr)
            below->addTo (env);
        if (mark != nullptr)
            mark->addTo (env);
        runMark = mark;

        juce::StringArray args { KESTRUNE_PLUGIN_HOST_BIN, bundle.getFullPathName(), "editor" };
        args.addArray (editorOptions);
        args.addArray ({ "--resize-every-ms", "300", "--strict-x" });
        host = std::make_unique<Spawned> (args, env, root.getChildFile ("out.txt"));
    }

    ~HostWithEditor()
    {
        host.reset();
        // What the host started ends with it a moment later, and may still
        // write to its home until then.
        if (runMark != nullptr)
            runMark->leftAt (whileTheTestMayRun());
        kestrune::test::removeTestFolder (root);
    }

    juce::String log() const    { return root.getChildFile ("home/Library/Logs/Kestrune/spike.log").loadFileAsString(); }
    juce::String output() const { return root.getChildFile ("out.txt").loadFileAsString(); }

    int count (const juce::String& text) const
    {
        int n = 0;
        for (const auto& line : juce::StringArray::fromLines (log()))
            n += line.contains (text) ? 1 : 0;
        return n;
    }

    // Waits up to a minute for the log to hold the text n times.
    bool waitForLines (const juce::String& text, int n) const
    {
        for (const auto deadline = whileTheTestMayRun(); count (text) < n;)
        {
            if (Clock::now() >= deadline)
                return false;
            pauseBriefly();
        }
        return true;
    }

    std::vector<pid_t> helpers() const
    {
        std::vector<pid_t> out;
        for (const auto& [pid, info] : descendantsOf (host->pid))
            if (isWebHelper (info) && isRunning (pid))
                out.push_back (pid);
        return out;
    }

    // Once the editor shows its page: its one helper and the program that
    // helper runs (a webview-helper-... file in the cache); 0 and no file
    // when there is not exactly one.
    std::pair<pid_t, juce::File> loadedHelper() const
    {
        const auto running = waitForLines (pageLoaded, 1) ? helpers() : std::vector<pid_t>();
        if (running.size() != 1)
            return {};
        return { running.front(), juce::File ("/proc/" + juce::String (running.front()) + "/exe").getLinkedTarget() };
    }

    const juce::File root = juce::File::createTempFile ("kestrune-host-kill");
    juce::File bundle;
    std::unique_ptr<Spawned> host;
    const RunMark* runMark = nullptr;
};

} // namespace

TEST (PluginHost, KilledWithTheEditorOpenLeavesNoHelperBehind)
{
    HostWithEditor box;
    ASSERT_GT (box.host->pid, 0);

    const auto tree = box.host->waitForTree (hasWholeWebTree, whileTheTestMayRun());
    ASSERT_TRUE (hasWholeWebTree (tree)) << describe (tree, pidsOf (tree)) << box.output();

    // The editor shows its page (WebKit's processes that are still
    // starting notice their helper's end only once they are up).
    ASSERT_TRUE (box.waitForLines (pageLoaded, 1)) << box.log();
    ASSERT_TRUE (webTreeRunning (tree)) << "ended before the host did:\n" << describe (tree, pidsOf (tree));

    // Only the host: its process group would take the helper down with it.
    ::kill (box.host->pid, SIGKILL);
    const auto left = waitUntilGone (pidsOf (tree), whileTheTestMayRun());
    EXPECT_TRUE (left.empty()) << "still running long after the host was killed:\n" << describe (tree, left);
}

// Closing the editor ends its web helper and WebKit's processes, and what
// they started for the page; a daemon they started (a session of its own, as
// a D-Bus bus that autolaunch starts, or a sound server) serves the host and
// others, and lives on after the editor and after the host.
TEST (PluginHost, ClosingTheEditorEndsWhatItsPageStartedButNotADaemon)
{
    ProcessesBelowTheWebProcess below;
    HostWithEditor box (false, { "--cycles", "1", "--open-ms", "0", "--until-loaded", "1", "--after-ms", "120000" }, &below);
    ASSERT_GT (box.host->pid, 0);

    const auto tree = box.host->waitForTree (hasWholeWebTree, whileTheTestMayRun());
    ASSERT_TRUE (hasWholeWebTree (tree)) << describe (tree, pidsOf (tree)) << box.output();
    ASSERT_TRUE (below.waitForBoth (whileTheTestMayRun())) << describe (tree, pidsOf (tree)) << box.output();
    ASSERT_NE (::getsid (below.daemon()), ::getsid (box.host->pid)) << "the daemon did not leave the session";

    // The host closes the editor once its page has loaded, and runs on.
    for (const auto deadline = whileTheTestMayRun(); ! box.output().contains ("instance deleted");)
    {
        ASSERT_LT (Clock::now(), deadline) << box.output() << box.log();
        pauseBriefly();
    }
    auto view = pidsOf (tree);
    view.push_back (below.child());
    const auto left = waitUntilGone (view, whileTheTestMayRun());
    EXPECT_TRUE (left.empty()) << "still running long after the editor closed:\n" << describe (readProcesses(), left);
    EXPECT_TRUE (isRunning (below.daemon())) << "the daemon was ended with the editor";

    ::kill (box.host->pid, SIGKILL);
    ASSERT_TRUE (box.host->waitForExit (whileTheTestMayRun()));
    EXPECT_TRUE (isRunning (below.daemon())) << "the daemon was ended with the host";
    EXPECT_FALSE (box.output().contains ("FAIL")) << box.output();
}

// A host started with no session bus set (over ssh, from a script, in CI),
// where dbus-launch is installed. Each editor's page used to autolaunch a
// bus with its accessibility daemons, which outlived the editor; then each
// editor's own bus left its socket file in /tmp and the accessibility bus's
// name on the display. However many editors open and close, nothing they
// started is left once they have closed, nothing after the host, and the
// display and /tmp are as they were. The display is the test's own: on a
// shared one a file dialog may have autolaunched a bus already, which the
// helper would use instead of starting its own.
TEST (PluginHost, EditorsOpenedOneAfterAnotherWithNoSessionBusLeaveNothingBehind)
{
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-launch", "dbus-x11"), "");
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-daemon", "dbus-daemon"), "");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");
    const kestrune::test::SessionBusTraces traces (display.x());

    for (const int editors : { 1, 3 })
    {
        SCOPED_TRACE (juce::String (editors) + " editors");
        const RunMark mark;
        // Each page stays a moment, so that the bus its helper started is seen.
        HostWithEditor box (false, { "--cycles", juce::String (editors), "--open-ms", "1500",
                                     "--until-loaded", "1", "--after-ms", "0" }, nullptr, &mark);
        ASSERT_GT (box.host->pid, 0);

        const auto withBus = [] (const auto& tree) { return hasWholeWebTree (tree) && hasViewsOwnBus (tree); };
        const auto tree = box.host->waitForTree (withBus, whileTheTestMayRun());
        ASSERT_TRUE (withBus (tree)) << "the helper started no bus of its own:\n" << describe (tree, pidsOf (tree));
        EXPECT_EQ (sessionBusOf (webProcessIn (tree)).rfind ("unix:abstract=kestrune-view-bus-", 0), 0u)
            << sessionBusOf (webProcessIn (tree));

        ASSERT_TRUE (box.host->waitForExit (whileTheTestMayRun())) << box.output();
        EXPECT_EQ (box.count (pageLoaded), editors) << box.log();
        EXPECT_FALSE (box.output().contains ("FAIL")) << box.output();
        EXPECT_FALSE (box.output().contains ("accessibility bus")) << box.output();

        const auto left = mark.leftAt (whileTheTestMayRun());
        EXPECT_TRUE (left.empty()) << "still running after the host:\n" << describe (left, pidsOf (left));
        EXPECT_EQ (traces.leftSince ({ box.root }), "");
    }
}

// The plug-in is updated while the host runs it: its library is removed (as
// another build takes its place), and the helper program in the cache is
// removed (as another build's editor clears older helpers from there). A
// helper that then goes away is still replaced and the page comes back.
TEST (PluginHost, UpdatedWhileTheHostRunsTheEditorStillReplacesItsHelper)
{
    HostWithEditor box (true);
    ASSERT_GT (box.host->pid, 0);
    const auto [first, program] = box.loadedHelper();
    ASSERT_TRUE (program.getFileName().startsWith ("webview-helper-"))
        << describe (descendantsOf (box.host->pid), {}) << box.log() << box.output();

    const auto libraries = box.bundle.getChildFile ("Contents/x86_64-linux").findChildFiles (juce::File::findFiles, false);
    ASSERT_EQ (libraries.size(), 1);
    ASSERT_TRUE (libraries.getFirst().deleteFile());
    ASSERT_TRUE (program.deleteFile());
    ::kill (first, SIGKILL);

    ASSERT_TRUE (box.waitForLines ("editor lost its browser process, loading the page again", 1)) << box.log();
    EXPECT_TRUE (box.waitForLines (pageLoaded, 2)) << box.log();
    EXPECT_EQ (box.count ("could not start its browser process"), 0) << box.log();
}

// The editor's web helper crashing (here: killed) must never take the host
// down through a write to it, and the editor shows its page again. The second
// time the helper goes while the new page is still loading, with resources
// on their way to it.
TEST (PluginHost, AHelperThatGoesAwayNeverEndsTheHostAndTheEditorComesBack)
{
    HostWithEditor box;
    ASSERT_GT (box.host->pid, 0);
    ASSERT_TRUE (box.waitForLines (pageLoaded, 1)) << box.log() << box.output();

    const auto first = box.helpers();
    ASSERT_EQ (first.size(), 1u) << describe (descendantsOf (box.host->pid), {});
    ::kill (first.front(), SIGKILL);

    ASSERT_TRUE (box.waitForLines ("editor lost its browser process, loading the page again", 1)) << box.log() << box.output();

    // The new helper, killed as soon as it shows.
    std::vector<pid_t> second;
    for (const auto deadline = whileTheTestMayRun(); Clock::now() < deadline; pauseBriefly())
    {
        second = box.helpers();
        if (! second.empty() && second.front() != first.front())
            break;
    }
    ASSERT_FALSE (second.empty()) << box.output();
    ASSERT_NE (second.front(), first.front());
    ::kill (second.front(), SIGKILL);

    EXPECT_TRUE (box.waitForLines ("editor lost its browser process, loading the page again", 2)) << box.log() << box.output();
    // The page of the helper started after the second loss: the second
    // helper may have loaded its own before it was killed.
    const auto loadedAfterSecondLoss = [&]
    {
        const auto log = box.log();
        const juce::String lost = "editor lost its browser process, loading the page again";
        const auto second = log.indexOf (log.indexOf (lost) + 1, lost);
        return second >= 0 && log.indexOf (second, pageLoaded) >= 0;
    };
    for (const auto deadline = whileTheTestMayRun(); ! loadedAfterSecondLoss() && Clock::now() < deadline;)
        pauseBriefly();
    EXPECT_TRUE (loadedAfterSecondLoss()) << box.log();
    EXPECT_FALSE (box.host->waitForExit (Clock::now())) << "the host ended, status " << box.host->status << "\n" << box.output();
    EXPECT_EQ (box.count ("editor opened, loading "), 1);
}

// The editor's helper program can no longer be run (here: it lost its
// execute permission). Each try to replace the helper says why, with the
// program's path; after three tries in a minute the editor says that its
// page stopped (and tries no more while it stays shown), and the host runs on.
TEST (PluginHost, AnEditorWhoseHelperCannotStartSaysWhyUntilItIsLeftEmpty)
{
    HostWithEditor box;
    ASSERT_GT (box.host->pid, 0);
    const auto [first, program] = box.loadedHelper();
    ASSERT_TRUE (program.getFileName().startsWith ("webview-helper-"))
        << describe (descendantsOf (box.host->pid), {}) << box.log() << box.output();

    ASSERT_EQ (::chmod (program.getFullPathName().toRawUTF8(), 0644), 0);
    ::kill (first, SIGKILL);

    const juce::String empty = "editor lost its browser process again, its page stopped until the editor is shown again";
    ASSERT_TRUE (box.waitForLines (empty, 1)) << box.log() << box.output();

    const auto cannotStart = "editor could not start its browser process: exec failed: Permission denied ("
                           + program.getFullPathName() + ")";
    EXPECT_EQ (box.count (cannotStart), 3) << box.log();
    EXPECT_EQ (box.count ("editor lost its browser process, loading the page again"), 3) << box.log();
    EXPECT_TRUE (box.helpers().empty());
    EXPECT_FALSE (box.host->waitForExit (Clock::now())) << "the host ended, status " << box.host->status << "\n" << box.output();
}
