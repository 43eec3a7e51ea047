#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace kestrune
{

/** Sends one file at a time to the analysis service's upload endpoint on a
    background thread and hands progress and the answer to the message thread.

    A cancelled upload is not waited for: its request is aborted, its thread is
    left to end by itself and whatever it still posts is dropped. Only the
    destructor waits, for a bounded time. */
class UploadService
{
public:
    struct Result
    {
        int status = 0;
        juce::String body;
        juce::String error;
        double uploadSeconds = 0.0;
        double totalSeconds = 0.0;
        juce::int64 fileBytes = 0;
    };

    struct Shared
    {
        std::atomic<bool> alive { true };
        std::function<void (juce::int64 sent, juce::int64 total)> onProgress;
        std::function<void (Result)> onDone;
    };

    class Job;

    /** The service base address is read when each upload starts. */
    explicit UploadService (std::function<juce::String()> baseAddress = {});
    ~UploadService();

    void start (const juce::File& file,
                const juce::String& mimeType,
                std::function<void (juce::int64, juce::int64)> onProgress,
                std::function<void (Result)> onDone);

    void cancel();
    bool isUploading() const;

    /** Upload threads that were cancelled and have not ended yet. */
    int numDetachedJobs();

    /** How long the destructor waits for cancelled uploads to end. */
    static constexpr int shutdownWaitMs = 3000;

private:
    void reapDetached();

    std::function<juce::String()> baseAddress;
    std::unique_ptr<Job> job;
    std::shared_ptr<Shared> shared;
    std::vector<std::unique_ptr<Job>> detached;

    JUCE_DECLARE_NON_COPYABLE (UploadService)
};

} // namespace kestrune
