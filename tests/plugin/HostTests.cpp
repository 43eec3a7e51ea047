// The built VST3 bundle in our test host, each run in a process of its own
// (own process group, bounded time, the whole group ended afterwards) with a
// throw-away home folder.

#include <iostream>
#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include "ServiceProcess.h"
#include "../app/SystemDialog.h"
#include "../host/HostTestSupport.h"
#include "../SessionBusTraces.h"
#include "../DesktopSettings.h"
#include "../TestLimit.h"
#include "../WindowManagerDisplay.h"

namespace
{

struct Run
{
    int exitCode = -1;
    bool timedOut = false;
    juce::String output;
};

struct Sandbox
{
    Sandbox() : root (juce::File::createTempFile ("kestrune-host-home"))
    {
        for (auto* sub : { "home", "home/.config", "home/.local/share", "home/.cache", "tmp", "runtime" })
            root.getChildFile (sub).createDirectory();

        root.getChildFile ("runtime").setExecutePermission (true);
    }

    ~Sandbox() { kestrune::test::removeTestFolder (root); }

    juce::File home() const { return root.getChildFile ("home"); }

    // The host's environment: its home and folders in the sandbox.
    juce::StringPairArray env (const juce::StringPairArray& extraEnv = {}) const
    {
        juce::StringPairArray env;
        env.set ("HOME", home().getFullPathName());
        env.set ("XDG_CONFIG_HOME", home().getChildFile (".config").getFullPathName());
        env.set ("XDG_DATA_HOME", home().getChildFile (".local/share").getFullPathName());
        env.set ("XDG_CACHE_HOME", home().getChildFile (".cache").getFullPathName());
        env.set ("XDG_RUNTIME_DIR", root.getChildFile ("runtime").getFullPathName());
        env.set ("TMPDIR", root.getChildFile ("tmp").getFullPathName());
        env.set ("KESTRUNE_PLUGIN_API_BASE", "http://127.0.0.1:9");

        for (auto& key : extraEnv.getAllKeys())
            env.set (key, extraEnv[key]);

        return env;
    }

    // Runs the host until it exits, or until the test's wait runs out.
    Run run (const juce::StringArray& args, const juce::StringPairArray& extraEnv = {})
    {
        const auto outFile = root.getChildFile ("out-" + juce::String (++runs) + ".txt");
        const auto env = this->env (extraEnv);
        Run result;

        {
            // Leaving this block ends whatever the host started (the web
            // helper and WebKit's processes) along with it.
            kestrune::testing::Spawned host (args, env, outFile);

            if (host.pid <= 0)
            {
                result.output = "could not start " + args[0];
                return result;
            }

            if (host.waitForExit (kestrune::testing::whileTheTestMayRun()))
                result.exitCode = WIFEXITED (host.status) ? WEXITSTATUS (host.status) : 128 + WTERMSIG (host.status);
            else
                result.timedOut = true;
        }

        result.output = outFile.loadFileAsString();
        return result;
    }

    /** Every folder below home and the temp folder, relative to the sandbox. */
    juce::StringArray folders() const
    {
        juce::StringArray out;

        for (auto* base : { "home", "tmp" })
            for (const auto& f : root.getChildFile (base).findChildFiles (juce::File::findDirectories, true))
                out.add (f.getRelativePathFrom (root));

        out.sort (false);
        return out;
    }

    juce::File root;
    int runs = 0;
};

const juce::String hostBin (KESTRUNE_PLUGIN_HOST_BIN);
// The bundle folder holds Contents/x86_64-linux/<binary>.
const juce::String bundle = juce::File (KESTRUNE_PLUGIN_BINARY_DIR).getParentDirectory().getParentDirectory().getFullPathName();

} // namespace

TEST (PluginHost, IdentityOfTheFactoryAndClasses)
{
    Sandbox box;
    const auto r = box.run ({ hostBin, bundle, "identity" });
    ASSERT_EQ (r.exitCode, 0) << r.output;

    EXPECT_TRUE (r.output.contains ("factory vendor=Kestrune url= email= flags=16")) << r.output;
    EXPECT_TRUE (r.output.contains ("class cid=ABCDEF019182FAEB4B656E774B656E70 category=Audio Module Class name=Kestrune Analysis cardinality=2147483647")) << r.output;
    EXPECT_TRUE (r.output.contains ("class cid=ABCDEF011234ABCD4B656E774B656E70 category=Component Controller Class name=Kestrune Analysis cardinality=2147483647")) << r.output;
}

TEST (PluginHost, AudioPassesThroughLayoutsBypassAndState)
{
    Sandbox box;
    const auto r = box.run ({ hostBin, bundle, "audio" });
    EXPECT_EQ (r.exitCode, 0) << r.output;
    EXPECT_FALSE (r.output.contains ("FAIL")) << r.output;
    EXPECT_TRUE (r.output.contains ("scanned name=Kestrune Analysis vendor=Kestrune version=0.1.0 category=Fx format=VST3")) << r.output;
}

TEST (PluginHost, EditorOpensRepeatedlyUnloadsCleanlyAndLeavesNoLitter)
{
    Sandbox box;
    const int runs = 6;

    for (int i = 0; i < runs; ++i)
    {
        // The first run waits for one page to load; the others close editors
        // wherever their pages happen to be.
        // Resized while it opens, loads and closes, with X errors taken as a
        // GTK host takes them.
        const auto r = box.run ({ hostBin, bundle, "editor", "--cycles", "3", "--open-ms", "1500", "--after-ms", "3000",
                                  "--until-loaded", i == 0 ? "1" : "0", "--resize-every-ms", "200", "--strict-x" });
        ASSERT_FALSE (r.timedOut) << r.output;
        ASSERT_EQ (r.exitCode, 0) << "run " << i << "\n" << r.output;
        EXPECT_TRUE (r.output.contains ("still running 3000 ms after unload"));
    }

    const auto log = box.home().getChildFile ("Library/Logs/Kestrune/spike.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("page finished loading: juce://juce.backend/analyze")) << log;

    int opened = 0, closed = 0;
    for (const auto& line : juce::StringArray::fromLines (log))
    {
        opened += line.contains ("editor opened, loading ") ? 1 : 0;
        closed += line.contains ("editor closed after ") ? 1 : 0;
    }
    EXPECT_EQ (opened, runs * 3);
    EXPECT_EQ (closed, runs * 3);

    // Only the plug-in's own folders remain: no temp_*_juce_linux_subprocess
    // or other folder in the data, cache or temp folders.
    const juce::StringArray allowed
    {
        "home/.cache", "home/.cache/Kestrune Analysis", "home/.cache/Kestrune Analysis/cache",
        "home/.config", "home/.config/Kestrune",
        "home/.local", "home/.local/share",
        "home/Library", "home/Library/Caches", "home/Library/Caches/Kestrune", "home/Library/Caches/Kestrune/imports",
        "home/Library/Logs", "home/Library/Logs/Kestrune",
    };

    // The web helper's own folder also holds the caches of the libraries its
    // processes use (GStreamer, Mesa), below "cache".
    for (const auto& folder : box.folders())
        EXPECT_TRUE (allowed.contains (folder) || folder.startsWith ("home/.cache/Kestrune Analysis/cache/"))
            << "left behind: " << folder;

    EXPECT_EQ (box.root.getChildFile ("tmp").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    const auto helpers = box.home().getChildFile (".cache/Kestrune Analysis").findChildFiles (juce::File::findFiles, false, "webview-helper-*");
    EXPECT_EQ (helpers.size(), 1) << "one helper per build";
}

// Fifty loads and unloads in one host, each with the editor open for a
// moment: the library and the editor's helper program, which the plug-in
// holds open while it is loaded, are let go again at each unload.
TEST (PluginHost, FiftyLoadsAndUnloadsLeaveNoDescriptorBehind)
{
    Sandbox box;
    const auto r = box.run ({ hostBin, bundle, "loads", "--count", "50", "--strict-x" });
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (r.output.contains ("ok   50 loads leave as many descriptors open as the first")) << r.output;
}

// The host brings the plug-in up and down again and again as a validator
// does, each time ending the editor's web helper before it closes the editor
// and unloads the plug-in in a message of its own, posted once a descriptor
// of the plug-in has something to read. The host's loop then meets that
// descriptor and the unload in the same round, as it does now and then on a
// busy machine: the host must stay whole, keep none of the plug-in's
// descriptors, and leave no child unreaped.
TEST (PluginHost, TheHostStaysWholeWhenThePluginGoesWithItsDescriptorsReady)
{
    Sandbox box;
    const auto r = box.run ({ hostBin, bundle, "churn", "--count", "8", "--strict-x" });
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (r.output.contains ("unloaded 8\n")) << r.output;
    EXPECT_FALSE (r.output.contains ("FAIL")) << r.output;
}

// Where no XSETTINGS are served, JUCE reads the desktop's scale with
// gsettings (on a display with a window manager). On a busy machine it
// answers late (here a stand-in for it, first on PATH, after a second): the
// scale is still read, and the program that read it reaped, not kept as a
// zombie for the whole life of the program or the plug-in's host.
TEST (PluginHost, TheDesktopsScaleIsReadFromALateGsettingsAndItIsReaped)
{
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");
    Sandbox box;
    const auto bin = box.root.getChildFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto gsettings = bin.getChildFile ("gsettings");
    ASSERT_TRUE (gsettings.replaceWithText ("#!/bin/sh\n"
                                            "echo \"$@\" >> \"$0.asked\"\n"
                                            "[ \"$1 $2 $3\" = \"get org.gnome.desktop.interface scaling-factor\" ] || exit 1\n"
                                            "sleep 1\n"
                                            "echo 'uint32 2'\n", false, false, "\n"));
    ASSERT_TRUE (gsettings.setExecutePermission (true));

    juce::StringPairArray env;
    env.set ("PATH", bin.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"));
    const auto r = box.run ({ hostBin, bundle, "scale" }, env);
    const auto asked = bin.getChildFile ("gsettings.asked").loadFileAsString();
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (r.output.contains ("display scale 2\n")) << r.output << "gsettings was asked:\n" << asked;
    EXPECT_TRUE (r.output.contains ("ok   no child left unreaped")) << r.output;
}

TEST (PluginHost, EditorShowsItsPageWithoutTheDevelopmentLibraryNames)
{
    Sandbox box;
    juce::StringPairArray env;
    env.set ("LD_PRELOAD", KESTRUNE_HIDE_DEV_NAMES_LIB);
    const auto r = box.run ({ hostBin, bundle, "editor", "--cycles", "1", "--open-ms", "500", "--after-ms", "500",
                              "--until-loaded", "1", "--strict-x" }, env);
    ASSERT_EQ (r.exitCode, 0) << r.output;

    const auto log = box.home().getChildFile ("Library/Logs/Kestrune/spike.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("page finished loading: juce://juce.backend/analyze")) << log;
}

// A plug-in is drawn at the scale its host gives, not the desktop's: on a
// desktop at scale 2 (XSETTINGS as GNOME publishes them) the editor's page is
// the size it is at scale 1, its whole ready screen in view. Its browser view
// once took the desktop's scale, and WebKit zoomed it again by 192 dpi: the
// page was drawn four times too large and cut.
TEST (PluginHost, AtADesktopScaleOf2TheEditorShowsItsWholeReadyScreen)
{
    juce::StringArray views;   // the page's last "view:" line, at scale 1 and 2
    for (const bool scaled : { false, true })
    {
        SCOPED_TRACE (scaled ? "scale 2" : "scale 1");
        kestrune::test::WindowManagerDisplay display ("3840x2160x24", false);
        ASSERT_EQ (display.error(), "");
        std::unique_ptr<kestrune::test::DesktopSettings> settings;
        if (scaled)
        {
            settings = std::make_unique<kestrune::test::DesktopSettings> (kestrune::test::DesktopSettings::gnomeAtScale2 (false));
            ASSERT_EQ (settings->error(), "");
        }
        Sandbox box;
        const auto r = box.run ({ hostBin, bundle, "editor", "--cycles", "1", "--open-ms", "0", "--after-ms", "0",
                                  "--until-loaded", "1", "--until-shown", "1" });
        ASSERT_EQ (r.exitCode, 0) << r.output;
        const auto log = box.home().getChildFile ("Library/Logs/Kestrune/spike.log").loadFileAsString();
        const auto at = log.lastIndexOf ("[js] ui: view: ");
        ASSERT_GE (at, 0) << log;
        const auto view = log.substring (at).upToFirstOccurrenceOf ("\n", false, false).trim();
        EXPECT_TRUE (view.endsWith (" overflow=0")) << view;
        views.add (view);
    }
    EXPECT_EQ (views[1], views[0]);
}

// A person's road through the editor in a real host: the page's own button
// arms a capture, the host plays and stops, the take is analysed by the
// stand-in service, the report is drawn and its main issue opens; "Analyze
// another mix" goes to the ready screen, where the editor's web helper is
// lost and the page comes back on the ready screen. The host's saved state
// then brings the same report back in a new instance, where the main issue
// opens too.
TEST (PluginHost, CaptureAnalyseSaveAndRestoreTheReportThroughTheEditor)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();

    Sandbox box;
    juce::StringPairArray env;
    env.set ("KESTRUNE_PLUGIN_API_BASE", service.baseUrl());
    const juce::String shots (KESTRUNE_SCREENS_DIR);
    const auto state = box.root.getChildFile ("host-state.bin").getFullPathName();

    // One analysis here: analyses in a row in one editor are the browser rig's
    // test, and `--analyses N` is for measuring by hand (a click below the
    // fold after End lands wrong when the machine stalls the scroll).
    const auto first = box.run ({ hostBin, bundle, "page", "--shots", shots, "--state", state, "--lose-helper-on-ready", "--strict-x" }, env);
    ASSERT_FALSE (first.timedOut) << first.output;
    ASSERT_EQ (first.exitCode, 0) << first.output;

    const auto logFile = box.home().getChildFile ("Library/Logs/Kestrune/spike.log");
    const auto log = logFile.loadFileAsString();
    EXPECT_TRUE (log.contains ("capture armed")) << log;
    EXPECT_TRUE (log.contains ("upload result status=200")) << log;
    const auto lines = juce::StringArray::fromLines (log);
    const auto linesWith = [&] (const char* text)
    {
        int n = 0;
        for (const auto& line : lines)
            n += line.contains (text) ? 1 : 0;
        return n;
    };
    EXPECT_EQ (linesWith ("[js] ui: state analyzing -> results"), 1) << log;
    EXPECT_EQ (linesWith ("[js] ui: detail open: insight-detail-0"), 1) << log;
    for (const auto& line : juce::StringArray::fromLines (first.output))
        if (line.startsWith ("analysis "))
            std::cout << line << std::endl;

    // The readiness the last report showed, from the page's own line.
    const auto readiness = log.fromLastOccurrenceOf ("[js] analysis: readiness=", false, false).upToFirstOccurrenceOf (";", false, false);
    ASSERT_TRUE (readiness.isNotEmpty()) << log;
    const auto captureName = log.fromLastOccurrenceOf ("[js] capture done: ", false, false).upToFirstOccurrenceOf (".wav", true, false);
    ASSERT_TRUE (captureName.isNotEmpty()) << log;

    const auto second = box.run ({ hostBin, bundle, "page", "--shots", shots, "--state", state, "--restore", "--strict-x" }, env);
    ASSERT_FALSE (second.timedOut) << second.output;
    ASSERT_EQ (second.exitCode, 0) << second.output;

    const auto restored = logFile.loadFileAsString().substring (log.length());
    EXPECT_TRUE (restored.contains ("saved result found: " + captureName + " readiness=" + readiness)) << restored;
    EXPECT_TRUE (restored.contains ("saved result restored (attempt")) << restored;
    EXPECT_TRUE (restored.contains ("audio on")) << restored;
    EXPECT_TRUE (restored.contains ("[js] ui: detail open: insight-detail-0")) << restored;

    // Where the reopened page spent its time (read by hand, never checked).
    for (const auto& line : juce::StringArray::fromLines (restored))
        if (line.contains ("audio loaded: ") || line.contains ("site finished with file: ") || line.contains ("saved result restored"))
            std::cout << line << std::endl;
}

// The editor's web helper lost (killed, as a crash would) while the stand-in
// service holds the take's upload: the upload ends with the page it answered
// and the log says why, not that the editor closed; no answer of it reaches a
// page, and the page comes back with the take, its analysis interrupted, also
// when lost a second time before the take is analysed again; Analyze then
// reaches the report. The host checks each step as it goes.
TEST (PluginHost, AnUploadEndsWithItsPageWhenTheEditorsHelperIsLost)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    // The first upload is held far longer than the test runs.
    ASSERT_TRUE (service.setFault (R"({"path": "/upload", "mode": "delay", "delayMs": 120000, "times": 1})"));

    Sandbox box;
    juce::StringPairArray env;
    env.set ("KESTRUNE_PLUGIN_API_BASE", service.baseUrl());
    const auto r = box.run ({ hostBin, bundle, "page", "--shots", juce::String (KESTRUNE_SCREENS_DIR) + "/upload-lost",
                              "--state", box.root.getChildFile ("host-state.bin").getFullPathName(),
                              "--lose-helper-during-upload", "--strict-x" }, env);
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;

    // One editor, opened once and closed once: by the host at the end.
    const auto log = box.home().getChildFile ("Library/Logs/Kestrune/spike.log").loadFileAsString();
    int opened = 0, closed = 0;
    for (const auto& line : juce::StringArray::fromLines (log))
    {
        opened += line.contains ("editor opened, loading ") ? 1 : 0;
        closed += line.contains ("editor closed") ? 1 : 0;
    }
    EXPECT_EQ (opened, 1) << log;
    EXPECT_EQ (closed, 1) << log;
    EXPECT_TRUE (log.contains ("editor closed after ")) << log;
}

// The host resizing the editor's window: the editor follows within its
// limits (780x700 to 2400x1800), a smaller or larger size gives the nearest
// within them, and the page fills the editor at each size.
TEST (PluginHost, TheEditorFollowsTheHostsSizeWithinItsLimits)
{
    Sandbox box;
    const auto r = box.run ({ hostBin, bundle, "sizes", "--strict-x" });
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;
}

// Once its web helper is lost more often than it is replaced in a minute (three
// times), the editor says, in its own drawing, that its page stopped and how
// to bring it back; shown again by
// the host, or opened anew, it starts the page again. The host checks each
// step as it goes and photographs the note.
TEST (PluginHost, AStoppedPageIsSaidAndStartsAgainWhenTheEditorIsShownAgain)
{
    Sandbox box;
    const auto r = box.run ({ hostBin, bundle, "stopped", "--shots", KESTRUNE_SCREENS_DIR, "--strict-x" });
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;

    const auto log = box.home().getChildFile ("Library/Logs/Kestrune/spike.log").loadFileAsString();
    int stopped = 0, again = 0, opened = 0;
    for (const auto& line : juce::StringArray::fromLines (log))
    {
        stopped += line.contains ("its page stopped until the editor is shown again") ? 1 : 0;
        again += line.contains ("editor was shown again, loading the page again") ? 1 : 0;
        opened += line.contains ("editor opened, loading ") ? 1 : 0;
    }
    EXPECT_EQ (stopped, 2) << log;
    EXPECT_EQ (again, 1) << log;
    EXPECT_EQ (opened, 2) << log;
}

// The page's "Choose a file instead" in a real host opens the system's dialog,
// which Cancel closes and which ends with the editor, also with the editor's
// window hidden by the host; a typed name that is not
// there is said, not taken for a cancel; a typed name with spaces and letters
// beyond ASCII reaches the page whole.
TEST (PluginHost, ThePickerIsTheSystemsDialog)
{
    ASSERT_EQ (kestrune::testing::missingDialogProgram(), "");
    Sandbox box;
    const auto song = box.root.getChildFile ("Mixes & Takes").getChildFile (juce::String::fromUTF8 ("Grüße mix – take 2.wav"));
    song.getParentDirectory().createDirectory();
    ASSERT_TRUE (kestrune::test::writeTestWav (song, 1.0));

    const auto r = box.run ({ hostBin, bundle, "picker", "--shots", KESTRUNE_SCREENS_DIR, "--file", song.getFullPathName(), "--strict-x" },
                            kestrune::testing::typingUserSettings (box.home().getChildFile (".config")));
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;
}

// A host killed (a crash, a kill) with the plug-in's picker open takes the
// system's dialog with it: left on the screen, whatever was chosen there
// went nowhere. Also a host whose thread that opens the picker blocks
// SIGTERM (an audio program's threads often leave signals to one thread that
// waits for them) or ignores it: the dialog is started from that thread, and
// what it keeps of it must not keep it from ending.
TEST (PluginHost, KilledWithThePickerOpenLeavesNoDialogBehind)
{
    ASSERT_EQ (kestrune::testing::missingDialogProgram(), "");
    using kestrune::testing::Clock;

    for (const juce::String sigterm : { "", "blocked", "ignored" })
    {
        SCOPED_TRACE (sigterm.isEmpty() ? "SIGTERM as it comes" : "SIGTERM " + sigterm);
        Sandbox box;
        const auto out = box.root.getChildFile ("out.txt");
        juce::StringArray args { hostBin, bundle, "picker-held", "--strict-x" };
        if (sigterm.isNotEmpty())
            args.addArray ({ "--sigterm", sigterm });
        // Its whole process group goes when the case ends, a dialog left behind included.
        kestrune::testing::Spawned host (args, box.env(), out);
        ASSERT_GT (host.pid, 0);

        const auto deadline = kestrune::test::waitDeadline();
        const auto until = [&] (const std::function<bool()>& state) {
            for (; ! state(); kestrune::testing::pauseBriefly())
                if (Clock::now() >= deadline)
                    return false;
            return true;
        };
        pid_t dialog = 0;
        until ([&] {
            for (const auto& line : juce::StringArray::fromLines (out.loadFileAsString()))
                if (line.startsWith ("PICKER "))
                    dialog = line.fromFirstOccurrenceOf (" ", false, false).getIntValue();
            return dialog > 0 || host.waitForExit (Clock::now());
        });
        ASSERT_GT (dialog, 0) << "the picker never showed\n" << out.loadFileAsString();
        ASSERT_TRUE (kestrune::testing::isRunning (dialog));

        ::kill (host.pid, SIGKILL);
        ASSERT_TRUE (host.waitForExit (deadline));
        EXPECT_TRUE (until ([&] { return ! kestrune::testing::isRunning (dialog); }))
            << "the picker's dialog " << dialog << " outlived its host";
    }
}

// The same in a host started with no session bus (over ssh, from a script,
// under Xvfb) where dbus-launch is installed. The picker's first dialog used
// to autolaunch a bus for the display, with the accessibility bus and its
// registry and the settings service, a socket in /tmp and AT_SPI_BUS on the
// display, all of which outlived the host. Now the dialog works as before
// and nothing the host started is left once it has ended. The display is the
// test's own, so nothing of another program's is on it.
TEST (PluginHost, ThePickerWithNoSessionBusLeavesNothingBehind)
{
    ASSERT_EQ (kestrune::testing::missingDialogProgram(), "");
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-launch", "dbus-x11"), "");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");   // and the sandbox's runtime folder holds no bus
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");
    const kestrune::test::SessionBusTraces traces (display.x());

    Sandbox box;
    const auto song = box.root.getChildFile ("Mixes & Takes").getChildFile (juce::String::fromUTF8 ("Grüße mix – take 2.wav"));
    song.getParentDirectory().createDirectory();
    ASSERT_TRUE (kestrune::test::writeTestWav (song, 1.0));

    const kestrune::testing::RunMark mark;
    auto env = kestrune::testing::typingUserSettings (box.home().getChildFile (".config"));
    mark.addTo (env);
    const auto shots = box.root.getChildFile ("shots");   // the run's own: the others' stay as they are
    shots.createDirectory();
    const auto r = box.run ({ hostBin, bundle, "picker", "--shots", shots.getFullPathName(), "--file", song.getFullPathName(), "--strict-x" }, env);
    ASSERT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;

    const auto left = mark.leftAt (kestrune::testing::whileTheTestMayRun());
    EXPECT_TRUE (left.empty()) << "still running after the host:\n" << kestrune::testing::describe (left, kestrune::testing::pidsOf (left));
    EXPECT_EQ (traces.leftSince ({ box.root }), "");
}
