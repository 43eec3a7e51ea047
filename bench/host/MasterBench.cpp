// The page host in the real browser view, with a bench page in place of the
// product page: start to page ready, serving a 100 MiB import to the page
// (time, and peak memory of this process and the view's helper), and the
// throughput of a chunked import of a 95 MB file by the page's own bridge
// client through the natives.
//
// The anchor of the serving figure is measured in the same run: the same view
// fetches the same file from a plain HTTP server on loopback in this process.
//
//   kestrune-bench-master        (needs a display: xvfb-run -a)
// Uses a temporary HOME; the service addresses point nowhere (not needed).

#include <juce_gui_extra/juce_gui_extra.h>

#include "EmbeddedResources.h"
#include "LoopbackFileServer.h"
#include "MasterComponent.h"
#include "ProcessMemory.h"
#include "shared/WebHelperChild.h"

#include <iostream>

namespace
{
using kestrune::master::MasterComponent;

// The chunked import goes through the product's own bridge client
// (app/master-bridge.js, served from the stored page files), so the figure is
// what a person who drops a file waits for. Two further passes split it: the
// client's reading of the file as Base64 alone, and the calls alone with that
// Base64 ready.
constexpr const char* benchPage = R"(<!doctype html><html><body>
<script src="/app/master-bridge.js"></script>
<script>
"use strict";
const backend = window.__JUCE__.backend;
const call = MasterNative.call;
const log = (t) => call("master_log", "bench " + t);
const waitFor = (name) => new Promise((r) => backend.addEventListener(name, r));
async function timedFetch(url) {
  const t0 = performance.now();
  const response = await fetch(url);
  const bytes = (await response.arrayBuffer()).byteLength;
  return { ms: (performance.now() - t0).toFixed(1), bytes, status: response.status };
}

function readBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => { const t = String(reader.result); resolve(t.slice(t.indexOf(",") + 1)); };
    reader.onerror = () => reject(new Error("read failed"));
    reader.readAsDataURL(blob);
  });
}

async function run() {
  const state = await MasterNative.ready;
  await log("ready");
  const go = await waitFor("benchGo");

  // Serving: the 100 MiB file the program opened, then the same file from
  // the loopback server (the anchor).
  const served = await timedFetch("/import/" + state.open.id);
  const anchor = await timedFetch("http://127.0.0.1:" + go.port + "/big.wav");
  await log("served ms=" + served.ms + " bytes=" + served.bytes + " anchorms=" + anchor.ms
            + " anchorbytes=" + anchor.bytes + " anchorstatus=" + anchor.status);
  await waitFor("benchGo");

  // Chunked import of 95 MB by the page's client, as a dropped file takes.
  const size = 95000000, chunk = 4 * 1024 * 1024;
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) crypto.getRandomValues(data.subarray(i, Math.min(size, i + 65536)));
  const file = new File([data], "bench.wav", { type: "audio/wav" });
  // A file made in the page's memory is first handed to WebKit's blob store
  // (seconds for 95 MB); a dropped file lies on disk. One byte read before the
  // clock starts waits for that.
  await file.slice(size - 1).arrayBuffer();
  const t0 = performance.now();
  const id = await MasterNative.ensureImported(file);
  const ms = performance.now() - t0;

  // The same file read as Base64 alone, then sent with the Base64 ready.
  const t1 = performance.now();
  const texts = [];
  for (let at = 0; at < size; at += chunk) texts.push(await readBase64(file.slice(at, Math.min(size, at + chunk))));
  const readms = performance.now() - t1;
  const t2 = performance.now();
  const begin = await call("master_importBegin", "bench2.wav", size, "audio/wav");
  for (const text of texts) {
    const r = await call("master_importChunk", begin.id, text);
    if (!r.ok) throw new Error("chunk refused");
  }
  const end = await call("master_importEnd", begin.id);
  const callms = performance.now() - t2;
  await log("imported ms=" + ms.toFixed(1) + " bytes=" + size + " readms=" + readms.toFixed(1)
            + " callms=" + callms.toFixed(1) + " ok=" + (typeof id === "string" && id.length > 0 && end.ok === true));
}
run().catch((e) => log("failed " + e.message));
</script></body></html>)";

// Resource provider handed to the component as its page files. Paths under "app/" come from the
// embedded product resources, so the bench page loads the real bridge client; every other path it
// is asked for gets the bench page as UTF-8 HTML.
std::optional<juce::WebBrowserComponent::Resource> benchFiles (const juce::String& path)
{
    if (path.startsWith ("app/"))
        return kestrune::master::findEmbeddedResource (path);

    juce::WebBrowserComponent::Resource r;
    const juce::String text (benchPage);
    const auto* bytes = reinterpret_cast<const std::byte*> (text.toRawUTF8());
    // The bytes are copied into the resource because the local String is gone once the function
    // returns.
    r.data.assign (bytes, bytes + text.getNumBytesAsUTF8());
    r.mimeType = "text/html";
    return r;
}

// Drives the bench on the message thread. It builds a temporary home and a 100 MiB file and opens
// the component on it, then polls the page's log lines with a timer. It moves through three
// stages, each begun by a "benchGo" event and ended when the page logs its result.
class BenchApp final : public juce::JUCEApplication, private juce::Timer
{
public:
    const juce::String getApplicationName() override { return "kestrune-bench-master"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        // A fresh folder for each run, named by a new Uuid, so runs do not share logs or fixtures.
        home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kestrune-bench-" + juce::Uuid().toString());
        home.createDirectory();
        // These are set before the component is built, so they are in place when it starts;
        // benchLine reads the page's lines back from this log file.
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        setenv ("KESTRUNE_MASTER_LOG", home.getChildFile ("master.log").getFullPathName().toRawUTF8(), 1);
        setenv ("KESTRUNE_API_BASE", "http://127.0.0.1:9", 1);
        setenv ("KESTRUNE_SITE_BASE", "http://127.0.0.1:9", 1);

        // 100 blocks of 1 MiB of seeded random bytes, 104,857,600 bytes in all. The inner scope
        // closes and flushes the stream before the file is served or opened.
        bigFile = home.getChildFile ("big.wav");
        {
            juce::FileOutputStream out (bigFile);
            juce::HeapBlock<char> block (1 << 20);
            juce::Random rng (7);
            for (int i = 0; i < 100; ++i)
            {
                for (int b = 0; b < (1 << 20); ++b)
                    block[b] = static_cast<char> (rng.nextInt (256));
                out.write (block, 1 << 20);
            }
        }

        // The loopback server starts before the page exists, so its port is known by the time the
        // first "benchGo" is sent.
        anchorServer = std::make_unique<kestrune::bench::LoopbackFileServer> (bigFile);

        // Page-ready time counts from here, including building the window and the browser view;
        // the same mark also bounds the whole run in timerCallback.
        startedAt = juce::Time::getMillisecondCounterHiRes();
        MasterComponent::Options options;
        options.pageFiles = benchFiles;
        window = std::make_unique<juce::DocumentWindow> ("bench", juce::Colours::black, 0);
        window->setContentOwned (new MasterComponent (std::move (options)), true);
        window->centreWithSize (1000, 700);
        window->setVisible (true);
        // The page later reads this file's id from its ready state and fetches it at
        // "/import/<id>".
        host().openFile (bigFile);
        // Polls every 5 ms, and each tick rereads the log file from disk.
        startTimer (5);
    }

    void shutdown() override
    {
        // The window and its browser view go first, then the server thread is joined. The home
        // folder, holding the log and the big file, is removed last.
        window.reset();
        anchorServer.reset();
        home.deleteRecursively();
    }

    void systemRequestedQuit() override { quit(); }

private:
    // Valid only while the window lives; its content component is the MasterComponent set in
    // initialise.
    MasterComponent& host() { return *static_cast<MasterComponent*> (window->getContentComponent()); }

    // Returns the first log line holding "[js] bench <what>", from that marker to the end of its
    // line. It is empty until the page has logged it.
    juce::String benchLine (const juce::String& what)
    {
        const auto log = home.getChildFile ("master.log").loadFileAsString();
        const auto at = log.indexOf ("[js] bench " + what);
        return at < 0 ? juce::String() : log.substring (at).upToFirstOccurrenceOf ("\n", false, false).trim();
    }

    // Reads the number after "key=" up to the next space, or 0 if the key is absent. The first
    // match wins, so "ms" finds the plain field only because it comes before "anchorms", "readms"
    // and "callms" in the page's lines.
    static double field (const juce::String& line, const char* key)
    {
        return line.fromFirstOccurrenceOf (juce::String (key) + "=", false, false).upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
    }

    /** Prints every process's peak; returns the peak of this program and of
        the view's helper (its child running this same program) together. */
    static juce::int64 printPeaks()
    {
        const auto peaks = kestrune::bench::processTreePeaks();
        juce::int64 programAndHelperKiB = 0;
        for (const auto& p : peaks)
        {
            std::cout << "    peak memory " << p.name << " (pid " << p.pid << "): "
                      << juce::String (static_cast<double> (p.peakKiB) / 1024.0, 1) << " MiB" << std::endl;
            // Sums every process whose command name matches the first entry, which is this
            // program; the helper runs the same executable and shares the name. Processes with
            // other names are printed but not summed.
            if (p.name == peaks.getFirst().name)
                programAndHelperKiB += p.peakKiB;
        }
        return programAndHelperKiB;
    }

    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        // Ends with code 1 five minutes after start, or as soon as the page logs a failure. The
        // message carries the failure line, which is empty on a timeout.
        if (now - startedAt > 300000 || benchLine ("failed").isNotEmpty())
            return finish ("bench failed or timed out: " + benchLine ("failed"), 1);

        // Stage 0 to 1, once the page is ready. The ratio divides by the 2 s anchor, so 3.1 s
        // prints ratio 1.55. The event gives the page the loopback port for the anchor fetch.
        if (step == 0 && benchLine ("ready").isNotEmpty())
        {
            std::cout << "start to page ready: " << juce::String ((now - startedAt) / 1000.0, 3)
                      << " s (anchor 2 s, ratio " << juce::String ((now - startedAt) / 2000.0, 2) << ")" << std::endl;
            step = 1;
            // The var holds a reference to the new object and so takes over its lifetime.
            auto* go = new juce::DynamicObject();
            go->setProperty ("port", anchorServer->port());
            host().getBrowser()->emitEventIfBrowserIsVisible ("benchGo", juce::var (go));
        }
        else if (step == 1 && benchLine ("served").isNotEmpty())
        {
            // Stage 1 to 2, once both fetches of the big file have finished.
            const auto line = benchLine ("served");
            const auto seconds = field (line, "ms") / 1000.0;
            const auto anchor = field (line, "anchorms") / 1000.0;
            const auto bytes = static_cast<juce::int64> (field (line, "bytes"));
            std::cout << "serving a 100 MiB import to the page: " << juce::String (seconds, 3) << " s for " << bytes
                      << " bytes (anchor: the same view over loopback HTTP " << juce::String (anchor, 3) << " s for "
                      << static_cast<juce::int64> (field (line, "anchorbytes")) << " bytes, ratio " << juce::String (seconds / anchor, 2)
                      << ", goal 1.5)" << std::endl;
            // Peaks are read right after the 100 MiB fetch, so they include what serving it cost.
            // The ratio is peak KiB times 1024 over the file's bytes: a 300 MiB peak against the
            // 100 MiB file prints 3.00.
            const auto peakKiB = printPeaks();
            std::cout << "    program + helper peak: " << juce::String (static_cast<double> (peakKiB) / 1024.0, 1) << " MiB, "
                      << juce::String (static_cast<double> (peakKiB) * 1024.0 / static_cast<double> (bigFile.getSize()), 2)
                      << " times the file (goal 3)" << std::endl;
            // The figures are printed before this check, so a mismatch still shows them before
            // exiting with code 1.
            if (bytes != bigFile.getSize() || static_cast<juce::int64> (field (line, "anchorbytes")) != bigFile.getSize())
                return finish ("served byte counts differ from the file: " + line, 1);
            step = 2;
            // This second "benchGo" carries no payload; the page only waits for it before starting
            // the import stage.
            host().getBrowser()->emitEventIfBrowserIsVisible ("benchGo", juce::var());
        }
        else if (step == 2 && benchLine ("imported").isNotEmpty())
        {
            const auto line = benchLine ("imported");
            const auto seconds = field (line, "ms") / 1000.0;
            // Throughput is in decimal MB/s: 95,000,000 bytes in 1.9 s gives 50.0, which is ratio
            // 1.00 to the 50 MB/s anchor. The line's last token, "ok=true" or "ok=false", is
            // printed after it.
            const auto mbps = field (line, "bytes") / 1.0e6 / seconds;
            std::cout << "chunked import of a 95 MB file: " << juce::String (seconds, 3) << " s, " << juce::String (mbps, 1)
                      << " MB/s (anchor 50 MB/s, ratio " << juce::String (mbps / 50.0, 2) << ") " << line.fromLastOccurrenceOf (" ", false, false)
                      << std::endl;
            std::cout << "    the same file read as Base64 alone: " << juce::String (field (line, "readms") / 1000.0, 3)
                      << " s; sent with its Base64 ready: " << juce::String (field (line, "callms") / 1000.0, 3) << " s" << std::endl;
            // Every copy on this road lands in fresh memory, so the figure moves
            // with how busy the machine is: say how busy it was.
            std::cout << "    load average (1 min) at the end: "
                      << juce::File ("/proc/loadavg").loadFileAsString().upToFirstOccurrenceOf (" ", false, false) << std::endl;
            printPeaks();
            // Exits with 0 only when the page reported a non-empty import id and a successful end
            // call.
            finish ({}, line.contains ("ok=true") ? 0 : 1);
        }
    }

    // Every exit path goes through here. quit ends the message loop, and shutdown then cleans up.
    void finish (const juce::String& message, int rc)
    {
        stopTimer();
        if (message.isNotEmpty())
            std::cout << message << std::endl;
        setApplicationReturnValue (rc);
        quit();
    }

    juce::File home, bigFile;
    double startedAt = 0;
    int step = 0;
    std::unique_ptr<kestrune::bench::LoopbackFileServer> anchorServer;
    std::unique_ptr<juce::DocumentWindow> window;
};
} // namespace

// The view's helper is started as a child running this same executable. This check comes before
// any application is created, so a helper runs its own loop rather than a second bench.
int main (int argc, char* argv[])
{
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return new BenchApp(); };
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
