// The program's own file dialogs as a newcomer meets them, in the program
// started as tools/run.sh starts it: no dialog may move its working folder,
// and every browser view it shows afterwards still starts. Types into the
// dialog and clicks the window: runs alone on the display.

#include "AppSandbox.h"

using namespace kestrune::testing;

namespace
{
// A second of a quiet stereo tone as a 16-bit WAV: a track the page takes.
bool writeToneWav (const juce::File& file)
{
    constexpr int rate = 44100, frames = rate, channels = 2;
    juce::MemoryOutputStream out;
    auto u32 = [&] (juce::uint32 v) { out.writeInt ((int) v); };
    auto u16 = [&] (int v) { out.writeShort ((short) v); };
    out.write ("RIFF", 4); u32 (36 + frames * channels * 2); out.write ("WAVEfmt ", 8);
    u32 (16); u16 (1); u16 (channels); u32 (rate); u32 (rate * channels * 2); u16 (channels * 2); u16 (16);
    out.write ("data", 4); u32 (frames * channels * 2);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            u16 ((int) (3000.0 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / rate)));
    return file.replaceWithData (out.getData(), out.getDataSize());
}

// As a newcomer meets it: started as tools/run.sh starts it, the program
// takes a track from the system's open dialog, then its window's helper
// dies. The dialog used to move the program's working folder for good, after
// which the program's own relative name found nothing: no helper could start
// again, and the window was left empty. The working folder stays, and a new
// helper starts with the page.
} // namespace

TEST (ProgramDialogs, AfterTheOpenDialogTheProgramStillStartsItsHelpers)
{
    ASSERT_EQ (missingDialogProgram(), "");
    Sandbox box;
    const auto track = box.files().getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeToneWav (track));

    std::unique_ptr<Spawned> app;
    const auto tree = startWithPage (box, app);
    const auto startedIn = workingFolderOf (app->pid);
    ASSERT_EQ (startedIn.getFullPathName(), checkoutRoot.getFullPathName());

    // The upload step's zone, as a person clicks it, opens the system's dialog.
    SystemDialogDriver x;
    ASSERT_TRUE (x.ok());
    const auto window = x.windowTitled (app->pid, "Kestrune Master");
    ASSERT_NE (window.id, 0u);
    DialogWindow dialog;
    ASSERT_TRUE (Sandbox::waitFor ([&]
    {
        if ((dialog = x.dialogWindowBelow (app->pid, "Choose your mix")).id != 0)
            return true;
        if (dialogProcessesBelow (app->pid).empty())
            x.click (window.x + window.width * 7 / 10, window.y + window.height / 2);
        return false;
    }, in (30000))) << "no open dialog\n" << box.log().loadFileAsString();
    x.type (dialog.id, track.getFullPathName());
    x.press (dialog.id, XK_Return);
    ASSERT_TRUE (box.logHas ("name=Night Drive.wav bytes=", in (30000))) << box.log().loadFileAsString();
    EXPECT_EQ (workingFolderOf (app->pid).getFullPathName(), startedIn.getFullPathName()) << "the dialog moved the working folder";

    pid_t helper = 0;
    for (const auto& [pid, info] : app->waitForTree (hasWholeWebTree, in (10000)))
        if (isWebHelper (info))
            helper = pid;
    ASSERT_GT (helper, 0);
    const auto mark = box.log().loadFileAsString().length();
    ::kill (helper, SIGKILL);

    const auto again = app->waitForTree ([&] (const auto& t) { return hasWholeWebTree (t) && t.count (helper) == 0; }, in (30000));
    EXPECT_TRUE (hasWholeWebTree (again) && again.count (helper) == 0) << describe (again, pidsOf (again));
    EXPECT_TRUE (Sandbox::waitFor ([&] { return box.log().loadFileAsString().substring (mark).contains ("[js] "); }, in (30000)))
        << "the new page never spoke\n" << box.log().loadFileAsString();
    const auto after = box.log().loadFileAsString().substring (mark);
    EXPECT_TRUE (after.contains ("main view lost its browser process, loading the page again")) << after;
    EXPECT_FALSE (after.contains ("again, leaving it empty")) << after;
    EXPECT_EQ (workingFolderOf (app->pid).getFullPathName(), startedIn.getFullPathName());

    ::kill (app->pid, SIGTERM);
    ASSERT_TRUE (app->waitForExit (leftBehindDeadline()));
    EXPECT_TRUE (WIFEXITED (app->status) && WEXITSTATUS (app->status) == 0) << "status " << app->status;
}
