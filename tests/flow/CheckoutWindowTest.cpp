// The checkout window under Xvfb: its layout, its one outcome, posted calls
// that outlive it, and the stand-in's hosted payment page driven to "Pay".

#include "app/CheckoutWindow.h"

#include "FlowFixture.h"
#include "../app/ProcessTree.h"
#include "../OpenerOnPath.h"
#include "../PostedCalls.h"

#include "shared/WebHelperChild.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>


using namespace kestrune;
using namespace kestrune::flowtest;
using master::CheckoutWindow;
using S = master::MasterSession;

namespace
{
int ignoreXError (Display*, XErrorEvent*) { return 0; }

CheckoutWindow::Content& contentOf (CheckoutWindow& w)
{
    return *dynamic_cast<CheckoutWindow::Content*> (w.getContentComponent());
}

/** What the page host does with the window: open it while the session wants
    it, hand each outcome to the session, delete the window later. */
struct HostStandIn
{
    explicit HostStandIn (S& s) : session (s) {}

    bool wantsWindow() const
    {
        return session.state == S::checkout && session.payment.checkoutUrl.isNotEmpty() && ! session.payment.inBrowser;
    }

    void sync()
    {
        if (holdWindows)
            return;

        if (wantsWindow() && window == nullptr)
            window = std::make_unique<CheckoutWindow> (
                session.payment.checkoutUrl, session.api.getSiteBase(),
                [this] (bool ok, const juce::String& id) { ++returned; session.checkoutReturned (ok, id); closeSoon(); },
                [this] { ++closed; session.checkoutClosed(); closeSoon(); },
                [this] { ++openedInBrowser; session.setCheckoutInBrowser(); closeSoon(); });
        else if (! wantsWindow() && window != nullptr)
            closeSoon();
    }

    void closeSoon()
    {
        std::weak_ptr<bool> weak = alive;
        juce::MessageManager::callAsync ([this, weak]
        {
            if (auto a = weak.lock(); a != nullptr && *a && ! wantsWindow())
                window.reset();
        });
    }

    S& session;
    std::unique_ptr<CheckoutWindow> window;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    int returned = 0, closed = 0, openedInBrowser = 0;
    bool holdWindows = false;   // a test arms the payment page before the window opens
};

} // namespace

TEST_F (FlowTest, CheckoutWindowLayoutFollowsItsWidth)
{
    CheckoutWindow window ("about:blank", service->base, {}, {}, {});
    auto& content = contentOf (window);

    content.setSize (560, 780);
    EXPECT_EQ (content.openInBrowser.getBounds(), juce::Rectangle<int> (354, 10, 190, 28));
    EXPECT_EQ (content.title.getBounds(), juce::Rectangle<int> (16, 10, 140, 28));
    EXPECT_EQ (content.note.getBounds(), juce::Rectangle<int> (156, 10, 198, 28));
    EXPECT_EQ (content.browser->getBounds(), juce::Rectangle<int> (0, 48, 560, 732));

    content.setSize (480, 560);
    EXPECT_EQ (content.openInBrowser.getBounds(), juce::Rectangle<int> (274, 10, 190, 28));
    EXPECT_EQ (content.note.getWidth(), 118);
    EXPECT_EQ (content.browser->getBounds(), juce::Rectangle<int> (0, 48, 480, 512));
    EXPECT_EQ (window.getName(), juce::String::fromUTF8 ("Kestrune Master \xc2\xb7 Checkout"));

    // Task bars and window lists read the title, in UTF-8, from _NET_WM_NAME
    // (read once the program's requests have reached the server).
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    const auto netWmName = [&] {
        juce::String text;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, (Window) window.getWindowHandle(), XInternAtom (display, "_NET_WM_NAME", False), 0, 256,
                                False, XInternAtom (display, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success
            && data != nullptr && format == 8)
            text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) items);
        if (data != nullptr)
            XFree (data);
        return text;
    };
    test::waitUntil ([&] { return netWmName() == window.getName(); });
    EXPECT_EQ (netWmName(), window.getName());
    XCloseDisplay (display);
}

TEST_F (FlowTest, CheckoutWindowReportsOneOutcomeAndOutlivesNothing)
{
    // A stand-in opener on PATH records what the button opens.
    test::OpenerOnPath path;
    ASSERT_TRUE (path.recordAddresses());

    int returned = 0, closed = 0, opened = 0;
    const auto url = service->base + "/pay/cs_test_unknown";
    auto window = std::make_unique<CheckoutWindow> (url, service->base,
                                                    [&] (bool, const juce::String&) { ++returned; },
                                                    [&] { ++closed; }, [&] { ++opened; });

    contentOf (*window).openInBrowser.triggerClick();
    test::pumpUntil ([&] { return opened > 0; });
    window->closeButtonPressed();
    window->closeButtonPressed();
    // The second click is posted like the first; once it has run, any second
    // opener it started has been counted and is running or done.
    contentOf (*window).openInBrowser.triggerClick();
    ASSERT_TRUE (test::pumpUntil (test::postedCallsDone()));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! path.running(); }));
    EXPECT_EQ (opened, 1);
    EXPECT_EQ (closed, 0);
    EXPECT_EQ (path.opened(), juce::StringArray (url));

    // A return caught just before the window goes: the posted call finds it gone.
    window = std::make_unique<CheckoutWindow> (url, service->base,
                                               [&] (bool, const juce::String&) { ++returned; }, [&] { ++closed; }, std::function<void()>());
    EXPECT_FALSE (window->getBrowser()->pageAboutToLoad (service->base + "/master?checkout=success&session_id=cs_1"));
    window.reset();
    ASSERT_TRUE (test::pumpUntil (test::postedCallsDone()));
    EXPECT_EQ (returned, 0);

    // Two returns: one outcome. A return after the close button: none.
    std::vector<std::pair<bool, juce::String>> outcomes;
    window = std::make_unique<CheckoutWindow> (url, service->base,
                                               [&] (bool ok, const juce::String& id) { outcomes.push_back ({ ok, id }); }, [&] { ++closed; }, std::function<void()>());
    EXPECT_TRUE (window->getBrowser()->pageAboutToLoad (service->base + "/pricing"));
    EXPECT_FALSE (window->getBrowser()->pageAboutToLoad (service->base + "/master?checkout=success&session_id=cs_2"));
    EXPECT_FALSE (window->getBrowser()->pageAboutToLoad (service->base + "/master?checkout=cancelled"));
    ASSERT_TRUE (test::pumpUntil (test::postedCallsDone()));
    ASSERT_EQ (outcomes.size(), 1u);
    EXPECT_TRUE (outcomes[0].first);
    EXPECT_EQ (outcomes[0].second, "cs_2");
    window->closeButtonPressed();
    EXPECT_EQ (closed, 0);

    const auto text = log();
    EXPECT_EQ (text.indexOf ("checkout window closed by user"), text.lastIndexOf ("checkout window closed by user"));
    EXPECT_TRUE (text.contains ("checkout window: return success"));
    EXPECT_TRUE (text.contains ("checkout window: return canceled"));
    EXPECT_TRUE (text.contains ("checkout window opened"));
}

TEST_F (FlowTest, CheckoutWindowStaysAndSaysSoWhenTheBrowserCannotBeOpened)
{
    // No opener anywhere on PATH: the launch fails.
    test::OpenerOnPath path (test::OpenerOnPath::Place::alone);

    int closed = 0, opened = 0;
    CheckoutWindow window (service->base + "/pay/cs_test_unknown", service->base,
                           [] (bool, const juce::String&) {}, [&] { ++closed; }, [&] { ++opened; });
    auto& content = contentOf (window);
    const auto noteBefore = content.note.getText();

    content.openInBrowser.triggerClick();
    test::pumpUntil ([&] { return content.note.getText() != noteBefore || opened > 0; });

    EXPECT_EQ (opened, 0);
    EXPECT_FALSE (window.finished);
    EXPECT_NE (noteBefore, CheckoutWindow::browserNotOpenedNote);
    EXPECT_EQ (content.note.getText(), CheckoutWindow::browserNotOpenedNote);
    EXPECT_TRUE (log().contains ("checkout window: could not open the checkout page in the browser"));

    // The window still answers: the close button is its one outcome now.
    window.closeButtonPressed();
    EXPECT_EQ (closed, 1);
    EXPECT_EQ (opened, 0);
}

TEST_F (FlowTest, PayingOnTheHostedPageIsCaughtBeforeTheSitePageLoads)
{
    masterTrack();
    HostStandIn host (*session);

    // Should the browser ever fetch the site's /master page, it would use up this switch.
    service->fault ("GET", "/master", "status", 418);

    // No mouse here: the stand-in's page presses its own Pay button once
    // loaded, through the same form a click submits. It is switched on before
    // the window opens, so the first load pays.
    openCheckout();
    const auto sessionId = session->payment.checkoutSessionId;
    ASSERT_TRUE (sessionId.isNotEmpty());
    ASSERT_EQ (transport.postJson (service->base + "/__test/checkout/" + sessionId + "/autopay", juce::var(), {}).status, 200);

    const auto record = session->onChange;
    session->onChange = [&host, record] { host.sync(); record(); };
    host.sync();
    ASSERT_NE (host.window, nullptr);

    ASSERT_TRUE (waitFor (S::paid)) << session->error << "\n" << log();
    test::pumpUntil ([&] { return host.window == nullptr; });
    EXPECT_EQ (host.window, nullptr);
    EXPECT_EQ (host.returned, 1);
    EXPECT_EQ (host.closed, 0);
    EXPECT_EQ (host.openedInBrowser, 0);
    EXPECT_EQ (session->payment.email, "buyer@example.com");

    // The switch is still armed: the return address never loaded.
    EXPECT_EQ (transport.get (service->base + "/master", {}).status, 418);

    const auto text = log();
    EXPECT_TRUE (text.contains ("checkout window: return success"));
    EXPECT_TRUE (text.contains ("payment verified"));
    // The window refusing the return address is no load error.
    EXPECT_FALSE (text.contains ("checkout window: network error")) << text;
    EXPECT_EQ (text.indexOf ("checkout window: return"), text.lastIndexOf ("checkout window: return"));
}

// A payment page that cannot load (nothing answers at its address) is a load
// error: logged with WebKit's text, and the window still answers its close
// button.
TEST_F (FlowTest, CheckoutWindowLogsAPageThatCannotLoad)
{
    // A port that was free a moment ago (browsers refuse the well-known
    // unused ones, such as 9, before trying them).
    juce::StreamingSocket probe;
    ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
    const auto nowhere = "http://127.0.0.1:" + juce::String (probe.getBoundPort()) + "/pay/cs_test_nowhere";
    probe.close();

    int closed = 0;
    CheckoutWindow window (nowhere, service->base, [] (bool, const juce::String&) {}, [&] { ++closed; }, {});

    ASSERT_TRUE (test::pumpUntil ([&] { return log().contains ("checkout window: network error "); })) << log();
    EXPECT_FALSE (window.finished);
    window.closeButtonPressed();
    EXPECT_EQ (closed, 1);
}

// A newcomer's run: windows cancelled, paid, moved to the browser, one whose
// browser process crashed, ten windows in one run, in the orders people use
// them. Every one opens on its own payment page, reports one outcome and goes;
// none of it ends the program (SIGPIPE is at its default here).
TEST_F (FlowTest, TenCheckoutWindowsInANewcomersOrderLeaveTheProgramRunning)
{
    // A stand-in opener on PATH for "Open in browser instead".
    test::OpenerOnPath path;
    ASSERT_TRUE (path.write ("exit 0"));

    masterTrack();
    HostStandIn host (*session);
    const auto record = session->onChange;
    session->onChange = [&host, record] { host.sync(); record(); };

    enum Outcome { cancel, pay, browser, crash };
    const Outcome run[] { cancel, pay, browser, cancel, crash, pay, browser, browser, cancel, pay };
    int windows = 0;

    for (const auto outcome : run)
    {
        SCOPED_TRACE ("window " + std::to_string (windows + 1));
        // The stand-in's payment page presses its own Pay button when it is
        // switched on before the page loads.
        host.holdWindows = outcome == pay;
        openCheckout();
        if (outcome == pay)
            ASSERT_EQ (transport.postJson (service->base + "/__test/checkout/" + session->payment.checkoutSessionId + "/autopay", juce::var(), {}).status, 200);
        host.holdWindows = false;
        host.sync();
        ASSERT_NE (host.window, nullptr);
        ++windows;
        auto& content = contentOf (*host.window);
        const auto helpers = []
        {
            int n = 0;
            for (const auto& [pid, info] : kestrune::testing::descendantsOf (::getpid()))
                n += kestrune::testing::isWebHelper (info) && kestrune::testing::isRunning (pid) ? 1 : 0;
            return n;
        };
        ASSERT_TRUE (test::pumpUntil ([&] { return helpers() == 1; })) << "one helper: the window's; those of earlier windows are gone";

        switch (outcome)
        {
            case cancel:
                host.window->closeButtonPressed();
                ASSERT_TRUE (waitFor (S::ready)) << session->error;
                break;

            case pay:
                ASSERT_TRUE (waitFor (S::paid)) << session->error << "\n" << log();
                break;

            case browser:
                content.openInBrowser.triggerClick();
                ASSERT_TRUE (test::pumpUntil ([&] { return host.window == nullptr; }));
                EXPECT_TRUE (session->payment.inBrowser);
                session->cancel();   // the page's cancel while the browser has the payment
                ASSERT_TRUE (waitFor (S::ready)) << session->error;   // after one check of the payment
                break;

            case crash:
            {
                pid_t helper = 0;
                for (const auto& [pid, info] : kestrune::testing::descendantsOf (::getpid()))
                    if (kestrune::testing::isWebHelper (info))
                        helper = pid;
                ASSERT_GT (helper, 0);
                ::kill (helper, SIGKILL);
                ASSERT_TRUE (test::pumpUntil ([&] { return content.note.getText() == CheckoutWindow::pageStoppedNote; }));
                EXPECT_TRUE (log().contains ("checkout window lost its browser process"));
                {
                    // The header as it shows, for a person to look at.
                    const auto shot = content.createComponentSnapshot ({ 0, 0, content.getWidth(), 48 });
                    const auto file = juce::File (KESTRUNE_SCREENS_DIR).getChildFile ("checkout-page-stopped.png");
                    file.getParentDirectory().createDirectory();
                    file.deleteFile();
                    juce::FileOutputStream out (file);
                    juce::PNGImageFormat().writeImageToStream (shot, out);
                }
                // The window still answers its close button.
                host.window->closeButtonPressed();
                ASSERT_TRUE (waitFor (S::ready)) << session->error;
                break;
            }
        }

        ASSERT_TRUE (test::pumpUntil ([&] { return host.window == nullptr; })) << "the window goes once the session is done with it";

        if (session->state == S::paid)
        {
            session->reset();
            masterTrack();
        }
    }

    EXPECT_EQ (windows, 10);
    EXPECT_EQ (host.returned, 3);
    EXPECT_EQ (host.closed, 3 + 1);
    EXPECT_EQ (host.openedInBrowser, 3);
    const auto text = log();
    EXPECT_EQ (text.indexOf ("lost its browser process"), text.lastIndexOf ("lost its browser process")) << "only the helper that was killed";
}

int main (int argc, char** argv)
{
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);

    ::testing::InitGoogleTest (&argc, argv);
    // Counts as a stand-alone program, as the desktop program does: the browser
    // view then starts its helper by running this program again (handled
    // above). Otherwise it tries to load this executable as a library and the
    // helper dies at once, leaving every page blank.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    XSetErrorHandler (ignoreXError);
    // SIGPIPE stays at its default, as in the program: a browser helper that
    // goes away must be a failed write, whoever handles the signal.

    // The browser view keeps per-user data: keep it in a temp home.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kestrune-flow-home-" + juce::Uuid().toString());
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_DATA_HOME", (home.getFullPathName() + "/.local/share").toRawUTF8(), 1);
    ::setenv ("XDG_CACHE_HOME", (home.getFullPathName() + "/.cache").toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", (home.getFullPathName() + "/.config").toRawUTF8(), 1);
    ::setenv ("XDG_RUNTIME_DIR", kestrune::test::makeRuntimeFolder (home.getChildFile ("run")).getFullPathName().toRawUTF8(), 1);

    int rc = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        rc = RUN_ALL_TESTS();
    }
    kestrune::test::removeTestFolder (home);
    return rc;
}
