#pragma once

#include <juce_events/juce_events.h>


namespace kestrune
{

/** Shows one file in the desktop's file manager without holding up the
    message thread: selected in its folder where a file manager offers that
    on the session bus, else its folder opened. A newer request replaces one
    still running; the destructor ends a running one at once, so nothing of
    it outlives the editor (or the plug-in's library). */
class FileManagerShow : private juce::Timer
{
public:
    FileManagerShow() = default;
    ~FileManagerShow() override;

    void show (const juce::File& file);

    /** How long the file manager may take to answer before the folder is opened instead. */
    static constexpr int answerSeconds = 5;

private:
    void timerCallback() override;
    void openFolder();
    void stopAsking();

    int asking = 0;   // the process id of the request to the file manager
    juce::File file;
    juce::uint32 giveUpAt = 0;

    JUCE_DECLARE_NON_COPYABLE (FileManagerShow)
};

/** A file of the import cache, which is named by its id, shown under the
    name a person knows it by: a hard link named `name` (made safe as a file
    name, with the cached file's extension) in `folder`, or a symbolic link
    where the disk has no hard links. Made once per file and name; entries
    of the folder whose cache file is gone (links that nothing else holds)
    are removed first, so the folder holds no more than the cache does.
    Answers the file to show: `cached` itself when no such name can be made. */
juce::File namedViewOf (const juce::File& cached, const juce::String& name, const juce::File& folder);

} // namespace kestrune
