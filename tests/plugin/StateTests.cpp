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

TEST (SavedState, DamagedBlobsAreNotRestored)
{
    test::TempHome home;

    // A saved report the size a host keeps, and another one already in place.
    auto saved = createState();
    saveLastResult (saved, R"({"readiness":72,"lufs":-9.4,"issues":["harsh top","boomy low end"],"mode":"mix"})",
                    "Night Drive (final)", "0123456789abcdef0123456789abcdef",
                    "/home/me/Library/Caches/Kestrune/imports/0123456789abcdef0123456789abcdef.wav", "audio/wav");
    juce::MemoryBlock blob;
    writeState (saved, blob);
    const auto size = (int) blob.getSize();
    ASSERT_GT (size, 200);

    auto current = createState();
    saveLastResult (current, R"({"readiness":50})", "Current Track", "fedcba9876543210fedcba9876543210", "/tmp/current.wav", "audio/wav");

    const auto bytesOf = [] (const juce::ValueTree& tree) {
        juce::MemoryBlock b;
        writeState (tree, b);
        return b;
    };
    const auto cut = [&] (int n) { return juce::MemoryBlock (blob.getData(), (size_t) n); };
    const auto withByte = [&] (int at, juce::uint8 v) {
        auto b = blob;
        static_cast<juce::uint8*> (b.getData())[at] = v;
        return b;
    };

    juce::ValueTree version2 = saved.createCopy();
    version2.setProperty ("version", 2, nullptr);
    juce::ValueTree foreign ("KestruneSettings");
    foreign.setProperty ("version", 1, nullptr);
    auto extra = blob;
    extra.append ("\0\0\0\0", 4);
    juce::MemoryBlock garbage;
    juce::Random random (26);
    for (int i = 0; i < size; ++i)
    {
        const auto byte = (juce::uint8) random.nextInt (256);
        garbage.append (&byte, 1);
    }

    // A tree of one text property whose stored value claims `length` bytes
    // and is marked as `marker`.
    const auto oneValue = [] (int length, juce::uint8 marker) {
        juce::MemoryOutputStream out;
        out.writeString ("KestruneState");
        out.writeCompressedInt (1);
        out.writeString ("lastResult");
        out.writeCompressedInt (length);
        out.writeByte ((char) marker);
        out.writeString ("{}");
        out.writeCompressedInt (0);
        return out.getMemoryBlock();
    };

    struct Case { juce::String name; juce::MemoryBlock bytes; const juce::ValueTree* restoredAs; juce::String logTail; };
    const juce::String cutLine = ", valid=no, type=)";
    std::vector<Case> cases;
    for (const int n : { 1, 13, 14, 20, 40, 60, size / 2, size - 1 })
        cases.push_back ({ "cut at " + juce::String (n), cut (n), nullptr, cutLine });
    cases.push_back ({ "value longer than the blob", oneValue (1000, 5), nullptr, cutLine });
    cases.push_back ({ "value of an unknown kind", oneValue (4, 0x2a), nullptr, cutLine });
    cases.push_back ({ "value count damaged", withByte (14, 0x7f), nullptr, cutLine });
    cases.push_back ({ "garbage", garbage, nullptr, cutLine });
    cases.push_back ({ "empty", juce::MemoryBlock(), nullptr, "(bytes=0, valid=no, type=)" });
    cases.push_back ({ "another kind of tree", bytesOf (foreign), nullptr, ", valid=yes, type=KestruneSettings)" });
    cases.push_back ({ "version 2", bytesOf (version2), &version2, "" });
    cases.push_back ({ "whole tree with bytes after it", extra, &saved, "" });
    cases.push_back ({ "whole tree", blob, &saved, "" });

    for (const auto& c : cases)
    {
        auto tree = current.createCopy();
        const auto logBefore = home.log().length();
        restoreState (tree, c.bytes.getData(), (int) c.bytes.getSize());
        const auto logged = home.log().substring (logBefore).trim();

        if (c.restoredAs != nullptr)
        {
            EXPECT_TRUE (tree.isEquivalentTo (*c.restoredAs)) << c.name;
            EXPECT_TRUE (logged.contains ("state restored, lastResult bytes=" + juce::String (getLastResult (*c.restoredAs).length()))) << c.name << ": " << logged;
        }
        else
        {
            EXPECT_TRUE (tree.isEquivalentTo (current)) << c.name << ": " << tree.toXmlString();
            EXPECT_TRUE (logged.contains ("state NOT restored: data not recognised (bytes=" + juce::String ((int) c.bytes.getSize()))) << c.name << ": " << logged;
            EXPECT_TRUE (logged.endsWith (c.logTail)) << c.name << ": " << logged;
        }
    }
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
