#include "shared/WebViewOptions.h"

namespace kestrune
{

juce::File browserDataFolder (const juce::String& purpose)
{
    // The per-user application-data folder stands in for Windows' local
    // application data; an empty base is used when the system reports none.
    const auto base = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    const auto relative = "Kestrune/WebView2/" + purpose;
    return base.getFullPathName().isNotEmpty() ? base.getChildFile (relative) : juce::File (relative);
}

juce::WebBrowserComponent::Options makeWebViewOptions (const juce::WebBrowserComponent::Options& options,
                                                       const juce::String& purpose)
{
    using Options = juce::WebBrowserComponent::Options;

    // The WebView2 settings only matter on Windows; on Linux JUCE's WebKitGTK
    // view keeps its own data and ignores them.
    return options.withBackend (Options::Backend::webview2)
                  .withWinWebView2Options (Options::WinWebView2()
                                               .withUserDataFolder (browserDataFolder (purpose))
                                               .withBackgroundColour (juce::Colour (0xff07070e))
                                               .withStatusBarDisabled());
}

} // namespace kestrune
