#pragma once

#include <juce_core/juce_core.h>

namespace kestrune::master
{
// One running instance per user. The first launch holds a lock file and
// listens on a Unix-domain socket in a private per-user folder; a later
// launch finds the lock taken and hands its command line over the socket.
class InstanceHandover
{
public:
    explicit InstanceHandover (const juce::String& appName);
    ~InstanceHandover();

    // True when this process is the one instance (or when no private folder
    // can be had, in which case every launch runs on its own).
    bool becomePrimary();

    // Sends a command line to the running instance; retries while it is
    // still starting up. False when nobody took it.
    bool sendToPrimary (const juce::String& commandLine, int timeoutMs = 5000);

    // Starts accepting handovers; each command line is passed to the callback
    // on the message thread.
    void startListening (std::function<void (const juce::String&)> onCommandLine);

    // The folder holding the lock and socket: $XDG_RUNTIME_DIR/kestrune when
    // that is ours, else /tmp/kestrune-<uid>, created with mode 0700 and
    // refused when another user owns it or others may enter it.
    static juce::File privateFolder();

    // Joins arguments the way the command-line rule splits them.
    static juce::String joinArguments (int argc, const char* const* argv);

private:
    struct Listener;
    juce::String name;
    juce::File folder;
    int lockFd = -1;
    std::unique_ptr<Listener> listener;

    JUCE_DECLARE_NON_COPYABLE (InstanceHandover)
};

// Starts accepting later launches' command lines for the running application
// (no-op when this process holds no handover, e.g. in tests).
void startInstanceHandover();
} // namespace kestrune::master
