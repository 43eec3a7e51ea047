#include "PluginEditor.h"
#include "PluginLog.h"
#include "PluginProcessor.h"
#include "WindowShown.h"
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

    logLine ("navigation blocked: " + navigationForLog (newURL));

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

const char* const KestruneAudioProcessorEditor::pageStoppedTitle = "The analysis page stopped.";
const char* const KestruneAudioProcessorEditor::pageStoppedHint = "Close and open this window to start it again.";

KestruneAudioProcessorEditor::~KestruneAudioProcessorEditor()
{
    stopTimer();

    if (bridge != nullptr)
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
    bridge->onPickerShown = [this] { watchThePicker(); };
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
        // The view is gone for good: the editor says so itself, in the
        // page's colours, and starts the page afresh once it is shown again.
        logLine ("editor lost its browser process again, its page stopped until the editor is shown again");
        bridge->browser = nullptr;
        browser.reset();
        bridge.reset();
        stopped = true;
        shownWhenStopped = windowIsShown();
        startTimer (250);
        repaint();
        return;
    }

    logLine ("editor lost its browser process, loading the page again");
    bridge->browser = nullptr;
    browser.reset();
    bridge.reset();

    openPage();
    browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "analyze");
}

void KestruneAudioProcessorEditor::startPageAgain (const juce::String& how)
{
    stopTimer();
    stopped = false;
    // Asked for by a person: the page gets its tries anew.
    restarts = {};
    logLine ("editor " + how + ", loading the page again");
    openPage();
    browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "analyze");
    repaint();
}

bool KestruneAudioProcessorEditor::windowIsShown() const
{
    if (! isShowing())
        return false;

    // A host that hides the editor's window (Ardour, say) unmaps its own
    // window around ours; nothing tells ours, so the X server is asked
    // whether it can be seen.
    auto* peer = getPeer();
    return peer != nullptr && windowCanBeSeen (*peer);
}

void KestruneAudioProcessorEditor::watchThePicker()
{
    // A picker on a window that goes away has nothing to belong to, and what
    // is picked there would go to an editor nobody sees. Nothing tells the
    // editor that a host hides its window, so it looks while the picker is
    // open (a stopped page has no picker: the two never watch at once).
    shownWhenPicking = windowIsShown();
    startTimer (250);
}

void KestruneAudioProcessorEditor::closeThePickerOfAHiddenEditor()
{
    logLine ("editor hidden with its file dialog open, the dialog closed");
    bridge->closePicker();
}

void KestruneAudioProcessorEditor::timerCallback()
{
    const bool shown = windowIsShown();

    if (! stopped)
    {
        if (bridge == nullptr || ! bridge->isPicking())
        {
            stopTimer();
            return;
        }

        if (shownWhenPicking && ! shown)
            closeThePickerOfAHiddenEditor();

        shownWhenPicking = shown;
        return;
    }

    if (stopped && shown && ! shownWhenStopped)
    {
        startPageAgain ("was shown again");
        return;
    }

    if (shownWhenStopped && ! shown)
        logLine ("editor hidden while its page is stopped");

    shownWhenStopped = shown;
}

void KestruneAudioProcessorEditor::visibilityChanged()
{
    if (! stopped)
    {
        if (! isVisible() && bridge != nullptr && bridge->isPicking())
            closeThePickerOfAHiddenEditor();

        return;
    }

    if (! isVisible())
    {
        if (std::exchange (shownWhenStopped, false))
            logLine ("editor hidden while its page is stopped");

        return;
    }

    // Not from inside the host's own call that shows it.
    juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<KestruneAudioProcessorEditor> (this)]
    {
        if (editor != nullptr && editor->stopped && editor->isVisible())
            editor->startPageAgain ("was shown again");
    });
}

void KestruneAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));

    if (! stopped)
        return;

    // Drawn by the editor, since the page is gone: in the page's ink on its
    // background.
    const auto area = getLocalBounds().reduced (32).withSizeKeepingCentre (juce::jmin (getWidth() - 64, 640), 96);
    g.setColour (juce::Colour (0xffeef0ff));
    g.setFont (juce::Font (juce::FontOptions (26.0f).withStyle ("Bold")));
    g.drawFittedText (pageStoppedTitle, area.withHeight (40), juce::Justification::centred, 1);
    g.setColour (juce::Colour (0xffeef0ff).withAlpha (0.62f));
    g.setFont (juce::Font (juce::FontOptions (16.0f)));
    g.drawFittedText (pageStoppedHint, area.withTrimmedTop (52).withHeight (28), juce::Justification::centred, 1);
}

void KestruneAudioProcessorEditor::resized()
{
    if (browser != nullptr)
        browser->setBounds (getLocalBounds());
}

} // namespace kestrune
