// The program's own file dialogs as a newcomer meets them, in the program
// started as tools/run.sh starts it: no dialog may move its working folder,
// and every browser view it shows afterwards still starts. Types into the
// dialog and clicks the window: runs alone on the display.

#include "AppSandbox.h"
#include "../host/HostTestSupport.h"

using namespace kestrune::testing;

namespace
{
// The upload step's zone, clicked once as a person clicks it once the page
// shows it, opens the system's dialog. Its window comes only after JUCE has
// looked for the dialog program: a second click meanwhile would replace the
// first dialog.
void openChooseYourMix (Sandbox& box, Spawned& app, SystemDialogDriver& x, DialogWindow& window, DialogWindow& dialog)
{
    ASSERT_TRUE (x.ok());
    window = x.windowTitled (app.pid, "Kestrune Master");
    ASSERT_NE (window.id, 0u);
    ASSERT_TRUE (box.logHas ("[js] page ready: upload", whileTheTestMayRun())) << box.log().loadFileAsString();
    x.click (window.x + window.width * 7 / 10, window.y + window.height / 2);
    ASSERT_TRUE (Sandbox::waitFor ([&] { return (dialog = x.dialogWindowBelow (app.pid, "Choose your mix")).id != 0; }, whileTheTestMayRun()))
        << "no open dialog\n" << box.log().loadFileAsString();
}
} // namespace

TEST (ProgramDialogs, AfterTheOpenDialogTheProgramStillStartsItsHelpers)
{
    ASSERT_EQ (missingDialogProgram(), "");
    Sandbox box;
    const auto track = box.files().getChildFile ("Night Drive.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (track, 1.0));

    std::unique_ptr<Spawned> app;
    startWithPage (box, app);
    const auto startedIn = workingFolderOf (app->pid);
    ASSERT_EQ (startedIn.getFullPathName(), checkoutRoot.getFullPathName());

    SystemDialogDriver x;
    DialogWindow window, dialog;
    ASSERT_NO_FATAL_FAILURE (openChooseYourMix (box, *app, x, window, dialog));
    // The dialog belongs to the program's window: told so, and kept above it.
    const auto args = commandLineOf (dialog.pid);
    EXPECT_TRUE (args.contains ("--modal") && args.contains ("--attach=" + juce::String ((juce::uint64) window.id)))
        << args.joinIntoString (" ") << "\nnot attached to " << window.id;
    EXPECT_TRUE (Sandbox::waitFor ([&] { return x.transientFor (dialog.id) == window.id; }, whileTheTestMayRun()))
        << "the dialog's window is transient for " << x.transientFor (dialog.id) << ", not " << window.id;
    x.type (dialog.id, track.getFullPathName());
    x.press (dialog.id, XK_Return);
    ASSERT_TRUE (box.logHas ("name=Night Drive.wav bytes=", whileTheTestMayRun())) << box.log().loadFileAsString();
    EXPECT_EQ (workingFolderOf (app->pid).getFullPathName(), startedIn.getFullPathName()) << "the dialog moved the working folder";

    pid_t helper = 0;
    for (const auto& [pid, info] : app->waitForTree (hasWholeWebTree, whileTheTestMayRun()))
        if (isWebHelper (info))
            helper = pid;
    ASSERT_GT (helper, 0);
    const auto mark = box.log().loadFileAsString().length();
    ::kill (helper, SIGKILL);

    const auto again = app->waitForTree ([&] (const auto& t) { return hasWholeWebTree (t) && t.count (helper) == 0; }, whileTheTestMayRun());
    EXPECT_TRUE (hasWholeWebTree (again) && again.count (helper) == 0) << describe (again, pidsOf (again));
    EXPECT_TRUE (Sandbox::waitFor ([&] { return box.log().loadFileAsString().substring (mark).contains ("[js] "); }, whileTheTestMayRun()))
        << "the new page never spoke\n" << box.log().loadFileAsString();
    const auto after = box.log().loadFileAsString().substring (mark);
    EXPECT_TRUE (after.contains ("main view lost its browser process, loading the page again")) << after;
    EXPECT_FALSE (after.contains ("again, leaving it empty")) << after;
    EXPECT_EQ (workingFolderOf (app->pid).getFullPathName(), startedIn.getFullPathName());

    ::kill (app->pid, SIGTERM);
    ASSERT_TRUE (app->waitForExit (whileTheTestMayRun()));
    EXPECT_TRUE (WIFEXITED (app->status) && WEXITSTATUS (app->status) == 0) << "status " << app->status;
}

// Killed (SIGKILL, as a crash or the system ends it) with its open dialog
// showing, the program takes the dialog with it: left on the screen with no
// parent, whatever was chosen there went nowhere.
TEST (ProgramDialogs, TheOpenDialogEndsWithAKilledProgram)
{
    ASSERT_EQ (missingDialogProgram(), "");
    Sandbox box;
    std::unique_ptr<Spawned> app;
    startWithPage (box, app);

    SystemDialogDriver x;
    DialogWindow window, dialog;
    ASSERT_NO_FATAL_FAILURE (openChooseYourMix (box, *app, x, window, dialog));

    ::kill (app->pid, SIGKILL);
    ASSERT_TRUE (app->waitForExit (whileTheTestMayRun()));
    EXPECT_TRUE (Sandbox::waitFor ([&] { return ! isRunning (dialog.pid); }, whileTheTestMayRun()))
        << "the dialog " << dialog.pid << " outlived the program";
}
