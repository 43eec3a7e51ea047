#include "FileReveal.h"

#include "shared/DiagnosticLog.h"
#include "shared/ExternalLauncher.h"

namespace kestrune::master
{
bool showItemOverDBus (const juce::File& file, int timeoutSeconds)
{
    const auto address = kestrune::fileAddressFor (file);
    // The address goes into a GVariant text literal: percent-encoding leaves no
    // quote or backslash in it, and anything else is refused rather than escaped.
    if (address.isEmpty() || address.containsAnyOf ("'\\"))
        return false;

    juce::ChildProcess gdbus;
    const juce::StringArray command { "gdbus", "call", "--session",
                                      "--timeout", juce::String (timeoutSeconds),
                                      "--dest", "org.freedesktop.FileManager1",
                                      "--object-path", "/org/freedesktop/FileManager1",
                                      "--method", "org.freedesktop.FileManager1.ShowItems",
                                      "['" + address + "']", "" };
    if (! gdbus.start (command, juce::ChildProcess::wantStdOut))
        return false;

    gdbus.readAllProcessOutput();
    if (! gdbus.waitForProcessToFinish ((timeoutSeconds + 2) * 1000))
    {
        gdbus.kill();
        return false;
    }
    return gdbus.getExitCode() == 0;
}

void showFileInFileManager (const juce::File& file)
{
    juce::Thread::launch ([file] {
        if (showItemOverDBus (file))
        {
            logLine ("reveal shown in file manager: " + file.getFullPathName());
            return;
        }
        const auto folder = file.getParentDirectory().getFullPathName();
        switch (kestrune::revealInFileManagerAndWait (file, 10000))
        {
            case kestrune::RevealOutcome::opened:       logLine ("reveal opened folder: " + folder); break;
            case kestrune::RevealOutcome::stillRunning: logLine ("reveal handed folder to xdg-open, still running: " + folder); break;
            case kestrune::RevealOutcome::failed:       logLine ("reveal failed: no program opened the folder " + folder); break;
            case kestrune::RevealOutcome::notStarted:   logLine ("reveal failed: xdg-open could not be started for " + folder); break;
            case kestrune::RevealOutcome::refused:      logLine ("reveal failed: no folder " + folder); break;
        }
    });
}
} // namespace kestrune::master
