#include "Service.h"

#include "AudioEngine.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <regex>
#include <set>

namespace kestrune::service
{

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

// Faults a test can switch on (see tests/service/ServiceProcess.h).
struct Fault
{
    std::string method;     // empty: any
    std::string path;       // exact, or a prefix when it ends in "*"
    std::string mode;       // delay, status, close, badLength, notWav
    int delayMs = 0;
    int status = 500;
    std::string error = "Injected failure";
    int times = 1;          // 0: until cleared
};

namespace
{
// The fault taken for the request this worker thread is serving; the
// post-routing step applies the ones that rewrite the answer.
thread_local std::optional<Fault> currentFault;

constexpr std::int64_t kMultipartSlack = 1 << 20;   // boundaries and text fields
constexpr size_t kMaxJsonBytes = 1 << 20;
constexpr size_t kMaxFieldBytes = 64 * 1024;
constexpr size_t kMaxBeaconBytes = 64 * 1024;
constexpr size_t kMaxConnectionThreads = 256;

const char* const kFreeCodeSentence =
    "This code makes your master free. Apply the code, then continue without Stripe checkout.";

void sendJson (Response& res, int status, const json& body)
{
    res.status = status;
    res.set_content (body.dump(), "application/json");
}

void sendError (Response& res, int status, const std::string& error, json extra = json::object())
{
    extra["error"] = error;
    sendJson (res, status, extra);
}

std::string htmlEscape (const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A text as a JavaScript string literal that is safe inside an HTML script
// element: JSON escapes quotes, backslashes and line ends, and "<", ">" and
// "&" become \u escapes so that nothing can close the element early.
std::string scriptString (const std::string& text)
{
    const auto literal = json (text).dump (-1, ' ', true, json::error_handler_t::replace);
    std::string out;
    for (char c : literal)
    {
        switch (c)
        {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

std::string moneyLabel (int cents)
{
    char text[32];
    std::snprintf (text, sizeof (text), "$%d.%02d", cents / 100, cents % 100);
    return text;
}

// Trims ASCII white space only; a NUL stays in the text (so that a key with a
// NUL in it is refused as a whole instead of being read up to the NUL).
std::string trimmed (const std::string& s)
{
    constexpr const char* space = " \t\r\n\f\v";
    const auto first = s.find_first_not_of (space);
    if (first == std::string::npos)
        return {};
    return s.substr (first, s.find_last_not_of (space) - first + 1);
}

bool holdsNul (const json& value)
{
    if (value.is_string())
        return value.get_ref<const std::string&>().find ('\0') != std::string::npos;
    if (value.is_object())
    {
        for (const auto& [key, member] : value.items())
            if (key.find ('\0') != std::string::npos || holdsNul (member))
                return true;
        return false;
    }
    if (value.is_array())
        return std::any_of (value.begin(), value.end(), [] (const json& v) { return holdsNul (v); });
    return false;
}

std::string stringMember (const json& body, const char* key)
{
    const auto it = body.find (key);
    return (it != body.end() && it->is_string()) ? trimmed (it->get<std::string>()) : std::string();
}

// Parses a JSON object body; answers 400 with an error when it is not one.
std::optional<json> jsonBody (const Request& req, Response& res)
{
    if (req.body.size() > kMaxJsonBytes)
    {
        sendError (res, 413, "The request body is too large.");
        return std::nullopt;
    }
    auto body = json::parse (req.body, nullptr, false);
    if (body.is_discarded())
    {
        sendError (res, 400, "Malformed JSON body.");
        return std::nullopt;
    }
    if (! body.is_object())
    {
        sendError (res, 400, "The request body must be a JSON object.");
        return std::nullopt;
    }
    if (holdsNul (body))
    {
        sendError (res, 400, "Text in the request must not contain NUL characters.");
        return std::nullopt;
    }
    return body;
}

bool isEmailAddress (const std::string& text)
{
    static const std::regex pattern (R"(^[^@\s<>"',;]+@[^@\s<>"',;]+\.[^@\s<>"',;]+$)");
    return text.size() <= 254 && std::regex_match (text, pattern);
}

bool isSafeReturnPath (const std::string& path)
{
    static const std::regex pattern (R"(^/[A-Za-z0-9/_.\-]*$)");
    return path.size() <= 200 && path.rfind ("//", 0) != 0 && std::regex_match (path, pattern);
}

// The saved master's name without its ".wav" (the caller adds it). A title
// that is a file name ("song.wav", "take.flac") loses its audio extension, so
// the master is "song.wav", not "song.wav.wav".
std::string safeFileTitle (const std::string& title)
{
    std::string out;
    for (char c : title)
        if (std::isalnum ((unsigned char) c) || c == ' ' || c == '-' || c == '_' || c == '.')
            out += c;
    out = trimmed (out);

    static const std::regex audioExtension (R"(\.(wav|wave|aiff?|flac|mp3|m4a|aac|ogg|oga|caf)$)", std::regex::icase);
    out = trimmed (std::regex_replace (out, audioExtension, ""));
    while (! out.empty() && out.back() == '.')
        out.pop_back();
    return out.empty() ? "Kestrune master" : out.substr (0, 100);
}

std::string htmlPage (const std::string& title, const std::string& body)
{
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape (title)
         + "</title><style>body{font-family:sans-serif;background:#07070e;color:#f2f0ff;max-width:34rem;"
           "margin:3rem auto;padding:0 1rem}a{color:#b9b2ff}button,a.button{font-size:1rem;padding:.6rem 1.2rem;margin:.3rem}"
           "a.button{display:inline-block;background:#f2f0ff;color:#07070e;border-radius:.4rem;text-decoration:none;"
           "font-weight:600}a:focus-visible,button:focus-visible{outline:3px solid #b9b2ff;outline-offset:3px}"
           "input{font-size:1rem;padding:.4rem;width:100%;box-sizing:border-box}</style></head><body>"
         + body + "</body></html>";
}

//==============================================================================
// Streams a multipart upload: text fields are collected (bounded), the part
// named "file" goes straight to a temporary file, and the reading stops as
// soon as the file passes the size limit.
struct Upload
{
    std::map<std::string, std::string> fields;
    juce::File file;
    std::string fileName;
    std::int64_t fileBytes = 0;
    bool hasFile = false;
    bool tooLarge = false;
    bool tooManyFields = false;
};

// Answers true when the upload was read; otherwise the answer is set.
bool readUpload (const Request& req, Response& res, const httplib::ContentReader& reader,
                 const Store& store, Upload& upload)
{
    if (! req.is_multipart_form_data())
    {
        reader ([] (const char*, size_t) { return true; });   // drain, bounded by the payload limit
        sendError (res, 400, "Send the audio as multipart/form-data with a file part named \"file\".");
        return false;
    }

    if (req.has_header ("Content-Length")
        && std::strtoll (req.get_header_value ("Content-Length").c_str(), nullptr, 10) > kMaxUploadBytes + kMultipartSlack)
    {
        // The reader discards an oversize body without storing it.
        reader ([] (const char*, size_t) { return true; });
        sendError (res, 413, "The file is larger than 100 MiB.");
        return false;
    }

    upload.file = store.folder ("tmp").getChildFile (Store::newKey ("upload-") + ".part");
    std::unique_ptr<juce::FileOutputStream> out;
    std::string current;
    bool currentIsFile = false;
    bool writeFailed = false;

    const bool ok = reader (
        [&] (const httplib::MultipartFormData& part)
        {
            current = part.name;
            currentIsFile = part.name == "file" && ! upload.hasFile;
            if (currentIsFile)
            {
                upload.hasFile = true;
                upload.fileName = part.filename;
                out = std::make_unique<juce::FileOutputStream> (upload.file);
                if (! out->openedOk())
                {
                    writeFailed = true;
                    return false;
                }
            }
            else if (upload.fields.size() >= 32)
            {
                upload.tooManyFields = true;
                return false;
            }
            return true;
        },
        [&] (const char* data, size_t length)
        {
            if (currentIsFile)
            {
                upload.fileBytes += (std::int64_t) length;
                if (upload.fileBytes > kMaxUploadBytes)
                {
                    upload.tooLarge = true;
                    return false;
                }
                if (! out->write (data, length))
                {
                    writeFailed = true;
                    return false;
                }
                return true;
            }
            auto& value = upload.fields[current];
            if (value.size() + length > kMaxFieldBytes)
            {
                upload.tooManyFields = true;
                return false;
            }
            value.append (data, length);
            return true;
        });

    if (out != nullptr)
    {
        out->flush();
        writeFailed = writeFailed || out->getStatus().failed();
        out.reset();
    }

    auto fail = [&] (int status, const std::string& error)
    {
        upload.file.deleteFile();
        res.set_header ("Connection", "close");
        sendError (res, status, error);
        return false;
    };

    if (upload.tooLarge)
        return fail (413, "The file is larger than 100 MiB.");
    if (writeFailed)
        return fail (500, "The service could not store the upload.");
    if (upload.tooManyFields)
        return fail (400, "Too many or too large form fields.");
    if (! ok)
        return fail (400, "Malformed multipart body.");
    if (! upload.hasFile)
        return fail (400, "The request has no file part named \"file\".");
    if (upload.fileBytes == 0)
        return fail (400, "The uploaded file is empty.");
    if (currentFault && currentFault->mode == "status")
    {
        upload.file.deleteFile();   // the post-routing step answers with the fault
        return false;
    }
    return true;
}

// Reads an integer field 0..100; absent gives the fallback.
bool intField (const Upload& up, const char* name, int fallback, int& value, std::string& error)
{
    const auto it = up.fields.find (name);
    if (it == up.fields.end() || trimmed (it->second).empty())
    {
        value = fallback;
        return true;
    }
    const auto text = trimmed (it->second);
    char* end = nullptr;
    const double v = std::strtod (text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || ! std::isfinite (v))
    {
        error = std::string (name) + " must be a number.";
        return false;
    }
    value = (int) std::lround (std::clamp (v, 0.0, 100.0));
    return true;
}
} // namespace

//==============================================================================
// Serves each connection on a thread of its own, up to a cap. A fixed pool
// of a few workers lets a handful of idle keep-alive connections or clients
// that send their headers slowly occupy every worker while all other requests
// wait; here they only hold their own thread until the read or keep-alive
// timeout ends them. Threads are made on demand and kept for later
// connections.
class ConnectionWorkers final : public httplib::TaskQueue
{
public:
    explicit ConnectionWorkers (size_t maxThreads) : cap (maxThreads) {}
    ~ConnectionWorkers() override { shutdown(); }

    void enqueue (std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> lock (mutex);
        jobs.push_back (std::move (fn));
        if (jobs.size() > idle && threads.size() < cap)
            threads.emplace_back ([this] { work(); });
        wake.notify_one();
    }

    // Runs what is queued, then joins every thread.
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            ++idle;
            wake.wait (lock, [this] { return stopping || ! jobs.empty(); });
            --idle;
            if (jobs.empty())
                return;
            auto job = std::move (jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const size_t cap;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    size_t idle = 0;
    bool stopping = false;
};

//==============================================================================
class FaultTable
{
public:
    void add (Fault f)
    {
        std::lock_guard<std::mutex> lock (mutex);
        faults.push_back (std::move (f));
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock (mutex);
        faults.clear();
        autopaySessions.clear();
    }

    // Checkout sessions whose hosted page presses its own Pay button.
    void setAutopay (const std::string& sessionId)
    {
        std::lock_guard<std::mutex> lock (mutex);
        autopaySessions.insert (sessionId);
    }

    bool autopays (const std::string& sessionId)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return autopaySessions.count (sessionId) > 0;
    }

    std::optional<Fault> take (const std::string& method, const std::string& path)
    {
        std::lock_guard<std::mutex> lock (mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it)
        {
            const bool pathMatches = (! it->path.empty() && it->path.back() == '*')
                                         ? path.rfind (it->path.substr (0, it->path.size() - 1), 0) == 0
                                         : path == it->path;
            if (! pathMatches || (! it->method.empty() && it->method != method))
                continue;
            Fault f = *it;
            if (it->times > 0 && --it->times == 0)
                faults.erase (it);
            return f;
        }
        return std::nullopt;
    }

private:
    std::mutex mutex;
    std::vector<Fault> faults;
    std::set<std::string> autopaySessions;
};

namespace
{
// Post-routing runs after the answer's length, type and encoding headers
// were set for the handler's body, so a rewritten body sets them afresh.
void resetBodyHeaders (Response& res)
{
    for (const char* h : { "Content-Length", "Content-Type", "Content-Encoding", "Content-Range", "Accept-Ranges" })
        res.headers.erase (h);
}

void applyResponseFault (Response& res)
{
    if (! currentFault)
        return;
    const auto fault = *currentFault;
    currentFault.reset();

    if (fault.mode == "status" || fault.mode == "notWav")
    {
        const std::string body = fault.mode == "status"
                                     ? json { { "error", fault.error } }.dump()
                                     : "<html><body>This is not a WAV file.</body></html>" + std::string (64, ' ');
        resetBodyHeaders (res);
        res.status = fault.mode == "status" ? fault.status : 200;
        res.set_content (body, fault.mode == "status" ? "application/json" : "audio/wav");
        res.set_header ("Content-Length", std::to_string (body.size()));
        return;
    }

    if (fault.mode != "close" && fault.mode != "badLength")
        return;

    auto body = std::make_shared<std::string> (res.body);
    const auto type = res.get_header_value ("Content-Type");
    const auto encoding = res.get_header_value ("Content-Encoding");
    const size_t declared = fault.mode == "close" ? body->size() : body->size() + 4096;
    const size_t sent = fault.mode == "close" ? body->size() / 2 : body->size();
    resetBodyHeaders (res);
    if (! encoding.empty())
        res.set_header ("Content-Encoding", encoding);
    res.body.clear();
    res.set_content_provider (
        declared, type.empty() ? "application/octet-stream" : type,
        [body, sent] (size_t offset, size_t, httplib::DataSink& sink)
        {
            if (offset < sent)
                sink.write (body->data() + offset, sent - offset);
            return false;   // ends the connection short of the declared length
        });
    res.set_header ("Content-Length", std::to_string (declared));
}
} // namespace

//==============================================================================
Service::Service (ServiceOptions o)
    : options (std::move (o)), store (options.dataFolder),
      server (std::make_unique<httplib::Server>()), faults (std::make_unique<FaultTable>())
{
}

Service::~Service()
{
    stop();
    if (pruner.joinable())
        pruner.join();
}

std::string Service::start()
{
    if (auto error = store.open(); ! error.empty())
        return error;

    store.prune (nowSeconds());
    addRoutes();

    if (options.port == 0)
        boundPort = server->bind_to_any_port (options.host);
    else
        boundPort = server->bind_to_port (options.host, options.port) ? options.port : -1;

    if (boundPort <= 0)
        return "Cannot listen on " + options.host + ":" + std::to_string (options.port);

    if (! options.publicBase.empty())
    {
        publicBase = options.publicBase;
        while (! publicBase.empty() && publicBase.back() == '/')
            publicBase.pop_back();
    }
    else
    {
        const bool anyHost = options.host == "0.0.0.0" || options.host == "::";
        const auto host = anyHost ? std::string ("127.0.0.1")
                                  : (options.host.find (':') != std::string::npos ? "[" + options.host + "]" : options.host);
        publicBase = "http://" + host + ":" + std::to_string (boundPort);
    }

    pruner = std::thread ([this] { pruneLoop(); });
    return {};
}

void Service::run()
{
    server->listen_after_bind();
}

void Service::stop()
{
    {
        std::lock_guard<std::mutex> lock (pruneMutex);
        stopping = true;
    }
    pruneWake.notify_all();
    if (server)
        server->stop();
}

void Service::pruneLoop()
{
    std::unique_lock<std::mutex> lock (pruneMutex);
    while (! stopping)
    {
        pruneWake.wait_for (lock, std::chrono::seconds (60));
        if (stopping)
            break;
        lock.unlock();
        const int removed = store.prune (nowSeconds());
        if (removed > 0)
            std::fprintf (stderr, "pruned %d expired files\n", removed);
        lock.lock();
    }
}

//==============================================================================
void Service::addRoutes()
{
    auto& svr = *server;

    svr.set_payload_max_length ((size_t) (kMaxUploadBytes + kMultipartSlack));
    // A client that goes quiet for this long mid-request, or an idle
    // keep-alive connection, is closed; the workers keep others from waiting
    // on either meanwhile.
    svr.set_read_timeout (10);
    svr.set_write_timeout (30);
    svr.set_keep_alive_timeout (5);
    svr.new_task_queue = [] { return new ConnectionWorkers (kMaxConnectionThreads); };
    svr.set_default_headers ({ { "Access-Control-Allow-Origin", "*" },
                               { "Access-Control-Expose-Headers", "Content-Length, Content-Disposition" } });

    svr.set_logger ([] (const Request& req, const Response& res)
    {
        // The path only: queries carry signatures.
        std::fprintf (stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    svr.set_error_handler (httplib::Server::HandlerWithResponse ([] (const Request&, Response& res)
    {
        if (! res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413)
            sendError (res, 413, "The upload is larger than 100 MiB.");
        else if (res.status == 404)
            sendError (res, 404, "Not found.");
        else if (res.status == 400)
            sendError (res, 400, "Bad request.");
        else
            sendError (res, res.status, "Request failed.");
        return httplib::Server::HandlerResponse::Handled;
    }));

    svr.set_exception_handler ([] (const Request&, Response& res, std::exception_ptr)
    {
        sendError (res, 500, "Internal error.");
    });

    const bool testFaults = options.testFaults;
    svr.set_pre_routing_handler ([this, testFaults] (const Request& req, Response& res)
    {
        currentFault.reset();

        // A request with neither a length nor chunked encoding has an empty
        // body (beacons are sent so). The server would otherwise read until
        // the client closes, which it never does while awaiting the answer.
        // The request is the server's own, not const, object; the content is
        // read only after this handler.
        const bool hasBody = req.has_header ("Content-Length") || req.has_header ("Transfer-Encoding");
        if (! hasBody && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE"))
            const_cast<Request&> (req).headers.emplace ("Content-Length", "0");

        if (testFaults && req.path.rfind ("/__test/", 0) != 0)
        {
            if (auto fault = faults->take (req.method, req.path))
            {
                if (fault->delayMs > 0)
                    std::this_thread::sleep_for (std::chrono::milliseconds (std::min (fault->delayMs, 120000)));
                if (fault->mode == "status" && ! hasBody)
                {
                    sendError (res, fault->status, fault->error);
                    return httplib::Server::HandlerResponse::Handled;
                }
                if (fault->mode != "delay")
                    currentFault = fault;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.set_post_routing_handler ([] (const Request&, Response& res) { applyResponseFault (res); });

    svr.Options (R"(.*)", [] (const Request&, Response& res)
    {
        res.status = 204;
        res.set_header ("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        res.set_header ("Access-Control-Allow-Headers", "Content-Type, X-Kestrune-Client");
        res.set_header ("Access-Control-Max-Age", "600");
    });

    svr.Get ("/health", [] (const Request&, Response& res) { sendJson (res, 200, { { "ok", true } }); });

    svr.Get ("/", [] (const Request&, Response& res)
    {
        res.set_content (htmlPage ("Kestrune", "<h1>Kestrune</h1><p>Mastering and site service.</p>"), "text/html; charset=utf-8");
    });

    //--------------------------------------------------------------------------
    // Mastering service

    auto masterMeta = [this] (const std::string& key) -> std::optional<json>
    {
        auto meta = store.findRecord ("masters", key);
        if (! meta)
            return std::nullopt;
        if (! store.folder ("masters").getChildFile (key + ".wav").existsAsFile())
            return std::nullopt;
        return meta;
    };

    svr.Post ("/master", [this] (const Request& req, Response& res, const httplib::ContentReader& reader)
    {
        Upload up;
        if (! readUpload (req, res, reader, store, up))
            return;
        const juce::File source = up.file;
        struct Cleanup { juce::File f; ~Cleanup() { f.deleteFile(); } } cleanup { source };

        MasterSettings settings;
        std::string error;
        const auto preset = trimmed (up.fields.count ("stylePreset") ? up.fields["stylePreset"] : "");
        settings.preset = preset.empty() ? "STREAM" : juce::String (preset).toUpperCase().toStdString();
        if (! isKnownPreset (settings.preset))
            return sendError (res, 400, "Unknown stylePreset \"" + preset + "\".");

        const auto target = trimmed (up.fields.count ("targetLufs") ? up.fields["targetLufs"] : "");
        if (! target.empty())
        {
            char* end = nullptr;
            settings.targetLufs = std::strtod (target.c_str(), &end);
            if (end == target.c_str() || *end != '\0' || ! std::isfinite (settings.targetLufs))
                return sendError (res, 400, "targetLufs must be a number.");
            if (settings.targetLufs < -30.0 || settings.targetLufs > -5.0)
                return sendError (res, 400, "targetLufs must lie between -30 and -5.");
        }
        if (! intField (up, "stereoEnhance", 50, settings.stereoEnhance, error)
            || ! intField (up, "lowEndControl", 50, settings.lowEndControl, error)
            || ! intField (up, "clarityPresence", 50, settings.clarityPresence, error))
            return sendError (res, 400, error);

        auto title = trimmed (up.fields.count ("trackTitle") ? up.fields["trackTitle"] : "");
        if (title.empty())
            title = juce::File::createFileWithoutCheckingPath ("/" + up.fileName).getFileNameWithoutExtension().toStdString();
        title = juce::String (title).substring (0, 200).toStdString();

        auto decoded = decodeAudioFile (source);
        if (! decoded.audio)
            return sendError (res, decoded.status, decoded.error);
        const auto& audio = decoded.audio->buffer;
        const double sr = decoded.audio->sampleRate;

        const auto before = analyseMix (audio, sr);
        if (! std::isfinite (before.loudness.integrated))
            return sendError (res, 422, "The track is silent; there is nothing to master.");

        MasterReport report;
        const auto mastered = masterTrack (audio, sr, settings, report);
        const auto after = analyseMix (mastered, sr);

        const auto key = Store::newKey();
        const auto wav = store.folder ("masters").getChildFile (key + ".wav");
        const auto mp3 = store.folder ("previews").getChildFile (key + ".mp3");
        const auto window = choosePreviewWindow (mastered, sr);
        if (! writeWav24 (wav, mastered, sr)
            || ! writeMp3 (mp3, mastered, sr, (int) std::lround (window.start * sr), (int) std::lround (window.duration * sr)))
        {
            wav.deleteFile();
            mp3.deleteFile();
            return sendError (res, 500, "The service could not store the master.");
        }

        const auto expires = nowSeconds() + store.settings().masterTtlSeconds;
        auto analysisAfter = analysisToJson (after);
        analysisAfter["targetLufsApplied"] = settings.targetLufs;
        const json settingsJson { { "stylePreset", settings.preset }, { "targetLufs", settings.targetLufs },
                                  { "stereoEnhance", settings.stereoEnhance }, { "lowEndControl", settings.lowEndControl },
                                  { "clarityPresence", settings.clarityPresence } };

        json insights = json::array();
        insights.push_back ("Loudness set to " + juce::String (settings.targetLufs, 1).toStdString() + " LUFS integrated.");
        insights.push_back ("True peak held at or below " + juce::String (kCeilingDbtp, 1).toStdString() + " dBTP.");
        if (report.maxReductionDb > 0.05)
            insights.push_back ("Limiter reached " + juce::String (report.maxReductionDb, 1).toStdString() + " dB of gain reduction at its deepest.");

        const auto previewPath = "/previews/" + key + ".mp3";
        json meta { { "objectKey", key }, { "trackTitle", title }, { "createdAt", isoTime (nowSeconds()) },
                    { "expiresAt", isoTime (expires) }, { "expiresAtEpoch", expires }, { "settings", settingsJson },
                    { "previewStart", window.start }, { "previewDuration", window.duration },
                    { "analysisBefore", analysisToJson (before) }, { "analysisAfter", analysisAfter } };
        if (! store.writeRecord (store.folder ("masters").getChildFile (key + ".json"), meta))
        {
            wav.deleteFile();
            mp3.deleteFile();
            return sendError (res, 500, "The service could not store the master.");
        }

        sendJson (res, 200, { { "objectKey", key }, { "object_key", key },
                              { "previewAfterMp3Url", publicBase + previewPath }, { "previewAfterMp3", previewPath },
                              { "expiresAt", isoTime (expires) }, { "expires_at", isoTime (expires) },
                              { "trackTitle", title }, { "settings", settingsJson },
                              { "preview", { { "start", window.start }, { "duration", window.duration } } },
                              { "analysisBefore", meta["analysisBefore"] }, { "analysisAfter", analysisAfter },
                              { "masteringInsights", insights } });
    });

    svr.Get (R"(/previews/([0-9a-f]{32})\.mp3)", [this, masterMeta] (const Request& req, Response& res)
    {
        const std::string key = req.matches[1];
        const auto file = store.folder ("previews").getChildFile (key + ".mp3");
        if (! masterMeta (key) || ! file.existsAsFile())
            return sendError (res, 404, "Unknown or expired preview.");
        juce::MemoryBlock data;
        if (! file.loadFileAsData (data))
            return sendError (res, 500, "The preview could not be read.");
        res.set_content (static_cast<const char*> (data.getData()), data.getSize(), "audio/mpeg");
    });

    auto signedWavUrl = [this] (const std::string& key, std::int64_t masterExpiry, std::int64_t& exp)
    {
        exp = std::min (nowSeconds() + store.settings().linkTtlSeconds, masterExpiry);
        const auto name = key + ".wav";
        return publicBase + "/masters/" + name + "?exp=" + std::to_string (exp)
             + "&sig=" + store.sign ("masters/" + name + "|" + std::to_string (exp));
    };

    svr.Get (R"(/masters/([^/]*))", [this, masterMeta] (const Request& req, Response& res)
    {
        const std::string name = req.matches[1];
        const auto key = name.size() > 4 ? name.substr (0, name.size() - 4) : std::string();
        if (name.size() != 36 || name.compare (32, 4, ".wav") != 0 || ! Store::isKey (key))
            return sendError (res, 404, "Unknown master.");

        const auto expText = req.get_param_value ("exp");
        const auto sig = req.get_param_value ("sig");
        char* end = nullptr;
        const auto exp = (std::int64_t) std::strtoll (expText.c_str(), &end, 10);
        if (expText.empty() || *end != '\0' || sig.empty() || ! store.verify ("masters/" + name + "|" + expText, sig))
            return sendError (res, 403, "This download address is not valid.");
        if (exp <= nowSeconds())
            return sendError (res, 403, "This download address has expired.");

        const auto meta = masterMeta (key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.");

        const auto file = store.folder ("masters").getChildFile (name);
        if (req.get_param_value ("download") == "1")
            res.set_header ("Content-Disposition",
                            "attachment; filename=\"" + safeFileTitle (meta->value ("trackTitle", std::string())) + ".wav\"");

        if (currentFault)
        {
            // A fault rewrites the body, so hand it over whole.
            juce::MemoryBlock data;
            file.loadFileAsData (data);
            res.set_content (static_cast<const char*> (data.getData()), data.getSize(), "audio/wav");
            return;
        }

        auto in = std::shared_ptr<juce::FileInputStream> (file.createInputStream().release());
        if (in == nullptr)
            return sendError (res, 500, "The master could not be read.");
        const auto size = (size_t) in->getTotalLength();
        res.set_content_provider (size, "audio/wav", [in] (size_t offset, size_t length, httplib::DataSink& sink)
        {
            char buffer[65536];
            in->setPosition ((juce::int64) offset);
            const int got = in->read (buffer, (int) std::min (length, sizeof (buffer)));
            return got > 0 && sink.write (buffer, (size_t) got);
        });
    });

    // Whether the order named in a request has paid for the master.
    auto checkPaid = [this] (const std::string& objectKey, const std::string& freeOrderId,
                             const std::string& sessionId, Response& res) -> bool
    {
        if (! freeOrderId.empty())
        {
            const auto order = store.findRecord ("orders", freeOrderId, "fo_");
            if (! order)
                return sendError (res, 404, "Unknown order.", { { "success", false } }), false;
            if (order->value ("objectKey", std::string()) != objectKey)
                return sendError (res, 403, "This order is for another master.", { { "success", false } }), false;
            return true;
        }
        if (! sessionId.empty())
        {
            const auto session = store.findRecord ("sessions", sessionId, "cs_test_");
            if (! session)
                return sendError (res, 404, "Unknown checkout session.", { { "success", false } }), false;
            if (session->value ("objectKey", std::string()) != objectKey)
                return sendError (res, 403, "This checkout is for another master.", { { "success", false } }), false;
            if (session->value ("status", std::string()) != "paid")
                return sendError (res, 402, "This order is not paid.", { { "success", false } }), false;
            return true;
        }
        return sendError (res, 402, "This order is not paid.", { { "success", false } }), false;
    };

    svr.Post ("/master/download", [masterMeta, checkPaid, signedWavUrl] (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto key = stringMember (*body, "objectKey");
        if (key.empty())
            return sendError (res, 400, "objectKey is required.", { { "success", false } });
        const auto meta = masterMeta (key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.", { { "success", false } });
        if (! checkPaid (key, stringMember (*body, "freeOrderId"), stringMember (*body, "stripeSessionId"), res))
            return;
        std::int64_t exp = 0;
        const auto url = signedWavUrl (key, meta->value ("expiresAtEpoch", (std::int64_t) 0), exp);
        sendJson (res, 200, { { "success", true }, { "playbackUrl", url }, { "expiresAt", isoTime (exp) } });
    });

    svr.Get ("/master/download-session", [this, masterMeta, signedWavUrl] (const Request& req, Response& res)
    {
        const auto key = req.get_param_value ("key");
        const auto expText = req.get_param_value ("exp");
        const auto sig = req.get_param_value ("sig");
        if (key.empty() || expText.empty() || sig.empty())
            return sendError (res, 400, "key, exp and sig are required.", { { "success", false } });
        char* end = nullptr;
        const auto exp = (std::int64_t) std::strtoll (expText.c_str(), &end, 10);
        if (*end != '\0' || ! Store::isKey (key) || ! store.verify ("download-page|" + key + "|" + expText, sig))
            return sendError (res, 403, "This download page address is not valid.", { { "success", false } });
        if (exp <= nowSeconds())
            return sendError (res, 403, "This download page has expired.", { { "success", false } });
        const auto meta = masterMeta (key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.", { { "success", false } });
        std::int64_t linkExp = 0;
        const auto url = signedWavUrl (key, meta->value ("expiresAtEpoch", (std::int64_t) 0), linkExp);
        sendJson (res, 200, { { "success", true }, { "playbackUrl", url }, { "expiresAt", isoTime (linkExp) },
                              { "trackTitle", meta->value ("trackTitle", std::string()) } });
    });

    svr.Get ("/download", [] (const Request& req, Response& res)
    {
        // The delivery page: asks for a fresh address and follows it. The
        // query goes into the script as a JavaScript string (HTML escapes mean
        // nothing inside a script and would reach the service as "&amp;exp=").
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
    });

    svr.Post ("/master/deliver", [this, masterMeta, checkPaid, signedWavUrl] (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto email = stringMember (*body, "email");
        const auto key = stringMember (*body, "objectKey");
        if (! isEmailAddress (email))
            return sendError (res, 400, "Enter a valid email address.", { { "success", false } });
        if (key.empty())
            return sendError (res, 400, "objectKey is required.", { { "success", false } });
        const auto meta = masterMeta (key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.", { { "success", false } });
        if (! checkPaid (key, stringMember (*body, "freeOrderId"), stringMember (*body, "stripeSessionId"), res))
            return;

        const auto pageExp = meta->value ("expiresAtEpoch", (std::int64_t) 0);
        const auto pageUrl = publicBase + "/download?key=" + key + "&exp=" + std::to_string (pageExp)
                           + "&sig=" + store.sign ("download-page|" + key + "|" + std::to_string (pageExp));
        std::int64_t linkExp = 0;
        const auto playbackUrl = signedWavUrl (key, pageExp, linkExp);
        auto title = stringMember (*body, "trackTitle");
        if (title.empty())
            title = meta->value ("trackTitle", std::string());

        // Mail is recorded in the outbox instead of being sent.
        const json mail { { "to", email }, { "subject", "Your Kestrune master is ready" },
                          { "trackTitle", title }, { "objectKey", key }, { "downloadPageUrl", pageUrl },
                          { "expiresAt", isoTime (pageExp) }, { "createdAt", isoTime (nowSeconds()) } };
        const auto file = store.folder ("outbox").getChildFile (std::to_string (nowSeconds()) + "-" + Store::newKey() + ".json");
        if (! store.writeRecord (file, mail))
            return sendError (res, 500, "Could not send email. Please try again.", { { "success", false } });

        sendJson (res, 200, { { "success", true }, { "sent", true }, { "playbackUrl", playbackUrl },
                              { "downloadPageUrl", pageUrl }, { "expiresAt", isoTime (pageExp) } });
    });

    svr.Post ("/upload", [this] (const Request& req, Response& res, const httplib::ContentReader& reader)
    {
        Upload up;
        if (! readUpload (req, res, reader, store, up))
            return;

        auto decoded = decodeAudioFile (up.file);
        if (! decoded.audio)
        {
            up.file.deleteFile();
            return sendError (res, decoded.status, decoded.error);
        }

        const auto analysis = analyseMix (decoded.audio->buffer, decoded.audio->sampleRate);
        const auto key = Store::newKey();
        const auto stored = store.folder ("uploads").getChildFile (key + ".audio");
        const auto expires = nowSeconds() + store.settings().masterTtlSeconds;
        auto figures = analysisToJson (analysis);
        if (! up.file.moveFileTo (stored)
            || ! store.writeRecord (store.folder ("uploads").getChildFile (key + ".json"),
                                    { { "file", key }, { "fileName", up.fileName }, { "expiresAtEpoch", expires },
                                      { "mode", up.fields.count ("mode") ? up.fields["mode"] : "" }, { "analysis", figures } }))
        {
            up.file.deleteFile();
            stored.deleteFile();
            return sendError (res, 500, "The service could not store the upload.");
        }

        figures["file"] = key;
        figures["expiresAt"] = isoTime (expires);
        sendJson (res, 200, figures);
    });

    //--------------------------------------------------------------------------
    // Web site service

    auto quote = [this] (const DiscountCode& code)
    {
        const int price = store.settings().priceCents;
        const int finalCents = code.free ? 0 : price - (price * code.percentOff + 50) / 100;
        return json { { "valid", true }, { "code", code.code }, { "isFree", code.free },
                      { "percentOff", code.free ? 100 : code.percentOff }, { "finalCents", finalCents },
                      { "finalLabel", moneyLabel (finalCents) }, { "priceCents", price } };
    };

    svr.Post ("/api/discount/validate", [this, quote] (const Request& req, Response& res)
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
    });

    svr.Post ("/api/discount/redeem", [this, masterMeta] (const Request& req, Response& res)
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
        const auto meta = masterMeta (key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.", { { "ok", false } });
        const auto orderId = Store::newKey ("fo_");
        const json order { { "freeOrderId", orderId }, { "objectKey", key }, { "code", found->code },
                           { "createdAt", isoTime (nowSeconds()) },
                           { "expiresAtEpoch", meta->value ("expiresAtEpoch", (std::int64_t) 0) } };
        if (! store.writeRecord (store.folder ("orders").getChildFile (orderId + ".json"), order))
            return sendError (res, 500, "Could not start checkout. Please try again.", { { "ok", false } });
        sendJson (res, 200, { { "ok", true }, { "freeOrderId", orderId }, { "code", found->code } });
    });

    svr.Post ("/api/checkout/session", [this, masterMeta] (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto key = stringMember (*body, "objectKey");
        const auto meta = masterMeta (key);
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
    });

    auto loadSession = [this] (const std::string& id) -> std::optional<json>
    {
        return store.findRecord ("sessions", id, "cs_test_");
    };

    svr.Get ("/api/checkout/verify", [loadSession] (const Request& req, Response& res)
    {
        const auto id = trimmed (req.get_param_value ("session_id"));
        const auto key = trimmed (req.get_param_value ("object_key"));
        if (id.empty() || key.empty())
            return sendError (res, 400, "session_id and object_key are required.", { { "paid", false } });
        const auto session = loadSession (id);
        if (! session)
            return sendError (res, 404, "Unknown checkout session.", { { "paid", false } });
        if (session->value ("objectKey", std::string()) != key)
            return sendError (res, 403, "This checkout is for another master.", { { "paid", false } });
        const auto status = session->value ("status", std::string ("open"));
        json answer { { "paid", status == "paid" }, { "sessionId", id }, { "email", session->value ("email", std::string()) },
                      { "status", status }, { "amountCents", session->value ("amountCents", 0) } };
        if (status == "cancelled")
            answer["error"] = "The checkout was cancelled.";
        sendJson (res, 200, answer);
    });

    // Hosted payment page standing in for the payment provider's.
    svr.Get (R"(/pay/([A-Za-z0-9_]+))", [this, testFaults, loadSession] (const Request& req, Response& res)
    {
        const auto session = loadSession (req.matches[1]);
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
        if (status != "open")
            body += "<p>This checkout is " + htmlEscape (status) + ".</p>";
        else
            body += "<form method=\"post\" action=\"/pay/" + id + "/complete\"><label>Email<input type=\"email\" name=\"email\" "
                    "value=\"buyer@example.com\"></label><button id=\"pay\" type=\"submit\">Pay</button></form>"
                    "<form method=\"post\" action=\"/pay/" + id + "/cancel\"><button id=\"cancel\" type=\"submit\">Cancel</button></form>";
        // Lets a test press Pay where no mouse and no page script from outside can.
        if (status == "open" && testFaults && faults->autopays (id))
            body += "<script>window.addEventListener('load',function(){document.getElementById('pay').click();});</script>";
        res.set_content (htmlPage ("Checkout", body), "text/html; charset=utf-8");
    });

    auto finishPayment = [this, loadSession] (const Request& req, Response& res, bool paid)
    {
        const std::string id = req.matches[1];
        std::lock_guard<std::mutex> lock (store.recordLock());
        auto session = loadSession (id);
        if (! session)
            return sendError (res, 404, "Unknown checkout session.");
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
    };

    svr.Post (R"(/pay/([A-Za-z0-9_]+)/complete)", [finishPayment] (const Request& req, Response& res) { finishPayment (req, res, true); });
    svr.Post (R"(/pay/([A-Za-z0-9_]+)/cancel)", [finishPayment] (const Request& req, Response& res) { finishPayment (req, res, false); });

    // The site's return page (the desktop program catches the address before
    // it loads; a system browser lands here).
    svr.Get ("/master", [] (const Request& req, Response& res)
    {
        const auto checkout = req.get_param_value ("checkout");
        const bool ok = checkout == "success";
        res.set_content (htmlPage ("Kestrune checkout",
            ok ? "<h1>Payment complete</h1><p>Return to Kestrune Master to save your WAV.</p>"
               : "<h1>Checkout</h1><p>Return to Kestrune Master; your master is still there.</p>"),
            "text/html; charset=utf-8");
    });

    svr.Post ("/api/support/tickets", [this] (const Request& req, Response& res)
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
    });

    svr.Post (R"(/api/track/(pageview|pipeline|master-complete|master-failed))", [this] (const Request& req, Response& res)
    {
        // Beacons are accepted and logged; their body is kept only when it is
        // a JSON object of modest size.
        auto payload = req.body.size() <= kMaxBeaconBytes ? json::parse (req.body, nullptr, false) : json();
        if (! payload.is_object())
            payload = nullptr;
        const json line { { "type", req.matches[1].str() }, { "receivedAt", isoTime (nowSeconds()) }, { "payload", payload } };
        {
            std::lock_guard<std::mutex> lock (beaconMutex);
            store.root().getChildFile ("beacons.log").appendText (juce::String (line.dump()) + "\n");
        }
        res.status = 204;
    });

    //--------------------------------------------------------------------------
    if (! options.testFaults)
        return;

    svr.Post ("/__test/fault", [this] (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        Fault f;
        f.path = stringMember (*body, "path");
        f.method = stringMember (*body, "method");
        f.mode = stringMember (*body, "mode");
        f.delayMs = std::clamp (body->value ("delayMs", 0), 0, 120000);
        f.status = std::clamp (body->value ("status", 500), 100, 599);
        f.times = std::max (0, body->value ("times", 1));
        if (body->contains ("error") && (*body)["error"].is_string())
            f.error = (*body)["error"].get<std::string>();
        static const std::set<std::string> modes { "delay", "status", "close", "badLength", "notWav" };
        if (f.path.empty() || f.path[0] != '/' || modes.count (f.mode) == 0)
            return sendError (res, 400, "A fault needs a path starting with / and a mode: delay, status, close, badLength or notWav.");
        faults->add (f);
        sendJson (res, 200, { { "ok", true } });
    });

    svr.Post (R"(/__test/checkout/([A-Za-z0-9_]+)/autopay)", [this, loadSession] (const Request& req, Response& res)
    {
        const std::string id = req.matches[1];
        if (! loadSession (id))
            return sendError (res, 404, "Unknown checkout session.");
        faults->setAutopay (id);
        sendJson (res, 200, { { "ok", true } });
    });

    svr.Delete ("/__test/fault", [this] (const Request&, Response& res)
    {
        faults->clear();
        sendJson (res, 200, { { "ok", true } });
    });

    svr.Post ("/__test/prune", [this] (const Request& req, Response& res)
    {
        // "at" moves the pruning clock forward so tests need not wait.
        std::int64_t at = nowSeconds();
        if (req.has_param ("at"))
            at = std::strtoll (req.get_param_value ("at").c_str(), nullptr, 10);
        sendJson (res, 200, { { "removed", store.prune (at) } });
    });
}

} // namespace kestrune::service
