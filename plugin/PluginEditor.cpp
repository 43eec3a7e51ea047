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

void SinglePageBrowser::browserProcessEnded()
{
    if (const auto why = getBrowserProcessStartError(); why.isNotEmpty())
        logLine ("editor could not start its browser process: " + why);

    if (onProcessEnded)
        onProcessEnded();
}

//==============================================================================
KestruneAudioProcessorEditor::KestruneAudioProcessorEditor (KestruneAudioProcessor& p)
    : juce::AudioProcessorEditor (p), audioProcessor (p)
{
    openPage();
    openedAtMs = juce::Time::getMillisecondCounterHiRes();

    setResizable (true, true);
    setResizeLimits (780, 700, 2400, 1800);
    setSize (860, 760);

    const auto start = juce::WebBrowserComponent::getResourceProviderRoot() + "analyze";
    logLine ("editor opened, loading " + start + " (web embedded, " + juce::String (WebBridge::numStoredFiles()) + " files)");
    browser->goToURL (start);
}

KestruneAudioProcessorEditor::~KestruneAudioProcessorEditor()
{
    bridge->browser = nullptr;
    logLine ("editor closed after " + juce::String ((juce::Time::getMillisecondCounterHiRes() - openedAtMs) / 1000.0, 1) + " s");
    browser.reset();
    bridge.reset();
}

void KestruneAudioProcessorEditor::openPage()
{
    bridge = std::make_unique<WebBridge> (audioProcessor);
    browser = std::make_unique<SinglePageBrowser> (withViewSetup (bridge->buildOptions()));
    browser->onProcessEnded = [this]
    {
        // Not from inside the view's own callback: the view goes.
        juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<KestruneAudioProcessorEditor> (this)]
        {
            if (editor != nullptr)
                editor->pageLostItsProcess();
        });
    };
    bridge->browser = browser.get();
    addAndMakeVisible (*browser);
    browser->setBounds (getLocalBounds());
}

void KestruneAudioProcessorEditor::pageLostItsProcess()
{
    // An upload answers a call of the page that is gone: a new page starts
    // afresh, with no call waiting for that answer, and answers of the old
    // page's calls must never reach it. So the upload ends with its page,
    // logged for what happened (the editor itself stays open).
    if (audioProcessor.uploadService.isUploading())
        logLine ("editor lost its browser process during upload -> cancelled");

    audioProcessor.uploadService.cancel();

    // The page starts again as in a reopened editor: the processor keeps the
    // capture, the take and the last report.
    if (! restarts.allowAnother())
    {
        logLine ("editor lost its browser process again, leaving it empty");
        return;
    }

    logLine ("editor lost its browser process, loading the page again");
    bridge->browser = nullptr;
    browser.reset();
    bridge.reset();

    openPage();
    browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "analyze");
}

void KestruneAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void KestruneAudioProcessorEditor::resized()
{
    if (browser != nullptr)
        browser->setBounds (getLocalBounds());
}

} // namespace kestrune
