// The operations that move a track through the mastering flow. Each checks
// the state first and does nothing when it does not apply; slow work runs as a
// job whose apply step comes back on the message thread only while it is current.

#include "MasterSession.h"

#include "ImportProbe.h"
#include "MasterApi.h"

#include "shared/DiagnosticLog.h"

#include <algorithm>
#include <utility>

namespace kestrune::master
{
namespace
{
const juce::String messageSettingsChanged { "Re-master or revert your settings first, so you pay for the master you hear." };
const juce::String messageNotPaidYet { "Payment is not complete yet." };
const juce::String messageBrowserNotOpened { "Your browser could not be opened. Please pay in the checkout window." };

juce::String presetForLog (const juce::String& style)
{
    auto index = styleNames.indexOf (style);
    if (index < 0)
        index = 0;
    return index < presetNames.size() ? presetNames[index] : juce::String();
}

std::function<void()> nothing()
{
    return [] {};
}
} // namespace

//==============================================================================
void MasterSession::loadFile (const juce::File& file, const juce::String& name)
{
    beginJob();

    // Earlier masters already saved are not shown beside a new track;
    // those not saved yet stay until they are.
    paidMasters.erase (std::remove_if (paidMasters.begin(), paidMasters.end(), [] (const PaidMaster& m) {
        return m.savedFile.getFullPathName().isNotEmpty() && ! m.downloading;
    }), paidMasters.end());

    reset();
    auto token = beginJob();
    setState (reading);

    auto* formatManager = &formats;
    runAsync ([this, formatManager, file, name, token]() -> std::function<void()>
    {
        auto result = probeAudioFile (*formatManager, file, name, trackPeakCount, token);

        return [this, result]
        {
            if (result.cancelled)
                return;

            if (result.value)
            {
                track = *result.value;
                hasTrack = true;
                setState (loaded);
                return;
            }

            hasTrack = false;
            fail (empty, result.error);
        };
    });
}

void MasterSession::startMaster()
{
    if (! hasTrack || (state != loaded && state != ready))
        return;

    previousState = state;
    auto token = beginJob();
    error.clear();
    notice.clear();
    progress = 0;
    forgetOwnGone();
    setState (mastering);

    const auto previewFile = previewsFolder.getChildFile ("preview-" + juce::String (jobGeneration) + ".mp3");

    logLine ("master start style=" + settings.style + " (" + presetForLog (settings.style) + ")"
             + " target=" + juce::String (settings.target) + " width=" + juce::String (settings.width)
             + " low=" + juce::String (settings.low) + " clarity=" + juce::String (settings.clarity));

    auto* client = &api;
    auto progressFn = makeProgressCallback (mastering, 0.15);

    runAsync ([this, client, jobSettings = settings, jobTrack = track, previewFile, token, progressFn]() -> std::function<void()>
    {
        const auto upload = client->uploadMaster (jobTrack.file, jobTrack.mime, jobTrack.name, jobSettings, progressFn, token);

        ApiResult<juce::File> preview;
        if (upload.value)
            preview = client->downloadPreview (upload.value->previewUrl, previewFile, token);

        return [this, upload, preview, jobSettings]
        {
            if (upload.cancelled || preview.cancelled)
                return;

            if (! upload.value)
            {
                fail (previousState, upload.error);
                return;
            }

            if (! preview.value)
            {
                fail (previousState, preview.error);
                return;
            }

            const auto& got = *upload.value;
            master.present = true;
            master.goneFromService = false;
            master.settings = jobSettings;
            master.objectKey = got.objectKey;
            master.expiresAt = got.expiresAt;
            master.madeAt = juce::Time::getCurrentTime().toISO8601 (true);
            master.lufsBefore = got.lufsBefore;
            master.lufsAfter = got.lufsAfter;
            master.analysisBefore = got.analysisBefore;
            master.analysisAfter = got.analysisAfter;

            payment.code.clear();
            payment.codeLabel.clear();
            payment.checkoutUrl.clear();
            payment.checkoutSessionId.clear();
            payment.freeOrderId.clear();
            payment.free = false;
            payment.priceCents = 900;

            master.previewFile = *preview.value;
            const auto duration = track.duration;
            master.previewStart = std::min (std::max (duration - 1.0, 0.0), 60.0);
            master.previewDuration = std::max (std::min (duration - master.previewStart, 30.0), 0.0);
            progress = 1;

            logLine ("master ready objectKey=" + got.objectKey + " lufs " + juce::String (got.lufsBefore, 1)
                     + " -> " + juce::String (got.lufsAfter, 1));
            setState (ready);
        };
    });
}

//==============================================================================
void MasterSession::startCheckout (const juce::String& code)
{
    if (state != ready || ! master.present)
        return;

    if (settingsChanged())
    {
        notice = messageSettingsChanged;
        notify();
        return;
    }

    // A payment found for this master while it was being made again: taken
    // up as it is, no second payment page.
    if (const auto* kept = findKept (master.objectKey); kept != nullptr && kept->savedFile.getFullPathName().isEmpty())
    {
        logLine ("checkout: this master is paid already (checkout session " + shortSessionId (kept->checkoutSessionId) + ")");
        payment.checkoutSessionId = kept->checkoutSessionId;
        payment.freeOrderId = kept->freeOrderId;
        payment.free = kept->freeOrderId.isNotEmpty();
        payment.email = kept->email;
        error.clear();
        notice.clear();
        setState (paid);
        return;
    }

    auto usedCode = code.trim();
    if (usedCode.isEmpty())
        usedCode = payment.code;

    // Every payment page opened earlier for this master may have been paid
    // meanwhile (in the browser, after the checkout was left): each is
    // checked before a new one is opened.
    std::vector<OpenCheckout> earlier;
    for (const auto& c : openCheckouts)
        if (c.objectKey == master.objectKey)
            earlier.push_back (c);

    auto token = beginJob();
    error.clear();
    notice.clear();
    payment.checkoutUrl.clear();
    payment.checkoutSessionId.clear();
    payment.freeOrderId.clear();
    payment.inBrowser = false;
    setState (checkout);
    logLine (juce::String ("checkout start") + (usedCode.isNotEmpty() ? " with code" : ""));

    auto* client = &api;

    runAsync ([this, client, usedCode, earlier, objectKey = master.objectKey, title = track.name, token]() -> std::function<void()>
    {
        // What the earlier checks found is recorded whatever comes after.
        std::vector<std::pair<juce::String, ApiResult<PaymentStatus>>> checked;

        // Each outcome applies only while this checkout is still waiting for
        // it: a payment found meanwhile (by the 3-second check) wins.
        const auto applying = [this, &checked] (std::function<void()> fn) -> std::function<void()>
        {
            return [this, checked, fn]
            {
                const bool pendingBefore = currentCheckPending();
                for (const auto& [id, result] : checked)
                    if (! (result.value && result.value->paid))
                        noteCheck (id, result);

                if (state != checkout)
                {
                    if (currentCheckPending() != pendingBefore)
                        notify();
                    return;
                }

                fn();
            };
        };
        const auto failTo = [this, &applying] (juce::String message) -> std::function<void()>
        {
            return applying ([this, message] { fail (ready, message); });
        };

        for (const auto& c : earlier)
        {
            const auto result = client->verifyCheckout (c.sessionId, objectKey, token);

            if (result.cancelled)
                return nothing();

            if (result.value && result.value->paid)
                return applying ([this, c, status = *result.value]
                {
                    logLine ("checkout: the earlier checkout session " + shortSessionId (c.sessionId) + " is paid");
                    paymentFound (c, status);
                });

            checked.emplace_back (c.sessionId, result);

            // Not knowing whether it was paid, a second payment page could
            // charge twice: the user is told the site cannot be reached, and
            // the 3-second check goes on looking for the payment.
            if (! isPlainAnswer (result))
                return failTo (messageSiteUnreachable);
        }

        if (usedCode.isNotEmpty())
        {
            const auto quote = client->validateDiscount (usedCode, token);

            if (quote.cancelled)
                return nothing();

            if (! quote.value)
                return failTo (quote.error);

            if (quote.value->free)
            {
                const auto quoteCode = quote.value->code;
                const auto redeemed = client->redeemDiscount (quoteCode, objectKey, token);

                if (redeemed.cancelled)
                    return nothing();

                if (! redeemed.value)
                    return failTo (redeemed.error.isNotEmpty() ? redeemed.error : messageFreeCodeFailed);

                return applying ([this, orderId = *redeemed.value, quoteCode]
                {
                    payment.freeOrderId = orderId;
                    payment.code = quoteCode;
                    payment.free = true;
                    payment.priceCents = 0;
                    logLine ("checkout: free code redeemed");
                    bookCurrentPaid();
                    setState (paid);
                });
            }
        }

        const auto session = client->createCheckoutSession (objectKey, title, usedCode, token);

        if (session.cancelled)
            return nothing();

        if (! session.value)
            return failTo (session.error);

        // The site takes one payment per master and names the session that
        // paid this one: that payment is taken up instead of a new page.
        if (const auto paidId = session.value->paidSessionId; paidId.isNotEmpty())
        {
            const auto status = client->verifyCheckout (paidId, objectKey, token);

            if (status.cancelled)
                return nothing();

            if (status.value && status.value->paid)
                return applying ([this, paidId, status = *status.value]
                {
                    logLine ("checkout: the site says this master is paid already (checkout session " + shortSessionId (paidId) + ")");
                    auto taken = status;
                    if (taken.sessionId.isEmpty())
                        taken.sessionId = paidId;
                    takePayment (taken);
                });

            return failTo (isPlainAnswer (status) ? status.error : messageSiteUnreachable);
        }

        return applying ([this, info = *session.value, objectKey, title]
        {
            payment.checkoutUrl = info.url;
            payment.checkoutSessionId = info.sessionId;
            if (info.sessionId.isNotEmpty())
            {
                openCheckouts.push_back ({ info.sessionId, objectKey, title, master.expiresAt, false, currentLabel() });
                savePayments();
            }
            logLine ("checkout session created " + shortSessionId (info.sessionId));
            notify();
        });
    });
}

void MasterSession::verifyPayment (bool userInitiated)
{
    if (state != checkout || payment.verifying || payment.checkoutSessionId.isEmpty())
        return;

    payment.verifying = true;

    if (userInitiated)
    {
        error.clear();
        notice.clear();
        notify();
    }

    auto* client = &api;

    runAsync ([this, client, sessionId = payment.checkoutSessionId, objectKey = master.objectKey,
               token = cancelToken, userInitiated]() -> std::function<void()>
    {
        const auto result = client->verifyCheckout (sessionId, objectKey, token);

        return [this, result, userInitiated, sessionId]
        {
            payment.verifying = false;

            if (result.cancelled || state != checkout)
                return;

            if (result.value && result.value->paid)
            {
                auto status = *result.value;
                if (status.sessionId.isEmpty())
                    status.sessionId = sessionId;
                takePayment (status);
                return;
            }

            const bool pendingBefore = currentCheckPending();
            noteCheck (sessionId, result);
            const bool reached = isPlainAnswer (result);

            // A quiet check leaves no trace, but for a site that stops or
            // starts answering: the page says whether it can be reached. The
            // timer tries again.
            if (! userInitiated)
            {
                if (currentCheckPending() != pendingBefore)
                    notify();
                return;
            }

            if (result.value)
                notice = messageNotPaidYet;
            else
                error = reached ? result.error : messageSiteUnreachable;

            notify();
        };
    });
}

void MasterSession::checkoutReturned (bool success, const juce::String& sessionId)
{
    if (state != checkout)
        return;

    if (success)
    {
        if (sessionId.isNotEmpty())
            payment.checkoutSessionId = sessionId;

        verifyPayment (true);
        return;
    }

    logLine ("checkout cancelled on Stripe page");
    abandonCheckout();
}

void MasterSession::abandonCheckout()
{
    beginJob();
    payment.checkoutUrl.clear();
    payment.inBrowser = false;
    payment.verifying = false;
    notice = messageCheckoutCancelled;
    setState (ready);
}

void MasterSession::takePayment (const PaymentStatus& status)
{
    if (status.sessionId.isNotEmpty())
        payment.checkoutSessionId = status.sessionId;

    payment.email = status.email;
    // What was said while the payment was looked for (the site not
    // reached, a checkout left) no longer holds.
    error.clear();
    notice.clear();
    bookCurrentPaid();
    logLine ("payment verified");
    setState (paid);
}

bool MasterSession::isPlainAnswer (const ApiResult<PaymentStatus>& result)
{
    // The site answered, paid or not, or said in its own words that the page
    // takes no more money (cancelled, replaced, expired, another master's).
    // No answer at all, a fault of its own, "try later", a bare 404 or 403
    // (from something in between, or a record the site could not read just
    // then) says nothing about the payment.
    return result.value.has_value() || result.definite;
}

void MasterSession::checkoutClosed()
{
    if (state != checkout || payment.inBrowser)
        return;

    if (payment.checkoutSessionId.isEmpty())
    {
        abandonCheckout();
        return;
    }

    leaveCheckoutAfterOneCheck (true);
}

void MasterSession::leaveCheckoutAfterOneCheck (bool windowClosed)
{
    auto* client = &api;

    runAsync ([this, client, sessionId = payment.checkoutSessionId, objectKey = master.objectKey,
               token = cancelToken, windowClosed]() -> std::function<void()>
    {
        const auto result = client->verifyCheckout (sessionId, objectKey, token);

        return [this, result, windowClosed, sessionId]
        {
            if (result.cancelled || state != checkout)
                return;

            if (result.value && result.value->paid)
            {
                auto status = *result.value;
                if (status.sessionId.isEmpty())
                    status.sessionId = sessionId;
                takePayment (status);
                return;
            }

            noteCheck (sessionId, result);
            const bool answered = isPlainAnswer (result);
            if (answered || ! windowClosed)
            {
                // Plainly not paid; or the page gave up the checkout and the
                // check failed: the checkout session stays in the book, and
                // the 3-second check goes on looking for its payment (the
                // page says the site cannot be reached).
                if (! answered)
                    logLine ("checkout left without an answer from the site: " + result.error);
                abandonCheckout();
                return;
            }

            // The check itself failed: the user may well have paid, so the
            // checkout session is kept and the quiet check goes on. The window
            // the user closed goes; the payment continues outside it.
            logLine ("session error in checkout: " + result.error);
            error = messageSiteUnreachable;
            payment.inBrowser = true;
            notify();
        };
    });
}

void MasterSession::setCheckoutInBrowser()
{
    if (state != checkout || payment.checkoutUrl.isEmpty())
        return;

    payment.inBrowser = true;
    notify();
}

void MasterSession::checkoutBrowserFailed()
{
    if (state != checkout || payment.checkoutUrl.isEmpty())
        return;

    logLine ("checkout: the browser could not be opened");
    notice = messageBrowserNotOpened;
    notify();
}

//==============================================================================
void MasterSession::download (const juce::File& target)
{
    if ((state != paid && state != delivered) || target.getFullPathName().isEmpty())
        return;

    auto token = beginJob();
    error.clear();
    notice.clear();
    progress = 0;
    setState (delivering);

    auto* client = &api;
    auto progressFn = makeProgressCallback (delivering, 1.0);

    // Where a failure returns to is decided when it arrives: an earlier save
    // may have been deleted meanwhile.
    const auto fallback = [this] { return delivery.savedFile.existsAsFile() ? delivered : paid; };

    runAsync ([this, client, target, objectKey = master.objectKey, title = track.name,
               sessionId = payment.checkoutSessionId, orderId = payment.freeOrderId,
               token, progressFn, fallback]() -> std::function<void()>
    {
        const auto link = client->requestDownload (objectKey, title, sessionId, orderId, token);

        if (link.cancelled)
            return nothing();

        if (! link.value)
            return [this, fallback, message = link.error, gone = link.definite]
            {
                // Asked before its save dialog, the service had it still; it
                // let it go since. Unsaved, it is let go here too.
                if (gone && fallback() == paid)
                    return ownMasterGone (message);
                if (gone)
                    return savedMasterGone (message);
                fail (fallback(), message);
            };

        const auto wav = client->downloadWav (link.value->playbackUrl, target, progressFn, token);

        if (wav.cancelled)
            return nothing();

        if (! wav.value)
            return [this, fallback, message = wav.error]
            {
                fail (fallback(), message);
            };

        return [this, target, expiry = link.value->expiresAt, bytes = *wav.value]
        {
            if (expiry.isNotEmpty())
                master.expiresAt = expiry;

            delivery.savedFile = target;
            delivery.bytes = bytes;
            lastSavedMaster = target;
            progress = 1;
            logLine ("downloaded: saved " + juce::String (bytes) + " bytes");

            // Saved: nothing of it needs keeping for a later run.
            paidMasters.erase (std::remove_if (paidMasters.begin(), paidMasters.end(),
                                               [this] (const PaidMaster& m) { return m.objectKey == master.objectKey; }),
                               paidMasters.end());
            savePayments();
            setState (delivered);
        };
    });
}

void MasterSession::checkMaster (std::function<void (bool)> then)
{
    if (! master.present || (state != paid && state != delivered))
        return then (false);

    auto* client = &api;

    // Asking may take up to the request's limit: the page shows the button at work.
    checkingMaster = true;
    notify();

    runSide ([this, client, objectKey = master.objectKey, title = track.name, sessionId = payment.checkoutSessionId,
              orderId = payment.freeOrderId, token = sideCancel, then]() -> std::function<void()>
    {
        const auto link = client->requestDownload (objectKey, title, sessionId, orderId, token);

        return [this, objectKey, link, then]
        {
            if (std::exchange (checkingMaster, false))
                notify();
            // The session moved on meanwhile (a reset, a download begun beside it).
            if (link.cancelled || ! master.present || master.objectKey != objectKey || (state != paid && state != delivered))
                return then (false);

            if (link.value)
            {
                if (error.isNotEmpty())
                {
                    error.clear();
                    notify();
                }
                return then (true);
            }

            // The service no longer has it. Not saved, nothing of it is left
            // to keep; saved, the file the person has stays as it is.
            if (link.definite && state == paid)
            {
                ownMasterGone (link.error);
                return then (false);
            }
            if (link.definite)
            {
                savedMasterGone (link.error);
                return then (false);
            }

            logLine ("the master objectKey=" + objectKey + " cannot be downloaded now: " + link.error);
            error = link.error;
            notify();
            then (false);
        };
    });
}

void MasterSession::ownMasterGone (const juce::String& why)
{
    logLine ("payments: the service no longer has this run's master objectKey=" + master.objectKey + ": " + why
             + "; let go");

    // It stays among the masters kept apart, marked gone, so that the page
    // says so as it does for any other; it leaves the book.
    auto* entry = &paidEntryForCurrentMaster();
    entry->gone = true;
    entry->ownWhenGone = true;
    entry->downloading = false;
    entry->progress = 0;
    entry->error.clear();

    // The track stays, to be mastered again or replaced; the master, its
    // payment and any download of it go.
    beginJob();
    dropMaster();
    savePayments();
    setState (hasTrack ? loaded : empty);
}

void MasterSession::savedMasterGone (const juce::String& why)
{
    logLine ("payments: the service no longer has this run's master objectKey=" + master.objectKey + ": " + why
             + "; the saved file stays");
    master.goneFromService = true;
    error.clear();
    progress = 0;
    if (state != delivered)
        setState (delivered);
    else
        notify();
}

//==============================================================================
void MasterSession::cancel()
{
    switch (state)
    {
        case reading:
            beginJob();
            hasTrack = false;
            setState (empty);
            break;

        case mastering:
            beginJob();
            progress = 0;
            logLine ("master cancelled");
            setState (previousState);
            break;

        case checkout:
            // A payment page that was shown may have been paid meanwhile,
            // here or in the browser: one check before leaving it.
            if (payment.checkoutUrl.isNotEmpty() && payment.checkoutSessionId.isNotEmpty())
            {
                logLine ("checkout cancelled: checking the payment once");
                leaveCheckoutAfterOneCheck (false);
            }
            else
            {
                abandonCheckout();
            }
            break;

        case delivering:
            beginJob();
            progress = 0;
            setState (delivery.savedFile.existsAsFile() ? delivered : paid);
            break;

        case empty:
        case loaded:
        case ready:
        case paid:
        case delivered:
        default:
            break;
    }
}

void MasterSession::reset()
{
    beginJob();

    hasTrack = false;
    track = TrackInfo();
    dropMaster();
    forgetOwnGone();
    setState (empty);
}

void MasterSession::dropMaster()
{
    // The settings stay, for the next master of this or another track.
    const auto keptSettings = master.settings;
    master = MasterResult();
    master.settings = keptSettings;

    payment = PaymentInfo();
    delivery = DeliveryInfo();
    error.clear();
    notice.clear();
    progress = 0;
}

void MasterSession::forgetOwnGone()
{
    for (auto& m : paidMasters)
        m.ownWhenGone = false;
}

void MasterSession::setSettings (const MasterSettings& newSettings)
{
    settings = newSettings;

    if (state == loaded || state == ready)
        error.clear();

    notify();
}

} // namespace kestrune::master
