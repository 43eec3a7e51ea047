#include "ExternalLauncher.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <fcntl.h>
 #include <signal.h>
 #include <spawn.h>
 #include <sys/wait.h>
 #include <unistd.h>
extern char** environ;
#endif

namespace kestrune
{
namespace
{
bool isAsciiAlpha (char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit (char c) noexcept { return c >= '0' && c <= '9'; }
bool isHexDigit (char c) noexcept
{
    return isAsciiDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char toLowerAscii (char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; }

// Characters kept as they are in path, query and fragment. Quotes, '$', '`',
// backslash, angle brackets, braces, '|', '^', spaces and every non-ASCII
// byte are encoded: the opener is itself a shell script on most desktops.
bool keptInPathOrQuery (char c) noexcept
{
    if (isAsciiAlpha (c) || isAsciiDigit (c))
        return true;

    switch (c)
    {
        case '-': case '.': case '_': case '~':
        case '!': case '&': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        case ':': case '@': case '/': case '?':
            return true;
        default:
            return false;
    }
}

void appendEscape (std::string& out, char c)
{
    static const char* hex = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char> (c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
}

void appendEncoded (std::string& out, const std::string& part, bool allowQuestionMark)
{
    for (size_t i = 0; i < part.size(); ++i)
    {
        const auto c = part[i];

        if (c == '%' && i + 2 < part.size() && isHexDigit (part[i + 1]) && isHexDigit (part[i + 2]))
        {
            // An escape that is already there stays (upper-cased).
            out += '%';
            out += static_cast<char> (std::toupper (static_cast<unsigned char> (part[i + 1])));
            out += static_cast<char> (std::toupper (static_cast<unsigned char> (part[i + 2])));
            i += 2;
            continue;
        }

        if (keptInPathOrQuery (c) && (allowQuestionMark || c != '?'))
        {
            out += c;
            continue;
        }

        appendEscape (out, c);
    }
}

bool isLoopbackHost (const std::string& host)
{
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

bool validHostName (const std::string& host)
{
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
        return false;

    for (auto c : host)
        if (! (isAsciiAlpha (c) || isAsciiDigit (c) || c == '-' || c == '.' || c == '_'))
            return false;

    return true;
}

bool validIpv6Literal (const std::string& host)
{
    // Brackets included, as in an address: "[::1]".
    if (host.size() < 4 || host.front() != '[' || host.back() != ']')
        return false;

    for (size_t i = 1; i + 1 < host.size(); ++i)
    {
        const auto c = host[i];
        if (! (isHexDigit (c) || c == ':' || c == '.'))
            return false;
    }

    return true;
}

#if JUCE_LINUX || JUCE_BSD
// Whether this process has a session bus to hand on: one named in its
// environment, or the user's bus at $XDG_RUNTIME_DIR/bus.
bool hasSessionBus()
{
    const auto* bus = std::getenv ("DBUS_SESSION_BUS_ADDRESS");
    const auto* runtime = std::getenv ("XDG_RUNTIME_DIR");
    return (bus != nullptr && *bus != 0)
        || (runtime != nullptr && *runtime != 0 && ::access ((std::string (runtime) + "/bus").c_str(), F_OK) == 0);
}

// The environment for a program started from here. Where this process has no
// session bus (started over ssh, from a script, under Xvfb), the program is
// told there is none: gdbus, an opener or what the opener starts would
// otherwise autolaunch one for the display through dbus-launch, with daemons
// that outlive this program and that every later program on the display
// takes for its session bus.
std::vector<char*> environmentFor (std::string& noBus)
{
    std::vector<char*> environment;
    const std::string name = "DBUS_SESSION_BUS_ADDRESS=";
    const auto bus = hasSessionBus();

    for (auto** entry = environ; *entry != nullptr; ++entry)
        if (bus || std::strncmp (*entry, name.c_str(), name.size()) != 0)
            environment.push_back (*entry);

    if (! bus)
    {
        noBus = name + "disabled:";
        environment.push_back (noBus.data());
    }

    environment.push_back (nullptr);
    return environment;
}
#endif

int spawnProgram (const std::vector<std::string>& arguments)
{
   #if JUCE_LINUX || JUCE_BSD
    if (arguments.empty())
        return 0;

    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init (&actions);
    posix_spawnattr_init (&attributes);

    // It reads nothing from us and tells us only by its exit status; and it
    // gets a clean signal state and its own process group, so what it starts
    // (a browser, a file manager) outlives a Ctrl-C here.
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);

    sigset_t noSignals, defaults;
    sigemptyset (&noSignals);
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    sigaddset (&defaults, SIGCHLD);
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    posix_spawnattr_setpgroup (&attributes, 0);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::string noBus;
    auto environment = environmentFor (noBus);
    pid_t pid = 0;
    const auto result = posix_spawnp (&pid, argv[0], &actions, &attributes, argv.data(), environment.data());

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    return result == 0 ? static_cast<int> (pid) : 0;
   #else
    juce::ignoreUnused (arguments);
    return 0;
   #endif
}

// Starts the opener; onExit, when given, hears its exit status (-1 when a
// signal ended it) from the thread that reaps it.
bool spawnOpener (const std::string& argument, std::function<void (int)> onExit = {})
{
   #if JUCE_LINUX || JUCE_BSD
    const auto pid = spawnProgram ({ "xdg-open", argument });
    if (pid <= 0)
        return false;

    // Reap the opener so that it leaves no zombie behind.
    std::thread ([pid, onExit = std::move (onExit)]
    {
        int status = 0;
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
        if (onExit)
            onExit (WIFEXITED (status) ? WEXITSTATUS (status) : -1);
    }).detach();

    return true;
   #else
    juce::ignoreUnused (argument, onExit);
    return false;
   #endif
}
} // namespace

juce::String sanitiseLaunchAddress (const juce::String& address, LaunchSchemes allowed)
{
    const std::string text = address.trim().toStdString();

    if (text.empty() || text.size() > 8192)
        return {};

    for (auto c : text)
    {
        const auto b = static_cast<unsigned char> (c);
        if (b < 0x20 || b == 0x7f)
            return {};
    }

    if (allowed.mailto && text.size() > 7 && juce::String (text.substr (0, 7)).equalsIgnoreCase ("mailto:"))
    {
        const auto body = text.substr (7);
        const auto queryPos = body.find ('?');
        const auto recipients = body.substr (0, queryPos);

        if (recipients.empty() || body.find ('#') != std::string::npos)
            return {};

        std::string out = "mailto:";
        appendEncoded (out, recipients, false);
        if (queryPos != std::string::npos)
        {
            out += "?";
            appendEncoded (out, body.substr (queryPos + 1), true);
        }
        return juce::String::fromUTF8 (out.c_str());
    }

    const auto schemeEnd = text.find ("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        return {};

    std::string scheme;
    for (size_t i = 0; i < schemeEnd; ++i)
        scheme += toLowerAscii (text[i]);

    const bool isHttps = scheme == "https", isHttp = scheme == "http", isFile = scheme == "file";

    if (! ((isHttps && allowed.https) || (isHttp && (allowed.http || allowed.httpLoopback)) || (isFile && allowed.file)))
        return {};

    const auto rest = text.substr (schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of ("/?#");
    const auto authority = rest.substr (0, authorityEnd);
    const auto tail = authorityEnd == std::string::npos ? std::string() : rest.substr (authorityEnd);

    // User information ("user@host") is a classic way to dress one host up
    // as another; nothing we open needs it.
    if (authority.find ('@') != std::string::npos)
        return {};

    std::string host, port;

    if (! authority.empty() && authority.front() == '[')
    {
        const auto close = authority.find (']');
        if (close == std::string::npos)
            return {};
        host = authority.substr (0, close + 1);
        const auto after = authority.substr (close + 1);
        if (! after.empty())
        {
            if (after.front() != ':')
                return {};
            port = after.substr (1);
        }
        if (! validIpv6Literal (host))
            return {};
    }
    else
    {
        const auto colon = authority.find (':');
        host = authority.substr (0, colon);
        if (colon != std::string::npos)
            port = authority.substr (colon + 1);
    }

    for (auto& c : host)
        c = toLowerAscii (c);

    if (! port.empty())
    {
        if (port.size() > 5)
            return {};
        for (auto c : port)
            if (! isAsciiDigit (c))
                return {};
        const auto value = std::stoi (port);
        if (value < 1 || value > 65535)
            return {};
        port = std::to_string (value);
    }

    if (isFile)
    {
        if (! (host.empty() || host == "localhost") || ! port.empty())
            return {};
        if (tail.empty() || tail.front() != '/')
            return {};

        std::string out = "file://";
        const auto cut = tail.find_first_of ("?#");
        appendEncoded (out, tail.substr (0, cut), false);
        return juce::String::fromUTF8 (out.c_str());
    }

    if (host.front() != '[' && ! validHostName (host))
        return {};

    if (isHttp && ! allowed.http && ! isLoopbackHost (host))
        return {};

    std::string out = scheme + "://" + host;
    if (! port.empty())
        out += ":" + port;

    const auto hashPos = tail.find ('#');
    const auto beforeHash = tail.substr (0, hashPos);
    const auto fragment = hashPos == std::string::npos ? std::string() : tail.substr (hashPos + 1);
    const auto queryPos = beforeHash.find ('?');
    const auto path = beforeHash.substr (0, queryPos);

    if (path.empty())
        out += "/";
    else
        appendEncoded (out, path, false);

    if (queryPos != std::string::npos)
    {
        out += "?";
        appendEncoded (out, beforeHash.substr (queryPos + 1), true);
    }

    if (hashPos != std::string::npos)
    {
        out += "#";
        appendEncoded (out, fragment, true);
    }

    return juce::String::fromUTF8 (out.c_str());
}

bool openExternal (const juce::String& address, LaunchSchemes allowed)
{
    const auto clean = sanitiseLaunchAddress (address, allowed);

    if (clean.isEmpty())
        return false;

    return spawnOpener (clean.toStdString());
}

juce::String fileAddressFor (const juce::File& file)
{
    const auto path = file.getFullPathName().toStdString();

    if (path.empty() || path.front() != '/')
        return {};

    // A path is not an address: every byte of it is literal, so nothing in it
    // may be read as an escape, a query or a fragment by whoever decodes the
    // address ("%2F" in a file name is three characters, never a '/').
    // Everything but the unreserved characters and the separators is encoded,
    // '%' too.
    std::string out = "file://";

    for (const auto c : path)
    {
        if (isAsciiAlpha (c) || isAsciiDigit (c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
        {
            out += c;
            continue;
        }

        appendEscape (out, c);
    }

    return juce::String::fromUTF8 (out.c_str());
}

namespace
{
juce::String folderAddressFor (const juce::File& fileOrFolder)
{
    const auto folder = fileOrFolder.isDirectory() ? fileOrFolder : fileOrFolder.getParentDirectory();
    if (! folder.isDirectory())
        return {};

    LaunchSchemes fileOnly;
    fileOnly.https = false;
    fileOnly.file = true;
    return sanitiseLaunchAddress (fileAddressFor (folder), fileOnly);
}
} // namespace

bool revealInFileManager (const juce::File& fileOrFolder)
{
    const auto address = folderAddressFor (fileOrFolder);
    return address.isNotEmpty() && spawnOpener (address.toStdString());
}

int startProgram (const juce::StringArray& arguments)
{
    std::vector<std::string> args;
    for (const auto& a : arguments)
        args.push_back (a.toStdString());
    return spawnProgram (args);
}

bool programEnded (int pid, int& status)
{
   #if JUCE_LINUX || JUCE_BSD
    int raw = 0;
    pid_t got = 0;
    while ((got = waitpid (static_cast<pid_t> (pid), &raw, WNOHANG)) < 0 && errno == EINTR) {}
    if (got == 0)
        return false;
    status = got > 0 && WIFEXITED (raw) ? WEXITSTATUS (raw) : -1;
    return true;
   #else
    juce::ignoreUnused (pid);
    status = -1;
    return true;
   #endif
}

void endProgram (int pid)
{
   #if JUCE_LINUX || JUCE_BSD
    if (pid <= 0)
        return;
    ::kill (static_cast<pid_t> (pid), SIGKILL);
    int raw = 0;
    while (waitpid (static_cast<pid_t> (pid), &raw, 0) < 0 && errno == EINTR) {}
   #else
    juce::ignoreUnused (pid);
   #endif
}

juce::StringArray showItemCommand (const juce::File& file, int timeoutSeconds)
{
    const auto address = fileAddressFor (file);
    // The address goes into a GVariant text literal: percent-encoding leaves no
    // quote or backslash in it, and anything else is refused rather than escaped.
    if (address.isEmpty() || address.containsAnyOf ("'\\"))
        return {};

    // The second argument is the start-up id, an empty string written as a
    // GVariant literal: an empty argument would be an empty GVariant text.
    return { "gdbus", "call", "--session",
             "--timeout", juce::String (juce::jmax (1, timeoutSeconds)),
             "--dest", "org.freedesktop.FileManager1",
             "--object-path", "/org/freedesktop/FileManager1",
             "--method", "org.freedesktop.FileManager1.ShowItems",
             "['" + address + "']", "''" };
}

bool showItemOverDBus (const juce::File& file, int timeoutSeconds)
{
    const auto command = showItemCommand (file, timeoutSeconds);
    const auto pid = command.isEmpty() ? 0 : startProgram (command);
    if (pid <= 0)
        return false;

    const auto giveUpAt = juce::Time::getMillisecondCounter() + (juce::uint32) ((timeoutSeconds + 2) * 1000);
    for (int status = 0;;)
    {
        if (programEnded (pid, status))
            return status == 0;
        if (juce::Time::getMillisecondCounter() > giveUpAt)
        {
            endProgram (pid);
            return false;
        }
        juce::Thread::sleep (20);
    }
}

RevealOutcome revealInFileManagerAndWait (const juce::File& fileOrFolder, int timeoutMs)
{
    const auto address = folderAddressFor (fileOrFolder);
    if (address.isEmpty())
        return RevealOutcome::refused;

    auto exited = std::make_shared<std::promise<int>>();
    auto status = exited->get_future();
    if (! spawnOpener (address.toStdString(), [exited] (int code) { exited->set_value (code); }))
        return RevealOutcome::notStarted;

    // An opener that hands the folder to a file manager returns at once; one
    // that runs a program itself may stay until that program closes.
    if (status.wait_for (std::chrono::milliseconds (timeoutMs)) != std::future_status::ready)
        return RevealOutcome::stillRunning;
    return status.get() == 0 ? RevealOutcome::opened : RevealOutcome::failed;
}

} // namespace kestrune
