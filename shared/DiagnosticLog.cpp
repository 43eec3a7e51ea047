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

// What stands before an address's first ':', in lower case, where it can be
// a scheme's name (a letter, then letters, digits, "+", "-" or "."); empty
// otherwise. A host with a port ("host:8080/x", a base set without a scheme)
// gives one as well: the callers tell a scheme by the "//" after it.
static juce::String schemeOf (const juce::String& url)
{
    const auto ascii = [] (juce::juce_wchar c, bool first)
    {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return letter || (! first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    };

    const int colon = url.indexOfChar (':');
    if (colon <= 0)
        return {};

    for (int i = 0; i < colon; ++i)
        if (! ascii (url[i], i == 0))
            return {};

    return url.substring (0, colon).toLowerCase();
}

juce::String addressForLog (const juce::String& url)
{
    // No address (a base set empty) is named as none.
    if (url.isEmpty())
        return {};

    // An address without a scheme (a base set without one) is named all the
    // same: all of it is what follows a scheme's "://". A "://" further on
    // (in the query, say) is no scheme's.
    const auto named = schemeOf (url);
    const bool hasScheme = named.isNotEmpty() && url.substring (named.length()).startsWith ("://");
    const auto scheme = hasScheme ? named : juce::String();
    auto rest = hasScheme ? url.substring (scheme.length() + 3) : url;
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
    // The scheme ends at the first ':'. Only "//" right after it makes a web
    // or file address; a "://" anywhere later belongs to what follows (a
    // mail's body, a document, a script), which is never named.
    const auto scheme = schemeOf (url);
    if (scheme.isEmpty())
        return addressForLog (url);

    if (url.substring (scheme.length()).startsWith ("://"))
        return scheme + "://" + addressForLog (url);

    return scheme + ":";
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
