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

    A cancelled upload's request is aborted and its thread waited for, so that
    no thread of the plug-in runs on once the service has gone (the host may
    unload the module right after). Whatever a cancelled upload still posted
    is dropped. */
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

    /** How long cancel waits for the aborted upload's thread. */
    static constexpr int cancelWaitMs = 5000;

private:
    void reapStopping();

    std::function<juce::String()> baseAddress;
    std::unique_ptr<Job> job;
    std::shared_ptr<Shared> shared;
    // Cancelled jobs whose thread had not ended when cancel stopped waiting;
    // the destructor waits for them to end.
    std::vector<std::unique_ptr<Job>> stopping;

    JUCE_DECLARE_NON_COPYABLE (UploadService)
};

} // namespace kestrune
