// The plug-in's JUCE walks window trees through windows of other programs: the
// window that has the input focus (a dialog just cancelled, the host's), the
// host's windows above the editor, a window manager's frames. Their program
// may destroy them at any moment. In a plug-in, an X error on JUCE's
// connection reaches the host's handler, and a GTK host ends on any error; a
// window gone meanwhile must read as no parent and no top level, quietly.

#include <gtest/gtest.h>

// X11 after gtest: its macros (None, Bool) clash with gtest names.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <vector>

namespace
{
// Every error that reaches the program's X error handler, as a host sees it.
std::vector<XErrorEvent> errorsSeen;

int recordXError (Display*, XErrorEvent* e)
{
    errorsSeen.push_back (*e);
    return 0;
}

juce::String describe (const std::vector<XErrorEvent>& errors)
{
    juce::String s;

    for (const auto& e : errors)
        s << "error_code " << (int) e.error_code << " request_code " << (int) e.request_code
          << " resource 0x" << juce::String::toHexString ((juce::int64) e.resourceid) << "; ";

    return s;
}

// Another program: its own connection, and windows only it destroys. The
// connection stays open until the end, so that no later client can be given
// the ids of its windows.
struct OtherClient
{
    OtherClient()  : display (XOpenDisplay (nullptr)) {}
    ~OtherClient() { if (display != nullptr) XCloseDisplay (display); }

    ::Window makeWindow (::Window parent)
    {
        const auto w = XCreateSimpleWindow (display, parent, 0, 0, 20, 20, 0, 0, 0);
        XSync (display, False);
        return w;
    }

    void destroy (::Window w)
    {
        XDestroyWindow (display, w);
        XSync (display, False);
    }

    Display* display;
};

class ForeignWindows : public ::testing::Test
{
protected:
    ForeignWindows()
    {
        editor.setBounds (0, 0, 200, 120);
        editor.addToDesktop (0);
        peerWindow = (::Window) editor.getPeer()->getNativeHandle();

        // What JUCE's window has cost so far (a bare Xvfb lacks atoms JUCE
        // asks for) is not what is tested here.
        XSync (xws().getDisplay(), False);
        errorsSeen.clear();
        previousHandler = XSetErrorHandler (recordXError);
    }

    ~ForeignWindows() override
    {
        XSetErrorHandler (previousHandler);
    }

    static juce::XWindowSystem& xws() { return *juce::XWindowSystem::getInstance(); }

    juce::Component editor;
    ::Window peerWindow = 0;
    OtherClient other;
    XErrorHandler previousHandler = nullptr;
};

TEST_F (ForeignWindows, AWindowOfAnotherProgramGoneReadsAsNoParentAndMakesNoError)
{
    ASSERT_NE (other.display, nullptr);

    // An embedded client's window inside the editor, and a window of its own.
    const auto inside = other.makeWindow (peerWindow);
    const auto outside = other.makeWindow (DefaultRootWindow (other.display));

    EXPECT_TRUE (xws().isParentWindowOf (peerWindow, inside));
    EXPECT_FALSE (xws().isParentWindowOf (peerWindow, outside));
    EXPECT_TRUE (errorsSeen.empty()) << describe (errorsSeen);

    other.destroy (inside);
    other.destroy (outside);

    for (const auto gone : { inside, outside })
    {
        EXPECT_FALSE (xws().isParentWindowOf (peerWindow, gone));
        EXPECT_FALSE (xws().isParentWindowOf (gone, peerWindow));
    }

    EXPECT_TRUE (errorsSeen.empty()) << describe (errorsSeen);
}

TEST_F (ForeignWindows, PuttingAWindowBehindOneGoneMakesNoError)
{
    ASSERT_NE (other.display, nullptr);

    // The top level of a window gone is none: there is nothing to restack.
    const auto gone = other.makeWindow (DefaultRootWindow (other.display));
    other.destroy (gone);

    xws().toBehind (peerWindow, gone);
    xws().toBehind (gone, peerWindow);
    XSync (xws().getDisplay(), False);

    EXPECT_TRUE (errorsSeen.empty()) << describe (errorsSeen);
}
} // namespace
