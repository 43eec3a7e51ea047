// Files imported by the page's own bridge client in the real WebKitGTK view:
// the Base64 chunks travel from the page through the browser view's helper to
// the import cache, and what lands in the cache is checked byte for byte
// against the bytes the page made. The files cross chunk edges and end in
// padded groups, and their names are not ASCII; a logged text with quotes,
// escapes and characters outside ASCII must arrive as it was written. Needs a
// display (the test command provides one).

#include "HostTestSupport.h"

#include "EmbeddedResources.h"
#include "MasterComponent.h"
#include "PageHostTest.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>

using kestrune::master::MasterComponent;
using kestrune::test::waitUntil;

namespace
{
// The page imports each file of the table through MasterNative.ensureImported
// and logs its id; the bytes come from a small generator that the test repeats.
// Texts outside ASCII are escapes in the script: the view may read the page
// itself as Latin-1.
constexpr const char* importPage = R"(<!doctype html><html><body>
<script src="/app/master-bridge.js"></script>
<script>
"use strict";
const log = (text) => MasterNative.call("master_log", "pageimport " + text);
function bytesFor(seed, size) {
  const bytes = new Uint8Array(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
  return bytes;
}
const MiB = 1024 * 1024;
const files = [["Bl\u00e5 mix \u2013 take 1.wav", 8 * MiB + 1, 1], ["Demo \u{1F600}.wav", 4 * MiB + 2, 2], ["Kort.wav", 5, 3]];
MasterNative.ready.then(async () => {
  await log("text Bl\u00e5 \u2013 \u201cquoted\u201d \"q\" \\ back\tslash \u{1F600} end");
  for (const [name, size, seed] of files) {
    const id = await MasterNative.ensureImported(new File([bytesFor(seed, size)], name, { type: "audio/wav" }));
    await log("imported seed=" + seed + " id=" + id);
  }
  await log("done");
}).catch((e) => log("failed " + e.message));
</script></body></html>)";

std::optional<juce::WebBrowserComponent::Resource> pageFiles (const juce::String& path)
{
    if (path.startsWith ("app/"))
        return kestrune::master::findEmbeddedResource (path);

    const auto page = juce::String::fromUTF8 (importPage);
    juce::WebBrowserComponent::Resource r;
    const auto* bytes = reinterpret_cast<const std::byte*> (page.toRawUTF8());
    r.data.assign (bytes, bytes + page.getNumBytesAsUTF8());
    r.mimeType = "text/html";
    return r;
}

juce::MemoryBlock bytesFor (juce::uint32 seed, size_t size)
{
    juce::MemoryBlock bytes (size);
    auto x = seed;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char> (x >> 24);
    }
    return bytes;
}

} // namespace

TEST (HostPageImport, FilesFromThePageReachTheCacheByteForByte)
{
    kestrune::test::TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;

    MasterComponent::Options options;
    options.pageFiles = pageFiles;
    auto window = std::make_unique<kestrune::test::PageHostWindow> ("Kestrune page import test", std::move (options), 600, 400);
    auto& host = window->host();

    const auto finished = waitUntil ([&] { return home.logText().contains ("[js] pageimport done")
                                                  || home.logText().contains ("[js] pageimport failed"); });
    const auto log = home.logText();
    ASSERT_TRUE (finished) << log;
    ASSERT_FALSE (log.contains ("[js] pageimport failed")) << log;

    EXPECT_TRUE (log.contains (juce::String (juce::CharPointer_UTF8 ("[js] pageimport text Bl\xc3\xa5 \xe2\x80\x93 \xe2\x80\x9cquoted\xe2\x80\x9d "
                                                                     "\"q\" \\ back\tslash \xf0\x9f\x98\x80 end")))) << log;

    struct Row { juce::uint32 seed; size_t size; const char* name; };
    const Row rows[] = {
        { 1, 8 * 1024 * 1024 + 1, "Bl\xc3\xa5 mix \xe2\x80\x93 take 1.wav" },   // three chunks, the last one byte ("xx==")
        { 2, 4 * 1024 * 1024 + 2, "Demo \xf0\x9f\x98\x80.wav" },                 // two chunks, the last two bytes ("xxx=")
        { 3, 5, "Kort.wav" },                                                     // one chunk with a padded group
    };

    for (const auto& row : rows)
    {
        const auto name = juce::String (juce::CharPointer_UTF8 (row.name));
        const auto id = log.fromFirstOccurrenceOf ("[js] pageimport imported seed=" + juce::String (row.seed) + " id=", false, false)
                            .upToFirstOccurrenceOf ("\r\n", false, false);
        ASSERT_EQ (id.length(), 32) << name << "\n" << log;
        EXPECT_TRUE (log.contains ("import begin id=" + id + " name=" + name + " bytes=" + juce::String ((juce::int64) row.size))) << log;
        EXPECT_TRUE (log.contains ("[js] import via chunks: " + name + " " + juce::String ((juce::int64) row.size) + " bytes")) << log;

        juce::File cached;
        {
            const juce::ScopedLock sl (host.getImports().lock);
            const auto* entry = host.getImports().find (id);
            ASSERT_NE (entry, nullptr) << name;
            EXPECT_TRUE (entry->available) << name;
            cached = juce::File (entry->cachedPath);
        }

        juce::MemoryBlock stored;
        ASSERT_TRUE (cached.loadFileAsData (stored)) << cached.getFullPathName();
        const auto expected = bytesFor (row.seed, row.size);
        ASSERT_EQ (stored.getSize(), expected.getSize()) << name;
        EXPECT_TRUE (stored == expected) << name;
    }

    window.reset();
}

int main (int argc, char** argv)
{
    return kestrune::test::runPageHostTests (argc, argv);
}
