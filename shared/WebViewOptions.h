#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <deque>

namespace kestrune
{

/** The folder that keeps one purpose's browser data ("Master", "Checkout",
    "Analysis"): local application data / Kestrune / WebView2 / purpose. */
juce::File browserDataFolder (const juce::String& purpose);

/** The one browser-view setup shared by every view of both deliverables. */
juce::WebBrowserComponent::Options makeWebViewOptions (const juce::WebBrowserComponent::Options& options,
                                                       const juce::String& purpose);

/** Counts how often a view has replaced its browser process after losing it
    (a crash, a kill): a process that keeps ending is not replaced for ever. */
class BrowserProcessRestarts
{
public:
    /** True, and counted, while the view has replaced its process fewer than
        three times in the last minute. */
    bool allowAnother();

private:
    std::deque<juce::uint32> recent;
};

} // namespace kestrune
