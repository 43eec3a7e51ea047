#pragma once

#include <juce_core/juce_core.h>

namespace kestrune
{

/** A path typed into a file chooser closes it whether or not it names a file.
    Both deliverables say the same of one that names no file (or a folder),
    to the person and in the log. */
inline juce::String messageNotThere (const juce::File& file)
{
    const juce::String open (juce::CharPointer_UTF8 ("\xe2\x80\x9c")), close (juce::CharPointer_UTF8 ("\xe2\x80\x9d"));
    const auto name = file.getFileName().isNotEmpty() ? file.getFileName() : file.getFullPathName();

    if (file.isDirectory())
        return open + name + close + " is a folder. Choose an audio file in it.";

    return open + name + close + " is not there. Check its name and folder, or choose another file.";
}

/** The log line for the same. */
inline juce::String notThereLogLine (const juce::File& file)
{
    return "file chooser: " + file.getFullPathName() + (file.isDirectory() ? " is a folder" : " is not there");
}

} // namespace kestrune
