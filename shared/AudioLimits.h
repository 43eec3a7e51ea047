#pragma once

// The one set of limits an audio file is held to, and the words that refuse
// it: the desktop program checks a file with them when it is taken, the
// mastering service when it is uploaded, so a file the program shows as
// ready is one the service masters, and both say the same of one they refuse.
//
// A file is checked as itself: its size in its own bytes, its kind by its
// content, then its channels and rate from its header before a sample is
// decoded (a header can claim anything; nothing is sized from it before it
// passes), then its length as the samples it holds.

#include "AudioFileReader.h"

#include <functional>
#include <memory>

namespace kestrune
{

namespace audioLimits
{
/** A file of exactly this many bytes is taken. */
constexpr juce::int64 maxBytes = 104857600;   // 100 MiB

/** A track of exactly this length is taken. */
constexpr double maxSeconds = 1200.0;         // 20 minutes

/** Channels are measured and mastered from the first two; a file may hold
    more (surround, ambisonics up to the fourth order, 22.2), but every
    channel is still decoded, and the libraries each keep fixed tables of
    channels (JUCE's writer 128 pointers, FFmpeg's resampler 64 channels):
    well below both. */
constexpr int maxChannels = 32;

/** The rates the service's measuring, mastering and MP3 preview take. */
constexpr int minSampleRate = 8000;
constexpr int maxSampleRate = 384000;
} // namespace audioLimits

/** Why a file is refused: each has its own words. */
enum class AudioRefusal
{
    none,
    notAudio,        // no content of a kind read, or an empty file
    damaged,         // a kind read, but its audio cannot be read: cut before its index, broken
    noAudio,         // a readable file with no samples in it
    tooLarge,
    tooLong,
    tooManyChannels,
    sampleRate
};

/** What checkAudioFile found. */
struct AudioFileCheck
{
    /** The reader, positioned at the start, when the file is taken. */
    std::unique_ptr<AudioFileReader> reader;

    AudioRefusal refusal = AudioRefusal::none;

    /** Said to the person, the same in the program and the service; empty when taken. */
    juce::String words;

    /** For the log: what was found, e.g. "sample rate 2147483647 Hz, outside 8000..384000 Hz". */
    juce::String reason;

    /** The kind by content, as a person names it ("WAV", "M4A", "OPUS"); empty when unknown. */
    juce::String kind;

    juce::int64 bytes = 0;

    bool taken() const { return refusal == AudioRefusal::none; }

    /** The HTTP status the service answers the refusal with. */
    int httpStatus() const;
};

/** Checks a file against audioLimits, in that order: size, kind, channels and
    rate, length. `extension` (lower case, without dot; may be empty) only
    tells M4A from MP4 in the kind, which share a container. */
AudioFileCheck checkAudioFile (const juce::File& file, const juce::String& extension = {});

/** The same, reading the file through the stream `wrap` makes of it: one
    that seems to end once the work is no longer wanted stops the check (and
    the reader it gives) at its next read, however long the file. */
AudioFileCheck checkAudioFile (const juce::File& file, const juce::String& extension,
                               const std::function<std::unique_ptr<juce::InputStream> (std::unique_ptr<juce::InputStream>)>& wrap);

/** The refusal's words; for sampleRate and tooManyChannels the file's own figure is said. */
juce::String audioRefusalWords (AudioRefusal refusal, double figure = 0);

/** The kind of a reader's content as a person names it, or empty. */
juce::String audioKindOf (const AudioFileReader& reader, const juce::String& extension = {});

/** True when a header's channels and rate lie within audioLimits. */
bool headerWithinLimits (int channels, double sampleRate);

} // namespace kestrune
