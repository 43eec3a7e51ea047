#pragma once

// A display of the test's own with a real window manager on it (openbox), as
// a person's desktop has one: what stays above what after a click is the
// window manager's doing, and bare Xvfb has none. Being the test's own, its
// clicks and stacking touch no other test's windows. Made before JUCE opens
// the display: it sets DISPLAY for the whole process (and what it starts).
// Ends only the two processes it started.

#include "RequiredProgram.h"

#include <juce_core/juce_core.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune::test
{
class WindowManagerDisplay
{
public:
    WindowManagerDisplay()
    {
        if ((missing = missingProgram ("Xvfb", "xvfb")).isNotEmpty()
            || (missing = missingProgram ("openbox", "openbox")).isNotEmpty())
            return;

        // Xvfb names its display on the pipe once it takes connections.
        int fds[2] = { -1, -1 };
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* xvfbArgs[] = { "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr };
        const auto spawned = posix_spawnp (&xvfb, "Xvfb", &actions, nullptr, const_cast<char**> (xvfbArgs), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[1]);
        if (spawned != 0)
        {
            xvfb = 0;
            ::close (fds[0]);
            return;
        }

        std::string number;
        for (pollfd p { fds[0], POLLIN, 0 }; ::poll (&p, 1, 20000) > 0;)
        {
            char c = 0;
            if (::read (fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close (fds[0]);
        if (number.empty())
            return;

        name = ":" + number;
        ::setenv ("DISPLAY", name.c_str(), 1);

        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* wmArgs[] = { "openbox", "--sm-disable", nullptr };
        if (posix_spawnp (&openbox, "openbox", &actions, nullptr, const_cast<char**> (wmArgs), environ) != 0)
            openbox = 0;
        posix_spawn_file_actions_destroy (&actions);

        // Managing once it names itself on the root window.
        display = XOpenDisplay (name.c_str());
        const auto until = juce::Time::getMillisecondCounter() + 20000;
        while (openbox != 0 && display != nullptr && ! managing() && juce::Time::getMillisecondCounter() < until)
            juce::Thread::sleep (20);
    }

    ~WindowManagerDisplay()
    {
        if (display != nullptr)
            XCloseDisplay (display);
        for (auto* pid : { &openbox, &xvfb })
            if (*pid > 0)
            {
                ::kill (*pid, SIGTERM);
                ::waitpid (*pid, nullptr, 0);
            }
    }

    /** Empty when the display runs with its window manager; else why not. */
    juce::String error() const
    {
        if (missing.isNotEmpty())
            return missing;
        return display != nullptr && managing() ? juce::String() : juce::String ("no display with a window manager came up");
    }

    Display* x() const { return display; }

    /** The managed windows, bottom to top, as the window manager stacks them. */
    std::vector<Window> stacking() const
    {
        return windowList (XInternAtom (display, "_NET_CLIENT_LIST_STACKING", False));
    }

    /** An atom-valued property of a window (its type, its states). */
    std::vector<Atom> atoms (Window w, const char* property) const
    {
        std::vector<Atom> out;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, w, XInternAtom (display, property, False), 0, 64, False, XA_ATOM, &type, &format,
                                &items, &after, &data) == Success && data != nullptr && format == 32)
            out.assign ((Atom*) data, (Atom*) data + items);
        if (data != nullptr)
            XFree (data);
        return out;
    }

    bool has (Window w, const char* property, const char* atom) const
    {
        const auto list = atoms (w, property);
        return std::find (list.begin(), list.end(), XInternAtom (display, atom, False)) != list.end();
    }

    /** The height of the title bar the window manager gave the window (_NET_FRAME_EXTENTS' top). */
    long titleBarHeight (Window w) const
    {
        long top = 0;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, w, XInternAtom (display, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL,
                                &type, &format, &items, &after, &data) == Success && data != nullptr && items == 4)
            top = ((long*) data)[2];
        if (data != nullptr)
            XFree (data);
        return top;
    }

    bool mapped (Window w) const
    {
        XWindowAttributes a {};
        return XGetWindowAttributes (display, w, &a) != 0 && a.map_state == IsViewable;
    }

    /** True when `upper` is stacked above `lower` by the window manager. */
    bool above (Window upper, Window lower) const
    {
        const auto list = stacking();
        const auto u = std::find (list.begin(), list.end(), upper), l = std::find (list.begin(), list.end(), lower);
        return u != list.end() && l != list.end() && u > l;
    }

private:
    bool managing() const
    {
        return ! windowList (XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False)).empty();
    }

    std::vector<Window> windowList (Atom property) const
    {
        std::vector<Window> out;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, DefaultRootWindow (display), property, 0, 4096, False, XA_WINDOW, &type, &format,
                                &items, &after, &data) == Success && data != nullptr && format == 32)
            out.assign ((unsigned long*) data, (unsigned long*) data + items);
        if (data != nullptr)
            XFree (data);
        return out;
    }

    juce::String missing;
    std::string name;
    pid_t xvfb = 0, openbox = 0;
    Display* display = nullptr;
};
} // namespace kestrune::test
