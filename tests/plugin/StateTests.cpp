#include "SavedState.h"
#include "PluginTestSupport.h"

#include <gtest/gtest.h>

using namespace kestrune;

TEST (SavedState, RoundTripAndLogLine)
{
    test::TempHome home;
    auto tree = createState();
    saveLastResult (tree, juce::String::fromUTF8 ("{\"a\":\"\xc3\xa9\"}"), "Track", "0123456789abcdef0123456789abcdef", "/tmp/x.wav", "audio/wav");

    juce::MemoryBlock block;
    const std::string previous (300, 'x');   // older, longer content the host passes in
    block.append (previous.data(), previous.size());
    writeState (tree, block);

    juce::MemoryOutputStream expected;
    tree.writeToStream (expected);
    EXPECT_EQ (block, expected.getMemoryBlock());

    auto other = createState();
    restoreState (other, block.getData(), (int) block.getSize());
    EXPECT_TRUE (other.isEquivalentTo (tree));
    EXPECT_EQ (getLastSourcePath (other), "/tmp/x.wav");
    EXPECT_TRUE (home.log().contains ("state restored, lastResult bytes=9 importId=0123456789abcdef0123456789abcdef sourcePath=/tmp/x.wav"));

    const juce::Identifier order[] = { "version", "lastResult", "lastTrackName", "lastImportId", "lastSourcePath", "lastSourceMime", "lastResultAt" };
    ASSERT_EQ (other.getNumProperties(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (other.getPropertyName (i), order[i]);
}

TEST (SavedState, UnrecognisedDataKeepsTheTree)
{
    test::TempHome home;
    auto tree = createState();
    saveLastResult (tree, "{}", "", "", "", "");
    EXPECT_TRUE (tree.hasProperty ("lastImportId"));
    EXPECT_EQ (getLastImportId (tree), "");

    restoreState (tree, nullptr, 0);
    EXPECT_TRUE (home.log().contains ("state NOT restored: data not recognised (bytes=0, valid=no, type=)"));

    juce::ValueTree foreign ("Other");
    foreign.setProperty ("x", 1, nullptr);
    juce::MemoryOutputStream out;
    foreign.writeToStream (out);
    restoreState (tree, out.getData(), (int) out.getDataSize());
    EXPECT_TRUE (home.log().contains ("(bytes=" + juce::String ((int) out.getDataSize()) + ", valid=yes, type=Other)"));
    EXPECT_EQ (getLastResult (tree), "{}");

    const char junk[] = "not a tree at all";
    restoreState (tree, junk, 5);
    EXPECT_EQ (getLastResult (tree), "{}");

    juce::ValueTree v2 ("KestruneState");
    v2.setProperty ("version", 2, nullptr);
    juce::MemoryOutputStream out2;
    v2.writeToStream (out2);
    restoreState (tree, out2.getData(), (int) out2.getDataSize());
    EXPECT_EQ ((int) tree["version"], 2);
    EXPECT_FALSE (tree.hasProperty ("lastResult"));
}

TEST (SavedState, ResultTimeCarriesTheLocalOffset)
{
    struct Case { const char* tz; const char* suffix; };
    const Case cases[] = { { "UTC0", "Z" }, { "CET-1", "+01:00" }, { "EST5", "-05:00" } };
    const char* oldTz = std::getenv ("TZ");
    const juce::String saved (oldTz != nullptr ? oldTz : "");

    for (const auto& c : cases)
    {
        setenv ("TZ", c.tz, 1);
        tzset();
        auto tree = createState();
        saveLastResult (tree, "{}", "", "", "", "");
        const auto at = tree["lastResultAt"].toString();
        EXPECT_TRUE (at.endsWith (c.suffix)) << c.tz << " " << at;
        EXPECT_TRUE (at.matchesWildcard ("????-??-??T??:??:??.???*", false)) << at;
    }

    if (oldTz != nullptr) setenv ("TZ", saved.toRawUTF8(), 1); else unsetenv ("TZ");
    tzset();
}

TEST (SavedState, InstallIdIsCreatedOnceAndAgainAfterDeletion)
{
    test::TempHome home;
    const auto first = getInstallId();
    EXPECT_EQ (first.length(), 32);
    EXPECT_TRUE (first.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (getInstallId(), first);

    const auto file = settingsFile();
    EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
    EXPECT_TRUE (file.isAChildOf (home.root.getChildFile (".config/Kestrune")));
    file.deleteFile();
    EXPECT_NE (getInstallId(), first);
}
