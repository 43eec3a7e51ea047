// A host that dies with the plug-in's editor open (a crash, a kill) must take
// the editor's web helper and WebKit's processes with it.

#include "../app/ProcessTree.h"

#include <gtest/gtest.h>

using namespace kestrune::testing;

TEST (PluginHost, KilledWithTheEditorOpenLeavesNoHelperBehind)
{
    const auto root = juce::File::createTempFile ("kestrune-host-kill");
    for (auto* sub : { "home/.cache", "tmp", "runtime" })
        root.getChildFile (sub).createDirectory();

    juce::StringPairArray env;
    env.set ("HOME", root.getChildFile ("home").getFullPathName());
    env.set ("XDG_CACHE_HOME", root.getChildFile ("home/.cache").getFullPathName());
    env.set ("XDG_CONFIG_HOME", root.getChildFile ("home/.config").getFullPathName());
    env.set ("XDG_DATA_HOME", root.getChildFile ("home/.local/share").getFullPathName());
    env.set ("XDG_RUNTIME_DIR", root.getChildFile ("runtime").getFullPathName());
    env.set ("TMPDIR", root.getChildFile ("tmp").getFullPathName());
    env.set ("KESTRUNE_PLUGIN_API_BASE", "http://127.0.0.1:9");

    // The bundle folder holds Contents/x86_64-linux/<binary>.
    const auto bundle = juce::File (KESTRUNE_PLUGIN_BINARY_DIR).getParentDirectory().getParentDirectory();

    {
        Spawned host ({ KESTRUNE_PLUGIN_HOST_BIN, bundle.getFullPathName(), "editor", "--cycles", "1", "--open-ms", "120000" },
                      env, root.getChildFile ("out.txt"));
        ASSERT_GT (host.pid, 0);

        const auto tree = host.waitForTree (hasWholeWebTree, Clock::now() + std::chrono::seconds (60));
        ASSERT_TRUE (hasWholeWebTree (tree)) << describe (tree, pidsOf (tree)) << root.getChildFile ("out.txt").loadFileAsString();

        // The editor shows its page (WebKit's processes that are still
        // starting notice their helper's end only once they are up).
        const auto log = root.getChildFile ("home/Library/Logs/Kestrune/spike.log");
        const auto loaded = [&] { return log.loadFileAsString().contains ("page finished loading: juce://"); };
        for (const auto deadline = Clock::now() + std::chrono::seconds (60); ! loaded() && Clock::now() < deadline;)
            pauseBriefly();
        ASSERT_TRUE (loaded()) << log.loadFileAsString();
        ASSERT_TRUE (webTreeRunning (tree)) << "ended before the host did:\n" << describe (tree, pidsOf (tree));

        // Only the host: its process group would take the helper down with it.
        ::kill (host.pid, SIGKILL);
        const auto left = waitUntilGone (pidsOf (tree), leftBehindDeadline());
        EXPECT_TRUE (left.empty()) << "still running 60 s after the host was killed:\n" << describe (tree, left);
    }

    root.deleteRecursively();
}
