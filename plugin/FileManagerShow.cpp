#include "FileManagerShow.h"

#include "PluginLog.h"
#include "shared/ExternalLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestrune
{

FileManagerShow::~FileManagerShow()
{
    stopAsking();
}

void FileManagerShow::show (const juce::File& f)
{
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
    stopTimer();

    if (asking > 0)
        endProgram (asking);

    asking = 0;
}

//==============================================================================
namespace
{
    bool sameFile (const juce::File& a, const juce::File& b)
    {
        struct stat sa {}, sb {};
        return ::stat (a.getFullPathName().toRawUTF8(), &sa) == 0
            && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0
            && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }

    // A hard link that nothing else holds, or a symbolic link to nothing:
    // the cache has let go of the file.
    void dropOrphans (const juce::File& folder)
    {
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
        {
            struct stat st {};

            if (::lstat (f.getFullPathName().toRawUTF8(), &st) != 0)
                continue;

            if ((S_ISLNK (st.st_mode) && ! f.exists()) || (S_ISREG (st.st_mode) && st.st_nlink <= 1))
                f.deleteFile();
        }
    }

    // The name a person gave the file (or the page gave a take), as a plain
    // file name: no separators, not hidden, ending in the file's extension.
    juce::String plainName (const juce::String& name, const juce::String& extension)
    {
        auto n = juce::File::createLegalFileName (name.removeCharacters ("\r\n\t").trim())
                     .trimCharactersAtStart (". ").trim();

        if (n.isEmpty())
            return {};

        if (extension.isNotEmpty() && ! n.endsWithIgnoreCase (extension))
            n += extension;

        return n;
    }
}

juce::File namedViewOf (const juce::File& cached, const juce::String& name, const juce::File& folder)
{
    const auto extension = cached.getFileExtension();
    const auto wanted = plainName (name, extension);

    if (wanted.isEmpty() || wanted == cached.getFileName() || ! cached.existsAsFile() || ! folder.createDirectory())
        return cached;

    dropOrphans (folder);

    const auto stem = wanted.dropLastCharacters (extension.length());

    for (int n = 1; n <= 50; ++n)
    {
        const auto candidate = folder.getChildFile (n == 1 ? wanted : stem + " (" + juce::String (n) + ")" + extension);

        if (sameFile (candidate, cached))
            return candidate;

        if (candidate.exists() || candidate.isSymbolicLink())
            continue;

        if (::link (cached.getFullPathName().toRawUTF8(), candidate.getFullPathName().toRawUTF8()) == 0
            || cached.createSymbolicLink (candidate, false))
            return candidate;

        break;
    }

    return cached;
}

} // namespace kestrune
