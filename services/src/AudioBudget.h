#pragma once

// The memory the service's audio work may hold at once. Every upload and
// master holds its track's samples and working copies whole; each takes a
// share of this budget, sized from the opened file before any sample is
// held, and gives it back when its work ends. A request whose share does
// not fit waits in a short queue for the others to finish; one that finds
// the queue full, or waits too long, is answered 503 in words. /health
// answers from its own thread throughout and shows the budget.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace kestrune::service
{

struct AudioBudgetLimits
{
    std::int64_t ceilingBytes = std::int64_t (6) << 30;   // all audio work at once
    int queueLength = 8;                                  // requests that may wait
    int waitSeconds = 120;                                // longest wait
};

class AudioBudget
{
public:
    explicit AudioBudget (AudioBudgetLimits limits = {}) : limits (limits) {}

    // A share of the budget, given back when it goes away.
    class Share
    {
    public:
        Share() = default;
        Share (Share&& other) noexcept : owner (other.owner), bytes (other.bytes) { other.owner = nullptr; }
        Share& operator= (Share&& other) noexcept
        {
            std::swap (owner, other.owner);
            std::swap (bytes, other.bytes);
            return *this;
        }
        ~Share();
        explicit operator bool() const { return owner != nullptr; }

    private:
        friend class AudioBudget;
        Share (AudioBudget* o, std::int64_t b) : owner (o), bytes (b) {}
        AudioBudget* owner = nullptr;
        std::int64_t bytes = 0;
    };

    struct Taken
    {
        Share share;          // empty when refused
        int status = 0;       // 413 or 503 when refused
        std::string error;
    };

    // Takes `bytes` of the budget, waiting while others hold too much.
    Taken take (std::int64_t bytes);

    // Wakes every waiting request, which is then refused: the server is
    // stopping and joins its workers.
    void stop();

    // {"ceilingBytes", "heldBytes", "working", "waiting"}
    nlohmann::json state();

    const AudioBudgetLimits& settings() const { return limits; }

private:
    void giveBack (std::int64_t bytes);

    const AudioBudgetLimits limits;
    std::mutex mutex;
    std::condition_variable freed;
    std::int64_t held = 0;
    int working = 0, waiting = 0;
    bool stopping = false;
};

} // namespace kestrune::service
