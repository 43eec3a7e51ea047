// kestrune-service: the mastering service and the web site service in one
// loopback HTTP server.
//
//   kestrune-service [--port N] [--host ADDR] [--data DIR] [--public-base URL] [--test-faults]
//
// --port 0 picks a free port. Once the socket listens, exactly one line
// "listening on http://<host>:<port>" goes to stdout.

#include "Service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace
{
// Used when --port is absent, and shown in the usage text.
constexpr int kDefaultPort = 8765;

void usage()
{
    std::fprintf (stderr,
                  "usage: kestrune-service [--port N] [--host ADDR] [--data DIR] [--public-base URL] [--test-faults]\n"
                  "  --port N         port to listen on (default %d, 0 picks a free one)\n"
                  "  --host ADDR      address to listen on (default 127.0.0.1)\n"
                  "  --data DIR       data folder (default $XDG_DATA_HOME/kestrune-service)\n"
                  "  --public-base U  base of the addresses handed out (default http://ADDR:PORT)\n"
                  "  --test-faults    enable the /__test/ fault switches\n",
                  kDefaultPort);
}

juce::File defaultDataFolder()
{
    // XDG_DATA_HOME counts only when it is set and absolute. A relative value such as "data" falls
    // back to ~/.local/share.
    if (const char* xdg = std::getenv ("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
        return juce::File (xdg).getChildFile ("kestrune-service");
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share/kestrune-service");
}
} // namespace

int main (int argc, char** argv)
{
    kestrune::service::ServiceOptions options;
    options.port = kDefaultPort;
    options.dataFolder = defaultDataFolder();

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i. A flag given last, with no value, exits with
        // status 2, like every other usage error.
        auto value = [&] () -> std::string
        {
            if (i + 1 >= argc)
            {
                std::fprintf (stderr, "%s needs a value\n", arg.c_str());
                std::exit (2);
            }
            return argv[++i];
        };

        if (arg == "--port")
        {
            const auto text = value();
            char* end = nullptr;
            const long port = std::strtol (text.c_str(), &end, 10);
            // strtol alone is not enough. "80x" leaves end at 'x', and an empty text leaves end at
            // '\0' with 0 returned, which is why empty is tested separately. The range 0..65535
            // lets 0 through for "pick a free port".
            if (text.empty() || *end != '\0' || port < 0 || port > 65535)
            {
                std::fprintf (stderr, "invalid port: %s\n", text.c_str());
                return 2;
            }
            options.port = (int) port;
        }
        else if (arg == "--host")
            options.host = value();
        else if (arg == "--data")
            options.dataFolder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (value()));
        else if (arg == "--public-base")
            options.publicBase = value();
        else if (arg == "--test-faults")
            options.testFaults = true;
        else if (arg == "--help" || arg == "-h")
        {
            usage();
            return 0;
        }
        else
        {
            std::fprintf (stderr, "unknown argument: %s\n", arg.c_str());
            usage();
            return 2;
        }
    }

    // Termination signals are taken by one waiting thread, so the server
    // stops cleanly instead of being cut off mid-write.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGHUP);
    // Blocked before start() creates any threads, because new threads inherit this mask. That way
    // only the sigwait below receives these signals. SIGPIPE is ignored so that writing to a
    // closed socket fails with an error instead of ending the process.
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGPIPE, SIG_IGN);

    kestrune::service::Service service (options);
    if (const auto error = service.start(); ! error.empty())
    {
        std::fprintf (stderr, "kestrune-service: %s\n", error.c_str());
        return 1;
    }

    // The mask is captured by value. sigwait runs once, so only the first of the three signals
    // triggers stop(); the thread is detached and never joined.
    std::thread signalWaiter ([&service, signals]
    {
        int sig = 0;
        sigwait (&signals, &sig);
        service.stop();
    });
    signalWaiter.detach();

    std::fprintf (stderr, "data folder: %s\n", options.dataFolder.getFullPathName().toRawUTF8());
    // An IPv6 address is bracketed so the printed URL stays valid: "::1" is shown as "[::1]".
    const auto shownHost = options.host.find (':') != std::string::npos ? "[" + options.host + "]" : options.host;
    // The port is read back from the service so that --port 0 shows the port actually in use.
    std::printf ("listening on http://%s:%d\n", shownHost.c_str(), service.port());
    // Flushed because stdout is usually fully buffered when piped, and whoever waits for this line
    // must see it before run() blocks.
    std::fflush (stdout);

    service.run();
    return 0;
}
