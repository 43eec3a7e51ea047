#include "DiagnosticLog.h"

#include <juce_events/juce_events.h>

// Built twice: KESTRUNE_LOG_PLUGIN selects the plug-in's file, which no
// environment variable may redirect.

namespace kestrune
{
juce::CriticalSection& logLock()
{
    static juce::CriticalSection lock;
    return lock;
}

juce::File logFilePath()
{
   #if ! KESTRUNE_LOG_PLUGIN
    // Read for every line so that a change in the environment applies at once.
    if (const char* value = std::getenv ("KESTRUNE_MASTER_LOG"); value != nullptr && *value != 0)
        return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (value));
   #endif

    auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
   #if KESTRUNE_LOG_PLUGIN
    const char* relative = "Library/Logs/Kestrune/spike.log";
   #else
    const char* relative = "Library/Logs/Kestrune/master.log";
   #endif
    // Without a home folder the path stays relative to the working folder.
    if (home == juce::File())
        return juce::File::getCurrentWorkingDirectory().getChildFile (relative);
    return home.getChildFile (relative);
}

static const char* threadTag()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return (mm != nullptr && mm->isThisTheMessageThread()) ? "ui" : "bg";
}

void logLine (const juce::String& text)
{
    try
    {
        const juce::ScopedLock sl (logLock());

        const auto file = logFilePath();
        file.getParentDirectory().createDirectory();

        const auto line = juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H:%M:%S")
                        + " [" + threadTag() + "] " + text + "\n";

        juce::FileOutputStream out (file, 16384);
        if (out.openedOk())
            out.writeText (line, false, false, "\r\n");
    }
    catch (...)
    {
        // Logging never fails its caller.
    }
}
} // namespace kestrune
