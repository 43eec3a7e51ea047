// The whole flow in the real WebKitGTK view against kestrune-service: a test
// page imports a WAV in chunks, masters it, fetches the preview, checks out
// and pays in the checkout window, and downloads. The outcome is read from the
// log and the saved file. Needs a display (the test command provides one).

#include "HostTestSupport.h"
#include "ServiceProcess.h"

#include "CheckoutWindow.h"
#include "MasterComponent.h"
#include "shared/WebHelperChild.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>

using kestrune::master::MasterComponent;
using kestrune::test::pumpUntil;

namespace
{
class HostWindow final : public juce::DocumentWindow
{
public:
    explicit HostWindow (MasterComponent::Options options)
        : DocumentWindow ("Kestrune Master test", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new MasterComponent (std::move (options)), true);
        setResizable (true, false);
        centreWithSize (1000, 700);
        setVisible (true);
    }

    MasterComponent& host() { return *static_cast<MasterComponent*> (getContentComponent()); }
};

std::optional<juce::WebBrowserComponent::Resource> testPage (const juce::String& path)
{
    std::cerr << "test page request: " << path << std::endl;
    if (path.isNotEmpty() && path != "master")
        return std::nullopt;
    juce::MemoryBlock page;
    if (! juce::File (KESTRUNE_E2E_PAGE).loadFileAsData (page))
        return std::nullopt;
    juce::WebBrowserComponent::Resource r;
    const auto* bytes = static_cast<const std::byte*> (page.getData());
    r.data.assign (bytes, bytes + page.getSize());
    r.mimeType = "text/html";
    return r;
}
} // namespace

TEST (HostPageFlow, TestPageDrivesTheWholeFlowInTheRealView)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;

    const auto target = home.folder.getChildFile ("Downloads/Page Mix master.wav");
    target.getParentDirectory().createDirectory();

    MasterComponent::Options options;
    options.pageFiles = testPage;
    options.dialogs = [target] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
        done (r.save ? target : juce::File());
    };

    auto window = std::make_unique<HostWindow> (std::move (options));
    auto& host = window->host();

    // Pay in the checkout window once it shows the payment page: its Pay form is
    // submitted by a one-line page in the same view (page scripts of that view
    // cannot be run from here on this platform).
    bool clicked = false;
    juce::uint32 checkoutSeenAt = 0;
    const bool finished = pumpUntil ([&] {
        const auto log = home.logText();
        if (log.contains ("[js] e2e done") || log.contains ("[js] e2e failed"))
            return true;

        if (auto* checkout = host.getCheckoutWindow(); checkout != nullptr && ! clicked)
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (checkoutSeenAt == 0)
                checkoutSeenAt = now;
            else if (now - checkoutSeenAt > 1500)
            {
                const auto action = host.getSession().payment.checkoutUrl + "/complete";
                checkout->getBrowser()->goToURL ("data:text/html,<form method=post action='" + action
                                                 + "'><input name=email value='buyer@example.com'></form><script>document.forms[0].submit()</script>");
                clicked = true;
            }
        }
        return false;
    }, juce::SystemStats::getEnvironmentVariable ("HOST_E2E_TIMEOUT_MS", "240000").getIntValue());

    const auto log = home.logText();
    window.reset();

    ASSERT_TRUE (finished) << log;
    EXPECT_FALSE (log.contains ("[js] e2e failed")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e getState state=empty")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e imported chunks=3 bytes=705644")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e import served bytes=705644 same=true")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e preview status=200 type=audio/mpeg")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e quote amount=7.2")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e checkout open")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e paid")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e download answer={\"ok\":true}")) << log;
    EXPECT_TRUE (clicked);

    juce::MemoryBlock saved;
    ASSERT_TRUE (target.loadFileAsData (saved)) << target.getFullPathName();
    ASSERT_GT (saved.getSize(), 44u);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (saved.getData()), 4), "RIFF");
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (saved.getData()) + 8, 4), "WAVE");
    EXPECT_TRUE (log.contains ("[js] e2e done delivered bytes=" + juce::String (saved.getSize()))) << log;
}

int main (int argc, char** argv)
{
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    // Counts as a stand-alone program, so the browser view starts its helper by
    // running this program again (handled above), as the desktop program does.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    // A browser helper that goes away must show as a failed write, not end the test.
    std::signal (SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
