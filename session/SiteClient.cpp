/*
 * Turns the site's answers about discount codes and checkout into typed results, and sends the
 * requests that get them. Each MasterApi method posts or gets through the transport, passes the
 * answer to noteSiteAnswer, then hands it to a parse function. Every parse function checks for
 * cancellation before reading the body, then weighs the status against members of the JSON body.
 * Only checkout verification can answer with a refusal, which marks a payment page as closed
 * rather than merely unanswered. parseCheckoutReturn recognises the address the browser comes back
 * to after checkout.
 */
#include "MasterApi.h"

#include "HttpTransport.h"
#include "ImportProbe.h"

#include <cmath>
#include <limits>

namespace kestrune::master
{
namespace
{
// Inclusive 2xx range: 200 and 299 both count, 300 does not.
bool isSuccessStatus (int status) noexcept { return status >= 200 && status <= 299; }

constexpr int defaultPriceCents = 900;
// Kept as UTF-8 bytes and converted with fromUTF8 wherever a label is built.
const char* const labelJoiner = " \xc2\xb7 ";   // space, middle dot, space

bool memberAsBool (const juce::var& body, const juce::Identifier& key)
{
    // A missing member comes back as a void var, which converts to false, so an absent "valid" or
    // "paid" reads as no.
    return static_cast<bool> (body.getProperty (key, {}));
}

/** Whole number toward zero, held inside the 32-bit range: the site's answer
    is outside input and a huge figure must not wrap into a strange price. */
int clampedWholeNumber (double value) noexcept
{
    // The clamp is done on the double before the cast, because casting an out-of-range double to
    // int is undefined. Examples: 675.9 gives 675, -3.7 gives -3, and 1e12 gives INT_MAX.
    const auto whole = std::trunc (value);
    if (whole >= static_cast<double> (std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (whole <= static_cast<double> (std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int> (whole);
}

/** The checkout statuses in which the site takes no more money for a
    payment page: ended by the person or the site, replaced by a newer page,
    expired, or made for another master than the one asked about. */
bool isClosedCheckoutStatus (const juce::String& status)
{
    static const juce::StringArray closed { "cancelled", "canceled", "ended", "expired", "other_master" };
    // Trimmed and lower-cased first, so " Expired " matches. Both spellings of cancelled are
    // accepted.
    return closed.contains (status.trim().toLowerCase());
}

juce::String lowerHost (const juce::String& address)
{
    // Only the host is kept, lower-cased for comparison. It is empty when the address has none,
    // and callers check for that.
    return juce::URL (address).getDomain().toLowerCase();
}
} // namespace

//==============================================================================
ApiResult<DiscountQuote> parseDiscountResponse (const HttpResponse& answer, const juce::String& typedCode)
{
    using Result = ApiResult<DiscountQuote>;

    if (answer.cancelled)
        return Result::cancel();

    const auto body = parseJsonBody (answer.body);

    // A 2xx answer still fails unless the body says valid is true.
    if (! isSuccessStatus (answer.status) || ! memberAsBool (body, "valid"))
        return Result::failure (jsonError (body, messageInvalidCode), answer.status);

    DiscountQuote quote;
    quote.code = jsonString (body, "code");
    // The site's own spelling of the code wins. Without it, a typed " save10 " becomes "SAVE10".
    if (quote.code.isEmpty())
        quote.code = typedCode.trim().toUpperCase();

    quote.free = memberAsBool (body, "isFree");

    const auto percent = jsonNumber (body, "percentOff");
    quote.percentOff = std::isnan (percent) ? 0 : clampedWholeNumber (percent);

    const auto finalCents = jsonNumber (body, "finalCents");
    // A free code forces 0. A NaN or infinite figure falls back to the 900-cent default, and 675.9
    // becomes 675.
    quote.finalCents = quote.free ? 0
                                  : (std::isfinite (finalCents) ? clampedWholeNumber (finalCents) : defaultPriceCents);

    const auto finalLabel = jsonString (body, "finalLabel");

    // Order of precedence: free, then a percentage, then the site's label, then the bare text.
    // With percentOff 25 the label reads "Code applied · 25% off".
    if (quote.free)
        quote.label = juce::String ("Free code applied") + juce::String::fromUTF8 (labelJoiner) + "$0.00";
    else if (quote.percentOff > 0)
        quote.label = juce::String ("Code applied") + juce::String::fromUTF8 (labelJoiner) + juce::String (quote.percentOff) + "% off";
    else if (finalLabel.isNotEmpty())
        quote.label = juce::String ("Code applied") + juce::String::fromUTF8 (labelJoiner) + finalLabel;
    else
        quote.label = "Code applied";

    return Result::success (std::move (quote));
}

ApiResult<CheckoutSessionInfo> parseCheckoutSession (const HttpResponse& answer)
{
    using Result = ApiResult<CheckoutSessionInfo>;

    if (answer.cancelled)
        return Result::cancel();

    const auto body = parseJsonBody (answer.body);
    const auto url = jsonString (body, "url");

    // Success needs both a 2xx status and a URL. The third member stays empty.
    if (isSuccessStatus (answer.status) && url.isNotEmpty())
        return Result::success ({ url, jsonString (body, "sessionId"), {} });

    // One master is paid for once: the site names the session that paid it.
    if (const auto paidId = jsonString (body, "paidSessionId"); memberAsBool (body, "paid") && paidId.isNotEmpty())
        return Result::success ({ {}, {}, paidId });

    if (memberAsBool (body, "isFree"))
        return Result::failure (jsonError (body, "This code makes your master free. Apply the code, then continue without Stripe checkout."),
                                answer.status);

    return Result::failure (jsonError (body, messageCheckoutFailed), answer.status);
}

ApiResult<PaymentStatus> parseCheckoutVerify (const HttpResponse& answer)
{
    using Result = ApiResult<PaymentStatus>;

    if (answer.cancelled)
        return Result::cancel();

    const auto body = parseJsonBody (answer.body);

    // Only the site's own word, a JSON answer naming what became of the
    // checkout, lets a payment page go; a bare status (a proxy's 404, a
    // record read mid-write) says nothing of the payment.
    if (body.getDynamicObject() != nullptr && ! memberAsBool (body, "paid")
        && isClosedCheckoutStatus (jsonString (body, "status")))
        return Result::refusal (jsonError (body, messageVerifyFailed), answer.status);

    // Even a 2xx answer fails when the body is not a JSON object.
    if (! isSuccessStatus (answer.status) || body.getDynamicObject() == nullptr)
        return Result::failure (jsonError (body, messageVerifyFailed), answer.status);

    PaymentStatus status;
    status.paid = memberAsBool (body, "paid");
    status.sessionId = jsonString (body, "sessionId");
    status.email = jsonString (body, "email");

    const auto error = jsonString (body, "error");
    // Unpaid with an error fails. Unpaid without one succeeds with paid false, meaning the payment
    // is still pending.
    if (! status.paid && error.isNotEmpty())
        return Result::failure (error, answer.status);

    return Result::success (std::move (status));
}

std::optional<CheckoutReturn> parseCheckoutReturn (const juce::String& address, const juce::String& siteBase)
{
    const juce::URL url (address);
    const auto host = url.getDomain().toLowerCase();
    const auto siteHost = lowerHost (siteBase);

    auto builtInHost = lowerHost (builtInSiteBase());
    if (builtInHost.startsWith ("www."))
        builtInHost = builtInHost.substring (4);

    const bool knownHost = (builtInHost.isNotEmpty() && (host == builtInHost || host == "www." + builtInHost))
                           || (siteHost.isNotEmpty() && host == siteHost);

    if (! knownHost)
        return std::nullopt;

    // Both "master" and "/master" are accepted below. Trailing slashes are dropped first, so
    // "master//" also matches.
    auto path = url.getSubPath (false).upToFirstOccurrenceOf ("?", false, false);
    while (path.endsWithChar ('/'))
        path = path.dropLastCharacters (1);

    if (path != "master" && path != "/master")
        return std::nullopt;

    juce::String checkout, sessionId;
    const auto& names = url.getParameterNames();
    const auto& values = url.getParameterValues();

    // When a parameter repeats, the last value wins.
    for (int i = 0; i < names.size(); ++i)
    {
        if (names[i] == "checkout")
            checkout = values[i];
        else if (names[i] == "session_id")
            sessionId = values[i];
    }

    // A session_id with no checkout value counts as a success, and checkout=success without an id
    // succeeds with an empty id. Any other checkout value gives nullopt.
    if (checkout == "success" || (checkout.isEmpty() && sessionId.isNotEmpty()))
        return CheckoutReturn { true, sessionId };

    if (checkout == "canceled" || checkout == "cancelled")
        return CheckoutReturn { false, {} };

    return std::nullopt;
}

//==============================================================================
ApiResult<DiscountQuote> MasterApi::validateDiscount (const juce::String& code, CancelToken cancel) const
{
    const auto answer = transport.postJson (siteBase + "/api/discount/validate",
                                            makeObject ({ { "code", code.trim() } }), std::move (cancel));
    noteSiteAnswer (answer);

    // A missing connection reads as an invalid code here.
    if (answer.status == 0 && ! answer.cancelled)
        return ApiResult<DiscountQuote>::failure (messageInvalidCode, 0);

    return parseDiscountResponse (answer, code);
}

ApiResult<juce::String> MasterApi::redeemDiscount (const juce::String& code, const juce::String& objectKey,
                                                   CancelToken cancel) const
{
    using Result = ApiResult<juce::String>;

    const auto answer = transport.postJson (siteBase + "/api/discount/redeem",
                                            makeObject ({ { "code", code }, { "objectKey", objectKey } }),
                                            std::move (cancel));
    noteSiteAnswer (answer);
    if (answer.cancelled)
        return Result::cancel();

    const auto body = parseJsonBody (answer.body);
    const auto freeOrderId = jsonString (body, "freeOrderId");

    // All three are needed: a 2xx status, ok set to true, and a non-empty freeOrderId.
    if (isSuccessStatus (answer.status) && memberAsBool (body, "ok") && freeOrderId.isNotEmpty())
        return Result::success (freeOrderId);

    return Result::failure (jsonError (body, messageCheckoutFailed), answer.status);
}

ApiResult<CheckoutSessionInfo> MasterApi::createCheckoutSession (const juce::String& objectKey,
                                                                 const juce::String& trackTitle,
                                                                 const juce::String& promoCode,
                                                                 CancelToken cancel) const
{
    // "/master" is the path parseCheckoutReturn accepts when the browser comes back.
    auto body = makeObject ({ { "objectKey", objectKey }, { "trackTitle", trackTitle }, { "returnPath", "/master" } });

    // The promo member is sent only when the code is not blank after trimming.
    if (const auto promo = promoCode.trim(); promo.isNotEmpty())
        body.getDynamicObject()->setProperty ("promoCode", promo);

    const auto answer = transport.postJson (siteBase + "/api/checkout/session", body, std::move (cancel));
    noteSiteAnswer (answer);
    return parseCheckoutSession (answer);
}

ApiResult<PaymentStatus> MasterApi::verifyCheckout (const juce::String& checkoutSessionId,
                                                    const juce::String& objectKey, CancelToken cancel) const
{
    // An empty id or key fails at once with status 0, and no request is made.
    if (checkoutSessionId.isEmpty() || objectKey.isEmpty())
        return ApiResult<PaymentStatus>::failure (messageVerifyFailed, 0);

    // Both values are escaped as query parameters, so characters such as & or = in a key cannot
    // split the query.
    const auto url = siteBase + "/api/checkout/verify?session_id=" + juce::URL::addEscapeChars (checkoutSessionId, true)
                     + "&object_key=" + juce::URL::addEscapeChars (objectKey, true);

    const auto answer = transport.get (url, std::move (cancel));
    noteSiteAnswer (answer);
    return parseCheckoutVerify (answer);
}

} // namespace kestrune::master
