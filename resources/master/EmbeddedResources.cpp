/*
 * Serves the desktop page's files from the byte arrays compiled into the plug-in.
 * findEmbeddedResource reduces a request path to a bare relative path, finds it in the fixed route
 * table, then storedFile finds the array by the last segment of the route's stored path, matched
 * against the generated originalFilenames list, and copies its bytes out. mimeTypeForPath then
 * sets the type by extension. Every miss returns an empty optional and writes a log line, except
 * misses under api/.
 */
#include "EmbeddedResources.h"

#include <BinaryData.h>

#include "shared/DiagnosticLog.h"

#include <cstring>

namespace kestrune::master
{
const std::vector<EmbeddedRoute>& embeddedRoutes()
{
    // storedFile matches only the text after the last '/', which the generator refuses to share
    // between two stored files, so each stored name here finds one array.
    static const std::vector<EmbeddedRoute> routes {
        { "index.html", "index.html" },
        { "app/app.css", "app/app.css" },
        { "app/master-bridge.js", "app/master-bridge.js" },
        { "app/master-backend.js", "app/master-backend.js" },
        { "app/app-ui.js", "app/app-ui.js" },
        { "kestrune.css", "site/kestrune.css" },
        { "kestrune-base.js", "site/kestrune-base.js" },
        { "kestrune-app.js", "site/kestrune-app.js" },
        { "assets/logo.svg", "site/assets/logo.svg" },
        { "assets/engine/audio-reactivity.js", "site/assets/engine/audio-reactivity.js" },
        { "assets/engine/blur-worker.js", "site/assets/engine/blur-worker.js" },
        { "assets/engine/contour-worker.js", "site/assets/engine/contour-worker.js" },
        { "assets/engine/contour-field.js", "site/assets/engine/contour-field.js" },
        { "assets/engine/playback-bands.js", "site/assets/engine/playback-bands.js" },
        { "assets/engine/wave-bodies.js", "site/assets/engine/wave-bodies.js" },
    };
    return routes;
}

juce::String mimeTypeForPath (const juce::String& path)
{
    // A path with no '.' is taken whole as its extension, so "README" compares as "readme" and is
    // served as application/octet-stream.
    const auto dot = path.lastIndexOfChar ('.');
    const auto ext = (dot >= 0 ? path.substring (dot + 1) : path).toLowerCase();

    if (ext == "html") return "text/html";
    if (ext == "css")  return "text/css";
    if (ext == "js")   return "text/javascript";
    if (ext == "svg")  return "image/svg+xml";
    return "application/octet-stream";
}

namespace
{
juce::String normalisedRequestPath (juce::String path)
{
    // The query is cut before the fragment, so "app/app.css?v=2#x" becomes "app/app.css".
    if (const auto q = path.indexOfChar ('?'); q >= 0)
        path = path.substring (0, q);
    if (const auto h = path.indexOfChar ('#'); h >= 0)
        path = path.substring (0, h);

    // All leading slashes go at once and trailing ones one by one, so "", "/" and "/master/" all
    // end as index.html.
    path = path.trimCharactersAtStart ("/");
    while (path.endsWithChar ('/'))
        path = path.dropLastCharacters (1);

    if (path.isEmpty() || path == "master")
        path = "index.html";
    return path;
}

std::optional<juce::WebBrowserComponent::Resource> storedFile (const char* storedPath)
{
    // For "site/assets/engine/blur-worker.js" this gives "blur-worker.js"; a path without '/' is
    // kept whole, so "index.html" stays itself.
    const juce::String fileName = juce::String (storedPath).fromLastOccurrenceOf ("/", false, false);

    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        if (fileName != juce::String (juce::CharPointer_UTF8 (BinaryData::originalFilenames[i])))
            continue;

        int size = 0;
        const auto* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
        // A stored file of zero bytes is treated like a failed hash lookup: no resource.
        if (data == nullptr || size < 1)
            return std::nullopt;

        juce::WebBrowserComponent::Resource resource;
        const auto* bytes = reinterpret_cast<const std::byte*> (data);
        // Only size bytes are copied, so the generator's trailing zero byte is never served.
        resource.data.assign (bytes, bytes + size);
        return resource;
    }
    return std::nullopt;
}
} // namespace

std::optional<juce::WebBrowserComponent::Resource> findEmbeddedResource (const juce::String& requestPath)
{
    const auto path = normalisedRequestPath (requestPath);

    for (const auto& route : embeddedRoutes())
    {
        if (path != route.requestPath)
            continue;

        auto resource = storedFile (route.storedFile);
        if (! resource.has_value())
        {
            // The route exists but the build holds no such file; this is logged apart from unknown
            // paths.
            logLine ("embedded resource missing: " + path);
            return std::nullopt;
        }
        resource->mimeType = mimeTypeForPath (path);
        return resource;
    }

    if (! path.startsWith ("api/"))
        logLine ("resource 404 " + path);
    return std::nullopt;
}
} // namespace kestrune::master
