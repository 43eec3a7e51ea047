#pragma once

// A display of the test's own with a real window manager on it (openbox), as
// a person's desktop has one: what stays above what after a click is the
// window manager's doing, and bare Xvfb has none. Being the test's own, its
// clicks and stacking touch no other test's windows. Made before JUCE opens
// the display: it sets DISPLAY for the whole process (and what it starts).
// Its screen may be any size, with a task bar; asked without a window
// manager, it is a bare display of the test's own. Ends only the processes
// it started.

#include "RequiredProgram.h"
#include "TestLimit.h"

#include <juce_core/juce_core.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
    /** A screen of the given size (Xvfb's -screen), with openbox unless
        asked without, and a task bar of the given height along its bottom. */
    explicit WindowManagerDisplay (const char* screen = "1920x1080x24", bool withWindowManager = true, int taskBarHeight = 0)
        : withManager (withWindowManager)
    {
        if ((missing = missingProgram ("Xvfb", "xvfb")).isNotEmpty()
            || (withManager && (missing = missingProgram ("openbox", "openbox")).isNotEmpty()))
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
        const char* xvfbArgs[] = { "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", nullptr };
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
        for (pollfd p { fds[0], POLLIN, 0 }; ::poll (&p, 1, kestrune::test::msLeftToWait()) > 0;)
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
        display = XOpenDisplay (name.c_str());
        if (display != nullptr && taskBarHeight > 0)
            showTaskBar (taskBarHeight);
        if (! withManager)
            return;

        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* wmArgs[] = { "openbox", "--sm-disable", nullptr };
        if (posix_spawnp (&openbox, "openbox", &actions, nullptr, const_cast<char**> (wmArgs), environ) != 0)
            openbox = 0;
        posix_spawn_file_actions_destroy (&actions);

        // Managing once it has started up: it names itself on the root
        // window early, and a request that reaches it before the end of its
        // start waits, unheard, for the next one; it ends its start by
        // focusing its own window.
        const auto until = kestrune::test::waitDeadline();
        while (openbox != 0 && display != nullptr && ! (started = hasStarted()) && kestrune::test::TestClock::now() < until)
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
        if (! withManager)
            return display != nullptr ? juce::String() : juce::String ("no display came up");
        return display != nullptr && started ? juce::String() : juce::String ("no display with a window manager came up");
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

    /** A property of numbers (CARDINAL) of a window, empty when it has none. */
    std::vector<long> cardinals (Window w, const char* property) const
    {
        std::vector<long> out;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, w, XInternAtom (display, property, False), 0, 64, False, XA_CARDINAL, &type, &format,
                                &items, &after, &data) == Success && data != nullptr && format == 32)
            out.assign ((long*) data, (long*) data + items);
        if (data != nullptr)
            XFree (data);
        return out;
    }

    /** The height of the title bar the window manager gave the window (_NET_FRAME_EXTENTS' top). */
    long titleBarHeight (Window w) const
    {
        const auto frame = cardinals (w, "_NET_FRAME_EXTENTS");
        return frame.size() == 4 ? frame[2] : 0;
    }

    /** A process's windows on the screen, by their _NET_WM_PID: those the
        window manager manages, or with none, those shown on the root. */
    std::vector<Window> windowsOf (pid_t pid) const
    {
        std::vector<Window> out;
        for (const auto w : withManager ? stacking() : rootChildren())
            if (const auto owner = cardinals (w, "_NET_WM_PID"); owner.size() == 1 && owner[0] == pid && mapped (w))
                out.push_back (w);
        return out;
    }

    /** Returns once the window manager has dealt with all that reached it
        before (its mouse and keyboard events included): it answers a
        request of this connection's, after them. False when it does not. */
    bool settle() const
    {
        const auto root = DefaultRootWindow (display);
        const auto probe = XCreateSimpleWindow (display, root, 0, 0, 1, 1, 0, 0, 0);
        XEvent request {};
        request.xclient.type = ClientMessage;
        request.xclient.window = probe;
        request.xclient.message_type = XInternAtom (display, "_NET_REQUEST_FRAME_EXTENTS", False);
        request.xclient.format = 32;
        XSendEvent (display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
        XSync (display, False);
        const auto until = kestrune::test::waitDeadline();
        bool answered = false;
        while (! (answered = cardinals (probe, "_NET_FRAME_EXTENTS").size() == 4) && kestrune::test::TestClock::now() < until)
            juce::Thread::sleep (5);
        XDestroyWindow (display, probe);
        XSync (display, False);
        return answered;
    }

    /** Asks the window manager to close the window, as a click on its
        close button or `wmctrl -c` does (_NET_CLOSE_WINDOW): it sends the
        window's program WM_DELETE_WINDOW. */
    void close (Window w) const
    {
        XEvent request {};
        request.xclient.type = ClientMessage;
        request.xclient.window = w;
        request.xclient.message_type = XInternAtom (display, "_NET_CLOSE_WINDOW", False);
        request.xclient.format = 32;
        request.xclient.data.l[0] = CurrentTime;
        request.xclient.data.l[1] = 2;   // from a pager or a tool, as wmctrl is
        XSendEvent (display, DefaultRootWindow (display), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
        XSync (display, False);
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
    bool hasStarted() const
    {
        const auto own = windowList (XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False));
        Window focus = 0;
        int revert = 0;
        XGetInputFocus (display, &focus, &revert);
        return ! own.empty() && focus == own.front();
    }

    // A task bar along the bottom of the screen: a dock that keeps the room
    // it takes (_NET_WM_STRUT_PARTIAL) out of the work area, where it asks
    // to be. Shown before the window manager starts, as a session's panel
    // often is.
    void showTaskBar (int height)
    {
        const auto screen = DefaultScreen (display);
        const auto width = DisplayWidth (display, screen), bottom = DisplayHeight (display, screen);
        const auto bar = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, bottom - height, (unsigned) width,
                                              (unsigned) height, 0, 0, 0);
        const Atom dock = XInternAtom (display, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty (display, bar, XInternAtom (display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                         (const unsigned char*) &dock, 1);
        const long strut[12] = { 0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1 };
        XChangeProperty (display, bar, XInternAtom (display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                         (const unsigned char*) strut, 12);
        XSizeHints where {};
        where.flags = USPosition;
        where.x = 0;
        where.y = bottom - height;
        XSetWMNormalHints (display, bar, &where);
        XMapWindow (display, bar);
        XSync (display, False);
    }

    std::vector<Window> rootChildren() const
    {
        std::vector<Window> out;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) != 0 && children != nullptr)
            out.assign (children, children + count);
        if (children != nullptr)
            XFree (children);
        return out;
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

    bool withManager = true, started = false;
    juce::String missing;
    std::string name;
    pid_t xvfb = 0, openbox = 0;
    Display* display = nullptr;
};
} // namespace kestrune::test
