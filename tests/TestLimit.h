#pragma once

// A test's waits for a state, up to its own limit (tests/TestDeadline.h).

#include "TestDeadline.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <functional>

namespace kestrune::test
{
// The clock starts with the program (where CTest runs each test in a program
// of its own) and again with each further test, for a program that runs
// several in turn.
struct TestClockListener final : ::testing::EmptyTestEventListener
{
    void OnTestStart (const ::testing::TestInfo&) override
    {
        if (testsStarted++ > 0)
            testStartedAt() = TestClock::now();
    }

    int testsStarted = 0;
};

inline const bool testClockKept = [] {
    testStartedAt();
    ::testing::UnitTest::GetInstance()->listeners().Append (new TestClockListener());
    return true;
}();

// Runs the message loop until the state is reached or the wait runs out.
inline bool waitUntil (const std::function<bool()>& condition)
{
    const auto end = waitDeadline();
    while (! condition())
    {
        if (TestClock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

inline bool pumpUntil (const std::function<bool()>& condition) { return waitUntil (condition); }

// Runs the message loop for a while (not a wait for a state: a program kept
// running until it is ended).
inline void pumpFor (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
} // namespace kestrune::test
