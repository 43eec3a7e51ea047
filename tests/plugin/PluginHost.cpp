// kestrune-plugin-host: loads the built VST3 bundle the way a DAW does and runs
// one scenario against it. Exit code 0 means the scenario passed; every check
// prints one line, failures start with "FAIL".
//
//   kestrune-plugin-host <bundle> identity
//   kestrune-plugin-host <bundle> audio
//   kestrune-plugin-host <bundle> editor [--cycles N] [--open-ms M] [--after-ms K] [--until-loaded 1 [--until-shown 1]] [--resize-every-ms R]
//   kestrune-plugin-host <bundle> page --shots DIR --state FILE [--restore | --lose-helper-during-upload | --analyses N
//                                                                [--file F]... [--settle-s S] [--lose-helper-on-ready]] [--hold-ms M]
//   kestrune-plugin-host <bundle> picker --shots DIR --file AUDIOFILE
//   kestrune-plugin-host <bundle> picker-held [--sigterm blocked|ignored]
//   kestrune-plugin-host <bundle> loads [--count N]
//   kestrune-plugin-host <bundle> churn [--count N]
//   kestrune-plugin-host <bundle> scale
//   kestrune-plugin-host <bundle> stopped --shots DIR
//   kestrune-plugin-host <bundle> sizes
//
// `loads` loads and unloads the plug-in N times (50 unless told), each time
// with its editor open for a moment, and checks that no descriptor is left
// open by a load.
//
// Each takes --strict-x too: an X error off the host's own connection (the
// plug-in's, above all) then ends the run as it ends a GTK host.
//
// `page` drives the editor's page the way a person does, through X pointer
// events on a window at the screen's top left: it arms a capture with the
// page's own button, plays and stops the transport, starts the analysis and
// waits for the report, taking screenshots of each state; it then saves the
// plug-in's state to FILE. With --restore it instead gives a new instance
// the state from FILE and waits for the reopened editor to show the report.
// With --lose-helper-during-upload it kills the editor's web helper while the
// service holds the take's upload, instead of waiting for the report, and
// checks that the take comes back, its analysis said to be interrupted. With
// --lose-helper-on-ready it goes on from the last report with "Analyze
// another mix" and kills the helper on the ready screen, which must come
// back as the ready screen. With
// --analyses N it goes on from each report with "Analyze another mix" to a
// new take and its report in the same editor, N in all, and prints each one's
// time to its report and the web process's memory after it. With --file the
// n-th analysis takes the n-th file instead of a take (from the first again
// when there are fewer), picked through "Choose a file instead" and the
// system's dialog; --settle-s S then samples the memory once a second for S
// seconds after each report (bench/plugin/plugin-memory-bench.js). With
// --hold-ms M the editor stays open M ms after its last step, for a person to
// use by hand.
// Progress is read from the plug-in's own log, where the page writes its
// state changes.
//
// `sizes` resizes the editor's window from the host to sizes within, below
// and above the editor's limits: the editor keeps to them and its page
// fills it at each size. It does so twice: through JUCE's hosting, which asks
// the view's limits first, and as Ardour does, giving each size to the view's
// onSize unasked; there the editor also asks the host to take its size.
//
// Every wait for a state lasts until the deadline the test hands the host
// (tests/TestDeadline.h), not a fixed time.
//
// `picker` presses the page's "Choose a file instead" the same way: the
// system's dialog must open as a window of the dialog program (not of the
// host); Cancel closes it; so does the host hiding the editor's window; an
// editor closed while it is open leaves no dialog process; a typed name that is not there is said on the page and in the
// log; and a name typed into it reaches the page whole. `picker-held` opens
// the picker and leaves it open until the host is killed; with --sigterm the
// thread that opens it (the message thread) first blocks SIGTERM, or the host
// ignores it, as hosts that leave signals to a thread of their own do.

// JUCE's own X connection, which the strict mode below tells from others.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "../ScreenGrab.h"
#include "../TestDeadline.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "../app/SystemDialog.h"
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <poll.h>
#include <optional>
#include <random>
#include <thread>

// JUCE's own view of its run loop: the descriptors it watches now, the host's
// and, through the run loop the host gives to plug-ins, the plug-in's.
#include <juce_events/native/juce_EventLoopInternal_linux.h>

namespace vst3abi
{
// The VST3 factory's ABI, enough to read its class table. Outside the
// anonymous namespace: there the compiler may conclude that nothing implements
// these interfaces and replace the calls.
struct PFactoryInfo { char vendor[64]; char url[256]; char email[128]; int32_t flags; };
struct PClassInfo { unsigned char cid[16]; int32_t cardinality; char category[32]; char name[64]; };

struct IPluginFactory
{
    virtual int32_t queryInterface (const char*, void**) = 0;
    virtual uint32_t addRef() = 0;
    virtual uint32_t release() = 0;
    virtual int32_t getFactoryInfo (PFactoryInfo*) = 0;
    virtual int32_t countClasses() = 0;
    virtual int32_t getClassInfo (int32_t, PClassInfo*) = 0;
};

} // namespace vst3abi

namespace
{

int failures = 0;

bool check (bool ok, const juce::String& what)
{
    std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;

    if (! ok)
        ++failures;

    return ok;
}

// Runs the message loop until the state is reached; false once the test's
// deadline passes first (tests/TestDeadline.h: the one the test handed to
// this host, shortly before its own; run by hand, five minutes from the
// host's start). A busy machine reaches every state later, not never.
bool waitUntil (const std::function<bool()>& reached, int everyMs = 50)
{
    while (! reached())
    {
        if (kestrune::test::TestClock::now() > kestrune::test::waitDeadline())
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (everyMs);
    }

    return true;
}

// Without a window manager Xvfb lacks some atoms JUCE asks for; outside a
// JUCEApplication nobody ignores the resulting X errors and Xlib would exit.
int ignoreXError (Display*, XErrorEvent*) { return 0; }

// --strict-x: X errors taken as a GTK host (Ardour) takes them. A plug-in's
// JUCE installs no X error handler of its own, so an error on the plug-in's
// X connection reaches the host's handler, and GTK's ends the host at once.
// Here any error that is not on the host's own connection (JUCE's, where a
// bare Xvfb gives it some) ends the run the same way, after saying what it
// was. The host's short connections for screenshots and synthetic input make
// no errors; one there ends the run too.
Display* hostsOwnConnection = nullptr;

int strictXError (Display* display, XErrorEvent* e)
{
    if (display == hostsOwnConnection)
        return 0;

    char error[128] = {}, request[128] = {};
    XGetErrorText (display, e->error_code, error, sizeof (error));
    XGetErrorDatabaseText (display, "XRequest", juce::String (e->request_code).toRawUTF8(), "?", request, sizeof (request));
    std::cout << "FAIL X error on a connection that is not the host's own: " << error
              << " (error_code " << (int) e->error_code << " request_code " << (int) e->request_code << " " << request
              << " minor_code " << (int) e->minor_code << " resource 0x" << std::hex << e->resourceid << std::dec
              << " serial " << e->serial << ")" << std::endl;
    std::_Exit (3);
}

// Installed once the host's JUCE has its connection (a stand-alone JUCE
// program installs its own handler then; this host is none, but a later
// install must not pass unnoticed): the end of the run checks that it is
// still the one in place.
void installStrictXErrors()
{
    hostsOwnConnection = juce::XWindowSystem::getInstance()->getDisplay();
    XSetErrorHandler (strictXError);
    std::cout << "strict X errors: any error off the host's own connection ends the run" << std::endl;
}

void checkStrictXErrorsStayed()
{
    check (XSetErrorHandler (strictXError) == strictXError, "the strict X error handler stayed in place");
}

juce::File binaryIn (const juce::File& bundle)
{
    return bundle.getChildFile ("Contents/x86_64-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

int runIdentity (const juce::File& bundle)
{
    auto* handle = dlopen (binaryIn (bundle).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    check (handle != nullptr, "module opens");

    if (handle == nullptr)
        return 1;

    for (auto* name : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        check (dlsym (handle, name) != nullptr, juce::String ("exports ") + name);

    using EntryFn = bool (*) (void*);
    using ExitFn = bool (*)();
    using FactoryFn = vst3abi::IPluginFactory* (*)();

    auto entry = (EntryFn) dlsym (handle, "ModuleEntry");
    auto exitFn = (ExitFn) dlsym (handle, "ModuleExit");
    auto getFactory = (FactoryFn) dlsym (handle, "GetPluginFactory");

    check (entry != nullptr && entry (handle), "ModuleEntry answers true");
    auto* factory = getFactory != nullptr ? getFactory() : nullptr;
    check (factory != nullptr, "factory");

    if (factory != nullptr)
    {
        vst3abi::PFactoryInfo info {};
        factory->getFactoryInfo (&info);
        std::cout << "factory vendor=" << info.vendor << " url=" << info.url << " email=" << info.email
                  << " flags=" << info.flags << std::endl;

        for (int32_t i = 0; i < factory->countClasses(); ++i)
        {
            vst3abi::PClassInfo c {};
            factory->getClassInfo (i, &c);
            std::cout << "class cid=" << juce::String::toHexString (c.cid, 16, 0).toUpperCase()
                      << " category=" << c.category << " name=" << c.name
                      << " cardinality=" << c.cardinality << std::endl;
        }

        factory->release();
    }

    check (exitFn != nullptr && exitFn(), "ModuleExit answers true");
    dlclose (handle);
    return failures == 0 ? 0 : 1;
}

//==============================================================================
struct HostPlayHead final : juce::AudioPlayHead
{
    std::atomic<bool> playing { false };

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing.load());
        return info;
    }
};

std::unique_ptr<juce::AudioPluginInstance> load (juce::AudioPluginFormatManager& formats, const juce::File& bundle)
{
    juce::OwnedArray<juce::PluginDescription> types;
    juce::VST3PluginFormat scanner;
    scanner.findAllTypesForFile (types, bundle.getFullPathName());
    check (types.size() == 1, "scan finds one plug-in");

    if (types.isEmpty())
        return {};

    const auto& d = *types[0];
    std::cout << "scanned name=" << d.name << " vendor=" << d.manufacturerName << " version=" << d.version
              << " category=" << d.category << " format=" << d.pluginFormatName << std::endl;

    juce::String error;
    auto instance = formats.createPluginInstance (d, 48000.0, 512, error);
    check (instance != nullptr, "instantiates " + error);
    return instance;
}

bool passesThrough (juce::AudioPluginInstance& p, int channels, HostPlayHead& head)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));
    layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));

    if (! p.setBusesLayout (layout))
        return false;

    p.setPlayHead (&head);
    p.prepareToPlay (48000.0, 512);

    std::mt19937 rng (1234u + (unsigned) channels);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    bool same = true;

    for (int block = 0; block < 20; ++block)
    {
        head.playing = block >= 5;
        juce::AudioBuffer<float> buffer (channels, 512), original (channels, 512);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (ch, i, i == 7 ? 1.0e-40f : dist (rng)); // a denormal must survive too

        original.makeCopyOf (buffer);
        juce::MidiBuffer midi;
        p.processBlock (buffer, midi);

        for (int ch = 0; ch < channels; ++ch)
            same = same && std::memcmp (buffer.getReadPointer (ch), original.getReadPointer (ch), sizeof (float) * 512) == 0;
    }

    p.releaseResources();
    return same;
}

juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock chunk;

    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (auto* e = xml->getChildByName ("IComponent"))
            chunk.fromBase64Encoding (e->getAllSubText());

    return chunk;
}

juce::MemoryBlock hostStateFor (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (out.getMemoryBlock().toBase64Encoding());
    juce::MemoryBlock data;
    juce::AudioProcessor::copyXmlToBinary (state, data);
    return data;
}

int runAudio (const juce::File& bundle)
{
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    HostPlayHead head;

    {
        auto p = load (formats, bundle);

        if (p == nullptr)
            return 1;

        check (p->getName() == "Kestrune Analysis", "name " + p->getName());
        check (passesThrough (*p, 2, head), "stereo passes through bit for bit");
        check (passesThrough (*p, 1, head), "mono passes through bit for bit");

        auto refused = [&] (juce::AudioChannelSet in, juce::AudioChannelSet out)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (in);
            layout.outputBuses.add (out);
            return ! p->checkBusesLayoutSupported (layout);
        };

        check (refused (juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo()), "mono in, stereo out refused");
        check (refused (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono()), "stereo in, mono out refused");
        check (refused (juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1()), "5.1 refused");

        // Bypass through the wrapper's own parameter.
        check (passesThrough (*p, 2, head), "stereo again");
        auto* bypass = p->getBypassParameter();
        check (bypass != nullptr, "wrapper has a bypass parameter");

        if (bypass != nullptr)
        {
            bypass->setValueNotifyingHost (1.0f);
            check (passesThrough (*p, 2, head), "bypassed audio passes through");
            bypass->setValueNotifyingHost (0.0f);
        }

        // State: a fresh instance holds only version 1.
        juce::MemoryBlock fresh;
        p->getStateInformation (fresh);
        const auto tree = juce::ValueTree::readFromData (componentState (fresh).getData(), componentState (fresh).getSize());
        check (tree.hasType ("KestruneState") && tree.getNumProperties() == 1 && (int) tree["version"] == 1,
               "fresh state holds version 1 only");

        // A state given to one instance comes back from a new one unchanged.
        juce::ValueTree saved ("KestruneState");
        saved.setProperty ("version", 1, nullptr);
        saved.setProperty ("lastResult", juce::String::fromUTF8 ("{\"lufs\":-9.5,\"note\":\"\xc3\xa9\"}"), nullptr);
        saved.setProperty ("lastTrackName", "Song", nullptr);
        saved.setProperty ("lastImportId", "0123456789abcdef0123456789abcdef", nullptr);
        p->setStateInformation (hostStateFor (saved).getData(), (int) hostStateFor (saved).getSize());

        juce::MemoryBlock first;
        p->getStateInformation (first);
        p.reset();

        auto q = load (formats, bundle);
        q->setStateInformation (first.getData(), (int) first.getSize());
        juce::MemoryBlock second;
        q->getStateInformation (second);
        const auto back = juce::ValueTree::readFromData (componentState (second).getData(), componentState (second).getSize());
        check (back.isEquivalentTo (saved), "state restores in a new instance");
    }

    return failures == 0 ? 0 : 1;
}

//==============================================================================
struct EditorWindow final : juce::DocumentWindow
{
    EditorWindow() : juce::DocumentWindow ("Kestrune Analysis", juce::Colours::black, 0, true) {}
};

// How many times the plug-in's log says its page finished loading.
// What an editor stays open for with --until-loaded 1: its page loaded, or
// with --until-shown 1, its page shown with its size said.
static const char* pageLoadedLine = "page finished loading: juce://juce.backend/analyze";

static int pageLoadsLogged()
{
    const auto log = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                         .getChildFile ("Library/Logs/Kestrune/spike.log").loadFileAsString();
    int n = 0;
    for (int at = log.indexOf (pageLoadedLine); at >= 0; at = log.indexOf (at + 1, pageLoadedLine))
        ++n;
    return n;
}

// With --resize-every-ms the host resizes the editor now and then while it is
// open, as a person dragging its corner does: larger, below the editor's
// limits, and back.
struct Resizer final : juce::Timer
{
    Resizer (juce::Component& e, int everyMs) : editor (e)
    {
        if (everyMs > 0)
            startTimer (everyMs);
    }

    ~Resizer() override { stopTimer(); }

    void timerCallback() override
    {
        static constexpr int sizes[][2] { { 1100, 900 }, { 700, 600 }, { 1400, 1000 }, { 860, 760 } };
        const auto& size = sizes[next++ % std::size (sizes)];
        editor.setSize (size[0], size[1]);
    }

    juce::Component& editor;
    size_t next = 0;
};

int runEditor (const juce::File& bundle, int cycles, int openMs, int afterMs, bool untilLoaded, int resizeEveryMs)
{
    {
        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());
        auto p = load (formats, bundle);

        if (p == nullptr)
            return 1;

        HostPlayHead head;
        p->setPlayHead (&head);
        p->prepareToPlay (48000.0, 512);

        // A real audio thread runs the plug-in for the whole time.
        std::atomic<bool> run { true };
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;

            for (int i = 0; run.load(); ++i)
            {
                head.playing = (i / 200) % 2 == 1;
                buffer.clear();
                buffer.setSample (0, 0, 0.25f);
                p->processBlock (buffer, midi);
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        });

        for (int c = 0; c < cycles; ++c)
        {
            std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());
            check (editor != nullptr, "editor " + juce::String (c + 1) + " created");

            if (editor == nullptr)
                break;

            auto window = std::make_unique<EditorWindow>();
            window->setContentNonOwned (editor.get(), true);
            window->setVisible (true);
            const auto loadsBefore = untilLoaded ? pageLoadsLogged() : 0;
            Resizer resizer (*editor, resizeEveryMs);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (openMs);

            // Optionally stay open until this editor's page has loaded: a busy
            // machine takes longer, and closing earlier proves nothing.
            if (untilLoaded)
                check (waitUntil ([&] { return pageLoadsLogged() > loadsBefore; }),
                       "editor " + juce::String (c + 1) + "'s page loaded before it closed");

            resizer.stopTimer();
            window->clearContentComponent();
            window.reset();
            editor.reset();
            // The loop runs on a while between editors, as a host's does: what
            // the closed one left posted runs (and would crash) here.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        }

        run = false;
        audio.join();
        p->releaseResources();
        p.reset();
        std::cout << "instance deleted" << std::endl;
    }

    // The format manager is gone: the module is unloaded. Keep the process
    // alive with a running message loop to catch late crashes.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (afterMs);
    std::cout << "still running " << afterMs << " ms after unload" << std::endl;
    return failures == 0 ? 0 : 1;
}


//==============================================================================
// Descriptors this process holds open now.
int openDescriptors()
{
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
}

// Loads and unloads the plug-in `count` times, as a host does that scans it
// or opens one project after another, each time with its editor open for a
// moment (which starts its web helper), and checks that the process holds
// no more descriptors after the last unload than after the first.
int runLoads (const juce::File& bundle, int count)
{
    int afterFirst = -1, afterLast = -1;

    for (int i = 0; i < count; ++i)
    {
        {
            juce::AudioPluginFormatManager formats;
            formats.addFormat (new juce::VST3PluginFormat());
            auto p = load (formats, bundle);

            if (p == nullptr)
                return 1;

            std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());

            if (editor == nullptr)
            {
                check (false, "editor " + juce::String (i + 1) + " created");
                return 1;
            }

            auto window = std::make_unique<EditorWindow>();
            window->setContentNonOwned (editor.get(), true);
            window->setVisible (true);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
            window->clearContentComponent();
            window.reset();
            editor.reset();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
            p.reset();
        }

        // The format manager is gone: the module is unloaded.
        afterLast = openDescriptors();
        afterFirst = i == 0 ? afterLast : afterFirst;
        std::cout << "unloaded " << (i + 1) << ", descriptors open: " << afterLast << std::endl;
    }

    check (afterLast == afterFirst, juce::String (count) + " loads leave as many descriptors open as the first: "
                                        + juce::String (afterLast) + " after the last, " + juce::String (afterFirst) + " after the first");
    return failures == 0 ? 0 : 1;
}

//==============================================================================
// Where the page's controls are in an 860 x 760 editor (the editor's own
// size), measured from its screenshots.
constexpr int editorWidth = 860, editorHeight = 760;
// In the report once it is fitted: the last measurement tile (Highs), whose
// toggle a click focuses and opens. After it the focus walk meets "Master Now"
// and then the main issue's card.
constexpr int lastTileX = 760, lastTileY = 690;
// "Choose a file instead", under "Analyze my mix" on the ready screen: this
// far below the middle of that button.
constexpr int chooseBelowAnalyze = 58;
// "Analyze another mix", the last thing on the report page, once the page is
// scrolled to its end.
constexpr int againX = 747, againY = 726;

struct PageDriver
{
    juce::File log, shots;

    juce::String logText() const { return log.loadFileAsString(); }

    // Waits, running the message loop, until the log holds `text` after
    // character `from`; false when the test's deadline passes first.
    bool waitForLog (const juce::String& text, int from) const
    {
        return waitUntil ([&] { return logText().substring (from).contains (text); });
    }

    int mark() const { return logText().length(); }

    static void click (int x, int y)
    {
        if (auto* display = XOpenDisplay (nullptr))
        {
            kestrune::testing::clickAt (display, x, y);
            XCloseDisplay (display);
        }
    }

    // Each key goes down and up before the next, in order, on one connection.
    static void type (const std::vector<KeySym>& keys)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return;

        for (auto key : keys)
        {
            const auto code = XKeysymToKeycode (display, key);
            XTestFakeKeyEvent (display, code, True, 0);
            XTestFakeKeyEvent (display, code, False, 0);
        }

        XSync (display, False);
        XCloseDisplay (display);
    }

    // Opens the report's main issue ("See the fix") as a person does below
    // the fold: a click on the last measurement tile (its detail opens and the
    // focus is there), Tab past "Master Now" to the issue's card, Enter.
    bool openMainIssue (const juce::String& shotName) const
    {
        const auto from = mark();
        click (lastTileX, lastTileY);
        check (waitForLog ("[js] ui: detail open: metric-detail-7", from), "a click opens the last tile's detail");
        type ({ XK_Tab, XK_Tab, XK_Return });
        const bool opened = waitForLog ("[js] ui: detail open: insight-detail-0", from);
        shot (shotName);
        return opened;
    }

    // "Analyze another mix" from a report, as a person reaches it below the
    // fold: Escape closes the details the report has open (while one is open
    // the page scrolls inside its own height, and End does not reach the
    // button), End scrolls the page to its end; once the bottom of the editor
    // has changed and then holds still (the scroll is over), a click on the
    // button.
    // Still means five looks in a row a tenth of a second apart: a scroll
    // animated by a busy web process stops for a frame or two on its way, and
    // a click then lands on the card that happens to be there.
    void analyseAnotherMix() const
    {
        const juce::Rectangle<int> bottom { 0, editorHeight - 160, editorWidth, 160 };
        auto before = kestrune::test::grabScreen (bottom);
        type ({ XK_Escape, XK_End });

        bool moved = false;
        int stillLooks = 0;
        waitUntil ([&]
        {
            const bool changed = kestrune::test::changedSince (before, bottom);
            moved = moved || changed;
            stillLooks = moved && ! changed ? stillLooks + 1 : 0;
            before = kestrune::test::grabScreen (bottom);
            return stillLooks >= 5;
        }, 100);

        check (stillLooks >= 5, "End scrolls the report to its end");
        click (againX, againY);
    }

    // Where "Analyze my mix" is once the screen shows it, found at the same
    // place in two looks a tenth of a second apart; empty when it does not
    // show before the test's deadline. A person clicks what they see: the page writes
    // its state to the log as its document changes, and the screen follows
    // later, at once on a quiet machine and seconds later on a busy one (the
    // report still shows after the page has logged the ready screen).
    static std::optional<juce::Point<int>> shownPrimaryButton()
    {
        auto last = primaryButton();
        std::optional<juce::Point<int>> now;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

        const bool shown = waitUntil ([&]
        {
            now = primaryButton();
            const bool same = now.has_value() && now == last;
            last = now;
            return same;
        }, 100);

        return shown ? now : std::nullopt;
    }

    // "Analyze my mix" on the ready screen once it shows there (it arms a
    // capture), or "Choose a file instead" under it (it opens the system's
    // dialog); false when the screen never shows the button.
    static bool clickOnTheReadyScreen (bool chooseAFile)
    {
        const auto button = shownPrimaryButton();
        check (button.has_value(), "the ready screen shows \"Analyze my mix\"");

        if (! button.has_value())
            return false;

        click (button->x, button->y + (chooseAFile ? chooseBelowAnalyze : 0));
        return true;
    }

    // Where the page's enabled "Analyze my mix" is: the rows of the screen
    // across the editor's middle that its violet-to-blue fill spans (its
    // label aside), found instead of clicked at a fixed place, since a line
    // said above it (an analysis interrupted) moves it down. Empty when the
    // screen shows no such button.
    static std::optional<juce::Point<int>> primaryButton()
    {
        const juce::Rectangle<int> band { editorWidth / 2 - 130, 0, 260, editorHeight };
        const auto pixels = kestrune::test::grabScreen (band);

        if (pixels.area != band)
            return {};

        auto filled = [&] (int y)
        {
            int lit = 0;
            for (int x = band.getX(); x < band.getRight(); ++x)
            {
                const auto c = pixels.at (x, y);
                const int r = (int) (c >> 16) & 0xff, g = (int) (c >> 8) & 0xff, b = (int) c & 0xff;
                lit += b >= 230 && r <= 170 && g >= 100 && g <= 200 ? 1 : 0;
            }
            return lit * 2 >= band.getWidth();
        };

        int bestTop = 0, bestRows = 0;
        for (int y = 0, top = 0; y <= editorHeight; ++y)
        {
            if (y < editorHeight && filled (y))
                continue;

            if (y - top > bestRows)
                bestTop = top, bestRows = y - top;
            top = y + 1;
        }

        // The button is 54 pixels high; a bar or a ring is far thinner.
        if (bestRows < 30)
            return {};

        return juce::Point<int> { editorWidth / 2, bestTop + bestRows / 2 };
    }

    // The editor's part of the screen.
    void shot (const juce::String& name) const
    {
        const auto file = shots.getChildFile (name);
        check (kestrune::test::saveScreen (file, { 0, 0, editorWidth, editorHeight }), "screenshot " + file.getFullPathName());
    }
};

// A small mix for the host to play: a kick, a bass line and a chord.
void fillMusic (juce::AudioBuffer<float>& buffer, juce::int64 start, double rate)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const double t = (double) (start + i) / rate;
        const double beat = std::fmod (t, 0.5);
        const double kick = std::sin (juce::MathConstants<double>::twoPi * (50.0 + 80.0 * std::exp (-beat * 30.0)) * beat) * std::exp (-beat * 9.0) * 0.5;
        const double bass = std::sin (juce::MathConstants<double>::twoPi * (std::fmod (t, 2.0) < 1.0 ? 55.0 : 73.4) * t) * 0.2;
        const double padL = std::sin (juce::MathConstants<double>::twoPi * 220.0 * t) * 0.08;
        const double padR = std::sin (juce::MathConstants<double>::twoPi * 329.6 * t) * 0.08;
        buffer.setSample (0, i, (float) (kick + bass + padL));
        buffer.setSample (1, i, (float) (kick + bass + padR));
    }
}

// The analysis started at `from` in the log: the service's answer, the report
// drawn and saved, and its main issue opened.
void readTheReport (const PageDriver& page, int from, const juce::String& suffix = {})
{
    // The processing view is drawn by the time the service has answered.
    check (page.waitForLog ("[js] upload result status=200", from), "the take went to the service");
    page.shot ("analysing" + suffix + ".png");
    check (page.waitForLog ("-> results", from), "the report is drawn");
    check (page.waitForLog ("result saved, bytes=", from), "the result is saved in the plug-in's state");
    check (page.waitForLog ("[js] ui: fit: results", from), "the report is fitted");
    page.shot ("report" + suffix + ".png");
    check (page.openMainIssue ("report-fix" + suffix + ".png"), "the report opens its main issue");
}

// The resident memory of the editor's WebKit web process, in MiB (0 when none).
double webProcessMiB()
{
    double mib = 0;
    for (const auto& [pid, info] : kestrune::testing::descendantsOf (getpid()))
    {
        if (info.cmdline.find ("WebKitWebProcess") == std::string::npos)
            continue;
        const auto status = juce::File ("/proc/" + juce::String ((int) pid) + "/status").loadFileAsString();
        mib += status.fromFirstOccurrenceOf ("VmRSS:", false, false).trim().getDoubleValue() / 1024.0;
    }
    return mib;
}

// Kills the editor's one web helper, as a crash would, and waits for the
// page loaded again in a new one; returns where the log tells of the loss.
int loseTheHelper (const PageDriver& page, int from)
{
    using namespace kestrune::testing;
    std::vector<pid_t> helpers;
    for (const auto& [pid, info] : descendantsOf (getpid()))
        if (isWebHelper (info) && isRunning (pid))
            helpers.push_back (pid);

    check (helpers.size() == 1, "one web helper, the editor's: " + juce::String ((int) helpers.size()));

    for (const auto pid : helpers)
        ::kill (pid, SIGKILL);

    const juce::String again = "editor lost its browser process, loading the page again";
    check (page.waitForLog (again, from), "the editor loads its page again");
    const auto lostAt = juce::jmax (from, page.logText().indexOf (from, again));
    check (page.waitForLog ("[js] ui: page shown (", lostAt), "the new page is shown");
    return lostAt;
}

// "Analyze my mix" on the screen that shows the file or take in hand.
void analyseTheMixInHand (const PageDriver& page, int from)
{
    const auto button = PageDriver::shownPrimaryButton();
    check (button.has_value(), "the page shows \"Analyze my mix\"");
    if (button.has_value())
        PageDriver::click (button->x, button->y);
    check (page.waitForLog ("[js] ui: state captured -> analyzing", from), "the page's button starts the analysis");
}

// The editor's web helper gone (killed, as a crash would) while the service
// holds the take's upload: the upload ends with the page it answered and the
// log says so, nothing says the editor closed, no answer of it reaches a page,
// and the page comes back with the take in hand, saying that its analysis was
// interrupted, with Analyze ready; not on the previous report.
// Lost again before the take is analysed, the page still says so; Analyze
// then runs to the report.
void loseTheHelperDuringTheUpload (const PageDriver& page, int from)
{
    check (page.waitForLog ("[js] upload 100% (", from), "the take is sent and the service holds it");
    const auto lostAt = loseTheHelper (page, from);

    auto takenBack = [&page] (int since, const juce::String& shotName)
    {
        // The take's name from the page's first state on, not the empty
        // ready screen while its bytes are read and decoded again.
        check (page.waitForLog ("[js] ui: state (start) -> returning", since),
               "the new page shows the take from its start, while it is read again");
        // What WebKit's first frame of the new page showed: the take by name,
        // not the empty panel under "Standby" while the page's scripts load.
        check (page.waitForLog ("[js] ui: first frame: returning, Reading file, DAW capture ", since),
               "the new page's first frame shows the take by its name");
        check (page.waitForLog ("[js] page loaded again with DAW capture ", since)
                   && page.waitForLog (" (its analysis interrupted)", since),
               "the new page takes the take back, its analysis interrupted");
        check (page.waitForLog ("[js] taken back: loaded=OK", since), "the take is loaded again");
        check (page.waitForLog ("-> captured", since), "the page shows the take, ready to analyse");
        // As at the start: photographed once the page's first work is done.
        page.waitForLog ("[js] worker probe: ", since);
        page.shot (shotName);
    };

    takenBack (lostAt, "page-after-upload-lost.png");
    check (page.waitForLog ("[js] in hand: file DAW capture ", lostAt), "the page tells the plug-in the take is in hand");
    const auto lostAgainAt = loseTheHelper (page, page.mark());
    takenBack (lostAgainAt, "page-after-second-loss.png");
    check (! page.logText().substring (lostAt).contains ("saved result found"), "the previous report does not come back");

    const auto analysedAt = page.mark();
    analyseTheMixInHand (page, analysedAt);
    check (page.waitForLog ("-> results", analysedAt), "the take analysed again reaches its report");
    check (page.waitForLog ("result saved, bytes=", analysedAt), "its result is saved");

    const auto log = page.logText().substring (from, lostAgainAt);
    check (log.contains ("editor lost its browser process during upload -> cancelled"), "the upload ends with its page, and the log says why");
    check (log.contains ("upload cancelled"), "the upload's thread has ended");
    check (! log.contains ("editor closed"), "nothing says the editor closed");
    check (! log.contains ("upload done") && ! log.contains ("[js] upload result"), "no answer of the upload reached a page");
}

// Lost on the ready screen after "Analyze another mix": the page comes back
// on the ready screen, not on the report before it.
void loseTheHelperOnTheReadyScreen (const PageDriver& page, int from)
{
    const auto lostAt = loseTheHelper (page, from);
    check (page.waitForLog ("[js] page loaded again on the ready screen, skipping restore of previous result", lostAt),
           "the new page stays on the ready screen");
    check (page.waitForLog ("[js] ui: first frame: ready, Standby", lostAt), "the new page's first frame shows the ready screen");
    page.waitForLog ("[js] worker probe: ", lostAt);
    const auto after = page.logText().substring (lostAt);
    check (! after.contains ("saved result found") && ! after.contains ("-> results"), "the previous report does not come back");
    page.shot ("page-after-ready-lost.png");
}

// "Choose a file instead" from the ready state, the path typed into the
// system's dialog, and the page's reading of the file up to its mix-ready
// state.
bool pickThroughTheDialog (const PageDriver& page, const juce::File& file, const juce::String& suffix)
{
    using namespace kestrune::testing;
    SystemDialogDriver x;
    auto from = page.mark();
    if (! PageDriver::clickOnTheReadyScreen (true))
        return false;
    DialogWindow dialog;
    waitUntil ([&] { return (dialog = x.dialogWindowBelow (getpid(), "Choose your mix")).id != 0; });

    check (dialog.id != 0, "\"Choose a file instead\" opens the system's dialog");
    if (dialog.id == 0)
        return false;

    x.type (dialog.id, file.getFullPathName());
    x.press (dialog.id, XK_Return);
    check (page.waitForLog ("[js] pickFile: " + file.getFileName() + " ", from), "the picked file reaches the page");
    const bool ready = page.waitForLog ("-> captured", from);
    check (ready, "the page shows the picked mix");
    page.shot ("picked" + suffix + ".png");
    return ready;
}

int runPage (const juce::File& bundle, const juce::File& shots, const juce::File& stateFile, bool restore, bool loseHelper,
             int analyses, int holdMs, const juce::Array<juce::File>& files = {}, int settleSeconds = 0, bool loseOnReady = false)
{
    PageDriver page { juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Kestrune/spike.log"), shots };
    // A restoring run shares the log with the run that saved the state.
    const auto logAtStart = page.mark();

    {
        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());
        auto p = load (formats, bundle);

        if (p == nullptr)
            return 1;

        if (restore)
        {
            juce::MemoryBlock saved;
            check (stateFile.loadFileAsData (saved) && saved.getSize() > 0, "state read from " + stateFile.getFullPathName());
            p->setStateInformation (saved.getData(), (int) saved.getSize());
        }

        HostPlayHead head;
        p->setPlayHead (&head);
        p->prepareToPlay (48000.0, 512);

        // The host's audio thread, in real time; the transport plays while `transport` is set.
        std::atomic<bool> run { true }, transport { false };
        std::atomic<juce::int64> playedSamples { 0 };
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;
            juce::int64 position = 0;
            auto next = std::chrono::steady_clock::now();

            while (run.load())
            {
                const bool playing = transport.load();
                head.playing = playing;

                if (playing)
                {
                    fillMusic (buffer, position, 48000.0);
                    position += 512;
                    playedSamples = position;
                }
                else
                {
                    buffer.clear();
                }

                p->processBlock (buffer, midi);
                next += std::chrono::microseconds (512 * 1000000 / 48000);
                std::this_thread::sleep_until (next);
            }
        });

        std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());
        check (editor != nullptr, "editor created");

        if (editor != nullptr)
        {
            editor->setSize (editorWidth, editorHeight);
            editor->setTopLeftPosition (0, 0);
            editor->addToDesktop (0);
            editor->setVisible (true);

            if (restore)
            {
                check (page.waitForLog ("saved result found: ", 0), "the page finds the saved result");
                check (page.waitForLog ("saved result restored (attempt", 0), "the reopened editor shows the saved report");
                check (page.waitForLog ("[js] ui: fit: results", logAtStart), "the restored report is fitted");
                page.shot ("restored.png");
                check (page.openMainIssue ("restored-fix.png"), "the restored report opens its main issue");
            }
            else
            {
                // Said once the site has laid out its first page: the page's
                // own layer says it is ready before that, while its buttons
                // still sit higher up, and a click then misses them.
                check (page.waitForLog ("[js] ui: page shown (ready)", 0), "page ready");
                check (page.waitForLog ("[js] ui: first frame: ready, Standby", logAtStart),
                       "the new editor's first frame shows the ready screen, not an empty panel");
                // The worker probe answers once the page's first work is done.
                page.waitForLog ("[js] worker probe: ", 0);
                page.shot ("idle.png");

                double firstSeconds = 0, firstMiB = 0;

                for (int n = 1; n <= analyses; ++n)
                {
                    const auto suffix = n == 1 ? juce::String() : "-" + juce::String (n);
                    auto from = page.mark();

                    if (n > 1)
                    {
                        page.analyseAnotherMix();
                        check (page.waitForLog ("[js] ui: state results -> ready", from), "\"Analyze another mix\" goes back to the start");
                        // Photographed once the screen has followed the page there.
                        PageDriver::shownPrimaryButton();
                        page.shot ("again" + suffix + ".png");
                        from = page.mark();
                    }

                    if (! files.isEmpty())
                    {
                        if (! pickThroughTheDialog (page, files[(n - 1) % files.size()], suffix))
                            break;
                    }
                    else
                    {
                        if (! PageDriver::clickOnTheReadyScreen (false))
                            break;
                        check (page.waitForLog ("[js] ui: state ready -> armed", from), "the page's button arms a capture");
                        page.shot ("armed" + suffix + ".png");

                        from = page.mark();
                        const auto playedBefore = playedSamples.load();
                        transport = true;   // stop-to-play edge
                        check (page.waitForLog ("[js] ui: state armed -> listening", from), "capturing from Play");

                        while (playedSamples.load() < playedBefore + 48000 * 8)
                            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

                        page.shot ("capturing" + suffix + ".png");

                        from = page.mark();
                        transport = false;  // Stop finishes the take
                        check (page.waitForLog ("capture handed to site: loaded=OK", from), "the take is handed to the page");
                        check (page.waitForLog ("-> captured", from), "the page shows the captured mix");
                        page.shot ("captured" + suffix + ".png");
                    }

                    from = page.mark();
                    const auto started = juce::Time::getMillisecondCounterHiRes();
                    analyseTheMixInHand (page, from);

                    if (loseHelper)
                    {
                        loseTheHelperDuringTheUpload (page, from);
                        break;
                    }

                    // Read by hand, never checked: timing is not a test's business.
                    page.waitForLog ("[js] ui: state analyzing -> results", from);
                    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
                    readTheReport (page, from, suffix);
                    auto mib = webProcessMiB();
                    if (settleSeconds > 0)
                    {
                        juce::String trace;
                        for (int t = 0; t < settleSeconds; ++t)
                        {
                            juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
                            trace << " " << juce::String (webProcessMiB(), 0);
                        }
                        std::cout << "settle " << n << ":" << trace << std::endl;
                        mib = webProcessMiB();
                    }
                    if (n == 1)
                        firstSeconds = seconds, firstMiB = mib;
                    std::cout << "analysis " << n << ": report after " << juce::String (seconds, 1) << " s (x"
                              << juce::String (seconds / juce::jmax (0.001, firstSeconds), 2) << " the first), web process "
                              << juce::String (mib, 0) << " MiB resident (x" << juce::String (mib / juce::jmax (0.001, firstMiB), 2)
                              << " the first)" << std::endl;
                }

                if (loseOnReady && ! loseHelper)
                {
                    auto from = page.mark();
                    page.analyseAnotherMix();
                    check (page.waitForLog ("[js] ui: state results -> ready", from), "\"Analyze another mix\" goes back to the start");
                    from = page.mark();
                    loseTheHelperOnTheReadyScreen (page, from);
                }
            }

            // For a person to look and click by hand before the editor closes.
            if (holdMs > 0)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (holdMs);

            // Deleted on the desktop, as a host closes a plug-in's window: the
            // editor tells the plug-in (IPlugView::removed) before its window
            // goes. Removing it from the desktop first destroyed the window
            // the plug-in's own lies in, and with it the plug-in's window,
            // which the plug-in then destroyed again (an X error on its
            // connection).
            editor.reset();
            // As between editors above: the closed one's posted calls run here.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
        }

        run = false;
        audio.join();

        if (! restore)
        {
            juce::MemoryBlock state;
            p->getStateInformation (state);
            check (state.getSize() > 0 && stateFile.replaceWithData (state.getData(), state.getSize()), "host saved the state");
        }

        p->releaseResources();
        p.reset();
    }

    return failures == 0 ? 0 : 1;
}

// The editor's web helper killed again and again, each time once its page has
// loaded, as a helper that keeps crashing: the editor brings its page back
// three times in a minute, and the fourth loss stops the page.
void loseTheHelperUntilThePageStops (const PageDriver& page, int from)
{
    using namespace kestrune::testing;
    const juce::String pageLoaded = "page finished loading: juce://juce.backend/analyze";

    for (int n = 1; n <= 4; ++n)
    {
        check (page.waitForLog (pageLoaded, from), "page " + juce::String (n) + " loaded");

        std::vector<pid_t> helpers;
        for (const auto& [pid, info] : descendantsOf (getpid()))
            if (isWebHelper (info) && isRunning (pid))
                helpers.push_back (pid);

        check (helpers.size() == 1, "one web helper, the editor's: " + juce::String ((int) helpers.size()));
        for (const auto pid : helpers)
            ::kill (pid, SIGKILL);

        from = page.mark();
        check (page.waitForLog (n < 4 ? "editor lost its browser process, loading the page again"
                                      : "editor lost its browser process again, its page stopped until the editor is shown again",
                                from),
               n < 4 ? "loss " + juce::String (n) + ": the page comes back" : juce::String ("the fourth loss in a minute stops the page"));
    }
}

// Whether the editor's area shows the drawn note and nothing else: light text
// in a band across its middle, and the page's background everywhere else.
void checkStoppedNote (const PageDriver& page, const juce::String& shotName)
{
    const juce::Rectangle<int> editor { 0, 0, editorWidth, editorHeight };
    const juce::Rectangle<int> band { 32, editorHeight / 2 - 60, editorWidth - 64, 120 };
    auto looksStopped = [&]
    {
        const auto pixels = kestrune::test::grabScreen (editor);
        if (pixels.rgb.empty())
            return false;
        int light = 0;
        for (int y = 0; y < editorHeight; ++y)
            for (int x = 0; x < editorWidth; ++x)
            {
                const auto p = pixels.at (x, y);
                if (! band.contains (x, y) && ! (x >= editorWidth - 24 && y >= editorHeight - 24))   // the resize corner
                {
                    if (p != 0x07070e)
                        return false;
                }
                else
                {
                    light += ((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) > 200 ? 1 : 0;
                }
            }
        return light > 200;
    };

    // Drawn by the time the screen shows it.
    waitUntil (looksStopped);

    check (looksStopped(), "the editor says in its own drawing, on the page's background, that the page stopped");
    page.shot (shotName);
}

// `stopped`: once its web helper is lost a fourth time in a minute the editor
// says that its page stopped and how to bring it back; the host hiding and
// showing its window (unmapping the window around the plug-in's, which the
// plug-in is not told of, as Ardour does) starts the page again; so does the
// host closing the editor and opening a new one.
int runStopped (const juce::File& bundle, const juce::File& shots)
{
    PageDriver page { juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Kestrune/spike.log"), shots };

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    auto p = load (formats, bundle);

    if (p == nullptr)
        return 1;

    p->prepareToPlay (48000.0, 512);
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    auto openEditor = [&]
    {
        editor.reset (p->createEditorIfNeeded());
        check (editor != nullptr, "editor created");

        if (editor == nullptr)
            return false;

        editor->setSize (editorWidth, editorHeight);
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        return true;
    };

    if (openEditor())
    {
        auto from = page.mark();
        loseTheHelperUntilThePageStops (page, from);
        checkStoppedNote (page, "page-stopped.png");

        // Hidden and shown by the host: the plug-in's own window is not told.
        from = page.mark();
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        editor->setVisible (false);
        XSync (display, False);   // JUCE leaves the request in the connection's buffer
        check (page.waitForLog ("editor hidden while its page is stopped", from), "the editor sees its window hidden");
        editor->setVisible (true);
        XSync (display, False);
        check (page.waitForLog ("editor was shown again, loading the page again", from), "shown again, the page starts again");
        check (page.waitForLog ("[js] ui: page shown (ready)", from), "the page is back");
        page.waitForLog ("[js] worker probe: ", from);
        page.shot ("page-stopped-shown-again.png");

        // Stopped again (counted afresh from the page shown again); the host
        // closes the editor and opens a new one.
        loseTheHelperUntilThePageStops (page, from);
        checkStoppedNote (page, "page-stopped-again.png");
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        from = page.mark();

        if (openEditor())
        {
            check (page.waitForLog ("[js] ui: page shown (ready)", from), "a new editor shows the page");
            editor.reset();
        }
    }

    p->releaseResources();
    p.reset();
    return failures == 0 ? 0 : 1;
}

// The size of the X window of the editor's page (the web helper's window,
// embedded under the host's editor window), or nothing while it is not there.
std::optional<juce::Point<int>> pageWindowSize (::Display* display, ::Window under)
{
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (display, under, &root, &parent, &children, &count) == 0)
        return {};

    std::optional<juce::Point<int>> found;

    for (unsigned int i = 0; i < count && ! found.has_value(); ++i)
    {
        XClassHint hint {};

        if (XGetClassHint (display, children[i], &hint) != 0)
        {
            if (hint.res_name != nullptr && juce::String (hint.res_name).startsWith ("webview-helper"))
            {
                XWindowAttributes a {};

                if (XGetWindowAttributes (display, children[i], &a) != 0)
                    found = juce::Point<int> { a.width, a.height };
            }

            XFree (hint.res_name);
            XFree (hint.res_class);
        }

        if (! found.has_value())
            found = pageWindowSize (display, children[i]);
    }

    if (children != nullptr)
        XFree (children);

    return found;
}

// The sizes a host gives the editor, and what the editor keeps to: its limits
// are 780x700 to 2400x1800. `asks` is how often the editor asks the host to
// take its size: once when the host's size is outside the limits, never when
// it is within them.
struct SizeCase { int width, height, keptWidth, keptHeight, asks; };

constexpr SizeCase sizeCases[] { { 700, 600, 780, 700, 1 }, { 1100, 900, 1100, 900, 0 }, { 2600, 1900, 2400, 1800, 1 },
                                 { 1000, 650, 1000, 700, 1 }, { 860, 760, 860, 760, 0 } };

juce::String sizeText (int width, int height) { return juce::String (width) + "x" + juce::String (height); }

juce::String sizeText (const std::optional<juce::Point<int>>& size)
{
    return size.has_value() ? sizeText (size->x, size->y) : juce::String ("no page window");
}

// A host that sizes the plug-in's view without asking the view's limits, as
// Ardour on Linux does: its window's frame is dragged to any size, and each
// size goes to the view's onSize. It is the view's frame (IPlugFrame, with the
// run loop a Linux host gives), takes each size the view asks for
// (resizeView), as Ardour's window does, and counts the asks.
class UnaskingHost final : public Steinberg::IPlugFrame,
                           public Steinberg::Linux::IRunLoop
{
public:
    UnaskingHost()
    {
        window.setTopLeftPosition (0, 0);
        window.setSize (editorWidth, editorHeight);
        window.addToDesktop (0);
        window.setVisible (true);
    }

    ~UnaskingHost()
    {
        for (const auto& h : handlers)
            juce::LinuxEventLoop::unregisterFdCallback (h.first);
    }

    ::Window windowId() const { return (::Window) window.getWindowHandle(); }
    juce::Point<int> windowSize() const { return { window.getWidth(), window.getHeight() }; }

    // The frame's window dragged to a size, and the view told.
    void give (Steinberg::IPlugView& view, int width, int height)
    {
        window.setSize (width, height);
        Steinberg::ViewRect rect { 0, 0, width, height };
        view.onSize (&rect);
    }

    // No size is taken after the view is gone.
    void stopTaking() { alive.reset(); }

    int asks = 0;
    juce::String lastAsked;

    Steinberg::tresult PLUGIN_API resizeView (Steinberg::IPlugView* view, Steinberg::ViewRect* size) override
    {
        if (view == nullptr || size == nullptr)
            return Steinberg::kInvalidArgument;

        ++asks;
        lastAsked = sizeText (size->getWidth(), size->getHeight());
        // The window takes the size; the view is told the window's size once
        // it has it, as GTK tells it (not from inside the view's own call):
        // the size the window has then, which a later drag may have changed.
        window.setSize (size->getWidth(), size->getHeight());
        juce::MessageManager::callAsync ([this, view, alive = std::weak_ptr<bool> (alive)]
        {
            if (alive.expired())
                return;

            Steinberg::ViewRect now { 0, 0, window.getWidth(), window.getHeight() };
            view->onSize (&now);
        });
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API registerEventHandler (Steinberg::Linux::IEventHandler* handler, Steinberg::Linux::FileDescriptor fd) override
    {
        if (handler == nullptr)
            return Steinberg::kInvalidArgument;

        handlers[fd] = handler;
        juce::LinuxEventLoop::registerFdCallback (fd, [handler] (int f) { handler->onFDIsSet (f); });
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API unregisterEventHandler (Steinberg::Linux::IEventHandler* handler) override
    {
        for (auto it = handlers.begin(); it != handlers.end();)
        {
            if (it->second == handler)
            {
                juce::LinuxEventLoop::unregisterFdCallback (it->first);
                it = handlers.erase (it);
            }
            else
            {
                ++it;
            }
        }

        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API registerTimer (Steinberg::Linux::ITimerHandler* handler, Steinberg::Linux::TimerInterval ms) override
    {
        if (handler == nullptr || ms == 0)
            return Steinberg::kInvalidArgument;

        timers.push_back (std::make_unique<TimerCaller> (handler, (int) ms));
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API unregisterTimer (Steinberg::Linux::ITimerHandler* handler) override
    {
        timers.erase (std::remove_if (timers.begin(), timers.end(), [handler] (const auto& t) { return t->handler == handler; }), timers.end());
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        using Steinberg::FUnknownPrivate::iidEqual;

        if (iidEqual (iid, Steinberg::IPlugFrame_iid) || iidEqual (iid, Steinberg::FUnknown_iid))
            *obj = static_cast<Steinberg::IPlugFrame*> (this);
        else if (iidEqual (iid, Steinberg::Linux::IRunLoop_iid))
            *obj = static_cast<Steinberg::Linux::IRunLoop*> (this);
        else
            return (*obj = nullptr, Steinberg::kNoInterface);

        return Steinberg::kResultOk;
    }

    // Lives as long as the scenario that made it.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    struct TimerCaller final : juce::Timer
    {
        TimerCaller (Steinberg::Linux::ITimerHandler* h, int ms) : handler (h) { startTimer (ms); }
        ~TimerCaller() override { stopTimer(); }
        void timerCallback() override { handler->onTimer(); }
        Steinberg::Linux::ITimerHandler* handler;
    };

    juce::Component window;
    std::map<int, Steinberg::Linux::IEventHandler*> handlers;
    std::vector<std::unique_ptr<TimerCaller>> timers;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};

// Sizes the editor as Ardour does: the host's own edit controller (made by the
// plug-in's factory and connected to the loaded component, as a host that
// makes both itself does), its view in the host's window and each size given
// to the view's onSize with no checkSizeConstraint before it. The editor keeps
// to its limits (the view tells its size), the page fills it, and the host is
// asked once to take a size outside the limits.
void sizeAsAHostThatDoesNotAsk (juce::AudioPluginInstance& p, const juce::File& bundle, const PageDriver& page)
{
    using namespace Steinberg;
    auto* handle = dlopen (binaryIn (bundle).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    auto* getFactory = handle != nullptr ? (IPluginFactory* (*)()) dlsym (handle, "GetPluginFactory") : nullptr;
    auto* factory = getFactory != nullptr ? getFactory() : nullptr;
    struct : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Vst::IComponent* component = nullptr;
    } loaded;
    p.getExtensions (loaded);
    auto* component = loaded.component;
    check (factory != nullptr && component != nullptr, "unasked: the loaded module's factory and component");

    if (factory == nullptr || component == nullptr)
    {
        if (handle != nullptr)
            dlclose (handle);
        return;
    }

    Vst::IEditController* controller = nullptr;

    for (int32 i = 0; i < factory->countClasses() && controller == nullptr; ++i)
    {
        PClassInfo info {};
        if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstComponentControllerClass) == 0)
            factory->createInstance (info.cid, Vst::IEditController_iid, (void**) &controller);
    }

    Vst::IConnectionPoint *controllerPoint = nullptr, *componentPoint = nullptr;

    if (controller != nullptr)
    {
        controller->initialize (nullptr);
        controller->queryInterface (Vst::IConnectionPoint_iid, (void**) &controllerPoint);
        component->queryInterface (Vst::IConnectionPoint_iid, (void**) &componentPoint);
    }

    check (controllerPoint != nullptr && componentPoint != nullptr
               && controllerPoint->connect (componentPoint) == kResultTrue,
           "unasked: the host's own controller is connected to the component");

    IPlugView* view = controller != nullptr ? controller->createView (Vst::ViewType::kEditor) : nullptr;
    check (view != nullptr, "unasked: the controller makes the editor's view");

    if (view != nullptr)
    {
        UnaskingHost host;
        check (view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) == kResultTrue, "unasked: the view takes an X window");
        view->setFrame (&host);
        const auto from = page.mark();
        check (view->attached ((void*) host.windowId(), kPlatformTypeX11EmbedWindowID) == kResultTrue, "unasked: the view is in the host's window");
        check (view->canResize() == kResultTrue, "unasked: the host may resize the view");
        check (page.waitForLog ("[js] ui: page shown (ready)", from), "unasked: page ready");
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();

        // The editor asks for its size as it opens: counted from here.
        int asksBefore = host.asks;

        for (const auto& c : sizeCases)
        {
            host.give (*view, c.width, c.height);
            ViewRect told {};
            std::optional<juce::Point<int>> shown;
            const auto reached = [&]
            {
                XSync (display, False);
                shown = pageWindowSize (display, host.windowId());
                view->getSize (&told);
                // The host's window has the size it took, if it was asked.
                return told.getWidth() == c.keptWidth && told.getHeight() == c.keptHeight
                    && shown == juce::Point<int> { c.keptWidth, c.keptHeight } && host.asks - asksBefore >= c.asks
                    && host.windowSize() == juce::Point<int> { c.keptWidth, c.keptHeight };
            };
            waitUntil (reached);

            const auto given = sizeText (c.width, c.height), kept = sizeText (c.keptWidth, c.keptHeight);
            check (told.getWidth() == c.keptWidth && told.getHeight() == c.keptHeight,
                   "unasked: given " + given + ", the editor is " + kept + ": " + sizeText (told.getWidth(), told.getHeight()));
            check (shown == juce::Point<int> { c.keptWidth, c.keptHeight }, "unasked: given " + given + ", the page fills " + kept + ": " + sizeText (shown));
            check (host.asks - asksBefore == c.asks && (c.asks == 0 || host.lastAsked == kept),
                   "unasked: given " + given + ", the host is asked " + juce::String (c.asks) + " time(s) to take " + kept + ": "
                       + juce::String (host.asks - asksBefore) + " (last " + host.lastAsked + ")");
            asksBefore = host.asks;
        }

        host.stopTaking();
        view->removed();
        view->setFrame (nullptr);
        view->release();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    }

    if (controllerPoint != nullptr && componentPoint != nullptr)
        controllerPoint->disconnect (componentPoint);
    if (controllerPoint != nullptr)
        controllerPoint->release();
    if (componentPoint != nullptr)
        componentPoint->release();
    if (controller != nullptr)
    {
        controller->terminate();
        controller->release();
    }
    factory->release();
    dlclose (handle);
}

// The host resizes the editor's window, as a person dragging its frame in a
// host that asks the plug-in's limits: the editor follows within 780x700 to
// 2400x1800 and its page fills it, also where the host asks for less or more.
// Then the same sizes from a host that does not ask (sizeAsAHostThatDoesNotAsk).
int runSizes (const juce::File& bundle)
{
    PageDriver page { juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Kestrune/spike.log"), {} };

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    auto p = load (formats, bundle);

    if (p == nullptr)
        return 1;

    p->prepareToPlay (48000.0, 512);
    std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());
    check (editor != nullptr, "editor created");

    if (editor != nullptr)
    {
        check (editor->isResizable(), "the host may resize the editor");
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        check (page.waitForLog ("[js] ui: page shown (ready)", 0), "page ready");
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        const auto window = (::Window) editor->getWindowHandle();

        for (const auto& c : sizeCases)
        {
            editor->setSize (c.width, c.height);
            const juce::Point<int> expected { c.keptWidth, c.keptHeight };
            std::optional<juce::Point<int>> shown;

            waitUntil ([&]
            {
                XSync (display, False);
                shown = pageWindowSize (display, window);
                return editor->getWidth() == expected.x && editor->getHeight() == expected.y && shown == expected;
            });

            const auto asked = sizeText (c.width, c.height);
            const auto said = sizeText (expected.x, expected.y);
            check (editor->getWidth() == expected.x && editor->getHeight() == expected.y,
                   "asked for " + asked + ", the editor's window is " + said + ": " + sizeText (editor->getWidth(), editor->getHeight()));
            check (shown == expected, "asked for " + asked + ", the page fills " + said + ": " + sizeText (shown));
        }

        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    }

    sizeAsAHostThatDoesNotAsk (*p, bundle, page);

    p->releaseResources();
    p.reset();
    return failures == 0 ? 0 : 1;
}

int runPicker (const juce::File& bundle, const juce::File& shots, const juce::File& song)
{
    using namespace kestrune::testing;
    PageDriver page { juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Kestrune/spike.log"), shots };
    SystemDialogDriver x;
    check (x.ok(), "the display takes keys");

    const auto pumpUntil = [] (const std::function<bool()>& condition) { return waitUntil (condition, 20); };

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    auto p = load (formats, bundle);

    if (p == nullptr)
        return 1;

    p->prepareToPlay (48000.0, 512);
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    auto openEditor = [&]
    {
        const auto from = page.mark();
        editor.reset (p->createEditorIfNeeded());
        check (editor != nullptr, "editor created");

        if (editor == nullptr)
            return false;

        editor->setSize (editorWidth, editorHeight);
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        const bool ready = page.waitForLog ("[js] ui: page shown (ready)", from);
        check (ready, "page ready");
        // The worker probe answers once the page's first work is done.
        page.waitForLog ("[js] worker probe: ", from);
        return ready;
    };

    auto closeEditor = [&]
    {
        // As in runPage: the plug-in hears of it before the window goes.
        editor.reset();
    };

    // The page's button, then the one dialog process below the host showing
    // its window; none of the host's own windows carries the dialog's title.
    auto openDialog = [&]
    {
        DialogWindow found;
        if (! PageDriver::clickOnTheReadyScreen (true))
            return found;
        pumpUntil ([&] { return (found = x.dialogWindowBelow (getpid(), "Choose your mix")).id != 0; });
        check (found.id != 0 && x.windowTitled (getpid(), "Choose your mix").id == 0, "the picker is a window of the dialog program");

        // It belongs to the window that holds the editor: told so, and kept above it.
        if (found.id != 0 && editor != nullptr)
        {
            const auto owner = (Window) editor->getWindowHandle();
            const auto args = commandLineOf (found.pid);
            check (args.contains ("--modal") && args.contains ("--attach=" + juce::String ((juce::uint64) owner)),
                   "the dialog program is told the editor's window (" + args.joinIntoString (" ") + ")");
            check (pumpUntil ([&] { return x.transientFor (found.id) == owner; }), "the dialog's window stays above the editor's");
        }

        return found;
    };

    // No dialog may move the host's working folder: a host resolves its own
    // relative names (and a program started by a relative path its own
    // executable) against it.
    const auto workingFolder = juce::File::getCurrentWorkingDirectory();
    auto workingFolderKept = [&] (const char* after)
    {
        check (juce::File::getCurrentWorkingDirectory() == workingFolder,
               juce::String ("the host's working folder is kept after ") + after + " (now "
                   + juce::File::getCurrentWorkingDirectory().getFullPathName() + ")");
    };

    if (openEditor())
    {
        // Cancel: the dialog goes, and the page, once its call is answered,
        // has taken no file.
        auto from = page.mark();
        const auto before = kestrune::test::grabScreen();
        auto dialog = openDialog();
        // Photographed once the dialog program has drawn its window.
        check (pumpUntil ([&] { return kestrune::test::changedSince (before, { dialog.x, dialog.y, dialog.width, dialog.height }); }),
               "the dialog program draws its window");
        page.shot ("picker-dialog.png");
        x.press (dialog.id, XK_Escape);
        check (pumpUntil ([] { return dialogProcessesBelow (getpid()).empty(); }), "Cancel closes the dialog");
        check (page.waitForLog ("[js] pickFile: cancelled", from), "the page hears of the cancel");
        check (! page.logText().substring (from).replace ("[js] pickFile: cancelled", {}).contains ("pickFile"), "Cancel hands the page no file");
        workingFolderKept ("a cancelled dialog");

        // The host hides the editor's window with the dialog open, unmapping
        // the window around the plug-in's, which the plug-in is not told of
        // (Ardour does so when its window is closed by its title bar, and
        // keeps the editor): the dialog closes as with the editor, the page
        // takes nothing from it, and shown again the editor picks as before.
        from = page.mark();
        dialog = openDialog();
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        editor->setVisible (false);
        XSync (display, False);   // JUCE leaves the request in the connection's buffer
        check (dialog.id != 0 && pumpUntil ([] { return dialogProcessesBelow (getpid()).empty(); }),
               "hiding the editor's window closes its dialog");
        check (page.waitForLog ("editor hidden with its file dialog open, the dialog closed", from), "the log says why the dialog closed");
        check (page.waitForLog ("[js] pickFile: cancelled", from), "the page hears of it as of a cancel");
        check (! page.logText().substring (from).replace ("[js] pickFile: cancelled", {}).contains ("pickFile"),
               "the hidden editor takes no file");
        editor->setVisible (true);
        XSync (display, False);

        // The editor closes with the dialog open.
        dialog = openDialog();
        closeEditor();
        check (dialog.id != 0 && ! isStillChildOf (dialog.pid, getpid()), "closing the editor leaves no dialog process");
    }

    if (openEditor())
    {
        // A typed name that is not there closes the dialog too: said on the
        // page and in the log, not taken for a cancel.
        const auto gone = song.getSiblingFile (juce::String::fromUTF8 ("gone – mix.wav"));
        auto from = page.mark();
        auto dialog = openDialog();
        x.type (dialog.id, gone.getFullPathName());
        x.press (dialog.id, XK_Return);
        check (page.waitForLog ("file chooser: " + gone.getFullPathName() + " is not there", from), "the log says the typed file is not there");
        check (page.waitForLog ("[js] pickFile: not taken: " + juce::String::fromUTF8 ("\u201c") + gone.getFileName()
                                    + juce::String::fromUTF8 ("\u201d is not there. Check its name and folder, or choose another file."), from),
               "the page says the typed file is not there");
        check (! page.logText().substring (from).contains ("pickFile: cancelled"), "a name not there is no cancel");
        page.shot ("picker-not-there.png");

        from = page.mark();
        dialog = openDialog();
        x.type (dialog.id, song.getFullPathName());
        x.press (dialog.id, XK_Return);
        check (page.waitForLog ("[js] pickFile: " + song.getFileName() + " " + juce::String (song.getSize()) + " bytes id=", from),
               "the typed name reaches the page whole");
        workingFolderKept ("a file picked in the dialog");
        closeEditor();
    }

    p->releaseResources();
    p.reset();
    return failures == 0 ? 0 : 1;
}

// The picker left open: "Choose a file instead" pressed, and once the system's
// dialog shows, its process number on the standard output ("PICKER <pid>").
// The host then runs on until it is killed (ten minutes at most). `sigterm`:
// "blocked" or "ignored" by the thread that opens it; empty: left as it is.
int runPickerHeld (const juce::File& bundle, const juce::String& sigterm)
{
    using namespace kestrune::testing;
    PageDriver page { juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Kestrune/spike.log"), {} };
    SystemDialogDriver x;
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    auto p = load (formats, bundle);

    if (p == nullptr || ! x.ok())
        return 1;

    p->prepareToPlay (48000.0, 512);
    const auto from = page.mark();
    std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());
    check (editor != nullptr, "editor created");

    if (editor == nullptr)
        return 1;

    editor->setSize (editorWidth, editorHeight);
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);
    check (page.waitForLog ("[js] ui: page shown (ready)", from), "page ready");
    page.waitForLog ("[js] worker probe: ", from);

    if (sigterm == "blocked")
    {
        sigset_t term;
        sigemptyset (&term);
        sigaddset (&term, SIGTERM);
        check (pthread_sigmask (SIG_BLOCK, &term, nullptr) == 0, "the thread that opens the picker blocks SIGTERM");
    }
    else if (sigterm == "ignored")
    {
        check (std::signal (SIGTERM, SIG_IGN) != SIG_ERR, "the host ignores SIGTERM");
    }
    else if (sigterm.isNotEmpty())
    {
        std::cerr << "--sigterm takes blocked or ignored, not " << sigterm << std::endl;
        return 2;
    }

    if (! PageDriver::clickOnTheReadyScreen (true))
        return 1;

    DialogWindow dialog;
    while ((dialog = x.dialogWindowBelow (getpid(), "Choose your mix")).id == 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    std::cout << "PICKER " << dialog.pid << std::endl;

    // Ten minutes at most, should nobody kill it.
    for (int i = 0; i < 600; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);

    return 1;
}

//==============================================================================
// Loads, opens the editor, ends its web helper, and closes and unloads, `count`
// times, as a validating host does: everything from inside the host's message
// loop, the close and unload in a message of their own. That message is posted
// only once one of the plug-in's descriptors has something to read, so that
// the host's loop finds it and the message ready in the same round, as a busy
// machine does: the loop then calls into the plug-in's descriptor after the
// unload. Every plug-in descriptor must be gone from the host's loop after
// each unload, and nothing the host or plug-in started left unreaped.
int runChurn (const juce::File& bundle, int count)
{
    using namespace kestrune::testing;
    // The host's own X connection is watched from here on, before any load.
    juce::Desktop::getInstance().getDisplays();
    const auto hostFds = juce::LinuxEventLoopInternal::getRegisteredFds();
    const auto pluginFds = [&hostFds]
    {
        std::vector<int> out;
        for (const auto fd : juce::LinuxEventLoopInternal::getRegisteredFds())
            if (std::find (hostFds.begin(), hostFds.end(), fd) == hostFds.end())
                out.push_back (fd);
        return out;
    };

    for (int i = 0; i < count; ++i)
    {
        const juce::String cycle (" (cycle " + juce::String (i + 1) + ")");
        auto formats = std::make_unique<juce::AudioPluginFormatManager>();
        formats->addFormat (new juce::VST3PluginFormat());
        auto p = load (*formats, bundle);

        if (p == nullptr)
            return 1;

        // As a validator does: audio through it, its state read and given back.
        p->prepareToPlay (48000.0, 512);
        {
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;
            for (int b = 0; b < 8; ++b)
            {
                buffer.clear();
                buffer.setSample (0, 0, 0.25f);
                p->processBlock (buffer, midi);
            }
            juce::MemoryBlock state;
            p->getStateInformation (state);
            p->setStateInformation (state.getData(), (int) state.getSize());
        }

        std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());
        check (editor != nullptr, "editor created" + cycle);

        if (editor == nullptr)
            return 1;

        auto window = std::make_unique<EditorWindow>();
        window->setContentNonOwned (editor.get(), true);
        window->setVisible (true);

        std::vector<pid_t> helpers;
        const auto helperUp = [&helpers]
        {
            helpers.clear();
            for (const auto& [pid, info] : descendantsOf (getpid()))
                if (isWebHelper (info) && isRunning (pid))
                    helpers.push_back (pid);
            return ! helpers.empty();
        };

        if (! check (waitUntil (helperUp), "the editor's web helper runs" + cycle))
            return 1;

        for (const auto pid : helpers)
            ::kill (pid, SIGKILL);

        bool done = false, ready = false, noneWatched = false;
        juce::MessageManager::callAsync ([&]
        {
            // Blocks the loop until one of the plug-in's descriptors has
            // something to read (the helper's end, a timer, an X event).
            // A plug-in served by the host's timer gives the loop none.
            const auto fds = pluginFds();
            noneWatched = fds.empty();
            std::vector<pollfd> polled;
            for (const auto fd : fds)
                polled.push_back ({ fd, POLLIN, 0 });

            while (! polled.empty() && kestrune::test::TestClock::now() < kestrune::test::waitDeadline())
                if (::poll (polled.data(), (nfds_t) polled.size(), 100) > 0)
                {
                    ready = true;
                    break;
                }

            juce::MessageManager::callAsync ([&]
            {
                window->clearContentComponent();
                window.reset();
                editor.reset();
                p->releaseResources();
                p.reset();
                formats.reset();
                done = true;
            });
        });

        check (waitUntil ([&] { return done; }), "closed and unloaded" + cycle);
        check (ready || noneWatched, "the host's loop watched no plug-in descriptor, or one was ready as the host unloaded it" + cycle);
        check (pluginFds().empty(), "no plug-in descriptor stays in the host's loop" + cycle);
        std::cout << "unloaded " << (i + 1) << std::endl;
    }

    // The loop goes on a while: what the last unload left would run here.
    bool after = false;
    juce::Timer::callAfterDelay (200, [&after] { after = true; });
    waitUntil ([&after] { return after; });
    check (unreapedChildrenOf (getpid()).isEmpty(), "no child left unreaped: " + unreapedChildrenOf (getpid()));
    return failures == 0 ? 0 : 1;
}

// The scale JUCE reads for the main display, and whether the program it read
// it with (gsettings, where no XSETTINGS are served) was reaped. JUCE takes a
// desktop scale only in a program of its own (a plug-in's host is drawn at
// the scale the host gives): this host reads it as the desktop program does.
int runScale()
{
    using namespace kestrune::testing;
    juce::JUCEApplicationBase::createInstance = [] { return (juce::JUCEApplicationBase*) nullptr; };
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();

    if (! check (display != nullptr, "a main display"))
        return 1;

    std::cout << "display scale " << display->scale << std::endl;

    // Once every child has ended, none may be left unreaped.
    check (waitUntil ([]
    {
        for (const auto& [pid, info] : readProcesses())
            if (info.parent == getpid() && info.state != 'Z')
                return false;
        return true;
    }), "every child ended");
    const auto unreaped = unreapedChildrenOf (getpid());
    check (unreaped.isEmpty(), "no child left unreaped: " + unreaped);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        // Every mode, as the comment at the top of this file gives them.
        std::cerr << "usage: kestrune-plugin-host <bundle> MODE [OPTIONS] [--strict-x]\n"
                     "  identity\n"
                     "  audio\n"
                     "  editor [--cycles N] [--open-ms M] [--after-ms K] [--until-loaded 1 [--until-shown 1]] [--resize-every-ms R]\n"
                     "  page --shots DIR --state FILE [--restore | --lose-helper-during-upload | --analyses N\n"
                     "       [--file F]... [--settle-s S] [--lose-helper-on-ready]] [--hold-ms M]\n"
                     "  picker --shots DIR --file AUDIOFILE\n"
                     "  picker-held [--sigterm blocked|ignored]\n"
                     "  loads [--count N]\n"
                     "  stopped --shots DIR\n"
                     "  sizes" << std::endl;
        return 2;
    }

    // A flag without a value, taken out before the rest is read in pairs.
    bool strictX = false;

    for (int i = 3; i < argc; ++i)
    {
        if (juce::String (argv[i]) == "--strict-x")
        {
            strictX = true;
            std::copy (argv + i + 1, argv + argc, argv + i);
            argv[--argc] = nullptr;
            break;
        }
    }

    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const juce::String scenario (argv[2]);

    int cycles = 3, openMs = 1500, afterMs = 3000, resizeEveryMs = 0, loads = 50;
    bool untilLoaded = false;

    for (int i = 3; i + 1 < argc; i += 2)
    {
        const juce::String key (argv[i]);
        const int value = juce::String (argv[i + 1]).getIntValue();

        if (key == "--cycles")        cycles = value;
        else if (key == "--open-ms")  openMs = value;
        else if (key == "--after-ms") afterMs = value;
        else if (key == "--until-loaded") untilLoaded = value != 0;
        else if (key == "--resize-every-ms") resizeEveryMs = value;
        else if (key == "--count") loads = value;
        else if (key == "--until-shown" && value != 0) pageLoadedLine = "[js] ui: view: ";
    }

    if (scenario == "identity")
        return runIdentity (bundle);

    XSetErrorHandler (ignoreXError);
    juce::ScopedJuceInitialiser_GUI gui;

    if (strictX)
        installStrictXErrors();

    // The scenario's result, with the strict handler's check after it.
    const auto finish = [strictX] (int result)
    {
        if (strictX)
            checkStrictXErrorsStayed();

        return failures == 0 ? result : 1;
    };

    if (scenario == "audio")
        return finish (runAudio (bundle));

    if (scenario == "editor")
        return finish (runEditor (bundle, cycles, openMs, afterMs, untilLoaded, resizeEveryMs));

    if (scenario == "loads")
        return finish (runLoads (bundle, loads));

    if (scenario == "churn")
        return finish (runChurn (bundle, loads));

    if (scenario == "scale")
        return finish (runScale());

    if (scenario == "page")
    {
        juce::File shots, state;
        bool restore = false, loseHelper = false, loseOnReady = false;
        int analyses = 1, holdMs = 0;
        juce::Array<juce::File> files;
        int settleSeconds = 0;

        for (int i = 3; i < argc; ++i)
        {
            const juce::String key (argv[i]);

            if (key == "--restore")
                restore = true;
            else if (key == "--lose-helper-during-upload")
                loseHelper = true;
            else if (key == "--lose-helper-on-ready")
                loseOnReady = true;
            else if (key == "--hold-ms" && i + 1 < argc)
                holdMs = juce::jlimit (0, 3600000, juce::String (argv[++i]).getIntValue());
            else if (key == "--analyses" && i + 1 < argc)
                analyses = juce::jlimit (1, 10, juce::String (argv[++i]).getIntValue());
            else if (key == "--settle-s" && i + 1 < argc)
                settleSeconds = juce::String (argv[++i]).getIntValue();
            else if (key == "--file" && i + 1 < argc)
                files.add (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[++i])));
            else if (key == "--shots" && i + 1 < argc)
                shots = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
            else if (key == "--state" && i + 1 < argc)
                state = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        }

        return finish (runPage (bundle, shots, state, restore, loseHelper, analyses, holdMs, files, settleSeconds, loseOnReady));
    }

    if (scenario == "sizes")
        return finish (runSizes (bundle));

    if (scenario == "stopped" && argc == 5 && juce::String (argv[3]) == "--shots")
        return finish (runStopped (bundle, juce::File::getCurrentWorkingDirectory().getChildFile (argv[4])));

    if (scenario == "picker-held")
        return finish (runPickerHeld (bundle, argc == 5 && juce::String (argv[3]) == "--sigterm" ? juce::String (argv[4]) : juce::String()));

    if (scenario == "picker" && argc == 7)
    {
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        return finish (runPicker (bundle, cwd.getChildFile (juce::String::fromUTF8 (argv[4])), cwd.getChildFile (juce::String::fromUTF8 (argv[6]))));
    }

    std::cerr << "unknown scenario " << scenario << std::endl;
    return 2;
}
