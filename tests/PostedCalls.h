#pragma once

// Waiting for what has been posted to the message thread, rather than for a
// while: JUCE's message queue is first in, first out, so a call posted now
// runs after every call posted before it.

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace kestrune::test
{
// A condition for the test's own message-loop wait: true once every call
// posted to the message thread before this one was made has run.
inline std::function<bool()> postedCallsDone()
{
    auto reached = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([reached] { *reached = true; });
    return [reached] { return *reached; };
}
} // namespace kestrune::test
