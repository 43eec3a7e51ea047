#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace kestrune::master
{
// One running instance per user. The first launch holds a lock file and
// listens on a Unix-domain socket in a private per-user folder; a later
// launch finds the lock taken and hands its arguments over the socket.
//
// The arguments travel as a list, exactly as the system gave them: joined
// into one text and split again, a file name holding a double quote came
// apart and was lost. The running instance serves every sender at once, each
// with its own deadline, so a sender that stalls holds up nobody else; a
// sender waits for a reply and never longer than its own deadline.
class InstanceHandover
{
public:
    explicit InstanceHandover (const juce::String& appName);
    ~InstanceHandover();

    // True when this process is the one instance (or when no private folder
    // can be had, in which case every launch runs on its own).
    bool becomePrimary();

    // Hands the arguments to the running instance, retrying while it is still
    // starting up; returns within timeoutMs in every case. True only when the
    // running instance confirmed that it took them.
    bool sendToPrimary (const juce::StringArray& arguments, int timeoutMs = 5000);

    // Starts accepting handovers. The callback runs on the listening thread,
    // once per accepted handover, with the sender's arguments.
    void startListening (std::function<void (const juce::StringArray&)> onArguments);

    // The folder holding the lock and socket: $XDG_RUNTIME_DIR/kestrune when
    // that is ours, else /tmp/kestrune-<uid>, created with mode 0700 and
    // refused when another user owns it or others may enter it.
    static juce::File privateFolder();

    // The program's arguments (without the program itself), read as UTF-8.
    static juce::StringArray argumentsOf (int argc, const char* const* argv);

    // The message that carries a list of arguments, and back (nothing when the
    // bytes are not such a message).
    static std::string encodeArguments (const juce::StringArray& arguments);
    static std::optional<juce::StringArray> decodeArguments (const std::string& message);

    // Limits of the running instance: a longer message is refused, a sender
    // that has not finished within the deadline is dropped, and past the
    // number of open handovers the oldest one is dropped for a new one.
    static constexpr size_t maxMessageBytes = 64 * 1024;
    static constexpr int connectionDeadlineMs = 2000;
    static constexpr int maxOpenConnections = 64;

private:
    struct Listener;
    juce::String name;
    juce::File folder;
    int lockFd = -1;
    std::unique_ptr<Listener> listener;

    JUCE_DECLARE_NON_COPYABLE (InstanceHandover)
};

// Starts accepting later launches' arguments for the running application
// (no-op when this process holds no handover, e.g. in tests).
void startInstanceHandover();
} // namespace kestrune::master
