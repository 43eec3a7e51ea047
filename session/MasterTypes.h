#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>

namespace kestrune::master
{

/** The mastering choices the user made on the page. */
struct MasterSettings
{
    juce::String style { "Balanced" };
    int target = -14;   // LUFS: -14, -13, -11 or -9
    int width = 50;     // 0..100
    int low = 50;       // 0..100
    int clarity = 50;   // 0..100

    bool operator== (const MasterSettings& o) const
    {
        return style == o.style && target == o.target && width == o.width && low == o.low && clarity == o.clarity;
    }
    bool operator!= (const MasterSettings& o) const { return ! (*this == o); }
};

/** What the import probe learned about a track. */
struct TrackInfo
{
    juce::File file;            // the file that is uploaded
    juce::String name;          // display name
    juce::String mime;
    juce::String format;        // "WAV", "AIFF", "OGG", else the upper-cased extension
    double duration = 0;        // seconds
    double sampleRate = 0;
    int channels = 0;
    int bitDepth = 0;
    juce::int64 bytes = 0;
    juce::Array<float> peaks;   // level overview, values in 0..1
    // What the file's header announces, in seconds, when the file holds
    // noticeably less audio than that (a file cut short); else 0.
    double declaredDuration = 0;
};

/** What tells one master from another on the page: its style, its loudness
    target and when it was made. Kept with every paid master, so that two
    "Download master" buttons never look the same. */
struct MasterLabel
{
    juce::String style;
    int target = 0;             // LUFS; 0 when not known (a book from an older version)
    juce::String madeAt;        // ISO 8601; empty when not known
};

/** The session's current master. */
struct MasterResult
{
    MasterSettings settings;
    bool present = false;
    juce::String objectKey;
    juce::String expiresAt;
    juce::String madeAt;        // when the service answered with it, ISO 8601
    bool goneFromService = false;   // saved, then let go by the service: no download again
    double lufsBefore = std::numeric_limits<double>::quiet_NaN();
    double lufsAfter = std::numeric_limits<double>::quiet_NaN();
    juce::File previewFile;
    double previewStart = 0;
    double previewDuration = 0;
    juce::var analysisBefore;
    juce::var analysisAfter;
};

struct PaymentInfo
{
    juce::String code;
    juce::String codeLabel;
    juce::String checkoutUrl;
    juce::String checkoutSessionId;
    juce::String freeOrderId;
    juce::String email;
    bool free = false;
    bool inBrowser = false;
    bool verifying = false;
    int priceCents = 900;
};

struct DeliveryInfo
{
    juce::File savedFile;
    juce::int64 bytes = 0;
};

/** A checkout session this program opened, kept until it is known paid or
    no longer payable: a payment page can be paid long after the program
    stopped showing it (in the browser, after a new master or a restart). */
struct OpenCheckout
{
    juce::String sessionId;
    juce::String objectKey;     // the master it pays for
    juce::String trackName;
    juce::String expiresAt;     // the master's expiry at the service
    // Only while the program runs: the last check got no plain answer.
    bool unreachable = false;
    MasterLabel label;
};

/** A master paid for and not saved yet: the session's own while it is paid,
    or one kept apart (paid on an earlier master's page, or left unsaved when
    the program last ended), offered for download until the service lets it go. */
struct PaidMaster
{
    juce::String objectKey;
    juce::String checkoutSessionId;
    juce::String freeOrderId;
    juce::String trackName;
    juce::String expiresAt;
    juce::String email;
    MasterLabel label;
    // The service no longer has it (it said so, or its expiry passed): the
    // page says so; nothing is left to save or to keep on disk.
    bool gone = false;
    // Only while the program runs: it was the session's own master, on
    // screen, when the service was found no longer to have it.
    bool ownWhenGone = false;
    // Only while the program runs: a kept master's own download.
    juce::File savedFile;       // set once saved; from then on it is not kept on disk
    juce::int64 bytes = 0;
    bool downloading = false;
    // The service is being asked for it before its save dialog opens.
    bool checking = false;
    double progress = 0;
    juce::String error;
};

/** Settings from the page's object, normalised to what the service accepts. */
MasterSettings settingsFromVar (const juce::var& v);
juce::var settingsToVar (const MasterSettings& s);

/** One 0..100 slider value from the page; a missing or zero value reads as 50. */
int settingValue (const juce::var& v);

} // namespace kestrune::master
