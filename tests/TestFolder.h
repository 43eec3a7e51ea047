#pragma once

// Folders a test makes for itself (homes, runtime folders, sandboxes) and
// their removal.

#include <juce_core/juce_core.h>

#include <filesystem>
#include <sys/stat.h>

namespace kestrune::test
{
/** Removes a folder the test made, with everything in it. Not
    File::deleteRecursively: JUCE takes a socket for a folder (a socket's mode
    shares the folder bit) and tries rmdir on it, which leaves the socket and
    every folder above it in place. A program's instance socket, or a bus's
    socket whose daemon was killed, would keep the test's folder in the temp
    folder for good. Call it once whatever used the folder has ended. */
inline void removeTestFolder (const juce::File& folder)
{
    if (folder == juce::File())
        return;

    std::error_code ignored;
    std::filesystem::remove_all (folder.getFullPathName().toStdString(), ignored);
}

/** A runtime folder (XDG_RUNTIME_DIR) inside a test's own folder, private as a
    session's is. A process given a home of its own and no runtime folder
    puts its runtime files elsewhere: libpulse (WebKit's audio, for one)
    links ~/.config/pulse/<machine>-runtime to a new pulse-* folder in the
    temp folder, which outlives the home it was made for. */
inline juce::File makeRuntimeFolder (const juce::File& folder)
{
    folder.createDirectory();
    ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
    return folder;
}
} // namespace kestrune::test
