/*
 * Sends one file at a time to the analysis service as a POST to the base address plus "/upload",
 * on its own thread, and reports progress and the result on the message thread. start cancels any
 * earlier upload, then gives the new Job a fresh Shared that holds the callbacks. Each callback a
 * job posts first checks that its Shared is still alive, so once cancel clears the flag, no later
 * answer of that job runs. A job that does not end in time is kept in stopping and deleted only
 * after its thread has ended.
 */
#include "UploadService.h"
#include "PluginConfig.h"
#include "PluginLog.h"

namespace kestrune
{

class UploadService::Job final : public juce::Thread,
                                 private juce::WebInputStream::Listener
{
public:
    Job (const juce::File& f, const juce::String& mime, std::shared_ptr<Shared> s, juce::String base)
        : juce::Thread ("KestruneUpload"), file (f), mimeType (mime), shared (std::move (s)), baseAddress (std::move (base))
    {
    }

    ~Job() override
    {
        // Owners delete a job only once its thread has ended.
        jassert (! isThreadRunning());
    }

    /** Message thread: makes the thread stop as soon as it can; the caller waits for it. */
    void abort()
    {
        // The flag is set before the lock is taken. run checks it under the same lock before it
        // creates the stream. So either the stream exists here and is cancelled, or run sees the
        // flag and never opens one.
        signalThreadShouldExit();
        const juce::ScopedLock sl (streamLock);

        if (stream != nullptr)
            stream->cancel();
    }

    void run() override
    {
        Result result;
        result.fileBytes = file.getSize();
        t0 = juce::Time::getMillisecondCounterHiRes();
        uploadMoment = 0.0;

        const auto address = baseAddress + "/upload";
        logLine ("upload start " + file.getFileName() + " bytes=" + juce::String (result.fileBytes) + " -> " + addressForLog (address));

        const auto url = juce::URL (address).withFileToUpload ("file", file, mimeType);

        {
            const juce::ScopedLock sl (streamLock);

            if (threadShouldExit())
            {
                logLine ("upload cancelled");
                return;
            }

            // The second argument makes the request a POST carrying the file.
            stream = std::make_unique<juce::WebInputStream> (url, true);
        }

        stream->withExtraHeaders (plugin::clientHeader);
        stream->withConnectionTimeout (20000);
        stream->withNumRedirectsToFollow (5);

        // Blocks while the file goes out and the response head arrives; postDataSendProgress is
        // called along the way.
        const bool connected = stream->connect (this);

        if (threadShouldExit())
        {
            dropStream();
            logLine ("upload cancelled");
            return;
        }

        // A failed connect counts as status 0, which leads to the could-not-connect branch.
        const int status = connected ? stream->getStatusCode() : 0;

        if (status > 0)
        {
            result.body = stream->readEntireStreamAsString();
            result.status = status;

            // A reply outside 200 to 299 keeps its body and status but gets an error, for example
            // 413 gives "Server answered HTTP 413".
            if (status < 200 || status > 299)
                result.error = "Server answered HTTP " + juce::String (status);
        }
        else
        {
            result.status = 0;
            result.error = "Could not connect to the Kestrune server";
        }

        dropStream();

        // A cancel during the body read ends here with nothing posted, so onDone never runs for
        // it.
        if (threadShouldExit())
        {
            logLine ("upload cancelled");
            return;
        }

        // uploadMoment stays 0 when sending never reached its total, which gives 0 upload seconds;
        // all bytes sent 1500 ms after t0 gives 1.5.
        result.uploadSeconds = uploadMoment / 1000.0;
        result.totalSeconds = (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0;

        juce::String line ("upload done status=" + juce::String (result.status)
                           + " uploadSeconds=" + juce::String (result.uploadSeconds, 2)
                           + " totalSeconds=" + juce::String (result.totalSeconds, 2)
                           + " bodyBytes=" + juce::String (result.body.length()));

        if (result.error.isNotEmpty())
            line << " error=" << result.error;

        logLine (line);

        // The result is copied into the call, and the captured pointer keeps Shared alive until
        // the call runs.
        juce::MessageManager::callAsync ([s = shared, result]
        {
            if (s->alive.load() && s->onDone)
                s->onDone (result);
        });
    }

private:
    bool postDataSendProgress (juce::WebInputStream&, int bytesSent, int totalBytes) override
    {
        // Only the first callback that reaches the total records the moment.
        if (bytesSent >= totalBytes && uploadMoment == 0.0)
            uploadMoment = juce::Time::getMillisecondCounterHiRes() - t0;

        juce::MessageManager::callAsync ([s = shared, sent = (juce::int64) bytesSent, total = (juce::int64) totalBytes]
        {
            if (s->alive.load() && s->onProgress)
                s->onProgress (sent, total);
        });

        // Returning false after abort has set the exit flag stops sending the rest of the file.
        return ! threadShouldExit();
    }

    void dropStream()
    {
        // The stream is moved out under the lock and destroyed after the lock is released, so
        // abort never waits on its teardown.
        std::unique_ptr<juce::WebInputStream> old;
        {
            const juce::ScopedLock sl (streamLock);
            old = std::move (stream);
        }
    }

    const juce::File file;
    const juce::String mimeType;
    const std::shared_ptr<Shared> shared;
    const juce::String baseAddress;

    juce::CriticalSection streamLock;
    std::unique_ptr<juce::WebInputStream> stream;
    double t0 = 0.0, uploadMoment = 0.0;
};

//==============================================================================
UploadService::UploadService (std::function<juce::String()> base)
    : baseAddress (base ? std::move (base) : std::function<juce::String()> (plugin::serviceBaseAddress))
{
}

UploadService::~UploadService()
{
    cancel();

    // Each was aborted; its request ends at the next step of the transfer.
    // Nothing may be left running when the module can go away after us.
    for (auto& j : stopping)
        j->waitForThreadToExit (-1);

    stopping.clear();
}

void UploadService::start (const juce::File& file,
                           const juce::String& mimeType,
                           std::function<void (juce::int64, juce::int64)> onProgress,
                           std::function<void (Result)> onDone)
{
    // Any earlier upload is cancelled first, and its callbacks are silenced together with its
    // Shared.
    cancel();

    shared = std::make_shared<Shared>();
    shared->onProgress = std::move (onProgress);
    shared->onDone = std::move (onDone);

    // The address function is called at each start, so a changed base address applies from the
    // next upload on.
    job = std::make_unique<Job> (file, mimeType, shared, baseAddress());
    job->startThread();
}

void UploadService::cancel()
{
    if (shared != nullptr)
        shared->alive = false;

    if (job != nullptr)
    {
        job->abort();

        // Waits at most cancelWaitMs on the calling thread.
        if (! job->waitForThreadToExit (cancelWaitMs))
        {
            // Still inside its request: kept until it ends, never deleted running.
            logLine ("upload thread still ending after cancel");
            stopping.push_back (std::move (job));
        }

        job.reset();
    }

    shared.reset();
    // Jobs parked by earlier cancels are dropped here once their threads have ended.
    reapStopping();
}

bool UploadService::isUploading() const
{
    // False once run has returned, even while its onDone call is still queued.
    return job != nullptr && job->isThreadRunning();
}

void UploadService::reapStopping()
{
    stopping.erase (std::remove_if (stopping.begin(), stopping.end(),
                                    [] (const std::unique_ptr<Job>& j) { return ! j->isThreadRunning(); }),
                    stopping.end());
}

} // namespace kestrune
