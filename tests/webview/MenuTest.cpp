// The browser view's own menu and history, in the real WebKitGTK view, driven
// through XTest as a person's mouse and keys would: the menu offers no
// navigation (a text field keeps its editing menu) and no gesture leaves the
// page.
//
// A menu is an override-redirect window mapped on the root; the test watches
// the root for it instead of waiting a while. Events reach the view in order,
// so once the menu of a later right click shows, everything sent before it has
// been handled.

#include "../WebViewTestMain.h"
#include "../host/HostTestSupport.h"
#include "../TestLimit.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace
{
using kestrune::test::pumpUntil;

// A field near the top left; the rest is the page's background. Each load
// asks "loaded" once. Each right click is reported as "contextmenu" once the
// page has handled it, which includes asking the view for its menu. The
// hidden frame is sent to a probe address after a history move the page
// makes itself: the view asks about the probe only once the move before it
// has been decided.
const char* const pageText = R"(<!doctype html><html><body style="margin:0;background:#223;height:100vh">
<input id="field" value="some text" style="position:absolute;left:10px;top:10px;width:160px;height:24px">
<iframe id="probe" style="display:none"></iframe>
<script>
var backend = window.__JUCE__.backend;
var next = 1;
function call(name) {
  backend.emitEvent('__juce__invoke', { name: name, params: Array.prototype.slice.call(arguments, 1), resultId: next++ });
}
call('loaded');
document.addEventListener('contextmenu', function () { setTimeout(function () { call('contextmenu'); }, 0); });
</script></body></html>)";

class MenuView final : public juce::WebBrowserComponent
{
public:
    MenuView() : juce::WebBrowserComponent (options (*this)) {}

    // Every navigation the view asks about; a probe's is refused.
    bool pageAboutToLoad (const juce::String& url) override
    {
        loads.add (url);
        return ! url.contains ("/probe-");
    }

    juce::StringArray loads;
    int pagesLoaded = 0;
    int menusAsked = 0;

private:
    static Options options (MenuView& view)
    {
        return Options()
            .withNativeIntegrationEnabled()
            .withResourceProvider ([] (const juce::String& path) -> std::optional<Resource> {
                if (path.trimCharactersAtStart ("/") != "page")
                    return std::nullopt;
                const juce::String text (pageText);
                return Resource { std::vector<std::byte> ((const std::byte*) text.toRawUTF8(),
                                                          (const std::byte*) text.toRawUTF8() + text.getNumBytesAsUTF8()),
                                  "text/html" };
            })
            .withNativeFunction ("loaded", [&view] (const juce::Array<juce::var>&, NativeFunctionCompletion done) {
                ++view.pagesLoaded;
                done (juce::var());
            })
            .withNativeFunction ("contextmenu", [&view] (const juce::Array<juce::var>&, NativeFunctionCompletion done) {
                ++view.menusAsked;
                done (juce::var());
            });
    }
};

// The X side: fake input, and the menus (override-redirect windows) that map.
struct Screen
{
    Screen()
    {
        XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
        XSync (display, False);
    }
    ~Screen() { XCloseDisplay (display); }

    void button (int x, int y, unsigned int which)
    {
        XTestFakeMotionEvent (display, -1, x, y, 0);
        XTestFakeButtonEvent (display, which, True, 0);
        XTestFakeButtonEvent (display, which, False, 0);
        XFlush (display);
    }

    void key (KeySym sym, KeySym modifier = NoSymbol)
    {
        const auto mod = modifier != NoSymbol ? XKeysymToKeycode (display, modifier) : 0;
        const auto code = XKeysymToKeycode (display, sym);
        if (mod != 0)
            XTestFakeKeyEvent (display, mod, True, 0);
        XTestFakeKeyEvent (display, code, True, 0);
        XTestFakeKeyEvent (display, code, False, 0);
        if (mod != 0)
            XTestFakeKeyEvent (display, mod, False, 0);
        XFlush (display);
    }

    // Menus mapped since the last call, with where they showed, on the screen.
    juce::Array<juce::Rectangle<int>> menusMapped()
    {
        juce::Array<juce::Rectangle<int>> out;
        while (XPending (display) > 0)
        {
            XEvent e;
            XNextEvent (display, &e);
            if (e.type == MapNotify && e.xmap.override_redirect)
            {
                XWindowAttributes a;
                // GTK and JUCE map small windows of their own off the screen.
                if (XGetWindowAttributes (display, e.xmap.window, &a) && a.x >= 0 && a.y >= 0 && a.width > 20 && a.height > 20)
                    out.add ({ a.x, a.y, a.width, a.height });
            }
        }
        return out;
    }

    // The first menu that maps from now on (none by the end of the wait: nullopt);
    // Escape closes it again.
    std::optional<juce::Rectangle<int>> nextMenu()
    {
        juce::Array<juce::Rectangle<int>> seen;
        pumpUntil ([&] { seen.addArray (menusMapped()); return ! seen.isEmpty(); });
        if (seen.isEmpty())
            return std::nullopt;
        key (XK_Escape);
        return seen.getFirst();
    }

    Display* display = XOpenDisplay (nullptr);
};

struct ShownMenuView
{
    ShownMenuView()
    {
        window.setContentNonOwned (&view, false);
        window.setUsingNativeTitleBar (true);
        window.centreWithSize (480, 320);
        window.setVisible (true);
        view.setSize (480, 320);
        view.goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "page");
    }
    ~ShownMenuView() { window.clearContentComponent(); }

    juce::Point<int> onScreen (int x, int y) const { return view.localPointToGlobal (juce::Point<int> { x, y }); }

    // A right click, once the page has handled it and asked for the view's menu.
    bool rightClick (Screen& screen, juce::Point<int> at)
    {
        const auto before = view.menusAsked;
        screen.button (at.x, at.y, 3);
        return pumpUntil ([&] { return view.menusAsked > before; });
    }

    // A round trip through the helper: whatever it sent before has arrived.
    bool roundTrip()
    {
        auto answered = std::make_shared<bool> (false);
        view.evaluateJavascript ("1", [answered] (juce::WebBrowserComponent::EvaluationResult) { *answered = true; });
        return pumpUntil ([answered] { return *answered; });
    }

    MenuView view;
    juce::DocumentWindow window { "menu test", juce::Colours::black, 0 };
};

// A menu opens with its top left corner at the pointer.
bool near (juce::Rectangle<int> menu, juce::Point<int> click)
{
    return menu.getTopLeft().getDistanceFrom (click) < 24;
}

class WebViewMenu : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE (screen.display, nullptr) << "needs an X display";
        ASSERT_TRUE (pumpUntil ([this] { return shown.view.pagesLoaded == 1; })) << "the page did not load";
        loadsAtStart = shown.view.loads.size();
    }

    juce::ScopedJuceInitialiser_GUI gui;
    Screen screen;
    ShownMenuView shown;
    int loadsAtStart = 0;
};

// A right click on the background shows nothing (its menu held only Back,
// Forward, Stop and Reload); the one on the text field that follows shows the
// field's menu, so the first menu to map is the field's. (Had the background
// shown one, the second click would only have closed it.)
TEST_F (WebViewMenu, TheBackgroundOffersNoNavigationAndATextFieldKeepsItsEditingMenu)
{
    const auto background = shown.onScreen (300, 200);
    const auto field = shown.onScreen (60, 22);

    screen.menusMapped();
    ASSERT_TRUE (shown.rightClick (screen, background));
    ASSERT_TRUE (shown.rightClick (screen, field));
    const auto menu = screen.nextMenu();
    ASSERT_TRUE (menu.has_value()) << "no menu showed for the text field";
    EXPECT_TRUE (near (*menu, field)) << "the first menu showed at " << menu->toString() << ", not at the field";
    EXPECT_FALSE (near (*menu, background)) << "the background offered a menu";

}

// The mouse's back and forward buttons and the keys that move in the history
// or load the page again leave the page where it is.
TEST_F (WebViewMenu, HistoryGesturesLeaveThePageWhereItIs)
{
    const auto background = shown.onScreen (300, 200);
    const auto field = shown.onScreen (60, 22);
    screen.button (background.x, background.y, 1); // the page, not the field, has the keys

    screen.button (background.x, background.y, 8);
    screen.button (background.x, background.y, 9);
    screen.key (XK_Left, XK_Alt_L);
    screen.key (XK_Right, XK_Alt_L);
    screen.key (XK_BackSpace);
    screen.key (XK_F5);
    screen.key (XK_r, XK_Control_L);

    // Handled in order: once the field's menu shows, the gestures were seen.
    screen.menusMapped();
    ASSERT_TRUE (shown.rightClick (screen, field));
    ASSERT_TRUE (screen.nextMenu().has_value());
    ASSERT_TRUE (shown.roundTrip());

    juce::StringArray after;
    for (int i = loadsAtStart; i < shown.view.loads.size(); ++i)
        after.add (shown.view.loads[i]);
    EXPECT_TRUE (after.isEmpty()) << "the view navigated to: " << after.joinIntoString (", ");
    EXPECT_EQ (shown.view.pagesLoaded, 1) << "the page was loaded again";
}
// The owner's Back, Forward and Reload each let through the one move they
// make, and only a move that can happen: a Forward with nothing ahead goes
// nowhere, and must leave the page's own next Reload or Back refused, as is
// the one after an owner's Reload that has happened.
TEST_F (WebViewMenu, AnOwnersMoveLetsThroughOnlyItselfAndNoneWhenItCannotHappen)
{
    auto& view = shown.view;
    struct Case { const char* what; std::function<void()> ownerMove; int pagesAfterIt; const char* pageMove; };
    const Case cases[] = {
        { "Forward with nothing ahead, then the page reloads", [&] { view.goForward(); }, 1, "location.reload()" },
        { "Forward with nothing ahead, then the page goes back", [&] { view.goForward(); }, 1, "history.back()" },
        { "the owner's Reload, then the page reloads", [&] { view.refresh(); }, 2, "location.reload()" },
    };

    int probes = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.ownerMove();
        // Commands reach the helper in order: after this answer, the move has been made.
        ASSERT_TRUE (shown.roundTrip());
        ASSERT_TRUE (pumpUntil ([&] { return view.pagesLoaded == c.pagesAfterIt; })) << view.pagesLoaded;
        ASSERT_TRUE (shown.roundTrip());

        const auto probe = juce::WebBrowserComponent::getResourceProviderRoot() + "probe-" + juce::String (++probes);
        const auto asked = view.loads.size();
        view.evaluateJavascript (juce::String (c.pageMove) + "; document.getElementById('probe').src = '" + probe + "';");
        ASSERT_TRUE (pumpUntil ([&] { return view.loads.contains (probe); })) << "the probe never came";

        juce::StringArray before;
        for (int i = asked; i < view.loads.indexOf (probe); ++i)
            before.add (view.loads[i]);
        EXPECT_TRUE (before.isEmpty()) << "the page's own move went ahead: " << before.joinIntoString (", ");
        ASSERT_TRUE (shown.roundTrip());
        EXPECT_EQ (view.pagesLoaded, c.pagesAfterIt) << "the page was loaded again";
    }
}
} // namespace

int main (int argc, char** argv)
{
    return kestrune::test::runWebViewTests (argc, argv);
}
