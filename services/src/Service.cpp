/*
 * Runs both services on one server. start opens the store, prunes expired files, builds the audio
 * budget from the stored settings, registers routes, binds, works out the public base and starts a
 * pruning thread. run serves on the caller's thread until stop, which may come from another thread
 * and wakes the pruner, ends fault delays, and stops the audio budget and the server. The
 * constructor builds store from options.dataFolder, which works because options is declared before
 * store. The destructor calls stop itself and joins the pruner.
 */
#include "Service.h"

#include "ServiceRoutes.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

namespace kestrune::service
{

//==============================================================================
Service::Service (ServiceOptions o)
    : options (std::move (o)), store (options.dataFolder),
      server (std::make_unique<httplib::Server>()), faults (std::make_unique<FaultTable>())
{
}

// stop comes before the join because the pruner leaves its wait only once stopping is set. The
// pruner is not joinable if start failed before launching it.
Service::~Service()
{
    stop();
    if (pruner.joinable())
        pruner.join();
}

std::string Service::start()
{
    // On an open failure, start returns before anything is bound or started.
    if (auto error = store.open(); ! error.empty())
        return error;

    // A first prune removes files that expired while the service was down, before any request is
    // served.
    store.prune (nowSeconds());
    // The budget must exist before addRoutes, which hands it to the routes by reference.
    audioBudget = std::make_unique<AudioBudget> (AudioBudgetLimits { store.settings().audioMemoryBytes,
                                                                     store.settings().audioQueueLength,
                                                                     store.settings().audioWaitSeconds });
    // Routes are added before publicBase is set; handlers hold a reference to it and read it only
    // when serving.
    addRoutes();

    // With port 0 the system picks a free port, and bind_to_any_port returns it or a negative
    // value on failure. A failed bind_to_port gives -1 here, so the check below covers both.
    if (options.port == 0)
        boundPort = server->bind_to_any_port (options.host);
    else
        boundPort = server->bind_to_port (options.host, options.port) ? options.port : -1;

    if (boundPort <= 0)
        return "Cannot listen on " + options.host + ":" + std::to_string (options.port);

    // Trailing slashes are stripped because handlers append paths starting with "/", and a base
    // ending in "/" would give "//".
    if (! options.publicBase.empty())
    {
        publicBase = options.publicBase;
        while (! publicBase.empty() && publicBase.back() == '/')
            publicBase.pop_back();
    }
    else
    {
        // A wildcard host cannot be dialled, so the loopback address is used instead. An IPv6
        // literal is bracketed, so host "::1" on port 8765 becomes "[::1]:8765".
        const bool anyHost = options.host == "0.0.0.0" || options.host == "::";
        const auto host = anyHost ? std::string ("127.0.0.1")
                                  : (options.host.find (':') != std::string::npos ? "[" + options.host + "]" : options.host);
        publicBase = "http://" + host + ":" + std::to_string (boundPort);
    }

    // The pruner is started only after everything else succeeded, so a failed start leaves no
    // thread running.
    pruner = std::thread ([this] { pruneLoop(); });
    return {};
}

void Service::run()
{
    // Blocks until server->stop is called.
    server->listen_after_bind();
}

void Service::stop()
{
    {
        // It is set under pruneMutex so that the pruner cannot check it and then begin waiting
        // after the notify, missing it.
        std::lock_guard<std::mutex> lock (pruneMutex);
        stopping = true;
    }
    pruneWake.notify_all();
    faults->endWaits();
    // The budget is null when start failed before making it.
    if (audioBudget)
        audioBudget->stop();
    if (server)
        server->stop();
}

// Wakes every 60 seconds, or at once on stop. The lock is released while pruning, so stop can set
// stopping without waiting for a prune to finish.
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
// The mastering service's routes are in MasteringRoutes.cpp, the web site
// service's in SiteRoutes.cpp; the server's settings, error answers and
// fault steps in ServerPlumbing.cpp.
void Service::addRoutes()
{
    auto& svr = *server;
    configureServer (svr, *faults, options.testFaults);
    addCommonRoutes (svr, *audioBudget);
    addMasteringRoutes (svr, store, publicBase, *audioBudget, *faults);
    addSiteRoutes (svr, store, publicBase, *faults, options.testFaults);
    // Without testFaults the /__test/ routes do not exist, and beforeRouting never takes a fault.
    if (options.testFaults)
        addTestRoutes();
}

// The /__test/ switches (see tests/service/ServiceProcess.h): faults, a
// checkout page that pays by itself, and pruning at a given time.
void Service::addTestRoutes()
{
    auto& svr = *server;

    // Numbers are clamped rather than refused: delayMs to 0–120000, status to 100–599, and a
    // negative times to 0, which keeps the fault until cleared. Path, method and mode are trimmed;
    // error is kept as sent.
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
        static const std::set<std::string> modes { "delay", "status", "close", "badLength", "notWav", "holdWork" };
        // Request paths always start with "/", so a fault path without one could never match.
        if (f.path.empty() || f.path[0] != '/' || modes.count (f.mode) == 0)
            return sendError (res, 400, "A fault needs a path starting with / and a mode: delay, status, close, badLength, notWav or holdWork.");
        faults->add (f);
        sendJson (res, 200, { { "ok", true } });
    });

    // Only a stored session can be marked; its page then presses Pay by itself while it is open.
    svr.Post (R"(/__test/checkout/([A-Za-z0-9_]+)/autopay)", [this] (const Request& req, Response& res)
    {
        const std::string id = req.matches[1];
        if (! findCheckoutSession (store, id))
            return sendError (res, 404, "Unknown checkout session.");
        faults->setAutopay (id);
        sendJson (res, 200, { { "ok", true } });
    });

    svr.Delete ("/__test/fault", [this] (const Request&, Response& res)
    {
        faults->clear();
        sendJson (res, 200, { { "ok", true } });
    });

    svr.Post ("/__test/release", [this] (const Request&, Response& res)
    {
        faults->releaseWaits();
        sendJson (res, 200, { { "ok", true } });
    });

    // "at" is read with strtoll, so text that is not a number gives 0. The answer counts the
    // removed files.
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
