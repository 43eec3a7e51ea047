/*
 * Holds one audio file to the limits of AudioLimits.h and gives each refusal its words for the
 * person, a reason for the log and an HTTP status. checkAudioFile works in order: it first checks
 * the file's own size, then calls openAudioFile, which reports kind, damage, missing audio and
 * out-of-range headers before anything is decoded, and last it checks the decoded length. Every
 * refusal passes through one lambda that drops the reader and fills the words from
 * audioRefusalWords, so the words always match the refusal. audioKindOf names the kind from the
 * container libavformat reported, using the extension only to tell M4A from MP4.
 */
#include "AudioLimits.h"

namespace kestrune
{

// Both bounds are inclusive: 32 channels and 384000 Hz pass, while 33 channels or 7999 Hz fail,
// and so do zero or negative channels.
bool headerWithinLimits (int channels, double sampleRate)
{
    return channels >= 1 && channels <= audioLimits::maxChannels
        && sampleRate >= audioLimits::minSampleRate && sampleRate <= audioLimits::maxSampleRate;
}

// The figure is read only for tooManyChannels and sampleRate, and is truncated to an integer; kHz
// comes from integer division, so 8000 and 384000 are said as "8 to 384 kHz".
juce::String audioRefusalWords (AudioRefusal refusal, double figure)
{
    switch (refusal)
    {
        case AudioRefusal::none:
            return {};
        case AudioRefusal::notAudio:
            return "Please choose an audio file (" + audioKindsRead() + ") from Files or your export folder.";
        case AudioRefusal::damaged:
            return juce::String (juce::CharPointer_UTF8 ("This file looks cut short or damaged: its audio can\xe2\x80\x99t be read. "
                                                         "Export it again, or choose another file."));
        case AudioRefusal::noAudio:
            return "This file holds no audio. Choose another file.";
        case AudioRefusal::tooLarge:
            return "Choose an audio file smaller than 100 MiB.";
        case AudioRefusal::tooLong:
            return "Choose a track no longer than 20 minutes.";
        case AudioRefusal::tooManyChannels:
            return "This file has " + juce::String ((juce::int64) figure) + " channels; choose an audio file of up to "
                 + juce::String (audioLimits::maxChannels) + " channels.";
        case AudioRefusal::sampleRate:
            return juce::String (juce::CharPointer_UTF8 ("This file\xe2\x80\x99s sample rate is ")) + juce::String ((juce::int64) figure)
                 + " Hz; choose an audio file of " + juce::String (audioLimits::minSampleRate / 1000) + " to "
                 + juce::String (audioLimits::maxSampleRate / 1000) + " kHz.";
    }
    // Reached only for a value outside the enumerators, which gets no words, as none does.
    return {};
}

// Size and length refusals answer 413, files of a kind read that yield no audio answer 422, and
// kind, channel and rate refusals answer 415, as does any other value.
int AudioFileCheck::httpStatus() const
{
    switch (refusal)
    {
        case AudioRefusal::none:            return 200;
        case AudioRefusal::tooLarge:
        case AudioRefusal::tooLong:         return 413;
        case AudioRefusal::damaged:
        case AudioRefusal::noAudio:         return 422;
        case AudioRefusal::notAudio:
        case AudioRefusal::tooManyChannels:
        case AudioRefusal::sampleRate:      return 415;
    }
    return 415;
}

// Example: container "ogg" with codec "opus" gives "OPUS"; "mov,mp4,m4a,3gp,3g2,mj2" gives "MP4"
// with extension "MP4" (the case is ignored) and "M4A" with "m4a" or an empty one; any unlisted
// container name comes back upper-cased.
juce::String audioKindOf (const AudioFileReader& reader, const juce::String& extension)
{
    const auto& c = reader.containerName;
    if (c == "wav")   return "WAV";
    if (c == "aiff")  return "AIFF";
    if (c == "flac")  return "FLAC";
    if (c == "mp3")   return "MP3";
    if (c == "aac")   return "AAC";
    if (c == "caf")   return "CAF";
    if (c == "matroska,webm") return "WEBM";
    // One container for both: the name may tell them apart, never make it another kind.
    if (c.startsWith ("mov,mp4"))
        return extension.equalsIgnoreCase ("mp4") ? "MP4" : "M4A";
    if (c == "ogg")
        return reader.codecName == "opus" ? "OPUS" : "OGG";
    return c.toUpperCase();
}

// An empty wrap means the file's stream goes to openAudioFile as it is.
AudioFileCheck checkAudioFile (const juce::File& file, const juce::String& extension)
{
    return checkAudioFile (file, extension, {});
}

AudioFileCheck checkAudioFile (const juce::File& file, const juce::String& extension,
                               const std::function<std::unique_ptr<juce::InputStream> (std::unique_ptr<juce::InputStream>)>& wrap)
{
    AudioFileCheck check;
    // The check is moved out on each call, which is safe only because every call's result is
    // returned at once.
    auto refuse = [&check] (AudioRefusal refusal, const juce::String& reason, double figure = 0)
    {
        check.reader.reset();
        check.refusal = refusal;
        check.words = audioRefusalWords (refusal, figure);
        check.reason = reason;
        return std::move (check);
    };

    // Its own bytes, before any of them is read.
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return refuse (AudioRefusal::notAudio, "no file at " + file.getFullPathName());
    // The size is settled before a byte is read: exactly 104857600 bytes passes, one more is
    // tooLarge, and 0 or less (an unknown size included) is notAudio.
    check.bytes = file.getSize();
    if (check.bytes <= 0)
        return refuse (AudioRefusal::notAudio, "the file is empty");
    if (check.bytes > audioLimits::maxBytes)
        return refuse (AudioRefusal::tooLarge, juce::String (check.bytes) + " bytes, over " + juce::String (audioLimits::maxBytes));

    auto stream = file.createInputStream();
    // The wrap is applied only to a stream that exists; a null stream goes on unwrapped, and
    // openAudioFile reports it as unreadable.
    auto opened = openAudioFile (wrap != nullptr && stream != nullptr ? wrap (std::move (stream)) : std::move (stream));
    // Made before the switch so that a damaged file's reason shows its header; both figures stay 0
    // when no audio stream was found.
    const auto header = " (header: " + juce::String (opened.channels) + " channels, " + juce::String (opened.sampleRate) + " Hz)";
    switch (opened.fault)
    {
        case AudioFileOpening::none:
            break;
        case AudioFileOpening::unreadable:
            return refuse (AudioRefusal::notAudio, "the file could not be opened for reading");
        case AudioFileOpening::unknownKind:
            return refuse (AudioRefusal::notAudio, "its content is none of " + audioKindsRead() + " (or its audio is of a codec not read)");
        case AudioFileOpening::damaged:
            return refuse (AudioRefusal::damaged, "its content is of a kind read, but its container or decoder would not open" + header);
        case AudioFileOpening::noAudioStream:
            return refuse (AudioRefusal::noAudio, "its container holds no audio stream");
        case AudioFileOpening::outsideLimits:
            // Channels are tested first, so a file with both its channels and its rate out of
            // range is refused as tooManyChannels.
            if (opened.channels < 1 || opened.channels > audioLimits::maxChannels)
                return refuse (AudioRefusal::tooManyChannels,
                               juce::String (opened.channels) + " channels, outside 1.." + juce::String (audioLimits::maxChannels),
                               opened.channels);
            return refuse (AudioRefusal::sampleRate,
                           "sample rate " + juce::String (opened.sampleRate) + " Hz, outside " + juce::String (audioLimits::minSampleRate)
                               + ".." + juce::String (audioLimits::maxSampleRate) + " Hz",
                           opened.sampleRate);
    }

    auto& reader = *opened.reader;
    check.kind = audioKindOf (reader, extension);
    const auto what = check.kind + " (" + reader.codecName + "), " + juce::String (reader.numChannels) + " channels, "
                    + juce::String (reader.sampleRate) + " Hz";
    // The length is the count of decoded samples, so a file with a sound header that decodes
    // nothing is noAudio.
    if (reader.lengthInSamples <= 0)
        return refuse (AudioRefusal::noAudio, what + ": no samples decoded");

    // Counting stops a little past the limit (longestCountedSeconds): a file
    // that reaches it is too long, whatever length its header declares.
    const auto seconds = (double) reader.lengthInSamples / reader.sampleRate;
    // The margin keeps a track of exactly the limit from being refused through rounding: 57600000
    // samples at 48000 Hz is 1200.0 s, which is taken.
    if (seconds > audioLimits::maxSeconds + 1.0e-9)
        return refuse (AudioRefusal::tooLong, what + ": holds " + juce::String (seconds, 2)
                                                  + (seconds >= longestCountedSeconds ? " s or more" : " s") + " (header: "
                                                  + juce::String ((double) reader.declaredLengthInSamples / reader.sampleRate, 2) + " s)");

    // A taken check keeps the reader and a log reason, and its words stay empty.
    check.reason = what + ", " + juce::String (seconds, 2) + " s";
    check.reader = std::move (opened.reader);
    return check;
}

} // namespace kestrune
