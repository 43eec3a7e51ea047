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

juce::String addressForLog (const juce::String& url)
{
    // No address (a base set empty) is named as none.
    if (url.isEmpty())
        return {};

    // An address without a scheme (a base set without one) is named all the
    // same: all of it is what follows a scheme's "://".
    const bool hasScheme = url.contains ("://");
    const auto scheme = hasScheme ? url.upToFirstOccurrenceOf ("://", false, false).toLowerCase() : juce::String();
    auto rest = hasScheme ? url.fromFirstOccurrenceOf ("://", false, false) : url;
    int end = rest.indexOfAnyOf ("/?#");

    // No user or password of an address goes into a log, nor its query. An
    // "@" past the first "/", "?" or "#" leaves it open where the user part
    // ends: a password may hold those characters unencoded (and a client may
    // read it so), or the "@" may belong to the path or the query. Whatever
    // comes before the last "@" may then be password, so only what follows
    // it is named, and only where no "?" or "#" comes before that "@" (else
    // what follows may be the query's own text). An address of that last kind
    // is not named at all. An ordinary address, with or without a user part,
    // is named in full.
    const int lastAt = rest.lastIndexOfChar ('@');

    if (lastAt > end && end >= 0)
    {
        const auto beforeAt = rest.substring (0, lastAt);

        if (beforeAt.containsChar ('?') || beforeAt.containsChar ('#'))
            return "(address not named: its user part is unclear)";

        rest = rest.substring (lastAt + 1);
        end = rest.indexOfAnyOf ("/?#");
    }

    const auto authority = (end < 0 ? rest : rest.substring (0, end)).fromLastOccurrenceOf ("@", false, false);

    auto path = (end < 0 ? juce::String() : rest.substring (end)).upToFirstOccurrenceOf ("?", false, false)
                                                                 .upToFirstOccurrenceOf ("#", false, false);
    if (! path.startsWithChar ('/'))
        path = "/" + path;

    juce::String host, port;
    if (authority.startsWithChar ('['))
    {
        host = authority.upToFirstOccurrenceOf ("]", true, false);
        port = authority.fromFirstOccurrenceOf ("]:", false, false);
    }
    else if (authority.containsChar (':'))
    {
        host = authority.upToLastOccurrenceOf (":", false, false);
        port = authority.fromLastOccurrenceOf (":", false, false);
    }
    else
    {
        host = authority;
    }

    // The port a request goes to even where the address leaves it out.
    if (port.isEmpty())
        port = scheme == "https" ? "443" : scheme == "http" ? "80" : juce::String();

    return host.toLowerCase() + (port.isNotEmpty() ? ":" + port : juce::String()) + path;
}

juce::String navigationForLog (const juce::String& url)
{
    if (url.contains ("://"))
        return url.upToFirstOccurrenceOf ("://", false, false).toLowerCase() + "://" + addressForLog (url);

    if (url.containsChar (':'))
        return url.upToFirstOccurrenceOf (":", true, false).toLowerCase();

    return addressForLog (url);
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
