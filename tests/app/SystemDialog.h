#pragma once

// The system's file dialog as a person meets it: a window of its own dialog
// program (zenity on a GTK desktop), found on the X display by the process
// that shows it and driven with the keyboard through XTest. Used by the
// desktop program's and the plug-in test host's dialog tests.
//
// Keys go to the whole display: a test that types must run alone on it.
// Letters put on unused keys are taken off again when the driver ends: keep
// it until the dialog it typed into has closed.

#include "ProcessTree.h"
#include "../RequiredProgram.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>

namespace kestrune::testing
{
// The file-dialog programs JUCE runs on Linux.
inline bool isDialogProgram (const ProcInfo& p)
{
    return p.cmdline.rfind ("zenity ", 0) == 0 || p.cmdline.rfind ("kdialog ", 0) == 0;
}

// Empty when the dialog program the tests drive is on the PATH; otherwise
// what to install.
inline juce::String missingDialogProgram()
{
    return kestrune::test::missingProgram ("zenity", "zenity");
}

// Dialog processes below root that have not ended (an ended one's command
// line is gone; isStillChildOf finds one that was never reaped).
inline std::vector<pid_t> dialogProcessesBelow (pid_t root)
{
    std::vector<pid_t> out;
    for (const auto& [pid, info] : descendantsOf (root))
        if (isDialogProgram (info))
            out.push_back (pid);
    return out;
}

// The GTK dialog's settings of a user who types file names: the dialog
// starts in the working folder rather than in Recent. Typing "/" there opens
// the location field at once; leaving Recent for it first changes folder in
// the background, and keys typed meanwhile are lost. Returns the environment
// to give the program whose dialogs are driven.
inline juce::StringPairArray typingUserSettings (const juce::File& configHome)
{
    const auto keyfile = configHome.getChildFile ("glib-2.0/settings/keyfile");
    keyfile.getParentDirectory().createDirectory();
    keyfile.replaceWithText ("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
    juce::StringPairArray env;
    env.set ("XDG_CONFIG_HOME", configHome.getFullPathName());
    env.set ("GSETTINGS_BACKEND", "keyfile");
    return env;
}

// True while the process is still the owner's child: running, or ended but
// never reaped (a zombie, whose command line is already gone).
inline bool isStillChildOf (pid_t pid, pid_t owner)
{
    const auto stat = readProcFile (pid, "stat");
    const auto close = stat.rfind (')');
    if (close == std::string::npos)
        return false;
    char state = '?';
    pid_t parent = 0;
    std::istringstream rest (stat.substr (close + 2));
    rest >> state >> parent;
    return parent == owner;
}

// A process's arguments, as it was started.
inline juce::StringArray commandLineOf (pid_t pid)
{
    const auto raw = readProcFile (pid, "cmdline");
    juce::StringArray out;
    for (size_t at = 0; at < raw.size();)
    {
        const auto end = raw.find ('\0', at);
        out.add (juce::String::fromUTF8 (raw.data() + at, (int) ((end == std::string::npos ? raw.size() : end) - at)));
        at = end == std::string::npos ? raw.size() : end + 1;
    }
    return out;
}

struct DialogWindow
{
    Window id = 0;
    pid_t pid = 0;
    juce::String title;
    int x = 0, y = 0, width = 0, height = 0;   // on the screen
};

// A press and release of the first button at a point on the screen.
inline void clickAt (Display* display, int x, int y)
{
    if (display == nullptr)
        return;
    XTestFakeMotionEvent (display, -1, x, y, 0);
    XTestFakeButtonEvent (display, 1, True, 0);
    XTestFakeButtonEvent (display, 1, False, 20);
    XFlush (display);
}

class SystemDialogDriver
{
public:
    SystemDialogDriver() : display (XOpenDisplay (nullptr)) {}

    ~SystemDialogDriver()
    {
        if (display == nullptr)
            return;
        releaseKeys();
        XCloseDisplay (display);
    }

    bool ok() const { return display != nullptr; }

    // The shown window of the process titled `title`; id 0 when there is none.
    DialogWindow windowTitled (pid_t pid, const juce::String& title)
    {
        DialogWindow found;
        for (const auto& w : windowsOf (pid))
            if (w.title == title)
                found = w;
        return found;
    }

    // The window titled `title` of the one dialog process below `owner`; id 0
    // while there is no such window, or no dialog process, or more than one.
    DialogWindow dialogWindowBelow (pid_t owner, const juce::String& title)
    {
        const auto dialogs = dialogProcessesBelow (owner);
        return dialogs.size() == 1 ? windowTitled (dialogs[0], title) : DialogWindow {};
    }

    // Shown top-level windows of the process, in stacking order.
    std::vector<DialogWindow> windowsOf (pid_t pid)
    {
        std::vector<DialogWindow> out;
        if (display == nullptr)
            return out;

        const auto rootWindow = DefaultRootWindow (display);
        const auto pidAtom = XInternAtom (display, "_NET_WM_PID", False);
        const auto children = topLevelWindows();
        for (const auto child : children)
        {
            XWindowAttributes attributes {};
            if (! XGetWindowAttributes (display, child, &attributes) || attributes.map_state != IsViewable)
                continue;
            // Where on the screen: a window manager puts the window in a frame of its own.
            Window ignored = 0;
            XTranslateCoordinates (display, child, rootWindow, 0, 0, &attributes.x, &attributes.y, &ignored);

            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty (display, child, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success
                && data != nullptr && items == 1 && static_cast<pid_t> (*reinterpret_cast<unsigned long*> (data)) == pid)
            {
                DialogWindow w { child, pid, {}, attributes.x, attributes.y, attributes.width, attributes.height };
                XTextProperty name {};
                if (XGetWMName (display, child, &name) && name.value != nullptr)
                {
                    w.title = juce::String::fromUTF8 (reinterpret_cast<const char*> (name.value), static_cast<int> (name.nitems));
                    XFree (name.value);
                }
                out.push_back (w);
            }
            if (data != nullptr)
                XFree (data);
        }
        return out;
    }

    // The top-level windows in stacking order: those the window manager
    // manages where one runs (their frames are the root's children), else
    // the root's children.
    std::vector<Window> topLevelWindows()
    {
        std::vector<Window> windows;
        const auto root = DefaultRootWindow (display);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (const auto managed = XInternAtom (display, "_NET_CLIENT_LIST_STACKING", True);
            managed != None
            && XGetWindowProperty (display, root, managed, 0, 4096, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success
            && data != nullptr && format == 32)
            windows.assign (reinterpret_cast<unsigned long*> (data), reinterpret_cast<unsigned long*> (data) + items);
        if (data != nullptr)
            XFree (data);
        if (! windows.empty())
            return windows;

        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, root, &rootReturn, &parent, &children, &count) && children != nullptr)
        {
            windows.assign (children, children + count);
            XFree (children);
        }
        return windows;
    }

    void click (int x, int y) { clickAt (display, x, y); }

    // The window this one is transient for (WM_TRANSIENT_FOR), or 0.
    Window transientFor (Window window)
    {
        Window owner = 0;
        return display != nullptr && XGetTransientForHint (display, window, &owner) ? owner : 0;
    }

    // A text property of the window in UTF-8 (as _NET_WM_NAME is), or empty.
    juce::String utf8Property (Window window, const char* name)
    {
        juce::String text;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (display != nullptr
            && XGetWindowProperty (display, window, XInternAtom (display, name, False), 0, 4096, False,
                                   XInternAtom (display, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success
            && data != nullptr && format == 8)
            text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (items));
        if (data != nullptr)
            XFree (data);
        return text;
    }

    // The keyboard focus on the window (there is no window manager to give
    // it), then the text typed as key presses. Letters the keyboard map lacks
    // are put on unused keys first, all before the first press: the dialog
    // reads the map once it notices a change, and must find every letter there.
    void type (Window window, const juce::String& text)
    {
        focus (window);
        for (auto c : text)
            keyFor (symbolOf (c));
        XSync (display, False);
        for (auto c : text)
            tap (symbolOf (c));
        XSync (display, False);
    }

    void press (Window window, KeySym key)
    {
        focus (window);
        tap (key);
        XSync (display, False);
    }

    // The keyboard focus on the window, as a window manager gives it.
    void focus (Window window)
    {
        XRaiseWindow (display, window);
        XSetInputFocus (display, window, RevertToPointerRoot, CurrentTime);
        XSync (display, False);
    }

private:
    struct Key { KeyCode code = 0; bool shift = false; };

    static KeySym symbolOf (juce::juce_wchar c)
    {
        // Latin-1 keysyms equal their code points; the rest are Unicode keysyms.
        return c < 0x100 ? static_cast<KeySym> (c) : static_cast<KeySym> (0x01000000 | c);
    }

    Key keyFor (KeySym sym)
    {
        if (const auto known = keys.find (sym); known != keys.end())
            return known->second;
        return keys[sym] = findOrBorrowKey (sym);
    }

    Key findOrBorrowKey (KeySym sym)
    {
        if (const auto code = XKeysymToKeycode (display, sym); code != 0)
        {
            if (XkbKeycodeToKeysym (display, code, 0, 0) == sym)
                return { code, false };
            if (XkbKeycodeToKeysym (display, code, 0, 1) == sym)
                return { code, true };
        }

        int low = 0, high = 0, perKey = 0;
        XDisplayKeycodes (display, &low, &high);
        auto* map = XGetKeyboardMapping (display, static_cast<KeyCode> (low), high - low + 1, &perKey);
        int spare = 0;
        for (int code = high; code >= low && spare == 0; --code)
        {
            bool empty = std::find (borrowed.begin(), borrowed.end(), code) == borrowed.end();
            for (int i = 0; i < perKey; ++i)
                empty = empty && map[(code - low) * perKey + i] == NoSymbol;
            spare = empty ? code : 0;
        }
        XFree (map);
        if (spare == 0)
            return {};

        KeySym both[2] = { sym, sym };
        XChangeKeyboardMapping (display, spare, 2, both, 1);
        borrowed.push_back (spare);
        return { static_cast<KeyCode> (spare), false };
    }

    void tap (KeySym sym)
    {
        const auto key = keyFor (sym);
        const auto shift = XKeysymToKeycode (display, XK_Shift_L);
        if (key.shift)
            XTestFakeKeyEvent (display, shift, True, CurrentTime);
        XTestFakeKeyEvent (display, key.code, True, CurrentTime);
        XTestFakeKeyEvent (display, key.code, False, CurrentTime);
        if (key.shift)
            XTestFakeKeyEvent (display, shift, False, CurrentTime);
    }

    // Gives the borrowed keys back their empty map.
    void releaseKeys()
    {
        for (auto code : borrowed)
        {
            KeySym none[2] = { NoSymbol, NoSymbol };
            XChangeKeyboardMapping (display, code, 2, none, 1);
        }
        borrowed.clear();
        keys.clear();
        XSync (display, False);
    }

    Display* display = nullptr;
    std::map<KeySym, Key> keys;
    std::vector<int> borrowed;
};
} // namespace kestrune::testing
