/*
 * Lets one running instance per user take the arguments of later launches over a Unix-domain
 * stream socket in a folder only that user can enter. becomePrimary takes an exclusive flock on a
 * lock file beside the socket; the holder calls startListening, whose Listener thread reads each
 * sender's header line and NUL-ended arguments until the sender closes its writing side, passes
 * them to the callback, then answers "ok" or "refused". A launch that cannot take the lock calls
 * sendToPrimary, which retries until its deadline. The destructor stops the thread before it
 * removes the socket file and drops the lock.
 */
#include "InstanceHandover.h"

#include <cerrno>
#include <chrono>
#include <deque>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrune::master
{
namespace
{
using Clock = std::chrono::steady_clock;

// The message: this header line, then each argument followed by a NUL byte
// (an argument can never hold one); the sender then closes its writing side.
// The answer is one line.
constexpr const char messageHeader[] = "kestrune-handover 1\n";
// A sender needs the whole line to count an answer, so a cut-off answer is taken as no answer.
constexpr const char replyTaken[] = "ok\n";
constexpr const char replyRefused[] = "refused\n";

// lstat so that a symlink fails S_ISDIR; the folder must belong to this user and give no access at
// all to group or others.
bool isPrivateFolder (const juce::File& dir)
{
    struct stat st {};
    if (::lstat (dir.getFullPathName().toRawUTF8(), &st) != 0)
        return false;
    return S_ISDIR (st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The mkdir result is ignored: a folder already there is accepted only if it passes the same
// check, so one made by another user or with a wider mode is refused.
bool makePrivateFolder (const juce::File& dir)
{
    ::mkdir (dir.getFullPathName().toRawUTF8(), 0700);
    return isPrivateFolder (dir);
}

// Example: "My App" gives "myapp", the stem of both the ".lock" and ".sock" files.
juce::String socketName (const juce::String& app)
{
    return app.removeCharacters (" ").toLowerCase();
}

bool fillAddress (const juce::File& socketFile, sockaddr_un& addr)
{
    const auto path = socketFile.getFullPathName().toStdString();
    // ">=" because the terminating NUL copied below needs a byte of sun_path too.
    if (path.size() >= sizeof (addr.sun_path))
        return false;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy (addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int millisecondsUntil (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    // A deadline already passed gives 0, so poll returns at once instead of blocking.
    return (int) juce::jlimit<long long> (0, 60000, left);
}

// Waits for one of the events on fd until the deadline; false when it passed.
bool waitFor (int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd p { fd, events, 0 };
        const int r = ::poll (&p, 1, millisecondsUntil (deadline));
        if (r > 0)
            return true;
        // After EINTR the remaining time is worked out again from the deadline, so interruptions
        // never stretch the wait.
        if (r == 0 || errno != EINTR)
            return false;
    }
}

enum class Handover { taken, refused, notThere };

// One attempt: connect, send the message, wait for the answer.
Handover handOnce (const sockaddr_un& addr, const std::string& message, Clock::time_point deadline)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Handover::notThere;

    const auto outcome = [&]
    {
        // Non-blocking: a listener whose queue is full answers EAGAIN at
        // once instead of holding this launch in connect() without limit.
        if (::connect (fd, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0)
        {
            // A non-blocking connect usually finishes at once on a local socket; EINPROGRESS means
            // writability must be awaited, and SO_ERROR then tells whether it succeeded.
            if (errno != EINPROGRESS || ! waitFor (fd, POLLOUT, deadline))
                return Handover::notThere;

            int error = 0;
            socklen_t len = sizeof (error);
            if (::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
                return Handover::notThere;
        }

        size_t sent = 0;
        while (sent < message.size())
        {
            // MSG_NOSIGNAL makes a listener that already closed give an error here rather than a
            // SIGPIPE that would end this process.
            const auto n = ::send (fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t) n;
            else if (n < 0 && errno == EINTR)
                continue;
            else if (n < 0 && errno == EAGAIN && waitFor (fd, POLLOUT, deadline))
                continue;
            else
                return Handover::notThere;
        }
        ::shutdown (fd, SHUT_WR);

        // Shutting down the writing side gives the listener end of stream, which is what makes it
        // decode the message and answer.
        std::string reply;
        char buffer[64];
        // An answer longer than 64 bytes stops the loop and then matches neither reply.
        while (reply.size() < sizeof (buffer))
        {
            const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
            if (n > 0)
                reply.append (buffer, (size_t) n);
            else if (n == 0)
                break;
            else if (errno == EINTR)
                continue;
            else if (errno != EAGAIN || ! waitFor (fd, POLLIN, deadline))
                break;
        }

        // Only an exact reply counts; anything else, including an empty one, is retried by
        // sendToPrimary.
        if (reply == replyTaken)   return Handover::taken;
        if (reply == replyRefused) return Handover::refused;
        return Handover::notThere;   // dropped before it answered: try again
    }();

    ::close (fd);
    return outcome;
}
} // namespace

struct InstanceHandover::Listener final : public juce::Thread
{
    Listener (int fd, std::function<void (const juce::StringArray&)> cb)
        : Thread ("KestruneHandover"), serverFd (fd), callback (std::move (cb)) {}

    // The thread checks threadShouldExit at least every 200 ms; the socket is closed only after
    // stopThread, so run never polls a closed descriptor.
    ~Listener() override
    {
        signalThreadShouldExit();
        ::shutdown (serverFd, SHUT_RDWR);
        stopThread (2000);
        ::close (serverFd);
    }

    struct Client
    {
        int fd;
        Clock::time_point deadline;
        std::string received;
    };

    // Each round drops clients past their deadline, polls the server socket and every client,
    // reads the clients, then accepts new ones.
    void run() override
    {
        std::deque<Client> clients;
        std::vector<pollfd> fds;

        while (! threadShouldExit())
        {
            const auto now = Clock::now();
            for (auto it = clients.begin(); it != clients.end();)
            {
                if (it->deadline <= now)
                {
                    ::close (it->fd);
                    it = clients.erase (it);
                }
                else
                {
                    ++it;
                }
            }

            // Wake for the nearest deadline, and now and then to see whether to stop.
            auto wake = now + std::chrono::milliseconds (200);
            // Entry 0 is the server socket and entry i is clients[i - 1]; that mapping holds only
            // while clients is not changed between here and the reads.
            fds.assign (1, pollfd { serverFd, POLLIN, 0 });
            for (const auto& c : clients)
            {
                fds.push_back ({ c.fd, POLLIN, 0 });
                wake = std::min (wake, c.deadline);
            }

            // On timeout or error the loop goes round again, and its first step closes any client
            // whose time ran out.
            if (::poll (fds.data(), (nfds_t) fds.size(), millisecondsUntil (wake)) <= 0)
                continue;

            // Clients first, by index: accepting below may drop the oldest.
            for (size_t i = fds.size() - 1; i >= 1; --i)
                if (fds[i].revents != 0 && ! readFrom (clients[i - 1]))
                    clients.erase (clients.begin() + (std::ptrdiff_t) (i - 1));

            // Accepting comes after the reads because acceptAll may pop the oldest client, which
            // would shift the indices fds was built with; the reads go from the last index down,
            // so an erase never moves a client still to be visited.
            if (fds[0].revents != 0)
                acceptAll (clients);
        }

        for (const auto& c : clients)
            ::close (c.fd);
    }

    void acceptAll (std::deque<Client>& clients)
    {
        for (;;)
        {
            // Accepts until the queue is empty (EAGAIN) or another error ends the round; the
            // socket is non-blocking so it can share this poll loop.
            const int fd = ::accept4 (serverFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
            {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }

            // Only our own user may hand us arguments (the folder is private
            // too; this holds should its mode ever change).
            ucred cred {};
            socklen_t len = sizeof (cred);
            // Connections from another user are closed without any answer.
            if (::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
            {
                ::close (fd);
                continue;
            }

            // At the cap the oldest open connection is closed to make room, so a stalled sender
            // cannot keep later launches out.
            if ((int) clients.size() >= maxOpenConnections)
            {
                ::close (clients.front().fd);
                clients.pop_front();
            }

            // Each client gets a fixed time to send its whole message; past it the loop closes it
            // without an answer.
            clients.push_back ({ fd, Clock::now() + std::chrono::milliseconds (connectionDeadlineMs), {} });
        }
    }

    // False when the client is done with (and closed).
    bool readFrom (Client& c)
    {
        // Drains all data available now: EAGAIN keeps the client open for the next poll, end of
        // stream decodes, and too much data or any other error ends it.
        char buffer[4096];
        for (;;)
        {
            const auto n = ::recv (c.fd, buffer, sizeof (buffer), 0);
            if (n > 0)
            {
                c.received.append (buffer, (size_t) n);
                // A message over the limit is refused at once rather than buffered further.
                if (c.received.size() > maxMessageBytes)
                    return finish (c, false);
                continue;
            }

            if (n == 0)
                return finish (c, true);
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return true;

            ::close (c.fd);
            return false;
        }
    }

    // The callback runs on the listener thread, before the reply is sent; the reply is sent once
    // without waiting, and the result is always false so the caller drops the client.
    bool finish (Client& c, bool complete)
    {
        const auto arguments = complete ? decodeArguments (c.received) : std::nullopt;
        if (arguments.has_value())
            callback (*arguments);

        const auto* reply = arguments.has_value() ? replyTaken : replyRefused;
        ::send (c.fd, reply, std::strlen (reply), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close (c.fd);
        return false;
    }

    int serverFd;
    std::function<void (const juce::StringArray&)> callback;
};

// folder may be a default File when no private folder could be made; becomePrimary and
// sendToPrimary check for that.
InstanceHandover::InstanceHandover (const juce::String& appName)
    : name (socketName (appName)), folder (privateFolder())
{
}

InstanceHandover::~InstanceHandover()
{
    // The listener goes first so the thread has stopped before its socket file is removed.
    listener.reset();
    if (lockFd >= 0)
    {
        // Not File::deleteFile: JUCE takes a socket for a folder (its mode
        // shares the folder bit) and tries rmdir, which leaves it in place.
        ::unlink (folder.getChildFile (name + ".sock").getFullPathName().toRawUTF8());
        ::close (lockFd);
    }
}

// Prefers a "kestrune" folder inside an absolute, private XDG_RUNTIME_DIR, then
// /tmp/kestrune-<uid>; a default File means neither could be made private.
juce::File InstanceHandover::privateFolder()
{
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    {
        const juce::File base (runtime);
        if (isPrivateFolder (base))
        {
            const auto dir = base.getChildFile ("kestrune");
            if (makePrivateFolder (dir))
                return dir;
        }
    }

    const auto dir = juce::File ("/tmp").getChildFile ("kestrune-" + juce::String ((int) ::getuid()));
    return makePrivateFolder (dir) ? dir : juce::File();
}

// True when this launch should run as the primary: with no private folder or no lock file it runs
// alone without handover; false only when another process already holds the lock.
bool InstanceHandover::becomePrimary()
{
    if (folder == juce::File())
        return true;

    const auto lockPath = folder.getChildFile (name + ".lock").getFullPathName();
    // O_NOFOLLOW refuses a symlink planted at the lock path; the lock lives as long as lockFd,
    // which the destructor closes.
    lockFd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        return true;

    // LOCK_NB so a second launch learns at once that another instance holds the lock instead of
    // waiting for it to exit.
    if (::flock (lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (lockFd);
        lockFd = -1;
        return false;
    }
    return true;
}

// True only on "ok"; a "refused" answer stops at once, while no answer is retried every 50 ms at
// most until the timeout.
bool InstanceHandover::sendToPrimary (const juce::StringArray& arguments, int timeoutMs)
{
    sockaddr_un addr;
    if (folder == juce::File() || ! fillAddress (folder.getChildFile (name + ".sock"), addr))
        return false;

    const auto message = encodeArguments (arguments);
    // The listener would refuse a message over its limit, so it is not sent at all.
    if (message.size() > maxMessageBytes)
        return false;

    // A negative timeout counts as 0, so the loop never runs and the result is false.
    const auto deadline = Clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
    while (Clock::now() < deadline)
    {
        switch (handOnce (addr, message, deadline))
        {
            case Handover::taken:    return true;
            case Handover::refused:  return false;
            case Handover::notThere: break;
        }

        // The running instance may still be starting, or its queue is full.
        const int pause = juce::jmin (50, millisecondsUntil (deadline));
        if (pause > 0)
            ::poll (nullptr, 0, pause);
    }
    return false;
}

void InstanceHandover::startListening (std::function<void (const juce::StringArray&)> onArguments)
{
    sockaddr_un addr;
    // Only the lock holder listens: the lock is what proves the socket path is free to take.
    if (lockFd < 0 || ! fillAddress (folder.getChildFile (name + ".sock"), addr))
        return;

    // A socket file left by a crashed instance would refuse the bind; the lock
    // we hold proves nobody else is listening on it.
    ::unlink (addr.sun_path);

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;

    // The backlog uses the same cap as the listener's open connections; a full queue makes
    // senders' connects fail and retry.
    if (::bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0 || ::listen (fd, maxOpenConnections) != 0)
    {
        ::close (fd);
        return;
    }

    // onArguments is moved into the thread and is called there, not on the message thread.
    listener = std::make_unique<Listener> (fd, std::move (onArguments));
    listener->startThread();
}

// argv[0], the program itself, is skipped.
juce::StringArray InstanceHandover::argumentsOf (int argc, const char* const* argv)
{
    juce::StringArray result;
    for (int i = 1; i < argc; ++i)
        result.add (juce::String::fromUTF8 (argv[i]));
    return result;
}

// Example: ["-a", "b"] gives the header, then "-a\0b\0"; an empty argument is a lone "\0".
std::string InstanceHandover::encodeArguments (const juce::StringArray& arguments)
{
    std::string message (messageHeader);
    for (const auto& arg : arguments)
    {
        message += arg.toStdString();
        message += '\0';
    }
    return message;
}

// Empty when the header is wrong or the body does not end in NUL; a header alone gives an empty
// array, which is a valid message.
std::optional<juce::StringArray> InstanceHandover::decodeArguments (const std::string& message)
{
    const std::string header (messageHeader);
    if (message.compare (0, header.size(), header) != 0)
        return std::nullopt;

    const auto body = message.substr (header.size());
    // The trailing NUL makes every find below succeed, so end is never npos.
    if (! body.empty() && body.back() != '\0')
        return std::nullopt;

    juce::StringArray arguments;
    for (size_t start = 0; start < body.size();)
    {
        const auto end = body.find ('\0', start);
        // Example: the body "x\0\0" gives "x" (0 to 1) and then "" (2 to 2), stopping at 3.
        arguments.add (juce::String::fromUTF8 (body.data() + start, (int) (end - start)));
        start = end + 1;
    }
    return arguments;
}
} // namespace kestrune::master
