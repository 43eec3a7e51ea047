#pragma once

// Kestrune Master as a user's system meets it: started as tools/run.sh starts
// it, with a home folder of its own, its log and the processes it starts
// watched from outside. Shared by the program's lifetime and dialog tests.

// gtest first: X11's headers define None and Bool.
#include <gtest/gtest.h>

#include "ProcessTree.h"
#include "SystemDialog.h"
#include "../TestFolder.h"
#include "../TestLimit.h"

namespace kestrune::testing
{
inline const juce::String appBin (KESTRUNE_MASTER_BIN);
inline const juce::File checkoutRoot (KESTRUNE_CHECKOUT_ROOT);

struct Sandbox
{
    Sandbox() : root (juce::File::createTempFile ("kestrune-app"))
    {
        home().createDirectory();
        runtime().createDirectory();
        ::chmod (runtime().getFullPathName().toRawUTF8(), 0700);
        files().createDirectory();
    }

    // The program has ended by now (its Spawned is made after the sandbox);
    // its helpers, in sessions of their own, end with it a moment later and
    // may still write to its home until then. One that was killed leaves its
    // instance socket here.
    ~Sandbox()
    {
        mark.leftAt (whileTheTestMayRun());
        kestrune::test::removeTestFolder (root);
    }

    juce::File home() const    { return root.getChildFile ("home"); }
    juce::File runtime() const { return root.getChildFile ("run"); }
    juce::File files() const   { return root.getChildFile ("files"); }
    juce::File log() const     { return root.getChildFile ("master.log"); }
    juce::File socket() const  { return runtime().getChildFile ("kestrune/kestrunemaster.sock"); }

    juce::StringPairArray env() const
    {
        auto e = typingUserSettings (home().getChildFile (".config"));
        if (userSettings.isNotEmpty())
            home().getChildFile (".config/glib-2.0/settings/keyfile").appendText ("\n" + userSettings + "\n");
        e.set ("HOME", home().getFullPathName());
        e.set ("XDG_RUNTIME_DIR", runtime().getFullPathName());
        e.set ("XDG_CACHE_HOME", home().getChildFile (".cache").getFullPathName());
        e.set ("XDG_DATA_HOME", home().getChildFile (".local/share").getFullPathName());
        e.set ("KESTRUNE_MASTER_LOG", log().getFullPathName());
        // Nothing listens there: the page host starts all the same.
        e.set ("KESTRUNE_API_BASE", "http://127.0.0.1:9");
        e.set ("KESTRUNE_SITE_BASE", "http://127.0.0.1:9");
        mark.addTo (e);
        e.addArray (extraEnv);
        return e;
    }

    // As tools/run.sh starts it.
    std::unique_ptr<Spawned> start (const juce::StringArray& args = {})
    {
        const auto started = asRunShStarts (juce::File (appBin), checkoutRoot);
        juce::StringArray all { started.program };
        all.addArray (args);
        return std::make_unique<Spawned> (all, env(), root.getChildFile ("out-" + juce::String (++runs) + ".txt"), started.folder);
    }

    template <typename Condition>
    static bool waitFor (Condition&& condition, Clock::time_point deadline)
    {
        for (;;)
        {
            if (condition())
                return true;
            if (Clock::now() >= deadline)
                return false;
            pauseBriefly();
        }
    }

    bool logHas (const juce::String& text, Clock::time_point deadline) const
    {
        return waitFor ([&] { return log().loadFileAsString().contains (text); }, deadline);
    }

    juce::File root;
    const RunMark mark;   // on everything the program starts
    int runs = 0;
    juce::String userSettings;        // more of the user's settings (GSettings' keyfile groups)
    juce::StringPairArray extraEnv;   // more of the program's environment
};

inline Clock::time_point in (int ms) { return Clock::now() + std::chrono::milliseconds (ms); }

// Starts the program and waits for its window's page: the web helper and
// both WebKit processes running below it, started up and idle where the
// page lets them. (WebKit's processes that are still starting notice their
// helper's end only once they are up.)
inline std::map<pid_t, ProcInfo> startWithPage (Sandbox& box, std::unique_ptr<Spawned>& app, const juce::StringArray& args = {})
{
    app = box.start (args);
    EXPECT_GT (app->pid, 0);
    EXPECT_TRUE (box.logHas ("---- Kestrune Master 0.1.0 started", whileTheTestMayRun())) << box.log().loadFileAsString();
    const auto tree = app->waitForTree (hasWholeWebTree, whileTheTestMayRun());
    // A page that animates never goes idle; by the end of the wait it has
    // long started all the same.
    waitUntilSettled (pidsOf (tree), std::chrono::milliseconds (500), in (10000));
    // Settled, not gone: a helper that had ended by itself would prove nothing.
    EXPECT_TRUE (webTreeRunning (tree)) << describe (tree, pidsOf (tree));
    return tree;
}
} // namespace kestrune::testing
