// What the client sends and how it treats the files of a download, with a
// transport that records requests and plays back answers.

#include "session/HttpTransport.h"
#include "session/ImportProbe.h"
#include "session/MasterApi.h"

#include <gtest/gtest.h>

using namespace kestrune::master;

namespace
{
// Fake Transport: every override appends a Request tagged with its kind and URL, then returns a
// copy of `next`, so a test sets the answer first and reads `requests` afterwards to see exactly
// what the client sent.
struct RecordingTransport final : Transport
{
    // `body` is filled only for POST and `fields` only for MULTIPART; other kinds leave them
    // empty.
    struct Request { juce::String method, url; juce::var body; juce::StringPairArray fields; };
    std::vector<Request> requests;
    // The single answer for every call; it stays in force until a test reassigns it, so several
    // calls in a row get the same reply.
    HttpResponse next;
    // Empty means `download` writes nothing, even on a 2xx status.
    juce::MemoryBlock downloadBytes;

    HttpResponse postMultipart (const juce::String& url, const juce::StringPairArray& fields, const juce::String&,
                                const juce::File&, const juce::String&, ProgressFn, CancelToken) override
    {
        // The file, field name, progress and cancel arguments are ignored; only the URL and form
        // fields are kept.
        requests.push_back ({ "MULTIPART", url, {}, fields });
        return next;
    }

    HttpResponse postJson (const juce::String& url, const juce::var& body, CancelToken) override
    {
        requests.push_back ({ "POST", url, body, {} });
        return next;
    }

    HttpResponse get (const juce::String& url, CancelToken) override
    {
        requests.push_back ({ "GET", url, {}, {} });
        return next;
    }

    HttpResponse download (const juce::String& url, const juce::File& target, ProgressFn, CancelToken) override
    {
        requests.push_back ({ "DOWNLOAD", url, {}, {} });
        auto r = next;
        // Only a 2xx status with bytes to give writes the file, so 0, -1 and 404 replies leave
        // whatever file the client passed untouched.
        if (r.status >= 200 && r.status < 300 && downloadBytes.getSize() > 0)
        {
            target.replaceWithData (downloadBytes.getData(), downloadBytes.getSize());
            // Reports the written size, so a 64-byte payload comes back as 64.
            r.bytes = (juce::int64) downloadBytes.getSize();
        }
        return r;
    }
};

// Builds a reply with just a status and body; every other HttpResponse field keeps its default.
HttpResponse status (int code, const juce::String& body = {})
{
    HttpResponse r;
    r.status = code;
    r.body = body;
    return r;
}

// Returns 64 bytes of `fill` with "RIFF" at offset 0 and "WAVE" at offset 8; bytes 4 to 7 keep the
// fill byte.
juce::MemoryBlock wavBytes (char fill)
{
    juce::MemoryBlock block (64, true);
    block.fillWith (static_cast<juce::uint8> (fill));
    std::memcpy (block.getData(), "RIFF", 4);
    std::memcpy (static_cast<char*> (block.getData()) + 8, "WAVE", 4);
    return block;
}
} // namespace

TEST (FlowRequests, BodiesKeepTheirOrderAndAFreeOrderWins)
{
    RecordingTransport t;
    // Both bases end in slashes, yet the expected URLs below have a single slash at each join.
    MasterApi api (t, "https://svc.test/", "https://site.test//");
    t.next = status (200, R"({"playbackUrl":"/masters/k.wav"})");

    // Both a checkout session and a free order are given, and the recorded body carries only
    // freeOrderId, so the free order wins.
    ASSERT_TRUE (api.requestDownload ("k", "Song", "cs_1", "free_1", {}).ok());
    ASSERT_TRUE (api.requestDownload ("k", "Song", "cs_1", "", {}).ok());
    ASSERT_EQ (t.requests.size(), 2u);
    EXPECT_EQ (t.requests[0].url, "https://svc.test/master/download");
    // The JSON is compared as an exact string, so property order in the body is part of what is
    // checked.
    EXPECT_EQ (juce::JSON::toString (t.requests[0].body, true), R"({"objectKey": "k", "trackTitle": "Song", "freeOrderId": "free_1"})");
    EXPECT_EQ (juce::JSON::toString (t.requests[1].body, true), R"({"objectKey": "k", "trackTitle": "Song", "stripeSessionId": "cs_1"})");

    // Nothing to identify the purchase: no request at all.
    EXPECT_EQ (api.requestDownload ("k", "Song", "", "", {}).error, "Could not prepare the WAV. Please try again.");
    // An empty object key is also refused before sending; the next line confirms no request was
    // added.
    EXPECT_EQ (api.requestDownload ("", "Song", "cs", "", {}).error, "Could not prepare the WAV. Please try again.");
    EXPECT_EQ (t.requests.size(), 2u);

    t.next = status (200, R"({"url":"https://pay.test/1","sessionId":"cs"})");
    // Surrounding spaces are trimmed from the promo code, and a blank code leaves promoCode out
    // entirely, as request 3 shows.
    ASSERT_TRUE (api.createCheckoutSession ("k", "Song", "  SAVE20 ", {}).ok());
    ASSERT_TRUE (api.createCheckoutSession ("k", "Song", "   ", {}).ok());
    EXPECT_EQ (t.requests[2].url, "https://site.test/api/checkout/session");
    EXPECT_EQ (juce::JSON::toString (t.requests[2].body, true), R"({"objectKey": "k", "trackTitle": "Song", "returnPath": "/master", "promoCode": "SAVE20"})");
    EXPECT_EQ (juce::JSON::toString (t.requests[3].body, true), R"({"objectKey": "k", "trackTitle": "Song", "returnPath": "/master"})");

    t.next = status (200, R"({"valid":true})");
    // The code is trimmed but its case is kept, so it is sent as "save20".
    ASSERT_TRUE (api.validateDiscount (" save20 ", {}).ok());
    EXPECT_EQ (juce::JSON::toString (t.requests[4].body, true), R"({"code": "save20"})");

    // Status 0 means no answer. For discount validation the error is the invalid-code text rather
    // than messageServiceUnreachable, and status 0 is passed through.
    t.next = status (0);
    const auto offline = api.validateDiscount ("x", {});
    EXPECT_EQ (offline.error, "Invalid discount code.");
    EXPECT_EQ (offline.status, 0);
}

TEST (FlowRequests, VerifyEscapesItsQueryAndRedeemNeedsAnOrder)
{
    RecordingTransport t;
    MasterApi api (t, "https://svc.test", "https://site.test");

    t.next = status (200, R"({"paid":false})");
    // The expected URL shows space as %20, & as %26, / as %2F and é as its UTF-8 bytes %C3%A9,
    // while parentheses and ~ are left as they are.
    ASSERT_TRUE (api.verifyCheckout ("cs_a b&c", juce::String::fromUTF8 ("key/\xc3\xa9(1)~"), {}).ok());
    EXPECT_EQ (t.requests.back().method, "GET");
    EXPECT_EQ (t.requests.back().url, "https://site.test/api/checkout/verify?session_id=cs_a%20b%26c&object_key=key%2F%C3%A9(1)~");

    // An empty session id fails without sending anything; the count stays 1.
    EXPECT_EQ (api.verifyCheckout ("", "k", {}).error, "Could not verify payment.");
    EXPECT_EQ (t.requests.size(), 1u);

    t.next = status (200, R"({"ok":true,"freeOrderId":"fo_1"})");
    EXPECT_EQ (*api.redeemDiscount ("FREE", "k", {}).value, "fo_1");
    EXPECT_EQ (juce::JSON::toString (t.requests.back().body, true), R"({"code": "FREE", "objectKey": "k"})");

    t.next = status (200, R"({"ok":true})");
    // An ok reply without freeOrderId is still an error, with the generic checkout text. A 409
    // reply's own error string is passed through.
    EXPECT_EQ (api.redeemDiscount ("FREE", "k", {}).error, "Could not start checkout. Please try again.");
    t.next = status (409, R"({"ok":false,"error":"Already redeemed"})");
    EXPECT_EQ (api.redeemDiscount ("FREE", "k", {}).error, "Already redeemed");
}

TEST (FlowRequests, WavDownloadReplacesTheTargetOnlyWithAVerifiedWav)
{
    RecordingTransport t;
    MasterApi api (t, "https://svc.test", "https://site.test");

    // The temporary path is used as a folder, so it is created as a directory below.
    juce::TemporaryFile folderHolder;
    const auto folder = folderHolder.getFile();
    ASSERT_TRUE (folder.createDirectory());
    const auto target = folder.getChildFile ("Song (Kestrune Master).wav");
    // The hidden ".download" sibling of the target; every case checks it is gone afterwards.
    const auto dotFile = folder.getChildFile (".Song (Kestrune Master).wav.download");
    const auto earlier = wavBytes ('e');
    // The target is seeded with a valid WAV so each case can tell whether it was replaced.
    target.replaceWithData (earlier.getData(), earlier.getSize());

    auto targetIsEarlier = [&]
    {
        juce::MemoryBlock now;
        target.loadFileAsData (now);
        return now == earlier;
    };

    // Not a WAV (RIFF without WAVE): refused, nothing left behind, target kept.
    t.next = status (200);
    t.downloadBytes = wavBytes ('x');
    // Overwrites the 'W' at offset 8, so "RIFF" is present but "WAVE" is not.
    static_cast<char*> (t.downloadBytes.getData())[8] = 'X';
    auto r = api.downloadWav ("/masters/k.wav", target, {}, {});
    EXPECT_EQ (r.error, "The downloaded file is not a WAV. Please try again.");
    // A relative path is joined to the service base, with "?download=1" appended.
    EXPECT_EQ (t.requests.back().url, "https://svc.test/masters/k.wav?download=1");
    EXPECT_FALSE (dotFile.exists());
    EXPECT_TRUE (targetIsEarlier());

    // Too short to be a WAV.
    t.downloadBytes = juce::MemoryBlock ("RIFF....WAVE", 12);
    // Exactly the 12 header bytes is refused, while the 64-byte payload later is accepted.
    EXPECT_EQ (api.downloadWav ("/masters/k.wav", target, {}, {}).error, "The downloaded file is not a WAV. Please try again.");
    EXPECT_TRUE (targetIsEarlier());

    // A refusal and a local write failure.
    t.next = status (404, "gone");
    EXPECT_EQ (api.downloadWav ("/masters/k.wav", target, {}, {}).error, "Could not prepare the WAV. Please try again.");
    // Status -1 carries a local error message in its body, and that message becomes the result's
    // error as is.
    t.next = status (-1, "Could not write /x");
    EXPECT_EQ (api.downloadWav ("/masters/k.wav", target, {}, {}).error, "Could not write /x");
    // No answer at all: the person is told the service cannot be reached, for the link and the file alike.
    t.next = status (0);
    EXPECT_EQ (api.downloadWav ("/masters/k.wav", target, {}, {}).error, messageServiceUnreachable);
    t.next = status (0);
    EXPECT_EQ (api.requestDownload ("k", "Song", "cs_1", "", {}).error, messageServiceUnreachable);
    EXPECT_TRUE (targetIsEarlier());
    EXPECT_FALSE (dotFile.exists());

    // A good one replaces the target.
    t.next = status (200);
    t.downloadBytes = wavBytes ('n');
    // An absolute URL is used as given; it already has a query, so "&download=1" is appended.
    r = api.downloadWav ("https://cdn.test/masters/k.wav?sig=1", target, {}, {});
    ASSERT_TRUE (r.ok());
    EXPECT_EQ (*r.value, 64);
    EXPECT_EQ (t.requests.back().url, "https://cdn.test/masters/k.wav?sig=1&download=1");
    EXPECT_FALSE (targetIsEarlier());
    EXPECT_FALSE (dotFile.exists());

    // The finished file cannot take the target's place: whatever is there stays.
    const auto blocked = folder.getChildFile ("blocked.wav");
    // A non-empty directory sits at the target path. With `next` still 200 and bytes set, the
    // download succeeds and only the final placement fails.
    blocked.createDirectory();
    blocked.getChildFile ("keep.txt").replaceWithText ("keep");
    EXPECT_EQ (api.downloadWav ("/masters/k.wav", blocked, {}, {}).error, "Could not write " + blocked.getFullPathName());
    EXPECT_EQ (blocked.getChildFile ("keep.txt").loadFileAsString(), "keep");
    EXPECT_FALSE (blocked.getSiblingFile (".blocked.wav.download").exists());
    // Deletes the folder and everything in it before the holder goes out of scope.
    folder.deleteRecursively();
}
