#pragma once

// Asks a program's window to close the way a window manager does when a
// person clicks its close button: a WM_DELETE_WINDOW client message to the
// top-level window of that process with that title (no window manager runs
// under Xvfb to send it).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>
#include <sys/types.h>

namespace kestrune::test
{
// The window protocol's names, as a window manager makes them. JUCE only
// looks them up (it never makes them), once, when it connects: on a display
// where no window manager ever ran, its windows would take no close request.
// Keep one of these from before the program connects until after it closes.
struct WindowManagerAtoms
{
    WindowManagerAtoms()
    {
        if (display == nullptr)
            return;
        for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING" })
            XInternAtom (display, name, False);
        XSync (display, False);
    }

    ~WindowManagerAtoms()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    Display* const display = XOpenDisplay (nullptr);
};

inline bool requestWindowClose (pid_t pid, const std::string& title)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;

    const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", True);
    const Atom protocols = XInternAtom (display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom (display, "WM_DELETE_WINDOW", False);
    bool sent = false;

    Window root = DefaultRootWindow (display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (pidAtom != None && XQueryTree (display, root, &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count && ! sent; ++i)
        {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty (display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) != Success)
                continue;
            const bool ours = data != nullptr && items == 1 && format == 32 && (pid_t) *reinterpret_cast<unsigned long*> (data) == pid;
            if (data != nullptr)
                XFree (data);

            if (! ours)
                continue;
            // JUCE writes the title as UTF8_STRING, which XFetchName does not read.
            unsigned char* name = nullptr;
            if (XGetWindowProperty (display, children[i], XA_WM_NAME, 0, 256, False, AnyPropertyType, &type, &format, &items, &after, &name) != Success)
                continue;
            const bool named = name != nullptr && format == 8 && title == std::string (reinterpret_cast<const char*> (name), items);
            if (name != nullptr)
                XFree (name);
            if (! named)
                continue;

            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = (long) deleteWindow;
            event.xclient.data.l[1] = CurrentTime;
            sent = XSendEvent (display, children[i], False, NoEventMask, &event) != 0;
        }
    }

    if (children != nullptr)
        XFree (children);
    XSync (display, False);
    XCloseDisplay (display);
    return sent;
}
} // namespace kestrune::test
