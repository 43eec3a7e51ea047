#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace kestrune::master
{

/** A flag shared between the owner of some work and the thread doing it.
    Setting it asks the work to stop; a token is never reset to false. */
using CancelToken = std::shared_ptr<std::atomic<bool>>;

/** A fresh token holding false. */
CancelToken makeCancelToken();

/** True when the token exists and has been set. An empty token is never set. */
inline bool isCancelled (const CancelToken& token) noexcept
{
    return token != nullptr && token->load();
}

/** Callback for transfers: (bytes done, total bytes). */
using ProgressFn = std::function<void (juce::int64 done, juce::int64 total)>;

/** Where the session's slow work runs and how its outcomes come back. */
class Executor
{
public:
    virtual ~Executor() = default;

    /** Runs the job once on a worker thread. */
    virtual void execute (std::function<void()> job) = 0;

    /** Runs the function once, later, on the message thread. */
    virtual void callOnMessageThread (std::function<void()> fn) = 0;
};

/** Two worker threads named "KestruneMaster"; outcomes go through the message manager. */
class ThreadPoolExecutor final : public Executor
{
public:
    ThreadPoolExecutor();
    ~ThreadPoolExecutor() override;

    void execute (std::function<void()> job) override;
    void callOnMessageThread (std::function<void()> fn) override;

    /** Jobs queued or running (for diagnostics and tests). */
    int getNumJobs() const;

private:
    juce::ThreadPool pool;

    JUCE_DECLARE_NON_COPYABLE (ThreadPoolExecutor)
};

/** Turns a transfer's raw byte counts into whole percentages, passing each
    percentage on only when it differs from the last one passed on.
    Totals of 0 or less are ignored. Safe to call from one worker thread. */
ProgressFn makePercentReporter (std::function<void (int percent)> onNewPercent);

} // namespace kestrune::master
