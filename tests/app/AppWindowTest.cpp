// Kestrune Master's window on a person's desktop (openbox on a screen of the
// test's own): the window manager is told the smallest size at which the page
// fits, and however the window is asked to be smaller (another program's
// request, a person dragging its corner), it stays at that size with its page
// fitting, inside the screen's work area. With no window manager a request
// for less is carried out before the program hears of it: the window then
// comes back to its smallest.

#include "AppSandbox.h"
#include "../DesktopSettings.h"
#include "../ScreenGrab.h"
#include "../WindowManagerDisplay.h"

#include <X11/extensions/XTest.h>

#include <regex>

using namespace kestrune::testing;
using kestrune::test::WindowManagerDisplay;

namespace
{
struct FitLine
{
    juce::String line;
    int width = 0, height = 0, overflow = -1;
};

// The page's fit lines in the program's log, in order.
std::vector<FitLine> fitLines (const juce::File& log)
{
    static const std::regex fit (R"(\[js\] fit: \S+ (\d+)x(\d+) .*overflow=(\d+))");
    std::vector<FitLine> out;
    for (const auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
    {
        std::smatch m;
        const auto text = line.toStdString();
        if (std::regex_search (text, m, fit))
            out.push_back ({ line, std::stoi (m[1]), std::stoi (m[2]), std::stoi (m[3]) });
    }
    return out;
}

// Where the window is on the screen: its inside, and with the frame the
// window manager put around it.
struct Placement
{
    juce::Rectangle<int> inside, outside;
};

Placement placementOf (const WindowManagerDisplay& display, Window w)
{
    XWindowAttributes a {};
    Window child = 0;
    int x = 0, y = 0;
    if (XGetWindowAttributes (display.x(), w, &a) == 0
        || XTranslateCoordinates (display.x(), w, DefaultRootWindow (display.x()), 0, 0, &x, &y, &child) == 0)
        return {};
    const juce::Rectangle<int> inside (x, y, a.width, a.height);
    const auto frame = display.cardinals (w, "_NET_FRAME_EXTENTS");   // left, right, top, bottom
    if (frame.size() != 4)
        return { inside, inside };
    return { inside, juce::Rectangle<int>::leftTopRightBottom (x - (int) frame[0], y - (int) frame[2],
                                                               inside.getRight() + (int) frame[1], inside.getBottom() + (int) frame[3]) };
}

juce::Rectangle<int> workArea (const WindowManagerDisplay& display)
{
    const auto area = display.cardinals (DefaultRootWindow (display.x()), "_NET_WORKAREA");
    if (area.size() >= 4)
        return { (int) area[0], (int) area[1], (int) area[2], (int) area[3] };
    const auto screen = DefaultScreen (display.x());
    return { DisplayWidth (display.x(), screen), DisplayHeight (display.x(), screen) };
}

// A person's drag of the window's bottom-right corner towards `to` with the
// first mouse button, held until the window has followed (as a person watches
// it do), where the window may not be made smaller than `smallest`. False
// when it never gets there.
bool dragCorner (const WindowManagerDisplay& display, Window w, juce::Point<int> to, juce::Point<int> smallest)
{
    auto* x = display.x();
    const auto start = placementOf (display, w);
    const auto from = start.outside.getBottomRight() - juce::Point<int> (2, 2);
    // Over the corner before the press, as a hand is: a press that reaches
    // openbox before the pointer's arrival there starts no drag.
    XTestFakeMotionEvent (x, -1, from.x, from.y, CurrentTime);
    auto dragging = display.settle();
    XTestFakeButtonEvent (x, 1, True, CurrentTime);
    // The first move makes the press a drag and moves nothing; openbox takes
    // the moves waiting for it as one, so the next comes once it has.
    XTestFakeMotionEvent (x, -1, from.x - 8, from.y - 8, CurrentTime);
    dragging = dragging && display.settle();
    XTestFakeMotionEvent (x, -1, to.x, to.y, CurrentTime);
    XSync (x, False);
    const juce::Point<int> expected (std::max (smallest.x, start.inside.getWidth() + to.x - from.x),
                                     std::max (smallest.y, start.inside.getHeight() + to.y - from.y));
    const auto followed = dragging && Sandbox::waitFor ([&] {
        const auto now = placementOf (display, w).inside;
        return now.getWidth() == expected.x && now.getHeight() == expected.y;
    }, whileTheTestMayRun());
    XTestFakeButtonEvent (x, 1, False, CurrentTime);
    XSync (x, False);
    return followed;
}

struct Desktop
{
    const char* name;
    const char* screen;
    bool windowManager;
    int taskBar;                     // its height at the bottom of the screen, 0 for none
    int width, height;               // the window as it opens
    int minWidth, minHeight;         // its smallest, the smallest at which its page fits
};

void tryToShrink (const Desktop& desktop)
{
    WindowManagerDisplay display (desktop.screen, desktop.windowManager, desktop.taskBar);
    ASSERT_EQ (display.error(), "");
    auto* x = display.x();
    if (desktop.taskBar > 0)
        ASSERT_TRUE (Sandbox::waitFor ([&] { return workArea (display).getBottom() == DisplayHeight (x, DefaultScreen (x)) - desktop.taskBar; },
                                       whileTheTestMayRun())) << "the task bar took no room: " << workArea (display).toString();
    const auto area = workArea (display);

    Sandbox box;
    auto app = box.start();
    ASSERT_TRUE (box.logHas ("[js] fit: ", whileTheTestMayRun())) << box.log().loadFileAsString();
    Window window = 0;
    ASSERT_TRUE (Sandbox::waitFor ([&] {
        const auto windows = display.windowsOf (app->pid);
        window = windows.empty() ? 0 : windows.front();
        return window != 0;
    }, whileTheTestMayRun())) << "no window of the program";

    const auto opened = placementOf (display, window);
    EXPECT_EQ (opened.inside.getWidth(), desktop.width) << box.log().loadFileAsString();
    EXPECT_EQ (opened.inside.getHeight(), desktop.height);
    EXPECT_TRUE (area.contains (opened.outside)) << opened.outside.toString() << " is not inside the work area " << area.toString();

    // What the window manager is told (ICCCM size hints).
    XSizeHints hints {};
    long supplied = 0;
    ASSERT_NE (XGetWMNormalHints (x, window, &hints, &supplied), 0) << "no WM_NORMAL_HINTS";
    EXPECT_TRUE ((hints.flags & PMinSize) != 0) << "no minimum size";
    EXPECT_EQ (hints.min_width, desktop.minWidth);
    EXPECT_EQ (hints.min_height, desktop.minHeight);

    const juce::Point<int> smallest (desktop.minWidth, desktop.minHeight);
    struct Attempt
    {
        const char* name;
        bool needsWindowManager;
        std::function<bool()> make;
    };
    const Attempt attempts[] = {
        { "another program asks for 300x200", false, [&] { XResizeWindow (x, window, 300, 200); XSync (x, False); return true; } },
        { "a person drags the bottom-right corner up and to the left", true, [&] {
            return dragCorner (display, window, placementOf (display, window).outside.getTopLeft() + juce::Point<int> (120, 120), smallest);
        } },
    };
    for (const auto& attempt : attempts)
    {
        if (attempt.needsWindowManager && ! desktop.windowManager)
            continue;
        SCOPED_TRACE (attempt.name);

        // From a little above its smallest, so that it shows as a change of size.
        const auto bigger = smallest + juce::Point<int> (16, 16);
        XResizeWindow (x, window, (unsigned) bigger.x, (unsigned) bigger.y);
        XSync (x, False);
        const auto biggerLine = "[js] fit: upload " + juce::String (bigger.x) + "x" + juce::String (bigger.y) + " ";
        ASSERT_TRUE (Sandbox::waitFor ([&] { const auto fits = fitLines (box.log()); return ! fits.empty() && fits.back().line.contains (biggerLine); },
                                       whileTheTestMayRun())) << "never " << biggerLine << "\n" << box.log().loadFileAsString();

        const auto before = fitLines (box.log()).size();
        EXPECT_TRUE (attempt.make()) << "the window did not follow; it is at " << placementOf (display, window).inside.toString();

        // The page's fits since: the last at the smallest, fitting; under a
        // window manager, none below it on the way.
        const auto since = [&] {
            const auto all = fitLines (box.log());
            return std::vector<FitLine> (all.begin() + (long) std::min (before, all.size()), all.end());
        };
        const auto tooSmall = [&] (const FitLine& f) { return f.width < desktop.minWidth || f.height < desktop.minHeight; };
        const auto atSmallest = [&] (const FitLine& f) { return f.width == desktop.minWidth && f.height == desktop.minHeight; };
        Sandbox::waitFor ([&] {
            const auto fits = since();
            return (desktop.windowManager && std::any_of (fits.begin(), fits.end(), tooSmall))
                || (! fits.empty() && atSmallest (fits.back()));
        }, whileTheTestMayRun());
        const auto fits = since();
        juce::StringArray seen;
        for (const auto& f : fits)
            seen.add (f.line);
        ASSERT_FALSE (fits.empty()) << "the page was never fitted again";
        if (desktop.windowManager)
            EXPECT_TRUE (std::none_of (fits.begin(), fits.end(), tooSmall)) << "smaller than its smallest:\n" << seen.joinIntoString ("\n");
        EXPECT_TRUE (atSmallest (fits.back())) << seen.joinIntoString ("\n");
        EXPECT_EQ (fits.back().overflow, 0) << seen.joinIntoString ("\n");

        const auto now = placementOf (display, window);
        EXPECT_EQ (now.inside.getWidth(), desktop.minWidth);
        EXPECT_EQ (now.inside.getHeight(), desktop.minHeight);
        EXPECT_TRUE (area.contains (now.outside)) << now.outside.toString() << " is not inside the work area " << area.toString();
    }
    EXPECT_TRUE (kestrune::test::screenshot ("window-at-its-smallest-" + juce::String (desktop.name).replaceCharacter (' ', '-')));

    // Ended before its display goes.
    ::kill (app->pid, SIGTERM);
    ASSERT_TRUE (app->waitForExit (whileTheTestMayRun())) << "the program did not quit";
    EXPECT_TRUE (box.mark.leftAt (whileTheTestMayRun()).empty());
}
} // namespace

TEST (AppWindow, IsNeverLeftSmallerThanItsPageNeedsNorOutsideTheWorkArea)
{
    const Desktop desktops[] = {
        { "1920x1080", "1920x1080x24", true, 0, 1440, 900, 1240, 760 },
        // The screen less the margins: the window opens at its smallest.
        { "1024x768 with a 40 px task bar", "1024x768x24", true, 40, 984, 676, 984, 676 },
        { "1920x1080 with no window manager", "1920x1080x24", false, 0, 1440, 900, 1240, 760 },
    };
    for (const auto& desktop : desktops)
    {
        SCOPED_TRACE (desktop.name);
        tryToShrink (desktop);
    }
}

// At a desktop scale of 2 the program looks as at 1 with twice the pixels,
// whichever of the desktop's settings gives the scale: its window is twice
// as large in the display's pixels, it may be made no smaller than twice its
// smallest, and its page is fitted at the window's size over 2, whole. The
// browser view once took its scale from GTK and the program from JUCE, each
// its own way: the page was drawn at 720x450 CSS pixels in a 2880x1800 window
// (GTK at 2, zoomed again by 192 dpi), or at 2880x1800 (GTK at 1).
TEST (AppWindow, AtADesktopScaleOf2LooksAsAt1WithTwiceThePixels)
{
    struct Case
    {
        const char* name;
        juce::StringArray xsettings;   // none: no settings daemon
        juce::String userSettings;     // GSettings' keyfile
        juce::StringPairArray env;
    };
    juce::StringPairArray gdkScale;
    gdkScale.set ("GDK_SCALE", "2");
    const Case cases[] = {
        { "XSETTINGS at 2 and 192 dpi", kestrune::test::DesktopSettings::gnomeAtScale2 (false), {}, {} },
        { "GNOME's scaling-factor 2", {}, "[org/gnome/desktop/interface]\nscaling-factor=uint32 2", {} },
        { "GDK_SCALE=2", {}, {}, gdkScale },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WindowManagerDisplay display ("3840x2160x24");
        ASSERT_EQ (display.error(), "");
        std::unique_ptr<kestrune::test::DesktopSettings> settings;
        if (! c.xsettings.isEmpty())
        {
            settings = std::make_unique<kestrune::test::DesktopSettings> (c.xsettings);
            ASSERT_EQ (settings->error(), "");
        }

        Sandbox box;
        box.userSettings = c.userSettings;
        box.extraEnv = c.env;
        auto app = box.start();
        Window window = 0;
        ASSERT_TRUE (Sandbox::waitFor ([&] {
            const auto windows = display.windowsOf (app->pid);
            window = windows.empty() ? 0 : windows.front();
            return window != 0;
        }, whileTheTestMayRun())) << "no window of the program";
        // Fitted at last at the window's size over 2 (a first fit may come
        // before the view has its size).
        const auto fitted = [&] {
            const auto fits = fitLines (box.log());
            return ! fits.empty() && fits.back().width == 1440 && fits.back().height == 900;
        };
        Sandbox::waitFor (fitted, whileTheTestMayRun());
        const auto fits = fitLines (box.log());
        ASSERT_FALSE (fits.empty()) << box.log().loadFileAsString();
        EXPECT_TRUE (fitted()) << fits.back().line;
        EXPECT_EQ (fits.back().overflow, 0) << fits.back().line;

        const auto opened = placementOf (display, window);
        EXPECT_EQ (opened.inside.getWidth(), 2880);
        EXPECT_EQ (opened.inside.getHeight(), 1800);
        XSizeHints hints {};
        long supplied = 0;
        ASSERT_NE (XGetWMNormalHints (display.x(), window, &hints, &supplied), 0) << "no WM_NORMAL_HINTS";
        EXPECT_EQ (hints.min_width, 2480);
        EXPECT_EQ (hints.min_height, 1520);

        ::kill (app->pid, SIGTERM);
        ASSERT_TRUE (app->waitForExit (whileTheTestMayRun())) << "the program did not quit";
        EXPECT_TRUE (box.mark.leftAt (whileTheTestMayRun()).empty());
    }
}
