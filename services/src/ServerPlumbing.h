#pragma once

// What both stand-in services share in the one HTTP server: its settings,
// connection workers and error answers, the faults a test can switch on, and
// the JSON and HTML helpers of the route handlers.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrune::service
{

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

// Room for the multipart boundaries and text fields around an upload's file.
constexpr std::int64_t kMultipartSlack = 1 << 20;

//==============================================================================
// Faults a test can switch on (see tests/service/ServiceProcess.h).
struct Fault
{
    std::string method;     // empty: any
    std::string path;       // exact, or a prefix when it ends in "*"
    std::string mode;       // delay, status, close, badLength, notWav, holdWork
    int delayMs = 0;
    int status = 500;
    std::string error = "Injected failure";
    int times = 1;          // 0: until cleared
};

class FaultTable
{
public:
    void add (Fault f);

    // Removes every fault and every autopay session.
    void clear();

    // Checkout sessions whose hosted page presses its own Pay button.
    void setAutopay (const std::string& sessionId);
    bool autopays (const std::string& sessionId);

    // The first fault for the request, counted down (and removed when used up).
    std::optional<Fault> take (const std::string& method, const std::string& path);

    // How many releases have been asked for so far. A held request reads
    // it before it says it is held, so that a release sent as soon as that
    // line shows still lets it go.
    std::uint64_t releasesSoFar();

    // A delay fault's wait, which ends early on a release asked for after
    // `releasesBefore` were, or once the service stops: a held request would
    // otherwise hold the stopping server (which joins every connection's
    // thread) for the rest of its delay.
    void waitOut (int delayMs, std::uint64_t releasesBefore);
    void endWaits();

    // Lets the requests held by a delay now go on, so that a test decides
    // when a held answer comes rather than waiting out a time.
    void releaseWaits();

private:
    std::condition_variable waitsEnd;
    bool waitsEnded = false;
    std::uint64_t releases = 0;
    std::mutex mutex;
    std::vector<Fault> faults;
    std::set<std::string> autopaySessions;
};

// The fault taken for the request this worker thread is serving, if any; the
// post-routing step applies the ones that rewrite the answer.
const std::optional<Fault>& currentFault();

//==============================================================================
// Limits, timeouts, connection workers, default headers, the log line, the
// error answers, and the fault steps before and after routing.
void configureServer (httplib::Server& server, FaultTable& faults, bool testFaults);

class AudioBudget;

// OPTIONS for every path, /health (with the audio budget's state) and the
// root page.
void addCommonRoutes (httplib::Server& server, AudioBudget& budget);

//==============================================================================
// JSON answers and request bodies

void sendJson (Response& res, int status, const json& body);
void sendError (Response& res, int status, const std::string& error, json extra = json::object());

// Trims ASCII white space only; a NUL stays in the text (so that a key with a
// NUL in it is refused as a whole instead of being read up to the NUL).
std::string trimmed (const std::string& s);

// The trimmed text of a string member; empty when absent or not a string.
std::string stringMember (const json& body, const char* key);

// Parses a JSON object body; answers 400 with an error when it is not one.
std::optional<json> jsonBody (const Request& req, Response& res);

bool isEmailAddress (const std::string& text);

//==============================================================================
// HTML pages

std::string htmlEscape (const std::string& text);

// A text as a JavaScript string literal that is safe inside an HTML script
// element: JSON escapes quotes, backslashes and line ends, and "<", ">" and
// "&" become \u escapes so that nothing can close the element early.
std::string scriptString (const std::string& text);

// A whole page in the site's plain style.
std::string htmlPage (const std::string& title, const std::string& body);

} // namespace kestrune::service
