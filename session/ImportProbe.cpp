#include "ImportProbe.h"

#include "../shared/DiagnosticLog.h"
#include "../shared/AudioFileReader.h"
#include "../shared/AudioLimits.h"

#include <cmath>

namespace kestrune::master
{

const juce::String messageMasteringFailed   { "Mastering failed. Please try again." };
const juce::String messageNoConnection      { "Mastering failed. Check your connection." };
const juce::String messageCheckoutFailed    { "Could not start checkout. Please try again." };
const juce::String messageVerifyFailed      { "Could not verify payment." };
const juce::String messageInvalidCode       { "Invalid discount code." };
const juce::String messageFreeCodeFailed    { "Could not apply free discount code." };
const juce::String messageWavFailed         { "Could not prepare the WAV. Please try again." };
const juce::String messageServiceUnreachable { juce::CharPointer_UTF8 ("The mastering service can\xe2\x80\x99t be reached right now. Your master stays paid for: try again in a moment.") };
const juce::String messageNotWav            { "The downloaded file is not a WAV. Please try again." };
const juce::String messageCheckoutCancelled { "Checkout cancelled. Your master is still here." };
// The same words as the service's: one list of kinds, one set of limits.
const juce::String messageNotAudio          { kestrune::audioRefusalWords (kestrune::AudioRefusal::notAudio) };
const juce::String messageTooLarge          { kestrune::audioRefusalWords (kestrune::AudioRefusal::tooLarge) };
const juce::String messageTooLong           { kestrune::audioRefusalWords (kestrune::AudioRefusal::tooLong) };
const juce::String messageSiteUnreachable   { juce::CharPointer_UTF8 ("The payment site can\xe2\x80\x99t be reached right now. If you paid, your payment will still be found: Kestrune Master keeps checking.") };
const juce::String messageKeepPaid          { juce::CharPointer_UTF8 ("Download your master first. It\xe2\x80\x99s paid for, and a new master would replace it.") };

const juce::StringArray styleNames { "Balanced", "Warm", "Punchy", "Club", "Open" };
const juce::StringArray presetNames { "STREAM", "WARM", "LOUD", "CLUB", "FESTIVAL" };
// Every kind that the program reads, and no other.
const juce::StringArray acceptedExtensions { kestrune::audioFileExtensions() };

juce::String extensionOfName (const juce::String& nameOrPath)
{
    const auto leaf = nameOrPath.substring (nameOrPath.lastIndexOfChar ('/') + 1);
    const int dot = leaf.lastIndexOfChar ('.');
    return dot < 0 ? juce::String() : leaf.substring (dot + 1).toLowerCase();
}

bool isAcceptedAudioFile (const juce::String& extension)
{
    auto e = extension;
    while (e.startsWithChar ('.'))
        e = e.substring (1);

    return acceptedExtensions.contains (e.toLowerCase());   // exact comparison
}

juce::String mimeTypeForExtension (const juce::String& ext)
{
    if (ext == "wav" || ext == "wave") return "audio/wav";
    if (ext == "aif" || ext == "aiff") return "audio/aiff";
    if (ext == "flac")                 return "audio/flac";
    if (ext == "mp3")                  return "audio/mpeg";
    if (ext == "m4a")                  return "audio/mp4";
    if (ext == "aac")                  return "audio/aac";
    if (ext == "mp4")                  return "audio/mp4";
    if (ext == "ogg" || ext == "oga")  return "audio/ogg";
    if (ext == "opus")                 return "audio/ogg";
    if (ext == "webm")                 return "audio/webm";
    if (ext == "caf")                  return "audio/x-caf";
    return "application/octet-stream";
}

juce::String mimeTypeForAudio (const juce::File& file)
{
    return mimeTypeForExtension (extensionOfName (file.getFullPathName()));
}

juce::String formatNameFor (const juce::String& extension)
{
    const auto e = extension.toLowerCase();
    if (e == "wav" || e == "wave") return "WAV";
    if (e == "aif" || e == "aiff") return "AIFF";
    if (e == "oga")                return "OGG";
    return extension.toUpperCase();
}

namespace
{
// What the header says, when the file holds noticeably less: a tenth of a
// second of difference is more than any reader's rounding. Else 0, also for
// a file whose counting stopped at its limit: that one is too long, not short.
double declaredSecondsIfCutShort (const juce::AudioFormatReader& reader, juce::int64 held)
{
    if ((double) held / reader.sampleRate >= kestrune::longestCountedSeconds)
        return 0.0;
    const auto declared = kestrune::declaredLengthOf (reader);
    return declared - held >= (juce::int64) (reader.sampleRate / 10) ? (double) declared / reader.sampleRate : 0.0;
}

std::unique_ptr<juce::AudioFormatReader> readerFor (juce::AudioFormatManager& formats, const juce::File& file)
{
    // Opened by content, not by the extension on disk: a .wave or .oga file is an
    // ordinary WAV or Ogg file, and a file's name may be wrong.
    if (auto stream = file.createInputStream())
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (std::unique_ptr<juce::InputStream> (std::move (stream))));
    return {};
}
} // namespace

std::optional<HeldAudio> measureHeldAudio (juce::AudioFormatManager& formats, const juce::File& file)
{
    const auto reader = readerFor (formats, file);
    if (reader == nullptr || reader->sampleRate <= 0)
        return std::nullopt;

    // The reader's length is what it decoded, not what the header claims.
    const auto held = reader->lengthInSamples;
    if (held <= 0)
        return std::nullopt;

    return HeldAudio { (double) held / reader->sampleRate, declaredSecondsIfCutShort (*reader, held) };
}

ApiResult<TrackInfo> probeAudioFile (juce::AudioFormatManager&,
                                     const juce::File& file,
                                     const juce::String& name,
                                     int peakCount,
                                     const CancelToken& cancelToken)
{
    using Result = ApiResult<TrackInfo>;

    const auto displayName = name.isNotEmpty() ? name : file.getFileName();
    const auto ext = extensionOfName ("/" + displayName);

    if (! isAcceptedAudioFile (ext))
    {
        logLine ("import probe: refused " + displayName + ": its name ends in no kind read");
        return Result::failure (messageNotAudio);
    }

    // The file as itself, against the limits the service keeps too (its
    // reader is the program's own, whatever formats the session registers:
    // the words and the checks are the service's).
    auto check = kestrune::checkAudioFile (file, ext);
    if (! check.taken())
    {
        logLine ("import probe: refused " + displayName + ": " + check.reason);
        return Result::failure (check.words);
    }

    const auto& reader = check.reader;
    const juce::int64 total = reader->lengthInSamples;

    TrackInfo info;
    info.file = file;
    info.name = displayName;
    // What the content is, whatever the name says.
    info.mime = mimeTypeForExtension (check.kind.toLowerCase());
    info.format = check.kind;
    info.duration = (double) total / reader->sampleRate;
    info.sampleRate = reader->sampleRate;
    info.channels = (int) reader->numChannels;
    info.bitDepth = (int) reader->bitsPerSample;
    info.bytes = check.bytes;

    // A file cut short is taken as what it holds, and said to be short.
    if (const auto declared = declaredSecondsIfCutShort (*reader, total); declared > 0)
    {
        info.declaredDuration = declared;
        logLine ("import probe: " + displayName + " holds " + juce::String (info.duration, 2) + " s of audio, its header says "
                 + juce::String (info.declaredDuration, 2) + " s; taking what is there");
    }

    const int slots = juce::jmax (1, peakCount);
    std::vector<float> peaks ((size_t) slots, 0.0f);
    const int numChannels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer (numChannels, probeBlockSamples);

    for (juce::int64 pos = 0; pos < total; pos += probeBlockSamples)
    {
        if (isCancelled (cancelToken))
            return Result::cancel();

        const int n = (int) juce::jmin ((juce::int64) probeBlockSamples, total - pos);

        if (! reader->read (&buffer, 0, n, pos, true, true))
        {
            // Decoding that stops short of what was counted: not silence.
            logLine ("import probe: refused " + displayName + ": decoding stopped at " + juce::String ((double) pos / reader->sampleRate, 2)
                     + " s of " + juce::String (info.duration, 2) + " s");
            return Result::failure (kestrune::audioRefusalWords (kestrune::AudioRefusal::damaged));
        }

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float* data = buffer.getReadPointer (ch);

            // Samples of one slot are contiguous: walk slot by slot to keep the
            // inner loop free of 64-bit divisions.
            int i = 0;
            while (i < n)
            {
                const juce::int64 absolute = pos + i;
                const auto slot = (int) juce::jlimit ((juce::int64) 0, (juce::int64) slots - 1, absolute * slots / total);
                // first absolute sample of the next slot: ceil ((slot + 1) * total / slots)
                const juce::int64 nextStart = ((juce::int64) (slot + 1) * total + slots - 1) / slots;
                const int end = (int) juce::jmin ((juce::int64) n, juce::jmax (nextStart - pos, (juce::int64) i + 1));

                // The vector range search: a scalar max over abs() does not
                // vectorise, and it was the probe's largest cost after reading.
                const auto range = juce::FloatVectorOperations::findMinAndMax (data + i, end - i);
                peaks[(size_t) slot] = juce::jmax (peaks[(size_t) slot], -range.getStart(), range.getEnd());
                i = end;
            }
        }
    }

    for (auto p : peaks)
        info.peaks.add (juce::jlimit (0.0f, 1.0f, p));

    logLine ("import probe ok " + displayName + " " + info.format + " " + juce::String (info.duration, 2)
             + " s " + juce::String (info.sampleRate) + " Hz ch=" + juce::String (info.channels));

    return Result::success (std::move (info));
}

} // namespace kestrune::master
