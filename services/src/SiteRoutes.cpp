// The stand-in web site service: prices and redeems
// discount codes, opens checkout sessions with a hosted payment page that
// stands in for the payment provider's, verifies them, and serves the
// /master return page, the /download delivery page, support tickets and
// usage beacons.

#include "ServiceRoutes.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>

namespace kestrune::service
{

namespace
{
constexpr size_t kMaxBeaconBytes = 64 * 1024;

const char* const kFreeCodeSentence =
    "This code makes your master free. Apply the code, then continue without Stripe checkout.";

// A checkout session that a newer one for the same master replaced.
const char* const kEndedStatus = "ended";
const char* const kEndedSentence = "This checkout was replaced by a newer one for the same master.";
const char* const kEndedPageSentence =
    "This payment page was replaced by a newer one for the same master, so it takes no payment and nothing was charged. "
    "Pay from Kestrune Master instead.";
const char* const kPaidElsewhereSentence =
    "This master is paid for already, so this page takes no payment and nothing was charged. "
    "Return to Kestrune Master to save your WAV.";
const char* const kAlreadyPaidSentence = "This master is paid for already.";

std::string moneyLabel (int cents)
{
    char text[32];
    std::snprintf (text, sizeof (text), "$%d.%02d", cents / 100, cents % 100);
    return text;
}

bool isSafeReturnPath (const std::string& path)
{
    static const std::regex pattern (R"(^/[A-Za-z0-9/_.\-]*$)");
    return path.size() <= 200 && path.rfind ("//", 0) != 0 && std::regex_match (path, pattern);
}

//==============================================================================
// The web site service's handlers, over the data folder, the base of the
// addresses it hands out, and the test switches of the hosted payment page.
class SiteService
{
public:
    SiteService (Store& s, const std::string& base, FaultTable& f, bool tf)
        : store (s), publicBase (base), faults (f), testFaults (tf) {}

    // POST /api/discount/validate: prices a discount code.
    void validateDiscount (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto code = stringMember (*body, "code");
        if (code.empty())
            return sendError (res, 400, "Enter a discount code.", { { "valid", false } });
        const auto found = store.findCode (code);
        if (! found)
            return sendError (res, 404, "Invalid discount code.", { { "valid", false } });
        sendJson (res, 200, quote (*found));
    }

    // POST /api/discount/redeem: a free code makes a free order for a master.
    void redeemDiscount (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto found = store.findCode (stringMember (*body, "code"));
        if (! found)
            return sendError (res, 404, "Invalid discount code.", { { "ok", false } });
        if (! found->free)
            return sendError (res, 400, "This code does not make the master free.", { { "ok", false } });
        const auto key = stringMember (*body, "objectKey");
        const auto meta = findMaster (store, key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.", { { "ok", false } });

        // A master paid for already is not made free on top: the code is
        // kept, and the answer names the paid session. Once it is free, its
        // payment pages still open take no money (see finishPayment).
        std::lock_guard<std::mutex> lock (store.recordLock());
        if (const auto paidId = paidSessionOf (key); ! paidId.empty())
            return sendError (res, 409, kAlreadyPaidSentence, { { "ok", false }, { "paid", true }, { "paidSessionId", paidId } });
        const auto orderId = Store::newKey ("fo_");
        const json order { { "freeOrderId", orderId }, { "objectKey", key }, { "code", found->code },
                           { "createdAt", isoTime (nowSeconds()) },
                           { "expiresAtEpoch", meta->value ("expiresAtEpoch", (std::int64_t) 0) } };
        if (! store.writeRecord (store.folder ("orders").getChildFile (orderId + ".json"), order))
            return sendError (res, 500, "Could not start checkout. Please try again.", { { "ok", false } });
        sendJson (res, 200, { { "ok", true }, { "freeOrderId", orderId }, { "code", found->code } });
    }

    // POST /api/checkout/session: opens a checkout session and answers its
    // hosted payment page's address.
    void openCheckout (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto key = stringMember (*body, "objectKey");
        const auto meta = findMaster (store, key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.", { { "isFree", false } });
        auto returnPath = stringMember (*body, "returnPath");
        if (returnPath.empty())
            returnPath = "/master";
        if (! isSafeReturnPath (returnPath))
            return sendError (res, 400, "returnPath must be a path on this site.", { { "isFree", false } });

        int amount = store.settings().priceCents;
        const auto promo = stringMember (*body, "promoCode");
        std::string appliedCode;
        if (! promo.empty())
        {
            const auto found = store.findCode (promo);
            if (! found)
                return sendError (res, 400, "Invalid discount code.", { { "isFree", false } });
            if (found->free)
                return sendError (res, 400, kFreeCodeSentence, { { "isFree", true } });
            amount -= (amount * found->percentOff + 50) / 100;
            appliedCode = found->code;
        }

        // One master, one payment: a master paid for already gets no second
        // payment page (the answer names the paid session, so the caller can
        // take it up), and a new page ends the master's earlier open ones.
        std::lock_guard<std::mutex> lock (store.recordLock());
        if (const auto paidId = paidSessionOf (key); ! paidId.empty())
            return sendError (res, 409, kAlreadyPaidSentence,
                              { { "isFree", false }, { "paid", true }, { "paidSessionId", paidId } });
        if (const auto orderId = freeOrderOf (key); ! orderId.empty())
            return sendError (res, 409, kAlreadyPaidSentence,
                              { { "isFree", false }, { "paid", true }, { "freeOrderId", orderId } });
        if (! endOpenSessionsOf (key))
            return sendError (res, 500, "Could not start checkout. Please try again.", { { "isFree", false } });

        const auto sessionId = Store::newKey ("cs_test_");
        auto title = juce::String (stringMember (*body, "trackTitle")).substring (0, 200).toStdString();
        const json session { { "sessionId", sessionId }, { "objectKey", key }, { "trackTitle", title },
                             { "returnPath", returnPath }, { "promoCode", appliedCode }, { "amountCents", amount },
                             { "status", "open" }, { "email", "" }, { "createdAt", isoTime (nowSeconds()) },
                             { "expiresAtEpoch", meta->value ("expiresAtEpoch", (std::int64_t) 0) } };
        if (! store.writeRecord (store.folder ("sessions").getChildFile (sessionId + ".json"), session))
            return sendError (res, 500, "Could not start checkout. Please try again.", { { "isFree", false } });
        sendJson (res, 200, { { "url", publicBase + "/pay/" + sessionId }, { "sessionId", sessionId },
                              { "amountCents", amount }, { "isFree", false } });
    }

    // GET /api/checkout/verify?session_id=..&object_key=..
    void verifyCheckout (const Request& req, Response& res)
    {
        const auto id = trimmed (req.get_param_value ("session_id"));
        const auto key = trimmed (req.get_param_value ("object_key"));
        if (id.empty() || key.empty())
            return sendError (res, 400, "session_id and object_key are required.", { { "paid", false } });
        const auto session = findCheckoutSession (store, id);
        if (! session)
            return sendError (res, 404, "Unknown checkout session.", { { "paid", false } });
        if (session->value ("objectKey", std::string()) != key)
            return sendError (res, 403, "This checkout is for another master.", { { "paid", false }, { "status", "other_master" } });
        const auto status = session->value ("status", std::string ("open"));
        json answer { { "paid", status == "paid" }, { "sessionId", id }, { "email", session->value ("email", std::string()) },
                      { "status", status }, { "amountCents", session->value ("amountCents", 0) } };
        if (status == "cancelled")
            answer["error"] = "The checkout was cancelled.";
        else if (status == kEndedStatus)
            answer["error"] = kEndedSentence;
        sendJson (res, 200, answer);
    }

    // GET /pay/<id>: the hosted payment page standing in for the payment
    // provider's.
    void paymentPage (const Request& req, Response& res)
    {
        const auto session = findCheckoutSession (store, req.matches[1]);
        if (! session)
        {
            res.status = 404;
            return res.set_content (htmlPage ("Checkout", "<h1>This checkout is no longer available.</h1>"), "text/html; charset=utf-8");
        }
        const std::string id = req.matches[1];
        const auto title = session->value ("trackTitle", std::string());
        const auto status = session->value ("status", std::string ("open"));
        std::string body = "<h1>Kestrune master</h1><p>" + htmlEscape (title.empty() ? std::string ("Your track") : title)
                         + "</p><p>Total: <strong>" + moneyLabel (session->value ("amountCents", 0)) + "</strong></p>";
        if (status == kEndedStatus)
            body += std::string ("<p id=\"ended\">") + kEndedPageSentence + "</p>";
        else if (status != "open")
            body += "<p>This checkout is " + htmlEscape (status) + ".</p>";
        else
            body += "<form method=\"post\" action=\"/pay/" + id + "/complete\"><label>Email<input type=\"email\" name=\"email\" "
                    "value=\"buyer@example.com\"></label><button id=\"pay\" type=\"submit\">Pay</button></form>"
                    "<form method=\"post\" action=\"/pay/" + id + "/cancel\"><button id=\"cancel\" type=\"submit\">Cancel</button></form>";
        // Lets a test press Pay where no mouse and no page script from outside can.
        if (status == "open" && testFaults && faults.autopays (id))
            body += "<script>window.addEventListener('load',function(){document.getElementById('pay').click();});</script>";
        res.set_content (htmlPage ("Checkout", body), "text/html; charset=utf-8");
    }

    // POST /pay/<id>/complete and /pay/<id>/cancel: the payment page's
    // buttons; record the outcome once and send the browser to the return path.
    void finishPayment (const Request& req, Response& res, bool paid)
    {
        const std::string id = req.matches[1];
        std::lock_guard<std::mutex> lock (store.recordLock());
        auto session = findCheckoutSession (store, id);
        if (! session)
            return sendError (res, 404, "Unknown checkout session.");
        // A page that was ended, or whose master another page has paid
        // for meanwhile, takes no money: it says so instead of returning.
        const bool ended = session->value ("status", std::string()) == kEndedStatus;
        const auto objectKey = session->value ("objectKey", std::string());
        if (paid && (ended || (session->value ("status", std::string()) == "open"
                               && ! (paidSessionOf (objectKey).empty() && freeOrderOf (objectKey).empty()))))
        {
            res.status = 409;
            return res.set_content (htmlPage ("Checkout", std::string ("<h1>Kestrune master</h1><p id=\"ended\">")
                                                              + (ended ? kEndedPageSentence : kPaidElsewhereSentence) + "</p>"),
                                    "text/html; charset=utf-8");
        }
        if (session->value ("status", std::string()) == "open")
        {
            (*session)["status"] = paid ? "paid" : "cancelled";
            if (paid)
            {
                const auto email = trimmed (req.get_param_value ("email"));
                (*session)["email"] = isEmailAddress (email) ? email : std::string();
                (*session)["paidAt"] = isoTime (nowSeconds());
            }
            if (! store.writeRecord (store.folder ("sessions").getChildFile (id + ".json"), *session))
                return sendError (res, 500, "The payment could not be recorded.");
        }
        const bool isPaid = session->value ("status", std::string()) == "paid";
        res.set_redirect (publicBase + session->value ("returnPath", std::string ("/master"))
                              + "?checkout=" + (isPaid ? "success" : "cancelled") + "&session_id=" + id,
                          303);
    }

    // GET /master: the site's master page. A payment page sends its buyer
    // back here (the desktop program catches the address before it loads;
    // a system browser lands here); the plug-in's Master Now opens it in the
    // person's browser, having shown the analysed mix in the file manager.
    // Each is spoken to in the words of the program they came from.
    static void returnPage (const Request& req, Response& res)
    {
        const auto checkout = req.get_param_value ("checkout");
        if (checkout.empty() && req.get_param_value ("from") == "plugin")
            return res.set_content (htmlPage ("Kestrune master",
                "<h1>Master your mix</h1><p>Kestrune Analysis has shown the mix it analysed in your file manager: "
                "master it with Kestrune Master. Return to Kestrune Analysis in your DAW to analyse another mix.</p>"),
                "text/html; charset=utf-8");

        const bool ok = checkout == "success";
        res.set_content (htmlPage ("Kestrune checkout",
            ok ? "<h1>Payment complete</h1><p>Return to Kestrune Master to save your WAV.</p>"
               : "<h1>Checkout</h1><p>Return to Kestrune Master; your master is still there.</p>"),
            "text/html; charset=utf-8");
    }

    // GET /download?key=..&exp=..&sig=..: the delivery page the mail links to;
    // asks the mastering service for a fresh address and follows it. The
    // query goes into the script as a JavaScript string (HTML escapes mean
    // nothing inside a script and would reach the service as "&amp;exp=").
    static void deliveryPage (const Request& req, Response& res)
    {
        const auto q = "key=" + httplib::detail::encode_query_param (req.get_param_value ("key"))
                     + "&exp=" + httplib::detail::encode_query_param (req.get_param_value ("exp"))
                     + "&sig=" + httplib::detail::encode_query_param (req.get_param_value ("sig"));
        res.set_header ("Cache-Control", "no-store");
        res.set_header ("Referrer-Policy", "no-referrer");
        res.set_content (htmlPage ("Your Kestrune master",
            "<h1>Your master</h1><p id=\"s\" role=\"status\">Preparing your download…</p><script>"
            "(function(){var q=" + scriptString (q) + ";var s=document.getElementById('s');"
            "function fail(t){s.textContent=t;}"
            "fetch('/master/download-session?'+q).then(function(r){return r.json();}).then(function(d){"
            "if(d&&typeof d.playbackUrl==='string'&&d.playbackUrl){var a=document.createElement('a');"
            "a.href=d.playbackUrl+(d.playbackUrl.indexOf('?')<0?'?':'&')+'download=1';"
            "a.textContent='Download WAV';a.className='button';s.replaceWith(a);}"
            "else{fail((d&&d.error)||'This link is no longer valid.');}"
            "},function(){fail('Could not reach the service. Please try again.');});"
            "})();</script>"), "text/html; charset=utf-8");
    }

    // POST /api/support/tickets
    void supportTicket (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        if (stringMember (*body, "message").empty())
            return sendError (res, 400, "Write a short message first.");
        if (! isEmailAddress (stringMember (*body, "email")))
            return sendError (res, 400, "Add the email you want the reply sent to.");
        const auto id = Store::newKey ("tk_");
        auto ticket = *body;
        ticket["id"] = id;
        ticket["receivedAt"] = isoTime (nowSeconds());
        if (! store.writeRecord (store.folder ("tickets").getChildFile (id + ".json"), ticket))
            return sendError (res, 500, "The ticket could not be stored.");
        sendJson (res, 201, { { "ok", true }, { "id", id } });
    }

    // POST /api/track/<kind>: beacons are accepted and logged; their body is
    // kept only when it is a JSON object of modest size.
    void beacon (const Request& req, Response& res)
    {
        auto payload = req.body.size() <= kMaxBeaconBytes ? json::parse (req.body, nullptr, false) : json();
        if (! payload.is_object())
            payload = nullptr;
        const json line { { "type", req.matches[1].str() }, { "receivedAt", isoTime (nowSeconds()) }, { "payload", payload } };
        {
            std::lock_guard<std::mutex> lock (beaconMutex);
            store.root().getChildFile ("beacons.log").appendText (juce::String (line.dump()) + "\n");
        }
        res.status = 204;
    }

private:
    // The paid checkout session of a master, else "". Called under the record lock.
    std::string paidSessionOf (const std::string& objectKey) const
    {
        for (const auto& file : store.folder ("sessions").findChildFiles (juce::File::findFiles, false, "cs_test_*.json"))
        {
            const auto id = file.getFileNameWithoutExtension().toStdString();
            const auto session = findCheckoutSession (store, id);
            if (session && session->value ("objectKey", std::string()) == objectKey
                && session->value ("status", std::string()) == "paid")
                return id;
        }
        return {};
    }

    // The free order of a master, else "". Called under the record lock.
    std::string freeOrderOf (const std::string& objectKey) const
    {
        for (const auto& file : store.folder ("orders").findChildFiles (juce::File::findFiles, false, "fo_*.json"))
        {
            const auto id = file.getFileNameWithoutExtension().toStdString();
            const auto order = store.findRecord ("orders", id, "fo_");
            if (order && order->value ("objectKey", std::string()) == objectKey)
                return id;
        }
        return {};
    }

    // Ends every open checkout session of a master. Called under the record lock.
    bool endOpenSessionsOf (const std::string& objectKey) const
    {
        for (const auto& file : store.folder ("sessions").findChildFiles (juce::File::findFiles, false, "cs_test_*.json"))
        {
            const auto id = file.getFileNameWithoutExtension().toStdString();
            auto session = findCheckoutSession (store, id);
            if (! session || session->value ("objectKey", std::string()) != objectKey
                || session->value ("status", std::string()) != "open")
                continue;
            (*session)["status"] = kEndedStatus;
            (*session)["endedAt"] = isoTime (nowSeconds());
            if (! store.writeRecord (file, *session))
                return false;
        }
        return true;
    }

    json quote (const DiscountCode& code) const
    {
        const int price = store.settings().priceCents;
        const int finalCents = code.free ? 0 : price - (price * code.percentOff + 50) / 100;
        return json { { "valid", true }, { "code", code.code }, { "isFree", code.free },
                      { "percentOff", code.free ? 100 : code.percentOff }, { "finalCents", finalCents },
                      { "finalLabel", moneyLabel (finalCents) }, { "priceCents", price } };
    }

    Store& store;
    const std::string& publicBase;
    FaultTable& faults;
    const bool testFaults;
    std::mutex beaconMutex;
};
} // namespace

//==============================================================================
std::optional<json> findCheckoutSession (const Store& store, const std::string& id)
{
    return store.findRecord ("sessions", id, "cs_test_");
}

void addSiteRoutes (httplib::Server& svr, Store& store, const std::string& publicBase,
                    FaultTable& faults, bool testFaults)
{
    const auto site = std::make_shared<SiteService> (store, publicBase, faults, testFaults);

    svr.Post ("/api/discount/validate", [site] (const Request& req, Response& res) { site->validateDiscount (req, res); });
    svr.Post ("/api/discount/redeem", [site] (const Request& req, Response& res) { site->redeemDiscount (req, res); });
    svr.Post ("/api/checkout/session", [site] (const Request& req, Response& res) { site->openCheckout (req, res); });
    svr.Get ("/api/checkout/verify", [site] (const Request& req, Response& res) { site->verifyCheckout (req, res); });
    svr.Get (R"(/pay/([A-Za-z0-9_]+))", [site] (const Request& req, Response& res) { site->paymentPage (req, res); });
    svr.Post (R"(/pay/([A-Za-z0-9_]+)/complete)", [site] (const Request& req, Response& res) { site->finishPayment (req, res, true); });
    svr.Post (R"(/pay/([A-Za-z0-9_]+)/cancel)", [site] (const Request& req, Response& res) { site->finishPayment (req, res, false); });
    svr.Get ("/master", SiteService::returnPage);
    svr.Get ("/download", SiteService::deliveryPage);
    svr.Post ("/api/support/tickets", [site] (const Request& req, Response& res) { site->supportTicket (req, res); });
    svr.Post (R"(/api/track/(pageview|pipeline|master-complete|master-failed))",
              [site] (const Request& req, Response& res) { site->beacon (req, res); });
}

} // namespace kestrune::service
