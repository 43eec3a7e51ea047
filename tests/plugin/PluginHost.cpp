// kestrune-plugin-host: loads the built VST3 bundle the way a DAW does and runs
// one scenario against it. Exit code 0 means the scenario passed; every check
// prints one line, failures start with "FAIL".
//
//   kestrune-plugin-host <bundle> identity
//   kestrune-plugin-host <bundle> audio
//   kestrune-plugin-host <bundle> editor [--cycles N] [--open-ms M] [--after-ms K]

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <atomic>
#include <iostream>
#include <random>
#include <thread>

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

void check (bool ok, const juce::String& what)
{
    std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;

    if (! ok)
        ++failures;
}

// Without a window manager Xvfb lacks some atoms JUCE asks for; outside a
// JUCEApplication nobody ignores the resulting X errors and Xlib would exit.
int ignoreXError (Display*, XErrorEvent*) { return 0; }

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

int runEditor (const juce::File& bundle, int cycles, int openMs, int afterMs)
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
            juce::MessageManager::getInstance()->runDispatchLoopUntil (openMs);
            window->clearContentComponent();
            window.reset();
            editor.reset();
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

} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: kestrune-plugin-host <bundle> identity|audio|editor [--cycles N] [--open-ms M] [--after-ms K]" << std::endl;
        return 2;
    }

    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const juce::String scenario (argv[2]);

    int cycles = 3, openMs = 1500, afterMs = 3000;

    for (int i = 3; i + 1 < argc; i += 2)
    {
        const juce::String key (argv[i]);
        const int value = juce::String (argv[i + 1]).getIntValue();

        if (key == "--cycles")        cycles = value;
        else if (key == "--open-ms")  openMs = value;
        else if (key == "--after-ms") afterMs = value;
    }

    if (scenario == "identity")
        return runIdentity (bundle);

    XSetErrorHandler (ignoreXError);
    juce::ScopedJuceInitialiser_GUI gui;

    if (scenario == "audio")
        return runAudio (bundle);

    if (scenario == "editor")
        return runEditor (bundle, cycles, openMs, afterMs);

    std::cerr << "unknown scenario " << scenario << std::endl;
    return 2;
}
