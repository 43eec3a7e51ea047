#pragma once

#include "WebBridge.h"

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
};

class KestruneAudioProcessorEditor final : public juce::AudioProcessorEditor
{
public:
    explicit KestruneAudioProcessorEditor (KestruneAudioProcessor&);
    ~KestruneAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr juce::uint32 backgroundColour = 0xff07070e;

private:
    WebBridge bridge;
    SinglePageBrowser browser;
    double openedAtMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessorEditor)
};

} // namespace kestrune
