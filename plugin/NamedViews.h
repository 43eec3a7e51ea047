#pragma once

#include <juce_core/juce_core.h>

namespace kestrune
{

/** A file of the import cache, which is named by its id, shown under the name
    a person knows it by: a hard link named `name` (made safe as a file name,
    with the cached file's extension) in `folder`, or a symbolic link where the
    disk has no hard links. Answers the file to show: `cached` itself when no
    such name can be made (or recorded).

    The folder is also a place where people put files of their own, so only
    names this plug-in made are ever removed. Every name it makes is written
    down in `records` (one small record per name, replaced whole by a rename,
    all under one lock, so that several instances and hosts at once lose
    none). A recorded name goes only while it is still the very link that was
    made (same file identity, or the same symbolic link pointing where it
    did) and the cached file it stood for is gone; anything else in the
    folder is never touched, whatever it is. A folder that is itself a
    symbolic link is neither cleaned nor written through: the file is shown
    where the cache keeps it. */
juce::File namedViewOf (const juce::File& cached, const juce::String& name,
                        const juce::File& folder, const juce::File& records);

} // namespace kestrune
