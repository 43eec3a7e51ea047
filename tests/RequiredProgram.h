#pragma once
// A test that runs one of the system's programs names it, and the Debian
// package that brings it, when it is missing: a bare "false" from a failed
// start says nothing to whoever meets it on a new machine.
#include <algorithm>
#include <string>
#include <cstdlib>
#include <unistd.h>

namespace kestrune::test
{
// The program's full path as found on the PATH, or empty.
inline std::string programPath (const std::string& program)
{
    const char* path = std::getenv ("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();)
    {
        const auto end = std::min (dirs.find (':', start), dirs.size());
        const auto dir = dirs.substr (start, end - start);
        if (! dir.empty() && ::access ((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
        start = end + 1;
    }
    return {};
}

inline bool programOnPath (const std::string& program) { return ! programPath (program).empty(); }

// Empty when the program is there; otherwise the sentence to fail with.
inline std::string missingProgram (const std::string& program, const std::string& package)
{
    if (programOnPath (program))
        return {};
    return "the program '" + program + "' is not installed (Debian package " + package
         + "; tools/deps.sh installs it)";
}
} // namespace kestrune::test
