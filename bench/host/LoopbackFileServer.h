#pragma once
// A plain static file server on loopback, for the serving benches' anchor: the
// same browser view fetching the same file over HTTP, measured in the same run.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>

namespace kestrune::bench
{

/** A plain static file server on loopback, one connection at a time: what a
    browser view reading a file over HTTP costs, for comparison. */
class LoopbackFileServer
{
public:
    explicit LoopbackFileServer (juce::File fileToServe) : file (std::move (fileToServe))
    {
        if (listener.createListener (0, "127.0.0.1"))
            thread = std::thread ([this] { run(); });
    }

    ~LoopbackFileServer()
    {
        stopping = true;
        listener.close();
        if (thread.joinable())
            thread.join();
    }

    int port() const { return listener.getBoundPort(); }

private:
    void run()
    {
        while (! stopping)
        {
            std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
            if (client == nullptr)
                continue;
            serve (*client);
        }
    }

    void serve (juce::StreamingSocket& client)
    {
        // The request itself does not matter: every request gets the file.
        juce::String request;
        char buffer[4096];
        while (! request.contains ("\r\n\r\n"))
        {
            if (client.waitUntilReady (true, 5000) != 1)
                return;
            const auto n = client.read (buffer, sizeof (buffer), false);
            if (n <= 0)
                return;
            request += juce::String::fromUTF8 (buffer, n);
        }

        juce::FileInputStream in (file);
        const auto header = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + juce::String (in.getTotalLength())
                          + "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
        if (client.write (header.toRawUTF8(), (int) header.getNumBytesAsUTF8()) < 0)
            return;

        juce::HeapBlock<char> block (1 << 20);
        for (;;)
        {
            const auto n = in.read (block, 1 << 20);
            if (n <= 0)
                return;

            // Plain blocking sends, as a file server makes: the socket may
            // have been left non-blocking by the read above, and a send may
            // take only part of the block.
            const auto fd = client.getRawSocketHandle();
            ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
            for (int sent = 0; sent < n;)
            {
                const auto w = ::send (fd, block + sent, (size_t) (n - sent), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return;
                sent += (int) w;
            }
        }
    }

    juce::File file;
    juce::StreamingSocket listener;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

} // namespace kestrune::bench
