#pragma once

// What a view's own session bus could leave behind, on the machine and on
// the display it ran on: a socket file in /tmp that nobody listens on any
// more (a bus ended by a signal never removes its socket), a folder of the
// accessibility bus, and names on the display (dbus-launch's selection, the
// accessibility bus's property) that outlive the buses they name, so that
// every later program on that display looks for a bus that is gone.

#include <juce_core/juce_core.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <set>
#include <string>

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrune::test
{
/** Where there is no session bus (a program started over ssh, from a script,
    under Xvfb) and dbus-launch is installed: none is named in the
    environment and there is no runtime folder to hold one. */
inline void haveNoSessionBus()
{
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv ("XDG_RUNTIME_DIR");
}

class SessionBusTraces
{
public:
    /** Notes what is there already: only what is left from now on counts
        (a bus of another program may end meanwhile). */
    explicit SessionBusTraces (Display* d) : display (d), before (socketsInTmp (false)) {}

    /** Empty when nothing is left since this was made; else what is. The
        folders are the homes, caches and runtime folders the run was given
        (dbus-launch notes the bus it started in the home's .dbus). */
    juce::String leftSince (const juce::Array<juce::File>& folders = {}) const
    {
        juce::StringArray left;

        for (const auto& path : socketsInTmp (true))
            if (before.count (path) == 0)
                left.add (juce::String (path) + " (a bus socket nobody listens on)");

        for (const auto& folder : folders)
            for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
                if (entry.getFileName() == "at-spi" || entry.getFileName() == ".dbus" || entry.getFileName().startsWith ("dbus-"))
                    left.add (entry.getFullPathName());

        left.addArray (namesOnTheDisplay());
        return left.joinIntoString ("\n");
    }

    /** The names of buses the display holds (none on a display of the test's own). */
    juce::StringArray namesOnTheDisplay() const
    {
        juce::StringArray names;

        if (display == nullptr)
            return { "no display" };

        const auto root = DefaultRootWindow (display);

        if (const auto atSpi = XInternAtom (display, "AT_SPI_BUS", True); atSpi != None)
        {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;

            if (XGetWindowProperty (display, root, atSpi, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                                    &after, &data) == Success && type != None)
                names.add ("AT_SPI_BUS on the display: " + juce::String::fromUTF8 ((const char*) data, (int) items));

            if (data != nullptr)
                XFree (data);
        }

        if (const auto selection = XInternAtom (display, launchSelection().toRawUTF8(), True);
            selection != None && XGetSelectionOwner (display, selection) != None)
            names.add ("a bus autolaunched for the display (" + launchSelection() + " has an owner)");

        return names;
    }

private:
    // Named as dbus-launch names the selection it holds for a display.
    static juce::String launchSelection()
    {
        juce::String machine;
        for (auto* path : { "/var/lib/dbus/machine-id", "/etc/machine-id" })
            if (machine.isEmpty())
                machine = juce::File (path).loadFileAsString().trim();
        const auto* user = ::getpwuid (::getuid());
        return "_DBUS_SESSION_BUS_SELECTION_" + juce::String (user != nullptr ? user->pw_name : "") + "_" + machine;
    }

    // dbus-daemon's sockets in /tmp, or only those that refuse a connection:
    // their bus is gone. One that still listens belongs to a bus that runs
    // (maybe another test's) and says nothing about what was left.
    static std::set<std::string> socketsInTmp (bool onlyDead)
    {
        std::set<std::string> found;
        auto* dir = ::opendir ("/tmp");

        if (dir == nullptr)
            return found;

        while (auto* entry = ::readdir (dir))
        {
            const std::string path = std::string ("/tmp/") + entry->d_name;
            struct stat info {};

            if (std::string (entry->d_name).rfind ("dbus-", 0) == 0 && ::lstat (path.c_str(), &info) == 0
                && S_ISSOCK (info.st_mode) && ! (onlyDead && listening (path)))
                found.insert (path);
        }

        ::closedir (dir);
        return found;
    }

    static bool listening (const std::string& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;

        if (path.size() >= sizeof (address.sun_path))
            return false;

        path.copy (address.sun_path, path.size());
        const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto connected = fd >= 0 && ::connect (fd, (sockaddr*) &address, sizeof (address)) == 0;

        if (fd >= 0)
            ::close (fd);

        return connected;
    }

    Display* display = nullptr;
    std::set<std::string> before;
};
} // namespace kestrune::test
