// The operations that move a track through the mastering flow. Each checks
// the state first and does nothing when it does not apply; slow work runs as a
// job whose apply step comes back on the message thread only while it is current.

#include "MasterSession.h"

#include "ImportProbe.h"
#include "MasterApi.h"

#include "shared/DiagnosticLog.h"

#include <algorithm>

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
            master.settings = jobSettings;
            master.objectKey = got.objectKey;
            master.expiresAt = got.expiresAt;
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

    auto usedCode = code.trim();
    if (usedCode.isEmpty())
        usedCode = payment.code;

    // The checkout session an earlier checkout of this master left behind:
    // it may have been paid in the browser after the checkout was left.
    const auto earlierSession = payment.checkoutSessionId;

    auto token = beginJob();
    error.clear();
    notice.clear();
    payment.checkoutUrl.clear();
    payment.freeOrderId.clear();
    payment.inBrowser = false;
    setState (checkout);
    logLine (juce::String ("checkout start") + (usedCode.isNotEmpty() ? " with code" : ""));

    auto* client = &api;

    runAsync ([this, client, usedCode, earlierSession, objectKey = master.objectKey, title = track.name, token]() -> std::function<void()>
    {
        const auto failTo = [this] (juce::String message) -> std::function<void()>
        {
            return [this, message] { fail (ready, message); };
        };

        if (earlierSession.isNotEmpty())
        {
            const auto earlier = client->verifyCheckout (earlierSession, objectKey, token);

            if (earlier.cancelled)
                return nothing();

            if (earlier.value && earlier.value->paid)
                return [this, status = *earlier.value, earlierSession]
                {
                    logLine ("checkout: the earlier checkout session " + shortSessionId (earlierSession) + " is paid");
                    takePayment (status);
                };

            // Not knowing whether it was paid, a second payment page could
            // charge twice: the user tries again later instead.
            if (! isPlainAnswer (earlier))
                return failTo (earlier.error);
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

                return [this, orderId = *redeemed.value, quoteCode]
                {
                    payment.freeOrderId = orderId;
                    payment.code = quoteCode;
                    payment.free = true;
                    payment.priceCents = 0;
                    logLine ("checkout: free code redeemed");
                    setState (paid);
                };
            }
        }

        const auto session = client->createCheckoutSession (objectKey, title, usedCode, token);

        if (session.cancelled)
            return nothing();

        if (! session.value)
            return failTo (session.error);

        return [this, info = *session.value]
        {
            payment.checkoutUrl = info.url;
            payment.checkoutSessionId = info.sessionId;
            logLine ("checkout session created " + shortSessionId (info.sessionId));
            notify();
        };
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

        return [this, result, userInitiated]
        {
            payment.verifying = false;

            if (result.cancelled || state != checkout)
                return;

            if (result.value && result.value->paid)
            {
                takePayment (*result.value);
                return;
            }

            // A quiet check leaves no trace; the timer tries again.
            if (! userInitiated)
                return;

            if (result.value)
                notice = messageNotPaidYet;
            else
                error = result.error;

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
    logLine ("payment verified");
    setState (paid);
}

bool MasterSession::isPlainAnswer (const ApiResult<PaymentStatus>& result)
{
    // The site answered, paid or not (cancelled, unknown, another master's);
    // no answer at all or a fault of its own says nothing about the payment.
    return result.value.has_value() || (result.status >= 200 && result.status < 500);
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

        return [this, result, windowClosed]
        {
            if (result.cancelled || state != checkout)
                return;

            if (result.value && result.value->paid)
            {
                takePayment (*result.value);
                return;
            }

            const bool answered = isPlainAnswer (result);
            if (answered || ! windowClosed)
            {
                // Plainly not paid; or the page gave up the checkout and the
                // check failed, and then the checkout session is kept for
                // the next checkout of this master to check first.
                if (! answered)
                    logLine ("checkout left without an answer from the site: " + result.error);
                abandonCheckout();
                return;
            }

            // The check itself failed: the user may well have paid, so the
            // checkout session is kept and the quiet check goes on. The window
            // the user closed goes; the payment continues outside it.
            logLine ("session error in checkout: " + result.error);
            error = result.error;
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
            return [this, fallback, message = link.error] { fail (fallback(), message); };

        const auto wav = client->downloadWav (link.value->playbackUrl, target, progressFn, token);

        if (wav.cancelled)
            return nothing();

        if (! wav.value)
            return [this, fallback, message = wav.error] { fail (fallback(), message); };

        return [this, target, expiry = link.value->expiresAt, bytes = *wav.value]
        {
            if (expiry.isNotEmpty())
                master.expiresAt = expiry;

            delivery.savedFile = target;
            delivery.bytes = bytes;
            progress = 1;
            logLine ("downloaded: saved " + juce::String (bytes) + " bytes");
            setState (delivered);
        };
    });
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

    const auto keptSettings = master.settings;
    master = MasterResult();
    master.settings = keptSettings;

    payment = PaymentInfo();
    delivery = DeliveryInfo();
    error.clear();
    notice.clear();
    progress = 0;
    setState (empty);
}

void MasterSession::setSettings (const MasterSettings& newSettings)
{
    settings = newSettings;

    if (state == loaded || state == ready)
        error.clear();

    notify();
}

} // namespace kestrune::master
