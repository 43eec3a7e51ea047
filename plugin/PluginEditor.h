#pragma once

#include "WebBridge.h"
#include "shared/WebViewOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace kestrune
{

class KestruneAudioProcessor;

/** The editor's browser view: keeps to the plug-in's own stored page; web
    addresses go to the system browser, everything else is refused. */
class SinglePageBrowser final : public juce::WebBrowserComponent
{
public:
    using juce::WebBrowserComponent::WebBrowserComponent;

    bool pageAboutToLoad (const juce::String& newURL) override;
    void pageFinishedLoading (const juce::String& url) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;
    void browserProcessEnded() override;

    /** Called when the view has lost its browser process (a crash, a kill). */
    std::function<void()> onProcessEnded;
};

class KestruneAudioProcessorEditor final : public juce::AudioProcessorEditor,
                                           private juce::Timer
{
public:
    explicit KestruneAudioProcessorEditor (KestruneAudioProcessor&);
    ~KestruneAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void visibilityChanged() override;

    static constexpr juce::uint32 backgroundColour = 0xff07070e;

    /** Said in the editor, drawn by the editor itself, once its page has
        stopped for good (its browser process kept ending). */
    static const char* const pageStoppedTitle;
    static const char* const pageStoppedHint;

private:
    void openPage();
    void pageLostItsProcess();
    void startPageAgain (const juce::String& how);
    bool windowIsShown() const;
    void timerCallback() override;

    // Built together, and built again together when the view loses its
    // browser process: a new page gets the start-up values of now, as a
    // reopened editor does.
    KestruneAudioProcessor& audioProcessor;
    std::unique_ptr<WebBridge> bridge;
    std::unique_ptr<SinglePageBrowser> browser;
    double openedAtMs = 0.0;
    BrowserProcessRestarts restarts;

    // The page stopped: the editor says so until it is shown again (the host
    // hides and shows its window), which starts the page afresh.
    bool stopped = false;
    bool shownWhenStopped = false;

    // The page's file picker is open: it closes when the host hides the
    // editor's window (Ardour does, for a window closed by its title bar,
    // and keeps the editor), as it does when the editor closes.
    bool shownWhenPicking = false;
    void watchThePicker();
    void closeThePickerOfAHiddenEditor();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessorEditor)
};

} // namespace kestrune
