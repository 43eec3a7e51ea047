#pragma once

// How long a test may wait for a state: as long as the test itself may run.
// A loaded machine reaches every state later, and a bound of a few seconds
// on a wait (for a page to fit, for a script to answer, for a launch to be
// handed over) fails a test whose outcome would have held. The test's own
// limit is its CTest TIMEOUT, handed to it as KESTRUNE_TEST_LIMIT (seconds;
// kestrune_test_limit in CMake sets both); a wait gives up shortly before
// it, leaving the time to say what was awaited and to end what the test
// started. Here the clock and the deadline, for any program; tests/TestLimit.h
// adds the message loop's waits and restarts the clock with each test of a
// test program.

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace kestrune::test
{
using TestClock = std::chrono::steady_clock;

inline TestClock::time_point& testStartedAt()
{
    static TestClock::time_point at = TestClock::now();
    return at;
}

// The test's own limit (5 minutes where none is given, as when a test is
// run by hand).
inline std::chrono::milliseconds testLimit()
{
    const char* given = std::getenv ("KESTRUNE_TEST_LIMIT");
    const auto seconds = given != nullptr ? std::atoi (given) : 0;
    return std::chrono::seconds (seconds > 0 ? seconds : 300);
}

// Until when a wait for a state may last: the limit less a tenth of it (at
// least 20 s) to report and clean up.
inline TestClock::time_point waitDeadline()
{
    const auto limit = testLimit();
    return testStartedAt() + limit - std::max<std::chrono::milliseconds> (limit / 10, std::chrono::seconds (20));
}

inline int msLeftToWait()
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (waitDeadline() - TestClock::now()).count();
    return (int) std::max<decltype (left)> (0, left);
}

} // namespace kestrune::test
