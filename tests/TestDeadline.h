#pragma once

// How long a test may wait for a state: as long as the test itself may run.
// A loaded machine reaches every state later, and a bound of a few seconds
// on a wait (for a page to fit, for a script to answer, for a launch to be
// handed over) fails a test whose outcome would have held. The test's own
// limit is its CTest TIMEOUT, handed to it as KESTRUNE_TEST_LIMIT (seconds;
// kestrune_test_limit in CMake sets both); a wait gives up shortly before
// it, leaving the time to say what was awaited and to end what the test
// started. Here the clock and the deadline, for any program; tests/TestLimit.h
// adds the message loop's waits and restarts the clock with each further test
// of a test program.
//
// The clock starts when the test's program started (CTest's limit runs from
// there), not when something first asks for it: a test that starts a service
// or a display before its first wait has spent that time already. A program
// that a test starts (the plug-in's test host) waits until the deadline the
// test hands it (KESTRUNE_TEST_WAITS_UNTIL, the steady clock's milliseconds,
// which all processes of the machine share), a little before the test's own,
// so that the test still reads what it said.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kestrune::test
{
using TestClock = std::chrono::steady_clock;

inline constexpr const char* handedDeadlineVariable = "KESTRUNE_TEST_WAITS_UNTIL";

// When this program started, on the steady clock: now less the program's age,
// which is the boot clock less the start the kernel keeps for it (in clock
// ticks since boot, the 22nd field of /proc/self/stat).
inline TestClock::time_point programStartedAt()
{
    static const TestClock::time_point at = []
    {
        const auto now = TestClock::now();
        std::ifstream in ("/proc/self/stat");
        const std::string stat { std::istreambuf_iterator<char> (in), {} };
        timespec boot {};
        const auto nameEnds = stat.rfind (')');   // the name may hold spaces and parentheses

        if (nameEnds == std::string::npos || ::clock_gettime (CLOCK_BOOTTIME, &boot) != 0)
            return now;

        std::istringstream fields (stat.substr (nameEnds + 1));
        std::string field;

        for (int n = 3; n <= 22; ++n)   // the fields after the name start at the 3rd
            if (! (fields >> field))
                return now;

        const auto ticksPerSecond = ::sysconf (_SC_CLK_TCK);
        const auto startedMs = (long long) (std::stod (field) * 1000.0 / (double) (ticksPerSecond > 0 ? ticksPerSecond : 100));
        const auto bootMs = (long long) boot.tv_sec * 1000 + boot.tv_nsec / 1000000;
        const auto ageMs = bootMs - startedMs;
        return ageMs >= 0 && ageMs < 24LL * 3600 * 1000 ? now - std::chrono::milliseconds (ageMs) : now;
    }();
    return at;
}

inline TestClock::time_point& testStartedAt()
{
    static TestClock::time_point at = programStartedAt();
    return at;
}

// The deadline a test handed to this program, if one did.
inline std::optional<TestClock::time_point> handedDeadline()
{
    const char* given = std::getenv (handedDeadlineVariable);

    if (given == nullptr || *given == '\0')
        return {};

    return TestClock::time_point (std::chrono::milliseconds (std::atoll (given)));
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
// A program a test started waits until the deadline it was handed.
inline TestClock::time_point waitDeadline()
{
    if (const auto handed = handedDeadline())
        return *handed;

    const auto limit = testLimit();
    return testStartedAt() + limit - std::max<std::chrono::milliseconds> (limit / 10, std::chrono::seconds (20));
}

// The deadline to hand to a program this test starts (as the value of
// KESTRUNE_TEST_WAITS_UNTIL): this test's own, less a twentieth of its limit
// (at least 10 s) for the program to say what it awaited and end, and for the
// test to read it.
inline std::string deadlineForAProgram()
{
    const auto limit = testLimit();
    const auto until = waitDeadline() - std::max<std::chrono::milliseconds> (limit / 20, std::chrono::seconds (10));
    return std::to_string (std::chrono::duration_cast<std::chrono::milliseconds> (until.time_since_epoch()).count());
}

inline int msLeftToWait()
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (waitDeadline() - TestClock::now()).count();
    return (int) std::max<decltype (left)> (0, left);
}

} // namespace kestrune::test
