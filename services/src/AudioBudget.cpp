/*
 * Hands out byte shares of one fixed ceiling under a mutex. take refuses at once with 413, waits
 * on freed until held bytes plus the request fit, or refuses with 503 when the queue is full, the
 * wait times out or stop was called. A granted Share returns its bytes through giveBack when
 * destroyed, which wakes every waiter to test again. state reports the same counters.
 */
#include "AudioBudget.h"

#include <chrono>
#include <cstdio>

namespace kestrune::service
{

namespace
{
std::string gigabytes (std::int64_t bytes)
{
    char text[32];
    // Decimal gigabytes: the default ceiling of 6 << 30 bytes prints as "6.4 GB".
    std::snprintf (text, sizeof text, "%.1f GB", (double) bytes / 1.0e9);
    return text;
}
} // namespace

AudioBudget::Share::~Share()
{
    // A refused or moved-from share has no owner and gives nothing back.
    if (owner != nullptr)
        owner->giveBack (bytes);
}

AudioBudget::Taken AudioBudget::take (std::int64_t bytes)
{
    Taken taken;
    // Checked before the lock: a share larger than the whole ceiling could never fit, so it is
    // refused rather than queued.
    if (bytes > limits.ceilingBytes)
    {
        taken.status = 413;
        taken.error = "This track needs about " + gigabytes (bytes) + " of memory to work on, more than the "
                    + gigabytes (limits.ceilingBytes) + " the service has for all tracks together. Choose a shorter track or a lower sample rate.";
        return taken;
    }

    std::unique_lock<std::mutex> lock (mutex);
    // stopping counts as fitting so that every wait ends at once; the check after the wait then
    // refuses.
    auto fits = [&] { return stopping || held + bytes <= limits.ceilingBytes; };
    if (! fits())
    {
        if (waiting >= limits.queueLength)
        {
            taken.status = 503;
            taken.error = "The service is busy with other tracks. Try again in a minute.";
            return taken;
        }
        ++waiting;
        // The predicate is tested again after each wake; false means it still did not fit when the
        // time ran out.
        const bool turn = freed.wait_for (lock, std::chrono::seconds (limits.waitSeconds), fits);
        --waiting;
        if (! turn)
        {
            taken.status = 503;
            taken.error = "The service is busy with other tracks. Try again in a minute.";
            return taken;
        }
    }
    if (stopping)
    {
        taken.status = 503;
        taken.error = "The service is stopping.";
        return taken;
    }
    held += bytes;
    ++working;
    taken.share = Share (this, bytes);
    return taken;
}

void AudioBudget::giveBack (std::int64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        held -= bytes;
        --working;
    }
    // Notified after the lock is released; notify_all because the freed bytes may fit several
    // waiters.
    freed.notify_all();
}

void AudioBudget::stop()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    freed.notify_all();
}

nlohmann::json AudioBudget::state()
{
    std::lock_guard<std::mutex> lock (mutex);
    return { { "ceilingBytes", limits.ceilingBytes }, { "heldBytes", held }, { "working", working }, { "waiting", waiting } };
}

} // namespace kestrune::service
