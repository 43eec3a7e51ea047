// The page's native functions without a browser view, called through the
// same dispatch the view uses: a JSON argument list in, exactly one JSON
// answer out. Service-backed cases run against kestrune-service on loopback.

#include "HostTestSupport.h"
#include "ServiceProcess.h"

#include "MasterComponent.h"
#include "session/ImportProbe.h"
#include "../HostileAudioFiles.h"
#include "../OpenerOnPath.h"
#include "../PostedCalls.h"
#include "../TestLimit.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <optional>

// The program runs as a stand-alone application, for which JUCE takes X
// errors about a window that has just gone (on a shared display, another
// program's) as nothing to end for; a test process is none, so Xlib's own
// handler, which ends the process, would stay. Set as the program has it.
static const int xErrorsAsInTheProgram = []
{
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    return 0;
}();

using kestrune::master::MasterComponent;
using kestrune::test::waitUntil;

namespace
{
juce::String compact (const juce::var& v)
{
    return juce::JSON::toString (v, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none));
}

class NativeHost
{
public:
    explicit NativeHost (MasterComponent::Options extra = {})
    {
        auto opts = std::move (extra);
        opts.showBrowser = false;
        opts.eventSink = [this] (const juce::String& name, const juce::var& payload) {
            events.add (name + " " + compact (payload));
        };
        if (! opts.dialogs)
            opts.dialogs = [this] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
                dialogRequests.add (r.title + "|" + r.startFile.getFullPathName() + "|" + r.filters);
                done (nextDialogAnswer);
            };
        host = std::make_unique<MasterComponent> (std::move (opts));
    }

    // One call: parses the argument list, waits for the answer and checks that
    // exactly one came. Answers "<none>" when nothing came while the test could wait.
    juce::String call (const juce::String& name, const juce::String& jsonArgs = "[]")
    {
        const auto parsed = juce::JSON::parse (jsonArgs);
        juce::Array<juce::var> args;
        if (auto* list = parsed.getArray())
            args = *list;

        auto answers = std::make_shared<juce::StringArray>();
        EXPECT_TRUE (host->invokeNative (name, args, [answers] (const juce::var& v) {
            answers->add (compact (v));
        })) << name;

        waitUntil ([&] { return ! answers->isEmpty(); });
        // A second answer posted meanwhile would be in by the time the calls
        // posted before now have run.
        EXPECT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
        EXPECT_LE (answers->size(), 1) << name << " answered more than once";
        return answers->isEmpty() ? juce::String ("<none>") : (*answers)[0];
    }

    juce::var callVar (const juce::String& name, const juce::String& jsonArgs = "[]")
    {
        return juce::JSON::parse (call (name, jsonArgs));
    }

    juce::String state() { return host->getSession().toVar()["state"].toString(); }

    bool waitForState (const juce::String& wanted)
    {
        return waitUntil ([&] { return state() == wanted; });
    }

    // A chunked import of a whole file through the natives, in 4 MiB pieces.
    juce::String importFile (const juce::File& file, const juce::String& name)
    {
        const auto begin = callVar ("master_importBegin", "[" + juce::JSON::toString (name) + ", " + juce::String (file.getSize()) + ", \"audio/wav\"]");
        const auto id = begin["id"].toString();
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        for (size_t at = 0; at < data.getSize(); at += 4 << 20)
        {
            const auto n = juce::jmin<size_t> (4 << 20, data.getSize() - at);
            const auto text = juce::Base64::toBase64 (static_cast<const char*> (data.getData()) + at, n);
            EXPECT_EQ (call ("master_importChunk", "[\"" + id + "\", \"" + text + "\"]"), "{\"ok\":true}");
        }
        EXPECT_EQ (call ("master_importEnd", "[\"" + id + "\"]"), "{\"ok\":true}");
        return id;
    }

    juce::StringArray events, dialogRequests;
    juce::File nextDialogAnswer;
    std::unique_ptr<MasterComponent> host;
};

class HostNatives : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
};

const juce::String notAudio = "Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.";
const juce::String tooLarge = "Choose an audio file smaller than 100 MiB.";
const juce::String tooLong = "Choose a track no longer than 20 minutes.";

juce::String errorAnswer (const juce::String& text) { return "{\"error\":" + juce::JSON::toString (text) + "}"; }
} // namespace

TEST_F (HostNatives, RegistersTheFunctionsInOrder)
{
    const char* expected[] = { "master_getState", "master_pickFile", "master_importBegin", "master_importChunk",
                               "master_importEnd", "master_useImport", "master_setSettings", "master_start",
                               "master_cancel", "master_reset", "master_quote", "master_checkout",
                               "master_checkoutInBrowser", "master_checkoutVerify", "master_download",
                               "master_reveal", "master_openExternal", "master_log", "master_importLength",
                               "master_checkImport",
                               "master_playableCopy", "master_dropCopies" };
    const auto& table = MasterComponent::nativeFunctions();
    ASSERT_EQ (table.size(), std::size (expected));
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_STREQ (table[i].first, expected[i]);

    kestrune::test::TempHome home;
    NativeHost h;
    EXPECT_FALSE (h.host->invokeNative ("master_nothing", {}, [] (const juce::var&) { FAIL(); }));
}

// The service and the site are two addresses, read apart: each variable
// names its own, a defined empty one stays empty, trailing slashes go. The
// line names them as the request lines do: a user and password given in a
// variable never reach the log, the one line written at every start.
TEST_F (HostNatives, StartLineNamesTheServiceAndTheSiteEachByItsOwnVariable)
{
    using kestrune::master::builtInServiceBase;
    using kestrune::master::builtInSiteBase;
    struct Case { const char* api; const char* site; juce::String expected; };
    const Case cases[] = {
        { "https://api.example.test///", "https://www.site.example.test/", "api=api.example.test:443/ site=www.site.example.test:443/" },
        { "", "https://www.site.example.test/", "api= site=www.site.example.test:443/" },
        { "https://api.example.test", "", "api=api.example.test:443/ site=" },
        { nullptr, "https://www.site.example.test", "api=" + kestrune::addressForLog (builtInServiceBase()) + " site=www.site.example.test:443/" },
        { "https://api.example.test/", nullptr, "api=api.example.test:443/ site=" + kestrune::addressForLog (builtInSiteBase()) },
        { "http://user:password@api.example.test:8080/v1/", "https://name:pass%40word@www.site.example.test/shop",
          "api=api.example.test:8080/v1 site=www.site.example.test:443/shop" },
        { "https://user:pass/word@api.example.test", "api.example.test:8765", "api=api.example.test:443/ site=api.example.test:8765/" },
    };

    for (const auto& c : cases)
    {
        kestrune::test::TempHome home;
        for (const auto& [variable, value] : { std::pair { "KESTRUNE_API_BASE", c.api }, std::pair { "KESTRUNE_SITE_BASE", c.site } })
        {
            if (value != nullptr)
                setenv (variable, value, 1);
            else
                unsetenv (variable);
        }

        NativeHost h;
        const auto log = home.logText();
        EXPECT_TRUE (log.contains ("---- Kestrune Master 0.1.0 started, " + c.expected + "\r\n")) << c.expected << "\n" << log;
        for (const char* secret : { "user:", "password", "pass%40word", "pass/word" })
            EXPECT_FALSE (log.contains (secret)) << secret << "\n" << log;
    }
}

TEST_F (HostNatives, ChunkedImportAnswersEveryRefusal)
{
    kestrune::test::TempHome home;
    NativeHost h;

    struct Case { const char* args; juce::String answer; };
    const Case begins[] = {
        { R"(["track", 10, "audio/wav"])", errorAnswer (notAudio) },      // no extension
        { R"(["notes.txt", 10, "text/plain"])", errorAnswer (notAudio) }, // not accepted
        { R"(["dir.wav/track", 10])", errorAnswer (notAudio) },          // extension of the last element only
        { R"(["a.wav", 0])", errorAnswer (tooLarge) },
        { R"(["a.wav"])", errorAnswer (tooLarge) },                      // size defaults to 0
        { R"(["a.wav", 104857601])", errorAnswer (tooLarge) },
        { R"(["a.wav", -5])", errorAnswer (tooLarge) },
    };
    for (const auto& c : begins)
        EXPECT_EQ (h.call ("master_importBegin", c.args), c.answer) << c.args;

    const auto big = h.callVar ("master_importBegin", R"(["Big.WAV", 104857600])");
    EXPECT_EQ (big["id"].toString().length(), 32) << "exactly 100 MiB is accepted";

    const auto id = h.callVar ("master_importBegin", R"(["Mix.wav", 3, "audio/wav"])")["id"].toString();
    ASSERT_EQ (id.length(), 32);

    EXPECT_EQ (h.call ("master_importChunk", "[\"" + id + "\"]"), "{\"ok\":false}");
    EXPECT_EQ (h.call ("master_importChunk", "[\"" + juce::String (juce::Uuid().toString()) + "\", \"QUJD\"]"), "{\"ok\":false}");
    EXPECT_EQ (h.call ("master_importChunk", "[\"" + id + "\", \"QU\"]"), "{\"ok\":false}");
    EXPECT_EQ (h.call ("master_importChunk", "[\"" + id + "\", \"QUI=\"]"), "{\"ok\":true}"); // two bytes

    EXPECT_EQ (h.call ("master_importEnd"), "{\"ok\":false,\"error\":\"\"}");
    EXPECT_EQ (h.call ("master_importEnd", R"(["0123"])"), "{\"ok\":false,\"error\":\"unknown import\"}");
    EXPECT_EQ (h.call ("master_importEnd", "[\"" + id + "\"]"),
               "{\"ok\":false,\"error\":\"size mismatch, expected 3 got 2\"}");
    EXPECT_EQ (h.call ("master_importEnd", "[\"" + id + "\"]"), "{\"ok\":false,\"error\":\"unknown import\"}");

    // A failed import can never be used.
    EXPECT_EQ (h.call ("master_useImport", "[\"" + id + "\"]"), "{\"ok\":false,\"error\":" + juce::JSON::toString (notAudio) + "}");
    EXPECT_EQ (h.call ("master_useImport"), "{\"ok\":false,\"error\":" + juce::JSON::toString (notAudio) + "}");
}

TEST_F (HostNatives, UseImportLoadsOnceAndServesTheBytes)
{
    kestrune::test::TempHome home;
    NativeHost h;
    const auto wav = home.folder.getChildFile ("Mix.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (wav, 2.0));

    const auto id = h.importFile (wav, "Mix.wav");
    EXPECT_EQ (h.call ("master_useImport", "[\"" + id + "\"]"), "{\"ok\":true,\"reloaded\":true}");
    ASSERT_TRUE (h.waitForState ("loaded")) << h.state();
    EXPECT_EQ (h.call ("master_useImport", "[\"" + id + "\"]"), "{\"ok\":true,\"reloaded\":false}");
    EXPECT_EQ (h.state(), "loaded");

    // Served under import/<id>, with or without a leading slash and a query.
    // The resource names the stored file; the browser view reads it (the
    // bytes the page receives are checked in the real view's serving test).
    const auto served = h.host->provideResource ("/import/" + id + "?t=1");
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ (served->mimeType, "audio/wav");
    EXPECT_TRUE (served->data.empty());
    juce::MemoryBlock stored, original;
    ASSERT_TRUE (served->file.loadFileAsData (stored)) << served->file.getFullPathName();
    ASSERT_TRUE (wav.loadFileAsData (original));
    EXPECT_EQ (stored, original);
    EXPECT_EQ (h.host->provideResource ("import/" + id)->file, served->file);

    EXPECT_FALSE (h.host->provideResource ("import/ffffffffffffffffffffffffffffffff").has_value());
    EXPECT_FALSE (h.host->provideResource ("master-preview/x.mp3").has_value());
    const auto log = home.logText();
    EXPECT_TRUE (log.contains ("resource 404 import/ffffffffffffffffffffffffffffffff")) << log;
    EXPECT_TRUE (log.contains ("resource 404 master-preview/x.mp3 (no preview)")) << log;
}

// How much audio an import holds is known as soon as the file is taken, long
// before the session probes it: a file cut short says both lengths.
TEST_F (HostNatives, ImportLengthSaysWhenAFileIsCutShort)
{
    kestrune::test::TempHome home;
    NativeHost h;
    // 6 s of audio under a header that announces 5:17 (16-bit stereo frames of 4 bytes).
    const auto cut = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (cut, 6.0));
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (cut.loadFileAsData (bytes));
        const auto* start = static_cast<const char*> (bytes.getData());
        const auto data = std::search (start, start + 128, "data", "data" + 4) - start;
        ASSERT_LT (data, 128);
        const auto claimed = (juce::uint32) (317 * 44100 * 4);
        bytes.copyFrom (&claimed, (size_t) data + 4, 4);
        ASSERT_TRUE (cut.replaceWithData (bytes.getData(), bytes.getSize()));
    }
    const auto whole = home.folder.getChildFile ("Whole.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (whole, 2.0));
    const auto notes = home.folder.getChildFile ("notes.wav");
    ASSERT_TRUE (notes.replaceWithText ("not audio at all"));

    struct Case { juce::String id; double duration, declared; juce::String error; };
    const Case cases[] = {
        { h.importFile (cut, "Night Drive.wav"), 6.0, 317.0, {} },
        { h.importFile (whole, "Whole.wav"), 2.0, 0.0, {} },
        { h.importFile (notes, "notes.wav"), 0, 0, notAudio },
        { "ffffffffffffffffffffffffffffffff", 0, 0, notAudio },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id.toStdString());
        const auto answer = h.callVar ("master_importLength", "[\"" + c.id + "\"]");
        if (c.error.isNotEmpty())
        {
            EXPECT_EQ (compact (answer), errorAnswer (c.error));
            continue;
        }
        EXPECT_NEAR (static_cast<double> (answer["duration"]), c.duration, 0.01) << compact (answer);
        EXPECT_NEAR (static_cast<double> (answer["declaredDuration"]), c.declared, 0.01) << compact (answer);
    }
    EXPECT_EQ (h.state(), "empty") << "measuring takes no track";
    const auto log = home.logText();
    EXPECT_TRUE (log.contains ("import length: Night Drive.wav holds 6.00 s of audio, its header says 317.00 s")) << log;
    EXPECT_FALSE (log.contains ("import length: Whole.wav")) << log;
}

// The page asks before it reads a file: the file as itself, against the
// service's limits, refused in the service's words (the probe's and the
// service's tests hold the same table) with the reason in the log, or taken
// as the kind its content is. A whole file past the counting is too long to
// the length question too, never cut short.
TEST_F (HostNatives, CheckImportRefusesInTheServicesWordsAndSaysWhyInTheLog)
{
    ASSERT_EQ (kestrune::test::missingProgram ("ffmpeg", "ffmpeg"), "");
    kestrune::test::TempHome home;
    NativeHost h;
    const auto files = kestrune::test::makeHostileAudioFiles (home.folder.getChildFile ("edge"));
    ASSERT_FALSE (files.empty());

    for (const auto& f : files)
    {
        const auto name = f.file.getFileName();
        SCOPED_TRACE (name.toStdString());
        const auto id = h.importFile (f.file, name);
        const auto answer = h.callVar ("master_checkImport", "[\"" + id + "\"]");
        if (f.words.isNotEmpty())
        {
            EXPECT_EQ (compact (answer), errorAnswer (f.words));
            EXPECT_TRUE (home.logText().contains ("import check: " + name + " refused: ")) << home.logText();
        }
        else
        {
            EXPECT_EQ (answer["kind"].toString(), f.kind) << compact (answer);
            EXPECT_TRUE (home.logText().contains ("import check: " + name + " taken: " + f.kind + " ")) << home.logText();
        }
        if (name == "thirty-minutes.wav")
            EXPECT_EQ (compact (h.callVar ("master_importLength", "[\"" + id + "\"]")), errorAnswer (tooLong));
    }
    EXPECT_EQ (compact (h.callVar ("master_checkImport", "[\"ffffffffffffffffffffffffffffffff\"]")), errorAnswer (notAudio));
    EXPECT_EQ (h.state(), "empty") << "checking takes no track";
}

TEST_F (HostNatives, OpenedFileIsReportedByOneGetState)
{
    kestrune::test::TempHome home;
    NativeHost h;
    const auto first = home.folder.getChildFile ("First.wav");
    const auto second = home.folder.getChildFile ("Second Take.flac");
    ASSERT_TRUE (kestrune::test::writeTestWav (first, 0.5));
    ASSERT_TRUE (second.replaceWithText ("not really flac"));

    h.host->openFile (home.folder);                        // a folder is ignored
    h.host->openFile (home.folder.getChildFile ("missing.wav"));
    EXPECT_TRUE (h.events.isEmpty());

    h.host->openFile (first);
    h.host->openFile (second);
    ASSERT_EQ (h.events.size(), 2);
    EXPECT_TRUE (h.events[0].startsWith ("masterOpenFile {\"id\":"));
    EXPECT_TRUE (h.events[1].contains ("\"name\":\"Second Take.flac\",\"mime\":\"audio/flac\"")) << h.events[1];

    const auto state = h.callVar ("master_getState");
    EXPECT_EQ (state["session"]["state"].toString(), "empty");
    EXPECT_EQ (state["open"]["name"].toString(), "Second Take.flac");
    EXPECT_EQ (state["open"]["id"].toString().length(), 32);

    const auto again = h.callVar ("master_getState");
    EXPECT_TRUE (again["open"].isVoid()) << juce::JSON::toString (again);
}

// However the page comes to be loaded again, every start-up state names the
// session's track; a file handed over meanwhile comes apart from it, by its id.
TEST_F (HostNatives, GetStateNamesTheSessionsTrackApartFromAFileHandedOver)
{
    kestrune::test::TempHome home;
    NativeHost h;
    const auto first = home.folder.getChildFile ("First.wav");
    const auto second = home.folder.getChildFile ("Second.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (first, 0.5));
    ASSERT_TRUE (kestrune::test::writeTestWav (second, 0.5));

    EXPECT_TRUE (h.callVar ("master_getState")["track"].isVoid()) << "no track yet";
    h.host->openFile (first);
    const auto firstId = h.callVar ("master_getState")["open"]["id"].toString();
    ASSERT_EQ (h.call ("master_useImport", "[\"" + firstId + "\"]"), "{\"ok\":true,\"reloaded\":true}");
    EXPECT_EQ (h.callVar ("master_getState")["track"]["id"].toString(), firstId) << "named while it is read";
    ASSERT_TRUE (h.waitForState ("loaded"));

    for (int reload = 0; reload < 2; ++reload)
    {
        const auto state = h.callVar ("master_getState");
        EXPECT_EQ (state["track"]["id"].toString(), firstId) << compact (state);
        EXPECT_EQ (state["track"]["name"].toString(), "First.wav");
        EXPECT_TRUE (state["open"].isVoid()) << compact (state);
    }

    h.host->openFile (second);
    const auto both = h.callVar ("master_getState");
    EXPECT_EQ (both["track"]["id"].toString(), firstId);
    EXPECT_EQ (both["open"]["name"].toString(), "Second.wav");
    EXPECT_NE (both["open"]["id"].toString(), firstId);

    // A track whose file is gone cannot be read back: none is named.
    ASSERT_TRUE (first.deleteFile());
    EXPECT_TRUE (h.callVar ("master_getState")["track"].isVoid());
}

TEST_F (HostNatives, SmallFunctionsAndTheirDefaults)
{
    kestrune::test::TempHome home;
    NativeHost h;

    EXPECT_EQ (h.call ("master_quote", R"(["   "])"), "{\"amount\":9.0,\"free\":false,\"code\":\"\",\"label\":\"\"}");
    EXPECT_EQ (h.call ("master_quote"), "{\"amount\":9.0,\"free\":false,\"code\":\"\",\"label\":\"\"}");

    const auto settings = h.callVar ("master_setSettings", R"([{"style":"Warm","target":-9,"width":70}])");
    EXPECT_EQ (settings["target"].toString(), "-9");
    EXPECT_EQ (h.call ("master_setSettings"), compact (settings));

    EXPECT_EQ (h.call ("master_download"), "{\"ok\":false}");
    EXPECT_EQ (h.call ("master_reveal"), "{\"ok\":false}");
    EXPECT_EQ (h.callVar ("master_start")["state"].toString(), "empty");
    EXPECT_EQ (h.callVar ("master_checkout", R"(["CODE"])")["state"].toString(), "empty");
    EXPECT_EQ (h.call ("master_cancel"), "null");
    EXPECT_EQ (h.call ("master_reset"), "null");
    EXPECT_EQ (h.call ("master_checkoutInBrowser"), "null");
    EXPECT_EQ (h.call ("master_checkoutVerify"), "null");

    EXPECT_EQ (h.call ("master_log", R"(["page says hi"])"), "null");
    EXPECT_EQ (h.call ("master_log"), "null");
    const auto log = home.logText();
    EXPECT_TRUE (log.contains ("[js] page says hi")) << log;
    EXPECT_EQ (log.indexOf ("[js]"), log.lastIndexOf ("[js]")) << "a log call without text writes nothing";

    // The page itself for the root and "master"; unknown paths 404.
    for (const char* root : { "", "/", "master", "/master", "master/?x=1" })
        EXPECT_EQ (h.host->provideResource (root)->mimeType, "text/html") << root;
}

TEST_F (HostNatives, OpenExternalLaunchesOnlyHttpsAndMail)
{
    kestrune::test::TempHome home;
    kestrune::test::OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());

    NativeHost h;
    for (const char* url : { R"(["http://example.com/"])", R"(["HTTPS://example.com/"])", R"(["javascript:void"])",
                             R"(["file:///etc/passwd"])", "[]", R"(["https://example.com/help"])",
                             R"(["mailto:help@example.com"])" })
        EXPECT_EQ (h.call ("master_openExternal", url), "null") << url;

    // Each call has started its opener, if any, before it answered.
    EXPECT_TRUE (waitUntil ([&] { return ! opener.running(); }));
    const auto opened = opener.opened();
    EXPECT_EQ (opened.size(), 2) << opened.joinIntoString (" | ");
    EXPECT_TRUE (opened.contains ("https://example.com/help"));
    EXPECT_TRUE (opened.contains ("mailto:help@example.com"));
}

TEST_F (HostNatives, PickFileChecksTheChosenFile)
{
    kestrune::test::TempHome home;
    NativeHost h;

    auto sized = [&] (const char* name, juce::int64 bytes) {
        const auto f = home.folder.getChildFile (name);
        juce::FileOutputStream out (f);
        if (bytes > 0)
        {
            out.setPosition (bytes - 1); // sparse: only the last byte is written
            out.writeByte (1);
        }
        return f;
    };

    struct Case { juce::File file; juce::String answerStart; };
    const Case cases[] = {
        { juce::File(), "{\"cancelled\":true}" },                                   // dialog cancelled
        // A path typed into the dialog that names no file, or a folder: said, not dropped.
        { home.folder.getChildFile ("gone.wav"), errorAnswer (juce::String::fromUTF8 ("\u201cgone.wav\u201d is not there. Check its name and folder, or choose another file.")) },
        { home.folder, errorAnswer (juce::String::fromUTF8 ("\u201c") + home.folder.getFileName() + juce::String::fromUTF8 ("\u201d is a folder. Choose an audio file in it.")) },
        { sized ("notes.txt", 10), errorAnswer (notAudio) },
        { sized ("noextension", 10), errorAnswer (notAudio) },
        // Named, with its size in the limit's unit, not only the limit: a
        // byte over it never reads as the limit.
        { sized ("big.wav", 104857601), errorAnswer (juce::String::fromUTF8 ("\u201c" "big.wav\u201d is 100.1 MiB; choose an audio file up to 100 MiB.")) },
        { sized ("n1.wav", 132000000), errorAnswer (juce::String::fromUTF8 ("\u201c" "n1.wav\u201d is 125.9 MiB; choose an audio file up to 100 MiB.")) },
        { sized ("long.wav", 1610612737), errorAnswer (juce::String::fromUTF8 ("\u201c" "long.wav\u201d is 1.6 GiB; choose an audio file up to 100 MiB.")) },
        { sized ("Edge.WAV", 104857600), "{\"id\":" },                              // exactly 100 MiB passes
    };
    for (const auto& c : cases)
    {
        h.nextDialogAnswer = c.file;
        const auto answer = h.call ("master_pickFile");
        EXPECT_TRUE (answer.startsWith (c.answerStart)) << c.file.getFullPathName() << " -> " << answer;
    }

    const auto log = home.logText();
    EXPECT_TRUE (log.contains ("file chooser: " + home.folder.getChildFile ("gone.wav").getFullPathName() + " is not there")) << log;

    const auto last = h.callVar ("master_pickFile");
    EXPECT_EQ (last["name"].toString(), "Edge.WAV");
    EXPECT_EQ (static_cast<juce::int64> (last["size"]), 104857600);
    EXPECT_EQ (last["mime"].toString(), "audio/wav");
    EXPECT_TRUE (h.dialogRequests[0].startsWith ("Choose your mix||*.wav;*.wave;*.aif;*.aiff;*.flac;*.mp3;*.m4a;*.mp4;*.aac;*.ogg;*.oga;*.opus;*.webm;*.caf"))
        << h.dialogRequests[0];
}

TEST (HostDownloadName, StoredNameAlwaysEndsInWav)
{
    struct Case { const char* typed; const char* stored; };
    const Case cases[] = {
        { "/tmp/Song", "/tmp/Song.wav" },
        { "/tmp/Song.mp3", "/tmp/Song.wav" },
        { "/tmp/Song.WAV", "/tmp/Song.WAV" },
        { "/tmp/Song v1.2", "/tmp/Song v1.wav" },
        { "/tmp/Song.wav", "/tmp/Song.wav" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (MasterComponent::withWavExtension (juce::File (c.typed)).getFullPathName(), c.stored) << c.typed;
}

// The save dialog proposes a name that is free in its folder: a second
// master of the same track never starts on the first one's file.
TEST (HostDownloadName, TheProposedNameIsFreeInTheDialogsFolder)
{
    kestrune::test::TempHome home;
    const auto folder = home.folder.getChildFile ("Downloads");
    ASSERT_TRUE (folder.createDirectory());
    const juce::String name ("Song (Kestrune Master).wav");
    struct Case { juce::StringArray taken; const char* proposed; };
    const Case cases[] = {
        { {}, "Song (Kestrune Master).wav" },
        { { "Song (Kestrune Master).wav" }, "Song (Kestrune Master) (2).wav" },
        { { "Song (Kestrune Master).wav", "Song (Kestrune Master) (2).wav" }, "Song (Kestrune Master) (3).wav" },
        // A gap is used; a folder of that name is taken too.
        { { "Song (Kestrune Master).wav", "Song (Kestrune Master) (3).wav" }, "Song (Kestrune Master) (2).wav" },
        { { "Song (Kestrune Master).wav/" }, "Song (Kestrune Master) (2).wav" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.taken.joinIntoString (", ").toStdString());
        for (const auto& taken : c.taken)
            ASSERT_TRUE (taken.endsWith ("/") ? folder.getChildFile (taken.dropLastCharacters (1)).createDirectory().wasOk()
                                              : folder.getChildFile (taken).replaceWithText ("a master saved before"));
        EXPECT_EQ (MasterComponent::freeFileFor (folder, name), folder.getChildFile (c.proposed));
        for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            ASSERT_TRUE (child.deleteRecursively());
    }
}

//==============================================================================
// The road through the service: master, free checkout, download and the
// second overwrite question; and the quote against the site.
class HostNativesWithService : public HostNatives
{
protected:
    kestrune::test::ServiceProcess service;
};

TEST_F (HostNativesWithService, QuoteAsksTheSite)
{
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    NativeHost h;

    const auto quote = h.callVar ("master_quote", R"(["  save20 "])");
    EXPECT_DOUBLE_EQ (static_cast<double> (quote["amount"]), 7.2) << juce::JSON::toString (quote);
    EXPECT_FALSE (static_cast<bool> (quote["free"]));

    const auto bad = h.callVar ("master_quote", R"(["NOPE"])");
    EXPECT_TRUE (bad["error"].toString().isNotEmpty()) << juce::JSON::toString (bad);
}

// Two servers on two addresses: mastering goes to the service only, the
// quote and the checkout to the site only.
TEST_F (HostNativesWithService, EachRequestReachesTheServerOfItsOwnAddress)
{
    kestrune::test::ServiceProcess site;
    ASSERT_TRUE (service.ok()) << service.error();
    ASSERT_TRUE (site.ok()) << site.error();
    kestrune::test::TempHome home;
    setenv ("KESTRUNE_API_BASE", (service.baseUrl() + "/").c_str(), 1);
    setenv ("KESTRUNE_SITE_BASE", (site.baseUrl() + "//").c_str(), 1);
    NativeHost h;

    const auto requests = [] (const kestrune::test::ServiceProcess& server) {
        return juce::File (server.logPath().string()).loadFileAsString();
    };

    const auto quote = h.callVar ("master_quote", R"(["SAVE20"])");
    EXPECT_DOUBLE_EQ (static_cast<double> (quote["amount"]), 7.2) << juce::JSON::toString (quote);

    const auto wav = home.folder.getChildFile ("Song.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (wav, 2.0));
    h.call ("master_useImport", "[\"" + h.importFile (wav, "Song.wav") + "\"]");
    ASSERT_TRUE (h.waitForState ("loaded")) << h.state();
    h.call ("master_start");
    ASSERT_TRUE (h.waitForState ("ready")) << juce::JSON::toString (h.host->getSession().toVar());

    // The site holds no master of the service's: it refuses the checkout with its own words.
    h.call ("master_checkout", R"([""])");
    ASSERT_TRUE (waitUntil ([&] { return h.state() == "ready" && h.host->getSession().error.isNotEmpty(); })) << h.state();
    EXPECT_EQ (h.host->getSession().error, "Unknown or expired master.");

    const auto serviceLog = requests (service), siteLog = requests (site);
    EXPECT_TRUE (serviceLog.contains ("POST /master 200")) << serviceLog;
    EXPECT_TRUE (serviceLog.contains ("GET /previews/")) << serviceLog;
    EXPECT_FALSE (serviceLog.contains ("/api/")) << serviceLog;
    EXPECT_TRUE (siteLog.contains ("POST /api/discount/validate 200")) << siteLog;
    EXPECT_TRUE (siteLog.contains ("POST /api/checkout/session 404")) << siteLog;
    EXPECT_FALSE (siteLog.contains ("/master")) << siteLog;
}

TEST_F (HostNativesWithService, ClosingDuringAQuoteNeverAnswersAndDoesNotWait)
{
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    // The site holds the answer back far longer than the test would wait.
    juce::URL fault (juce::String (service.baseUrl()) + "/__test/fault");
    auto stream = fault.withPOSTData (R"({"path":"/api/discount/validate","mode":"delay","delayMs":120000})")
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                              .withExtraHeaders ("Content-Type: application/json"));
    ASSERT_NE (stream, nullptr);
    stream->readEntireStreamAsString();

    auto h = std::make_unique<NativeHost>();
    int answers = 0;
    h->host->invokeNative ("master_quote", { "SAVE20" }, [&answers] (const juce::var&) { ++answers; });
    // Closed once the quote's request is on its way.
    ASSERT_TRUE (waitUntil ([&] { return home.logText().contains ("api/discount/validate"); }))
        << "the quote's request never started\n" << home.logText();

    const auto before = juce::Time::getMillisecondCounter();
    h.reset();
    const auto tookMs = juce::Time::getMillisecondCounter() - before;
    // Closing waited for the quote's job; what it posted back has run by now.
    ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));

    EXPECT_EQ (answers, 0);
    // Closing takes well under a second alone; the bound leaves a busy core
    // many times that and is still a sixth of the answer's hold.
    EXPECT_LT (tookMs, 20000u) << "closing waited for the quote's request";
}

TEST_F (HostNativesWithService, FreeOrderDownloadsAndAsksBeforeReplacingTheWavName)
{
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());

    juce::StringArray questions;
    bool replace = false;
    MasterComponent::Options opts;
    opts.confirm = [&] (const juce::String& q, std::function<void (bool)> done) { questions.add (q); done (replace); };
    NativeHost h (opts);

    const auto wav = home.folder.getChildFile ("Song.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (wav, 3.0));
    h.call ("master_useImport", "[\"" + h.importFile (wav, "Song.wav") + "\"]");
    ASSERT_TRUE (h.waitForState ("loaded")) << h.state();

    EXPECT_EQ (h.callVar ("master_start")["state"].toString(), "mastering");
    ASSERT_TRUE (h.waitForState ("ready")) << h.state() << " " << juce::JSON::toString (h.host->getSession().toVar());
    const auto preview = h.host->provideResource ("master-preview/anything.mp3");
    ASSERT_TRUE (preview.has_value());
    EXPECT_EQ (preview->mimeType, "audio/mpeg");
    EXPECT_EQ (preview->file, h.host->getSession().master.previewFile);
    EXPECT_GT (preview->file.getSize(), 1000);

    h.call ("master_checkout", R"(["FREEMASTER"])");
    ASSERT_TRUE (h.waitForState ("paid")) << h.state();

    // The user types Song.mp3 in the folder where Song.wav already lies.
    const auto outFolder = home.folder.getChildFile ("out");
    outFolder.createDirectory();
    const auto existing = outFolder.getChildFile ("Song.wav");
    existing.replaceWithText ("keep me");
    h.nextDialogAnswer = outFolder.getChildFile ("Song.mp3");

    EXPECT_EQ (h.call ("master_download"), "{\"cancelled\":true}");
    ASSERT_EQ (questions.size(), 1);
    EXPECT_TRUE (questions[0].contains ("Song.wav")) << questions[0];
    EXPECT_EQ (existing.loadFileAsString(), "keep me");
    EXPECT_TRUE (h.dialogRequests[0].startsWith ("Save your master|"));
    EXPECT_TRUE (h.dialogRequests[0].endsWith ("|*.wav"));

    replace = true;
    EXPECT_EQ (h.call ("master_download"), "{\"ok\":true}");
    ASSERT_TRUE (h.waitForState ("delivered")) << h.state();
    juce::MemoryBlock saved;
    existing.loadFileAsData (saved);
    ASSERT_GT (saved.getSize(), 44u);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (saved.getData()), 4), "RIFF");
    EXPECT_FALSE (outFolder.getChildFile ("Song.mp3").exists());

    // Next dialog starts in the folder of the saved master; a fresh name asks nothing.
    h.nextDialogAnswer = outFolder.getChildFile ("Other");
    EXPECT_EQ (h.call ("master_download"), "{\"ok\":true}");
    EXPECT_TRUE (h.dialogRequests[2].contains (outFolder.getFullPathName() + "/")) << h.dialogRequests[2];
    EXPECT_EQ (questions.size(), 2);
    ASSERT_TRUE (h.waitForState ("delivered"));
    EXPECT_TRUE (outFolder.getChildFile ("Other.wav").existsAsFile());

    // "Show in folder" goes on beside the page and ends with a log line: the
    // test waits for it, or it would write that line after the test's home
    // had gone, and make the home again for it.
    kestrune::test::OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());
    EXPECT_EQ (h.call ("master_reveal"), "{\"ok\":true}");
    EXPECT_TRUE (waitUntil ([&] { return home.logText().contains ("reveal "); })) << home.logText();
}

// A paid master that is not saved yet lives only in the session: nothing the
// page asks for and no file from a second launch may replace or drop it, in
// `paid` or while it downloads. Each refusal answers with the reason the page
// shows and leaves a log line; once the master is saved, the same calls act.
TEST_F (HostNativesWithService, APaidMasterNotSavedYetIsNeverReplacedNorDropped)
{
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    NativeHost h;

    const auto wav = home.folder.getChildFile ("Song.wav");
    const auto other = home.folder.getChildFile ("Other.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (wav, 3.0));
    ASSERT_TRUE (kestrune::test::writeTestWav (other, 1.0));
    const auto songId = h.importFile (wav, "Song.wav");
    const auto otherId = h.importFile (other, "Other.wav");
    h.call ("master_useImport", "[\"" + songId + "\"]");
    ASSERT_TRUE (h.waitForState ("loaded")) << h.state();
    h.call ("master_start");
    ASSERT_TRUE (h.waitForState ("ready")) << h.state();
    h.call ("master_checkout", R"(["FREEMASTER"])");
    ASSERT_TRUE (h.waitForState ("paid")) << h.state();
    const auto objectKey = h.host->getSession().master.objectKey;
    ASSERT_TRUE (objectKey.isNotEmpty());

    const auto keepPaid = juce::String::fromUTF8 ("Download your master first. It\u2019s paid for, and a new master would replace it.");
    const auto refused = "{\"ok\":false,\"error\":" + juce::JSON::toString (keepPaid) + "}";
    struct Case { const char* name; juce::String args; };
    const Case cases[] = {
        { "master_useImport", "[\"" + otherId + "\"]" },   // another track
        { "master_useImport", "[\"" + songId + "\"]" },    // the same track, loaded again
        { "master_start", "[]" },                          // a new master
        { "master_reset", "[]" },
    };

    // While the download runs, the service holds the WAV back (the service
    // is asked about the master first, and that answer comes).
    const auto outFolder = home.folder.getChildFile ("out");
    outFolder.createDirectory();
    for (const juce::String state : { "paid", "delivering" })
    {
        SCOPED_TRACE (state);
        if (state == "delivering")
        {
            ASSERT_TRUE (service.setFault (R"({"method":"GET","path":"/masters/*","mode":"delay","delayMs":60000})"));
            h.nextDialogAnswer = outFolder.getChildFile ("Song master.wav");
            EXPECT_EQ (h.call ("master_download"), "{\"ok\":true}");
            ASSERT_EQ (h.state(), "delivering");
        }

        for (const auto& c : cases)
        {
            const auto answer = h.callVar (c.name, c.args);
            if (juce::String (c.name) == "master_start")
            {
                EXPECT_EQ (answer["state"].toString(), state);
                EXPECT_EQ (answer["error"].toString(), keepPaid);
            }
            else
            {
                EXPECT_EQ (compact (answer), refused) << c.name << " " << c.args;
            }
            EXPECT_EQ (h.state(), state) << c.name;
            EXPECT_EQ (h.host->getSession().master.objectKey, objectKey) << c.name;
        }

        // A file from a second launch: the page is told why, and nothing is
        // kept for a page loaded later.
        h.events.clear();
        h.host->openFile (other);
        ASSERT_EQ (h.events.size(), 1);
        EXPECT_EQ (h.events[0], "masterOpenFile {\"name\":\"Other.wav\",\"error\":" + juce::JSON::toString (keepPaid) + "}");
        EXPECT_TRUE (h.callVar ("master_getState")["open"].isVoid());
        EXPECT_EQ (h.state(), state);
    }

    const auto log = home.logText();
    for (const auto* line : { "new track refused in paid: the paid master is not saved yet",
                              "new master refused in delivering: the paid master is not saved yet",
                              "reset refused in paid: the paid master is not saved yet",
                              "open file Other.wav refused in delivering: the paid master is not saved yet" })
        EXPECT_TRUE (log.contains (line)) << line << "\n" << log;

    // Saved: a new track is taken again.
    ASSERT_TRUE (service.clearFaults());
    h.call ("master_cancel");
    ASSERT_EQ (h.state(), "paid");
    h.nextDialogAnswer = outFolder.getChildFile ("Song master.wav");
    EXPECT_EQ (h.call ("master_download"), "{\"ok\":true}");
    ASSERT_TRUE (h.waitForState ("delivered")) << h.state();
    EXPECT_EQ (h.call ("master_useImport", "[\"" + otherId + "\"]"), "{\"ok\":true,\"reloaded\":true}");
    EXPECT_TRUE (h.waitForState ("loaded")) << h.state();
}

// Closing counts only the paid masters that can still be saved: one the
// service has said is gone is left out. "Save masters" that meets a master
// the service no longer has says so in the page's words and goes on with the
// next; with none left after it, the quit follows once that is read. A line
// that the service cannot be reached goes as soon as the service answers,
// with "gone" too. With its record not writable, the question promises no
// next start.
TEST_F (HostNativesWithService, ClosingCountsWhatCanStillBeSavedAndSaysAMasterFoundGone)
{
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto book = MasterComponent::paymentsFile();
    const auto wav = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (wav, 2.0));

    // A paid master left unsaved by a run that ended.
    juce::String paidKey;
    {
        NativeHost first;
        first.call ("master_useImport", "[\"" + first.importFile (wav, "Night Drive.wav") + "\"]");
        ASSERT_TRUE (first.waitForState ("loaded")) << first.state();
        first.call ("master_start");
        ASSERT_TRUE (first.waitForState ("ready")) << first.state();
        first.call ("master_checkout", R"(["FREEMASTER"])");
        ASSERT_TRUE (first.waitForState ("paid")) << first.state();
        paidKey = first.host->getSession().master.objectKey;
    }

    // Two older ones beside it that the service no longer has (as after
    // their expiry there), first in the record.
    const auto later = (juce::Time::getCurrentTime() + juce::RelativeTime::hours (5)).toISO8601 (true);
    const auto lost = [&] (const juce::String& key, const juce::String& track) {
        return kestrune::master::makeObject ({ { "objectKey", key }, { "checkoutSessionId", "cs_test_" + key },
                                               { "trackName", track }, { "expiresAt", later } });
    };
    const juce::String goneFirst ("0123456789abcdef0123456789abcde1"), goneNext ("0123456789abcdef0123456789abcde2");
    auto written = juce::JSON::parse (book);
    ASSERT_EQ (written["paid"].size(), 1) << book.loadFileAsString();
    juce::Array<juce::var> paid { lost (goneFirst, "Lost Take.wav"), lost (goneNext, "Old Take.wav"), written["paid"][0] };
    ASSERT_TRUE (book.replaceWithText (juce::JSON::toString (kestrune::master::makeObject ({ { "version", 1 }, { "paid", paid } }))));

    const auto keptState = [] (NativeHost& h, const juce::String& key) {
        const auto doc = h.host->getSession().toVar();
        for (const auto& k : *doc["kept"].getArray())
            if (k["objectKey"].toString() == key)
                return k["state"].toString() + "|" + k["error"].toString();
        return juce::String ("<none>");
    };
    const auto gone = juce::String::fromUTF8 (" is no longer kept by the mastering service, so it can\u2019t be downloaded any more.");
    int quits = 0;
    const auto asked = [] (NativeHost& h) { return h.host->getCloseQuestion() != nullptr && h.host->getCloseQuestion()->isShowing(); };
    const auto answer = [] (NativeHost& h, const juce::String& button) {
        auto* b = h.host->getCloseQuestion() != nullptr ? h.host->getCloseQuestion()->buttonFor (button) : nullptr;
        if (b != nullptr)
            b->triggerClick();
        return b != nullptr;
    };

    {
        NativeHost h;
        ASSERT_EQ (h.host->getSession().toVar()["kept"].size(), 3);

        // The service not reached: the paid master says so. The service then
        // answers that the first lost one is gone: that line goes with it.
        ASSERT_TRUE (service.setFault (R"({"method":"POST","path":"/master/download","mode":"close"})"));
        EXPECT_EQ (h.call ("master_download", "[\"" + paidKey + "\"]"), "{\"ok\":false,\"unavailable\":true}");
        EXPECT_EQ (keptState (h, paidKey), "paid|" + kestrune::master::messageServiceUnreachable);
        ASSERT_TRUE (service.clearFaults());
        EXPECT_EQ (h.call ("master_download", "[\"" + goneFirst + "\"]"), "{\"ok\":false,\"unavailable\":true}");
        EXPECT_EQ (keptState (h, goneFirst), "gone|");
        EXPECT_EQ (keptState (h, paidKey), "paid|") << "the service answered, yet it still says it cannot be reached";

        // Two left that can still be saved, not three.
        ASSERT_TRUE (h.host->askBeforeClosing ([&] { ++quits; }));
        ASSERT_TRUE (waitUntil ([&] { return asked (h); }));
        EXPECT_EQ (h.host->getCloseQuestion()->getName(), "Your masters are not saved");
        EXPECT_TRUE (h.host->getCloseQuestion()->getDescription().contains ("You paid for 2 masters and haven't saved them yet."))
            << h.host->getCloseQuestion()->getDescription();

        // The next lost one is found gone during the saves: said, then the paid one is saved.
        h.nextDialogAnswer = home.folder.getChildFile ("Downloads/Night Drive master.wav");
        h.nextDialogAnswer.getParentDirectory().createDirectory();
        ASSERT_TRUE (answer (h, "Save masters"));
        ASSERT_TRUE (waitUntil ([&] { return asked (h) && h.host->getCloseQuestion()->getName() == "A master can no longer be saved"; }))
            << home.logText();
        const auto said = h.host->getCloseQuestion()->getDescription();
        EXPECT_TRUE (said.contains (juce::String::fromUTF8 ("Your earlier master of \u201cOld Take.wav\u201d") + gone)) << said;
        EXPECT_TRUE (said.contains ("One more master you paid for is not saved yet.")) << said;
        EXPECT_TRUE (h.dialogRequests.isEmpty()) << "a save dialog for a master that cannot be downloaded";
        EXPECT_EQ (quits, 0);

        ASSERT_TRUE (answer (h, "Save the next master"));
        ASSERT_TRUE (waitUntil ([&] { return quits == 1; })) << home.logText();
        EXPECT_EQ (h.dialogRequests.size(), 1);
        EXPECT_TRUE (kestrune::master::isWavFile (h.nextDialogAnswer));
        const auto log = home.logText();
        EXPECT_TRUE (log.contains ("close: the paid master objectKey=" + goneNext + " is no longer kept by the mastering service")) << log;
        EXPECT_FALSE (log.contains ("close: the master was not saved: asking again")) << log;
        EXPECT_FALSE (h.host->askBeforeClosing ([&] { ++quits; })) << "asked with nothing left to save";
    }

    // The last one to save is gone, and the record cannot be written (a
    // folder where its lock file goes): the question promises no next start;
    // what is found gone is said, then the program quits.
    ASSERT_TRUE (book.replaceWithText (juce::JSON::toString (kestrune::master::makeObject ({ { "version", 1 },
        { "paid", juce::Array<juce::var> { lost (goneNext, "Old Take.wav") } } }))));
    ASSERT_TRUE (book.getSiblingFile (book.getFileName() + ".lock").deleteFile());
    ASSERT_TRUE (book.getSiblingFile (book.getFileName() + ".lock").createDirectory());
    {
        NativeHost h;
        quits = 0;
        ASSERT_TRUE (h.host->askBeforeClosing ([&] { ++quits; }));
        ASSERT_TRUE (waitUntil ([&] { return asked (h); }));
        EXPECT_TRUE (h.host->getCloseQuestion()->getDescription().endsWith (
                   "You paid for this master and haven't saved it yet. Kestrune Master can't write its record of paid masters, "
                   "so if you quit now, it is not offered again.")) << h.host->getCloseQuestion()->getDescription();
        ASSERT_TRUE (answer (h, "Save master"));
        ASSERT_TRUE (waitUntil ([&] { return asked (h) && h.host->getCloseQuestion()->getName() == "A master can no longer be saved"; }))
            << home.logText();
        EXPECT_TRUE (h.host->getCloseQuestion()->getDescription().endsWith (juce::String::fromUTF8 ("Your earlier master of \u201cOld Take.wav\u201d") + gone))
            << h.host->getCloseQuestion()->getDescription() << ": nothing is left to save after it";
        EXPECT_NE (h.host->getCloseQuestion()->buttonFor ("Stay"), nullptr);
        EXPECT_EQ (quits, 0) << "closed without a word";
        ASSERT_TRUE (answer (h, "Quit"));
        EXPECT_TRUE (waitUntil ([&] { return quits == 1; }));
        EXPECT_TRUE (h.dialogRequests.isEmpty());
    }
}

// A "Download master" started before the window's close question opened: the
// service still had the master when asked, and lets it go while the save
// dialog is open, so the download's own request is answered that it is gone,
// while the question is up or while its "Save master" waits for that
// download. The loss is said there in the page's words, "Stay" is still
// offered, and the log says gone, never saved. (The service holds that
// request until the test lets it go.)
TEST_F (HostNativesWithService, AMasterFoundGoneWhileTheCloseQuestionIsUpIsSaidThere)
{
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto wav = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (wav, 2.0));

    std::function<void (const juce::File&)> answerSaveDialog;
    MasterComponent::Options options;
    options.dialogs = [&] (const MasterComponent::DialogRequest&, std::function<void (const juce::File&)> done) {
        answerSaveDialog = std::move (done);
    };
    NativeHost h (std::move (options));
    h.call ("master_useImport", "[\"" + h.importFile (wav, "Night Drive.wav") + "\"]");
    ASSERT_TRUE (h.waitForState ("loaded")) << h.state();

    int quits = 0;
    const auto asking = [&] {
        auto* q = h.host->getCloseQuestion();
        return q != nullptr && q->isShowing() ? q->getName() : juce::String();
    };
    // How many download-link requests the service has held so far.
    const auto held = [&] {
        const auto log = juce::File (juce::String (service.logPath().string())).loadFileAsString();
        int n = 0;
        for (int at = log.indexOf ("POST /master/download held for"); at >= 0; at = log.indexOf (at + 1, "POST /master/download held for"))
            ++n;
        return n;
    };

    for (const bool saveAnswered : { false, true })
    {
        SCOPED_TRACE (saveAnswered ? "\"Save master\" waits for the download" : "the question is up");
        h.call ("master_start");
        ASSERT_TRUE (h.waitForState ("ready")) << h.state();
        h.call ("master_checkout", R"(["FREEMASTER"])");
        ASSERT_TRUE (h.waitForState ("paid")) << h.state();
        const auto key = h.host->getSession().master.objectKey;

        std::optional<juce::var> started;
        ASSERT_TRUE (h.host->invokeNative ("master_download", {}, [&] (const juce::var& v) { started = v; }));
        ASSERT_TRUE (waitUntil ([&] { return answerSaveDialog != nullptr; })) << "no save dialog";
        const auto heldBefore = held();
        ASSERT_TRUE (service.setFault (R"({"method":"POST","path":"/master/download","mode":"delay","delayMs":120000})"));
        ASSERT_TRUE (juce::File (juce::String (service.dataFolder().string())).getChildFile ("masters/" + key + ".wav").deleteFile());
        std::exchange (answerSaveDialog, nullptr) (home.folder.getChildFile ("Night Drive master.wav"));
        ASSERT_TRUE (waitUntil ([&] { return started.has_value(); }));
        ASSERT_EQ (compact (*started), "{\"ok\":true}");
        ASSERT_TRUE (waitUntil ([&] { return held() > heldBefore; })) << "the download never asked for its master";

        ASSERT_TRUE (h.host->askBeforeClosing ([&] { ++quits; }));
        ASSERT_EQ (asking(), "Your master is not saved");
        if (saveAnswered)
        {
            h.host->getCloseQuestion()->buttonFor ("Save master")->triggerClick();
            ASSERT_TRUE (waitUntil ([&] { return h.host->getCloseQuestion() == nullptr
                                                 && home.logText().contains ("close: saving the paid master first"); }));
        }
        ASSERT_TRUE (service.releaseHeld());

        ASSERT_TRUE (waitUntil ([&] { return asking() == "A master can no longer be saved"; }))
            << "quits=" << quits << "\n" << home.logText();
        EXPECT_TRUE (h.host->getCloseQuestion()->getDescription().endsWith (juce::String::fromUTF8 (
                         "Your master of \u201cNight Drive.wav\u201d is no longer kept by the mastering service, "
                         "so it can\u2019t be downloaded any more.")))
            << h.host->getCloseQuestion()->getDescription();
        EXPECT_NE (h.host->getCloseQuestion()->buttonFor ("Quit"), nullptr);
        ASSERT_NE (h.host->getCloseQuestion()->buttonFor ("Stay"), nullptr);
        h.host->getCloseQuestion()->buttonFor ("Stay")->triggerClick();
        ASSERT_TRUE (waitUntil ([&] { return h.host->getCloseQuestion() == nullptr; }));
        EXPECT_EQ (quits, 0);
        EXPECT_EQ (h.state(), "loaded");
        EXPECT_FALSE (h.host->askBeforeClosing ([&] { ++quits; })) << "asked about a master that cannot be saved";
        EXPECT_TRUE (home.logText().contains ("close: the paid master objectKey=" + key + " is no longer kept by the mastering service"))
            << home.logText();
    }

    const auto log = home.logText();
    for (const auto* saved : { "saved meanwhile", "no paid master is left unsaved", "close: the master is saved" })
        EXPECT_FALSE (log.contains (saved)) << saved << "\n" << log;
}
