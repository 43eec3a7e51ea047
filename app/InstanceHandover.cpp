#include "InstanceHandover.h"

#include <juce_events/juce_events.h>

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
constexpr size_t maxCommandLineBytes = 64 * 1024;

bool isPrivateFolder (const juce::File& dir)
{
    struct stat st {};
    if (::lstat (dir.getFullPathName().toRawUTF8(), &st) != 0)
        return false;
    return S_ISDIR (st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool makePrivateFolder (const juce::File& dir)
{
    ::mkdir (dir.getFullPathName().toRawUTF8(), 0700);
    return isPrivateFolder (dir);
}

juce::String socketName (const juce::String& app)
{
    return app.removeCharacters (" ").toLowerCase();
}

bool fillAddress (const juce::File& socketFile, sockaddr_un& addr)
{
    const auto path = socketFile.getFullPathName().toStdString();
    if (path.size() >= sizeof (addr.sun_path))
        return false;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy (addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}
} // namespace

struct InstanceHandover::Listener final : public juce::Thread
{
    Listener (int fd, std::function<void (const juce::String&)> cb)
        : Thread ("KestruneHandover"), serverFd (fd), callback (std::move (cb)) {}

    ~Listener() override
    {
        signalThreadShouldExit();
        ::shutdown (serverFd, SHUT_RDWR);
        stopThread (2000);
        ::close (serverFd);
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            pollfd p { serverFd, POLLIN, 0 };
            if (::poll (&p, 1, 200) <= 0)
                continue;

            const int client = ::accept4 (serverFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;

            // Only our own user may hand us a command line.
            ucred cred {};
            socklen_t len = sizeof (cred);
            if (::getsockopt (client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid())
            {
                std::string text;
                char buffer[4096];
                for (;;)
                {
                    pollfd cp { client, POLLIN, 0 };
                    if (::poll (&cp, 1, 2000) <= 0)
                        break;
                    const auto n = ::read (client, buffer, sizeof (buffer));
                    if (n <= 0)
                        break;
                    text.append (buffer, (size_t) n);
                    if (text.size() > maxCommandLineBytes)
                    {
                        text.clear();
                        break;
                    }
                }

                if (! text.empty())
                {
                    const auto commandLine = juce::String::fromUTF8 (text.data(), (int) text.size());
                    juce::MessageManager::callAsync ([cb = callback, commandLine] { cb (commandLine); });
                }
            }
            ::close (client);
        }
    }

    int serverFd;
    std::function<void (const juce::String&)> callback;
};

InstanceHandover::InstanceHandover (const juce::String& appName)
    : name (socketName (appName)), folder (privateFolder())
{
}

InstanceHandover::~InstanceHandover()
{
    listener.reset();
    if (lockFd >= 0)
    {
        folder.getChildFile (name + ".sock").deleteFile();
        ::close (lockFd);
    }
}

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

bool InstanceHandover::becomePrimary()
{
    if (folder == juce::File())
        return true;

    const auto lockPath = folder.getChildFile (name + ".lock").getFullPathName();
    lockFd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        return true;

    if (::flock (lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (lockFd);
        lockFd = -1;
        return false;
    }
    return true;
}

bool InstanceHandover::sendToPrimary (const juce::String& commandLine, int timeoutMs)
{
    sockaddr_un addr;
    if (folder == juce::File() || ! fillAddress (folder.getChildFile (name + ".sock"), addr))
        return false;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;

        if (::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0)
        {
            const auto text = commandLine.toStdString();
            size_t sent = 0;
            while (sent < text.size())
            {
                const auto n = ::send (fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += (size_t) n;
            }
            ::close (fd);
            return sent == text.size();
        }

        ::close (fd);
        juce::Thread::sleep (100);
    }
    return false;
}

void InstanceHandover::startListening (std::function<void (const juce::String&)> onCommandLine)
{
    sockaddr_un addr;
    if (lockFd < 0 || ! fillAddress (folder.getChildFile (name + ".sock"), addr))
        return;

    // A socket file left by a crashed instance would refuse the bind; the lock
    // we hold proves nobody else is listening on it.
    ::unlink (addr.sun_path);

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;

    if (::bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0 || ::listen (fd, 8) != 0)
    {
        ::close (fd);
        return;
    }

    listener = std::make_unique<Listener> (fd, std::move (onCommandLine));
    listener->startThread();
}

juce::String InstanceHandover::joinArguments (int argc, const char* const* argv)
{
    juce::String result;
    for (int i = 1; i < argc; ++i)
    {
        const auto arg = juce::String::fromUTF8 (argv[i]);
        result << (arg.containsAnyOf (" \t\r\n") && ! arg.isQuotedString() ? arg.quoted() : arg) << ' ';
    }
    return result.trim();
}
} // namespace kestrune::master
