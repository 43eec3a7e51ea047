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

} // namespace kestrune
