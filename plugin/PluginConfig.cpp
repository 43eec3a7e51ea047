#include "PluginConfig.h"

namespace kestrune::plugin
{

#ifndef KESTRUNE_PLUGIN_SERVICE_BASE
 #define KESTRUNE_PLUGIN_SERVICE_BASE "http://127.0.0.1:8765"
#endif

juce::String serviceBaseAddress()
{
    juce::String base (KESTRUNE_PLUGIN_SERVICE_BASE);

    if (const char* fromEnvironment = std::getenv ("KESTRUNE_PLUGIN_API_BASE"))
        base = juce::String::fromUTF8 (fromEnvironment);

    return base.trimCharactersAtEnd ("/");
}

#ifndef KESTRUNE_PLUGIN_SITE_BASE
 #define KESTRUNE_PLUGIN_SITE_BASE ""
#endif

namespace
{
// The site is opened in the person's browser and shown on the page (Master
// Now, the brand's link): a user and password the service's address carries
// for its requests belong to neither, and the launcher refuses an address
// with them (a user part may dress one host up as another).
juce::String withoutUserPart (const juce::String& address)
{
    const int cut = address.indexOf ("://");
    const auto head = cut >= 0 ? address.substring (0, cut + 3) : juce::String();
    const auto rest = cut >= 0 ? address.substring (cut + 3) : address;
    const int end = rest.indexOfAnyOf ("/?#");
    const auto authority = end < 0 ? rest : rest.substring (0, end);
    const int at = authority.lastIndexOfChar ('@');
    return at < 0 ? address : head + rest.substring (at + 1);
}
} // namespace

juce::String siteBaseAddress()
{
    // The site belongs with the service the plug-in talks to, as the desktop
    // program's does: the placeholder is left only where no address is set.
    if (const char* fromEnvironment = std::getenv ("KESTRUNE_PLUGIN_SITE_BASE"))
        if (const auto base = juce::String::fromUTF8 (fromEnvironment).trim().trimCharactersAtEnd ("/"); base.isNotEmpty())
            return withoutUserPart (base);

    if (const auto built = juce::String (KESTRUNE_PLUGIN_SITE_BASE).trim().trimCharactersAtEnd ("/"); built.isNotEmpty())
        return withoutUserPart (built);

    return withoutUserPart (serviceBaseAddress().trim().trimCharactersAtEnd ("/"));
}

juce::File profileFolder()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();

    if (home.isEmpty() || ! juce::File::isAbsolutePath (home) || home == "/")
        return {};

    const juce::File folder (home);
    return folder.isDirectory() ? folder : juce::File();
}

} // namespace kestrune::plugin
