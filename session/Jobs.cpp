#include "Jobs.h"

#include <juce_events/juce_events.h>

namespace kestrune::master
{

CancelToken makeCancelToken()
{
    return std::make_shared<std::atomic<bool>> (false);
}

ThreadPoolExecutor::ThreadPoolExecutor()
    : pool (juce::ThreadPoolOptions{}.withThreadName ("KestruneMaster").withNumberOfThreads (2))
{
}

ThreadPoolExecutor::~ThreadPoolExecutor()
{
    // Queued jobs go unrun; running ones were told to stop through their cancel
    // tokens by their owners, and the transport abandons a request as soon as its
    // token is set, so this wait is short in practice.
    pool.removeAllJobs (true, 15000);
}

void ThreadPoolExecutor::execute (std::function<void()> job)
{
    pool.addJob (std::move (job));
}

void ThreadPoolExecutor::callOnMessageThread (std::function<void()> fn)
{
    juce::MessageManager::callAsync (std::move (fn));
}

int ThreadPoolExecutor::getNumJobs() const
{
    return pool.getNumJobs();
}

ProgressFn makePercentReporter (std::function<void (int percent)> onNewPercent)
{
    auto last = std::make_shared<int> (-1);

    return [last, onNewPercent = std::move (onNewPercent)] (juce::int64 done, juce::int64 total)
    {
        if (total <= 0)
            return;

        const auto p = (int) ((double) done * 100.0 / (double) total);

        if (p == *last)
            return;

        *last = p;

        if (onNewPercent)
            onNewPercent (p);
    };
}

} // namespace kestrune::master
