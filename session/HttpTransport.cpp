/*
 * Blocking HTTP requests over JUCE web input streams, with cancellation that reaches a request
 * even while it connects, sends or waits for headers. Each public call builds a URL, with POST
 * data for JSON and multipart bodies, and passes it to openRequest, which creates the stream,
 * registers it with the transport's CancelWatcher and connects. readResponse or the download loop
 * then reads the answer, and closeRequest unregisters the stream before freeing it. The watcher's
 * single thread polls the tokens of registered streams and cancels each stream at most once. Every
 * path must release the registration before its stream is destroyed.
 */
#include "HttpTransport.h"

#include "../shared/DiagnosticLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

namespace kestrune::master
{

namespace
{
    // Sent with every request; callers append "\r\nContent-Type: ..." to it, so the string becomes
    // several header lines.
    const juce::String clientHeader { "X-Kestrune-Client: master/0.1" };
    // Connection time-outs passed to withConnectionTimeout: 20 s for short calls and downloads,
    // 600 s for uploads.
    constexpr int shortTimeoutMs = 20000;
    constexpr int uploadTimeoutMs = 600000;
    constexpr int maxRedirects = 5;
    constexpr int bodyReadSize = 16384;
    constexpr int downloadReadSize = 65536;
    constexpr size_t downloadFileBuffer = 16384;

    // Strips CR and LF so a value cannot open a new header line: "audio/wav\r\nX: y" becomes
    // "audio/wavX: y".
    juce::String headerSafe (const juce::String& text)
    {
        return text.removeCharacters ("\r\n");
    }

    struct ProgressListener final : public juce::WebInputStream::Listener
    {
        explicit ProgressListener (std::function<bool (int, int)> fn) : callback (std::move (fn)) {}

        bool postDataSendProgress (juce::WebInputStream&, int bytesSent, int totalBytes) override
        {
            // Returning false stops JUCE from sending the rest of the body. With no callback the
            // send always goes on.
            return callback == nullptr || callback (bytesSent, totalBytes);
        }

        std::function<bool (int, int)> callback;
    };
}

//==============================================================================
/** Watches the cancel tokens of the requests in flight and cancels a request's
    stream as soon as its token is set, so that a request blocked while connecting,
    sending or waiting for the answer ends promptly instead of running into its
    time-out (600 s for an upload). */
class JuceTransport::CancelWatcher
{
public:
    // The thread may never have started, because add starts it only for a request with a token.
    // The joinable check covers that case.
    ~CancelWatcher()
    {
        {
            std::lock_guard<std::mutex> l (mutex);
            quit = true;
        }
        wake.notify_all();

        if (thread.joinable())
            thread.join();
    }

    struct Item
    {
        CancelToken token;
        juce::WebInputStream* stream;
        // Makes sure cancel() is called on a stream at most once, even though its token stays set
        // while it is polled again.
        bool fired;
    };

    /** Keeps a stream registered for as long as it lives; must end before the stream does. */
    class Registration
    {
    public:
        Registration() = default;
        // A move-only handle. A default one has a null watcher, so release() does nothing;
        // requests without a token get one of these.
        Registration (CancelWatcher* w, std::list<Item>::iterator i) : watcher (w), item (i) {}
        // The source is left with a null watcher, so only one handle ever erases the list item.
        Registration (Registration&& o) noexcept : watcher (std::exchange (o.watcher, nullptr)), item (o.item) {}

        Registration& operator= (Registration&& o) noexcept
        {
            if (this != &o)
            {
                release();
                watcher = std::exchange (o.watcher, nullptr);
                item = o.item;
            }
            return *this;
        }

        ~Registration() { release(); }

        void release()
        {
            if (auto* w = std::exchange (watcher, nullptr))
                w->remove (item);
        }

    private:
        CancelWatcher* watcher = nullptr;
        std::list<Item>::iterator item;
    };

    // A null token gets an empty registration and starts no thread. The thread is started lazily
    // and under the mutex, so two first callers cannot both start it.
    Registration add (const CancelToken& token, juce::WebInputStream* stream)
    {
        if (token == nullptr)
            return {};

        std::lock_guard<std::mutex> l (mutex);

        if (! thread.joinable())
            thread = std::thread ([this] { run(); });

        // std::list iterators stay valid while other items are inserted or erased, which is what
        // lets each Registration keep its own iterator.
        auto it = items.insert (items.end(), Item { token, stream, false });
        // Wakes the thread if it is sleeping in the untimed wait for a non-empty list.
        wake.notify_all();
        return { this, it };
    }

private:
    void remove (std::list<Item>::iterator it)
    {
        std::lock_guard<std::mutex> l (mutex);
        items.erase (it);
    }

    // Scans under the lock. With nothing registered it sleeps until an item or quit arrives;
    // otherwise it polls every 10 ms. Both waits release the mutex, so add and remove can run in
    // between, and a cancel is noticed within about 10 ms.
    void run()
    {
        std::unique_lock<std::mutex> l (mutex);

        while (! quit)
        {
            for (auto& item : items)
            {
                if (! item.fired && item.token->load())
                {
                    item.fired = true;
                    // Held under the mutex: the request cannot unregister and
                    // destroy its stream while it is being cancelled.
                    item.stream->cancel();
                }
            }

            if (items.empty())
                wake.wait (l, [this] { return quit || ! items.empty(); });
            else
                wake.wait_for (l, std::chrono::milliseconds (10));
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::list<Item> items;
    std::thread thread;
    bool quit = false;
};

//==============================================================================
namespace
{
    // Members are destroyed in reverse order, so registration goes before stream even when nobody
    // calls closeRequest.
    struct OpenedRequest
    {
        std::unique_ptr<juce::WebInputStream> stream;            // null when no answer came
        JuceTransport::CancelWatcher::Registration registration; // destroyed before the stream
        int status = 0;
        juce::StringPairArray responseHeaders { false };
    };

    /** Sends the request and waits for the answer's headers. Returns with a null
        stream when no answer came or the request was cancelled. */
    void openRequest (OpenedRequest& r,
                      JuceTransport::CancelWatcher& watcher,
                      juce::URL url,
                      const juce::String& headers,
                      int timeoutMs,
                      std::function<bool (int, int)> progress,
                      const CancelToken& cancel)
    {
        // With a token that is already set, no stream is made. r.stream stays null and
        // answerArrived reports the request as cancelled.
        if (isCancelled (cancel))
            return;

        // Parameters always stay in the address, so a query in a POST address is not
        // mixed into the body; the stream posts whenever the URL carries POST data.
        auto stream = std::make_unique<juce::WebInputStream> (url, false);
        url = juce::URL();   // the stream holds its own copy; a large body is kept once less
        stream->withExtraHeaders (headers);
        stream->withConnectionTimeout (timeoutMs);
        stream->withNumRedirectsToFollow (maxRedirects);

        // Registered before connect, so a token set while connecting or sending is already being
        // watched.
        r.registration = watcher.add (cancel, stream.get());

        // The listener only needs to outlive connect(), which is where the POST body is sent.
        ProgressListener listener (std::move (progress));
        const bool connected = stream->connect (&listener);

        r.status = stream->getStatusCode();
        r.responseHeaders = stream->getResponseHeaders();

        if (! connected || stream->isError() || isCancelled (cancel))
        {
            // A cancelled request reports 0, and a negative code is clamped to 0, the "no answer"
            // value of HttpResponse.
            r.status = isCancelled (cancel) ? 0 : juce::jmax (0, r.status);
            // Released here because the local stream dies on return, while r.registration would
            // outlive it.
            r.registration.release();
            return;
        }

        // Moved into r only on success; the registration already points at this same stream
        // object.
        r.stream = std::move (stream);
    }

    void closeRequest (OpenedRequest& r)
    {
        // Release must come first, or the watcher could call cancel() on a freed stream.
        r.registration.release();
        r.stream.reset();
    }

    /** Settles a request that has no answer to read (cancelled, or none came);
        otherwise stores the status and returns true. */
    bool answerArrived (OpenedRequest& r, const CancelToken& cancel, HttpResponse& res)
    {
        // A cancel takes precedence over any status that came back.
        if (isCancelled (cancel))
        {
            res.cancelled = true;
            closeRequest (r);
            return false;
        }

        // No answer: res.status stays 0, even when openRequest recorded a code.
        if (r.stream == nullptr)
            return false;

        res.status = r.status;
        return true;
    }

    HttpResponse readResponse (OpenedRequest& r, const CancelToken& cancel)
    {
        HttpResponse res;

        if (! answerArrived (r, cancel, res))
            return res;

        juce::MemoryOutputStream body (256);
        juce::HeapBlock<char> buffer (bodyReadSize);

        // Reads 16 KiB chunks until read() gives 0 or less or the token is set. A cancelled stream
        // also ends here, through a short read.
        for (;;)
        {
            if (isCancelled (cancel))
                break;

            const int n = r.stream->read (buffer.get(), bodyReadSize);
            if (n <= 0)
                break;

            body.write (buffer.get(), (size_t) n);
        }

        // A body that ends short of the length its answer declared is no
        // answer: half a JSON document must not read as the service's word.
        const auto declared = r.responseHeaders.getValue ("Content-Length", {}).trim();
        // For example, with Content-Length "1000", no Content-Encoding and 600 bytes read, the
        // result has status 0 and an empty body. An encoded answer is exempt because its length
        // counts encoded bytes; a non-numeric header is ignored.
        const bool cutShort = declared.isNotEmpty() && declared.containsOnly ("0123456789")
                              && r.responseHeaders.getValue ("Content-Encoding", {}).isEmpty()
                              && (juce::int64) body.getDataSize() < declared.getLargeIntValue();

        if (isCancelled (cancel))
        {
            res.cancelled = true;
        }
        else if (cutShort)
        {
            logLine ("http answer cut short: " + juce::String ((juce::int64) body.getDataSize()) + " of " + declared + " bytes");
            res.status = 0;
        }
        else
        {
            // Any complete answer keeps its body, whatever its status, including 4xx and 5xx
            // answers.
            res.body = body.toUTF8();
        }

        closeRequest (r);
        return res;
    }
}

//==============================================================================
juce::String multipartSafeFileName (const juce::String& name)
{
    // For example, a"b<TAB>c becomes a%22bc: the quote is escaped and the tab, below 0x20, is
    // dropped. Field names go through the same function.
    juce::String out;

    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c == '"')       out << "%22";
        else if (c == '\r') out << "%0D";
        else if (c == '\n') out << "%0A";
        else if (c < 0x20 || c == 0x7f) continue;
        else                out << juce::String::charToString (c);
    }

    return out;
}

// One watcher per transport, shared by every call; its thread starts on the first request that
// carries a token.
JuceTransport::JuceTransport() : watcher (std::make_unique<CancelWatcher>()) {}
JuceTransport::~JuceTransport() = default;

HttpResponse JuceTransport::get (const juce::String& url, CancelToken cancel)
{
    OpenedRequest r;
    openRequest (r, *watcher, juce::URL (url), clientHeader, shortTimeoutMs, nullptr, cancel);
    auto res = readResponse (r, cancel);
    logLine ("http GET " + addressForLog (url) + " -> " + juce::String (res.status));
    return res;
}

HttpResponse JuceTransport::postJson (const juce::String& url, const juce::var& body, CancelToken cancel)
{
    // The second argument asks for all-on-one-line JSON.
    const auto json = juce::JSON::toString (body, true);
    auto u = juce::URL (url).withPOSTData (juce::MemoryBlock (json.toRawUTF8(), json.getNumBytesAsUTF8()));

    logLine ("http POST " + addressForLog (url));

    OpenedRequest r;
    openRequest (r, *watcher, std::move (u), clientHeader + "\r\nContent-Type: application/json", shortTimeoutMs,
                 [cancel] (int, int) { return ! isCancelled (cancel); }, cancel);
    auto res = readResponse (r, cancel);

    logLine ("http -> " + juce::String (res.status) + (res.cancelled ? " (cancelled)" : ""));
    return res;
}

HttpResponse JuceTransport::postMultipart (const juce::String& url,
                                           const juce::StringPairArray& fields,
                                           const juce::String& fileFieldName,
                                           const juce::File& file,
                                           const juce::String& mimeType,
                                           ProgressFn progress,
                                           CancelToken cancel)
{
    logLine ("http POST multipart " + addressForLog (url) + " file=" + file.getFileName()
             + " bytes=" + juce::String (file.getSize()));

    // The body is framed here rather than by juce::URL so that the file's own name,
    // which may hold quotes or line breaks, cannot break the part's header.
    const auto boundary = "----KestruneBoundary" + juce::Uuid().toString();
    juce::MemoryBlock bodyData;
    bool fileRead = false;

    {
        juce::MemoryOutputStream body (bodyData, false);
        // Reserves room for the file plus 64 KiB for the part headers; a negative size, as for a
        // missing file, counts as 0.
        body.preallocate ((size_t) juce::jmax ((juce::int64) 0, file.getSize()) + 65536);
        const auto& keys = fields.getAllKeys();
        const auto& values = fields.getAllValues();

        for (int i = 0; i < keys.size(); ++i)
        {
            // Names are escaped, but values are written as they are.
            body << "--" << boundary << "\r\n"
                 << "Content-Disposition: form-data; name=\"" << multipartSafeFileName (keys[i]) << "\"\r\n\r\n"
                 << values[i] << "\r\n";
        }

        body << "--" << boundary << "\r\n"
             << "Content-Disposition: form-data; name=\"" << multipartSafeFileName (fileFieldName)
             << "\"; filename=\"" << multipartSafeFileName (file.getFileName()) << "\"\r\n";

        if (mimeType.isNotEmpty())
            body << "Content-Type: " << headerSafe (mimeType) << "\r\n";

        body << "\r\n";

        if (juce::FileInputStream in (file); in.openedOk())
        {
            const auto expected = in.getTotalLength();
            // True only when the whole file was copied. A file that cannot be opened, or a copy
            // that stops at 4 MB of 10 MB, means nothing is sent and the call returns status 0.
            fileRead = body.writeFromInputStream (in, -1) == expected;
        }

        body << "\r\n--" << boundary << "--\r\n";
    }

    HttpResponse res;

    if (! fileRead)
    {
        logLine ("http -> 0 could not read " + file.getFullPathName());
        return res;
    }

    auto u = juce::URL (url).withPOSTData (bodyData);
    // Frees the local buffer before the upload, which can take up to 600 s.
    bodyData.reset();

    OpenedRequest r;
    openRequest (r, *watcher, std::move (u),
                 clientHeader + "\r\nContent-Type: multipart/form-data; boundary=" + boundary,
                 uploadTimeoutMs,
                 [cancel, progress] (int sent, int total)
                 {
                     // JUCE reports ints; they are widened for ProgressFn.
                     if (progress)
                         progress ((juce::int64) sent, (juce::int64) total);
                     return ! isCancelled (cancel);
                 },
                 cancel);
    res = readResponse (r, cancel);

    logLine ("http -> " + juce::String (res.status) + (res.cancelled ? " (cancelled)" : "")
             + " bodyBytes=" + juce::String (res.body.length()));
    return res;
}

HttpResponse JuceTransport::download (const juce::String& url,
                                      const juce::File& target,
                                      ProgressFn progress,
                                      CancelToken cancel)
{
    HttpResponse res;
    const auto host = addressForLog (url);
    const auto failText = "Could not write " + target.getFullPathName();

    OpenedRequest r;
    openRequest (r, *watcher, juce::URL (url), clientHeader, shortTimeoutMs, nullptr, cancel);

    // No answer, or cancelled: the target is never touched.
    if (! answerArrived (r, cancel, res))
    {
        logLine ("http download " + host + " -> " + juce::String (res.status) + (res.cancelled ? " (cancelled)" : ""));
        return res;
    }

    // A non-2xx answer returns its text as body and leaves the target alone; a cancel during that
    // read blanks the body.
    if (res.status < 200 || res.status > 299)
    {
        res.body = r.stream->readEntireStreamAsString();
        closeRequest (r);

        if (isCancelled (cancel))
        {
            res.body = {};
            res.cancelled = true;
        }

        logLine ("http download " + host + " -> " + juce::String (res.status));
        return res;
    }

    // Writes to "<name>.part" beside the target. A stale .part is removed first, and the parent
    // folder is created if needed.
    const auto temp = target.getSiblingFile (target.getFileName() + ".part");
    temp.deleteFile();
    target.getParentDirectory().createDirectory();

    juce::int64 expected = r.stream->getTotalLength();
    if (expected <= 0)
    {
        auto header = r.responseHeaders.getValue ("Content-Length", "0").trim();
        // Falls back to the leading digits of Content-Length, so "2048; x" gives 2048. A missing
        // header gives 0, which means the length is unknown.
        expected = header.initialSectionContainingOnly ("0123456789").getLargeIntValue();
    }

    bool failed = false;

    {
        // Scoped so the file is flushed and closed before the rename below.
        auto out = std::make_unique<juce::FileOutputStream> (temp, downloadFileBuffer);

        if (out->failedToOpen())
        {
            out.reset();
            temp.deleteFile();
            closeRequest (r);
            // -1 marks a local write failure, and body carries the message for it.
            res.status = -1;
            res.body = failText;
            return res;
        }

        juce::HeapBlock<char> buffer (downloadReadSize);

        for (;;)
        {
            if (isCancelled (cancel))
                break;

            const int n = r.stream->read (buffer.get(), downloadReadSize);
            if (n <= 0)
                break;

            if (! out->write (buffer.get(), (size_t) n))
            {
                failed = true;
                break;
            }

            res.bytes += n;

            if (progress)
                progress (res.bytes, expected);
        }

        out->flush();
        // Buffered write errors may only show at flush, so the stream's status is checked after
        // it.
        if (out->getStatus().failed())
            failed = true;
    }

    closeRequest (r);

    if (isCancelled (cancel))
        res.cancelled = true;

    if (failed)
    {
        res.status = -1;
        res.body = failText;
    }

    if (! res.cancelled && ! failed)
    {
        // At least one byte, and exactly the declared count when one is known. Expected 5000 with
        // 4096 written is incomplete; expected 0 with 300 written is complete.
        const bool complete = res.bytes > 0 && (expected <= 0 || res.bytes == expected);

        if (complete)
        {
            // rename() replaces the target in one step, so the user always has
            // either the old file or the new one.
            if (std::rename (temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
            {
                res.status = -1;
                res.body = failText;
                temp.deleteFile();
            }

            logLine ("http download " + host + " -> " + juce::String (res.status) + " bytes=" + juce::String (res.bytes));
            return res;
        }

        // Overrides the 2xx status, so callers do not take a partial file as success.
        res.status = 0;
        res.body = "Download incomplete";
    }

    // Reached after a cancel, a write failure or an incomplete transfer; in every one of these the
    // .part file is removed.
    temp.deleteFile();
    logLine ("http download " + host + " failed bytes=" + juce::String (res.bytes) + "/" + juce::String (expected));
    return res;
}

} // namespace kestrune::master
