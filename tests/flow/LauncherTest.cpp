// The outside launcher: what it lets through, how it writes addresses out
// again, and that it starts the opener with the address as one argument.

#include "shared/ExternalLauncher.h"

#include "../OpenerOnPath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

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

namespace
{
// A file address read back as a file manager reads it: "file://", then every
// "%XX" is the byte XX and every other character itself.
std::optional<std::string> pathOfFileAddress (const juce::String& address)
{
    const auto text = address.toStdString();
    if (text.rfind ("file://", 0) != 0)
        return std::nullopt;

    std::string path;
    for (size_t i = 7; i < text.size(); ++i)
    {
        const auto c = text[i];
        if (c == '%')
        {
            if (i + 2 >= text.size() || ! std::isxdigit ((unsigned char) text[i + 1]) || ! std::isxdigit ((unsigned char) text[i + 2]))
                return std::nullopt;
            path += static_cast<char> (std::stoi (text.substr (i + 1, 2), nullptr, 16));
            i += 2;
        }
        else if (c == '?' || c == '#' || (unsigned char) c <= 0x20 || (unsigned char) c >= 0x7f)
        {
            return std::nullopt;   // would end the path or is no part of an address
        }
        else
        {
            path += c;
        }
    }
    return path;
}
} // namespace

// A file's address names that file and no other, whatever its name holds:
// a name a page gave ("x%2F..%2Fy.wav") must not decode to another folder.
TEST (FlowLauncher, AFileAddressDecodesBackToItsPath)
{
    const char* names[] {
        "x%2F..%2Fy.wav", "100%.wav", "%41%zz%", "my mix.wav", "take #2.wav", "what?.wav", "a&b=c;d+e.wav",
        "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 take.wav", "'quoted' \"mix\" `x` $(y) \\z.wav", "%25%20.wav", "plain-name_1.0~x.wav",
    };
    for (const auto* name : names)
    {
        const auto file = juce::File ("/tmp/Mixes & Takes").getChildFile (juce::String::fromUTF8 (name));
        const auto address = kestrune::fileAddressFor (file);
        SCOPED_TRACE (address);
        EXPECT_EQ (pathOfFileAddress (address), std::optional<std::string> (file.getFullPathName().toStdString()));

        // The command for the file manager carries that same address, and the
        // folder's address for the opener survives the launcher's own checks.
        const auto command = kestrune::showItemCommand (file, 5);
        ASSERT_EQ (command.size(), 13);
        EXPECT_EQ (command[11], "['" + address + "']");
        LaunchSchemes files;
        files.https = false;
        files.file = true;
        EXPECT_EQ (sanitiseLaunchAddress (address, files), address);
    }
    EXPECT_EQ (kestrune::fileAddressFor (juce::File ("/tmp/x%2F..%2Fy.wav")), "file:///tmp/x%252F..%252Fy.wav");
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
