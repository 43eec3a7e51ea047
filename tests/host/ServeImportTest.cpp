// Imports served to the page in the real WebKitGTK view: the browser view's
// helper reads an import's file itself as the page takes it, so what the page
// receives is checked here byte for byte, together with the files that must
// fail the request (gone, or ending before the size they report). Needs a
// display (the test command provides one).

#include "HostTestSupport.h"

#include "MasterComponent.h"
#include "PageHostTest.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>

using kestrune::master::MasterComponent;
using kestrune::test::waitUntil;

namespace
{
// The page fetches every id it is given and logs what it received: status,
// type, length and an FNV-1a hash of the bytes, or "failed" when the request
// or its body failed.
constexpr const char* servePage = R"(<!doctype html><html><body><script>
"use strict";
const backend = window.__JUCE__.backend;
let nextId = 1;
const log = (text) => backend.emitEvent("__juce__invoke", { name: "master_log", params: ["serve " + text], resultId: nextId++ });
function fnv(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619) >>> 0;
  return h.toString(16);
}
backend.addEventListener("serveGo", async ({ ids }) => {
  for (const id of ids) {
    try {
      const r = await fetch("/import/" + id);
      if (!r.ok) { log(id + " status=" + r.status); continue; }
      const bytes = new Uint8Array(await r.arrayBuffer());
      log(id + " status=" + r.status + " type=" + r.headers.get("content-type") + " bytes=" + bytes.length + " fnv=" + fnv(bytes));
    } catch (e) {
      log(id + " failed");
    }
  }
  log("done");
});
log("ready");
</script></body></html>)";

std::optional<juce::WebBrowserComponent::Resource> pageFiles (const juce::String&)
{
    const juce::String page (servePage);
    juce::WebBrowserComponent::Resource r;
    const auto* bytes = reinterpret_cast<const std::byte*> (page.toRawUTF8());
    r.data.assign (bytes, bytes + page.getNumBytesAsUTF8());
    r.mimeType = "text/html";
    return r;
}

juce::String fnv (const juce::MemoryBlock& data)
{
    juce::uint32 h = 0x811c9dc5u;
    for (size_t i = 0; i < data.getSize(); ++i)
        h = (h ^ static_cast<juce::uint8> (data[i])) * 16777619u;
    return juce::String::toHexString (static_cast<juce::int64> (h));
}

// A file that reports more bytes than a read gives (sysfs reports a page for
// every attribute): the stand-in for a file that shrinks under a request.
juce::File fileShorterThanItsSize()
{
    const juce::File candidate ("/sys/devices/system/cpu/online");
    juce::FileInputStream in (candidate);
    juce::MemoryBlock read;
    if (in.openedOk() && in.readIntoMemoryBlock (read) > 0 && candidate.getSize() > static_cast<juce::int64> (read.getSize()))
        return candidate;
    return {};
}

} // namespace

TEST (HostServeImport, ImportsReachThePageByteForByteAndUnreadableFilesFailTheRequest)
{
    kestrune::test::TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;

    // Larger than one of the helper's file blocks and not a multiple of
    // WebKit's pieces, so block and piece edges are both crossed.
    const auto big = home.folder.getChildFile ("Big take.wav");
    juce::MemoryBlock bigData (3 * 1024 * 1024 + 123);
    juce::Random rng (16);
    for (size_t i = 0; i < bigData.getSize(); ++i)
        bigData[i] = static_cast<char> (rng.nextInt (256));
    ASSERT_TRUE (big.replaceWithData (bigData.getData(), bigData.getSize()));

    const auto empty = home.folder.getChildFile ("Empty.wav");
    ASSERT_TRUE (empty.create().wasOk());
    const auto gone = home.folder.getChildFile ("Gone.wav");
    ASSERT_TRUE (gone.replaceWithText ("soon gone"));

    MasterComponent::Options options;
    options.pageFiles = pageFiles;
    auto window = std::make_unique<kestrune::test::PageHostWindow> ("Kestrune serve test", std::move (options), 600, 400);
    auto& host = window->host();

    const auto bigId = host.getImports().registerExisting (big);
    const auto emptyId = host.getImports().registerExisting (empty);
    const auto goneId = host.getImports().registerExisting (gone);
    ASSERT_TRUE (gone.deleteFile());
    const auto short_ = fileShorterThanItsSize();
    const auto shortId = short_ != juce::File() ? host.getImports().registerExisting (short_) : juce::String();

    ASSERT_TRUE (waitUntil ([&] { return home.logText().contains ("[js] serve ready"); })) << home.logText();

    juce::Array<juce::var> ids { bigId, emptyId, goneId, "ffffffffffffffffffffffffffffffff" };
    if (shortId.isNotEmpty())
        ids.add (shortId);
    auto* go = new juce::DynamicObject();
    go->setProperty ("ids", ids);
    host.getBrowser()->emitEventIfBrowserIsVisible ("serveGo", juce::var (go));

    const auto finished = waitUntil ([&] { return home.logText().contains ("[js] serve done"); });
    const auto log = home.logText();
    window.reset();
    ASSERT_TRUE (finished) << log;

    EXPECT_TRUE (log.contains ("[js] serve " + bigId + " status=200 type=audio/wav bytes=" + juce::String (bigData.getSize())
                               + " fnv=" + fnv (bigData))) << log;
    EXPECT_TRUE (log.contains ("[js] serve " + emptyId + " status=200 type=audio/wav bytes=0 fnv=811c9dc5")) << log;

    // A file that has gone is not found, without a log line of its own; an
    // unknown id is logged as before.
    EXPECT_TRUE (log.contains ("[js] serve " + goneId + " status=404")) << log;
    EXPECT_FALSE (log.contains ("resource 404 import/" + goneId)) << log;
    EXPECT_TRUE (log.contains ("[js] serve ffffffffffffffffffffffffffffffff status=404")) << log;
    EXPECT_TRUE (log.contains ("resource 404 import/ffffffffffffffffffffffffffffffff")) << log;

    // A file that ends before its size never reaches the page as a short body.
    if (shortId.isEmpty())
        GTEST_SKIP() << "no file here reports more bytes than it holds";
    EXPECT_TRUE (log.contains ("[js] serve " + shortId + " failed") || log.contains ("[js] serve " + shortId + " status=404")) << log;
    EXPECT_FALSE (log.contains ("[js] serve " + shortId + " status=200")) << log;
}

int main (int argc, char** argv)
{
    return kestrune::test::runPageHostTests (argc, argv);
}
