// The desktop page's table: path rules, misses and their log lines, MIME
// types, and that every stored file is byte for byte the file in web/.

#include "EmbeddedResources.h"
#include "shared/ImportStore.h"

#include <BinaryData.h>

#include <gtest/gtest.h>

using kestrune::master::findEmbeddedResource;
using kestrune::master::mimeTypeForPath;

namespace
{
struct LogFile
{
    LogFile() { setenv ("KESTRUNE_MASTER_LOG", file.getFullPathName().toRawUTF8(), 1); }
    ~LogFile() { file.deleteFile(); }
    juce::String text() const { return file.loadFileAsString(); }
    juce::File file = juce::File::createTempFile (".log");
};

// What the build stored for a table row: the web file, or our placeholder page.
juce::File sourceFor (const char* storedFile)
{
    // Bundles are built from module sources into the build folder.
    const auto built = juce::File (KESTRUNE_WEB_BUNDLE_DIR).getChildFile (storedFile);
    if (built.existsAsFile())
        return built;
    const auto inWeb = juce::File (KESTRUNE_WEB_DIR).getChildFile (storedFile);
    if (inWeb.existsAsFile() || juce::String (storedFile) != "index.html")
        return inWeb;
    return juce::File (KESTRUNE_PLACEHOLDER_PAGE);
}
} // namespace

TEST (HostEmbeddedResources, PageAliasesServeTheIndexPage)
{
    LogFile log;
    const auto page = sourceFor ("index.html");
    juce::MemoryBlock expected;
    ASSERT_TRUE (page.loadFileAsData (expected));

    for (const char* path : { "", "/", "//", "index.html", "master", "/master", "master/", "master//", "master?x=1",
                              "master#top", "master?x=1#top", "//index.html" })
    {
        SCOPED_TRACE (path);
        const auto r = findEmbeddedResource (path);
        ASSERT_TRUE (r.has_value());
        EXPECT_EQ (r->mimeType, "text/html");
        ASSERT_EQ (r->data.size(), expected.getSize());
        EXPECT_EQ (std::memcmp (r->data.data(), expected.getData(), expected.getSize()), 0);
    }
    EXPECT_EQ (log.text(), "");
}

TEST (HostEmbeddedResources, EveryRowServesItsWebFileOrLogsItMissing)
{
    LogFile log;
    for (const auto& route : kestrune::master::embeddedRoutes())
    {
        SCOPED_TRACE (route.requestPath);
        const auto source = sourceFor (route.storedFile);
        // The cache-busting query is ignored.
        const auto r = findEmbeddedResource (juce::String ("/") + route.requestPath + "?v=3");
        if (! source.existsAsFile())
        {
            EXPECT_FALSE (r.has_value());
            EXPECT_TRUE (log.text().contains (juce::String ("embedded resource missing: ") + route.requestPath));
            continue;
        }
        ASSERT_TRUE (r.has_value());
        juce::MemoryBlock expected;
        source.loadFileAsData (expected);
        EXPECT_EQ (r->data.size(), expected.getSize());
        EXPECT_EQ (std::memcmp (r->data.data(), expected.getData(), expected.getSize()), 0);
        EXPECT_EQ (r->mimeType, mimeTypeForPath (route.requestPath));
    }
    EXPECT_EQ (kestrune::master::embeddedRoutes().size(), 15u);
}

TEST (HostEmbeddedResources, MissesAndTheirLogLines)
{
    struct Case { const char* path; const char* logged; };
    const Case cases[] = {
        { "Index.html", "resource 404 Index.html" },                     // letter case matters
        { "APP/app.css", "resource 404 APP/app.css" },
        { "site/kestrune.css", "resource 404 site/kestrune.css" },        // a source path is no request path
        { "assets/engine/blur-worker.jsx", "resource 404 assets/engine/blur-worker.jsx" },
        { "/nothing/?q=1", "resource 404 nothing" },                      // path after the cuts
        { "api/discount/validate", nullptr },                             // silent
        { "/api/track/pageview?x", nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        LogFile log;
        EXPECT_FALSE (findEmbeddedResource (c.path).has_value());
        if (c.logged == nullptr)
            EXPECT_EQ (log.text(), "");
        else
            EXPECT_TRUE (log.text().trimEnd().endsWith (c.logged)) << log.text();
    }
}

TEST (HostEmbeddedResources, MimeTypesByExtension)
{
    struct Case { const char* path; const char* mime; };
    const Case cases[] = {
        { "index.html", "text/html" }, { "a/b.CSS", "text/css" }, { "x.js", "text/javascript" },
        { "logo.svg", "image/svg+xml" }, { "song.wav", "application/octet-stream" },
        { "html", "text/html" }, // no dot: the whole path is the extension
        { "noext", "application/octet-stream" }, { "a.json", "application/octet-stream" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (mimeTypeForPath (c.path), c.mime) << c.path;
}

TEST (HostEmbeddedResources, StoredNamesMatchTheirFiles)
{
    // The page file is always stored; each name list entry finds its bytes by hash.
    ASSERT_GE (BinaryData::namedResourceListSize, 1);
    EXPECT_STREQ (BinaryData::namedResourceList[0], "index_html");
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        int size = 0;
        EXPECT_NE (BinaryData::getNamedResource (BinaryData::namedResourceList[i], size), nullptr);
        EXPECT_GT (size, 0) << BinaryData::originalFilenames[i];
    }
}

TEST (HostImportNames, CacheExtensionFromNameOrType)
{
    struct Case { const char* name; const char* mime; const char* ext; };
    const Case cases[] = {
        { "Mix.WAV", "audio/wav", "wav" },
        { "track", "audio/x-wav", "wav" },
        { "track.abcdef", "audio/flac", "flac" },  // six letters: not an extension
        { "take.m4a", "audio/mp4", "m4a" },
        { "track", "audio/ogg", "bin" },
        { "song.mp3", "", "mp3" },
        { "song", "audio/mpeg", "mp3" },
        { "weird.w-v", "audio/wav", "wav" },         // not letters and digits
    };
    for (const auto& c : cases)
        EXPECT_EQ (kestrune::ImportStore::extensionFor (c.name, c.mime), c.ext) << c.name << " " << c.mime;
}
