#pragma once

#include <juce_core/juce_core.h>

#include <cmath>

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

/** A file over the size limit, named with its size, so that the person
    knows which file and by how much: "“n1.wav” is 126.9 MiB; choose an audio
    file up to 100 MiB." The size is in the limit's own unit (GiB from 1 GiB
    on), to one decimal rounded up, so that a file even a byte over the limit
    never reads as the limit. Both pages say the same. */
inline juce::String messageTooLargeFile (const juce::String& name, juce::int64 bytes)
{
    const juce::String open (juce::CharPointer_UTF8 ("\xe2\x80\x9c")), close (juce::CharPointer_UTF8 ("\xe2\x80\x9d"));
    const bool gib = bytes >= (juce::int64) 1 << 30;
    const auto tenths = std::ceil ((double) bytes / (double) ((juce::int64) 1 << (gib ? 30 : 20)) * 10.0);
    const auto size = juce::String (tenths / 10.0, 1) + (gib ? " GiB" : " MiB");
    return open + name + close + " is " + size + "; choose an audio file up to 100 MiB.";
}

/** The log line for the same. */
inline juce::String notThereLogLine (const juce::File& file)
{
    return "file chooser: " + file.getFullPathName() + (file.isDirectory() ? " is a folder" : " is not there");
}

} // namespace kestrune
