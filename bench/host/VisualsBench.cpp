// The studio stage (the disc and the waveform strip) in the real WebKitGTK
// view, as the desktop program shows it: software drawing, hardware
// acceleration off. Two jobs:
//
//   kestrune-bench-visuals --shots DIR   one settled frame of each disc mode,
//                                        written as DIR/webkit-<mode>.png
//   kestrune-bench-visuals [--seconds N] plays a track through the stage and
//                                        prints median and p95 frame times
//                                        against the 16.7 ms frame budget
//   kestrune-bench-visuals --profile     where a settled frame's time goes
//   ... --every-frame                    the same with the filaments and the
//                                        groove groups drawn every frame
//                                        (WebKit otherwise draws them from
//                                        layers kept for two frames)
//   ... --modes original,idle            only these modes (all four otherwise)
//   ... --query "off=strip"              the page's address query: parts of
//                                        the stage left out, to measure each
//                                        one's share (see the fixture)
//
// Needs a display of 1440 x 900 of its own, e.g.
//   xvfb-run -a -s "-screen 0 1440x900x24" kestrune-bench-visuals
// The page is the browser tests' disc fixture over the built bundles.

#include <juce_gui_extra/juce_gui_extra.h>

#include "ProcessMemory.h"
#include "shared/WebHelperChild.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <iostream>

namespace
{
// The stage is 1440 by 900 pixels. The window is set to this size, the screen grab is clipped to
// it, and a shot counts as drawn right only when the page reports a width within 8 pixels of it.
constexpr int stageWidth = 1440, stageHeight = 900;
// These are the modes the shots cover, in order; shotIndex walks this list. The timed runs use a
// separate default list in StageWindow, which has "active" in place of "scanning".
const juce::StringArray discModes { "idle", "scanning", "original", "master" };

// The extension is lowercased first, so "INDEX.HTML" is served as text/html. Any extension not
// listed here is served as application/octet-stream.
juce::String mimeFor (const juce::File& f)
{
    const auto ext = f.getFileExtension().toLowerCase();
    if (ext == ".html") return "text/html";
    if (ext == ".js") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".wav") return "audio/wav";
    return "application/octet-stream";
}

// The X screen's pixels (our own Xvfb screen holds only this window).
bool grabScreen (const juce::File& target)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    // The handler returns 0 for every X error, so a failed request does not end the process.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    const auto root = DefaultRootWindow (display);
    XWindowAttributes attrs {};
    XGetWindowAttributes (display, root, &attrs);
    // A screen larger than the stage gives only its top-left 1440 x 900 corner; a smaller screen
    // gives its own size.
    const int w = juce::jmin (attrs.width, stageWidth), h = juce::jmin (attrs.height, stageHeight);
    auto* xi = XGetImage (display, root, 0, 0, (unsigned) w, (unsigned) h, AllPlanes, ZPixmap);
    bool ok = false;
    if (xi != nullptr)
    {
        juce::Image image (juce::Image::RGB, w, h, false);
        {
            juce::Image::BitmapData bits (image, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                {
                    const auto p = XGetPixel (xi, x, y);
                    // Each pixel's colour is read from the bits of the value: red from bits 16 to
                    // 23, green from 8 to 15 and blue from 0 to 7. For example, 0x07070e gives red
                    // 7, green 7 and blue 14, which is the window's background colour.
                    bits.setPixelColour (x, y, juce::Colour ((juce::uint8) ((p >> 16) & 0xff), (juce::uint8) ((p >> 8) & 0xff), (juce::uint8) (p & 0xff)));
                }
        }
        XDestroyImage (xi);
        // Any earlier file is deleted first. A FileOutputStream appends to an existing file, so
        // without this a new PNG would follow the old bytes.
        target.deleteFile();
        juce::FileOutputStream out (target);
        ok = out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
    }
    XCloseDisplay (display);
    return ok;
}

// CPU time the web content process has used so far: on a busy machine a
// steadier figure of a frame's own cost than the time between frames.
double webContentCpuMs()
{
    double ticks = 0;
    for (const auto& p : kestrune::bench::processTreePeaks())
    {
        if (! p.name.startsWith ("WebKitWebProces"))
            continue;
        const auto stat = juce::File ("/proc/" + juce::String (p.pid) + "/stat").loadFileAsString();
        // The process name in /proc/PID/stat is in brackets and may contain spaces, so the line is
        // split only after the last ")". The first token is then the state field, which makes
        // tokens 11 and 12 utime and stime, both in clock ticks.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
        ticks += fields[11].getDoubleValue() + fields[12].getDoubleValue();
    }
    // Ticks are converted to milliseconds. For example, 250 ticks at 100 ticks per second gives
    // 2500 ms.
    return ticks * 1000.0 / (double) sysconf (_SC_CLK_TCK);
}

class StageWindow final : public juce::DocumentWindow
{
public:
    StageWindow (juce::File bundles, juce::File webSite, juce::File fixture, juce::File shots, double seconds, bool profile, bool everyFrame,
                 const juce::String& query, juce::StringArray modes)
        : DocumentWindow ("Kestrune disc", juce::Colour (0xff07070e), 0, true),
          bundleDir (std::move (bundles)), siteDir (std::move (webSite)), page (std::move (fixture)),
          shotDir (std::move (shots)), benchSeconds (seconds), profileOnly (profile), drawEveryFrame (everyFrame),
          benchModes (modes.isEmpty() ? juce::StringArray { "original", "master", "active", "idle" } : std::move (modes))
    {
        // Every page request goes to provide(). Each event the page emits is mapped to one step of
        // the run: visualsReady to started, visualsShown to shown, visualsBenchStart to the CPU
        // reading, visualsBench to benched, and visualsProfile to printing the costs and
        // finishing.
        browser = std::make_unique<juce::WebBrowserComponent> (
            juce::WebBrowserComponent::Options {}
                .withNativeIntegrationEnabled()
                .withResourceProvider ([this] (const juce::String& path) { return provide (path); })
                .withEventListener ("visualsReady", [this] (const juce::var& v) { started (v); })
                .withEventListener ("visualsShown", [this] (const juce::var& v) { shown (v); })
                .withEventListener ("visualsBenchStart", [this] (const juce::var&) { cpuAtStart = webContentCpuMs(); })
                .withEventListener ("visualsBench", [this] (const juce::var& v) { benched (v); })
                .withEventListener ("visualsProfile", [this] (const juce::var& v) {
                    std::cout << "cost of a frame without each part (ms):" << std::endl << v.toString() << std::endl;
                    finish();
                }));
        setTitleBarHeight (0);
        // The window does not own the browser; the browser field does. The destructor detaches it
        // before that field is destroyed.
        setContentNonOwned (browser.get(), false);
        setBounds (0, 0, stageWidth, stageHeight);
        setVisible (true);
        // The query is escaped, then "=" and "&" are restored. This keeps "off=strip&x=1" as pairs
        // while every other character stays escaped.
        browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "index.html"
                          + (query.isNotEmpty() ? "?" + juce::URL::addEscapeChars (query, true).replace ("%3D", "=", true).replace ("%26", "&", true) : juce::String()));
    }

    // Members are destroyed after this body runs. Clearing the content here means the window never
    // points at a browser that has already been destroyed.
    ~StageWindow() override { clearContentComponent(); }
    // Set when a shot is wrong or a bench fails, and never cleared. finish() turns it into exit
    // code 1.
    bool failed = false;

private:
    std::optional<juce::WebBrowserComponent::Resource> provide (const juce::String& rawPath)
    {
        // The query and leading slashes are stripped. For example, "/app.js?v=2" becomes "app.js".
        auto path = rawPath.upToFirstOccurrenceOf ("?", false, false).trimCharactersAtStart ("/");
        // An empty path, or any path containing "..", is served the fixture page instead. No
        // request can climb out of the three folders.
        if (path.isEmpty() || path.contains (".."))
            path = "index.html";
        // The bundles are searched first, then the site folder, then the fixture's own folder. If
        // the fixture file itself is missing, "index.html" falls through to the same search.
        juce::File file = path == "index.html" ? page : bundleDir.getChildFile (path);
        if (! file.existsAsFile())
            file = siteDir.getChildFile (path);
        if (! file.existsAsFile())
            file = page.getSiblingFile (path); // the test page's own scripts
        if (! file.existsAsFile())
            return std::nullopt;
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        juce::WebBrowserComponent::Resource r;
        const auto* bytes = static_cast<const std::byte*> (block.getData());
        // The file's bytes are copied into the resource, so the MemoryBlock can go when this
        // function returns.
        r.data.assign (bytes, bytes + block.getSize());
        r.mimeType = mimeFor (file);
        return r;
    }

    // The script runs with no callback. Results come back only through the events the page emits.
    void run (const juce::String& script) { browser->evaluateJavascript (script); }

    void started (const juce::var& info)
    {
        std::cout << "stage ready: " << juce::JSON::toString (info, true) << std::endl;
        if (drawEveryFrame)
        {
            std::cout << "filaments and groove groups drawn every frame" << std::endl;
            run ("window.KestruneFilamentHalfRate=false;window.KestruneGrooveMerge=false;window.KestruneGrooveHalfRate=false;");
        }
        // Shots take precedence over --profile, and --profile over timing. Only one of the three
        // jobs runs.
        if (shotDir != juce::File())
            return showNext();
        if (profileOnly)
        {
            // All four modes are profiled at once. One visualsProfile event carries the results as
            // a JSON array, and its handler ends the run.
            run ("Promise.all(['idle','active','original','master'].map(function(m){return visuals.profile(m);})).then(function(r){"
                 "window.__JUCE__.backend.emitEvent('visualsProfile',JSON.stringify(r));});");
            return;
        }
        std::cout << "playing a track through the stage for " << benchSeconds << " s per mode (budget 16.7 ms per frame)" << std::endl;
        benchNext();
    }

    // Each mode is drawn twice (the second time with its prepared images
    // ready), then the page says when that frame is on screen.
    void showNext()
    {
        // After the last mode the run ends. Otherwise each shown() call takes a shot, advances the
        // index and comes back here.
        if (shotIndex >= discModes.size())
            return finish();
        const auto mode = discModes[shotIndex];
        // The mode name is spliced into the script as a string literal. The second show() call,
        // two frames after the first, supplies the info sent back, together with the atlas
        // energies and the WebKit flag.
        run ("(function(){var m='" + mode + "';visuals.show(m,5.49);requestAnimationFrame(function(){requestAnimationFrame(function(){"
             "var info=visuals.show(m,5.49);info.name=m;info.atlases=visuals.engine.shadowAtlasEnergies();info.webKit=KestruneCanvas.webKit;"
             "requestAnimationFrame(function(){requestAnimationFrame(function(){window.__JUCE__.backend.emitEvent('visualsShown',info);});});});});})();");
    }

    void shown (const juce::var& info)
    {
        const auto mode = info["name"].toString();
        const auto file = shotDir.getChildFile ("webkit-" + mode + ".png");
        // Settled discs keep exactly the shadow atlases built on each resize.
        juce::StringArray atlases;
        if (auto* list = info["atlases"].getArray())
            for (const auto& e : *list)
                atlases.add (juce::String (static_cast<double> (e)));
        // All three checks must hold. The page must report WebKit, the atlas energies must join to
        // exactly "0,0.5,0.62,1", and the width must be at least 1432. A width of 1430 fails.
        const bool drawnRight = static_cast<bool> (info["webKit"]) && atlases.joinIntoString (",") == "0,0.5,0.62,1"
                                && static_cast<int> (info["width"]) >= stageWidth - 8;
        if (! drawnRight)
            std::cout << "unexpected stage for " << mode << ": " << juce::JSON::toString (info, true) << std::endl;
        // The screen is grabbed before drawnRight is tested. A stage that was not drawn right is
        // still written as a PNG but still marks the run as failed.
        const bool ok = grabScreen (file) && drawnRight;
        std::cout << "shown " << juce::JSON::toString (info, true) << (ok ? " -> " + file.getFullPathName() : juce::String (" (screen grab failed)")) << std::endl;
        failed = failed || ! ok;
        ++shotIndex;
        showNext();
    }

    void benchNext()
    {
        if (benchIndex >= benchModes.size())
            return finish();
        // The mode is spliced in twice, once for the bench call and once as r.mode. A rejected
        // promise still emits visualsBench, with an error property, so the chain always reaches
        // benched().
        run ("visuals.bench(" + juce::String (benchSeconds) + ",'" + benchModes[benchIndex] + "').then(function(r){r.mode='"
             + benchModes[benchIndex] + "';window.__JUCE__.backend.emitEvent('visualsBench',r);},function(e){"
             "window.__JUCE__.backend.emitEvent('visualsBench',{error:String(e)});});");
    }

    static juce::String line (const juce::String& label, const juce::var& s)
    {
        // 1000 / 60 is 16.67 ms. For example, a median of 8.33 ms prints as "0.50 of 16.7 ms".
        constexpr double budget = 1000.0 / 60.0;
        const double median = s["median"], p95 = s["p95"];
        return label.paddedRight (' ', 18) + "median " + juce::String (median, 2) + " ms (" + juce::String (median / budget, 2)
               + " of 16.7 ms)   p95 " + juce::String (p95, 2) + " ms (" + juce::String (p95 / budget, 2) + " of 16.7 ms)   frames "
               + s["frames"].toString();
    }

    void benched (const juce::var& r)
    {
        // One failed mode ends the whole run. The modes after it are not timed.
        if (r.hasProperty ("error"))
        {
            std::cout << "bench failed: " << r["error"].toString() << std::endl;
            failed = true;
            return finish();
        }
        std::cout << r["mode"].toString() << " (audio: " << r["audio"].toString() << ", strip: "
                  << (static_cast<bool> (r["track"]) ? "track view" : "stand-in") << ")" << std::endl
                  << "  " << line ("frame interval", r["interval"]) << std::endl
                  << "  " << line ("drawing cost", r["cost"]) << std::endl
                  << "  " << line ("  of which disc", r["disc"]) << std::endl
                  << "  " << line ("  of which strip", r["wave"]) << std::endl;
        const auto frames = static_cast<double> (static_cast<int> (r["cost"]["frames"]));
        // The CPU figure is printed only if visualsBenchStart gave a reading for this mode and the
        // page counted frames.
        if (frames > 0 && cpuAtStart > 0)
        {
            // The CPU used since visualsBenchStart is spread over the frames the page counted. For
            // example, 1200 ms over 240 frames is 5 ms per frame, or 0.30 of the budget.
            const auto perFrame = (webContentCpuMs() - cpuAtStart) / frames;
            std::cout << "  web content process CPU per frame " << juce::String (perFrame, 2) << " ms ("
                      << juce::String (perFrame / (1000.0 / 60.0), 2) << " of 16.7 ms)" << std::endl;
            // What the page's own drawing calls do not account for: style,
            // layout, painting the changed area and handing it to the view.
            const double drawing = r["cost"]["mean"];
            // The figure is clamped at zero. With 5 ms per frame and a 3 ms drawing mean, it
            // prints 2 ms, and a mean above the CPU figure prints 0.
            const auto outside = juce::jmax (0.0, perFrame - drawing);
            std::cout << "    outside the drawing calls " << juce::String (outside, 2) << " ms ("
                      << juce::String (outside / (1000.0 / 60.0), 2) << " of 16.7 ms; drawing calls " << juce::String (drawing, 2)
                      << " ms on average)" << std::endl;
        }
        // The reading is reset, so the next mode prints a CPU figure only after its own start
        // event.
        cpuAtStart = 0;
        ++benchIndex;
        benchNext();
    }

    void finish()
    {
        // The return value must be set before quit(). Exit code 0 means every shot or bench
        // passed, and 1 means at least one failed.
        juce::JUCEApplicationBase::getInstance()->setApplicationReturnValue (failed ? 1 : 0);
        juce::JUCEApplicationBase::quit();
    }

    juce::File bundleDir, siteDir, page, shotDir;
    double benchSeconds;
    bool profileOnly, drawEveryFrame;
    juce::StringArray benchModes;
    // shotIndex walks discModes for shots, and benchIndex walks benchModes for timed runs.
    int shotIndex = 0, benchIndex = 0;
    double cpuAtStart = 0;
    std::unique_ptr<juce::WebBrowserComponent> browser;
};

class VisualsApp final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "kestrune-bench-visuals"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    // Returning true lets several benches run at once, each on its own display.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        auto args = juce::StringArray::fromTokens (commandLine, true);
        args.trim();
        // The value is the token after the flag, unquoted. A flag given last, or not at all,
        // yields an empty string, because StringArray returns an empty string for an index out of
        // range.
        auto option = [&] (const char* name) { const auto i = args.indexOf (name); return i >= 0 ? args[i + 1].unquoted() : juce::String(); };
        const auto shots = option ("--shots");
        // A missing, zero or negative --seconds value becomes 8 seconds per mode.
        const auto seconds = option ("--seconds").getDoubleValue();
        juce::File shotDir;
        if (shots.isNotEmpty())
        {
            // A relative --shots folder is taken from the working directory.
            shotDir = juce::File::getCurrentWorkingDirectory().getChildFile (shots);
            shotDir.createDirectory();
        }
        window = std::make_unique<StageWindow> (juce::File (KESTRUNE_WEB_BUNDLE_DIR).getChildFile ("site"),
                                                juce::File (KESTRUNE_WEB_SITE_DIR), juce::File (KESTRUNE_VISUALS_PAGE),
                                                shotDir, seconds > 0 ? seconds : 8.0, args.contains ("--profile"),
                                                args.contains ("--every-frame"), option ("--query"),
                                                juce::StringArray::fromTokens (option ("--modes"), ",", ""));
        // A bound on the whole run, so a view that never answers cannot hang a caller.
        juce::Timer::callAfterDelay (shots.isNotEmpty() ? 240000 : 600000, [] {
            std::cout << "visuals run timed out" << std::endl;
            juce::JUCEApplicationBase::getInstance()->setApplicationReturnValue (2);
            juce::JUCEApplicationBase::quit();
        });
    }

    // The window, and the browser with it, is destroyed while the application is still being shut
    // down.
    void shutdown() override { window.reset(); }
    void systemRequestedQuit() override { quit(); }

private:
    std::unique_ptr<StageWindow> window;
};
} // namespace

int main (int argc, char* argv[])
{
    // When the arguments mark this process as the web helper child, it runs only the helper and
    // never creates the application.
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return new VisualsApp(); };
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
