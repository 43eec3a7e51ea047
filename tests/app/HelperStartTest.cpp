// Kestrune Master starting its main view's browser helper again after the
// helper went away: from the program's own file however the program was
// started or updated since, and when it cannot, saying why in its log until the view's
// restart rule leaves the view empty.

#include "AppSandbox.h"

#include "../RequiredProgram.h"

using namespace kestrune::testing;

namespace
{
const juce::String lostAndLoading = "main view lost its browser process, loading the page again";

struct Box : Sandbox
{
    ~Box() { app.reset(); }

    void start (const juce::StringArray& args)
    {
        app = std::make_unique<Spawned> (args, env(), root.getChildFile ("out.txt"));
    }

    // Starts a copy of the program, in a folder of the box's own; answers the copy.
    juce::File startACopy()
    {
        const auto program = root.getChildFile ("bin").getChildFile (juce::File (appBin).getFileName());
        EXPECT_TRUE (program.getParentDirectory().createDirectory());
        EXPECT_TRUE (juce::File (appBin).copyFileTo (program) && program.setExecutePermission (true));
        start ({ program.getFullPathName() });
        return program;
    }

    juce::StringArray lines() const { return juce::StringArray::fromLines (log().loadFileAsString()); }

    // The log's lines from the first that contains `from` on that contain `text`.
    juce::StringArray linesAfter (const juce::String& from, const juce::String& text) const
    {
        juce::StringArray out;
        bool reached = from.isEmpty();
        for (const auto& line : lines())
        {
            reached = reached || line.contains (from);
            if (reached && line.contains (text))
                out.add (line.fromFirstOccurrenceOf ("[ui] ", false, false));
        }
        return out;
    }

    template <typename Condition>
    bool waitFor (Condition&& condition) const
    {
        return Sandbox::waitFor (condition, whileTheTestMayRun());
    }

    // The page has run and written to the log (it logs its first fit).
    bool pageShownAfter (const juce::String& from) const
    {
        return waitFor ([&] { return ! linesAfter (from, "[js] ").isEmpty(); });
    }

    pid_t helper() const
    {
        for (const auto& [pid, info] : descendantsOf (app->pid))
            if (isWebHelper (info) && isRunning (pid))
                return pid;
        return 0;
    }

    juce::String output() const { return log().loadFileAsString() + root.getChildFile ("out.txt").loadFileAsString(); }

    bool quitsNormally()
    {
        ::kill (app->pid, SIGTERM);
        return app->waitForExit (whileTheTestMayRun()) && WIFEXITED (app->status) && WEXITSTATUS (app->status) == 0;
    }

    // After the helper `first` went away: the view says so once, shows its
    // page again from a new helper, and the program quits normally.
    void expectReplaced (pid_t first)
    {
        ASSERT_TRUE (waitFor ([&] { return ! linesAfter ({}, lostAndLoading).isEmpty(); })) << output();
        EXPECT_TRUE (pageShownAfter (lostAndLoading)) << output();
        EXPECT_TRUE (waitFor ([&] { return helper() != 0 && helper() != first; })) << output();
        EXPECT_EQ (linesAfter ({}, "browser process").joinIntoString ("\n"), lostAndLoading) << output();
        EXPECT_TRUE (quitsNormally()) << output();
    }

    std::unique_ptr<Spawned> app;
};
} // namespace

// Started as tools/run.sh starts it, by a name relative to the checkout's
// root. Once that name leads nowhere from the program's working folder (as
// after a file dialog moved that folder), a helper that went away is still
// replaced from the program's own file and the page comes back.
TEST (AppHelperStart, StartedByARelativeNameItReplacesAHelperAfterThatNameLeadsNowhere)
{
    Box box;
    const auto checkout = box.root.getChildFile ("checkout");
    ASSERT_TRUE (checkout.createDirectory());
    const auto link = checkout.getChildFile ("build");
    ASSERT_TRUE (juce::File (appBin).getParentDirectory().getParentDirectory().createSymbolicLink (link, true));

    box.start ({ kestrune::test::programPath ("env"), "-C", checkout.getFullPathName(), "build/bin/" + juce::File (appBin).getFileName() });
    ASSERT_TRUE (box.pageShownAfter ({})) << box.output();
    const auto first = box.helper();
    ASSERT_GT (first, 0);
    EXPECT_TRUE (juce::File::isAbsolutePath (readProcFile (first, "cmdline").c_str())) << readProcFile (first, "cmdline");

    ASSERT_TRUE (link.deleteFile());
    ::kill (first, SIGKILL);
    box.expectReplaced (first);
}

// Updated while it runs: the program's file is removed, or another program
// has taken its name. A helper that went away is still replaced, from the
// running program itself, and the page comes back.
TEST (AppHelperStart, UpdatedWhileItRunsItStillReplacesAHelper)
{
    for (const bool replaced : { false, true })
    {
        SCOPED_TRACE (replaced ? "another program in its place" : "removed");
        Box box;
        const auto program = box.startACopy();
        ASSERT_TRUE (box.pageShownAfter ({})) << box.output();
        const auto first = box.helper();
        ASSERT_GT (first, 0);

        ASSERT_TRUE (program.deleteFile());
        if (replaced)
            ASSERT_TRUE (juce::File (kestrune::test::programPath ("true")).copyFileTo (program) && program.setExecutePermission (true));
        ::kill (first, SIGKILL);
        box.expectReplaced (first);
    }
}

// The program's file can no longer be run (here: it lost its execute
// permission, as a broken update might leave it). Each try to replace the
// helper says why, with the program's path; after three tries in a minute
// the view stays empty, and the program runs on and quits normally.
TEST (AppHelperStart, AHelperThatCannotStartIsLoggedWithWhyUntilTheViewIsLeftEmpty)
{
    Box box;
    const auto program = box.startACopy();
    ASSERT_TRUE (box.pageShownAfter ({})) << box.output();
    const auto first = box.helper();
    ASSERT_GT (first, 0);

    ASSERT_EQ (::chmod (program.getFullPathName().toRawUTF8(), 0644), 0);
    ::kill (first, SIGKILL);

    const juce::String empty = "main view lost its browser process again, leaving it empty";
    ASSERT_TRUE (box.waitFor ([&] { return ! box.linesAfter ({}, empty).isEmpty(); })) << box.output();

    const auto cannotStart = "main view could not start its browser process: exec failed: Permission denied ("
                           + program.getFullPathName() + ")";
    EXPECT_EQ (box.linesAfter ({}, "browser process").joinIntoString ("\n"),
               juce::StringArray (lostAndLoading, cannotStart, lostAndLoading, cannotStart,
                                  lostAndLoading, cannotStart, empty).joinIntoString ("\n"))
        << box.output();
    EXPECT_EQ (box.helper(), 0);
    EXPECT_FALSE (box.app->waitForExit (Clock::now())) << "the program ended, status " << box.app->status;

    EXPECT_TRUE (box.quitsNormally()) << box.output();
    EXPECT_EQ (box.linesAfter (empty, "browser process").joinIntoString ("\n"), empty) << box.output();
}
