#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace kestrune
{

/* The per-instance state kept in the host's project (a value tree of type
   "KestruneState") and the per-user installation id. Plain functions on JUCE
   value types; the processor guards its tree with its own lock around them. */

juce::ValueTree createState();

juce::String getLastResult (const juce::ValueTree& state);
juce::String getLastTrackName (const juce::ValueTree& state);
juce::String getLastImportId (const juce::ValueTree& state);
juce::String getLastSourcePath (const juce::ValueTree& state);
juce::String getLastSourceMime (const juce::ValueTree& state);

void saveLastResult (juce::ValueTree& state,
                     const juce::String& resultJson,
                     const juce::String& trackName,
                     const juce::String& importId,
                     const juce::String& sourcePath,
                     const juce::String& sourceMime);

/** Replaces the block's content with the tree in JUCE's binary form. */
void writeState (const juce::ValueTree& state, juce::MemoryBlock& destination);

/** Replaces the tree with the stored one when the bytes hold one whole saved
    state; anything else (cut, damaged, another kind of tree) is logged and
    leaves the tree alone. */
void restoreState (juce::ValueTree& state, const void* data, int sizeInBytes);

/** The anonymous installation id, created and saved on first use. */
juce::String getInstallId();

/** The settings file's options, and the file they give on this system. */
juce::PropertiesFile::Options settingsOptions();
juce::File settingsFile();

} // namespace kestrune
