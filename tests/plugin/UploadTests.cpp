// The upload service against kestrune-service on loopback, and against a
// small recording server where the request itself is inspected.

#include "PluginProcessor.h"
#include "UploadService.h"
#include "PluginTestSupport.h"
#include "../TestLimit.h"
#include "ServiceProcess.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrune;

namespace
{

// Collects what one upload reports: every progress call and every result, in arrival order; the
// cancel tests expect `results` to stay empty.
struct Outcome
{
    // Pairs of (sent, total) bytes; `bodySent` reads only the last one.
    std::vector<std::pair<juce::int64, juce::int64>> progress;
    std::vector<UploadService::Result> results;
};

// Both lambdas capture `out` by reference, so the Outcome must stay alive for as long as the
// service may still call them.
void startUpload (UploadService& service, const juce::File& file, Outcome& out)
{
    service.start (file, "audio/wav",
                   [&out] (juce::int64 sent, juce::int64 total) { out.progress.push_back ({ sent, total }); },
                   [&out] (UploadService::Result r) { out.results.push_back (r); });
}

/** The whole request body has gone out (the service may still hold the answer). */
bool bodySent (const Outcome& out)
{
    // True once the last report has sent equal to total, for example (1024, 1024) but not (512,
    // 1024); no reports at all means not sent.
    return ! out.progress.empty() && out.progress.back().first == out.progress.back().second;
}

// Replaces any file of that name in the test home with a 44.1 kHz WAV of the loud test track, so
// `Result.fileBytes` can be compared with `getSize()`.
juce::File writeTrack (const test::TempHome& home, double seconds, const char* name = "mix.wav")
{
    const auto file = home.root.getChildFile (name);
    const auto bytes = test::wavBytes (test::makeTrack (test::TrackKind::loud, seconds), 44100.0);
    file.replaceWithData (bytes.data(), bytes.size());
    return file;
}

/** Accepts one request, keeps it, answers with a fixed status and body. */
struct RecordingServer
{
    RecordingServer (int statusIn, std::string bodyIn) : status (statusIn), body (std::move (bodyIn))
    {
        // Port 0 lets the system choose a free port on loopback; `getBoundPort` then reads the
        // port it chose.
        socket.createListener (0, "127.0.0.1");
        port = socket.getBoundPort();
        // The thread starts only after `port` is set, and `serve` handles exactly one connection.
        thread = std::thread ([this] { serve(); });
    }

    // The listener is closed before the join so that a `serve` still waiting for a client gets
    // null and returns, instead of leaving the join blocked.
    ~RecordingServer() { socket.close(); thread.join(); }

    void serve()
    {
        std::unique_ptr<juce::StreamingSocket> client (socket.waitForNextConnection());

        if (client == nullptr)
            return;

        std::string data;
        char buffer[65536];
        // `npos` means the headers are not complete yet; once set, reading continues until `data`
        // holds the headers plus the declared body.
        size_t expected = std::string::npos;

        while (expected == std::string::npos || data.size() < expected)
        {
            // Waits at most 5 s per read; a stalled client ends the loop with whatever has
            // arrived.
            if (client->waitUntilReady (true, 5000) != 1)
                break;

            const int n = client->read (buffer, sizeof (buffer), false);

            if (n <= 0)
                break;

            data.append (buffer, (size_t) n);
            // Searched after every append, because the blank line can be split across two reads.
            const auto headerEnd = data.find ("\r\n\r\n");

            if (expected == std::string::npos && headerEnd != std::string::npos)
            {
                // Lowercased so that `Content-Length` matches in any case. With the blank line at
                // 200 and a length of 5000, `expected` is 5204. Without the header the length text
                // is empty and reads as 0, so only the headers are awaited.
                const auto lower = juce::String (data.substr (0, headerEnd)).toLowerCase();
                const auto length = lower.fromFirstOccurrenceOf ("content-length:", false, false).upToFirstOccurrenceOf ("\r\n", false, false).trim();
                expected = headerEnd + 4 + (size_t) length.getLargeIntValue();
            }
        }

        // The whole request, headers and body, is kept before replying; the tests inspect it after
        // the result arrives.
        request = data;
        // The reason phrase is arbitrary; `Content-Length` counts the body's bytes, which is 6 for
        // the four-character body in the first test.
        const auto reply = "HTTP/1.1 " + std::to_string (status) + " X\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                           + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        client->write (reply.data(), (int) reply.size());
        client->close();
    }

    juce::StreamingSocket socket;
    int port = 0, status;
    std::string body, request;
    std::thread thread;
};

/** The service on a free loopback port and a home folder for the test. */
class ServiceUpload : public ::testing::Test
{
protected:
    // Every test stops here if the service process did not start, and shows its error.
    void SetUp() override { ASSERT_TRUE (service.ok()) << service.error(); }

    // Wraps the address in the callable that `UploadService` takes; it captures `this`, so the
    // fixture must outlive any service given it.
    std::function<juce::String()> base() { return [this] { return juce::String (service.baseUrl()); }; }

    test::TempHome home;
    test::ServiceProcess service;
};

} // namespace

// A 201 counts as success with no error text. The reply body arrives decoded as UTF-8, and the
// logged `bodyBytes=4` matches its four characters rather than its 6 bytes.
TEST (Upload, RequestShapeAndSuccessWithAnyTwoHundredStatus)
{
    test::TempHome home;
    const auto file = writeTrack (home, 0.5);
    RecordingServer server (201, "cr\xc3\xa9\xc3\xa9");   // 4 characters, 6 bytes

    UploadService service ([&] { return "http://127.0.0.1:" + juce::String (server.port); });
    Outcome out;
    startUpload (service, file, out);
    ASSERT_TRUE (test::waitUntil ([&] { return ! out.results.empty(); }));

    const auto& r = out.results[0];
    EXPECT_EQ (r.status, 201);
    EXPECT_EQ (r.error, "");
    EXPECT_EQ (r.body, juce::String::fromUTF8 ("cr\xc3\xa9\xc3\xa9"));
    EXPECT_EQ (r.fileBytes, file.getSize());
    EXPECT_TRUE (home.log().contains ("bodyBytes=4"));

    // Request line and headers only, up to the blank line.
    const juce::String request (server.request.substr (0, server.request.find ("\r\n\r\n")));
    EXPECT_TRUE (request.startsWith ("POST /upload HTTP/1.1")) << request;
    EXPECT_TRUE (request.contains ("\r\nX-Kestrune-Client: plugin-spike/0.1")) << request;
    EXPECT_TRUE (request.contains ("multipart/form-data")) << request;

    // Built from a C string, so the text stops at the first NUL byte of the audio; the multipart
    // part headers checked below come before the audio bytes.
    const juce::String body (juce::CharPointer_UTF8 (server.request.c_str() + server.request.find ("\r\n\r\n") + 4));
    // Equal first and last positions mean one occurrence, or none; the next check rules out none.
    EXPECT_EQ (body.indexOf ("Content-Disposition"), body.lastIndexOf ("Content-Disposition")) << "a single part";
    EXPECT_TRUE (body.contains ("name=\"file\"; filename=\"mix.wav\""));
    EXPECT_TRUE (body.contains ("Content-Type: audio/wav"));
}

// The service address may carry a user and password (set by hand for a
// service behind a login): the log names where the upload went, never them.
TEST (Upload, TheLogNamesTheAddressButNeverItsUserOrPassword)
{
    test::TempHome home;
    const auto file = writeTrack (home, 0.5);
    RecordingServer server (200, "{}");

    // Host and port without the credentials: the expected log line names this address and then
    // `/upload`.
    const auto at = "127.0.0.1:" + juce::String (server.port);
    UploadService service ([&] { return "http://kestrune:SECRET9@" + at; });
    Outcome out;
    startUpload (service, file, out);
    ASSERT_TRUE (test::waitUntil ([&] { return ! out.results.empty(); }));

    EXPECT_EQ (out.results[0].status, 200);
    EXPECT_TRUE (home.log().contains ("upload start mix.wav bytes=" + juce::String (file.getSize()) + " -> " + at + "/upload\r\n"))
        << home.log();
    EXPECT_FALSE (home.log().contains ("SECRET9")) << home.log();
}

// A 6 s track makes the body large enough for several progress reports.
TEST_F (ServiceUpload, AgainstTheServiceWithMonotonicProgress)
{
    const auto file = writeTrack (home, 6.0);

    UploadService uploads (base());
    Outcome out;
    startUpload (uploads, file, out);
    ASSERT_TRUE (test::waitUntil ([&] { return ! out.results.empty(); }));

    const auto& r = out.results[0];
    EXPECT_EQ (r.status, 200) << r.body;
    EXPECT_EQ (r.error, "");
    EXPECT_TRUE (juce::JSON::parse (r.body).isObject()) << r.body;
    EXPECT_GT (r.uploadSeconds, 0.0);
    EXPECT_LE (r.uploadSeconds, r.totalSeconds);

    ASSERT_FALSE (out.progress.empty());
    for (size_t i = 1; i < out.progress.size(); ++i)
        EXPECT_GE (out.progress[i].first, out.progress[i - 1].first);

    EXPECT_EQ (out.progress.back().first, out.progress.back().second);
    // Total exceeds the file's size because the multipart boundaries and part headers are added to
    // it.
    EXPECT_GT (out.progress.back().second, file.getSize());
    EXPECT_FALSE (uploads.isUploading());
}

TEST_F (ServiceUpload, ErrorsAreMappedToTheirTexts)
{
    const auto file = writeTrack (home, 0.5);

    // The fault switch makes the next `/upload` answer 404 with that error. The block below
    // destroys its service before the next case starts.
    service.request ("POST", "/__test/fault", R"({"path": "/upload", "mode": "status", "status": 404, "error": "No such thing"})");
    {
        UploadService uploads (base());
        Outcome out;
        startUpload (uploads, file, out);
        ASSERT_TRUE (test::waitUntil ([&] { return ! out.results.empty(); }));
        EXPECT_EQ (out.results[0].status, 404);
        EXPECT_EQ (out.results[0].error, "Server answered HTTP 404");
        EXPECT_TRUE (out.results[0].body.contains ("No such thing"));
    }

    // A port nobody listens on.
    juce::StreamingSocket probe;
    // A listener bound and closed at once leaves a loopback port with nothing listening on it.
    probe.createListener (0, "127.0.0.1");
    const int closedPort = probe.getBoundPort();
    probe.close();

    UploadService uploads ([&] { return "http://127.0.0.1:" + juce::String (closedPort); });
    Outcome out;
    startUpload (uploads, file, out);
    ASSERT_TRUE (test::waitUntil ([&] { return ! out.results.empty(); }));
    // Status 0 stands for no HTTP answer at all, and comes with the connection error text.
    EXPECT_EQ (out.results[0].status, 0);
    EXPECT_EQ (out.results[0].error, "Could not connect to the Kestrune server");
    EXPECT_EQ (out.results[0].body, "");
    EXPECT_EQ (out.results[0].uploadSeconds, 0.0);
}

TEST_F (ServiceUpload, CancelAndSupersedeDeliverNothing)
{
    const auto file = writeTrack (home, 0.1);
    // Holds the next two uploads for 4 s, so both the first and the second are still unanswered
    // when they are superseded or cancelled.
    ASSERT_TRUE (service.setFault (R"({"path": "/upload", "mode": "delay", "delayMs": 4000, "times": 2})"));

    UploadService uploads (base());
    Outcome first, second;
    startUpload (uploads, file, first);
    // Waiting for the whole body makes the next step act on a request that the server is holding.
    ASSERT_TRUE (test::waitUntil ([&] { return bodySent (first); }));
    startUpload (uploads, file, second);   // supersedes the first
    ASSERT_TRUE (test::waitUntil ([&] { return bodySent (second); }));
    uploads.cancel();
    // Two entries: the first, superseded by the second start, and the second, ended by `cancel`.
    EXPECT_EQ (test::countOf (home.log(), "upload cancelled"), 2);

    // Once queued messages are delivered, empty results show that neither cancelled upload's
    // callback ran.
    test::drainMessages();
    EXPECT_TRUE (first.results.empty());
    EXPECT_TRUE (second.results.empty());

    // The last one started is the only one answered.
    Outcome third;
    // The delay's two uses are spent, so this upload is answered at once.
    startUpload (uploads, file, third);
    ASSERT_TRUE (test::waitUntil ([&] { return ! third.results.empty(); }));
    EXPECT_EQ (third.results[0].status, 200);
}

// The processor owns the upload service: cancelling a held upload and then
// dropping the processor at once, as a host does when it removes the plug-in
// and unloads it, returns only once each upload's thread has done its work.
TEST_F (ServiceUpload, NoUploadThreadOutlivesTheProcessor)
{
    const auto file = writeTrack (home, 0.1);
    // With `times` 0 the delay holds every upload, far longer than the test runs.
    ASSERT_TRUE (service.setFault (R"({"path": "/upload", "mode": "delay", "delayMs": 120000, "times": 0})"));
    home.remember ("KESTRUNE_PLUGIN_API_BASE", service.baseUrl());

    auto processor = std::make_unique<KestruneAudioProcessor>();
    Outcome first, second;
    startUpload (processor->uploadService, file, first);
    ASSERT_TRUE (test::waitUntil ([&] { return bodySent (first); }));
    processor->uploadService.cancel();
    EXPECT_EQ (test::countOf (home.log(), "upload cancelled"), 1);

    startUpload (processor->uploadService, file, second);
    ASSERT_TRUE (test::waitUntil ([&] { return bodySent (second); }));
    // Destroying the processor while the second upload is held must itself cancel and log it, as
    // the count checked right after shows.
    processor.reset();
    EXPECT_EQ (test::countOf (home.log(), "upload cancelled"), 2);

    test::drainMessages();
    EXPECT_TRUE (first.results.empty());
    EXPECT_TRUE (second.results.empty());
}
