#pragma once

#include <juce_core/juce_core.h>

namespace kestrune::plugin
{

inline constexpr const char* version = "0.1.0";
inline constexpr const char* clientHeader = "X-Kestrune-Client: plugin-spike/0.1";
inline constexpr juce::int64 maxImportBytes = 104857600; // 100 MiB

/** The analysis service's base address, without a trailing "/". The built-in
    address can be replaced through the environment variable
    KESTRUNE_PLUGIN_API_BASE (read on every call, so a host started with it set
    uses it for every instance). */
juce::String serviceBaseAddress();

/** The web site whose pages the editor opens (Master Now), without a trailing
    "/": KESTRUNE_PLUGIN_SITE_BASE when set, else the site of a service named
    by KESTRUNE_PLUGIN_API_BASE (the service and its site share an address,
    as the stand-in's do), else the build's own site address. Empty when none
    of them says: the page then keeps its placeholder. */
juce::String siteBaseAddress();

/** The user's home folder, or an empty File when there is none usable: per-user
    files are then refused instead of landing in the host's working folder. */
juce::File profileFolder();

} // namespace kestrune::plugin
