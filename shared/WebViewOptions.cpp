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

bool BrowserProcessRestarts::allowAnother()
{
    constexpr juce::uint32 windowMs = 60000;
    constexpr size_t most = 3;

    const auto now = juce::Time::getMillisecondCounter();

    while (! recent.empty() && now - recent.front() > windowMs)
        recent.pop_front();

    if (recent.size() >= most)
        return false;

    recent.push_back (now);
    return true;
}

} // namespace kestrune
