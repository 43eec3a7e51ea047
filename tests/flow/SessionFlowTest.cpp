// The session's whole road against kestrune-service on loopback, with the
// real worker pool and transport: states passed, change callbacks, the
// user's message and the log.

#include "FlowFixture.h"

#include <optional>

#include <sys/stat.h>

using namespace kestrune;
using namespace kestrune::flowtest;
using S = master::MasterSession;
using States = std::vector<S::State>;

namespace
{
constexpr const char* wavFailedMessage = "Could not prepare the WAV. Please try again.";
constexpr const char* cancelledNotice = "Checkout cancelled. Your master is still here.";

juce::MemoryBlock contentsOf (const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData (block);
    return block;
}

/** The page host's payment poll: every 15th tick of 200 ms while a payment
    page may still be paid, the session's quiet checks. */
struct PaymentPoll final : juce::Timer
{
    explicit PaymentPoll (S& s) : session (s) { startTimer (200); }
    ~PaymentPoll() override { stopTimer(); }

    void timerCallback() override
    {
        if (session.hasPaymentsToCheck())
        {
            if (++ticks >= 15)
            {
                ticks = 0;
                session.pollPayments();
            }
        }
        else
        {
            ticks = 0;
        }
    }

    S& session;
    int ticks = 0;
};

// Read when a test runs: the sentence is another file's static.
#define siteDown (master::messageSiteUnreachable)

bool inBook (const S& s, const juce::String& sessionId)
{
    return std::any_of (s.openCheckouts.begin(), s.openCheckouts.end(), [&] (const auto& c) { return c.sessionId == sessionId; });
}
} // namespace

TEST_F (FlowTest, PaidRoadEndsWithAVerifiedWavAtTheChosenPlace)
{
    session->loadFile (track, "Song.wav");
    ASSERT_TRUE (waitFor (S::loaded));
    EXPECT_EQ (statesOf (takeChanges()), (States { S::empty, S::reading, S::loaded }));

    session->startMaster();
    ASSERT_TRUE (waitFor (S::ready)) << session->error;
    int progressOnly = 0;
    auto changes = takeChanges (&progressOnly);
    EXPECT_EQ (statesOf (changes), (States { S::mastering, S::ready }));
    for (const auto& c : changes)
        if (c.state == S::mastering)
            EXPECT_LE (c.progress, 0.15);
    EXPECT_EQ (session->progress, 1.0);
    ASSERT_TRUE (session->master.present);
    const auto objectKey = session->master.objectKey;
    EXPECT_TRUE (objectKey.isNotEmpty());
    EXPECT_TRUE (session->master.previewFile.existsAsFile());
    EXPECT_TRUE (std::isfinite (session->master.lufsAfter));

    session->startCheckout ("");
    ASSERT_TRUE (test::pumpUntil ([&] { return session->payment.checkoutUrl.isNotEmpty(); }));
    changes = takeChanges();
    ASSERT_EQ (changes.size(), 2u);                       // entering checkout, then the page address
    EXPECT_EQ (statesOf (changes), (States { S::checkout, S::checkout }));
    const auto sessionId = session->payment.checkoutSessionId;
    EXPECT_TRUE (sessionId.startsWith ("cs_"));

    // The user pays on the hosted page; the checkout window catches the return.
    EXPECT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);
    session->checkoutReturned (true, sessionId);
    ASSERT_TRUE (waitFor (S::paid));
    changes = takeChanges();
    ASSERT_EQ (changes.size(), 2u);                       // the user's check starts, then paid
    EXPECT_TRUE (changes[0].verifying);
    EXPECT_EQ (changes[1].state, S::paid);
    EXPECT_EQ (session->payment.email, "buyer@example.com");

    const auto target = folder / "Saved/Song (Kestrune Master).wav";
    session->download (target);
    ASSERT_TRUE (waitFor (S::delivered)) << session->error;
    changes = takeChanges (&progressOnly);
    EXPECT_EQ (statesOf (changes), (States { S::delivering, S::delivered }));
    EXPECT_TRUE (master::isWavFile (target));
    EXPECT_EQ (session->delivery.bytes, target.getSize());
    EXPECT_EQ (session->progress, 1.0);
    EXPECT_TRUE (session->error.isEmpty());
    EXPECT_FALSE (target.getSiblingFile ("." + target.getFileName() + ".download").exists());

    const auto text = log();
    for (const auto* line : { "session empty -> reading", "session reading -> loaded", "session loaded -> mastering",
                              "master start style=Balanced (STREAM) target=-14 width=50 low=50 clarity=50",
                              "session mastering -> ready", "session ready -> checkout", "checkout start",
                              "session checkout -> paid", "payment verified", "session paid -> delivering",
                              "session delivering -> delivered" })
        EXPECT_TRUE (text.contains (line)) << line;
    EXPECT_TRUE (text.contains ("master ready objectKey=" + objectKey + " lufs "));
    EXPECT_TRUE (text.contains ("checkout session created " + master::shortSessionId (sessionId)));
    EXPECT_TRUE (text.contains ("downloaded: saved " + juce::String (target.getSize()) + " bytes"));
    // The key and the full checkout id together would unlock the download.
    EXPECT_FALSE (text.contains (sessionId));
}

TEST_F (FlowTest, FreeCodeGoesStraightToPaidAndDownloads)
{
    masterTrack();

    session->startCheckout ("  freemaster ");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    EXPECT_EQ (statesOf (takeChanges()), (States { S::checkout, S::paid }));
    EXPECT_TRUE (session->payment.free);
    EXPECT_EQ (session->payment.priceCents, 0);
    EXPECT_EQ (session->payment.code, "FREEMASTER");
    EXPECT_TRUE (session->payment.checkoutUrl.isEmpty());

    ASSERT_NO_FATAL_FAILURE (downloadAWav ("free.wav"));

    const auto text = log();
    EXPECT_TRUE (text.contains ("checkout start with code"));
    EXPECT_TRUE (text.contains ("checkout: free code redeemed"));
    EXPECT_FALSE (text.contains ("checkout session created"));
}

TEST_F (FlowTest, PercentageCodeIsPricedAndCarriedToThePaymentPage)
{
    masterTrack();

    const auto quote = api->validateDiscount (" save20 ", {});
    ASSERT_TRUE (quote.ok()) << quote.error;
    EXPECT_EQ (quote.value->code, "SAVE20");
    EXPECT_FALSE (quote.value->free);
    EXPECT_EQ (quote.value->percentOff, 20);
    EXPECT_EQ (quote.value->finalCents, 720);
    EXPECT_EQ (quote.value->label, juce::String::fromUTF8 ("Code applied \xc2\xb7 20% off"));

    const auto unknown = api->validateDiscount ("NOPE", {});
    EXPECT_EQ (unknown.error, "Invalid discount code.");

    openCheckout ("save20");
    EXPECT_TRUE (service->get (session->payment.checkoutUrl).contains ("$7.20"));
    EXPECT_TRUE (log().contains ("checkout start with code"));
}

TEST_F (FlowTest, CheckoutIsRefusedWhileTheSettingsDifferFromTheMaster)
{
    masterTrack();
    const auto mastered = session->settings;

    auto changed = mastered;
    changed.width = 80;
    session->setSettings (changed);
    session->startCheckout ("");
    ASSERT_TRUE (settle());

    const auto changes = takeChanges();
    EXPECT_EQ (statesOf (changes), (States { S::ready, S::ready }));   // the settings, then the notice
    EXPECT_EQ (session->state, S::ready);
    EXPECT_EQ (session->notice, "Re-master or revert your settings first, so you pay for the master you hear.");
    EXPECT_FALSE (log().contains ("checkout start"));

    session->setSettings (mastered);
    openCheckout();
    EXPECT_TRUE (log().contains ("checkout start"));
}

TEST_F (FlowTest, CancelDuringUploadKeepsTheOldMasterAndDropsTheLateAnswer)
{
    masterTrack();
    const auto oldKey = session->master.objectKey;
    const auto oldPreview = session->master.previewFile;

    auto changed = session->settings;
    changed.style = "Club";
    session->setSettings (changed);
    seen.clear();

    service->fault ("POST", "/master", "delay", 200, 1500);
    const auto logBefore = log().length();
    session->startMaster();
    // Cancelled while the upload's request is on its way.
    ASSERT_TRUE (test::pumpUntil ([&] { return log().substring (logBefore).contains ("http POST multipart"); })) << log();
    EXPECT_EQ (session->state, S::mastering);
    session->cancel();
    EXPECT_EQ (session->state, S::ready);

    // Once the cancelled job has ended, with whatever answer the service
    // gave it, and what it posted back has run, nothing may change any more.
    ASSERT_TRUE (settle());
    int progressOnly = 0;
    const auto changes = takeChanges (&progressOnly);
    EXPECT_EQ (statesOf (changes), (States { S::mastering, S::ready }));
    EXPECT_EQ (session->state, S::ready);
    EXPECT_EQ (session->master.objectKey, oldKey);
    EXPECT_EQ (session->master.previewFile, oldPreview);
    EXPECT_TRUE (session->error.isEmpty());
    EXPECT_TRUE (session->settingsChanged());

    const auto text = log();
    EXPECT_TRUE (text.contains ("master start style=Club (CLUB)"));
    EXPECT_TRUE (text.contains ("master cancelled"));
    EXPECT_EQ (text.indexOf ("master ready"), text.lastIndexOf ("master ready"));   // only the first master
}

TEST_F (FlowTest, FailedRemasterReturnsToReadyWithTheErrorAndTheOldMaster)
{
    masterTrack();
    const auto oldKey = session->master.objectKey;

    service->fault ("POST", "/master", "status", 502);
    session->startMaster();
    ASSERT_TRUE (test::pumpUntil ([&] { return session->state == S::ready; }));

    const auto changes = takeChanges();
    EXPECT_EQ (statesOf (changes), (States { S::mastering, S::ready }));
    // The service's own refusal text reaches the user.
    EXPECT_EQ (session->error, "Injected failure");
    EXPECT_EQ (session->progress, 0.0);
    EXPECT_EQ (session->master.objectKey, oldKey);
    EXPECT_TRUE (session->master.previewFile.existsAsFile());
    EXPECT_TRUE (log().contains ("session error in mastering: Injected failure"));
}

TEST_F (FlowTest, FailedDownloadLeavesTheEarlierFileUntouched)
{
    masterTrack();
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;

    const auto target = folder / "keep.wav";
    session->download (target);
    ASSERT_TRUE (waitFor (S::delivered)) << session->error;
    const auto earlier = contentsOf (target);
    seen.clear();

    service->fault ("GET", "/masters/*", "status", 500);
    session->download (target);
    ASSERT_TRUE (test::pumpUntil ([&] { return session->state == S::delivered && session->error.isNotEmpty(); }));
    EXPECT_EQ (statesOf (takeChanges()), (States { S::delivering, S::delivered }));
    EXPECT_EQ (session->error, wavFailedMessage);
    EXPECT_EQ (contentsOf (target), earlier);
    EXPECT_FALSE (target.getSiblingFile (".keep.wav.download").exists());
    EXPECT_TRUE (log().contains (juce::String ("session error in delivering: ") + wavFailedMessage));

    // With the earlier file gone, a failure returns to paid.
    target.deleteFile();
    service->fault ("GET", "/masters/*", "status", 500);
    session->download (target);
    ASSERT_TRUE (test::pumpUntil ([&] { return session->state == S::paid; }));
    EXPECT_EQ (session->error, "Could not prepare the WAV. Please try again.");
    EXPECT_FALSE (target.exists());
}

TEST_F (FlowTest, CancelledReturnGoesBackToReadyAndClearsARunningCheck)
{
    masterTrack();
    openCheckout();
    const auto sessionId = session->payment.checkoutSessionId;

    session->verifyPayment (false);                   // a quiet check is under way
    EXPECT_TRUE (session->payment.verifying);
    session->checkoutReturned (false, "");

    ASSERT_TRUE (settle());   // the running check's answer included
    const auto changes = takeChanges();
    EXPECT_EQ (statesOf (changes), (States { S::ready }));
    EXPECT_EQ (session->notice, cancelledNotice);
    EXPECT_FALSE (session->payment.verifying);
    EXPECT_TRUE (session->payment.checkoutUrl.isEmpty());
    EXPECT_EQ (session->payment.checkoutSessionId, sessionId);
    EXPECT_TRUE (log().contains ("checkout cancelled on Stripe page"));

    // A later checkout starts afresh.
    openCheckout();
    EXPECT_NE (session->payment.checkoutSessionId, sessionId);
}

TEST_F (FlowTest, WindowClosedUnpaidCancelsTheCheckout)
{
    masterTrack();
    openCheckout();

    session->checkoutClosed();
    ASSERT_TRUE (waitFor (S::ready));
    EXPECT_EQ (statesOf (takeChanges()), (States { S::ready }));
    EXPECT_EQ (session->notice, cancelledNotice);
    EXPECT_TRUE (session->error.isEmpty());
}

TEST_F (FlowTest, WindowClosedAfterPayingEndsInPaid)
{
    masterTrack();
    openCheckout();

    EXPECT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);
    session->checkoutClosed();
    ASSERT_TRUE (waitFor (S::paid));
    EXPECT_EQ (statesOf (takeChanges()), (States { S::paid }));
    EXPECT_EQ (session->payment.email, "buyer@example.com");
    EXPECT_TRUE (log().contains ("session checkout -> paid"));
}

// The page's checkout dialog closed while the payment page is open in the
// browser, before or after the person pays there: the payment is found, by
// the one check on cancelling or by the next checkout of the same master,
// which then makes no second checkout session.
TEST_F (FlowTest, APaymentMadeInTheBrowserAroundACancelIsFoundAndNeverAskedTwice)
{
    for (const bool paysBeforeCancel : { true, false })
    {
        SCOPED_TRACE (paysBeforeCancel ? "paid, then the dialog closed" : "dialog closed, then paid");
        session->reset();
        masterTrack();
        openCheckout();
        session->setCheckoutInBrowser();
        const auto url = session->payment.checkoutUrl;
        const auto sessionId = session->payment.checkoutSessionId;
        const auto logBefore = log().length();

        if (paysBeforeCancel)
            ASSERT_EQ (service->finishPayment (url, true), 303);

        session->cancel();
        EXPECT_EQ (session->state, S::checkout) << "left only after the check";
        ASSERT_TRUE (settle());
        EXPECT_EQ (session->state, paysBeforeCancel ? S::paid : S::ready);
        EXPECT_EQ (session->payment.checkoutSessionId, sessionId);

        if (! paysBeforeCancel)
        {
            EXPECT_EQ (session->notice, cancelledNotice);
            ASSERT_EQ (service->finishPayment (url, true), 303);
            session->startCheckout ("");
            ASSERT_TRUE (waitFor (S::paid)) << session->error;
            EXPECT_EQ (session->payment.checkoutSessionId, sessionId);
        }

        EXPECT_EQ (session->payment.email, "buyer@example.com");
        const auto text = log().substring (logBefore);
        EXPECT_TRUE (text.contains ("checkout cancelled: checking the payment once")) << text;
        EXPECT_TRUE (text.contains ("payment verified")) << text;
        EXPECT_FALSE (text.contains ("checkout session created")) << "a second payment page: " << text;

        ASSERT_NO_FATAL_FAILURE (downloadAWav (paysBeforeCancel ? "before.wav" : "after.wav"));
    }
}

// Where the site cannot say whether the earlier checkout was paid, no second
// payment page is opened: the checkout fails with the reason and the earlier
// checkout session is kept for the next try.
TEST_F (FlowTest, AnEarlierCheckoutThatCannotBeCheckedOpensNoSecondPaymentPage)
{
    masterTrack();
    openCheckout();
    const auto sessionId = session->payment.checkoutSessionId;

    service->fault ("GET", "/api/checkout/verify", "status", 503, 0, 2);
    session->cancel();
    ASSERT_TRUE (waitFor (S::ready));
    EXPECT_EQ (session->payment.checkoutSessionId, sessionId);
    EXPECT_TRUE (log().contains ("checkout left without an answer from the site: Injected failure"));

    session->startCheckout ("");
    ASSERT_TRUE (settle());
    EXPECT_EQ (session->state, S::ready);
    EXPECT_EQ (session->error, siteDown) << "not 'Could not verify payment.' to someone who may not have paid";
    EXPECT_TRUE (inBook (*session, sessionId)) << "still looked for";
    EXPECT_TRUE ((bool) session->toVar()["payment"]["siteUnreachable"]);
    EXPECT_EQ (log().indexOf ("checkout session created"), log().lastIndexOf ("checkout session created")) << "a second payment page";

    // The site answers again: the earlier session, plainly unpaid, gives way to a new one.
    openCheckout();
    EXPECT_NE (session->payment.checkoutSessionId, sessionId);
}

TEST_F (FlowTest, WindowClosedAfterChoosingTheBrowserChangesNothing)
{
    masterTrack();
    openCheckout();

    session->setCheckoutInBrowser();
    session->checkoutClosed();
    ASSERT_TRUE (settle());

    const auto changes = takeChanges();
    ASSERT_EQ (changes.size(), 1u);                    // only the switch to the browser
    EXPECT_TRUE (changes[0].inBrowser);
    EXPECT_EQ (session->state, S::checkout);
}

TEST_F (FlowTest, FailedCheckAfterClosingKeepsTheCheckoutAndVerifiesLater)
{
    masterTrack();
    openCheckout();
    const auto sessionId = session->payment.checkoutSessionId;
    EXPECT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);

    // Paid, but the check after closing the window fails: no "cancelled", no
    // forgotten session, so the user cannot be made to pay twice.
    service->fault ("GET", "/api/checkout/verify", "status", 503);
    session->checkoutClosed();
    ASSERT_TRUE (test::pumpUntil ([&] { return session->error.isNotEmpty(); }));

    auto changes = takeChanges();
    ASSERT_EQ (changes.size(), 1u);
    EXPECT_EQ (changes[0].state, S::checkout);
    EXPECT_EQ (session->error, siteDown);
    EXPECT_TRUE (session->notice.isEmpty());
    EXPECT_EQ (session->payment.checkoutSessionId, sessionId);
    EXPECT_TRUE (session->payment.inBrowser);           // the window the user closed goes away
    EXPECT_TRUE (log().contains ("session error in checkout: Injected failure"));

    session->verifyPayment (false);
    ASSERT_TRUE (waitFor (S::paid));
    EXPECT_EQ (statesOf (takeChanges()), (States { S::paid }));
}

TEST_F (FlowTest, QuietCheckEveryThreeSecondsFindsAPaymentMadeOutside)
{
    masterTrack();
    openCheckout();
    session->setCheckoutInBrowser();
    seen.clear();

    PaymentPoll poll (*session);

    // Unpaid: the quiet checks run but show nothing. The first one is
    // answered three seconds on.
    ASSERT_TRUE (test::pumpUntil ([&] { return log().contains ("http GET"); })) << log();
    ASSERT_TRUE (settle());
    EXPECT_TRUE (takeChanges().empty());
    EXPECT_EQ (log().indexOf ("http GET"), log().lastIndexOf ("http GET"));   // one check so far

    // The user's own check of the same answer says so.
    ASSERT_TRUE (test::pumpUntil ([&] { return ! session->payment.verifying; }));
    session->verifyPayment (true);
    ASSERT_TRUE (test::pumpUntil ([&] { return session->notice.isNotEmpty(); }));
    EXPECT_EQ (session->notice, "Payment is not complete yet.");
    EXPECT_EQ (takeChanges().size(), 2u);

    EXPECT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);
    // Found by the next quiet check, three seconds on at most: the bound is
    // five times that, for a busy core, and still tells a check every three
    // seconds from none at all or a slower one.
    const auto paidAt = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (waitFor (S::paid));
    EXPECT_LE (juce::Time::getMillisecondCounter() - paidAt, 15000u);
    EXPECT_EQ (statesOf (takeChanges()), (States { S::paid }));
    EXPECT_TRUE (log().contains ("payment verified"));
}

//==============================================================================
// One master, one payment. Page A is left in the browser, page B is opened in
// the checkout window and closed: making B ended A at the site, so a payment
// tried on A is refused and nothing is charged. The 3-second check lets A go;
// the next checkout checks B (still open) and opens C, the one page paid.
TEST_F (FlowTest, APageEndedByANewerOneTakesNoMoneyAndTheMasterIsPaidOnce)
{
    masterTrack();
    const auto key = session->master.objectKey;

    juce::String a;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (a));
    EXPECT_TRUE (inBook (*session, a)) << "a page left in the browser is still looked for";

    openCheckout();
    const auto b = session->payment.checkoutSessionId;
    EXPECT_NE (b, a);
    session->checkoutClosed();
    ASSERT_TRUE (waitFor (S::ready));

    EXPECT_EQ (service->finishPayment (service->payPage (a), true), 409) << "the ended page took money";
    session->pollPayments();
    ASSERT_TRUE (settle());
    EXPECT_EQ (session->state, S::ready);
    EXPECT_FALSE (inBook (*session, a));
    EXPECT_TRUE (inBook (*session, b));
    EXPECT_TRUE (log().contains ("checkout session " + master::shortSessionId (a) + " can no longer be paid: This checkout was replaced"));

    openCheckout();
    const auto c = session->payment.checkoutSessionId;
    EXPECT_TRUE (c != a && c != b);
    EXPECT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);
    session->verifyPayment (false);
    ASSERT_TRUE (waitFor (S::paid));
    EXPECT_EQ (session->payment.checkoutSessionId, c);
    EXPECT_FALSE (inBook (*session, b)) << "no other page of a paid master is taken up";

    EXPECT_EQ (service->sessionsOf (key), std::make_pair (3, 1));
    ASSERT_NO_FATAL_FAILURE (downloadAWav ("once.wav"));
}

// A page left open earlier is paid while the person does something else. The
// 3-second check finds it without Export being pressed: the master on screen
// is paid; a master mastered again or of another track meanwhile is kept
// apart with its own download, and the master on screen goes on unhindered.
// Every payment is one paid session at the site and downloads its master.
TEST_F (FlowTest, APaymentOnAPageLeftEarlierIsFoundWhereverThePersonIs)
{
    enum class Then { staysOnTheMaster, mastersAgain, takesAnotherTrack };

    for (const auto then : { Then::staysOnTheMaster, Then::mastersAgain, Then::takesAnotherTrack })
    {
        SCOPED_TRACE ((int) then);
        session->reset();
        masterTrack();
        const auto paidKey = session->master.objectKey;
        juce::String a;
        ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (a));

        if (then == Then::mastersAgain)
        {
            auto changed = session->settings;
            changed.width = 80;
            session->setSettings (changed);
            session->startMaster();
            ASSERT_TRUE (test::pumpUntil ([&] { return session->state == S::ready && session->master.objectKey != paidKey; }));
        }
        else if (then == Then::takesAnotherTrack)
        {
            masterTrack();
            ASSERT_NE (session->master.objectKey, paidKey);
        }

        const auto logBefore = log().length();
        ASSERT_EQ (service->finishPayment (service->payPage (a), true), 303);
        {
            PaymentPoll poll (*session);
            ASSERT_TRUE (test::pumpUntil ([&] { return ! inBook (*session, a); })) << "never found";
        }
        ASSERT_TRUE (settle());
        const auto text = log().substring (logBefore);

        if (then == Then::staysOnTheMaster)
        {
            EXPECT_EQ (session->state, S::paid);
            EXPECT_EQ (session->payment.checkoutSessionId, a);
            EXPECT_TRUE (text.contains ("payment found on checkout session " + master::shortSessionId (a) + " after its checkout ended")) << text;
            EXPECT_TRUE (session->toVar()["kept"].getArray()->isEmpty());
            ASSERT_NO_FATAL_FAILURE (downloadAWav ("found.wav"));
        }
        else
        {
            EXPECT_EQ (session->state, S::ready) << "the master on screen goes on as it was";
            EXPECT_FALSE (session->currentMasterPaidAndUnsaved());
            EXPECT_TRUE (session->holdsUnsavedPaidMaster()) << "the close question sees it";
            EXPECT_TRUE (text.contains ("payment found for an earlier master objectKey=" + paidKey)) << text;
            const auto kept = session->toVar()["kept"];
            ASSERT_EQ (kept.size(), 1);
            EXPECT_EQ (kept[0]["objectKey"].toString(), paidKey);
            EXPECT_EQ (kept[0]["state"].toString(), "paid");
            EXPECT_EQ (kept[0]["name"].toString(), "Song.wav");
            EXPECT_EQ (kept[0]["suggestedName"].toString(), "Song (Kestrune Master).wav");

            // The one on screen is still the person's to pay for, apart.
            openCheckout();
            EXPECT_NE (session->payment.checkoutSessionId, a);
            session->cancel();
            ASSERT_TRUE (waitFor (S::ready));

            const auto target = folder / "kept.wav";
            session->downloadKept (paidKey, target);
            ASSERT_TRUE (test::pumpUntil ([&] { return session->toVar()["kept"][0]["state"].toString() == "delivered"; }))
                << session->toVar()["kept"][0]["error"].toString();
            EXPECT_TRUE (master::isWavFile (target));
            EXPECT_EQ (session->toVar()["kept"][0]["savedName"].toString(), "kept.wav");
            EXPECT_EQ (session->lastSavedMaster, target) << "the next save dialog starts beside it";
            EXPECT_FALSE (session->holdsUnsavedPaidMaster());
            EXPECT_EQ (session->state, S::ready);
        }

        EXPECT_EQ (service->sessionsOf (paidKey).second, 1);
    }
}

// The payment is found while a new checkout session is being made (the site
// is slow to make it): the paid session wins and is the one the master is
// downloaded with, whether the 3-second check finds it first or the site's
// answer to the new checkout names it. No second payment page is made.
TEST_F (FlowTest, APaymentFoundWhileANewCheckoutIsMadeWins)
{
    for (const bool polling : { true, false })
    {
        SCOPED_TRACE (polling ? "the 3-second check finds it" : "the site's answer names it");
        session->reset();
        masterTrack();
        const auto key = session->master.objectKey;
        juce::String a;
        ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (a));

        const auto logBefore = log().length();
        service->fault ("POST", "/api/checkout/session", "delay", 200, 4000);
        std::unique_ptr<PaymentPoll> poll (polling ? new PaymentPoll (*session) : nullptr);
        session->startCheckout ("");
        ASSERT_TRUE (test::pumpUntil ([&] { return log().substring (logBefore).contains ("/api/checkout/session"); }));
        ASSERT_EQ (service->finishPayment (service->payPage (a), true), 303);

        ASSERT_TRUE (waitFor (S::paid)) << session->error;
        ASSERT_TRUE (test::pumpUntil ([&] { return log().substring (logBefore).contains ("http -> 409"); })) << log();
        poll.reset();
        ASSERT_TRUE (settle());
        EXPECT_EQ (session->state, S::paid);
        EXPECT_EQ (session->payment.checkoutSessionId, a) << "the new checkout took the paid session's place";
        EXPECT_TRUE (session->payment.checkoutUrl.isEmpty());
        EXPECT_EQ (service->sessionsOf (key), std::make_pair (1, 1));

        ASSERT_NO_FATAL_FAILURE (downloadAWav (polling ? "race-poll.wav" : "race-answer.wav"));
    }
}

// A free code entered while a page left in the browser is being paid: the
// site makes no free master of a paid one, the person reads why, and the
// payment is taken up by the next check. Nothing is spent twice.
TEST_F (FlowTest, AFreeCodeForAMasterPaidMeanwhileIsNotSpent)
{
    masterTrack();
    const auto key = session->master.objectKey;
    juce::String a;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (a));

    const auto logBefore = log().length();
    service->fault ("POST", "/api/discount/validate", "delay", 200, 4000);
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (test::pumpUntil ([&] { return log().substring (logBefore).contains ("/api/discount/validate"); }));
    ASSERT_EQ (service->finishPayment (service->payPage (a), true), 303);

    ASSERT_TRUE (waitFor (S::ready));
    ASSERT_TRUE (settle());
    EXPECT_EQ (session->error, "This master is paid for already.");
    EXPECT_FALSE (session->payment.free);

    PaymentPoll poll (*session);
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    EXPECT_EQ (session->payment.checkoutSessionId, a);
    EXPECT_FALSE (session->payment.free);
    EXPECT_EQ (service->sessionsOf (key), std::make_pair (1, 1));
}

// The payment site does not answer when the person leaves a checkout that
// was paid in the browser: the page is told the site cannot be reached and
// that a payment will still be found; the check goes on, quietly, and finds
// it once the site answers again.
TEST_F (FlowTest, WhileThePaymentSiteIsDownThePaymentIsStillFound)
{
    masterTrack();
    openCheckout();
    session->setCheckoutInBrowser();
    const auto a = session->payment.checkoutSessionId;
    ASSERT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);

    service->fault ("GET", "/api/checkout/verify", "close", 500, 0, 0);
    session->cancel();
    ASSERT_TRUE (waitFor (S::ready));
    EXPECT_TRUE ((bool) session->toVar()["payment"]["siteUnreachable"]);
    EXPECT_TRUE (inBook (*session, a));
    EXPECT_TRUE (log().contains ("payment site not reached for checkout session " + master::shortSessionId (a)));

    // Still down: quiet, and still looking.
    seen.clear();
    session->pollPayments();
    ASSERT_TRUE (settle());
    EXPECT_TRUE (takeChanges().empty());
    EXPECT_TRUE (inBook (*session, a));

    service->clearFaults();
    session->pollPayments();
    ASSERT_TRUE (waitFor (S::paid));
    EXPECT_FALSE ((bool) session->toVar()["payment"]["siteUnreachable"]);
    EXPECT_EQ (session->payment.checkoutSessionId, a);
}

// Something answers 404 for the payment page for a while (a proxy, a record
// read while the site rewrote it): that is not the site's word that the page
// takes no more money, so it stays watched, the log says so once, and the
// payment made meanwhile is found once the site answers; its master downloads.
TEST_F (FlowTest, APageAnswered404ForAWhileStaysWatchedAndItsPaymentIsFound)
{
    masterTrack();
    const auto key = session->master.objectKey;
    juce::String a;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (a));

    const auto logBefore = log().length();
    service->fault ("GET", "/api/checkout/verify", "status", 404, 0, 0);
    for (int check = 0; check < 3; ++check)
    {
        session->pollPayments();
        ASSERT_TRUE (settle());
        EXPECT_TRUE (inBook (*session, a)) << "check " << check;
    }
    ASSERT_EQ (service->finishPayment (service->payPage (a), true), 303);
    session->pollPayments();
    ASSERT_TRUE (settle());
    EXPECT_TRUE (inBook (*session, a));
    EXPECT_EQ (session->state, S::ready);
    EXPECT_TRUE ((bool) session->toVar()["payment"]["siteUnreachable"]);

    const auto said = log().substring (logBefore);
    const auto line = "no plain answer from the payment site for checkout session " + master::shortSessionId (a) + " (HTTP 404)";
    EXPECT_TRUE (said.contains (line)) << said;
    EXPECT_EQ (said.indexOf (line), said.lastIndexOf (line)) << "said once, not at every check";
    EXPECT_FALSE (said.contains ("can no longer be paid")) << said;

    service->clearFaults();
    session->pollPayments();
    ASSERT_TRUE (waitFor (S::paid));
    EXPECT_EQ (session->payment.checkoutSessionId, a);
    EXPECT_FALSE ((bool) session->toVar()["payment"]["siteUnreachable"]);
    EXPECT_TRUE (session->error.isEmpty()) << session->error;
    EXPECT_EQ (service->sessionsOf (key), std::make_pair (1, 1));
    ASSERT_NO_FATAL_FAILURE (downloadAWav ("after-404.wav"));
}

// The site's own word lets pages go: one cancelled on its payment page, and
// one the site says is another master's.
TEST_F (FlowTest, APageTheSiteSaysTakesNoMoreMoneyIsLetGo)
{
    masterTrack();
    juce::String a;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (a));
    ASSERT_EQ (service->finishPayment (service->payPage (a), false), 303);

    // A page of this run whose master the book has wrong: the site says it is another's.
    const auto other = session->master.objectKey.replaceSection (0, 1, session->master.objectKey.startsWithChar ('0') ? "1" : "0");
    juce::String b;
    session->reset();
    masterTrack();
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (b));
    for (auto& c : session->openCheckouts)
        if (c.sessionId == b)
            c.objectKey = other;

    session->pollPayments();
    ASSERT_TRUE (settle());
    EXPECT_FALSE (inBook (*session, a));
    EXPECT_FALSE (inBook (*session, b));
    EXPECT_TRUE (log().contains ("checkout session " + master::shortSessionId (a) + " can no longer be paid: The checkout was cancelled."));
    EXPECT_TRUE (log().contains ("checkout session " + master::shortSessionId (b) + " can no longer be paid: This checkout is for another master."));
}

// The service no longer has a kept master: asked before any save dialog, its
// definite answer lets the master go from the book and from what is left to
// save, and the page is told it is gone. An entry without an expiry gets the
// service's usual lifetime instead of being kept for ever; while the service
// does not answer, the kept master stays and says so.
TEST_F (FlowTest, AKeptMasterTheServiceNoLongerHasIsLetGoAndSaid)
{
    const auto book = folder / "book/master-payments.json";
    book.getParentDirectory().createDirectory();
    const juce::String unknownKey ("0123456789abcdef0123456789abcdef");
    book.replaceWithText (juce::JSON::toString (master::makeObject ({
        { "version", 1 },
        { "paid", juce::Array<juce::var> {
              master::makeObject ({ { "objectKey", unknownKey }, { "checkoutSessionId", "cs_test_0123456789abcdef0123456789abcdef" },
                                    { "trackName", "Lost.wav" } }) } },
        { "open", juce::Array<juce::var>() } })));

    session->restorePayments (book);
    ASSERT_EQ (session->toVar()["kept"].size(), 1);
    const auto lifetime = juce::Time::fromISO8601 (juce::JSON::parse (book)["paid"][0]["expiresAt"].toString())
                          - juce::Time::getCurrentTime();
    EXPECT_NEAR (lifetime.inHours(), 24.0, 0.1) << "kept for the service's usual lifetime, not for ever";
    EXPECT_TRUE (session->holdsUnsavedPaidMaster());

    // The service cannot be reached: nothing is let go, and the reason is kept to say.
    service->fault ("POST", "/master/download", "close", 500);
    std::optional<bool> available;
    session->checkKept (unknownKey, [&] (bool ok) { available = ok; });
    ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
    EXPECT_FALSE (*available);
    EXPECT_TRUE (session->holdsUnsavedPaidMaster());
    EXPECT_EQ (session->toVar()["kept"][0]["state"].toString(), "paid");
    EXPECT_EQ (session->toVar()["kept"][0]["error"].toString(), master::messageServiceUnreachable);

    available.reset();
    session->checkKept (unknownKey, [&] (bool ok) { available = ok; });
    ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
    EXPECT_FALSE (*available);
    const auto kept = session->toVar()["kept"];
    ASSERT_EQ (kept.size(), 1);
    EXPECT_EQ (kept[0]["state"].toString(), "gone");
    EXPECT_FALSE (session->holdsUnsavedPaidMaster()) << "the close question has nothing left to ask about";
    EXPECT_FALSE (session->hasPaymentsToCheck());
    EXPECT_TRUE (isEmptyBook (book)) << "nothing left to keep: " << book.loadFileAsString();
    EXPECT_TRUE (log().contains ("payments: the service no longer has the kept master objectKey=" + unknownKey));

    // A save asked for anyway starts nothing.
    session->downloadKept (unknownKey, folder / "lost.wav");
    EXPECT_EQ (session->toVar()["kept"][0]["state"].toString(), "gone");
}

// This run's own master, paid and not saved, that the service no longer has
// (its WAV gone there): asked before any save dialog, or answered so during
// the download itself, it is let go as a kept one is. It leaves the book and
// what is left to save, the page is told it is gone (in its own words: the
// master on screen, not an earlier one), the session keeps its track for a
// new master, and the next start offers nothing. A failure that says
// nothing for sure (no connection, a fault of the service) keeps it.
TEST_F (FlowTest, ThisRunsMasterTheServiceNoLongerHasIsLetGoAsAKeptOneIs)
{
    const auto book = folder / "book/master-payments.json";
    session->restorePayments (book);
    const auto keptEntry = [&] (const juce::String& key) {
        const auto kept = session->toVar()["kept"];
        for (const auto& k : *kept.getArray())
            if (k["objectKey"].toString() == key)
                return k;
        return juce::var();
    };

    // How the service's loss is found: asked first, or by the download itself.
    for (const bool askedFirst : { true, false })
    {
        SCOPED_TRACE (askedFirst ? "asked before the save dialog" : "found by the download");
        ASSERT_NO_FATAL_FAILURE (masterTrackPaidFor());
        const auto key = session->master.objectKey;
        ASSERT_EQ (juce::JSON::parse (book)["paid"].size(), 1);

        struct Failure { const char* what; const char* mode; int status; juce::String error; };
        for (const auto& f : { Failure { "dropped connection", "close", 500, master::messageServiceUnreachable },
                               Failure { "a fault of the service", "status", 500, "Injected failure" } })
        {
            SCOPED_TRACE (f.what);
            service->fault ("POST", "/master/download", f.mode, f.status);
            std::optional<bool> available;
            session->checkMaster ([&] (bool ok) { available = ok; });
            ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
            EXPECT_FALSE (*available);
            EXPECT_EQ (session->state, S::paid);
            EXPECT_EQ (session->error, f.error);
            EXPECT_TRUE (session->holdsUnsavedPaidMaster());
            EXPECT_EQ (keptEntry (key), juce::var()) << "still the master on screen";
            EXPECT_EQ (juce::JSON::parse (book)["paid"].size(), 1);
        }

        std::optional<bool> available;
        session->checkMaster ([&] (bool ok) { available = ok; });
        ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
        EXPECT_TRUE (*available) << "the service has it again";
        EXPECT_TRUE (session->error.isEmpty()) << session->error;

        const auto wav = service->data.dir.getChildFile ("masters/" + key + ".wav");
        ASSERT_TRUE (wav.deleteFile()) << wav.getFullPathName();
        const auto target = folder / "never.wav";
        if (askedFirst)
        {
            available.reset();
            session->checkMaster ([&] (bool ok) { available = ok; });
            ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
            EXPECT_FALSE (*available);
        }
        else
        {
            session->download (target);
            ASSERT_TRUE (test::pumpUntil ([&] { return session->state != S::delivering && session->state != S::paid; }))
                << session->error;
        }
        ASSERT_TRUE (settle());

        EXPECT_EQ (session->state, S::loaded) << "the track stays, to be mastered again";
        EXPECT_TRUE (session->hasTrack);
        EXPECT_FALSE (session->master.present);
        EXPECT_TRUE (session->error.isEmpty()) << session->error;
        EXPECT_FALSE (target.exists());
        const auto kept = keptEntry (key);
        ASSERT_TRUE (kept.isObject());
        EXPECT_EQ (kept["state"].toString(), "gone");
        EXPECT_TRUE ((bool) kept["own"]);
        EXPECT_EQ (kept["name"].toString(), "Song.wav");
        EXPECT_FALSE (session->holdsUnsavedPaidMaster()) << "the close question has nothing left to ask about";
        EXPECT_TRUE (session->unsavedPaidMasterKeys().isEmpty());
        EXPECT_FALSE (session->hasPaymentsToCheck());
        EXPECT_TRUE (isEmptyBook (book)) << "nothing left to keep: " << book.loadFileAsString();
        EXPECT_TRUE (log().contains ("payments: the service no longer has this run's master objectKey=" + key));

        // A save asked for anyway starts nothing.
        session->download (target);
        EXPECT_EQ (session->state, S::loaded);

        // A new master of the track is made; the one let go is an earlier one from then on.
        session->startMaster();
        ASSERT_TRUE (waitFor (S::ready)) << session->error;
        EXPECT_FALSE ((bool) keptEntry (key)["own"]);
        EXPECT_EQ (keptEntry (key)["state"].toString(), "gone");
    }

    // The next start offers nothing.
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    session->restorePayments (book);
    EXPECT_EQ (session->toVar()["kept"].size(), 0);
    EXPECT_FALSE (session->holdsUnsavedPaidMaster());
}

// Saved first, then let go by the service: the saved file and the results
// stay, the session stays saved, and the master is marked gone so that the
// page no longer offers to download it again; found before a save dialog or
// by a download itself.
TEST_F (FlowTest, ASavedMasterTheServiceNoLongerHasKeepsItsFileAndIsMarkedGone)
{
    for (const bool askedFirst : { true, false })
    {
        SCOPED_TRACE (askedFirst ? "asked before the save dialog" : "found by the download");
        ASSERT_NO_FATAL_FAILURE (masterTrackPaidFor());
        const auto key = session->master.objectKey;
        const auto saved = folder / (askedFirst ? "first.wav" : "second.wav");
        session->download (saved);
        ASSERT_TRUE (waitFor (S::delivered)) << session->error;
        const auto bytes = saved.loadFileAsString();
        EXPECT_FALSE ((bool) session->toVar()["master"]["gone"]);

        ASSERT_TRUE (service->data.dir.getChildFile ("masters/" + key + ".wav").deleteFile());
        ASSERT_TRUE (service->data.dir.getChildFile ("masters/" + key + ".json").deleteFile());
        if (askedFirst)
        {
            std::optional<bool> available;
            session->checkMaster ([&] (bool ok) { available = ok; });
            ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
            EXPECT_FALSE (*available);
        }
        else
        {
            session->download (folder / "never.wav");
            ASSERT_TRUE (test::pumpUntil ([&] { return session->state == S::delivered; })) << session->error;
            EXPECT_FALSE ((folder / "never.wav").exists());
        }
        ASSERT_TRUE (settle());

        EXPECT_EQ (session->state, S::delivered);
        EXPECT_TRUE (session->master.present) << "the results stay, as what the master was";
        EXPECT_TRUE ((bool) session->toVar()["master"]["gone"]);
        EXPECT_TRUE (session->error.isEmpty()) << session->error;
        EXPECT_EQ (saved.loadFileAsString(), bytes) << "the saved file is the person's";
        EXPECT_TRUE (log().contains ("payments: the service no longer has this run's master objectKey=" + key
                                     + ": Unknown or expired master.; the saved file stays")) << log();
    }

    // The next master starts afresh.
    session->reset();
    masterTrack();
    EXPECT_FALSE ((bool) session->toVar()["master"]["gone"]);
}

// "The mastering service can't be reached" goes with the service's next
// answer, whatever request it answers: a kept master's line and the
// session's own are not left beside a master made since. A gateway that
// stands in front of a service it cannot reach is no answer of the service.
TEST_F (FlowTest, TheServiceCannotBeReachedLineGoesWithItsNextAnswer)
{
    // A kept master: paid, then set aside for a new track.
    masterTrack();
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    const auto keptKey = session->master.objectKey;
    session->reset();
    ASSERT_EQ (session->toVar()["kept"].size(), 1);
    const auto keptError = [&] { return session->toVar()["kept"][0]["error"].toString(); };

    const auto notReached = [&] {
        service->fault ("POST", "/master/download", "close", 500);
        std::optional<bool> available;
        session->checkKept (keptKey, [&] (bool ok) { available = ok; });
        return test::pumpUntil ([&] { return available.has_value(); }) && ! *available;
    };
    ASSERT_TRUE (notReached());
    ASSERT_EQ (keptError(), master::messageServiceUnreachable);

    // A gateway's "unavailable" in front of the service: still not reached.
    session->loadFile (track, "Song.wav");
    ASSERT_TRUE (waitFor (S::loaded));
    service->fault ("POST", "/master", "status", 503);
    session->startMaster();
    ASSERT_TRUE (test::pumpUntil ([&] { return session->state == S::loaded && session->error.isNotEmpty(); }));
    EXPECT_EQ (keptError(), master::messageServiceUnreachable);

    // Upload and preview answered: the line goes, beside the new master.
    session->startMaster();
    ASSERT_TRUE (waitFor (S::ready)) << session->error;
    EXPECT_EQ (keptError(), "");

    // The checkout's answers, where the site is the service itself (as here).
    ASSERT_TRUE (notReached());
    ASSERT_EQ (keptError(), master::messageServiceUnreachable);
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    EXPECT_EQ (keptError(), "");

    // The session's own line, after its download was not answered, goes
    // when the service answers anything, here a kept master's download link
    // with a fault of its own.
    service->fault ("POST", "/master/download", "close", 500);
    session->download (folder / "own.wav");
    ASSERT_TRUE (test::pumpUntil ([&] { return session->state == S::paid && session->error.isNotEmpty(); }));
    ASSERT_EQ (session->toVar()["error"].toString(), master::messageServiceUnreachable);

    service->fault ("POST", "/master/download", "status", 500);
    std::optional<bool> available;
    session->checkKept (keptKey, [&] (bool ok) { available = ok; });
    ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
    EXPECT_EQ (keptError(), "Injected failure");
    EXPECT_EQ (session->toVar()["error"].toString(), "");
    EXPECT_EQ (session->state, S::paid);
}

// Asking the service for a paid master before its save dialog may take up to
// the request's limit: the page is told that its button is at work, and told
// again when the answer is in, whatever it is.
TEST_F (FlowTest, WhileTheServiceIsAskedForAPaidMasterThePageIsToldSo)
{
    masterTrack();
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    const auto keptKey = session->master.objectKey;
    session->reset();
    masterTrack();
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    ASSERT_EQ (session->toVar()["kept"].size(), 1);

    const auto keptChecking = [&] { return (bool) session->toVar()["kept"][0]["checking"]; };
    const auto ownChecking = [&] { return (bool) session->toVar()["delivery"]["checking"]; };
    int told = 0;
    session->onChange = [&told] { ++told; };

    for (const char* fault : { "", "close" })
    {
        SCOPED_TRACE (*fault ? "the service not reached" : "the service answers");
        if (*fault)
            service->fault ("POST", "/master/download", fault, 500);

        std::optional<bool> available;
        told = 0;
        session->checkKept (keptKey, [&] (bool ok) { available = ok; });
        EXPECT_TRUE (keptChecking());
        EXPECT_FALSE (ownChecking());
        EXPECT_GT (told, 0) << "the page was not told";
        ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
        EXPECT_FALSE (keptChecking());

        if (*fault)
            service->fault ("POST", "/master/download", fault, 500);
        available.reset();
        told = 0;
        session->checkMaster ([&] (bool ok) { available = ok; });
        EXPECT_TRUE (ownChecking());
        EXPECT_FALSE (keptChecking());
        EXPECT_GT (told, 0) << "the page was not told";
        ASSERT_TRUE (test::pumpUntil ([&] { return available.has_value(); }));
        EXPECT_FALSE (ownChecking());
        EXPECT_EQ (*available, ! *fault);
    }
    session->onChange = nullptr;
}

// What counts as the mastering service's answer: any HTTP answer of its
// own, a fault or a refusal included, but not a gateway's 502, 503 or 504 in
// front of it; the web site's answers only where the site is the service.
TEST_F (FlowTest, OnlyTheMasteringServicesOwnAnswersCount)
{
    ServiceRunner otherSite;
    ASSERT_TRUE (otherSite.isRunning());
    const master::MasterApi apart (transport, service->base, otherSite.base);
    const auto token = master::makeCancelToken();
    const auto counted = [] (auto&& request) {
        const auto before = master::MasterApi::serviceAnswersOnThisThread();
        request();
        return master::MasterApi::serviceAnswersOnThisThread() - before;
    };
    const juce::String key ("0123456789abcdef0123456789abcdef");

    EXPECT_EQ (counted ([&] { api->requestDownload (key, "t", "cs_unknown", {}, token); }), 1u) << "a refusal is an answer";
    EXPECT_EQ (counted ([&] { api->verifyCheckout ("cs_unknown", key, token); }), 1u) << "the site here is the service";
    EXPECT_EQ (counted ([&] { apart.verifyCheckout ("cs_unknown", key, token); }), 0u) << "another site says nothing of the service";
    EXPECT_EQ (counted ([&] { apart.requestDownload (key, "t", "cs_unknown", {}, token); }), 1u);
    for (const int gateway : { 502, 503, 504 })
    {
        service->fault ("POST", "/master/download", "status", gateway);
        EXPECT_EQ (counted ([&] { api->requestDownload (key, "t", "cs_unknown", {}, token); }), 0u) << gateway;
    }
    service->fault ("POST", "/master/download", "status", 500);
    EXPECT_EQ (counted ([&] { api->requestDownload (key, "t", "cs_unknown", {}, token); }), 1u);
    service->fault ("POST", "/master/download", "close", 500);
    EXPECT_EQ (counted ([&] { api->requestDownload (key, "t", "cs_unknown", {}, token); }), 0u);
}

// What the program needs to download a paid master not saved yet, and to
// check the pages still open, is on disk from the moment it is known, with
// owner-only access; a session started later (after a kill) offers it, also
// a payment made in the browser after the earlier one ended. Once saved,
// nothing is kept.
TEST_F (FlowTest, PaidMastersAndOpenPagesOutliveTheSession)
{
    const auto book = folder / "book/master-payments.json";
    auto restart = [&] {
        session.reset();
        session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
        session->restorePayments (book);
    };
    restart();

    // Paid, then the program ends before saving.
    masterTrack();
    const auto paidKey = session->master.objectKey;
    openCheckout();
    ASSERT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);
    session->checkoutReturned (true, session->payment.checkoutSessionId);
    ASSERT_TRUE (waitFor (S::paid));
    ASSERT_TRUE (book.existsAsFile());
    struct stat info {};
    ASSERT_EQ (::stat (book.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u) << "it holds what unlocks a download";
    const auto written = juce::JSON::parse (book);
    EXPECT_EQ ((int) written["version"], 1);
    ASSERT_EQ (written["paid"].size(), 1);
    EXPECT_EQ (written["paid"][0]["objectKey"].toString(), paidKey);
    EXPECT_EQ (written["paid"][0]["checkoutSessionId"].toString(), session->payment.checkoutSessionId);
    EXPECT_EQ (written["paid"][0]["trackName"].toString(), "Song.wav");
    EXPECT_EQ (written["paid"][0]["expiresAt"].toString(), session->master.expiresAt);
    EXPECT_EQ (written["paid"][0]["style"].toString(), session->master.settings.style);
    EXPECT_EQ ((int) written["paid"][0]["target"], session->master.settings.target);
    EXPECT_EQ (written["paid"][0]["madeAt"].toString(), session->master.madeAt);
    EXPECT_TRUE (session->master.madeAt.isNotEmpty());
    EXPECT_EQ (written["open"].size(), 0);

    // A second master's page, opened in the browser; the program ends.
    session->download (folder / "first.wav");
    ASSERT_TRUE (waitFor (S::delivered));
    EXPECT_TRUE (isEmptyBook (book)) << "saved: nothing left to keep: " << book.loadFileAsString();
    masterTrack();
    const auto laterKey = session->master.objectKey;
    openCheckout();
    session->setCheckoutInBrowser();
    const auto laterPage = session->payment.checkoutUrl;
    ASSERT_TRUE (book.existsAsFile());
    EXPECT_EQ (juce::JSON::parse (book)["open"][0]["objectKey"].toString(), laterKey);

    // Paid in the browser after the program ended; the next start finds it.
    restart();
    ASSERT_EQ (service->finishPayment (laterPage, true), 303);
    EXPECT_EQ (session->state, S::empty);
    session->pollPayments();
    ASSERT_TRUE (test::pumpUntil ([&] { return session->toVar()["kept"].size() == 1; }));
    EXPECT_EQ (session->toVar()["kept"][0]["objectKey"].toString(), laterKey);
    // Named on the page as it was made, though found only in the next run.
    EXPECT_EQ (session->toVar()["kept"][0]["style"].toString(), "Balanced");
    EXPECT_EQ ((int) session->toVar()["kept"][0]["target"], -14);
    EXPECT_TRUE (session->toVar()["kept"][0]["madeAt"].toString().isNotEmpty());
    ASSERT_EQ (juce::JSON::parse (book)["paid"].size(), 1);

    // Killed again before saving: offered again, and saves the same master.
    restart();
    ASSERT_EQ (session->toVar()["kept"].size(), 1);
    EXPECT_TRUE (session->holdsUnsavedPaidMaster());
    session->downloadKept (laterKey, folder / "later.wav");
    ASSERT_TRUE (test::pumpUntil ([&] { return session->toVar()["kept"][0]["state"].toString() == "delivered"; }))
        << session->toVar()["kept"][0]["error"].toString();
    EXPECT_TRUE (master::isWavFile (folder / "later.wav"));
    EXPECT_TRUE (isEmptyBook (book)) << book.loadFileAsString();
    EXPECT_EQ (service->sessionsOf (paidKey).second, 1);
    EXPECT_EQ (service->sessionsOf (laterKey).second, 1);
}

// A book left by an earlier run is read with care: what the service has let
// go by now is dropped, an unreadable book is set aside (never written
// over), and a write cut short leaves no stray file.
TEST_F (FlowTest, AnEarlierRunsBookIsReadWithCare)
{
    const auto book = folder / "book/master-payments.json";
    book.getParentDirectory().createDirectory();
    const auto past = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    const auto future = juce::Time::getCurrentTime() + juce::RelativeTime::hours (5);
    book.replaceWithText (juce::JSON::toString (master::makeObject ({
        { "version", 1 },
        { "paid", juce::Array<juce::var> {
              master::makeObject ({ { "objectKey", "k-old" }, { "checkoutSessionId", "cs_old" }, { "trackName", "Old.wav" }, { "expiresAt", past.toISO8601 (true) } }),
              master::makeObject ({ { "objectKey", "k-live" }, { "freeOrderId", "fo_live" }, { "trackName", "Live.wav" }, { "expiresAt", future.toISO8601 (true) } }),
              master::makeObject ({ { "objectKey", "" }, { "checkoutSessionId", "cs_nokey" } }) } },
        { "open", juce::Array<juce::var> {
              master::makeObject ({ { "sessionId", "cs_gone" }, { "objectKey", "k-gone" }, { "expiresAt", past.toISO8601 (true) } }) } } })));
    const auto stray = book.getSiblingFile (book.getFileName() + "." + juce::String ((int) anEndedProcess()) + ".tmp");
    stray.replaceWithText ("{");

    session->restorePayments (book);
    const auto kept = session->toVar()["kept"];
    ASSERT_EQ (kept.size(), 2);
    EXPECT_EQ (kept[0]["objectKey"].toString(), "k-old");
    EXPECT_EQ (kept[0]["state"].toString(), "gone") << "an expired master is said to be gone";
    EXPECT_EQ (kept[1]["objectKey"].toString(), "k-live");
    EXPECT_TRUE (session->openCheckouts.empty());
    EXPECT_FALSE (stray.exists());
    EXPECT_EQ (juce::JSON::parse (book)["paid"].size(), 1);
    EXPECT_TRUE (log().contains ("payments: the kept master objectKey=k-old expired at the service"));

    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    book.replaceWithText ("not json");
    session->restorePayments (book);
    EXPECT_FALSE (book.exists());
    ASSERT_EQ (session->paymentsSetAside.size(), 1);
    EXPECT_EQ (juce::File (session->paymentsSetAside[0]).loadFileAsString(), "not json");
    EXPECT_TRUE (session->toVar()["kept"].getArray()->isEmpty());
}

KESTRUNE_TEST_MAIN
