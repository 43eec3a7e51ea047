#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

namespace kestrune::master
{
// One row of the desktop page's file table: the path below the resource root
// (without the leading "/") and the file's path below web/.
struct EmbeddedRoute
{
    const char* requestPath;
    const char* storedFile;
};

// The request paths that the desktop page may load, in lookup order.
const std::vector<EmbeddedRoute>& embeddedRoutes();

// MIME type by the text after the last '.', for the stored file kinds.
juce::String mimeTypeForPath (const juce::String& path);

// The stored file for a request path below the resource root; empty when the
// path is not served. Query, fragment and surrounding slashes are ignored; the
// root and "master" give the page itself.
std::optional<juce::WebBrowserComponent::Resource> findEmbeddedResource (const juce::String& path);
} // namespace kestrune::master
