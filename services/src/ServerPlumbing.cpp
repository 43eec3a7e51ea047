/*
 * Sets up the shared HTTP server: its limits and timeouts, a task queue that gives each connection
 * its own thread, a JSON error answer for requests no handler answered, and two steps around
 * routing that apply test faults. Before routing, a matching fault is taken from the FaultTable,
 * waited out if it has a delay, and parked in a thread-local slot; after routing, the same thread
 * reads that slot and rewrites the answer. The FaultTable's mutex guards its faults, autopay
 * sessions and release counter, and one condition variable lets held requests end early. The rest
 * are JSON and HTML helpers for the route handlers.
 */
#include "ServerPlumbing.h"

#include "Service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <regex>
#include <thread>

namespace kestrune::service
{

namespace
{
// There is one slot per worker thread, because a request runs from pre-routing to post-routing on
// the thread that took its connection. The slot carries the fault from beforeRouting to
// applyResponseFault and currentFault.
thread_local std::optional<Fault> takenFault;

// One MiB: jsonBody refuses a larger body with 413 before parsing it.
constexpr size_t kMaxJsonBytes = 1 << 20;
// Once this many threads exist, further connections wait in the queue until a thread comes free.
constexpr size_t kMaxConnectionThreads = 256;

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

    // A thread is added only when queued jobs outnumber idle threads and the cap is not reached.
    // For example, with 2 idle threads and this job making 3 queued, a third thread starts; with 2
    // idle and 2 queued, an idle one takes it. A new thread needs no wake, since the wait
    // predicate checks the queue before blocking.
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
            // It is set under the lock so that a worker between its predicate check and its wait
            // cannot miss it.
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }

private:
    // Each thread counts itself idle while it waits. When woken with jobs queued, it runs the
    // first one with the lock released, so other threads can enqueue and take jobs meanwhile. It
    // returns only when stopping and the queue is empty, so queued connections are still served
    // during shutdown.
    void work()
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            ++idle;
            wake.wait (lock, [this] { return stopping || ! jobs.empty(); });
            --idle;
            // The queue is empty here only when stopping is set.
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
    // The number of threads waiting for a job; enqueue compares it with the queue length to decide
    // whether another thread is needed.
    size_t idle = 0;
    bool stopping = false;
};

//==============================================================================
// Post-routing runs after the answer's length, type and encoding headers
// were set for the handler's body, so a rewritten body sets them afresh.
void resetBodyHeaders (Response& res)
{
    // Only these headers describe the body; others, such as the CORS defaults, stay.
    for (const char* h : { "Content-Length", "Content-Type", "Content-Encoding", "Content-Range", "Accept-Ranges" })
        res.headers.erase (h);
}

// The slot is cleared first so that a fault applies once. "status" replaces the answer with a JSON
// error at the fault's status, and "notWav" replaces it with an HTML page labelled audio/wav at
// 200. "close" and "badLength" keep the handler's bytes but stream them under a wrong length; any
// other mode leaves the answer as it is.
void applyResponseFault (Response& res)
{
    if (! takenFault)
        return;
    const auto fault = *takenFault;
    takenFault.reset();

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

    // The body is copied into a shared string so that the provider lambda, which runs after
    // res.body is cleared, still holds it.
    auto body = std::make_shared<std::string> (res.body);
    const auto type = res.get_header_value ("Content-Type");
    const auto encoding = res.get_header_value ("Content-Encoding");
    // With a 1000-byte body, "close" declares 1000 and sends 500, while "badLength" declares 5096
    // and sends all 1000. Either way the client gets fewer bytes than Content-Length promises.
    const size_t declared = fault.mode == "close" ? body->size() : body->size() + 4096;
    const size_t sent = fault.mode == "close" ? body->size() / 2 : body->size();
    resetBodyHeaders (res);
    // The encoding is put back so that the bytes, sent as the handler left them, are still
    // described by it.
    if (! encoding.empty())
        res.set_header ("Content-Encoding", encoding);
    res.body.clear();
    res.set_content_provider (
        declared, type.empty() ? "application/octet-stream" : type,
        [body, sent] (size_t offset, size_t, httplib::DataSink& sink)
        {
            // Writes whatever is left below `sent` from the given offset, or nothing once past it;
            // returning false then stops the stream.
            if (offset < sent)
                sink.write (body->data() + offset, sent - offset);
            return false;   // ends the connection short of the declared length
        });
    // It is written explicitly because the length headers were cleared above, so the client sees
    // the declared length, not the sent one.
    res.set_header ("Content-Length", std::to_string (declared));
}

// Before routing: gives a request without a body an empty one, and takes the
// fault switched on for it (waiting out its delay, or answering a status
// fault at once when no body is to be read).
httplib::Server::HandlerResponse beforeRouting (const Request& req, Response& res, FaultTable& faults, bool testFaults)
{
    // Cleared so that a fault left by an earlier request on this thread cannot apply to this one.
    takenFault.reset();

    // A request with neither a length nor chunked encoding has an empty
    // body (beacons are sent so). The server would otherwise read until
    // the client closes, which it never does while awaiting the answer.
    // The request is the server's own, not const, object; the content is
    // read only after this handler.
    const bool hasBody = req.has_header ("Content-Length") || req.has_header ("Transfer-Encoding");
    if (! hasBody && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE"))
        const_cast<Request&> (req).headers.emplace ("Content-Length", "0");

    // Requests to /__test/ are never faulted, so a test can still add, clear and release faults
    // while other requests are held.
    if (testFaults && req.path.rfind ("/__test/", 0) != 0)
    {
        // take counts the fault down at once, so a fault with times 1 applies to this request
        // only, even if its delay is released early.
        if (auto fault = faults.take (req.method, req.path))
        {
            if (fault->delayMs > 0)
            {
                // The delay is capped at two minutes, matching the clamp that /__test/fault
                // applies.
                const int delayMs = std::min (fault->delayMs, 120000);
                const auto releasesBefore = faults.releasesSoFar();
                std::fprintf (stderr, "%s %s held for %d ms\n", req.method.c_str(), req.path.c_str(), delayMs);
                faults.waitOut (delayMs, releasesBefore);
            }
            // With no body to read, the status is answered here and the handler is skipped. With a
            // body, the fault is kept for post-routing, so the upload is read and the handler's
            // answer is then replaced.
            if (fault->mode == "status" && ! hasBody)
            {
                sendError (res, fault->status, fault->error);
                return httplib::Server::HandlerResponse::Handled;
            }
            // A delay has been served already. Every other mode is parked for post-routing, and
            // for the handlers, which read it through currentFault.
            if (fault->mode != "delay")
                takenFault = fault;
        }
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// A JSON error for an answer the server made without a handler's body.
httplib::Server::HandlerResponse errorAnswer (const Request&, Response& res)
{
    // A non-empty body means an answer was already written; it is left as it is.
    if (! res.body.empty())
        return httplib::Server::HandlerResponse::Unhandled;
    // 413 comes from the payload limit set in configureServer. Other codes keep their status and
    // get a generic sentence.
    if (res.status == 413)
        sendError (res, 413, "The upload is larger than 100 MiB.");
    else if (res.status == 404)
        sendError (res, 404, "Not found.");
    else if (res.status == 400)
        sendError (res, 400, "Bad request.");
    else
        sendError (res, res.status, "Request failed.");
    return httplib::Server::HandlerResponse::Handled;
}

// Walks the whole value: a NUL in any string or object key, at any depth, counts. Numbers,
// booleans and null never hold one.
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
} // namespace

//==============================================================================
void FaultTable::add (Fault f)
{
    std::lock_guard<std::mutex> lock (mutex);
    faults.push_back (std::move (f));
}

void FaultTable::clear()
{
    std::lock_guard<std::mutex> lock (mutex);
    faults.clear();
    autopaySessions.clear();
}

void FaultTable::setAutopay (const std::string& sessionId)
{
    std::lock_guard<std::mutex> lock (mutex);
    autopaySessions.insert (sessionId);
}

bool FaultTable::autopays (const std::string& sessionId)
{
    std::lock_guard<std::mutex> lock (mutex);
    return autopaySessions.count (sessionId) > 0;
}

// Faults are tried in the order they were added, and the first match wins. A path ending in "*"
// matches by prefix, so "/master*" takes both "/master" and "/master/download"; an empty method
// matches any. The copy is made before the count drops: with times 1 the caller gets times 1 and
// the fault is erased, while with times 0 the count is never touched and the fault stays until
// clear.
std::optional<Fault> FaultTable::take (const std::string& method, const std::string& path)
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
        // Returning right after erase keeps the loop from stepping the invalidated iterator.
        if (it->times > 0 && --it->times == 0)
            faults.erase (it);
        return f;
    }
    return std::nullopt;
}

std::uint64_t FaultTable::releasesSoFar()
{
    std::lock_guard<std::mutex> lock (mutex);
    return releases;
}

// The predicate ends the wait on endWaits, or on any release after releasesBefore was read, and it
// also absorbs spurious wakeups. If neither comes, the wait ends after delayMs and the request
// goes on.
void FaultTable::waitOut (int delayMs, std::uint64_t releasesBefore)
{
    std::unique_lock<std::mutex> lock (mutex);
    waitsEnd.wait_for (lock, std::chrono::milliseconds (delayMs), [this, releasesBefore] {
        return waitsEnded || releases != releasesBefore;
    });
}

// This is a counter rather than a flag: each held request compares it with the value it read. One
// release therefore frees every request held so far, but none that start holding afterwards.
void FaultTable::releaseWaits()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        ++releases;
    }
    waitsEnd.notify_all();
}

// Unlike a release, this stays set, so a request that takes a delay after stop does not wait at
// all.
void FaultTable::endWaits()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        waitsEnded = true;
    }
    waitsEnd.notify_all();
}

// A handler sees only the slot of the thread serving its own request.
const std::optional<Fault>& currentFault()
{
    return takenFault;
}

//==============================================================================
void configureServer (httplib::Server& svr, FaultTable& faults, bool testFaults)
{
    // The limit is the upload cap plus multipart room, 100 MiB plus 1 MiB; a larger body is
    // answered with 413 through errorAnswer.
    svr.set_payload_max_length ((size_t) (kMaxUploadBytes + kMultipartSlack));
    // A client that goes quiet for this long mid-request, or an idle
    // keep-alive connection, is closed; the workers keep others from waiting
    // on either meanwhile.
    svr.set_read_timeout (10);
    svr.set_write_timeout (30);
    svr.set_keep_alive_timeout (5);
    svr.new_task_queue = [] { return new ConnectionWorkers (kMaxConnectionThreads); };
    // These headers go on every answer, errors included, so pages on other origins can read the
    // answers and their Content-Length and Content-Disposition.
    svr.set_default_headers ({ { "Access-Control-Allow-Origin", "*" },
                               { "Access-Control-Expose-Headers", "Content-Length, Content-Disposition" } });

    svr.set_logger ([] (const Request& req, const Response& res)
    {
        // The path only: queries carry signatures.
        std::fprintf (stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    // errorAnswer writes a body only when none is set.
    svr.set_error_handler (httplib::Server::HandlerWithResponse (errorAnswer));

    // The exception itself is not logged or shown; the client gets a fixed 500 JSON error.
    svr.set_exception_handler ([] (const Request&, Response& res, std::exception_ptr)
    {
        sendError (res, 500, "Internal error.");
    });

    // faults is captured by reference, so the FaultTable must live as long as the server handles
    // requests.
    svr.set_pre_routing_handler ([&faults, testFaults] (const Request& req, Response& res)
    {
        return beforeRouting (req, res, faults, testFaults);
    });

    // applyResponseFault acts only when beforeRouting parked a fault on this thread.
    svr.set_post_routing_handler ([] (const Request&, Response& res) { applyResponseFault (res); });
}

void addCommonRoutes (httplib::Server& svr, AudioBudget& budget)
{
    // Answers any CORS preflight with 204 and no body; the browser may reuse the answer for 600
    // seconds.
    svr.Options (R"(.*)", [] (const Request&, Response& res)
    {
        res.status = 204;
        res.set_header ("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        res.set_header ("Access-Control-Allow-Headers", "Content-Type, X-Kestrune-Client");
        res.set_header ("Access-Control-Max-Age", "600");
    });

    svr.Get ("/health", [&budget] (const Request&, Response& res)
    {
        sendJson (res, 200, { { "ok", true }, { "audioWork", budget.state() } });
    });

    svr.Get ("/", [] (const Request&, Response& res)
    {
        res.set_content (htmlPage ("Kestrune", "<h1>Kestrune</h1><p>Mastering and site service.</p>"), "text/html; charset=utf-8");
    });
}

//==============================================================================
void sendJson (Response& res, int status, const json& body)
{
    res.status = status;
    res.set_content (body.dump(), "application/json");
}

void sendError (Response& res, int status, const std::string& error, json extra)
{
    // Any other members of extra are kept; an "error" member in it is overwritten.
    extra["error"] = error;
    sendJson (res, status, extra);
}

std::string trimmed (const std::string& s)
{
    constexpr const char* space = " \t\r\n\f\v";
    // Only these six ASCII characters count as space. For example, "  a b\n" gives "a b", and "
    // " gives "".
    const auto first = s.find_first_not_of (space);
    if (first == std::string::npos)
        return {};
    return s.substr (first, s.find_last_not_of (space) - first + 1);
}

std::string stringMember (const json& body, const char* key)
{
    const auto it = body.find (key);
    // Only a string is trimmed and returned; a number such as 5 gives "", as does a missing key.
    return (it != body.end() && it->is_string()) ? trimmed (it->get<std::string>()) : std::string();
}

std::optional<json> jsonBody (const Request& req, Response& res)
{
    // The size is checked before parsing, so an oversized body is never parsed.
    if (req.body.size() > kMaxJsonBytes)
    {
        sendError (res, 413, "The request body is too large.");
        return std::nullopt;
    }
    // With exceptions off, a parse error yields a discarded value instead of throwing.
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
    // This check comes last, once the value is known to be an object, and covers every nested
    // string and key.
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

//==============================================================================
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

std::string htmlPage (const std::string& title, const std::string& body)
{
    // Only the title is escaped; body goes in as HTML, so callers must escape any text they place
    // in it.
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape (title)
         + "</title><style>body{font-family:sans-serif;background:#07070e;color:#f2f0ff;max-width:34rem;"
           "margin:3rem auto;padding:0 1rem}a{color:#b9b2ff}button,a.button{font-size:1rem;padding:.6rem 1.2rem;margin:.3rem}"
           "a.button{display:inline-block;background:#f2f0ff;color:#07070e;border-radius:.4rem;text-decoration:none;"
           "font-weight:600}a:focus-visible,button:focus-visible{outline:3px solid #b9b2ff;outline-offset:3px}"
           "input{font-size:1rem;padding:.4rem;width:100%;box-sizing:border-box}</style></head><body>"
         + body + "</body></html>";
}

} // namespace kestrune::service
