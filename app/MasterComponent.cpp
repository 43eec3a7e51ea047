#include "MasterComponent.h"

#include "shared/DiagnosticLog.h"

namespace kestrune::master
{
namespace
{
juce::String configuredBase (const char* variable)
{
    juce::String base = KESTRUNE_DEFAULT_SERVICE_BASE;
    if (const char* value = std::getenv (variable))
        base = juce::String::fromUTF8 (value);
    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);
    return base;
}

std::optional<juce::WebBrowserComponent::Resource> placeholderPage (const juce::String& url)
{
    const auto path = url.upToFirstOccurrenceOf ("?", false, false).trimCharactersAtStart ("/");
    if (path.isNotEmpty() && path != "master" && path != "index.html")
        return std::nullopt;

    const char* html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestrune Master</title></head>"
        "<body style=\"background:#07070e;color:#e8e8f0;font-family:sans-serif\">"
        "<h1>Kestrune Master</h1></body></html>";
    juce::WebBrowserComponent::Resource r;
    const auto* bytes = reinterpret_cast<const std::byte*> (html);
    r.data.assign (bytes, bytes + std::strlen (html));
    r.mimeType = "text/html";
    return r;
}
} // namespace

MasterComponent::MasterComponent()
{
    setSize (1440, 900);

    auto options = juce::WebBrowserComponent::Options{}
                       .withNativeIntegrationEnabled()
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withResourceProvider ([] (const juce::String& url) { return placeholderPage (url); })
                       .withInitialisationData ("masterVersion", "0.1.0");
    browser = std::make_unique<juce::WebBrowserComponent> (options);

    logLine ("---- Kestrune Master 0.1.0 started, api=" + configuredBase ("KESTRUNE_API_BASE")
             + " site=" + configuredBase ("KESTRUNE_SITE_BASE"));

    addAndMakeVisible (*browser);
    browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "master");
}

MasterComponent::~MasterComponent()
{
    logLine ("---- Kestrune Master closed");
}

void MasterComponent::openFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || file.isDirectory() || ! file.exists())
        return;
    logLine ("open file " + file.getFileName());
}

void MasterComponent::resized()
{
    if (browser != nullptr)
        browser->setBounds (getLocalBounds());
}
} // namespace kestrune::master
