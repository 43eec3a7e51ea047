/*
 * Runs the reveal on a thread of its own so the caller never waits: the desktop's file manager
 * service is asked first to select the file, and only when that fails does
 * revealInFileManagerAndWait open the folder, given 10000 as its limit. Each outcome goes only to
 * the log.
 */
#include "FileReveal.h"

#include "shared/DiagnosticLog.h"
#include "shared/ExternalLauncher.h"

namespace kestrune::master
{
void showFileInFileManager (const juce::File& file)
{
    juce::Thread::launch ([file] {
        if (kestrune::showItemOverDBus (file))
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
