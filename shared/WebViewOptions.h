#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

namespace kestrune
{

/** The folder that keeps one purpose's browser data ("Master", "Checkout",
    "Analysis"): local application data / Kestrune / WebView2 / purpose. */
juce::File browserDataFolder (const juce::String& purpose);

/** The one browser-view setup shared by every view of both deliverables. */
juce::WebBrowserComponent::Options makeWebViewOptions (const juce::WebBrowserComponent::Options& options,
                                                       const juce::String& purpose);

} // namespace kestrune
