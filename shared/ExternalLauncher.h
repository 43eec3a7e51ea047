#pragma once

#include <juce_core/juce_core.h>

namespace kestrune
{

/** Schemes that one outside launch may use. Anything not switched on here is
    refused: addresses come from web pages and services, and the system's
    opener would hand them to whatever program claims the scheme. */
struct LaunchSchemes
{
    bool https = true;
    bool http = false;          // any host
    bool httpLoopback = false;  // http only to 127.0.0.1, ::1 or localhost
    bool file = false;          // file:// addresses of absolute local paths
    bool mailto = false;        // mailto: addresses
};

/** Parses an address and writes it out again in a strict form: lower-case
    scheme and host, no user information, a numeric port in range, and every
    byte of path, query and fragment outside a small safe set percent-encoded.
    Answers an empty string when the address is malformed or its scheme is not
    allowed. The result can never begin with '-' and holds no white space,
    quotes or control characters. */
juce::String sanitiseLaunchAddress (const juce::String& address, LaunchSchemes allowed = {});

/** Opens a sanitised address with the system's opener (xdg-open), started
    directly with an argument list, never through a shell. Answers false when
    the address is refused or the opener cannot be started. The opener is
    looked up on PATH when it is called, which lets tests put a stand-in first. */
bool openExternal (const juce::String& address, LaunchSchemes allowed = {});

/** Shows a folder in the file manager; for a file, the folder that holds it.
    Answers whether the opener was started, not whether anything opened. */
bool revealInFileManager (const juce::File& fileOrFolder);

enum class RevealOutcome
{
    refused,        // no such folder, or no address for it
    notStarted,     // the opener could not be started
    opened,         // the opener said it opened the folder
    failed,         // the opener ended with an error: nothing could open it
    stillRunning    // the opener had not finished when the wait ended
};

/** The same, waiting up to timeoutMs for the opener to say what became of it.
    Blocks: call it from a thread of its own. */
RevealOutcome revealInFileManagerAndWait (const juce::File& fileOrFolder, int timeoutMs);

/** The file:// address of an absolute path: every byte but the unreserved
    characters and '/' percent-encoded ('%' too), so that the address decodes
    back to exactly that path. */
juce::String fileAddressFor (const juce::File& file);

/** The command that asks the desktop's file manager to show a file selected
    in its folder: the freedesktop FileManager1 service's ShowItems on the
    session bus, through gdbus, as an argument list (never a shell). Empty
    when the file has no address that can be passed on safely. */
juce::StringArray showItemCommand (const juce::File& file, int timeoutSeconds);

/** Starts a program with an argument list (never through a shell), its
    input and output on /dev/null, in a process group of its own. Answers its
    process id, 0 when it could not be started; the caller reaps it with
    programEnded or endProgram. */
int startProgram (const juce::StringArray& arguments);

/** Whether a program from startProgram has ended (and is reaped); its exit
    status goes to `status`, -1 when a signal ended it. Never blocks. */
bool programEnded (int pid, int& status);

/** Ends a program from startProgram at once and reaps it. */
void endProgram (int pid);

/** Runs that command and waits for it: true when a file manager took the
    request. Blocks up to timeoutSeconds (plus a little): call it from a
    thread of its own. */
bool showItemOverDBus (const juce::File& file, int timeoutSeconds = 5);

} // namespace kestrune
