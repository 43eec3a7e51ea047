// The outside launcher: what it lets through, how it writes addresses out
// again, and that it starts the opener with the address as one argument.

#include "shared/ExternalLauncher.h"

#include "../OpenerOnPath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using kestrune::LaunchSchemes;
using kestrune::sanitiseLaunchAddress;
using kestrune::test::OpenerOnPath;

TEST (FlowLauncher, SanitisesAndRefuses)
{
    LaunchSchemes httpsOnly;
    LaunchSchemes loopback;
    loopback.httpLoopback = true;
    LaunchSchemes anyHttp;
    anyHttp.http = true;
    LaunchSchemes mail;
    mail.mailto = true;
    LaunchSchemes files;
    files.https = false;
    files.file = true;

    struct Case { const char* address; LaunchSchemes schemes; const char* expected; };
    const Case cases[] = {
        { "https://pay.example.test/c/cs_1?a=1&b=2#x", httpsOnly, "https://pay.example.test/c/cs_1?a=1&b=2#x" },
        { "  HTTPS://Pay.Example.TEST:443/Path  ", httpsOnly, "https://pay.example.test:443/Path" },
        { "https://pay.example.test", httpsOnly, "https://pay.example.test/" },
        { "https://pay.example.test/a b/'q'?x=\"y\"&z=`id`$(x)", httpsOnly,
          "https://pay.example.test/a%20b/%27q%27?x=%22y%22&z=%60id%60%24(x)" },
        { "https://pay.example.test/%41%zz", httpsOnly, "https://pay.example.test/%41%25zz" },
        { "https://pay.example.test/\xc3\xa9", httpsOnly, "https://pay.example.test/%C3%A9" },
        { "https://[::1]:8080/x", httpsOnly, "https://[::1]:8080/x" },
        { "http://127.0.0.1:5000/pay", loopback, "http://127.0.0.1:5000/pay" },
        { "http://example.test/pay", anyHttp, "http://example.test/pay" },
        { "mailto:help@kestrune.test?subject=Hi there", mail, "mailto:help@kestrune.test?subject=Hi%20there" },
        { "file:///tmp/My Folder", files, "file:///tmp/My%20Folder" },
        // refused
        { "http://example.test/pay", httpsOnly, "" },
        { "http://example.test/pay", loopback, "" },
        { "http://127.0.0.1.evil.test/pay", loopback, "" },
        { "https://user@pay.example.test/", httpsOnly, "" },
        { "https://pay.example.test:0/", httpsOnly, "" },
        { "https://pay.example.test:99999/", httpsOnly, "" },
        { "https://pay.example.test:80a/", httpsOnly, "" },
        { "https://pay.exa mple.test/", httpsOnly, "" },
        { "https://-x.test/", httpsOnly, "" },
        { "https://pay.example.test/\nline", httpsOnly, "" },
        { "https:///path", httpsOnly, "" },
        { "-https://x.test", httpsOnly, "" },
        { "javascript:alert(1)", httpsOnly, "" },
        { "file:///etc/passwd", httpsOnly, "" },
        { "mailto:a@b.test", httpsOnly, "" },
        { "smb://server/share", anyHttp, "" },
        { "file://host/share", files, "" },
        { "", httpsOnly, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (sanitiseLaunchAddress (juce::String::fromUTF8 (c.address), c.schemes), juce::String::fromUTF8 (c.expected)) << c.address;
}

TEST (FlowLauncher, StartsTheOpenerWithOneArgumentAndNoShell)
{
    OpenerOnPath path;
    const auto& folder = path.folder;
    ASSERT_TRUE (folder.isDirectory());
    const auto record = folder.getChildFile ("args.txt");

    // A stand-in opener that writes how many arguments it got and each on its
    // own line, into a file of its own that it then renames: the record is
    // whole once it is there.
    const auto partial = folder.getChildFile ("args.partial");
    ASSERT_TRUE (path.write ("{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" + partial.getFullPathName()
                             + "' && mv '" + partial.getFullPathName() + "' '" + record.getFullPathName() + "'"));

    auto waitForRecord = [&]
    {
        for (int i = 0; i < 200 && ! record.existsAsFile(); ++i)
            juce::Thread::sleep (10);
        return record.loadFileAsString();
    };

    EXPECT_TRUE (kestrune::openExternal ("https://pay.example.test/c?a=1&b=$(touch x); echo hi"));
    EXPECT_EQ (waitForRecord(), "1\nhttps://pay.example.test/c?a=1&b=%24(touch%20x);%20echo%20hi\n");
    EXPECT_FALSE (folder.getChildFile ("x").exists());

    record.deleteFile();
    EXPECT_FALSE (kestrune::openExternal ("http://example.test/"));
    EXPECT_TRUE (kestrune::revealInFileManager (record.getSiblingFile ("args.txt")));
    EXPECT_EQ (waitForRecord(), "1\n" + kestrune::fileAddressFor (folder) + "\n");
}

// What became of a reveal is what the opener says: its exit status, read
// while the caller waits on its own thread.
TEST (FlowLauncher, ARevealReportsWhatTheOpenerDid)
{
    OpenerOnPath path;
    const auto& folder = path.folder;
    ASSERT_TRUE (folder.isDirectory());
    const auto saved = folder.getChildFile ("Song.wav");
    ASSERT_TRUE (saved.replaceWithText ("x"));

    struct Case { const char* script; kestrune::RevealOutcome expected; };
    const Case cases[] {
        { "exit 0", kestrune::RevealOutcome::opened },
        { "exit 3", kestrune::RevealOutcome::failed },   // xdg-open: no program for the address
        { "exit 4", kestrune::RevealOutcome::failed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ASSERT_TRUE (path.write (c.script));
        EXPECT_EQ (kestrune::revealInFileManagerAndWait (saved, 30000), c.expected);
    }

    // An opener that stays (it runs a program itself) is reported as such
    // when the wait ends; a folder that is not there is refused.
    const auto gate = folder.getChildFile ("gate");
    ASSERT_EQ (::mkfifo (gate.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (path.write ("read line < '" + gate.getFullPathName() + "'"));
    EXPECT_EQ (kestrune::revealInFileManagerAndWait (saved, 0), kestrune::RevealOutcome::stillRunning);
    // Opening the gate for writing waits for the opener to open it for reading.
    const int fd = ::open (gate.getFullPathName().toRawUTF8(), O_WRONLY);
    ASSERT_GE (fd, 0);
    EXPECT_EQ (::write (fd, "go\n", 3), 3);
    ::close (fd);
    EXPECT_EQ (kestrune::revealInFileManagerAndWait (folder.getChildFile ("gone/Song.wav"), 1000), kestrune::RevealOutcome::refused);
}
