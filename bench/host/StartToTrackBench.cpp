// Start to a track ready for settings: the program's page host starts with a
// WAV handed over as on the command line (a 3-minute 44.1 kHz 16-bit one,
// then a 5.4-minute 48 kHz 24-bit one of about 94 MB), and the clock stops
// when the page offers the track for settings (its Continue button shows and
// takes clicks). Also printed: when the session had read the track, and when
// the page passed its own steps (its performance marks). Each figure is set
// against the 2 s anchor. Needs a display: xvfb-run -a <this program>.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" kestrune-bench-start [--log]
//
// --log prints each run's diagnostic log.
//
// The clock starts before the GUI library is initialised: the work of the
// program's own start (window, browser view and its helper, page load) is
// all inside it; writing the track beforehand is not.

#include "MasterComponent.h"
#include "tests/host/HostTestSupport.h"
#include "shared/WebHelperChild.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

using kestrune::master::MasterComponent;

namespace
{
constexpr double anchorSeconds = 2.0;

bool writeTrack (const juce::File& file, double seconds, double sampleRate, int bits)
{
    juce::Random random (7);
    return kestrune::test::writeStereoWav (file, seconds, sampleRate, [&random, sampleRate] (int i) {
        const double t = i / sampleRate;
        const auto v = static_cast<float> (0.2 * std::sin (juce::MathConstants<double>::twoPi * 110.0 * t)
                                           + 0.05 * (random.nextFloat() - 0.5f));
        return std::pair { v, v };
    }, bits);
}

class BenchWindow final : public juce::DocumentWindow
{
public:
    BenchWindow() : DocumentWindow ("Kestrune Master", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new MasterComponent(), true);
        setBounds (0, 0, 1440, 900);
        setVisible (true);
    }
    MasterComponent& host() { return *static_cast<MasterComponent*> (getContentComponent()); }
};

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

struct Run
{
    double loaded = -1, ready = -1;
    // The page's own marks of its steps (name, seconds since the clock started).
    std::vector<std::pair<juce::String, double>> steps;
};

// The page's step marks and the end of its document's load, with its clock at
// the time of asking: the page's time origin on the bench's clock is the
// moment the answer came less that reading (the answer's way back is small
// beside the steps).
const char* stepsScript = "(function(){ var n = performance.getEntriesByType('navigation')[0];"
                          " var m = performance.getEntriesByType('mark').map(function (e) { return [e.name, e.startTime]; });"
                          " if (n) m.unshift(['document loaded', n.domContentLoadedEventEnd]);"
                          " return JSON.stringify({ now: performance.now(), marks: m }); })()";

// The page host's start from nothing to a ready track.
Run runOnce (const juce::File& track, const juce::File& home, bool printLog)
{
    home.deleteRecursively();
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DATA_HOME", home.getChildFile ("data").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CACHE_HOME", home.getChildFile ("cache").getFullPathName().toRawUTF8(), 1);
    const auto log = home.getChildFile ("master.log");
    setenv ("KESTRUNE_MASTER_LOG", log.getFullPathName().toRawUTF8(), 1);

    Run run;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    {
        juce::ScopedJuceInitialiser_GUI gui;
        auto window = std::make_unique<BenchWindow>();
        auto& host = window->host();
        host.openFile (track);

        bool asked = false, shows = false;
        const char* script = "(function(){ var b = document.getElementById('continue-flow');"
                             " return !!b && !b.hidden && !b.disabled && b.getBoundingClientRect().height > 0; })()";
        pumpUntil ([&] {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (run.loaded < 0 && host.getSession().state == kestrune::master::MasterSession::loaded)
                run.loaded = (now - start) / 1000.0;
            if (! asked && host.getBrowser() != nullptr)
            {
                asked = true;
                host.getBrowser()->evaluateJavascript (script, [&] (juce::WebBrowserComponent::EvaluationResult r) {
                    asked = false;
                    if (const auto* v = r.getResult(); v != nullptr && static_cast<bool> (*v))
                        shows = true;
                });
            }
            if (shows)
                run.ready = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            return shows;
        }, 300000);
        // Let a pending answer land before the view goes.
        pumpUntil ([&] { return ! asked; }, 2000);
        if (shows)
        {
            bool answered = false;
            host.getBrowser()->evaluateJavascript (stepsScript, [&] (juce::WebBrowserComponent::EvaluationResult r) {
                answered = true;
                const auto* v = r.getResult();
                if (v == nullptr)
                    return;
                const auto origin = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
                const auto parsed = juce::JSON::parse (v->toString());
                const auto pageNow = static_cast<double> (parsed["now"]) / 1000.0;
                if (const auto* marks = parsed["marks"].getArray())
                    for (const auto& m : *marks)
                        run.steps.emplace_back (m[0].toString(), origin - pageNow + static_cast<double> (m[1]) / 1000.0);
            });
            pumpUntil ([&] { return answered; }, 5000);
        }
        window.reset();
    }
    if (run.ready < 0 || printLog)
        std::fprintf (stderr, "%s; log:\n%s\n", run.ready < 0 ? "the track never became ready" : "the run's log",
                      log.loadFileAsString().toRawUTF8());
    return run;
}
} // namespace

int main (int argc, char** argv)
{
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    // The service is not needed to read a track; point it nowhere.
    setenv ("KESTRUNE_API_BASE", "http://127.0.0.1:9", 1);
    setenv ("KESTRUNE_SITE_BASE", "http://127.0.0.1:9", 1);

    const bool printLog = argc > 1 && juce::String (argv[1]) == "--log";
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("kestrune-bench-start-" + juce::Uuid().toString());
    folder.createDirectory();

    // The short track of every day, and a long studio bounce as a new user
    // tries first: 5.4 minutes at 48 kHz in 24 bits, about 94 MB.
    struct Case
    {
        const char* label;
        const char* name;
        double seconds, sampleRate;
        int bits;
    };
    const Case cases[] = { { "3-minute 44.1 kHz 16-bit WAV", "Three Minutes.wav", 180.0, 44100.0, 16 },
                           { "5.4-minute 48 kHz 24-bit WAV", "Studio Bounce.wav", 324.0, 48000.0, 24 } };
    bool allReady = true;
    for (const auto& c : cases)
    {
        const auto track = folder.getChildFile (c.name);
        if (! writeTrack (track, c.seconds, c.sampleRate, c.bits))
        {
            std::fprintf (stderr, "cannot write the track\n");
            folder.deleteRecursively();
            return 1;
        }
        std::printf ("start to a track ready for settings (%s, %.1f MB, handed over as on the command line)\n",
                     c.label, track.getSize() / 1.0e6);
        std::fflush (stdout);
        const auto r = runOnce (track, folder.getChildFile ("home"), printLog);
        track.deleteFile();
        std::printf ("  page offers the track for settings: %.2f s = %.2f x the %.0f s anchor\n", r.ready, r.ready / anchorSeconds, anchorSeconds);
        if (r.loaded > 0)
            std::printf ("  session has read the track:         %.2f s = %.2f x the %.0f s anchor\n", r.loaded, r.loaded / anchorSeconds, anchorSeconds);
        for (const auto& [name, at] : r.steps)
            std::printf ("    page step %-28s at %6.2f s\n", name.toRawUTF8(), at);
        std::fflush (stdout);
        allReady = allReady && r.ready > 0;
    }
    folder.deleteRecursively();
    return allReady ? 0 : 1;
}
