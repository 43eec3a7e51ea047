#pragma once

#include <optional>

#include "ApiResult.h"
#include "Jobs.h"
#include "MasterTypes.h"
#include "shared/AudioLimits.h"
#include "shared/ChosenFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace kestrune::master
{

// User-facing messages of the flow.
extern const juce::String messageMasteringFailed;
extern const juce::String messageNoConnection;
extern const juce::String messageCheckoutFailed;
extern const juce::String messageVerifyFailed;
extern const juce::String messageInvalidCode;
extern const juce::String messageFreeCodeFailed;
extern const juce::String messageWavFailed;
extern const juce::String messageNotWav;
extern const juce::String messageCheckoutCancelled;
extern const juce::String messageNotAudio;
extern const juce::String messageTooLarge;
extern const juce::String messageTooLong;
/** Said when a payment cannot be checked because the payment site does not answer. */
extern const juce::String messageSiteUnreachable;
/** No answer from the mastering service when a paid master is to be downloaded. */
extern const juce::String messageServiceUnreachable;
/** Said whenever something would replace or drop a paid master that is not saved yet. */
extern const juce::String messageKeepPaid;

/** Tone names the page may send, and the service preset at the same index. */
extern const juce::StringArray styleNames;
extern const juce::StringArray presetNames;

/** Extensions accepted for import, lower case without dot. */
extern const juce::StringArray acceptedExtensions;

constexpr juce::int64 maxImportBytes = kestrune::audioLimits::maxBytes;   // 100 MiB
constexpr double maxTrackSeconds = kestrune::audioLimits::maxSeconds;    // 20 minutes
constexpr int trackPeakCount = 480;
constexpr int probeBlockSamples = 65536;

/** Checks, measures and draws the level overview of an audio file; runs on a worker thread. */
ApiResult<TrackInfo> probeAudioFile (juce::AudioFormatManager& formats,
                                     const juce::File& file,
                                     const juce::String& name,
                                     int peakCount,
                                     const CancelToken& cancelToken);

/** How much audio a file holds, in seconds, and what its header says when
    it holds noticeably less (a file cut short; else 0). */
struct HeldAudio
{
    double seconds = 0;
    double declaredSeconds = 0;
};

/** The lengths alone, without the probe's checks and level overview: empty
    when no registered format reads the file. Runs on a worker thread. */
std::optional<HeldAudio> measureHeldAudio (juce::AudioFormatManager& formats, const juce::File& file);

/** Extension of a name or path: lower case, without dot, "" when there is none. */
juce::String extensionOfName (const juce::String& nameOrPath);

bool isAcceptedAudioFile (const juce::String& extension);
juce::String mimeTypeForAudio (const juce::File& file);
juce::String mimeTypeForExtension (const juce::String& extension);
juce::String formatNameFor (const juce::String& extension);

} // namespace kestrune::master
