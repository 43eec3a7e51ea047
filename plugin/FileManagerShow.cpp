/*
 * Shows a file in the file manager by starting the program that showItemCommand builds, then
 * polling it every 50 ms until it ends or its deadline passes. An exit status of 0 counts as
 * shown. No command, a failed start, another status or a timeout falls back to openFolder.
 */
#include "FileManagerShow.h"

#include "PluginLog.h"
#include "shared/ExternalLauncher.h"


namespace kestrune
{

FileManagerShow::~FileManagerShow()
{
    stopAsking();
}

void FileManagerShow::show (const juce::File& f)
{
    // Ends any earlier request first, so one answering late cannot be reported against the new
    // file.
    stopAsking();
    file = f;

    const auto command = showItemCommand (file, answerSeconds);
    asking = command.isEmpty() ? 0 : startProgram (command);

    if (asking <= 0)
    {
        asking = 0;
        openFolder();
        return;
    }

    // The program gets two seconds beyond answerSeconds: with 5, the timer gives up 7000 ms after
    // the start.
    giveUpAt = juce::Time::getMillisecondCounter() + (juce::uint32) ((answerSeconds + 2) * 1000);
    startTimer (50);
}

void FileManagerShow::timerCallback()
{
    int status = 0;

    if (asking > 0 && ! programEnded (asking, status))
    {
        if (juce::Time::getMillisecondCounter() < giveUpAt)
            return;

        logLine ("reveal: the file manager did not answer in time");
        stopAsking();
        openFolder();
        return;
    }

    asking = 0;
    stopTimer();

    if (status == 0)
    {
        logLine ("reveal shown in file manager: " + file.getFullPathName());
        return;
    }

    logLine ("reveal: no file manager took the file");
    openFolder();
}

void FileManagerShow::openFolder()
{
    const auto folder = file.getParentDirectory().getFullPathName();

    if (revealInFileManager (file))
        logLine ("reveal opened folder: " + folder);
    else
        logLine ("reveal failed: xdg-open could not be started for " + folder);
}

void FileManagerShow::stopAsking()
{
    // The timer stops before the process is ended, so no callback polls a process id already let
    // go.
    stopTimer();

    if (asking > 0)
        endProgram (asking);

    asking = 0;
}

} // namespace kestrune
