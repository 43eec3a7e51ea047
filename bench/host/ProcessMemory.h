#pragma once

// Peak resident memory of this process and of the processes it started
// (the browser view's helper and, below it, the web content processes).

#include <juce_core/juce_core.h>

#include <unistd.h>

namespace kestrune::bench
{
struct ProcessPeak
{
    int pid = 0;
    juce::String name;
    juce::int64 peakKiB = 0;
};

inline juce::int64 statusKiB (int pid, const char* key)
{
    const auto text = juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString();
    for (auto line : juce::StringArray::fromLines (text))
        if (line.startsWith (key))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return 0;
}

inline int parentOf (int pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // The command name is in parentheses and may hold spaces: read after it.
    const auto rest = stat.fromLastOccurrenceOf (")", false, false).trim();
    return juce::StringArray::fromTokens (rest, " ", "")[1].getIntValue();
}

inline juce::String commandOf (int pid)
{
    return juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim();
}

// The whole tree below this process, depth first.
inline juce::Array<ProcessPeak> processTreePeaks()
{
    juce::Array<ProcessPeak> result;
    result.add ({ static_cast<int> (getpid()), commandOf (getpid()), statusKiB (getpid(), "VmHWM") });

    for (int i = 0; i < result.size(); ++i)
    {
        const auto parent = result[i].pid;
        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto pid = entry.getFileName().getIntValue();
            if (pid > 0 && parentOf (pid) == parent)
                result.add ({ pid, commandOf (pid), statusKiB (pid, "VmHWM") });
        }
    }
    return result;
}
} // namespace kestrune::bench
