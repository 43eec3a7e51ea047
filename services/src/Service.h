#pragma once

#include "AudioBudget.h"
#include "Store.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib { class Server; }

namespace kestrune::service
{

struct ServiceOptions
{
    std::string host = "127.0.0.1";
    int port = 8765;              // 0 picks a free port
    juce::File dataFolder;
    bool testFaults = false;      // enables the /__test/ endpoints
    std::string publicBase;       // base of the addresses it hands out; empty: http://host:port
};

// Largest accepted upload (file part), inclusive.
constexpr std::int64_t kMaxUploadBytes = 104857600;

class FaultTable;

// The mastering service and the web site service in one HTTP server. It owns
// the server, the data folder and the faults; the routes are registered by
// addMasteringRoutes and addSiteRoutes (ServiceRoutes.h) on the plumbing of
// ServerPlumbing.h.
class Service
{
public:
    explicit Service (ServiceOptions options);
    ~Service();

    // Opens the data folder and binds the socket. Answers an error text on
    // failure; on success port() is the bound port.
    std::string start();
    int port() const { return boundPort; }
    const std::string& base() const { return publicBase; }

    // Serves until stop() is called (from any thread).
    void run();
    void stop();

private:
    void addRoutes();
    void addTestRoutes();
    void pruneLoop();

    ServiceOptions options;
    Store store;
    // Made once the settings are read; outlives the server, whose workers
    // hold shares of it.
    std::unique_ptr<AudioBudget> audioBudget;
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<FaultTable> faults;
    std::string publicBase;
    int boundPort = 0;

    std::mutex pruneMutex;
    std::condition_variable pruneWake;
    bool stopping = false;
    std::thread pruner;
};

} // namespace kestrune::service
