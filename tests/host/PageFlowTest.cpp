// The whole flow in the real WebKitGTK view against kestrune-service: a test
// page imports a WAV in chunks, masters it, fetches the preview, checks out
// and pays in the checkout window, and downloads. The outcome is read from the
// log and the saved file. Needs a display (the test command provides one).

#include "HostTestSupport.h"
#include "ServiceProcess.h"

#include "CheckoutWindow.h"
#include "MasterComponent.h"
#include "PageHostTest.h"
#include "../OpenerOnPath.h"
#include "../PostedCalls.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>

using kestrune::master::MasterComponent;
using kestrune::test::OpenerOnPath;
using kestrune::test::waitUntil;

namespace
{

std::optional<juce::WebBrowserComponent::Resource> fileResource (const juce::File& file, const char* mimeType)
{
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return std::nullopt;
    juce::WebBrowserComponent::Resource r;
    const auto* data = static_cast<const std::byte*> (bytes.getData());
    r.data.assign (data, data + bytes.getSize());
    r.mimeType = mimeType;
    return r;
}

// The WAV writer the test pages share with the browser tests.
std::optional<juce::WebBrowserComponent::Resource> pcmWavScript()
{
    return fileResource (juce::File (KESTRUNE_PCM_WAV_SCRIPT), "text/javascript");
}

std::optional<juce::WebBrowserComponent::Resource> testPage (const juce::String& path)
{
    if (path == "pcm-wav.js")
        return pcmWavScript();
    if (path.isNotEmpty() && path != "master")
        return std::nullopt;
    return fileResource (juce::File (KESTRUNE_E2E_PAGE), "text/html");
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

    auto window = std::make_unique<kestrune::test::PageHostWindow> ("Kestrune Master test", std::move (options), 1000, 700);
    auto& host = window->host();

    // Pay in the checkout window once it shows the payment page, loaded with
    // its form (asked of the view itself): the Pay form is submitted by a
    // one-line page in the same view.
    bool clicked = false;
    auto shown = std::make_shared<int> (0);   // 0 not asked, 1 asking, 2 shown
    const bool finished = waitUntil ([&] {
        const auto log = home.logText();
        if (log.contains ("[js] e2e done") || log.contains ("[js] e2e failed"))
            return true;

        if (auto* checkout = host.getCheckoutWindow(); checkout != nullptr && ! clicked)
        {
            if (*shown == 2)
            {
                const auto action = host.getSession().payment.checkoutUrl + "/complete";
                checkout->getBrowser()->goToURL ("data:text/html,<form method=post action='" + action
                                                 + "'><input name=email value='buyer@example.com'></form><script>document.forms[0].submit()</script>");
                clicked = true;
            }
            else if (*shown == 0)
            {
                *shown = 1;
                checkout->getBrowser()->evaluateJavascript ("document.readyState === 'complete' && !!document.querySelector('form')",
                                                            [shown] (juce::WebBrowserComponent::EvaluationResult r) {
                                                                const auto* v = r.getResult();
                                                                *shown = v != nullptr && static_cast<bool> (*v) ? 2 : 0;
                                                            });
            }
        }
        return false;
    });

    const auto log = home.logText();
    window.reset();

    ASSERT_TRUE (finished) << log;
    EXPECT_FALSE (log.contains ("[js] e2e failed")) << log;
    EXPECT_TRUE (log.contains ("[js] e2e getState state=empty")) << log;
    EXPECT_TRUE (log.contains (juce::String::fromUTF8 ("[js] e2e text Mélodie — ♫ 🎧"))) << log;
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

TEST (HostPageFlow, NavigationOutsideTheRootIsRefusedAndWebAddressesOpenOutside)
{
    kestrune::test::TempHome home;
    OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());
    juce::ScopedJuceInitialiser_GUI gui;

    MasterComponent::Options options;
    options.pageFiles = [] (const juce::String&) -> std::optional<juce::WebBrowserComponent::Resource> {
        const juce::String page ("<!doctype html><script>window.__JUCE__.backend.emitEvent(\"__juce__invoke\","
                                 "{name:\"master_log\",params:[\"nav ready\"],resultId:1});</script>");
        juce::WebBrowserComponent::Resource r;
        const auto* bytes = reinterpret_cast<const std::byte*> (page.toRawUTF8());
        r.data.assign (bytes, bytes + page.getNumBytesAsUTF8());
        r.mimeType = "text/html";
        return r;
    };
    auto window = std::make_unique<kestrune::test::PageHostWindow> ("Kestrune Master test", std::move (options), 1000, 700);
    auto* view = window->host().getBrowser();
    ASSERT_NE (view, nullptr);
    ASSERT_TRUE (waitUntil ([&] { return home.logText().contains ("[js] nav ready"); })) << home.logText();

    // Each address sent, and what its log line names of it: never a user,
    // password, query or a person's mail address.
    const std::pair<const char*, const char*> urls[] {
        { "https://example.com/help", "https://example.com:443/help" },
        { "http://example.org/", "http://example.org:80/" },
        { "file:///etc/hosts", "file:///etc/hosts" },
        { "mailto:a@example.com", "mailto:" },
        { "https://ada:secret@example.net/account?token=T", "https://example.net:443/account" },
    };
    for (const auto& url : urls)
        view->goToURL (url.first);
    // A refused navigation has started its opener, if any, before its line is logged.
    const auto allLogged = [&] {
        const auto log = home.logText();
        return std::all_of (std::begin (urls), std::end (urls), [&] (const auto& url) {
            return log.contains (juce::String ("navigation blocked: ") + url.second + "\r\n");
        });
    };
    waitUntil (allLogged);
    EXPECT_TRUE (waitUntil ([&] { return ! opener.running(); }));

    const auto log = home.logText();
    window.reset();
    for (const auto& url : urls)
        EXPECT_TRUE (log.contains (juce::String ("navigation blocked: ") + url.second + "\r\n")) << url.first << "\n" << log;
    EXPECT_FALSE (log.contains ("secret") || log.contains ("token") || log.contains ("a@example.com")) << log;

    // An address with a user in it is not opened either: it may dress one host up as another.
    const auto opened = opener.opened();
    EXPECT_EQ (opened.size(), 2) << opened.joinIntoString (" | ");
    EXPECT_TRUE (opened.contains ("https://example.com/help"));
    EXPECT_TRUE (opened.contains ("http://example.org/"));
}

TEST (HostPageFlow, CheckoutWindowFollowsTheSessionAndTheBrowserRouteKeepsChecking)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());
    juce::ScopedJuceInitialiser_GUI gui;

    MasterComponent::Options options;
    options.showBrowser = false;
    auto host = std::make_unique<MasterComponent> (std::move (options));
    auto& session = host->getSession();
    auto call = [&] (const char* name, juce::Array<juce::var> args = {}) {
        host->invokeNative (name, args, [] (const juce::var&) {});
    };
    auto waitState = [&] (kestrune::master::MasterSession::State s) {
        return waitUntil ([&] { return session.state == s; });
    };

    const auto wav = home.folder.getChildFile ("Take.wav");
    ASSERT_TRUE (kestrune::test::writeTestWav (wav, 2.0));
    host->openFile (wav);
    juce::String id;
    host->invokeNative ("master_getState", {}, [&id] (const juce::var& v) { id = v["open"]["id"].toString(); });
    call ("master_useImport", { id });
    ASSERT_TRUE (waitState (kestrune::master::MasterSession::loaded));
    call ("master_start");
    ASSERT_TRUE (waitState (kestrune::master::MasterSession::ready)) << session.error;

    call ("master_checkout", { "" });
    ASSERT_TRUE (waitState (kestrune::master::MasterSession::checkout)) << session.error;
    waitUntil ([&] { return host->getCheckoutWindow() != nullptr; });
    auto* first = host->getCheckoutWindow();
    ASSERT_NE (first, nullptr);

    // Further state changes while it is wanted keep the same window.
    call ("master_setSettings", { juce::JSON::parse (R"({"style":"Balanced","target":-14})") });
    ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));   // a window closed on a change goes in a posted call
    EXPECT_EQ (host->getCheckoutWindow(), first);
    EXPECT_EQ (home.logText().indexOf ("checkout window opened"), home.logText().lastIndexOf ("checkout window opened"));

    // A browser that cannot be opened (no opener on PATH) moves nothing: the
    // window stays, the page is told, and the window's own button says so too.
    {
        OpenerOnPath noOpener (OpenerOnPath::Place::alone);

        juce::StringArray notices;
        const auto onChange = session.onChange;
        session.onChange = [&] { onChange(); notices.add (session.notice); };
        call ("master_checkoutInBrowser");
        auto& content = dynamic_cast<kestrune::master::CheckoutWindow::Content&> (*first->getContentComponent());
        const auto noteBefore = content.note.getText();
        content.openInBrowser.triggerClick();
        waitUntil ([&] { return host->getCheckoutWindow() != first || content.note.getText() != noteBefore; });
        ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
        session.onChange = onChange;

        ASSERT_EQ (host->getCheckoutWindow(), first);
        EXPECT_FALSE (first->finished);
        EXPECT_FALSE (session.payment.inBrowser);
        EXPECT_EQ (session.state, kestrune::master::MasterSession::checkout);
        EXPECT_EQ (notices, juce::StringArray ("Your browser could not be opened. Please pay in the checkout window."));
        EXPECT_EQ (session.toVar()["notice"].toString(), notices[0]);
        EXPECT_EQ (content.note.getText(), kestrune::master::CheckoutWindow::browserNotOpenedNote);
        EXPECT_FALSE (opener.record.existsAsFile());
    }

    // Continue in the system browser: the window goes, the payment check goes on.
    const auto checkoutUrl = session.payment.checkoutUrl;
    call ("master_checkoutInBrowser");
    EXPECT_TRUE (waitUntil ([&] { return host->getCheckoutWindow() == nullptr; }));
    EXPECT_EQ (session.state, kestrune::master::MasterSession::checkout);
    waitUntil ([&] { return opener.opened().contains (checkoutUrl); });
    EXPECT_TRUE (opener.opened().contains (checkoutUrl)) << opener.opened().joinIntoString (" | ");

    // The user pays in the browser; the 3-second check finds it without a page call.
    auto pay = juce::URL (checkoutUrl + "/complete").withPOSTData ("email=buyer%40example.com")
                   .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                           .withExtraHeaders ("Content-Type: application/x-www-form-urlencoded"));
    ASSERT_NE (pay, nullptr);
    pay->readEntireStreamAsString();
    // The next check comes three seconds on at most: the bound is five times
    // that, for a busy core, and still tells a 3-second check from none.
    const auto paidBefore = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (waitState (kestrune::master::MasterSession::paid)) << session.error;
    EXPECT_LT (juce::Time::getMillisecondCounter() - paidBefore, 15000u);
    EXPECT_EQ (host->getCheckoutWindow(), nullptr);
}

int main (int argc, char** argv)
{
    return kestrune::test::runPageHostTests (argc, argv);
}

// The site's audio engine, in the real view, loading one valid WAV again and
// again: the view's media player must take every load (its buffering of a
// whole blob once refused about one in seven as unsupported).
TEST (HostPageFlow, EveryLoadOfAValidTrackIsPlayableInTheRealView)
{
    kestrune::test::TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;

    MasterComponent::Options options;
    options.pageFiles = [] (const juce::String& path) -> std::optional<juce::WebBrowserComponent::Resource> {
        if (path == "kestrune-base.js")
            return fileResource (juce::File (KESTRUNE_WEB_BUNDLE_DIR).getChildFile ("site/kestrune-base.js"), "text/javascript");
        if (path == "pcm-wav.js")
            return pcmWavScript();
        if (path.isEmpty() || path == "master")
            return fileResource (juce::File (KESTRUNE_PLAYER_PAGE), "text/html");
        return std::nullopt;
    };

    auto window = std::make_unique<kestrune::test::PageHostWindow> ("Kestrune Master test", std::move (options), 800, 600);
    const bool finished = waitUntil ([&] { return home.logText().contains ("[js] player "); });
    const auto log = home.logText();
    window.reset();

    ASSERT_TRUE (finished) << log;
    EXPECT_TRUE (log.contains ("[js] player loads=30 refused=0 loaded=true")) << log;
}
