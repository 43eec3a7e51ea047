#include "PluginEditor.h"
#include "PluginLog.h"
#include "PluginProcessor.h"
#include "shared/ExternalLauncher.h"

#include "shared/WebViewOptions.h"

namespace kestrune
{

namespace
{
    juce::WebBrowserComponent::Options withViewSetup (juce::WebBrowserComponent::Options options)
    {
        return makeWebViewOptions (std::move (options), "Analysis");
    }
}

//==============================================================================
bool SinglePageBrowser::pageAboutToLoad (const juce::String& newURL)
{
    if (newURL.startsWith (getResourceProviderRoot()) || newURL == "about:blank")
        return true;

    logLine ("navigation blocked: " + newURL);

    const auto scheme = juce::URL (newURL).getScheme();

    if (scheme == "https" || scheme == "http")
    {
        LaunchSchemes schemes;
        schemes.https = true;
        schemes.http = true;
        openExternal (newURL, schemes);
    }

    return false;
}

void SinglePageBrowser::pageFinishedLoading (const juce::String& url)
{
    logLine ("page finished loading: " + url);
}

bool SinglePageBrowser::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    logLine ("page load network error: " + errorInfo);
    return false;
}

//==============================================================================
KestruneAudioProcessorEditor::KestruneAudioProcessorEditor (KestruneAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      bridge (p),
      browser (withViewSetup (bridge.buildOptions())),
      openedAtMs (juce::Time::getMillisecondCounterHiRes())
{
    bridge.browser = &browser;
    addAndMakeVisible (browser);

    setResizable (true, true);
    setResizeLimits (780, 700, 2400, 1800);
    setSize (860, 760);

    const auto start = juce::WebBrowserComponent::getResourceProviderRoot() + "analyze";
    logLine ("editor opened, loading " + start + " (web embedded, " + juce::String (WebBridge::numStoredFiles()) + " files)");
    browser.goToURL (start);
}

KestruneAudioProcessorEditor::~KestruneAudioProcessorEditor()
{
    bridge.browser = nullptr;
    logLine ("editor closed after " + juce::String ((juce::Time::getMillisecondCounterHiRes() - openedAtMs) / 1000.0, 1) + " s");
}

void KestruneAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void KestruneAudioProcessorEditor::resized()
{
    browser.setBounds (getLocalBounds());
}

} // namespace kestrune
