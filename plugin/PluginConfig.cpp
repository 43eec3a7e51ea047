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
    for (const char* variable : { "KESTRUNE_PLUGIN_SITE_BASE", "KESTRUNE_PLUGIN_API_BASE" })
        if (const char* fromEnvironment = std::getenv (variable))
            if (const auto base = juce::String::fromUTF8 (fromEnvironment).trim().trimCharactersAtEnd ("/"); base.isNotEmpty())
                return base;

    return juce::String (KESTRUNE_PLUGIN_SITE_BASE).trim().trimCharactersAtEnd ("/");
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
