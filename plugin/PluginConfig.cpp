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

juce::String siteBaseAddress()
{
    // The site belongs with the service the plug-in talks to, as the desktop
    // program's does: the placeholder is left only where no address is set.
    if (const char* fromEnvironment = std::getenv ("KESTRUNE_PLUGIN_SITE_BASE"))
        if (const auto base = juce::String::fromUTF8 (fromEnvironment).trim().trimCharactersAtEnd ("/"); base.isNotEmpty())
            return base;

    if (const auto built = juce::String (KESTRUNE_PLUGIN_SITE_BASE).trim().trimCharactersAtEnd ("/"); built.isNotEmpty())
        return built;

    return serviceBaseAddress().trim().trimCharactersAtEnd ("/");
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
