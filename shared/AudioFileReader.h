#pragma once

// Reading an audio file for what it holds, through FFmpeg's libraries.
//
// JUCE's own readers each trust their part of the bytes: its MP3 reader takes
// any bytes that look like a frame's sync for MP3 frames (an M4A, an Opus or a
// CAF read as minutes of noise at a wrong rate), and its WAV, AIFF and FLAC
// readers give the length the header declares even when the file was cut
// short. Here the container is identified by its content (libavformat's
// probe, never the file's name, and only among the kinds we name), decoded by
// libavcodec, and the length is the count of samples actually decoded: an
// encoder's priming and padding removed, a cut file as long as what it holds.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace kestrune
{

/** The kinds of file read, as messages name them:
    "WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF". */
const juce::String& audioKindsRead();

/** The extensions that name those kinds, lower case without dot. (Functions,
    not variables: other files' static lists are made from them.) */
const juce::StringArray& audioFileExtensions();

/** Decoding counts at most this much of a file: more than the longest track
    taken, so a longer file is known to be too long without decoding it all. */
constexpr double longestCountedSeconds = 1260.0;

/** A reader made by AudioFileFormat. Its lengthInSamples is what the file
    holds; declaredLengthInSamples what its header or index says (or the same
    when it says nothing). Samples are decoded on demand, forward; reading
    before the last read starts the decoding again from the top. */
class AudioFileReader : public juce::AudioFormatReader
{
public:
    using juce::AudioFormatReader::AudioFormatReader;

    juce::int64 declaredLengthInSamples = 0;
    juce::String containerName;   // libavformat's name for the container, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
    juce::String codecName;       // libavcodec's name for the audio codec, e.g. "aac"
};

/** Reads every kind in audioKindsRead; writes nothing. */
class AudioFileFormat final : public juce::AudioFormat
{
public:
    AudioFileFormat();

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    /** An AudioFileReader, or nullptr when the content is none of the kinds
        read, cannot be decoded, or has channels or a rate outside the limits
        of AudioLimits.h (refused before anything is sized by them). */
    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

    using juce::AudioFormat::createWriterFor;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
};

/** A format manager that reads through AudioFileFormat alone, so that no other
    reader is ever offered a file's bytes. */
struct AudioFileFormats : juce::AudioFormatManager
{
    AudioFileFormats();
};

/** What openAudioFile found: a reader, or why there is none. */
struct AudioFileOpening
{
    enum Fault
    {
        none,
        unreadable,      // no stream to read
        unknownKind,     // content of no kind read (or audio of a codec not read)
        damaged,         // a kind read, but it cannot be opened or decoded: cut before its index, broken
        noAudioStream,   // a kind read with no audio in it (a video alone)
        outsideLimits    // channels or rate outside audioLimits (AudioLimits.h): nothing was decoded
    };

    std::unique_ptr<AudioFileReader> reader;
    Fault fault = none;
    int channels = 0;       // the header's, once its audio stream is found
    int sampleRate = 0;
};

/** The reader AudioFileFormat makes, or the reason it makes none. Takes the stream. */
AudioFileOpening openAudioFile (std::unique_ptr<juce::InputStream> stream);

/** What a reader's file declares, or its length for readers of other kinds. */
juce::int64 declaredLengthOf (const juce::AudioFormatReader& reader);

} // namespace kestrune
