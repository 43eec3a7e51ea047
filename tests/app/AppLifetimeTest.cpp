// Kestrune Master as a user's system meets it: started on the display with a
// home folder of its own, handed files by later launches, ended by a signal.
// Nothing it started may outlive it.

#include "AppSandbox.h"
#include "../CloseRequest.h"
#include "../RequiredProgram.h"
#include "../host/HostTestSupport.h"
#include "../SessionBusTraces.h"
#include "../WindowManagerDisplay.h"

using namespace kestrune::testing;

TEST (AppLifetime, SigtermAndSigintQuitTheNormalWayAndEndEverythingItStarted)
{
    for (const int signal : { SIGTERM, SIGINT })
    {
        SCOPED_TRACE (signal == SIGTERM ? "SIGTERM" : "SIGINT");
        Sandbox box;
        std::unique_ptr<Spawned> app;
        const auto tree = startWithPage (box, app);
        ASSERT_TRUE (hasWholeWebTree (tree)) << describe (tree, pidsOf (tree));
        ASSERT_TRUE (box.waitFor ([&] { return box.socket().exists(); }, whileTheTestMayRun())) << "no instance socket";

        ::kill (app->pid, signal);
        const auto deadline = whileTheTestMayRun();

        const auto left = waitUntilGone (pidsOf (tree), deadline);
        EXPECT_TRUE (left.empty()) << "still running long after the signal:\n" << describe (tree, left);
        ASSERT_TRUE (app->waitForExit (deadline)) << "the program did not quit";
        EXPECT_TRUE (WIFEXITED (app->status) && WEXITSTATUS (app->status) == 0) << "status " << app->status;

        const auto lines = juce::StringArray::fromLines (box.log().loadFileAsString().trimEnd());
        EXPECT_TRUE (lines[lines.size() - 1].endsWith ("[ui] ---- Kestrune Master closed")) << lines.joinIntoString ("\n");
        EXPECT_FALSE (box.socket().exists()) << "the instance socket was left behind";
    }
}

// A quit the system asks for (a logout's SIGTERM) asks nothing, even with
// paid masters not saved: the log is then all that names them, so it names
// each one, by the key that finds it again at the service.
TEST (AppLifetime, ASigtermWithPaidMastersUnsavedNamesEachInTheLog)
{
    Sandbox box;
    const auto book = box.home().getChildFile ("Library/Caches/Kestrune/master-payments.json");
    ASSERT_TRUE (book.getParentDirectory().createDirectory());
    const auto later = (juce::Time::getCurrentTime() + juce::RelativeTime::hours (5)).toISO8601 (true);
    const juce::StringArray keys { "0123456789abcdef0123456789abcd01", "0123456789abcdef0123456789abcd02" };
    juce::Array<juce::var> paid;
    for (const auto& key : keys)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("objectKey", key);
        entry->setProperty ("checkoutSessionId", "cs_test_" + key);
        entry->setProperty ("trackName", "Take " + key.getLastCharacters (1) + ".wav");
        entry->setProperty ("expiresAt", later);
        paid.add (juce::var (entry));
    }
    auto* record = new juce::DynamicObject();
    record->setProperty ("version", 1);
    record->setProperty ("paid", paid);
    ASSERT_TRUE (book.replaceWithText (juce::JSON::toString (juce::var (record))));

    std::unique_ptr<Spawned> app;
    const auto tree = startWithPage (box, app);
    ASSERT_TRUE (box.logHas ("payments: restored 2 paid masters not saved yet", whileTheTestMayRun())) << box.log().loadFileAsString();

    ::kill (app->pid, SIGTERM);
    ASSERT_TRUE (app->waitForExit (whileTheTestMayRun())) << "the program did not quit";
    EXPECT_TRUE (WIFEXITED (app->status) && WEXITSTATUS (app->status) == 0) << "status " << app->status;

    const auto log = box.log().loadFileAsString();
    EXPECT_TRUE (log.contains ("quit requested by the system: 2 paid masters were left unsaved")) << log;
    for (const auto& key : keys)
        EXPECT_TRUE (log.contains ("quit requested by the system: the paid master objectKey=" + key + " was left unsaved (kept apart)"))
            << key << "\n" << log;
    EXPECT_FALSE (log.contains ("asking first")) << log;
    EXPECT_TRUE (waitUntilGone (pidsOf (tree), whileTheTestMayRun()).empty());
}

// The window's close button, as a window manager passes it on: with no paid
// master waiting to be saved, the program quits at once and cleanly.
TEST (AppLifetime, ClosingTheWindowWithNothingPaidQuitsAtOnce)
{
    const kestrune::test::WindowManagerAtoms windowManager;
    Sandbox box;
    const auto track = box.files().getChildFile ("Song.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (track, 2.0));
    std::unique_ptr<Spawned> app;
    const auto tree = startWithPage (box, app, { track.getFullPathName() });
    ASSERT_TRUE (box.logHas ("open file Song.wav id=", whileTheTestMayRun())) << box.log().loadFileAsString();

    ASSERT_TRUE (kestrune::test::requestWindowClose (app->pid, "Kestrune Master")) << "no window of the program";
    ASSERT_TRUE (app->waitForExit (whileTheTestMayRun())) << "the program did not quit";
    EXPECT_TRUE (WIFEXITED (app->status) && WEXITSTATUS (app->status) == 0) << "status " << app->status;
    const auto log = box.log().loadFileAsString();
    EXPECT_FALSE (log.contains ("asking first")) << log;
    EXPECT_TRUE (log.trimEnd().endsWith ("[ui] ---- Kestrune Master closed")) << log;
    EXPECT_TRUE (waitUntilGone (pidsOf (tree), whileTheTestMayRun()).empty());
}

// Started with no session bus set (over ssh, from a script, in CI), where
// dbus-launch is installed. Each run's page used to autolaunch a bus with
// its accessibility daemons, which outlived the program; then each run's own
// bus left its socket file in /tmp and the accessibility bus's name on the
// display. However often the program starts and ends (quitting on SIGTERM,
// or killed), nothing it started is left after it, and the display and /tmp
// are as they were. The display is the test's own: on a shared one a file
// dialog may have autolaunched a bus already, which the helper would use
// instead of starting its own.
TEST (AppLifetime, RunsOneAfterAnotherWithNoSessionBusLeaveNothingBehind)
{
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-launch", "dbus-x11"), "");
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-daemon", "dbus-daemon"), "");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");
    const kestrune::test::SessionBusTraces traces (display.x());

    Sandbox box;
    for (const int signal : { SIGTERM, SIGKILL, SIGTERM })
    {
        SCOPED_TRACE (signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        std::unique_ptr<Spawned> app;
        const auto withBus = [] (const auto& tree) { return hasWholeWebTree (tree) && hasViewsOwnBus (tree); };
        const auto tree = startWithPage (box, app);
        ASSERT_TRUE (withBus (tree)) << "no whole view with a bus of its own:\n" << describe (tree, pidsOf (tree));
        EXPECT_EQ (sessionBusOf (webProcessIn (tree)).rfind ("unix:abstract=kestrune-view-bus-", 0), 0u)
            << sessionBusOf (webProcessIn (tree));

        ::kill (app->pid, signal);
        ASSERT_TRUE (app->waitForExit (whileTheTestMayRun())) << "the program did not end";
        const auto left = box.mark.leftAt (whileTheTestMayRun());
        EXPECT_TRUE (left.empty()) << "still running after the program:\n" << describe (left, pidsOf (left));
        EXPECT_EQ (traces.leftSince ({ box.home(), box.runtime() }), "");
    }
}

TEST (AppLifetime, SigkillLeavesNoHelperOrWebKitProcessBehind)
{
    Sandbox box;
    std::unique_ptr<Spawned> app;
    const auto tree = startWithPage (box, app);
    ASSERT_TRUE (hasWholeWebTree (tree)) << describe (tree, pidsOf (tree));

    ::kill (app->pid, SIGKILL);
    const auto left = waitUntilGone (pidsOf (tree), whileTheTestMayRun());
    EXPECT_TRUE (left.empty()) << "still running long after the program was killed:\n" << describe (tree, left);
}

TEST (AppLifetime, LaterLaunchesHandOverFileNamesExactly)
{
    Sandbox box;
    const auto first = box.files().getChildFile ("first \"take.wav");
    ASSERT_TRUE (first.replaceWithText ("RIFF"));

    std::unique_ptr<Spawned> app;
    startWithPage (box, app, { first.getFullPathName() });
    EXPECT_TRUE (box.logHas ("open file first \"take.wav id=", whileTheTestMayRun())) << box.log().loadFileAsString();

    // Names that came apart when the arguments travelled as one text and
    // were split again.
    const juce::StringArray names {
        "a\"b c.wav",           // an odd number of double quotes
        "\"lead vocal.wav",     // starting with one
        "mix \"final\" 2.wav",
        "take 'one.wav",
        "Grüße.wav",
    };

    for (const auto& name : names)
    {
        const auto file = box.files().getChildFile (name);
        ASSERT_TRUE (file.replaceWithText ("RIFF"));

        auto second = box.start ({ "--from-file-manager", file.getFullPathName() });
        ASSERT_TRUE (second->waitForExit (whileTheTestMayRun())) << name;
        EXPECT_TRUE (WIFEXITED (second->status) && WEXITSTATUS (second->status) == 0)
            << name << ": " << box.root.getChildFile ("out-" + juce::String (box.runs) + ".txt").loadFileAsString();
        EXPECT_TRUE (box.logHas ("open file " + name + " id=", whileTheTestMayRun())) << name << "\n" << box.log().loadFileAsString();
    }
}

// The window's web helper crashing (here: killed) must not end the program:
// the program says which view lost it, brings the page back, and a file a
// later launch hands over reaches the new page. With the helper gone, the
// handover's event used to be the write that ended the program (SIGPIPE).
TEST (AppLifetime, AHelperThatGoesAwayIsReplacedAndTheProgramKeepsRunning)
{
    Sandbox box;
    const auto first = box.files().getChildFile ("first.wav");
    const auto second = box.files().getChildFile ("second.wav");
    // Real tracks: the page takes only audio.
    ASSERT_TRUE (kestrune::test::writeTestWav (first, 2.0));
    ASSERT_TRUE (kestrune::test::writeTestWav (second, 2.0));

    std::unique_ptr<Spawned> app;
    const auto tree = startWithPage (box, app, { first.getFullPathName() });
    pid_t helper = 0;
    for (const auto& [pid, info] : tree)
        if (isWebHelper (info))
            helper = pid;
    ASSERT_GT (helper, 0) << describe (tree, pidsOf (tree));

    ::kill (helper, SIGKILL);
    EXPECT_TRUE (box.logHas ("main view lost its browser process, loading the page again", whileTheTestMayRun())) << box.log().loadFileAsString();

    auto later = box.start ({ second.getFullPathName() });
    ASSERT_TRUE (later->waitForExit (whileTheTestMayRun()));
    EXPECT_TRUE (box.logHas ("open file second.wav id=", whileTheTestMayRun())) << box.log().loadFileAsString();

    // A new helper with the whole page below it, and the page reading the
    // handed-over file back.
    const auto again = app->waitForTree ([&] (const auto& t)
    {
        return hasWholeWebTree (t) && t.count (helper) == 0;
    }, whileTheTestMayRun());
    EXPECT_TRUE (hasWholeWebTree (again) && again.count (helper) == 0) << describe (again, pidsOf (again));
    // The new page's own word that it took the track: logged after the loss,
    // for a file the old page never saw.
    EXPECT_TRUE (box.waitFor ([&]
    {
        const auto log = box.log().loadFileAsString();
        const auto lost = log.indexOf ("main view lost its browser process");
        return lost >= 0 && log.indexOf (lost, "[js] track taken: second.wav") >= 0;
    }, whileTheTestMayRun())) << box.log().loadFileAsString();
    EXPECT_FALSE (app->waitForExit (Clock::now())) << "the program ended, status " << app->status;

    ::kill (app->pid, SIGTERM);
    ASSERT_TRUE (app->waitForExit (whileTheTestMayRun()));
    EXPECT_TRUE (WIFEXITED (app->status) && WEXITSTATUS (app->status) == 0) << "status " << app->status;
}
