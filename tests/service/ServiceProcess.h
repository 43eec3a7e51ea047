#pragma once

// Test fixture: runs the built kestrune-service on a free loopback port with
// a fresh temporary data folder, and stops it (the whole process group) when
// the fixture goes away. Header-only, POSIX and the standard library only.
//
// Getting it into a test (CMake):
//     target_link_libraries(my_tests PRIVATE kestrune::service_fixture)
// which adds this folder to the include path, compiles in the binary's path
// and builds kestrune-service before the test. The environment variable
// KESTRUNE_SERVICE_BIN, when set, names another binary.
//
//     kestrune::test::ServiceProcess service;          // started, faults on
//     ASSERT_TRUE (service.ok()) << service.error();
//     service.baseUrl();                               // "http://127.0.0.1:<port>"
//
// The same process serves the mastering service and the web site service,
// so one base address serves as both (KESTRUNE_API_BASE and
// KESTRUNE_SITE_BASE for the desktop program).
//
// Settings: pass the text of settings.json to the constructor to replace
// the defaults before the first start. Keys: "masterTtlSeconds" (life of
// uploads, masters, orders, checkout sessions; default 86400),
// "linkTtlSeconds" (life of a signed WAV address; default 3600),
// "priceCents" (default 900), "discountCodes" (default
// [{"code":"FREEMASTER","free":true},{"code":"SAVE20","percentOff":20},
//  {"code":"HALFOFF","percentOff":50}]), "signingKey" (generated when absent).
// "audioMemoryBytes" (memory of all audio work at once; default 6 GiB),
// "audioQueueLength" (requests that may wait for room; default 8),
// "audioWaitSeconds" (their longest wait; default 120).
//
// Fault switches (only with --test-faults, which this fixture passes unless
// told otherwise):
//
//   POST /__test/fault   JSON {"path": "/master", "method": "POST",
//                              "mode": "...", "delayMs": 0, "status": 500,
//                              "error": "text", "times": 1}
//       path    exact request path, or a prefix when it ends in "*"
//               (for example "/masters/*" or "/previews/*")
//       method  optional; any method when absent
//       times   how many matching requests it hits (default 1; 0 = until cleared)
//       mode    "delay"     waits delayMs, then answers normally
//               "status"    answers `status` with {"error": error}
//                           (delayMs may be combined with it)
//               "close"     sends the headers and half of the real body,
//                           then closes the connection
//               "badLength" declares a Content-Length 4096 bytes longer than
//                           the real body, sends the body and closes
//               "notWav"    answers 200 audio/wav with a body that is not
//                           RIFF/WAVE (for the WAV download)
//               "holdWork"  (/upload, /master) holds the request once it has
//                           its share of the audio memory, for delayMs or
//                           until released (GET /health shows it working)
//   POST /__test/checkout/<session id>/autopay
//       the session's hosted payment page (/pay/<id>) presses its own Pay
//       button once loaded, so a browser view takes the same road a click
//       does (form POST to /pay/<id>/complete, 303 to the return address);
//       404 for an unknown session; the page stops doing so once the
//       session is no longer open
//   DELETE /__test/fault  clears every switch (autopay included)
//   POST /__test/release  every request held by a delay now goes on (a
//       request held later waits out its own delay)
//   POST /__test/prune?at=<unix seconds>  prunes expired items as if the
//       clock read `at` (default now); answers {"removed": n}
//
// One payment per master: POST /api/checkout/session ends the master's
// earlier open sessions (status "ended": their page takes no payment, a Pay
// posted to it is answered 409, their verify says why in "error"), and for a
// master with a paid session it answers 409 with "paid" true and
// "paidSessionId" instead of a new page.
//
// The service answers JSON with an "error" text on every refusal, and logs
// one line per request ("METHOD /path status") to logPath().

#include "../TestDeadline.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune::test
{

class ServiceProcess
{
public:
    struct Options
    {
        bool testFaults = true;
        std::string settingsJson;            // written as settings.json when not empty
        std::vector<std::string> extraArgs;
    };

    ServiceProcess() : ServiceProcess (Options{}) {}

    explicit ServiceProcess (Options o) : options (std::move (o))
    {
        start();
    }

    ~ServiceProcess()
    {
        stop();
        std::error_code ec;
        if (! tempRoot.empty())
            std::filesystem::remove_all (tempRoot, ec);
    }

    ServiceProcess (const ServiceProcess&) = delete;
    ServiceProcess& operator= (const ServiceProcess&) = delete;

    bool ok() const { return pid > 0 && portNumber > 0; }
    const std::string& error() const { return errorText; }
    int port() const { return portNumber; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string (portNumber); }
    const std::filesystem::path& dataFolder() const { return dataPath; }
    std::filesystem::path logPath() const { return tempRoot / "service.log"; }
    pid_t processId() const { return pid; }

    static std::string binaryPath()
    {
        if (const char* env = std::getenv ("KESTRUNE_SERVICE_BIN"); env != nullptr && *env != '\0')
            return env;
#ifdef KESTRUNE_SERVICE_BIN_DEFAULT
        return KESTRUNE_SERVICE_BIN_DEFAULT;
#else
        return {};
#endif
    }

    // Stops the service: SIGTERM to its process group, SIGKILL once the
    // test's wait runs out (tests/TestDeadline.h): a loaded machine ends it
    // later, not never. True when it ended by itself before then.
    bool stop()
    {
        if (pid <= 0)
            return true;
        ::kill (-pid, SIGTERM);
        const auto deadline = kestrune::test::waitDeadline();
        int status = 0;
        bool ended = true;
        while (::waitpid (pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill (-pid, SIGKILL);
                ::waitpid (pid, &status, 0);
                ended = false;
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        ::kill (-pid, SIGKILL);   // anything left in the group
        pid = -1;
        portNumber = 0;
        return ended;
    }

    // Starts it again on the same data folder (a new port).
    bool restart()
    {
        stop();
        return launch();
    }

    // Minimal blocking HTTP/1.1 exchange with the service (Connection: close),
    // for switching faults from tests that bring no HTTP client of their own.
    struct Reply
    {
        int status = 0;
        std::string body;
    };

    Reply request (const std::string& method, const std::string& target, const std::string& body = {},
                   const std::string& contentType = "application/json") const
    {
        Reply reply;
        const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return reply;
        timeval tv { 30, 0 };
        ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof (tv));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons ((uint16_t) portNumber);
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0)
        {
            ::close (fd);
            return reply;
        }
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (! body.empty() || method == "POST")
            text += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string (body.size()) + "\r\n";
        text += "\r\n" + body;
        for (size_t sent = 0; sent < text.size();)
        {
            const auto n = ::send (fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
                ::close (fd);
                return reply;
            }
            sent += (size_t) n;
        }
        std::string in;
        char buf[8192];
        for (ssize_t n; (n = ::recv (fd, buf, sizeof (buf), 0)) > 0;)
            in.append (buf, (size_t) n);
        ::close (fd);
        const auto headerEnd = in.find ("\r\n\r\n");
        if (in.rfind ("HTTP/1.", 0) != 0 || headerEnd == std::string::npos)
            return reply;
        reply.status = std::atoi (in.c_str() + 9);
        reply.body = in.substr (headerEnd + 4);
        return reply;
    }

    // Convenience for the fault switches documented above.
    bool setFault (const std::string& faultJson) const { return request ("POST", "/__test/fault", faultJson).status == 200; }
    bool clearFaults() const { return request ("DELETE", "/__test/fault").status == 200; }
    bool releaseHeld() const { return request ("POST", "/__test/release").status == 200; }
    // The checkout session's payment page presses its own Pay button once loaded.
    bool armPay (const std::string& checkoutSessionId) const
    {
        return request ("POST", "/__test/checkout/" + checkoutSessionId + "/autopay").status == 200;
    }

private:
    void start()
    {
        const auto binary = binaryPath();
        if (binary.empty())
        {
            errorText = "KESTRUNE_SERVICE_BIN is not set";
            return;
        }

        std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-service-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
        {
            errorText = "mkdtemp failed";
            return;
        }
        tempRoot = pattern;
        dataPath = tempRoot / "data";
        std::filesystem::create_directories (dataPath);
        if (! options.settingsJson.empty())
            std::ofstream (dataPath / "settings.json") << options.settingsJson;
        launch();
    }

    bool launch()
    {
        const auto binary = binaryPath();
        std::vector<std::string> args { binary, "--port", "0", "--host", "127.0.0.1", "--data", dataPath.string() };
        if (options.testFaults)
            args.push_back ("--test-faults");
        args.insert (args.end(), options.extraArgs.begin(), options.extraArgs.end());

        int out[2];
        if (::pipe2 (out, O_CLOEXEC) != 0)
        {
            errorText = "pipe failed";
            return false;
        }
        const auto log = logPath().string();

        pid = ::fork();
        if (pid == 0)
        {
            ::setpgid (0, 0);
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);   // never outlive a crashed test
            ::dup2 (out[1], STDOUT_FILENO);
            const int err = ::open (log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0)
                ::dup2 (err, STDERR_FILENO);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back (const_cast<char*> (a.c_str()));
            argv.push_back (nullptr);
            ::execv (binary.c_str(), argv.data());
            ::_exit (127);
        }
        ::close (out[1]);
        if (pid < 0)
        {
            ::close (out[0]);
            errorText = "fork failed";
            return false;
        }
        ::setpgid (pid, pid);

        // Read the one "listening on" line, for as long as the test may wait.
        std::string line;
        const auto deadline = kestrune::test::waitDeadline();
        while (line.find ('\n') == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            pollfd p { out[0], POLLIN, 0 };
            if (left <= 0 || ::poll (&p, 1, (int) left) <= 0)
                break;
            char c[256];
            const auto n = ::read (out[0], c, sizeof (c));
            if (n <= 0)
                break;
            line.append (c, (size_t) n);
        }
        ::close (out[0]);

        const std::string prefix = "listening on http://127.0.0.1:";
        if (line.rfind (prefix, 0) != 0)
        {
            errorText = "service did not start; stdout: '" + line + "', see " + log;
            stop();
            return false;
        }
        portNumber = std::atoi (line.c_str() + prefix.size());
        return portNumber > 0;
    }

    Options options;
    std::filesystem::path tempRoot, dataPath;
    pid_t pid = -1;
    int portNumber = 0;
    std::string errorText;
};

} // namespace kestrune::test
