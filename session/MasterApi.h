#pragma once

#include "ApiResult.h"
#include "Jobs.h"
#include "MasterTypes.h"

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <optional>
#include <utility>

namespace kestrune::master
{

class Transport;
struct HttpResponse;

//==============================================================================
/** The mastering service's answer to an upload. */
struct MasterUpload
{
    juce::String previewUrl;    // absolute address of the mastered preview
    juce::String objectKey;     // the service's key of the master
    juce::String expiresAt;     // as sent
    double lufsBefore = std::numeric_limits<double>::quiet_NaN();
    double lufsAfter = std::numeric_limits<double>::quiet_NaN();
    juce::var analysisBefore;
    juce::var analysisAfter;
};

/** Where the full WAV master can be fetched. */
struct DownloadLink
{
    juce::String playbackUrl;
    juce::String expiresAt;
};

/** The web site's price for a discount code. */
struct DiscountQuote
{
    juce::String code;      // as the site spelled it
    bool free = false;
    int percentOff = 0;     // 0 or less: none
    int finalCents = 900;   // price after the code, US cents
    juce::String label;
};

struct CheckoutSessionInfo
{
    juce::String url;       // the hosted payment page
    juce::String sessionId;
    // Set instead of the two above when the site refused a new payment page
    // because the master is paid for already: the paid checkout session.
    juce::String paidSessionId;
};

struct PaymentStatus
{
    bool paid = false;
    juce::String sessionId;
    juce::String email;
};

/** What the payment page's return to the site's /master page said. */
struct CheckoutReturn
{
    bool success = false;   // paid rather than cancelled
    juce::String sessionId;
};

//==============================================================================
/** Client of the mastering service and the web site. Every call blocks on the
    transport and is made from a worker job with that job's cancel token; the
    object never changes after construction, so threads may share it. */
class MasterApi
{
public:
    MasterApi (Transport& transport, const juce::String& apiBase, const juce::String& siteBase);

    // Mastering service
    ApiResult<MasterUpload> uploadMaster (const juce::File& track, const juce::String& mimeType,
                                          const juce::String& trackTitle, const MasterSettings& settings,
                                          ProgressFn progress, CancelToken cancel) const;
    ApiResult<juce::File> downloadPreview (const juce::String& previewUrl, const juce::File& target,
                                           CancelToken cancel) const;
    ApiResult<DownloadLink> requestDownload (const juce::String& objectKey, const juce::String& trackTitle,
                                             const juce::String& checkoutSessionId, const juce::String& freeOrderId,
                                             CancelToken cancel) const;
    ApiResult<juce::int64> downloadWav (const juce::String& playbackUrl, const juce::File& target,
                                        ProgressFn progress, CancelToken cancel) const;

    // Web site
    ApiResult<DiscountQuote> validateDiscount (const juce::String& code, CancelToken cancel) const;
    ApiResult<juce::String> redeemDiscount (const juce::String& code, const juce::String& objectKey,
                                            CancelToken cancel) const;
    ApiResult<CheckoutSessionInfo> createCheckoutSession (const juce::String& objectKey, const juce::String& trackTitle,
                                                          const juce::String& promoCode, CancelToken cancel) const;
    ApiResult<PaymentStatus> verifyCheckout (const juce::String& checkoutSessionId, const juce::String& objectKey,
                                             CancelToken cancel) const;

    const juce::String& getApiBase() const noexcept { return apiBase; }
    const juce::String& getSiteBase() const noexcept { return siteBase; }

    /** How many answers of the mastering service itself (its upload, preview,
        download link and WAV requests) the calling thread has had so far. A
        job reads it before and after its work to learn whether the service
        answered it: then a line saying the service cannot be reached no
        longer holds. The web site's answers count only where the site is
        the service itself (the same scheme, host and port): elsewhere they
        say nothing about the service. */
    static juce::uint64 serviceAnswersOnThisThread() noexcept;

private:
    /** Counts an answer of the web site as the service's own where they are one. */
    void noteSiteAnswer (const HttpResponse& answer) const;

    Transport& transport;
    const juce::String apiBase;
    const juce::String siteBase;
    const bool siteIsTheService;

    JUCE_DECLARE_NON_COPYABLE (MasterApi)
};

//==============================================================================
/** The built-in base addresses, used when no environment variable names others. */
juce::String builtInServiceBase();
juce::String builtInSiteBase();

/** Removes every trailing "/". */
juce::String normaliseBaseUrl (const juce::String& base);

/** An absolute http(s) address unchanged; anything else joined to the base with one "/". */
juce::String resolveUrl (const juce::String& address, const juce::String& base);

/** Asks the service for the file itself ("download=1") when the address is one
    master below "/masters/"; other addresses are only resolved. */
juce::String withDownloadFlag (const juce::String& address, const juce::String& serviceBase);

/** At least 44 bytes, "RIFF" at 0 and "WAVE" at 8. */
bool isWavFile (const juce::File& file);

/** The service preset for a style; unknown styles count as the first one. */
juce::String stylePresetFor (const MasterSettings& settings);

/** The text fields of an upload, in the order they are sent. */
juce::StringPairArray masterFormFields (const MasterSettings& settings, const juce::String& trackTitle);

juce::var parseJsonBody (const juce::String& text);
juce::String jsonString (const juce::var& value, const juce::Identifier& key);
double jsonNumber (const juce::var& value, const juce::Identifier& key);
juce::String jsonError (const juce::var& value, const juce::String& fallback);

/** An object whose members keep the given order on the wire. */
juce::var makeObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> members);

// Answer parsers, kept apart from the requests so that they can be tested on
// their own. Each takes the transport's answer as it came.
ApiResult<MasterUpload> parseMasterResponse (const HttpResponse& answer, const juce::String& serviceBase);
ApiResult<DownloadLink> parseDownloadResponse (const HttpResponse& answer);
ApiResult<DiscountQuote> parseDiscountResponse (const HttpResponse& answer, const juce::String& typedCode);
ApiResult<CheckoutSessionInfo> parseCheckoutSession (const HttpResponse& answer);
ApiResult<PaymentStatus> parseCheckoutVerify (const HttpResponse& answer);

/** Recognises the site's checkout return page (".../master?checkout=...") on the
    built-in site host (with or without "www.") or on the configured site base's host. */
std::optional<CheckoutReturn> parseCheckoutReturn (const juce::String& address, const juce::String& siteBase);

/** The start of a checkout session id, enough to follow it through the log
    without writing out what, together with the master's key, unlocks a download. */
juce::String shortSessionId (const juce::String& sessionId);

} // namespace kestrune::master
