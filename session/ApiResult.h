#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>

namespace kestrune::master
{

/** The outcome of one call of the service client or of the import probe.
    Test `cancelled` first, then whether `value` is present, else show `error`. */
template <typename T>
struct ApiResult
{
    std::optional<T> value;
    juce::String error;     // the sentence the user sees; empty on success and when cancelled
    int status = 0;         // HTTP status of a failed exchange, 0 when there was none
    bool cancelled = false;
    // A failure that the other side itself gave as final, in its own words
    // (a checkout it ended, a master it no longer has): asking again will
    // not change it. Any other failure (no answer, a fault, a refusal by
    // something in between) says nothing for sure.
    bool definite = false;

    static ApiResult success (T v)
    {
        ApiResult r;
        r.value = std::move (v);
        return r;
    }

    static ApiResult failure (juce::String message, int httpStatus = 0)
    {
        ApiResult r;
        r.error = std::move (message);
        r.status = httpStatus;
        return r;
    }

    static ApiResult refusal (juce::String message, int httpStatus)
    {
        auto r = failure (std::move (message), httpStatus);
        r.definite = true;
        return r;
    }

    static ApiResult cancel()
    {
        ApiResult r;
        r.cancelled = true;
        return r;
    }

    bool ok() const noexcept { return ! cancelled && value.has_value(); }
};

} // namespace kestrune::master
