#pragma once

// The plug-in writes its notable steps to the shared diagnostic log.
#if __has_include("shared/DiagnosticLog.h")
 #include "shared/DiagnosticLog.h"
#else
 #include <juce_core/juce_core.h>
namespace kestrune
{
// Stand-in until the shared log writer is part of the build: lines go to stderr.
inline void logLine (const juce::String& text) { std::cerr << text << std::endl; }
} // namespace kestrune
#endif
