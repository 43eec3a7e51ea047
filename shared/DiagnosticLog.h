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

/** What a log line names of an address: host, port and path ("127.0.0.1:8765/api/checkout/verify"),
    the port given even where the address leaves it to its scheme, so that a
    site and a proxy before it are told apart. Never the query (it carries
    checkout session ids and the tokens of signed download links), nor a
    user or password, whatever the address holds: where a "/", "?" or "#"
    comes before an "@" only what certainly is neither is named, or nothing.
    An empty address is named empty. */
juce::String addressForLog (const juce::String& url);

/** What a log line names of an address a browser view was sent to: a web or
    file address ("scheme://...") by its scheme and what addressForLog names
    of it, any other (mailto:, data:, javascript:) by its scheme alone, as
    what follows may be a person's address or a whole document. The scheme
    ends at the first ':'; a "://" further on belongs to what follows. */
juce::String navigationForLog (const juce::String& url);
} // namespace kestrune
