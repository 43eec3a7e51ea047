#pragma once

// Processes below WebKit's web process, started there by a library the test
// preloads into a program (tests/webview/BelowTheWebProcess.c): one that stays
// in the view's session, and a daemon that has left it (setsid after a double
// fork). The test ends both itself, by the ids they recorded, whatever
// happened: a daemon is ended by nobody else.

#include "app/ProcessTree.h"
#include "TestFolder.h"

#include <csignal>

namespace kestrune::testing
{
struct ProcessesBelowTheWebProcess
{
    ProcessesBelowTheWebProcess() { folder.createDirectory(); }

    ~ProcessesBelowTheWebProcess()
    {
        std::vector<pid_t> killed;
        for (const auto pid : { recorded ("child"), recorded ("daemon") })
            if (pid > 0 && isOurSleep (pid) && ::kill (pid, SIGKILL) == 0)
                killed.push_back (pid);
        // The folder goes once nothing that was told of it runs.
        waitUntilGone (killed, whileTheTestMayRun());
        kestrune::test::removeTestFolder (folder);
    }

    // The environment that has a program start them in its first web process.
    void addTo (juce::StringPairArray& env) const
    {
        env.set ("LD_PRELOAD", KESTRUNE_BELOW_WEB_LIB);
        env.set ("KESTRUNE_TEST_BELOW_WEB_DIR", folder.getFullPathName());
    }

    // Waits until both have recorded their ids.
    bool waitForBoth (Clock::time_point deadline) const
    {
        while (recorded ("child") <= 0 || recorded ("daemon") <= 0)
        {
            if (Clock::now() >= deadline)
                return false;
            pauseBriefly();
        }
        return true;
    }

    pid_t child() const  { return recorded ("child"); }
    pid_t daemon() const { return recorded ("daemon"); }

    // The session a process is in (0 when it is gone).
    static pid_t sessionOf (pid_t pid)
    {
        const auto s = ::getsid (pid);
        return s > 0 ? s : 0;
    }

    const juce::File folder = juce::File::createTempFile ("below-web");

private:
    pid_t recorded (const char* name) const
    {
        return (pid_t) folder.getChildFile (name).loadFileAsString().trim().getIntValue();
    }

    // Still the sleep it runs (or the web process's copy that is about to run
    // it), not another process that got its id since.
    static bool isOurSleep (pid_t pid)
    {
        const auto cmdline = readProcFile (pid, "cmdline");
        return isRunning (pid)
            && (cmdline == std::string ("sleep\0" "600\0", 10) || cmdline.find ("WebKitWebProcess") != std::string::npos);
    }
};
} // namespace kestrune::testing
