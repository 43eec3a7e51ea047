#pragma once

// How much audio a WAV or AIFF file really holds.
//
// JUCE's WAV and AIFF readers take their length from the file's header and
// pad a read past the end of the data with silence, so a file cut short (a
// write that the stream buffered and then lost, a full disk) reads as its
// full declared length. The plug-in checks its own captures with this; every
// file a user brings is read through AudioFileReader.h, which counts what it
// decodes.

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

namespace kestrune
{

/** The number of sample frames that the file really holds: the reader's
    length, cut to the data on disk for WAV and AIFF files. The reader must
    have been made for this file. */
inline juce::int64 heldLengthInSamples (const juce::File& file, const juce::AudioFormatReader& reader)
{
    const auto declared = reader.lengthInSamples;
    const auto format = reader.getFormatName();

    if (format == "WAV file" || format == "AIFF file")
    {
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped;
        if (format == "WAV file")
            mapped.reset (juce::WavAudioFormat().createMemoryMappedReader (file));
        else
            mapped.reset (juce::AiffAudioFormat().createMemoryMappedReader (file));

        if (mapped == nullptr)
            return declared;

        // A mapping covers only what is on disk, and its section ends at the
        // last whole frame there (the pages are only reserved, not read). It
        // fails when not even one frame of data is on disk.
        if (! mapped->mapEntireFile())
            return 0;
        return std::min (declared, std::max<juce::int64> (0, mapped->getMappedSection().getEnd()));
    }

    return declared;
}

} // namespace kestrune
