/*
 * Checks three rules from AppRules against tables of cases: the main window's size and minimum for
 * a display's user area, where the checkout window goes and how small it may be, and which file a
 * command line names. Each test walks a const array of cases and compares the result field by
 * field, adding the case's description or input to any failure message. The command-line fixture
 * makes real files in a temporary folder before each test and deletes it afterwards, because the
 * rule checks that a file exists.
 */
#include "AppRules.h"

#include <gtest/gtest.h>

using kestrune::master::computeCheckoutPlacement;
using kestrune::master::computeWindowGeometry;
using kestrune::master::findFileInCommandLine;

TEST (WindowGeometry, FollowsTheMainDisplaysUserArea)
{
    // Where the area less 20 px on each side and 26 px at top and bottom is smaller than the usual
    // size, the size and minimum shrink to fit it. For example, 1280x680 gives 1240x628. With no
    // area the size is 1400x876.
    struct Case { std::optional<juce::Rectangle<int>> area; int w, h, minW, minH; };
    const Case cases[] = {
        { juce::Rectangle<int> (0, 0, 1920, 1040), 1440, 900, 1240, 760 },
        { juce::Rectangle<int> (0, 0, 1280, 680),  1240, 628, 1240, 628 },
        { juce::Rectangle<int> (0, 0, 1024, 728),  984,  676, 984,  676 },
        { std::nullopt,                            1400, 876, 1240, 760 },   // no display flagged as main
        { juce::Rectangle<int> (0, 0, 3840, 2100), 1440, 900, 1240, 760 },
    };
    for (const auto& c : cases)
    {
        const auto g = computeWindowGeometry (c.area);
        EXPECT_EQ (g.width, c.w);
        EXPECT_EQ (g.height, c.h);
        EXPECT_EQ (g.minWidth, c.minW);
        EXPECT_EQ (g.minHeight, c.minH);
    }
}

// The checkout window stays inside the work area as the main window does:
// centred on the main window, made smaller (its minimum too) where the area
// has less room, and moved in where centring would put it out.
TEST (CheckoutPlacement, StaysInsideTheWorkAreaAsTheMainWindowDoes)
{
    using R = juce::Rectangle<int>;
    struct Case { const char* what; std::optional<R> area, owner; R bounds; int minW, minH; };
    // Worked example, the owner near an edge: centred on (1700, 750), the 560x780 window would sit
    // at (1420, 360) and end at 1980 and 1140. That is past the reduced area's 1900 and 1014, so
    // it is moved back to (1340, 234). With no owner it is centred in the reduced area instead.
    const Case cases[] = {
        { "1024x768 with a 40 px task bar", R (0, 0, 1024, 728), R (20, 26, 984, 676), R (232, 26, 560, 676), 480, 560 },
        { "a large screen", R (0, 0, 1920, 1040), R (240, 70, 1440, 900), R (680, 130, 560, 780), 480, 560 },
        { "its owner near an edge", R (0, 0, 1920, 1040), R (1500, 500, 400, 500), R (1340, 234, 560, 780), 480, 560 },
        { "a panel at the top", R (0, 32, 1280, 688), std::nullopt, R (360, 58, 560, 636), 480, 560 },
        { "a tiny area", R (0, 0, 600, 500), R (0, 0, 600, 500), R (20, 26, 560, 448), 480, 448 },
        { "no display known", std::nullopt, std::nullopt, R (20, 26, 560, 780), 480, 560 },
    };
    for (const auto& c : cases)
    {
        const auto p = computeCheckoutPlacement (c.area, c.owner);
        EXPECT_EQ (p.bounds, c.bounds) << c.what << ": " << p.bounds.toString();
        EXPECT_EQ (p.minWidth, c.minW) << c.what;
        EXPECT_EQ (p.minHeight, c.minH) << c.what;
        // The margins are 20 px left and right and 26 px top and bottom, the same ones the window
        // geometry keeps.
        if (c.area)
            EXPECT_TRUE (c.area->reduced (20, 26).contains (p.bounds)) << c.what;
    }
}

class CommandLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fresh temporary name for each test. Creating the music child also makes the folder,
        // and TearDown removes it with everything inside.
        dir = juce::File::createTempFile ("cmdline");
        dir.getChildFile ("music").createDirectory();
        song = dir.getChildFile ("music/My Song.wav");
        other = dir.getChildFile ("other.flac");
        text = dir.getChildFile ("notes.txt");
        song.replaceWithText ("x");
        other.replaceWithText ("x");
        text.replaceWithText ("x");
    }
    void TearDown() override { dir.deleteRecursively(); }

    // Quotes the full path so the space in "My Song.wav" stays inside one path.
    static juce::String q (const juce::File& f) { return f.getFullPathName().quoted(); }

    juce::File dir, song, other, text;
};

TEST_F (CommandLine, PicksTheFirstExistingAbsoluteFile)
{
    const auto missing = dir.getChildFile ("missing.wav");
    const auto folder = dir.getChildFile ("music");

    struct Case { juce::String commandLine; juce::File expected; };
    // The expected file is the first word that is an absolute path to an existing file. An empty
    // File means none was found.
    const Case cases[] = {
        { q (song),                                                   song },   // quoted path with a space
        { "--open " + q (other) + " " + q (song),                     other },  // option word, then two files
        { "--open " + q (missing) + " " + q (song),                   song },   // first one missing
        { "other.flac",                                               {} },     // relative
        { folder.getFullPathName(),                                   {} },     // a folder
        { "\\\\server\\share\\song.wav",                              {} },     // looks absolute, not a file here
        { text.getFullPathName(),                                     text },   // any file type passes
        { "",                                                         {} },
        { "  \t\n ",                                                  {} },
        { "'" + other.getFullPathName() + "'",                        other },  // single quotes are removed too
        { "\"" + song.getFullPathName(),                              song },   // an unbalanced quote runs to the end
    };
    for (const auto& c : cases)
        EXPECT_EQ (findFileInCommandLine (c.commandLine), c.expected) << c.commandLine;
}
