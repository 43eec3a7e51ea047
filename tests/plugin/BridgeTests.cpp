// The page bridge through the dispatch the browser view uses: the options'
// native functions called with the page's argument list, answers compared as
// the JSON text the page receives. Also the resource provider and the
// processor's own rules.

#include "NamedViews.h"
#include "PluginProcessor.h"
#include "PluginTestSupport.h"
#include "../TestLimit.h"
#include "SavedState.h"
#include "WebBridge.h"
#include "PluginConfig.h"
#include "shared/ExternalLauncher.h"
#include "../OpenerOnPath.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <sys/stat.h>

using namespace kestrune;

namespace
{

juce::String json (const juce::var& v)
{
    return juce::JSON::toString (v, true);
}

class BridgeTest : public ::testing::Test
{
protected:
    BridgeTest()
    {
        processor = std::make_unique<KestruneAudioProcessor>();
        bridge = std::make_unique<WebBridge> (*processor);
        options = bridge->buildOptions();
    }

    ~BridgeTest() override
    {
        bridge.reset();
        processor.reset();
    }

    juce::var call (const char* name, juce::Array<juce::var> args = {})
    {
        const auto& functions = options.getNativeFunctions();
        const auto it = functions.find (juce::Identifier (name));
        EXPECT_TRUE (it != functions.end()) << name;

        if (it == functions.end())
            return {};

        int answers = 0;
        juce::var answer;
        it->second (args, [&] (juce::var v) { answer = v; ++answers; });
        EXPECT_EQ (answers, 1) << name;
        return answer;
    }

    juce::String import (const juce::MemoryBlock& data, const char* name = "mix.wav")
    {
        const auto begun = call ("kestrune_importBegin", { name, (juce::int64) data.getSize(), "audio/wav" });
        const auto id = begun["id"].toString();
        EXPECT_TRUE (id.isNotEmpty()) << json (begun);
        EXPECT_EQ (json (call ("kestrune_importChunk", { id, juce::Base64::toBase64 (data.getData(), data.getSize()) })), "{\"ok\": true}");
        EXPECT_EQ (json (call ("kestrune_importEnd", { id })), "{\"ok\": true}");
        return id;
    }

    juce::var initValue (const char* key)
    {
        for (const auto& [name, value] : options.getInitialisationData())
            if (name == key)
                return value;

        ADD_FAILURE() << key;
        return {};
    }

    test::TempHome home;
    std::unique_ptr<KestruneAudioProcessor> processor;
    std::unique_ptr<WebBridge> bridge;
    juce::WebBrowserComponent::Options options;
};

} // namespace

TEST_F (BridgeTest, RegistersFourteenFunctionsAndTenInitialisationValues)
{
    EXPECT_EQ (options.getNativeFunctions().size(), 14u);

    const char* keys[] = { "kestruneVersion", "kestruneApiBase", "kestruneInstallId", "kestruneLastResult",
                           "kestruneLastTrackName", "kestruneLastImport", "kestrunePendingCapture", "kestruneCaptureState",
                           "kestrunePageInHand", "kestruneSiteBase" };
    const auto& data = options.getInitialisationData();
    ASSERT_EQ (data.size(), std::size (keys));

    for (size_t i = 0; i < std::size (keys); ++i)
        EXPECT_EQ (data[i].first, keys[i]);

    EXPECT_TRUE (initValue ("kestrunePageInHand").isVoid());

    EXPECT_EQ (initValue ("kestruneVersion").toString(), "0.1.0");
    EXPECT_FALSE (initValue ("kestruneApiBase").toString().endsWithChar ('/'));
    EXPECT_EQ (initValue ("kestruneInstallId").toString().length(), 32);
    EXPECT_EQ (json (initValue ("kestruneLastImport")), "{\"available\": false}");
    EXPECT_TRUE (initValue ("kestrunePendingCapture").isVoid());
    EXPECT_EQ (json (initValue ("kestruneCaptureState")),
               "{\"state\": \"standby\", \"seconds\": 0.0, \"samples\": 0, \"dropped\": 0, \"sampleRate\": 0.0, "
               "\"channels\": 0, \"looping\": false, \"playing\": false, \"warning\": \"\"}");
}

TEST_F (BridgeTest, AnswersOfTheSimpleFunctions)
{
    struct Case { const char* name; juce::Array<juce::var> args; const char* expected; };
    const Case cases[] =
    {
        { "kestrune_importBegin", {}, "{\"error\": \"Choose an audio file up to 100 MiB.\"}" },
        { "kestrune_importChunk", { "x" }, "{\"ok\": false}" },
        { "kestrune_importEnd", {}, "{\"ok\": false, \"error\": \"\"}" },
        { "kestrune_upload", { "0123456789abcdef0123456789abcdef" }, "{\"status\": 0, \"error\": \"The file is not ready yet\"}" },
        { "kestrune_upload", {}, "{\"status\": 0, \"error\": \"The file is not ready yet\"}" },
        { "kestrune_cancelUpload", {}, "{\"ok\": true}" },
        { "kestrune_saveResult", {}, "{\"ok\": true}" },
        { "kestrune_revealImport", {}, "{\"ok\": false, \"error\": \"File not found\"}" },
        { "kestrune_revealImport", { "../../etc/passwd" }, "{\"ok\": false, \"error\": \"File not found\"}" },
        { "kestrune_log", { "hello" }, "null" },
        { "kestrune_openExternal", { "mailto:a@b.c" }, "{\"ok\": false, \"error\": \"refused\"}" },
        { "kestrune_captureArm", {},
          "{\"state\": \"standby\", \"seconds\": 0.0, \"samples\": 0, \"dropped\": 0, \"sampleRate\": 0.0, \"channels\": 0, "
          "\"looping\": false, \"playing\": false, \"warning\": \"\", \"ok\": false, "
          "\"error\": \"The host has not started the audio engine yet. Press Play once, then try again.\"}" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (json (call (c.name, c.args)), c.expected) << c.name;

    EXPECT_TRUE (home.log().contains ("[js] hello"));
}

TEST_F (BridgeTest, OnlyLowerCaseWebAddressesLeaveThroughTheLauncher)
{
    test::OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());

    // The page is told whether its address went out, and why not: it says so
    // rather than log an opening that never happened.
    for (const char* refused : { "HTTPS://example.com/", "mailto:me@example.com", "/relative/path", "file:///etc/passwd", "",
                                 "http://user:secret@127.0.0.1:9/site/master?from=plugin" })
        EXPECT_EQ (json (call ("kestrune_openExternal", { refused })), "{\"ok\": false, \"error\": \"refused\"}") << refused;

    EXPECT_EQ (json (call ("kestrune_openExternal", { "https://example.com/help?q=a b" })), "{\"ok\": true}");
    // Each call has started its opener, if any, before it answered.
    ASSERT_TRUE (test::waitUntil ([&] { return ! opener.running(); }));
    const auto lines = opener.opened();
    ASSERT_EQ (lines.size(), 1) << lines.joinIntoString (" | ");
    EXPECT_TRUE (lines[0].startsWith ("https://example.com/help?q=a")) << lines[0];
}

TEST_F (BridgeTest, ChunkedImportIsServedAndSavedResultsKeepTheSource)
{
    juce::MemoryBlock data;
    for (int i = 0; i < 3000; ++i)
        data.append (&i, sizeof (i));

    const auto id = import (data);

    auto served = bridge->provideResource ("/import/" + id + "?t=1");
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ (served->mimeType, "audio/wav");
    // The resource names the stored file; the browser view reads it.
    EXPECT_TRUE (served->data.empty());
    juce::MemoryBlock stored;
    ASSERT_TRUE (served->file.loadFileAsData (stored)) << served->file.getFullPathName();
    EXPECT_EQ (stored, data);

    const auto reveal = call ("kestrune_revealImport", { id });
    EXPECT_EQ (reveal["ok"], juce::var (true));

    EXPECT_EQ (json (call ("kestrune_saveResult", { "{\"score\":1}", "My mix", id })), "{\"ok\": true}");
    processor->withState ([&] (juce::ValueTree& t)
    {
        EXPECT_EQ (getLastResult (t), "{\"score\":1}");
        EXPECT_EQ (getLastImportId (t), id);
        EXPECT_EQ (getLastSourceMime (t), "audio/wav");
        EXPECT_TRUE (getLastSourcePath (t).startsWith (home.cacheFolder().getFullPathName()));
    });
    EXPECT_TRUE (home.log().contains ("result saved, bytes=11"));

    // A new editor finds the import again.
    WebBridge next (*processor);
    auto nextOptions = next.buildOptions();
    const auto last = nextOptions.getInitialisationData()[5].second;
    EXPECT_EQ (last["available"], juce::var (true));
    EXPECT_EQ (last["id"].toString(), id);
    EXPECT_EQ ((juce::int64) last["size"], (juce::int64) data.getSize());
}

TEST_F (BridgeTest, SavingWithAnUnknownIdKeepsEmptySource)
{
    call ("kestrune_saveResult", { "{}", "T", "ffffffffffffffffffffffffffffffff" });
    processor->withState ([&] (juce::ValueTree& t)
    {
        EXPECT_EQ (getLastImportId (t), "ffffffffffffffffffffffffffffffff");
        EXPECT_EQ (getLastSourcePath (t), "");
        EXPECT_EQ (getLastSourceMime (t), "");
    });
}

TEST_F (BridgeTest, ProjectValuesFromOutsideCannotReachOutsideTheCache)
{
    // A project file naming a path-like id and a relative path.
    const auto outside = home.root.getChildFile ("secret.wav");
    outside.replaceWithText ("RIFF....WAVE");

    for (const auto& [id, path] : { std::pair<juce::String, juce::String> { "../secret", outside.getFullPathName() },
                                    { "0123456789abcdef0123456789abcdeg", outside.getFullPathName() },
                                    { "0123456789abcdef0123456789abcdef", "secret.wav" } })
    {
        processor->withState ([&] (juce::ValueTree& t) { saveLastResult (t, "{}", "", id, path, "audio/wav"); });
        WebBridge next (*processor);
        auto o = next.buildOptions();
        EXPECT_EQ (json (o.getInitialisationData()[5].second), "{\"available\": false}") << id;
    }

    EXPECT_TRUE (home.log().contains ("last import not available (id=../secret, path="));
}

TEST_F (BridgeTest, CaptureFinishedWithoutEditorReachesOnlyTheNextOne)
{
    bridge.reset();   // the editor closed

    test::TestPlayHead head;
    processor->setPlayHead (&head);
    processor->prepareToPlay (48000.0, 512);
    juce::String error;
    ASSERT_TRUE (processor->captureEngine.arm (error)) << error;

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::int64 frame = 0;
    auto play = [&] (int blocks, bool playing)
    {
        head.playing = playing;
        for (int i = 0; i < blocks; ++i, frame += 512)
        {
            test::fillBlock (buffer, frame);
            juce::AudioBuffer<float> original;
            original.makeCopyOf (buffer);
            processor->processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (std::memcmp (buffer.getReadPointer (ch), original.getReadPointer (ch), 512 * sizeof (float)), 0);
        }
    };

    play (2, false);
    play (480, true);   // 5.12 s
    play (1, false);
    ASSERT_TRUE (test::waitUntil ([&] { return processor->captureEngine.getState() == CaptureEngine::standby; }));

    WebBridge first (*processor);
    auto o1 = first.buildOptions();
    const auto pending = o1.getInitialisationData()[6].second;
    ASSERT_TRUE (pending.isObject());
    EXPECT_EQ (pending["ok"], juce::var (true)) << json (pending);
    EXPECT_EQ (pending["mime"].toString(), "audio/wav");
    EXPECT_EQ ((juce::int64) pending["samples"], 480 * 512);
    EXPECT_GT ((juce::int64) pending["size"], 480 * 512 * 6);

    const juce::StringArray keys { "ok", "error", "id", "name", "mime", "size", "seconds", "samples", "sampleRate", "channels", "dropped", "limitReached" };
    auto* object = pending.getDynamicObject();
    ASSERT_EQ (object->getProperties().size(), keys.size());
    for (int i = 0; i < keys.size(); ++i)
        EXPECT_EQ (object->getProperties().getName (i).toString(), keys[i]);

    WebBridge second (*processor);
    auto o2 = second.buildOptions();
    EXPECT_TRUE (o2.getInitialisationData()[6].second.isVoid());
    processor->setPlayHead (nullptr);
}

TEST_F (BridgeTest, CancelFinishesInsideTheCall)
{
    processor->prepareToPlay (44100.0, 512);
    const auto armed = call ("kestrune_captureArm");
    EXPECT_EQ (armed["ok"], juce::var (true));
    EXPECT_EQ (armed["state"].toString(), "armed");
    EXPECT_EQ (armed["sampleRate"], juce::var (44100.0));

    const auto cancelled = call ("kestrune_captureCancel");
    EXPECT_EQ (cancelled["state"].toString(), "standby");
    EXPECT_TRUE (home.log().contains ("capture finished: ok=no seconds=0.00 samples=0 dropped=0 limit=no error=Capture cancelled"));
}

TEST (Processor, LayoutsAndExtraOutputs)
{
    test::TempHome home;
    KestruneAudioProcessor p;

    auto layout = [] (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };

    using S = juce::AudioChannelSet;
    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (S::stereo(), S::stereo())));
    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (S::mono(), S::mono())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::mono(), S::stereo())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::stereo(), S::mono())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::quadraphonic(), S::quadraphonic())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::disabled(), S::disabled())));

    // The host's state on a fresh instance: only version 1, whatever the block held.
    juce::MemoryBlock block (4096, true);
    p.getStateInformation (block);
    const auto tree = juce::ValueTree::readFromData (block.getData(), block.getSize());
    EXPECT_EQ (tree.getNumProperties(), 1);
    juce::MemoryOutputStream fresh;
    createState().writeToStream (fresh);
    EXPECT_EQ (block.getSize(), fresh.getDataSize());
    EXPECT_TRUE (home.log().contains ("host asked for state: bytes=" + juce::String ((int) fresh.getDataSize()) + " lastResult bytes=0"));

    const auto log = home.log();
    EXPECT_LT (log.indexOf ("processor created, host="), log.indexOf ("host asked"));
}

TEST (Processor, NoHomeFolderRefusesImportsAndCaptures)
{
    test::TempHome home;
    home.remember ("HOME", "");
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    KestruneAudioProcessor p;
    EXPECT_FALSE (p.hasCacheFolder());
    WebBridge bridge (p);
    auto o = bridge.buildOptions();

    auto call = [&] (const char* name, juce::Array<juce::var> args)
    {
        juce::var answer;
        o.getNativeFunctions().at (juce::Identifier (name)) (args, [&] (juce::var v) { answer = v; });
        return json (answer);
    };

    EXPECT_EQ (call ("kestrune_importBegin", { "a.wav", 100, "audio/wav" }), "{\"error\": \"Choose an audio file up to 100 MiB.\"}");
    p.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (call ("kestrune_captureArm", {}).contains ("\"error\": \"Could not create the capture file\""));
    EXPECT_FALSE (cwd.getChildFile ("Library/Caches").exists()) << "nothing resolved against the working folder";
    EXPECT_EQ (cwd.findChildFiles (juce::File::findFiles, true, "*.wav").size(), 0);
}

//==============================================================================
namespace
{
bool stored (const char* fileName)
{
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        if (juce::String (BinaryData::originalFilenames[i]) == fileName)
            return true;

    return false;
}
}

TEST_F (BridgeTest, ResourceProviderPathRules)
{
    struct Case { const char* path; const char* file; const char* mime; };
    const Case served[] =
    {
        { "", "index.html", "text/html" },
        { "/", "index.html", "text/html" },
        { "analyze", "index.html", "text/html" },
        { "analyze/", "index.html", "text/html" },
        { "analyze?x=1#y", "index.html", "text/html" },
        { "index.html", "index.html", "text/html" },
        { "/plugin/index.html", "index.html", "text/html" },
        { "//plugin/plugin.css", "plugin.css", "text/css" },
        { "assets/engine/audio-reactivity.js?v=3", "audio-reactivity.js", "text/javascript" },
        { "assets/logo.svg", "logo.svg", "image/svg+xml" },
        { "assets/First-light.wav", "First-light.wav", "audio/wav" },
    };

    for (const auto& c : served)
    {
        const auto r = bridge->provideResource (c.path);

        if (stored (c.file))
        {
            ASSERT_TRUE (r.has_value()) << c.path;
            EXPECT_EQ (r->mimeType, c.mime) << c.path;
            EXPECT_FALSE (r->data.empty());
        }
        else
        {
            EXPECT_FALSE (r.has_value()) << c.path;
            EXPECT_TRUE (home.log().contains ("embedded resource listed in manifest but missing in binary: ")) << c.path;
        }
    }

    if (stored ("First-light.wav"))
        EXPECT_EQ (bridge->provideResource ("assets/First-light.wav")->data.size(), 1411244u);

    const auto logBefore = home.log();

    for (const char* quiet : { "../kestrune.css", "assets/../kestrune.css", "import/..%2f..", "api/track/pageview" })
        EXPECT_FALSE (bridge->provideResource (quiet).has_value()) << quiet;

    EXPECT_EQ (home.log(), logBefore) << "refusals of .. and api/ paths write nothing";

    for (const char* missing : { "master", "analyze#top", "Plugin/index.html", "import/0123456789abcdef0123456789abcdef" })
        EXPECT_FALSE (bridge->provideResource (missing).has_value()) << missing;

    const auto log = home.log();
    EXPECT_TRUE (log.contains ("resource 404 master"));
    EXPECT_TRUE (log.contains ("resource 404 analyze#top"));
    EXPECT_TRUE (log.contains ("resource 404 Plugin/index.html"));
    EXPECT_TRUE (log.contains ("resource 404 import import/0123456789abcdef0123456789abcdef"));
}

// A page loaded again by the same instance (its helper lost, its window
// closed and opened) is told what the last one had in hand; the report once
// it is saved; nothing once the host gives a state, so that a project opened
// again shows its saved report.
TEST_F (BridgeTest, APageLoadedAgainIsToldWhatTheLastOneHadInHand)
{
    juce::MemoryBlock bytes (16, true);
    const auto id = import (bytes, "Take 3.wav");

    auto pageLoadedAgain = [&]
    {
        bridge = std::make_unique<WebBridge> (*processor);
        options = bridge->buildOptions();
        return initValue ("kestrunePageInHand");
    };
    auto inHand = [&] { return json (pageLoadedAgain()); };

    auto held = juce::JSON::parse (R"({"view": "analyzing", "file": {"id": ")" + id + R"(", "name": "DAW capture.wav",
        "source": "capture", "seconds": 10.5, "sampleRate": 48000, "channels": 2, "limitReached": false, "notice": "x", "size": 16}})");
    EXPECT_EQ (json (call ("kestrune_holdPage", { held })), "null");
    EXPECT_EQ (inHand(), "{\"view\": \"analyzing\", \"file\": {\"id\": \"" + id + "\", \"name\": \"DAW capture.wav\", "
                         "\"source\": \"capture\", \"seconds\": 10.5, \"sampleRate\": 48000.0, \"channels\": 2, "
                         "\"limitReached\": false, \"interrupted\": false, \"mime\": \"audio/wav\"}}");

    // Taken back after an interrupted analysis, the file stays interrupted
    // for a page lost again before it is analysed.
    held = juce::JSON::parse (R"({"view": "file", "file": {"id": ")" + id + R"(", "name": "Take 3.wav", "source": "file", "interrupted": true}})");
    call ("kestrune_holdPage", { held });
    EXPECT_EQ (inHand(), "{\"view\": \"file\", \"file\": {\"id\": \"" + id + "\", \"name\": \"Take 3.wav\", "
                         "\"source\": \"file\", \"seconds\": 0.0, \"sampleRate\": 0.0, \"channels\": 0, "
                         "\"limitReached\": false, \"interrupted\": true, \"mime\": \"audio/wav\"}}");

    call ("kestrune_saveResult", { "{\"id\":\"r\"}", "DAW capture.wav", id });
    EXPECT_EQ (inHand(), "{\"view\": \"report\"}");

    call ("kestrune_holdPage", { juce::JSON::parse (R"({"view": "ready"})") });
    EXPECT_EQ (inHand(), "{\"view\": \"ready\"}");

    // What the page may not hold: a file without an id, an unknown view.
    call ("kestrune_holdPage", { juce::JSON::parse (R"({"view": "file", "file": {"name": "a.wav"}})") });
    call ("kestrune_holdPage", { juce::JSON::parse (R"({"view": "elsewhere"})") });
    EXPECT_EQ (inHand(), "{\"view\": \"ready\"}");

    // A file the cache no longer serves is not given back.
    call ("kestrune_holdPage", { juce::JSON::parse (R"({"view": "file", "file": {"id": "0123456789abcdef0123456789abcdef"}})") });
    EXPECT_TRUE (pageLoadedAgain().isVoid());
    EXPECT_TRUE (home.log().contains ("page in hand not available (id=0123456789abcdef0123456789abcdef)"));

    call ("kestrune_holdPage", { juce::JSON::parse (R"({"view": "ready"})") });
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    processor->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_TRUE (pageLoadedAgain().isVoid());
}

// Master Now opens the site of the service the plug-in uses: its own site
// setting first, else the service's address, else the build's (empty here:
// the page keeps its placeholder).
TEST (PluginConfig, TheSiteIsTheSiteSettingElseTheServicesAddress)
{
    struct Case { const char* site; const char* service; const char* expected; };
    const Case cases[] =
    {
        { nullptr, nullptr, "http://127.0.0.1:8765" },   // the built-in service's site
        { nullptr, "http://127.0.0.1:8765/", "http://127.0.0.1:8765" },
        { "https://www.example.org//", "http://127.0.0.1:8765", "https://www.example.org" },
        { "  ", "http://127.0.0.1:8765", "http://127.0.0.1:8765" },
        { "", "", "" },
        // A user and password of the service's stay with its requests; the
        // site opened in the browser and shown on the page has none.
        { nullptr, "http://u:pw@127.0.0.1:9/", "http://127.0.0.1:9" },
        { "https://ada:secret@www.example.org/site", "http://127.0.0.1:8765", "https://www.example.org/site" },
        { "ada:secret@www.example.org", "http://127.0.0.1:8765", "www.example.org" },
        { "https://www.example.org/to/a@b", nullptr, "https://www.example.org/to/a@b" },
    };

    for (const auto& c : cases)
    {
        test::TempHome home;
        for (const auto& [variable, value] : { std::pair { "KESTRUNE_PLUGIN_SITE_BASE", c.site }, std::pair { "KESTRUNE_PLUGIN_API_BASE", c.service } })
        {
            home.remember (variable, value != nullptr ? value : "");
            if (value == nullptr)
                unsetenv (variable);
        }
        EXPECT_EQ (plugin::siteBaseAddress(), c.expected) << (c.site ? c.site : "(unset)") << " " << (c.service ? c.service : "(unset)");
    }
}

TEST_F (BridgeTest, UnfinishedImportIsNotServedUntilItEnds)
{
    const auto id = call ("kestrune_importBegin", { "x.wav", 4, "audio/x-wav" })["id"].toString();
    ASSERT_TRUE (id.isNotEmpty());
    EXPECT_FALSE (bridge->provideResource ("import/" + id).has_value());
    EXPECT_EQ (json (call ("kestrune_upload", { id })), "{\"status\": 0, \"error\": \"The file is not ready yet\"}");

    call ("kestrune_importChunk", { id, "AAECAw==" });
    EXPECT_EQ (json (call ("kestrune_importEnd", { id })), "{\"ok\": true}");
    const auto r = bridge->provideResource ("import/" + id);
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (r->mimeType, "audio/x-wav");
    EXPECT_EQ (r->file.getSize(), 4);
}

TEST (Resources, MimeTable)
{
    const std::pair<const char*, const char*> cases[] =
    {
        { "html", "text/html" }, { "CSS", "text/css" }, { "js", "text/javascript" }, { "mjs", "text/javascript" },
        { "json", "application/json" }, { "svg", "image/svg+xml" }, { "png", "image/png" }, { "ico", "image/x-icon" },
        { "wav", "audio/wav" }, { "flac", "audio/flac" }, { "mp3", "audio/mpeg" }, { "woff2", "font/woff2" },
        { "woff", "font/woff" }, { "txt", "text/plain" }, { "map", "application/json" }, { "exe", "application/octet-stream" },
        { "", "application/octet-stream" },
    };

    for (const auto& [ext, mime] : cases)
        EXPECT_EQ (WebBridge::mimeTypeForExtension (ext), mime) << ext;

    EXPECT_EQ (WebBridge::numStoredFiles(), 18);
}

TEST_F (BridgeTest, HostStateCallsOnAnotherThreadWhileThePageSavesResults)
{
    std::atomic<bool> run { true };
    std::atomic<int> blobs { 0 }, bad { 0 };

    std::thread host ([&]
    {
        while (run.load())
        {
            juce::MemoryBlock block;
            processor->getStateInformation (block);
            const auto tree = juce::ValueTree::readFromData (block.getData(), block.getSize());
            bad += tree.hasType ("KestruneState") ? 0 : 1;
            processor->setStateInformation (block.getData(), (int) block.getSize());
            ++blobs;
        }
    });

    for (int i = 0; i < 300; ++i)
        call ("kestrune_saveResult", { "{\"n\":" + juce::String (i) + "}", "Track " + juce::String (i), "" });

    while (blobs.load() < 50)
        juce::Thread::yield();

    run = false;
    host.join();
    EXPECT_EQ (bad.load(), 0);
    processor->withState ([] (juce::ValueTree& t) { EXPECT_TRUE (getLastResult (t).startsWith ("{\"n\":")); });
}

TEST_F (BridgeTest, ASecondPickAnswersTheFirstAsDismissed)
{
    const auto& pick = options.getNativeFunctions().at (juce::Identifier ("kestrune_pickFile"));
    std::vector<juce::String> answers;

    pick ({}, [&] (juce::var v) { answers.push_back (json (v)); });
    pick ({}, [&] (juce::var v) { answers.push_back (json (v)); });

    ASSERT_EQ (answers.size(), 1u);
    EXPECT_EQ (answers[0], "{\"cancelled\": true}");
    bridge.reset();   // the editor closes with the chooser open
    // A while in which nothing may happen: no answer from the closed
    // editor's chooser.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_EQ (answers.size(), 1u);
}

//==============================================================================
namespace
{
// A session bus of the test's own (dbus-daemon on a socket in a temporary
// folder) and, on demand, a stand-in file manager on it: a small service that
// owns org.freedesktop.FileManager1 and writes down each address ShowItems is
// given, a line each. Both end with the object.
struct PrivateSessionBus
{
    PrivateSessionBus (test::TempHome& home)
    {
        folder.createDirectory();
        const auto socket = folder.getChildFile ("bus");
        home.remember ("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.getFullPathName());
        // No service folders: a file manager installed on the machine is never started on this bus.
        const auto config = folder.getChildFile ("session.conf");
        config.replaceWithText ("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:path=" + socket.getFullPathName() + "</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        daemon.start (juce::StringArray { "dbus-daemon", "--config-file=" + config.getFullPathName(), "--nofork", "--nopidfile" }, 0);
        while (! socket.exists() && test::TestClock::now() < test::waitDeadline())
            juce::Thread::sleep (10);
    }

    ~PrivateSessionBus()
    {
        stopFileManager();
        daemon.kill();
        daemon.waitForProcessToFinish (test::msLeftToWait());
        // With the daemon killed, its socket is still in the folder.
        test::removeTestFolder (folder);
    }

    bool startFileManager()
    {
        const auto script = folder.getChildFile ("file-manager.py");
        script.replaceWithText (R"(import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib, Gio
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class FileManager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='')
    def ShowItems(self, uris, startup_id):
        # Each address, and the path it names as file managers read it (GIO).
        with open(sys.argv[1], 'a') as f:
            f.write(''.join(u + '\n' + Gio.File.new_for_uri(u).get_path() + '\n' for u in uris))
name = dbus.service.BusName('org.freedesktop.FileManager1', bus)
FileManager(bus, '/org/freedesktop/FileManager1')
open(sys.argv[2], 'w').close()
GLib.MainLoop().run()
)");
        const auto ready = folder.getChildFile ("file-manager.ready");
        // Debian's own Python: the one its python3-dbus and python3-gi are for.
        if (! fileManager.start (juce::StringArray { "/usr/bin/python3", script.getFullPathName(),
                                                     shown.getFullPathName(), ready.getFullPathName() }, 0))
            return false;
        return test::waitUntil ([&] { return ready.exists(); });
    }

    void stopFileManager()
    {
        if (fileManager.isRunning())
        {
            fileManager.kill();
            fileManager.waitForProcessToFinish (test::msLeftToWait());
        }
    }

    // The addresses the stand-in was asked to show, or the paths it read
    // them as: whole lines only.
    juce::StringArray shownItems (bool paths = false) const
    {
        const auto text = shown.loadFileAsString();
        auto lines = juce::StringArray::fromLines (text.substring (0, text.lastIndexOf ("\n") + 1));
        lines.removeEmptyStrings();
        juce::StringArray out;
        for (int i = paths ? 1 : 0; i < lines.size(); i += 2)
            out.add (lines[i]);
        return out;
    }

    juce::TemporaryFile holder;
    const juce::File folder = holder.getFile();
    const juce::File shown = folder.getChildFile ("shown.txt");
    juce::ChildProcess daemon, fileManager;
};

juce::File writeTake (const juce::File& cache, const juce::String& id)
{
    cache.createDirectory();
    const auto file = cache.getChildFile (id + ".wav");
    file.replaceWithText ("RIFF take " + id);
    return file;
}
} // namespace

// "Master Now" shows the analysed file as a person knows it: a take (named by
// its id in the cache) under the name the page gives it, in a folder that says
// what it holds, selected by the file manager on the session bus; a picked
// file where it lies; with no file manager, the folder opens instead.
TEST_F (BridgeTest, RevealShowsTheFileUnderItsNameSelectedWhereTheDesktopCan)
{
    PrivateSessionBus bus (home);
    ASSERT_TRUE (bus.startFileManager());
    test::OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());

    const auto named = home.cacheFolder().getSiblingFile ("Analysed mixes");
    const auto take = writeTake (home.cacheFolder(), "6566d33a6566d33a6566d33a6566d33a");
    const auto id = processor->importStore.registerCaptured (take, "DAW capture 2026-12-15 23.58.40.wav", "audio/wav");
    const auto hostile = processor->importStore.registerCaptured (writeTake (home.cacheFolder(), "0123456789abcdef0123456789abcdef"),
                                                                 "../../.hidden/take", "audio/wav");
    // A page-given name whose escapes would lead out of the folder, were they read as escapes.
    const auto escaping = processor->importStore.registerCaptured (writeTake (home.cacheFolder(), "00112233445566778899aabbccddeeff"),
                                                                  "x%2F..%2F..%2Fy", "audio/wav");
    const auto song = home.root.getChildFile ("Music/My song.wav");
    song.getParentDirectory().createDirectory();
    song.replaceWithText ("RIFF song");
    const auto picked = processor->importStore.registerExisting (song);

    struct Case { juce::String id; juce::File expected; };
    const Case cases[] {
        { id, named.getChildFile ("DAW capture 2026-12-15 23.58.40.wav") },
        { id, named.getChildFile ("DAW capture 2026-12-15 23.58.40.wav") },   // shown again: the same file
        { hostile, named.getChildFile ("hiddentake.wav") },                    // a plain name in the folder, not hidden
        { escaping, named.getChildFile ("x%2F..%2F..%2Fy.wav") },              // the very file, not one two folders up
        { picked, song },
    };

    juce::StringArray expected, expectedPaths;
    for (const auto& c : cases)
    {
        expectedPaths.add (c.expected.getFullPathName());
        const auto answer = call ("kestrune_revealImport", { c.id });
        EXPECT_EQ (answer["ok"], juce::var (true));
        EXPECT_EQ (answer["path"].toString(), c.expected.getFullPathName());
        expected.add (kestrune::fileAddressFor (c.expected));
        const auto said = "reveal shown in file manager: " + c.expected.getFullPathName();
        const auto before = test::countOf (home.log(), said);
        ASSERT_TRUE (test::waitUntil ([&] { return test::countOf (home.log(), said) > before; })) << home.log();
    }
    EXPECT_EQ (bus.shownItems().joinIntoString ("\n"), expected.joinIntoString ("\n"));
    EXPECT_EQ (bus.shownItems (true).joinIntoString ("\n"), expectedPaths.joinIntoString ("\n"));
    EXPECT_EQ (named.findChildFiles (juce::File::findFilesAndDirectories, false).size(), 3);
    // The name is the cache's file itself, not a copy of it.
    EXPECT_EQ (named.getChildFile ("DAW capture 2026-12-15 23.58.40.wav").loadFileAsString(), take.loadFileAsString());
    EXPECT_EQ (named.getChildFile ("DAW capture 2026-12-15 23.58.40.wav").getFileIdentifier(), take.getFileIdentifier());

    // Without a file manager on the bus, the folder opens; a name whose cache
    // file is gone is not left behind.
    bus.stopFileManager();
    ASSERT_TRUE (take.deleteFile());
    const auto other = processor->importStore.registerCaptured (writeTake (home.cacheFolder(), "fedcba9876543210fedcba9876543210"),
                                                               "DAW capture 2026-12-16 00.10.00.wav", "audio/wav");
    EXPECT_EQ (call ("kestrune_revealImport", { other })["ok"], juce::var (true));
    ASSERT_TRUE (test::waitUntil ([&] { return opener.opened().size() == 1; }));
    EXPECT_EQ (opener.opened()[0], kestrune::fileAddressFor (named));
    EXPECT_FALSE (named.getChildFile ("DAW capture 2026-12-15 23.58.40.wav").exists());
    EXPECT_TRUE (named.getChildFile ("DAW capture 2026-12-16 00.10.00.wav").existsAsFile());
    EXPECT_TRUE (home.log().contains ("reveal opened folder: " + named.getFullPathName())) << home.log();
}

//==============================================================================
namespace
{
// What a file holds, or what a symbolic link points to: whether it is still
// what was put there.
juce::String fingerprint (const juce::File& f)
{
    if (f.isSymbolicLink())
        return "-> " + f.getLinkedTarget().getFullPathName();
    if (f.isDirectory())
        return "folder of " + juce::String (f.getNumberOfChildFiles (juce::File::findFilesAndDirectories));
    return f.loadFileAsString();
}

juce::String namesIn (const juce::Array<juce::File>& files)
{
    juce::StringArray names;
    for (const auto& f : files)
        names.add (f.getFileName());
    return names.joinIntoString (" | ");
}

juce::File writeText (const juce::File& f, const juce::String& text)
{
    f.getParentDirectory().createDirectory();
    f.replaceWithText (text);
    return f;
}
} // namespace

// "Master Now" cleans its folder of names whose cached file has gone, and of
// nothing else: people put their own files there, copy takes into it under
// the names the plug-in uses, and save over its names with their editors.
TEST_F (BridgeTest, MasterNowRemovesOnlyTheNamesItMadeWhoseCachedFileIsGone)
{
    test::OpenerOnPath opener;   // no file manager on the bus: each press opens the folder
    ASSERT_TRUE (opener.recordAddresses());

    const auto named = home.cacheFolder().getSiblingFile ("Analysed mixes");
    const auto cache = home.cacheFolder();
    auto take = [&] (const char* id, const char* name)
    {
        return std::pair { writeTake (cache, id), processor->importStore.registerCaptured (cache.getChildFile (juce::String (id) + ".wav"), name, "audio/wav") };
    };
    const auto [fileA, a] = take ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "DAW capture A.wav");
    const auto [fileB, b] = take ("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "DAW capture B.wav");
    const auto [fileC, c] = take ("cccccccccccccccccccccccccccccccc", "DAW capture C.wav");
    const auto [fileD, d] = take ("dddddddddddddddddddddddddddddddd", "Take D.wav");
    const auto [fileE, e] = take ("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "DAW capture E.wav");

    // A person's own things, there before any press.
    writeText (named.getChildFile ("my own mix.wav"), "RIFF a person's own mix");
    writeText (named.getChildFile ("notes.txt"), "remember the bass");
    writeText (named.getChildFile ("DAW capture C.wav"), fileC.loadFileAsString());   // a single-link copy under the plug-in's name
    writeText (named.getChildFile ("Stems/kick.wav"), "RIFF kick");
    ASSERT_TRUE (home.root.getChildFile ("nowhere.wav").createSymbolicLink (named.getChildFile ("old link.wav"), true));

    auto press = [&] (const juce::String& id)
    {
        const auto answer = call ("kestrune_revealImport", { id });
        EXPECT_EQ (answer["ok"], juce::var (true));
        return juce::File (answer["path"].toString());
    };

    EXPECT_EQ (press (a), named.getChildFile ("DAW capture A.wav"));
    EXPECT_EQ (press (b), named.getChildFile ("DAW capture B.wav"));
    EXPECT_EQ (press (c), named.getChildFile ("DAW capture C (2).wav"));   // the copy keeps its name
    EXPECT_EQ (press (d), named.getChildFile ("Take D.wav"));

    // An editor saves over "Take D.wav" by writing a new file and renaming it
    // (a new file, one link); a person deletes "DAW capture B.wav" and copies
    // the take back under that name.
    const auto saved = writeText (named.getChildFile (".Take D.wav.tmp"), "RIFF edited in an audio editor");
    ASSERT_TRUE (saved.moveFileTo (named.getChildFile ("Take D.wav")));
    ASSERT_TRUE (named.getChildFile ("DAW capture B.wav").deleteFile());
    writeText (named.getChildFile ("DAW capture B.wav"), fileB.loadFileAsString());

    // The cache lets go of every take but the last.
    for (const auto& f : { fileA, fileB, fileC, fileD })
        ASSERT_TRUE (f.deleteFile());

    struct Row { const char* name; bool stays; };
    const Row rows[] {
        { "my own mix.wav", true },
        { "notes.txt", true },
        { "DAW capture C.wav", true },        // the person's copy under the plug-in's own name
        { "Stems", true },
        { "old link.wav", true },             // a person's link to nothing
        { "Take D.wav", true },               // made, then saved over by an editor
        { "DAW capture B.wav", true },        // made, deleted, a copy put in its place
        { "DAW capture A.wav", false },       // made, cache file gone
        { "DAW capture C (2).wav", false },   // made, cache file gone
    };

    std::map<juce::String, juce::String> before;
    for (const auto& row : rows)
        if (row.stays)
            before[row.name] = fingerprint (named.getChildFile (row.name));

    for (int n = 0; n < 4; ++n)
        EXPECT_EQ (press (e), named.getChildFile ("DAW capture E.wav"));

    for (const auto& row : rows)
    {
        const auto f = named.getChildFile (row.name);
        const bool there = f.exists() || f.isSymbolicLink();
        EXPECT_EQ (there, row.stays) << row.name;
        if (row.stays)
            EXPECT_EQ (fingerprint (f), before[row.name]) << row.name;
    }
    EXPECT_EQ (named.getChildFile ("Stems/kick.wav").loadFileAsString(), "RIFF kick");
    EXPECT_EQ (named.getChildFile ("DAW capture E.wav").getFileIdentifier(), fileE.getFileIdentifier());

    // What went is said, once each; what stayed is not said to have gone.
    const auto log = home.log();
    for (const auto& row : rows)
    {
        const auto said = "analysed mixes: removed " + juce::String::fromUTF8 ("\u201c") + row.name + juce::String::fromUTF8 ("\u201d");
        EXPECT_EQ (test::countOf (log, said), row.stays ? 0 : 1) << row.name << "\n" << log;
    }
    EXPECT_EQ (named.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no).size(), 8)
        << namesIn (named.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no));   // the seven kept and E
    // Only E's record is left: the others went with their names or stopped being the plug-in's.
    EXPECT_EQ (cache.getSiblingFile ("made-names").findChildFiles (juce::File::findFiles, false, "*.made").size(), 1);
}

// A folder that is a symbolic link leads into someone else's folder: nothing
// is cleaned there and nothing made there; the take is shown where the cache
// keeps it.
TEST_F (BridgeTest, MasterNowNeitherCleansNorWritesThroughAFolderThatIsASymbolicLink)
{
    test::OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());

    const auto elsewhere = home.root.getChildFile ("Music/Mixes");
    writeText (elsewhere.getChildFile ("single link.wav"), "RIFF mine");
    ASSERT_TRUE (home.root.getChildFile ("gone.wav").createSymbolicLink (elsewhere.getChildFile ("dangling.wav"), true));
    home.cacheFolder().getParentDirectory().createDirectory();
    const auto named = home.cacheFolder().getSiblingFile ("Analysed mixes");
    ASSERT_TRUE (elsewhere.createSymbolicLink (named, true));

    const auto takeFile = writeTake (home.cacheFolder(), "abcdefabcdefabcdefabcdefabcdefab");
    const auto id = processor->importStore.registerCaptured (takeFile, "DAW capture.wav", "audio/wav");

    for (int n = 0; n < 2; ++n)
    {
        const auto answer = call ("kestrune_revealImport", { id });
        EXPECT_EQ (answer["ok"], juce::var (true));
        EXPECT_EQ (answer["path"].toString(), takeFile.getFullPathName());
    }

    const auto there = elsewhere.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no);
    EXPECT_EQ (there.size(), 2) << namesIn (there);
    EXPECT_EQ (elsewhere.getChildFile ("single link.wav").loadFileAsString(), "RIFF mine");
    EXPECT_TRUE (elsewhere.getChildFile ("dangling.wav").isSymbolicLink());
    EXPECT_TRUE (home.log().contains ("is a symbolic link; showing the cached file itself")) << home.log();
}

// A project opened again after the cache let its takes go (the cache keeps a
// file two weeks): a report whose take Master Now showed under a name comes
// back with its audio from that name, which the cache takes back, on every
// later opening too. A name that is no longer the file made (a person's copy
// in its place, the file saved over) is never used, and neither is a file
// the plug-in never made: those reports come back without their audio.
TEST_F (BridgeTest, AReportWhoseCachedTakeIsGoneComesBackFromTheNameMadeForIt)
{
    test::OpenerOnPath opener;   // no file manager on the bus: a press opens the folder
    ASSERT_TRUE (opener.recordAddresses());

    const auto cache = home.cacheFolder();
    const auto named = cache.getSiblingFile ("Analysed mixes");
    const auto longAgo = juce::Time::getCurrentTime() - juce::RelativeTime::days (20);

    struct Take
    {
        juce::String id, name, bytes;
        juce::File cached, shown;
        juce::MemoryBlock project;
    };

    // A take analysed, shown by Master Now (or not), its report saved in the project.
    auto analysed = [&] (const char* id, const char* name, bool shownByMasterNow)
    {
        Take t { id, name, "RIFF take " + juce::String (name) + juce::String::repeatedString ("~", 300) };
        t.cached = writeText (cache.getChildFile (t.id + ".wav"), t.bytes);
        EXPECT_TRUE (t.cached.setLastModificationTime (longAgo));
        EXPECT_EQ (processor->importStore.registerCaptured (t.cached, t.name, "audio/wav"), t.id);

        if (shownByMasterNow)
        {
            t.shown = juce::File (call ("kestrune_revealImport", { t.id })["path"].toString());
            EXPECT_EQ (t.shown, named.getChildFile (t.name));
        }

        call ("kestrune_saveResult", { "{\"score\":1}", t.name, t.id });
        processor->getStateInformation (t.project);
        return t;
    };

    const Take kept = analysed ("11111111111111111111111111111111", "Kept.wav", true);
    const Take copied = analysed ("22222222222222222222222222222222", "Copied over.wav", true);
    const Take edited = analysed ("33333333333333333333333333333333", "Edited.wav", true);
    const Take unshown = analysed ("44444444444444444444444444444444", "Never shown.wav", false);

    // A person deletes one name and copies the take back under it; saves
    // over another in place once the cache has let it go (before, the cache
    // file was the same file, saved over with it).
    ASSERT_TRUE (copied.shown.deleteFile());
    writeText (copied.shown, copied.bytes);
    ASSERT_TRUE (edited.cached.deleteFile());
    ASSERT_TRUE (edited.shown.appendText ("edited"));

    struct Opened { bool available = false; juce::String served; };

    // The project opened again in a new instance: its processor starts by
    // cleaning the cache (the takes are past its age), then the editor's page
    // is given the report's audio, served as the page asks for it.
    auto reopen = [&] (const Take& t)
    {
        Opened o;
        KestruneAudioProcessor reopened;
        EXPECT_FALSE (t.cached.exists()) << t.name;
        reopened.setStateInformation (t.project.getData(), (int) t.project.getSize());
        WebBridge page (reopened);
        const auto options = page.buildOptions();

        for (const auto& [key, value] : options.getInitialisationData())
        {
            if (key != "kestruneLastImport")
                continue;

            o.available = (bool) value["available"];

            if (o.available)
            {
                EXPECT_EQ (value["id"].toString(), t.id);
                EXPECT_EQ (value["name"].toString(), t.name);

                if (const auto served = page.provideResource ("/import/" + t.id + "?t=1"))
                    o.served = served->file.loadFileAsString();
            }
        }

        return o;
    };

    struct Row { const Take& take; bool comesBack; };
    const Row rows[] { { kept, true }, { copied, false }, { edited, false }, { unshown, false } };

    std::map<juce::String, juce::String> before;
    for (const auto& f : named.findChildFiles (juce::File::findFiles, false))
        before[f.getFileName()] = f.loadFileAsString();

    for (int opening = 1; opening <= 2; ++opening)
    {
        for (const auto& row : rows)
        {
            const auto o = reopen (row.take);
            EXPECT_EQ (o.available, row.comesBack) << row.take.name << " opening " << opening << "\n" << home.log();
            EXPECT_EQ (o.served, row.comesBack ? row.take.bytes : juce::String()) << row.take.name;
            // Taken back as the very file the name holds, nothing copied; else nothing made in the cache.
            EXPECT_EQ (row.take.cached.existsAsFile(), row.comesBack) << row.take.name;
            if (row.comesBack)
                EXPECT_EQ (row.take.cached.getFileIdentifier(), row.take.shown.getFileIdentifier());
        }

        // Master Now shows the report's take under the same name again.
        KestruneAudioProcessor reopened;
        reopened.setStateInformation (kept.project.getData(), (int) kept.project.getSize());
        WebBridge page (reopened);
        auto options2 = page.buildOptions();
        const auto& reveal = options2.getNativeFunctions().at (juce::Identifier ("kestrune_revealImport"));
        juce::var answer;
        reveal ({ kept.id }, [&] (juce::var v) { answer = v; });
        EXPECT_EQ (answer["path"].toString(), kept.shown.getFullPathName());
    }

    // Every name in the folder is as it was: the person's files untouched, none removed.
    std::map<juce::String, juce::String> after;
    for (const auto& f : named.findChildFiles (juce::File::findFiles, false))
        after[f.getFileName()] = f.loadFileAsString();
    EXPECT_EQ (after, before);

    const auto log = home.log();
    // Each of the four openings of its project found the take gone from the cache again.
    EXPECT_EQ (test::countOf (log, "analysed mixes: 11111111111111111111111111111111.wav was gone from the cache; put back from "), 4) << log;
    EXPECT_EQ (test::countOf (log, "analysed mixes: removed "), 0) << log;
    EXPECT_TRUE (log.contains ("last import not available (id=44444444444444444444444444444444")) << log;
}

// Where the disk has no hard links between the cache and the folder, the
// name is a symbolic link: it goes when the cached file goes, while a
// person's own link to the same place stays.
TEST_F (BridgeTest, ASymbolicLinkItMadeGoesWithItsCachedFileAPersonsStays)
{
    const juce::File shm ("/dev/shm");
    struct stat a {}, b {};
    if (::stat (shm.getFullPathName().toRawUTF8(), &a) != 0 || ::stat (home.root.getFullPathName().toRawUTF8(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to keep a cache on (/dev/shm)";

    const auto cacheElsewhere = shm.getChildFile ("kestrune-test-" + juce::Uuid().toString());
    ASSERT_TRUE (cacheElsewhere.createDirectory());
    const auto cached = writeText (cacheElsewhere.getChildFile ("0123456789abcdef0123456789abcdef.wav"), "RIFF take");
    const auto other = writeText (cacheElsewhere.getChildFile ("fedcba9876543210fedcba9876543210.wav"), "RIFF other");
    const auto folder = home.root.getChildFile ("Analysed mixes");
    const auto records = home.root.getChildFile ("made-names");

    const auto shown = namedViewOf (cached, "Take.wav", folder, records);
    EXPECT_EQ (shown, folder.getChildFile ("Take.wav"));
    EXPECT_TRUE (shown.isSymbolicLink());
    ASSERT_TRUE (cached.createSymbolicLink (folder.getChildFile ("My link.wav"), true));

    ASSERT_TRUE (cached.deleteFile());
    EXPECT_EQ (namedViewOf (other, "Other.wav", folder, records), folder.getChildFile ("Other.wav"));
    EXPECT_FALSE (folder.getChildFile ("Take.wav").isSymbolicLink());
    EXPECT_TRUE (folder.getChildFile ("My link.wav").isSymbolicLink());
    test::removeTestFolder (cacheElsewhere);
}

// Several instances (and hosts) make names at once: every name made is
// recorded, so every one goes once its cached file is gone.
TEST_F (BridgeTest, NamesMadeAtOnceByManyInstancesAreAllRecorded)
{
    const auto cache = home.cacheFolder();
    const auto folder = cache.getSiblingFile ("Analysed mixes");
    const auto records = cache.getSiblingFile ("made-names");
    constexpr int makers = 8, each = 6;

    std::vector<std::thread> threads;
    std::vector<juce::File> files[makers];
    for (int t = 0; t < makers; ++t)
        for (int i = 0; i < each; ++i)
            files[t].push_back (writeTake (cache, juce::String::toHexString (t * 100 + i).paddedLeft ('0', 32)));

    std::atomic<int> shownUnderAName { 0 };
    for (int t = 0; t < makers; ++t)
        threads.emplace_back ([&, t]
        {
            for (int i = 0; i < each; ++i)
            {
                // All makers' first takes want the same name.
                const auto name = i == 0 ? juce::String ("Same.wav") : "Mix " + juce::String (t) + "-" + juce::String (i) + ".wav";
                shownUnderAName += namedViewOf (files[t][(size_t) i], name, folder, records).getParentDirectory() == folder ? 1 : 0;
            }
        });
    for (auto& th : threads)
        th.join();

    EXPECT_EQ (shownUnderAName.load(), makers * each);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), makers * each);
    EXPECT_EQ (records.findChildFiles (juce::File::findFiles, false, "*.made").size(), makers * each);
    EXPECT_EQ (records.findChildFiles (juce::File::findFiles, false, "*.partial-*").size(), 0);

    for (const auto& list : files)
        for (const auto& f : list)
            ASSERT_TRUE (f.deleteFile());

    const auto last = writeTake (cache, "99999999999999999999999999999999");
    EXPECT_EQ (namedViewOf (last, "Last.wav", folder, records), folder.getChildFile ("Last.wav"));
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 1);
    EXPECT_EQ (test::countOf (home.log(), "analysed mixes: removed "), makers * each);
}
