// Start to a track ready for settings: the program's page host starts with a
// 3-minute WAV handed over as on the command line, and the clock stops when
// the page offers the track for settings (its Continue button shows and takes
// clicks). Also printed: when the session had read the track. Each figure is
// set against the 2 s anchor. Needs a display: xvfb-run -a <this program>.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" kestrune-bench-start
//
// The clock starts before the GUI library is initialised: the work of the
// program's own start (window, browser view and its helper, page load) is
// all inside it; writing the track beforehand is not.

#include "MasterComponent.h"
#include "tests/host/HostTestSupport.h"
#include "shared/WebHelperChild.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using kestrune::master::MasterComponent;

namespace
{
constexpr double anchorSeconds = 2.0;

bool writeTrack (const juce::File& file, double seconds)
{
    juce::Random random (7);
    return kestrune::test::writeStereoWav (file, seconds, 44100.0, [&random] (int i) {
        const double t = i / 44100.0;
        const auto v = static_cast<float> (0.2 * std::sin (juce::MathConstants<double>::twoPi * 110.0 * t)
                                           + 0.05 * (random.nextFloat() - 0.5f));
        return std::pair { v, v };
    });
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
};

// The page host's start from nothing to a ready track.
Run runOnce (const juce::File& track, const juce::File& home)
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
        }, 120000);
        // Let a pending answer land before the view goes.
        pumpUntil ([&] { return ! asked; }, 2000);
        window.reset();
    }
    if (run.ready < 0)
        std::fprintf (stderr, "the track never became ready; log:\n%s\n", log.loadFileAsString().toRawUTF8());
    return run;
}
} // namespace

int main (int argc, char** argv)
{
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    std::signal (SIGPIPE, SIG_IGN);

    // The service is not needed to read a track; point it nowhere.
    setenv ("KESTRUNE_API_BASE", "http://127.0.0.1:9", 1);
    setenv ("KESTRUNE_SITE_BASE", "http://127.0.0.1:9", 1);

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("kestrune-bench-start-" + juce::Uuid().toString());
    folder.createDirectory();
    const auto track = folder.getChildFile ("Three Minutes.wav");
    if (! writeTrack (track, 180.0))
    {
        std::fprintf (stderr, "cannot write the track\n");
        return 1;
    }

    std::printf ("start to a track ready for settings (3-minute WAV, %.1f MB, handed over as on the command line)\n",
                 track.getSize() / 1.0e6);
    const auto r = runOnce (track, folder.getChildFile ("home"));
    std::printf ("page offers the track for settings: %.2f s = %.2f x the %.0f s anchor\n", r.ready, r.ready / anchorSeconds, anchorSeconds);
    if (r.loaded > 0)
        std::printf ("session has read the track:         %.2f s = %.2f x the %.0f s anchor\n", r.loaded, r.loaded / anchorSeconds, anchorSeconds);
    else
        std::printf ("session has not read the track yet: the page hands it over when mastering starts\n");
    folder.deleteRecursively();
    return r.ready > 0 ? 0 : 1;
}
