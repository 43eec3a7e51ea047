// Table tests for the pure parts of the service client: addresses, the
// download flag, answer parsing and the checkout return address.

#include "session/HttpTransport.h"
#include "session/MasterApi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrune::master;

namespace
{
// Builds a fake HTTP answer for the parsers; `cancelled` defaults to false, so most cases read as
// completed answers.
HttpResponse answer (int status, const juce::String& body, bool cancelled = false)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    r.cancelled = cancelled;
    return r;
}

// Separator that the discount parser puts between a label's parts. `fromUTF8` reads the escaped
// bytes as UTF-8, so the expected labels compare equal to what the parser builds.
const juce::String joiner = juce::String::fromUTF8 (" \xc2\xb7 ");
} // namespace

TEST (FlowAddresses, NormaliseAndResolve)
{
    struct Case { const char* address; const char* base; const char* expected; };
    // Rules of `resolveUrl`. An empty address stays empty whatever the base. A relative path is
    // joined to the base with exactly one slash, however many slashes the base ends with or the
    // path starts with. An address with an http or https scheme is returned unchanged, and the
    // scheme is matched regardless of case. With an empty base, "x.mp3" becomes "/x.mp3".
    const Case cases[] = {
        { "", "https://svc.test", "" },
        { "/previews/a.mp3", "https://svc.test", "https://svc.test/previews/a.mp3" },
        { "previews/a.mp3", "https://svc.test///", "https://svc.test/previews/a.mp3" },
        { "/previews/a.mp3", "https://svc.test/", "https://svc.test/previews/a.mp3" },
        { "HTTPS://cdn.test/x.mp3", "https://svc.test", "HTTPS://cdn.test/x.mp3" },
        { "http://cdn.test/x.mp3", "https://svc.test", "http://cdn.test/x.mp3" },
        { "x.mp3", "", "/x.mp3" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (resolveUrl (c.address, c.base), juce::String (c.expected)) << c.address << " on " << c.base;

    EXPECT_EQ (normaliseBaseUrl ("https://a.test//"), "https://a.test");
    // The string ends in a space, not a slash, so the slash before it is kept. Surrounding spaces
    // are not trimmed.
    EXPECT_EQ (normaliseBaseUrl (" https://a.test/ "), " https://a.test/ ");   // nothing but trailing slashes
    // A base made only of slashes normalises to the empty string.
    EXPECT_EQ (normaliseBaseUrl ("///"), "");
}

TEST (FlowAddresses, DownloadFlag)
{
    struct Case { const char* address; const char* expected; };
    // The flag is added only to a path of the form /masters/<name>, on the service or on another
    // host. Nested paths, an empty name, other folders and a bare host are returned unchanged. A
    // query that is already present gets "&download=1" instead of "?download=1". An existing
    // download=1 is not detected, so it is appended again.
    const Case cases[] = {
        { "/masters/abc.wav", "https://svc.test/masters/abc.wav?download=1" },
        { "/masters/abc.wav?sig=1", "https://svc.test/masters/abc.wav?sig=1&download=1" },
        { "https://cdn.test/masters/k?x=y", "https://cdn.test/masters/k?x=y&download=1" },
        { "/masters/abc.wav?download=1", "https://svc.test/masters/abc.wav?download=1&download=1" },
        { "/masters/", "https://svc.test/masters/" },
        { "/masters/a/b.wav", "https://svc.test/masters/a/b.wav" },
        { "/files/abc.wav", "https://svc.test/files/abc.wav" },
        { "https://cdn.test", "https://cdn.test" },
    };

    // The base here ends with a slash, which checks that joining still yields one slash.
    for (const auto& c : cases)
        EXPECT_EQ (withDownloadFlag (c.address, "https://svc.test/"), juce::String (c.expected)) << c.address;
}

TEST (FlowAddresses, SettingsBecomeFormFieldsInOrder)
{
    MasterSettings s;
    s.style = "Punchy";
    s.target = -9;
    s.width = 70;
    s.low = 10;
    s.clarity = 100;

    // Every setting becomes a form field in a fixed order, with the title last. Numbers are
    // written as plain integers, and the style is sent as its preset name.
    const auto fields = masterFormFields (s, "My Song");
    const juce::StringArray expectedKeys { "stylePreset", "targetLufs", "stereoEnhance", "lowEndControl", "clarityPresence", "trackTitle" };
    EXPECT_EQ (fields.getAllKeys(), expectedKeys);
    EXPECT_EQ (fields.getAllValues(), (juce::StringArray { "LOUD", "-9", "70", "10", "100", "My Song" }));

    // Style names map to presets case-sensitively. "warm" and the empty style fall back to STREAM,
    // the same preset as Balanced.
    const std::pair<const char*, const char*> presets[] = {
        { "Balanced", "STREAM" }, { "Warm", "WARM" }, { "Punchy", "LOUD" }, { "Club", "CLUB" },
        { "Open", "FESTIVAL" }, { "warm", "STREAM" }, { "", "STREAM" },
    };
    for (const auto& [style, preset] : presets)
    {
        s.style = style;
        EXPECT_EQ (stylePresetFor (s), juce::String (preset)) << style;
    }
}

TEST (FlowAddresses, WavHeaderCheck)
{
    juce::TemporaryFile temp;
    const auto file = temp.getFile();

    auto write = [&file] (const juce::MemoryBlock& bytes) { file.replaceWithData (bytes.getData(), bytes.getSize()); };
    // Makes a zero-filled block of `size` bytes with the container tag at offset 0. The form tag
    // goes at offset 8 only when the block has room for it. Bytes 4 to 7 stay zero, so the 44-byte
    // case shows that the size field is not checked.
    auto header = [] (const char* riff, const char* wave, size_t size)
    {
        juce::MemoryBlock block (size, true);
        std::memcpy (block.getData(), riff, 4);
        if (size >= 12)
            std::memcpy (static_cast<char*> (block.getData()) + 8, wave, 4);
        return block;
    };

    write (header ("RIFF", "WAVE", 44));
    EXPECT_TRUE (isWavFile (file));
    // One byte short of 44 is refused even with both tags right, so the check needs at least 44
    // bytes.
    write (header ("RIFF", "WAVE", 43));
    EXPECT_FALSE (isWavFile (file));
    write (header ("RIFF", "AVI ", 100));
    EXPECT_FALSE (isWavFile (file));
    // Only the "RIFF" container tag is accepted; "RIFX" is refused even with a valid "WAVE" tag.
    write (header ("RIFX", "WAVE", 100));
    EXPECT_FALSE (isWavFile (file));
    // A file that does not exist yields false rather than an error.
    EXPECT_FALSE (isWavFile (file.getSiblingFile ("missing.wav")));
}

//==============================================================================
TEST (FlowParsing, MasterAnswer)
{
    // The relative preview path is resolved against the base. Loudness is read from the nested
    // analysis objects, and the integer -14 is read as a double.
    const auto full = parseMasterResponse (answer (200, R"({"previewAfterMp3Url":"/previews/k.mp3","objectKey":"k1",
        "expiresAt":"2030-01-01","analysisBefore":{"lufs":-20.5},"analysisAfter":{"lufs":-14}})"), "https://svc.test/");
    ASSERT_TRUE (full.ok());
    EXPECT_EQ (full.value->previewUrl, "https://svc.test/previews/k.mp3");
    EXPECT_EQ (full.value->objectKey, "k1");
    EXPECT_EQ (full.value->expiresAt, "2030-01-01");
    EXPECT_DOUBLE_EQ (full.value->lufsBefore, -20.5);
    EXPECT_DOUBLE_EQ (full.value->lufsAfter, -14.0);

    // The other spelling of every member, and no analysis at all.
    const auto snake = parseMasterResponse (answer (201, R"({"previewAfterMp3":"https://cdn.test/p.mp3","object_key":" k2 ","expires_at":"soon"})"), "https://svc.test");
    // 201 counts as success. The key is trimmed of spaces, and the absolute preview address is
    // kept as is.
    ASSERT_TRUE (snake.ok());
    EXPECT_EQ (snake.value->previewUrl, "https://cdn.test/p.mp3");
    EXPECT_EQ (snake.value->objectKey, "k2");
    EXPECT_EQ (snake.value->expiresAt, "soon");
    // With no analysis in the answer, loudness is NaN rather than zero, so a missing figure cannot
    // be mistaken for a measured one.
    EXPECT_TRUE (std::isnan (snake.value->lufsBefore));
    EXPECT_TRUE (snake.value->analysisBefore.isVoid());

    struct Failure { HttpResponse response; const char* error; int status; };
    // Status 0 means no connection and gets its own message. For other statuses, a JSON "error"
    // member is passed through. A body that is not a JSON object, a missing preview, or a key that
    // is missing or not a string all give the generic message. The status is always copied into
    // the result.
    const Failure failures[] = {
        { answer (0, ""), "Mastering failed. Check your connection.", 0 },
        { answer (502, R"({"error":"Service busy"})"), "Service busy", 502 },
        { answer (500, "oops"), "Mastering failed. Please try again.", 500 },
        { answer (200, "[1,2]"), "Mastering failed. Please try again.", 200 },
        { answer (200, R"({"objectKey":"k"})"), "Mastering failed. Please try again.", 200 },
        // A master without a key could never be paid for or downloaded.
        { answer (200, R"({"previewAfterMp3Url":"/p.mp3"})"), "Mastering failed. Please try again.", 200 },
        { answer (200, R"({"previewAfterMp3Url":"/p.mp3","objectKey":7})"), "Mastering failed. Please try again.", 200 },
    };

    for (const auto& f : failures)
    {
        const auto r = parseMasterResponse (f.response, "https://svc.test");
        EXPECT_FALSE (r.value.has_value()) << f.response.body;
        EXPECT_EQ (r.error, juce::String (f.error)) << f.response.body;
        EXPECT_EQ (r.status, f.status);
    }

    // The cancelled flag takes precedence: an answer that would otherwise fail to parse yields
    // cancelled with no error text.
    const auto cancelled = parseMasterResponse (answer (200, "{}", true), "https://svc.test");
    EXPECT_TRUE (cancelled.cancelled);
    EXPECT_TRUE (cancelled.error.isEmpty());
}

TEST (FlowParsing, DownloadAnswer)
{
    // Unlike the master's preview, the playback address is kept relative; no base is passed here.
    const auto ok = parseDownloadResponse (answer (200, R"({"playbackUrl":"/masters/k.wav","expiresAt":"e"})"));
    ASSERT_TRUE (ok.ok());
    EXPECT_EQ (ok.value->playbackUrl, "/masters/k.wav");
    EXPECT_EQ (ok.value->expiresAt, "e");

    // A "success" member equal to true is accepted alongside the address.
    EXPECT_TRUE (parseDownloadResponse (answer (200, R"({"success":true,"playbackUrl":"/m"})")).ok());

    struct Failure { HttpResponse response; const char* error; };
    // A "success" that is present but not true refuses the answer, even when a playback address is
    // there. Its "error" text is used when given; the number 0 gets the generic message. An empty
    // address or a body that is not JSON also fails.
    const Failure failures[] = {
        { answer (200, R"({"success":false,"error":"Not paid","playbackUrl":"/m"})"), "Not paid" },
        { answer (200, R"({"success":0,"playbackUrl":"/m"})"), "Could not prepare the WAV. Please try again." },
        { answer (403, R"({"error":"Expired"})"), "Expired" },
        { answer (200, R"({"playbackUrl":""})"), "Could not prepare the WAV. Please try again." },
        { answer (200, "not json"), "Could not prepare the WAV. Please try again." },
    };
    for (const auto& f : failures)
        EXPECT_EQ (parseDownloadResponse (f.response).error, juce::String (f.error)) << f.response.body;
}

TEST (FlowParsing, DiscountAnswer)
{
    struct Case { const char* body; const char* typed; bool free; int percent; int cents; juce::String code; juce::String label; };
    // When the answer names no code, the typed text is trimmed and upper-cased. A free code forces
    // percent and cents to 0, whatever finalCents says. A missing finalCents, or one sent as a
    // string, falls back to 900. "finalLabel" replaces the percent suffix. Fractions are
    // truncated, so 12.9 becomes 12 and 783.7 becomes 783. A percent appears in the label only
    // when it is positive, so -5 and a string "20" leave the label as the bare "Code applied".
    const Case cases[] = {
        { R"({"valid":true,"code":"SAVE20","percentOff":20,"finalCents":720})", "save20", false, 20, 720, "SAVE20", "Code applied" + joiner + "20% off" },
        { R"({"valid":true,"isFree":true,"finalCents":500})", " free ", true, 0, 0, "FREE", "Free code applied" + joiner + "$0.00" },
        { R"({"valid":true,"finalLabel":"$5 off"})", "five", false, 0, 900, "FIVE", "Code applied" + joiner + "$5 off" },
        { R"({"valid":true,"percentOff":12.9,"finalCents":783.7})", "x", false, 12, 783, "X", "Code applied" + joiner + "12% off" },
        { R"({"valid":true,"percentOff":"20","finalCents":"1"})", "x", false, 0, 900, "X", "Code applied" },
        // Huge figures stay inside the 32-bit range instead of wrapping.
        { R"({"valid":true,"percentOff":1e12,"finalCents":-1e15})", "x", false, 2147483647, -2147483647 - 1, "X", "Code applied" + joiner + "2147483647% off" },
        { R"({"valid":true,"percentOff":-5,"finalCents":9e18})", "x", false, -5, 2147483647, "X", "Code applied" },
    };

    for (const auto& c : cases)
    {
        const auto r = parseDiscountResponse (answer (200, c.body), c.typed);
        ASSERT_TRUE (r.ok()) << c.body;
        EXPECT_EQ (r.value->free, c.free) << c.body;
        EXPECT_EQ (r.value->percentOff, c.percent) << c.body;
        EXPECT_EQ (r.value->finalCents, c.cents) << c.body;
        EXPECT_EQ (r.value->code, c.code) << c.body;
        EXPECT_EQ (r.value->label, c.label) << c.body;
    }

    // Both "valid":false and a missing "valid" member are refused with the same message.
    EXPECT_EQ (parseDiscountResponse (answer (200, R"({"valid":false})"), "x").error, "Invalid discount code.");
    EXPECT_EQ (parseDiscountResponse (answer (200, R"({"code":"X"})"), "x").error, "Invalid discount code.");
    // A non-2xx answer is refused even when it says valid:true. Its error text and status are
    // kept.
    const auto refused = parseDiscountResponse (answer (404, R"({"valid":true,"error":"Expired code"})"), "x");
    EXPECT_EQ (refused.error, "Expired code");
    EXPECT_EQ (refused.status, 404);
}

TEST (FlowParsing, CheckoutSessionAndVerifyAnswers)
{
    const auto session = parseCheckoutSession (answer (200, R"({"url":"https://pay.test/c/1","sessionId":"cs_1"})"));
    ASSERT_TRUE (session.ok());
    EXPECT_EQ (session.value->url, "https://pay.test/c/1");
    EXPECT_EQ (session.value->sessionId, "cs_1");

    const juce::String freeSentence = "This code makes your master free. Apply the code, then continue without Stripe checkout.";
    // A free code sent to checkout gets a fixed sentence that sends the user to apply the code,
    // unless the answer gives its own error text.
    EXPECT_EQ (parseCheckoutSession (answer (400, R"({"isFree":true})")).error, freeSentence);
    EXPECT_EQ (parseCheckoutSession (answer (400, R"({"isFree":true,"error":"Use the code"})")).error, "Use the code");
    // A session without a page address is refused even when it has an id.
    EXPECT_EQ (parseCheckoutSession (answer (200, R"({"sessionId":"cs"})")).error, "Could not start checkout. Please try again.");
    // With no connection, the status stays 0 so callers can tell that case apart.
    EXPECT_EQ (parseCheckoutSession (answer (0, "")).status, 0);

    // A master paid for already: no page, the paid session named instead.
    const auto paidAlready = parseCheckoutSession (answer (409, R"({"error":"This master is paid for already.","isFree":false,"paid":true,"paidSessionId":"cs_paid"})"));
    // A 409 that says paid and names a paid session succeeds with an empty page address. Without
    // `paidSessionId`, as in the 409 a few lines below, it is an error.
    ASSERT_TRUE (paidAlready.ok());
    EXPECT_TRUE (paidAlready.value->url.isEmpty());
    EXPECT_EQ (paidAlready.value->paidSessionId, "cs_paid");
    EXPECT_TRUE (session.value->paidSessionId.isEmpty());
    EXPECT_EQ (parseCheckoutSession (answer (409, R"({"error":"Paid","paid":true})")).error, "Paid");

    // An unpaid answer without error text is still a successful parse, with paid false.
    const auto unpaid = parseCheckoutVerify (answer (200, R"({"paid":false})"));
    ASSERT_TRUE (unpaid.ok());
    EXPECT_FALSE (unpaid.value->paid);

    const auto paid = parseCheckoutVerify (answer (200, R"({"paid":true,"sessionId":"cs_2","email":"a@b.test"})"));
    ASSERT_TRUE (paid.ok());
    EXPECT_TRUE (paid.value->paid);
    EXPECT_EQ (paid.value->sessionId, "cs_2");
    EXPECT_EQ (paid.value->email, "a@b.test");

    EXPECT_EQ (parseCheckoutVerify (answer (200, R"({"paid":false,"error":"Session expired"})")).error, "Session expired");
    // A non-object body and no connection both give the generic verify message.
    EXPECT_EQ (parseCheckoutVerify (answer (200, "[]")).error, "Could not verify payment.");
    EXPECT_EQ (parseCheckoutVerify (answer (0, "")).error, "Could not verify payment.");
    EXPECT_EQ (parseCheckoutVerify (answer (500, R"({"error":"Down"})")).error, "Down");
}

// A payment page is let go only on the site's own word that it takes no more
// money: a JSON answer naming what became of it. A bare 404 or 403 (from
// something in between, or a record read mid-write) says nothing of it.
TEST (FlowParsing, OnlyTheSitesOwnWordClosesAPaymentPage)
{
    struct Case { int status; const char* body; bool definite; const char* error; };
    // `definite` is set only by a JSON body whose "status" is cancelled, ended, expired or
    // other_master, even on a 502. "open", a bare 404 or 403, HTML, or an empty body never set it.
    // A definite status without error text still fails with the generic message. An unpaid answer
    // with status "open" and no error succeeds.
    const Case cases[] = {
        { 200, R"({"paid":false,"status":"cancelled","error":"The checkout was cancelled."})", true, "The checkout was cancelled." },
        { 200, R"({"paid":false,"status":"ended","error":"Replaced."})", true, "Replaced." },
        { 200, R"({"paid":false,"status":"expired"})", true, "Could not verify payment." },
        { 403, R"({"paid":false,"status":"other_master","error":"This checkout is for another master."})", true, "This checkout is for another master." },
        { 404, R"({"paid":false,"error":"Unknown checkout session."})", false, "Unknown checkout session." },
        { 404, "<html><body>Not Found</body></html>", false, "Could not verify payment." },
        { 404, "", false, "Could not verify payment." },
        { 403, R"({"error":"Forbidden"})", false, "Forbidden" },
        { 502, R"({"paid":false,"status":"ended"})", true, "Could not verify payment." },
        { 200, R"({"paid":false,"error":"Session expired"})", false, "Session expired" },
        { 200, R"({"paid":false,"status":"open"})", false, "" },
        { 0, "", false, "Could not verify payment." },
    };
    for (const auto& c : cases)
    {
        const auto r = parseCheckoutVerify (answer (c.status, c.body));
        EXPECT_EQ (r.definite, c.definite) << c.status << " " << c.body;
        EXPECT_EQ (r.error, juce::String (c.error)) << c.status << " " << c.body;
        // A value is present exactly when the error is empty; the parser never returns both or
        // neither.
        EXPECT_EQ (r.value.has_value(), juce::String (c.error).isEmpty()) << c.body;
    }

    // A paid answer is never a refusal, whatever else it says.
    EXPECT_TRUE (parseCheckoutVerify (answer (200, R"({"paid":true,"status":"ended"})")).ok());

    // The same for a master: only the service's "gone" lets a kept master go.
    EXPECT_TRUE (parseDownloadResponse (answer (404, R"({"success":false,"gone":true,"error":"Unknown or expired master."})")).definite);
    // For downloads, only "gone":true makes a refusal definite; a 404 with the same text does not.
    EXPECT_FALSE (parseDownloadResponse (answer (404, R"({"success":false,"error":"Unknown or expired master."})")).definite);
    EXPECT_FALSE (parseDownloadResponse (answer (404, "Not Found")).definite);
    EXPECT_FALSE (parseDownloadResponse (answer (402, R"({"success":false,"error":"This order is not paid."})")).definite);
}

//==============================================================================
TEST (FlowCheckoutReturn, Recognition)
{
    auto builtInHost = juce::URL (builtInSiteBase()).getDomain();
    if (builtInHost.startsWith ("www."))
        builtInHost = builtInHost.substring (4);

    // Upper case and a trailing slash in the configured site check that the host comparison
    // ignores both.
    const juce::String site = "https://Shop.Example.test/";

    struct Case { juce::String address; int expected; juce::String sessionId; };   // 1 paid, 0 cancelled, -1 not a return
    const Case cases[] = {
        { "https://shop.example.test/master?checkout=success&session_id=cs_1", 1, "cs_1" },
        { "https://SHOP.example.TEST/master?checkout=success&session_id=cs_1", 1, "cs_1" },
        { "https://shop.example.test:8443/master/?session_id=cs_2", 1, "cs_2" },
        { "https://shop.example.test/master//?checkout=success", 1, "" },
        { "https://shop.example.test/master?checkout=cancelled&session_id=cs_3", 0, "" },
        { "https://shop.example.test/master?checkout=canceled", 0, "" },
        { "https://shop.example.test/master?checkout=failed&session_id=cs", -1, "" },
        { "https://shop.example.test/master?checkout=Success&session_id=cs", -1, "" },
        { "https://shop.example.test/master", -1, "" },
        { "https://shop.example.test/master/extra?checkout=success", -1, "" },
        { "https://shop.example.test/mastering?checkout=success", -1, "" },
        { "https://shop.example.test/?checkout=success", -1, "" },
        { "https://shop.example.test/master?checkout=success&checkout=cancelled", 0, "" },
        { "https://shop.example.test/master?session_id=a&session_id=b", 1, "b" },
        { "https://evil.test/master?checkout=success&session_id=cs", -1, "" },
        { "https://shop.example.test.evil.test/master?checkout=success", -1, "" },
        { "https://user@shop.example.test/master?checkout=success", -1, "" },
        { "http://" + builtInHost + "/master?checkout=success&session_id=b1", 1, "b1" },
        { "https://www." + builtInHost + "/master?checkout=cancelled", 0, "" },
        { "https://www." + builtInHost + "/pricing?checkout=success", -1, "" },
    };

    for (const auto& c : cases)
    {
        const auto r = parseCheckoutReturn (c.address, site);
        // Folds the optional result into the 1, 0 or -1 code of the table.
        const int got = ! r ? -1 : (r->success ? 1 : 0);
        EXPECT_EQ (got, c.expected) << c.address;
        // The session id is compared only for recognised returns.
        if (r)
            EXPECT_EQ (r->sessionId, c.sessionId) << c.address;
    }

    // Without a configured site, only the built-in host counts.
    EXPECT_FALSE (parseCheckoutReturn ("https://shop.example.test/master?checkout=success", ""));
}

TEST (FlowCheckoutReturn, ShortSessionIdForLogs)
{
    EXPECT_EQ (shortSessionId ("cs_short"), "cs_short");
    // A long id keeps its first twelve characters plus "...", so a log line never holds the full
    // id.
    EXPECT_EQ (shortSessionId ("cs_test_a1b2c3d4e5f6g7h8i9"), "cs_test_a1b2...");
    // An empty id stays empty rather than becoming "...".
    EXPECT_EQ (shortSessionId (""), "");
}
