// The HTTP transport against a real HTTP server on loopback.

#include "TestSupport.h"

#include "session/HttpTransport.h"
#include "session/MasterApi.h"
#include "session/MasterSession.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kestrune::master;
using kestrune::test::TempDir;

namespace
{
struct Server
{
    httplib::Server http;
    std::thread thread;
    int port = 0;

    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::string lastClientHeader, lastContentType, lastBody, lastMethod, lastBodyLength;
    std::vector<httplib::MultipartFormData> lastParts;
    std::atomic<int> slowRequests { 0 }, stalls { 0 };

    Server()
    {
        http.Get ("/text", [this] (const httplib::Request& req, httplib::Response& res)
        {
            record (req);
            res.set_content ("héllo", "text/plain");
        });

        http.Get ("/missing", [] (const httplib::Request&, httplib::Response& res)
        {
            res.status = 404;
            res.set_content ("not here", "text/plain");
        });

        http.Post ("/json", [this] (const httplib::Request& req, httplib::Response& res)
        {
            record (req);
            res.status = 201;
            res.set_content (req.body, "application/json");
        });

        http.Post ("/upload", [this] (const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
        {
            std::vector<httplib::MultipartFormData> parts;
            reader ([&] (const httplib::MultipartFormData& header) { parts.push_back (header); return true; },
                    [&] (const char* d, size_t n) { parts.back().content.append (d, n); return true; });
            {
                std::lock_guard<std::mutex> l (m);
                lastClientHeader = req.get_header_value ("X-Kestrune-Client");
                lastContentType = req.get_header_value ("Content-Type");
                lastParts = parts;
                lastBodyLength = req.get_header_value ("Content-Length");
            }
            res.set_content ("{\"ok\":true}", "application/json");
        });

        // Answers only when released (or after 20 s), to cancel a waiting request.
        auto slow = [this] (const httplib::Request&, httplib::Response& res)
        {
            ++slowRequests;
            std::unique_lock<std::mutex> l (m);
            cv.wait_for (l, std::chrono::seconds (20), [this] { return released; });
            res.set_content ("late", "text/plain");
        };
        http.Get ("/slow", slow);
        http.Post ("/slow", slow);
        http.Post ("/master", slow);

        http.Get ("/dl/len", [] (const httplib::Request&, httplib::Response& res)
        {
            res.set_content (std::string (200000, 'w'), "audio/wav");
        });

        http.Get ("/dl/nolength", [] (const httplib::Request&, httplib::Response& res)
        {
            res.set_chunked_content_provider ("audio/wav", [] (size_t offset, httplib::DataSink& sink)
            {
                if (offset >= 100000)
                {
                    sink.done();
                    return true;
                }
                std::string part (25000, 'c');
                sink.write (part.data(), part.size());
                return true;
            });
        });

        http.Get ("/dl/empty", [] (const httplib::Request&, httplib::Response& res) { res.status = 200; });

        http.Get ("/dl/short", [] (const httplib::Request&, httplib::Response& res)
        {
            // Announces 100000 bytes, sends 50000, then drops the connection.
            res.set_content_provider (100000, "audio/wav", [] (size_t offset, size_t, httplib::DataSink& sink)
            {
                if (offset >= 50000)
                    return false;
                std::string part (50000, 's');
                sink.write (part.data(), part.size());
                return true;
            });
        });

        http.Get ("/dl/stall", [this] (const httplib::Request&, httplib::Response& res)
        {
            res.set_content_provider (1000000, "audio/wav", [this] (size_t offset, size_t, httplib::DataSink& sink)
            {
                if (offset == 0)
                {
                    std::string part (10000, 'p');
                    sink.write (part.data(), part.size());
                    return true;
                }
                ++stalls;
                std::unique_lock<std::mutex> l (m);
                cv.wait_for (l, std::chrono::seconds (20), [this] { return released; });
                return false;
            });
        });

        port = http.bind_to_any_port ("127.0.0.1");
        thread = std::thread ([this] { http.listen_after_bind(); });
        while (! http.is_running())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    ~Server()
    {
        release();
        http.stop();
        thread.join();
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> l (m);
            released = true;
        }
        cv.notify_all();
    }

    void record (const httplib::Request& req)
    {
        std::lock_guard<std::mutex> l (m);
        lastClientHeader = req.get_header_value ("X-Kestrune-Client");
        lastContentType = req.get_header_value ("Content-Type");
        lastBody = req.body;
        lastMethod = req.method;
    }

    juce::String url (const char* path) const { return "http://127.0.0.1:" + juce::String (port) + path; }
};

struct Http : public ::testing::Test
{
    Server server;
    JuceTransport transport;
    TempDir tmp;

    static double secondsSince (juce::uint32 start) { return (juce::Time::getMillisecondCounter() - start) / 1000.0; }
};
} // namespace

TEST_F (Http, GetReturnsStatusBodyAndSendsTheClientHeader)
{
    auto r = transport.get (server.url ("/text?x=1"), {});
    EXPECT_EQ (r.status, 200);
    EXPECT_EQ (r.body, juce::String::fromUTF8 ("héllo"));
    EXPECT_FALSE (r.cancelled);
    EXPECT_EQ (r.bytes, 0);
    EXPECT_EQ (server.lastClientHeader, "master/0.1");
    EXPECT_EQ (server.lastMethod, "GET");

    auto missing = transport.get (server.url ("/missing"), {});
    EXPECT_EQ (missing.status, 404);
    EXPECT_EQ (missing.body, "not here");

    auto refused = transport.get ("http://127.0.0.1:1/none", {});
    EXPECT_EQ (refused.status, 0);
    EXPECT_FALSE (refused.cancelled);

    // Fewer bytes than announced (the server drops the connection): no
    // answer, whether curl reports it while connecting or while reading.
    auto cut = transport.get (server.url ("/dl/short"), {});
    EXPECT_EQ (cut.status, 0);
    EXPECT_TRUE (cut.body.isEmpty());

    const auto log = kestrune::test::useTempLog().loadFileAsString();
    EXPECT_TRUE (log.contains ("http GET 127.0.0.1:" + juce::String (server.port) + "/text -> 200")) << "the host, the port and the path";
    EXPECT_FALSE (log.contains ("x=1")) << "never the query";
}

// A payment check asks with the checkout session's id in its query, and a
// signed download link carries its token there: every line names the address
// asked (host and path), never what its query holds.
TEST_F (Http, LogLinesNameTheAddressAskedAndNeverItsQuery)
{
    struct Row
    {
        const char* what;
        std::function<HttpResponse()> ask;
        juce::String line;
    };
    const auto target = tmp.dir.getChildFile ("m.wav");
    const auto at = "127.0.0.1:" + juce::String (server.port);
    const std::vector<Row> rows {
        { "payment check", [&] { return transport.get (server.url ("/text?session_id=cs_SECRET1&object_key=KEY1"), {}); },
          "http GET " + at + "/text -> 200\r\n" },
        { "refused check", [&] { return transport.get (server.url ("/missing?session_id=cs_SECRET2"), {}); },
          "http GET " + at + "/missing -> 404\r\n" },
        { "signed download", [&] { return transport.download (server.url ("/dl/len?exp=1&sig=TOKEN3"), target, {}, {}); },
          "http download " + at + "/dl/len -> 200 bytes=" },
        { "download refused", [&] { return transport.download (server.url ("/missing?sig=TOKEN4"), target, {}, {}); },
          "http download " + at + "/missing -> 404\r\n" },
        { "short download", [&] { return transport.download (server.url ("/dl/short?sig=TOKEN5"), target, {}, {}); },
          // "failed bytes=" or "-> 0": curl reports the cut while connecting or while reading.
          "http download " + at + "/dl/short " },
        // A password with an unencoded "/", "?" or "#": where the user part
        // ends is unclear, and no reading of it may put the password in the log.
        { "user part with a slash", [&] { return transport.get ("http://user:SECRET6/w@" + at + "/text?sig=TOKEN6", {}); },
          "http GET " + at + "/text -> " },
        { "user part with a question mark", [&] { return transport.get ("http://user:SECRET7?w@" + at + "/text", {}); },
          "http GET (address not named: its user part is unclear) -> " },
        { "user part with a hash", [&] { return transport.download ("http://user:SECRET8#w@" + at + "/dl/len", target, {}, {}); },
          "http download (address not named: its user part is unclear) -> " },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        const auto log = kestrune::test::useTempLog();
        const auto before = log.loadFileAsString().length();
        row.ask();
        const auto text = log.loadFileAsString().substring (before);
        EXPECT_TRUE (text.contains (row.line)) << text;
        for (const char* secret : { "SECRET", "KEY1", "TOKEN", "session_id", "sig=" })
            EXPECT_FALSE (text.contains (secret)) << text;
    }
}

// A site and a proxy before it on the same host differ only in the port:
// a log line names it always, also where the address leaves it to the scheme.
TEST (AddressForLog, NamesHostPortAndPathOnly)
{
    struct Row { const char* url; const char* named; };
    const Row rows[] {
        { "http://127.0.0.1:8765/api/checkout/verify?session_id=cs_1&object_key=k", "127.0.0.1:8765/api/checkout/verify" },
        { "http://127.0.0.1:3128/api/checkout/verify?session_id=cs_1", "127.0.0.1:3128/api/checkout/verify" },
        { "https://Pay.Example.com/c/pay/cs_1#fragment", "pay.example.com:443/c/pay/cs_1" },
        { "http://example.com", "example.com:80/" },
        { "http://example.com?x=1", "example.com:80/" },
        { "http://user:secret@[::1]:8080/masters/a.wav?sig=T", "[::1]:8080/masters/a.wav" },
        { "https://[2001:db8::1]/x", "[2001:db8::1]:443/x" },
        { "https://u:p:w@host/x", "host:443/x" },
        // An "@" past the first "/", "?" or "#": what comes before the last "@"
        // may be password, and what follows it may be the query's own text
        // when a "?" or "#" comes first.
        { "https://u:p/w@host/x?q=1", "host:443/x" },
        { "https://u:p/w@host:8443", "host:8443/" },
        { "https://u:p?w@host/", "(address not named: its user part is unclear)" },
        { "https://u:p#w@host/x", "(address not named: its user part is unclear)" },
        { "https://u:p?w/x@host/", "(address not named: its user part is unclear)" },
        { "https://u:p@host/x?to=a@b.example", "(address not named: its user part is unclear)" },
        // A base set empty or without a scheme (as a variable may give it).
        { "", "" },
        { "api.example.test:8080/v1?k=1", "api.example.test:8080/v1" },
        { "user:secret@api.example.test/v1", "api.example.test/v1" },
        // A "://" past the first ':' is no scheme's: the host is what the address names.
        { "api.example.test:8080/v1?back=https://other.example/", "api.example.test:8080/v1" },
        { "user:secret@api.example.test/v1?next=http://other.example", "api.example.test/v1" },
    };
    for (const auto& row : rows)
        EXPECT_EQ (addressForLog (row.url), row.named) << row.url;
}

TEST_F (Http, PostJsonSendsJsonAndLogsHostAndPathWithoutQuery)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("objectKey", "k");
    o->setProperty ("n", 2);
    auto r = transport.postJson (server.url ("/json?secret=1"), juce::var (o), {});

    EXPECT_EQ (r.status, 201);
    EXPECT_EQ (r.body, R"({"objectKey": "k", "n": 2})");
    EXPECT_EQ (server.lastContentType, "application/json");
    EXPECT_EQ (server.lastClientHeader, "master/0.1");

    const auto log = kestrune::test::useTempLog().loadFileAsString();
    EXPECT_TRUE (log.contains ("http POST 127.0.0.1:" + juce::String (server.port) + "/json\r\n"));
    EXPECT_FALSE (log.contains ("secret"));
    EXPECT_TRUE (log.contains ("http -> 201"));
}

TEST_F (Http, MultipartSendsFieldsInOrderThenACleanFilePart)
{
    // A file name with a quote, which must not break the part's header.
    auto file = tmp / "my \"mix\".wav";
    file.replaceWithText ("RIFFdata");

    juce::StringPairArray fields;
    fields.set ("stylePreset", "STREAM");
    fields.set ("targetLufs", "-14");
    fields.set ("trackTitle", "Line\r\nBreak \"quoted\"");

    std::vector<std::pair<juce::int64, juce::int64>> progress;
    auto r = transport.postMultipart (server.url ("/upload"), fields, "file", file, "audio/wav",
                                      [&] (juce::int64 a, juce::int64 b) { progress.emplace_back (a, b); }, {});

    ASSERT_EQ (r.status, 200);
    EXPECT_EQ (r.body, "{\"ok\":true}");
    EXPECT_EQ (server.lastClientHeader, "master/0.1");

    EXPECT_TRUE (juce::String (server.lastContentType).startsWith ("multipart/form-data; boundary="));

    struct Part { const char* name; const char* filename; const char* type; const char* content; };
    const Part expected[] = { { "stylePreset", "", "", "STREAM" },
                              { "targetLufs", "", "", "-14" },
                              { "trackTitle", "", "", "Line\r\nBreak \"quoted\"" },
                              { "file", "my %22mix%22.wav", "audio/wav", "RIFFdata" } };

    ASSERT_EQ (server.lastParts.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (server.lastParts[i].name, expected[i].name) << i;
        EXPECT_EQ (server.lastParts[i].filename, expected[i].filename) << i;
        EXPECT_EQ (server.lastParts[i].content_type, expected[i].type) << i;
        EXPECT_EQ (server.lastParts[i].content, expected[i].content) << i;
    }

    ASSERT_FALSE (progress.empty());
    EXPECT_EQ (progress.back().first, progress.back().second);
    EXPECT_EQ (progress.back().second, std::stoll (server.lastBodyLength));

    const auto log = kestrune::test::useTempLog().loadFileAsString();
    EXPECT_TRUE (log.contains ("http POST multipart 127.0.0.1:" + juce::String (server.port) + "/upload file=my \"mix\".wav bytes=8"));
    EXPECT_TRUE (log.contains ("http -> 200 bodyBytes=11"));
}

TEST (MultipartNames, QuotesAndLineBreaksAreEscaped)
{
    EXPECT_EQ (multipartSafeFileName ("a\"b\r\nc\td.wav"), "a%22b%0D%0Acd.wav");
    EXPECT_EQ (multipartSafeFileName (juce::String::fromUTF8 ("Ünïcode.wav")), juce::String::fromUTF8 ("Ünïcode.wav"));
}

TEST_F (Http, DownloadsCheckTheirLength)
{
    auto target = tmp.dir.getChildFile ("new/folder/master.wav");
    std::vector<std::pair<juce::int64, juce::int64>> progress;

    auto r = transport.download (server.url ("/dl/len"), target,
                                 [&] (juce::int64 a, juce::int64 b) { progress.emplace_back (a, b); }, {});
    EXPECT_EQ (r.status, 200);
    EXPECT_EQ (r.bytes, 200000);
    EXPECT_TRUE (r.body.isEmpty());
    EXPECT_EQ (target.getSize(), 200000) << "missing folders are created";
    EXPECT_FALSE (target.getSiblingFile ("master.wav.part").exists());
    ASSERT_FALSE (progress.empty());
    EXPECT_EQ (progress.back(), std::make_pair ((juce::int64) 200000, (juce::int64) 200000));

    // No length announced: any positive count is complete; the old target is replaced.
    r = transport.download (server.url ("/dl/nolength"), target, {}, {});
    EXPECT_EQ (r.status, 200);
    EXPECT_EQ (r.bytes, 100000);
    EXPECT_EQ (target.getSize(), 100000);

    // Failures leave the existing target as it was and no partial file.
    struct Case { const char* path; int status; const char* body; };
    const Case failures[] = { { "/dl/empty", 0, "Download incomplete" },
                              { "/missing", 404, "not here" } };

    for (auto& c : failures)
    {
        auto leftover = target.getSiblingFile ("master.wav.part");
        leftover.replaceWithText ("stale");

        r = transport.download (server.url (c.path), target, {}, {});
        EXPECT_EQ (r.status, c.status) << c.path;
        EXPECT_EQ (r.body, c.body) << c.path;
        EXPECT_EQ (target.getSize(), 100000) << c.path;

        if (c.status == 404)
            leftover.deleteFile();   // an HTTP refusal touches no file
        EXPECT_FALSE (leftover.exists()) << c.path;
    }

    // Fewer bytes than announced (the server drops the connection): whether curl
    // reports it while connecting or while reading, nothing is kept.
    r = transport.download (server.url ("/dl/short"), target, {}, {});
    EXPECT_EQ (r.status, 0);
    EXPECT_FALSE (r.cancelled);
    EXPECT_EQ (target.getSize(), 100000);
    EXPECT_FALSE (target.getSiblingFile ("master.wav.part").exists());

    // A target that cannot be written.
    auto blocked = tmp / "blocked";
    blocked.replaceWithText ("a file where a folder should be");
    r = transport.download (server.url ("/dl/len"), blocked.getChildFile ("x.wav"), {}, {});
    EXPECT_EQ (r.status, -1);
    EXPECT_EQ (r.body, "Could not write " + blocked.getChildFile ("x.wav").getFullPathName());

    // A folder in the target's place: the rename fails and the folder stays.
    auto folderTarget = tmp / "isafolder.wav";
    folderTarget.createDirectory();
    folderTarget.getChildFile ("keep").replaceWithText ("k");
    r = transport.download (server.url ("/dl/len"), folderTarget, {}, {});
    EXPECT_EQ (r.status, -1);
    EXPECT_TRUE (folderTarget.getChildFile ("keep").existsAsFile());
    EXPECT_FALSE (folderTarget.getSiblingFile ("isafolder.wav.part").exists());
}

TEST_F (Http, CancelBeforeTheRequest)
{
    auto token = makeCancelToken();
    token->store (true);

    auto g = transport.get (server.url ("/text"), token);
    EXPECT_TRUE (g.cancelled);
    EXPECT_EQ (g.status, 0);

    auto p = transport.postJson (server.url ("/json"), juce::var (1), token);
    EXPECT_TRUE (p.cancelled);
    EXPECT_EQ (p.status, 0);

    auto target = tmp / "t.wav";
    auto d = transport.download (server.url ("/dl/len"), target, {}, token);
    EXPECT_TRUE (d.cancelled);
    EXPECT_FALSE (target.exists());
    EXPECT_FALSE (target.getSiblingFile ("t.wav.part").exists());

    EXPECT_TRUE (kestrune::test::useTempLog().loadFileAsString().contains ("http -> 0 (cancelled)"));
}

TEST_F (Http, CancelReachesRequestsWaitingForTheAnswer)
{
    auto file = tmp / "up.wav";
    file.replaceWithText (juce::String::repeatedString ("x", 100000));

    struct Op { const char* what; std::function<HttpResponse (CancelToken)> run; };
    const Op ops[] = {
        { "get", [&] (CancelToken t) { return transport.get (server.url ("/slow"), t); } },
        { "postJson", [&] (CancelToken t) { return transport.postJson (server.url ("/slow"), juce::var (1), t); } },
        { "multipart", [&] (CancelToken t)
          {
              juce::StringPairArray f;
              f.set ("a", "b");
              return transport.postMultipart (server.url ("/slow"), f, "file", file, "audio/wav", {}, t);
          } },
    };

    for (auto& op : ops)
    {
        SCOPED_TRACE (op.what);
        auto token = makeCancelToken();
        const int before = server.slowRequests;
        HttpResponse result;
        std::atomic<bool> finished { false };

        std::thread caller ([&] { result = op.run (token); finished = true; });

        while (server.slowRequests == before)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        const auto start = juce::Time::getMillisecondCounter();
        token->store (true);
        caller.join();

        EXPECT_LT (secondsSince (start), 3.0) << "the request does not wait for the answer";
        EXPECT_TRUE (result.cancelled);
        EXPECT_EQ (result.status, 0);
    }
}

TEST_F (Http, CancelDuringADownloadRemovesThePartialFile)
{
    auto target = tmp / "d.wav";
    target.replaceWithText ("old");
    auto token = makeCancelToken();
    std::atomic<juce::int64> received { 0 };
    HttpResponse result;

    std::thread caller ([&]
    {
        result = transport.download (server.url ("/dl/stall"), target,
                                     [&] (juce::int64 done, juce::int64) { received = done; }, token);
    });

    // The answer has begun, the partial file is open and the server holds
    // back the rest.
    const auto partial = target.getSiblingFile ("d.wav.part");
    EXPECT_TRUE (kestrune::test::pumpUntil ([&] { return server.stalls > 0 && partial.exists(); }))
        << "the download did not start writing";

    const auto start = juce::Time::getMillisecondCounter();
    token->store (true);
    caller.join();

    EXPECT_LT (secondsSince (start), 3.0);
    EXPECT_TRUE (result.cancelled);
    EXPECT_EQ (result.status, 200);
    EXPECT_EQ (target.loadFileAsString(), "old");
    EXPECT_FALSE (target.getSiblingFile ("d.wav.part").exists());
}

TEST_F (Http, CancellingOrClosingDuringAnUploadDoesNotWaitForTheAnswer)
{
    auto track = tmp / "track.wav";
    kestrune::test::writeSilentWav (track, 44100, 2, 16, 44100);

    MasterApi api (transport, server.url (""), server.url (""));
    juce::AudioFormatManager formats;

    for (int closeProgram = 0; closeProgram < 2; ++closeProgram)
    {
        SCOPED_TRACE (closeProgram ? "close" : "cancel");
        auto executor = std::make_unique<ThreadPoolExecutor>();
        auto session = std::make_unique<MasterSession> (api, formats, *executor, tmp / "previews");
        session->hasTrack = true;
        session->track.file = track;
        session->track.name = "track.wav";
        session->track.mime = "audio/wav";
        session->state = MasterSession::loaded;

        const int before = server.slowRequests;
        session->startMaster();
        ASSERT_EQ (session->state, MasterSession::mastering);

        // The whole upload has arrived; the service now keeps it waiting.
        while (server.slowRequests == before)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        const auto start = juce::Time::getMillisecondCounter();

        if (closeProgram)
        {
            session.reset();
            executor.reset();   // waits for the running job
        }
        else
        {
            session->cancel();
            EXPECT_EQ (session->state, MasterSession::loaded);
            while (executor->getNumJobs() > 0 && secondsSince (start) < 10)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            EXPECT_EQ (executor->getNumJobs(), 0);
            kestrune::test::pumpFor (50);
            EXPECT_EQ (session->state, MasterSession::loaded) << "the late outcome is dropped";
            session.reset();
            executor.reset();
        }

        EXPECT_LT (secondsSince (start), 3.0);
    }
}

KESTRUNE_TEST_MAIN
