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

/** The cache lets go of old files, while a name made for one of them lives
    on in `folder` (a hard link keeps the file). For a cache file of
    `cacheFolder` named `stem` plus an extension that is gone: when a name was
    recorded for it and is still the very link made (same file identity, size
    and modification time, and the file the cache had), the file is linked
    back in its old place, so that the cache serves it again and the name
    stays the one recorded. Answers the cache file put back, or a default
    File when there is none to put back; a name that is no longer what was
    made (replaced, saved over, a symbolic link to the gone file) is never
    used. */
juce::File cachedFileFromNamedView (const juce::File& cacheFolder, const juce::String& stem,
                                    const juce::File& folder, const juce::File& records);

} // namespace kestrune
