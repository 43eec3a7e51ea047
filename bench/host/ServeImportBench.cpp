// Serving a large import to the page in the real browser view: the page
// fetches "import/big" (a file of --mib MiB, named to the view as the page
// host names its files) and reports when the bytes are in an ArrayBuffer.
// Prints the time and the peak memory of this process and of the browser
// view's processes. The anchor comes from the same run: the same view fetches
// the same file from a plain HTTP server on loopback in this process.
//
//   kestrune-bench-serve [--mib 100] [--runs 1]
// Needs a display (xvfb-run -a).

#include <juce_gui_extra/juce_gui_extra.h>

#include "LoopbackFileServer.h"
#include "ProcessMemory.h"
#include "shared/WebHelperChild.h"

#include <iostream>

namespace
{
// The page announces itself with "benchReady" and waits for "benchRun" with the loopback port. It
// then times two fetches in turn, the provider's "/import/big" and the loopback anchor, and
// reports both in one "benchDone". A thrown error sends ms -1 and zero bytes, which fails the byte
// check.
constexpr const char* benchPage = R"(<!doctype html><html><body><script>
"use strict";
async function run(port) {
  const t0 = performance.now();
  const r = await fetch("/import/big");
  const b = await r.arrayBuffer();
  const t1 = performance.now();
  const a = await (await fetch("http://127.0.0.1:" + port + "/big")).arrayBuffer();
  const t2 = performance.now();
  window.__JUCE__.backend.emitEvent("benchDone", { ms: t1 - t0, bytes: b.byteLength, status: r.status,
                                                   anchorMs: t2 - t1, anchorBytes: a.byteLength });
}
window.__JUCE__.backend.addEventListener("benchRun", (go) => { run(go.port).catch(e =>
  window.__JUCE__.backend.emitEvent("benchDone", { ms: -1, bytes: 0, error: String(e) })); });
window.__JUCE__.backend.emitEvent("benchReady", {});
</script></body></html>)";

// Holds the browser view, the anchor server and the run count. Each "benchDone" ends one run and
// starts the next until the count reaches zero, then it prints the process peaks and quits.
class BenchWindow final : public juce::DocumentWindow
{
public:
    // Members are initialised in declaration order, so file is set before the anchor server is
    // built from it. The browser, declared last, is made in the body after both.
    BenchWindow (juce::File bigFile, int runsToDo)
        : DocumentWindow ("serve bench", juce::Colours::black, 0), file (std::move (bigFile)), runs (runsToDo), anchor (file)
    {
        browser = std::make_unique<juce::WebBrowserComponent> (
            juce::WebBrowserComponent::Options {}
                .withNativeIntegrationEnabled()
                .withResourceProvider ([this] (const juce::String& path) { return provide (path); })
                .withEventListener ("benchReady", [this] (const juce::var&) { startRun(); })
                .withEventListener ("benchDone", [this] (const juce::var& v) { finishRun (v); }));
        // The window does not own the view; the unique_ptr does. The destructor detaches it before
        // that member is destroyed.
        setContentNonOwned (browser.get(), false);
        centreWithSize (800, 600);
        setVisible (true);
        // Any path not containing "import/big" gets the page, so "bench" is only a name.
        browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "bench");
    }

    ~BenchWindow() override { clearContentComponent(); }

private:
    std::optional<juce::WebBrowserComponent::Resource> provide (const juce::String& path)
    {
        if (path.contains ("import/big"))
        {
            // Marks when the request reaches the provider. finishRun measures from here to the
            // arrival of "benchDone", beside the page's own timing, and each run's request resets
            // the mark.
            requestAt = juce::Time::getMillisecondCounterHiRes();
            // Named, not read, as the page host's file resources are: the
            // browser view reads the file as the page takes it.
            juce::WebBrowserComponent::Resource r;
            r.file = file;
            r.mimeType = "audio/wav";
            return r;
        }
        juce::WebBrowserComponent::Resource r;
        const auto text = juce::String (benchPage);
        r.data.resize (text.getNumBytesAsUTF8());
        std::memcpy (r.data.data(), text.toRawUTF8(), r.data.size());
        r.mimeType = "text/html";
        return r;
    }

    void startRun()
    {
        auto* go = new juce::DynamicObject();
        go->setProperty ("port", anchor.port());
        browser->emitEventIfBrowserIsVisible ("benchRun", juce::var (go));
    }

    void finishRun (const juce::var& v)
    {
        const auto nativeMs = juce::Time::getMillisecondCounterHiRes() - requestAt;
        const auto pageMs = static_cast<double> (v["ms"]);
        const auto bytes = static_cast<juce::int64> (v["bytes"]);
        std::cout << "serve import/big: " << bytes << " bytes, page fetch " << juce::String (pageMs / 1000.0, 3)
                  << " s, request to page " << juce::String (nativeMs / 1000.0, 3) << " s; anchor (loopback HTTP) "
                  << juce::String (static_cast<double> (v["anchorMs"]) / 1000.0, 3) << " s, ratio "
                  << juce::String (pageMs / static_cast<double> (v["anchorMs"]), 2);
        if (v.hasProperty ("error"))
            std::cout << " error=" << v["error"].toString();
        std::cout << std::endl;
        // ok accumulates over all runs, so one short or failed run makes the exit code 1.
        ok = ok && bytes == file.getSize() && static_cast<juce::int64> (v["anchorBytes"]) == file.getSize();

        // With --runs 1, the first result goes straight to the peak report.
        if (--runs > 0)
            return startRun();

        for (const auto& p : kestrune::bench::processTreePeaks())
            std::cout << "  peak memory " << p.name << " (pid " << p.pid << "): "
                      << juce::String (static_cast<double> (p.peakKiB) / 1024.0, 1) << " MiB" << std::endl;
        juce::JUCEApplicationBase::getInstance()->setApplicationReturnValue (ok ? 0 : 1);
        juce::JUCEApplicationBase::quit();
    }

    juce::File file;
    int runs;
    bool ok = true;
    double requestAt = 0;
    kestrune::bench::LoopbackFileServer anchor;
    std::unique_ptr<juce::WebBrowserComponent> browser;
};

class ServeBenchApp final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "kestrune-bench-serve"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        // option returns the integer token after a flag, so "--mib 20" writes 20 MiB; an absent
        // flag gives the fallback.
        auto args = juce::StringArray::fromTokens (commandLine, true);
        auto option = [&] (const char* name, int fallback) {
            const auto i = args.indexOf (name);
            return i >= 0 ? args[i + 1].getIntValue() : fallback;
        };
        const auto mib = option ("--mib", 100);
        const auto runs = option ("--runs", 1);

        file = juce::File::createTempFile (".bin");
        {
            juce::FileOutputStream out (file);
            juce::HeapBlock<char> block (1 << 20);
            juce::Random rng (42);
            for (int i = 0; i < mib; ++i)
            {
                for (int b = 0; b < (1 << 20); ++b)
                    block[b] = static_cast<char> (rng.nextInt (256));
                out.write (block, 1 << 20);
            }
        }
        // The file is complete and closed before the window and its view exist.
        std::cout << "serving " << mib << " MiB through the resource provider (anchor: the same view over loopback HTTP; memory a small multiple of the file)" << std::endl;
        startedAt = juce::Time::getMillisecondCounterHiRes();
        window = std::make_unique<BenchWindow> (file, runs);

        // A bound on the whole run, so a hung view never blocks a caller.
        juce::Timer::callAfterDelay (300000, [] {
            std::cout << "serve bench timed out" << std::endl;
            // Code 2 tells a timeout apart from code 1, a failed byte check.
            juce::JUCEApplicationBase::getInstance()->setApplicationReturnValue (2);
            juce::JUCEApplicationBase::quit();
        });
    }

    void shutdown() override
    {
        // The window, with its browser view and anchor server, is destroyed before the file it
        // serves is deleted.
        window.reset();
        file.deleteFile();
    }

    void systemRequestedQuit() override { quit(); }

private:
    juce::File file;
    double startedAt = 0;
    std::unique_ptr<BenchWindow> window;
};
} // namespace

int main (int argc, char* argv[])
{
    // As in the other host benches, a helper child is handed off before any application instance
    // is created.
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return new ServeBenchApp(); };
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
