#pragma once

#include <juce_core/juce_core.h>

namespace kestrune
{
// Appends one line "<local time> [ui|bg] <text>" to this deliverable's log file.
// Safe from any thread; never throws, and a line that cannot be written is lost.
void logLine (const juce::String& text);

// The log file of this deliverable, computed afresh on every call.
juce::File logFilePath();

// The one lock that serialises whole log lines in this module.
juce::CriticalSection& logLock();
} // namespace kestrune
