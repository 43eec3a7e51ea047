/*
 * Holds the blocking requests of the mastering service client and the free helpers they use for
 * addresses, JSON and answers. Each request calls the transport, counts the answer for the calling
 * thread with noteServiceAnswer, then turns the raw answer into an ApiResult through a parser that
 * can also be tested on its own. Answers are checked in a fixed order: cancelled first, then no
 * connection (status 0), then a non-2xx status, then the body's content. downloadWav writes to a
 * hidden temporary file beside the target and moves it into place only once it passes the WAV
 * check.
 */
#include "MasterApi.h"

#include <cstdio>

#include "HttpTransport.h"
#include "ImportProbe.h"

#include <cmath>
#include <limits>

#ifndef KESTRUNE_DEFAULT_SERVICE_BASE
 // Used when the build defines no service base; the site base falls back to this same value, so by
 // default the site and the service share an origin.
 #define KESTRUNE_DEFAULT_SERVICE_BASE "http://127.0.0.1:8765"
#endif

#ifndef KESTRUNE_DEFAULT_SITE_BASE
 #define KESTRUNE_DEFAULT_SITE_BASE KESTRUNE_DEFAULT_SERVICE_BASE
#endif

namespace kestrune::master
{
namespace
{
// Any 2xx status counts as success; 0, -1 and every other status do not.
bool isSuccessStatus (int status) noexcept { return status >= 200 && status <= 299; }
} // namespace

juce::String builtInServiceBase() { return KESTRUNE_DEFAULT_SERVICE_BASE; }
juce::String builtInSiteBase() { return KESTRUNE_DEFAULT_SITE_BASE; }

namespace
{
/** Scheme, host and port of a base address, as one lower-case text. */
juce::String originOf (const juce::String& base)
{
    // The scheme keeps its "://", so "HTTP" and "https" never compare equal; a base without "://"
    // gives an empty rest and yields the whole base in lower case.
    const auto scheme = base.upToFirstOccurrenceOf ("://", true, false);
    const auto rest = base.fromFirstOccurrenceOf ("://", false, false);
    // Everything from the first "/" after the host is dropped, so two bases that differ only in
    // path still share an origin.
    return (scheme + rest.upToFirstOccurrenceOf ("/", false, false)).toLowerCase();
}
} // namespace

// siteIsTheService reads apiBase and siteBase, which are declared before it and so are already
// normalised when it is initialised.
MasterApi::MasterApi (Transport& t, const juce::String& api, const juce::String& site)
    : transport (t), apiBase (normaliseBaseUrl (api)), siteBase (normaliseBaseUrl (site)),
      siteIsTheService (originOf (apiBase) == originOf (siteBase))
{
}

//==============================================================================
juce::String normaliseBaseUrl (const juce::String& base)
{
    auto text = base;
    // Strips every trailing slash, not just one; a base made only of slashes becomes "".
    while (text.endsWithChar ('/'))
        text = text.dropLastCharacters (1);
    return text;
}

juce::String resolveUrl (const juce::String& address, const juce::String& base)
{
    // An empty address stays empty instead of turning into the bare base.
    if (address.isEmpty())
        return {};

    if (address.startsWithIgnoreCase ("http://") || address.startsWithIgnoreCase ("https://"))
        return address;

    // Exactly one "/" joins them: a base ending in "/" with "p.mp3", or with "/p.mp3", gives base
    // + "/p.mp3" either way.
    return normaliseBaseUrl (base) + (address.startsWithChar ('/') ? address : "/" + address);
}

juce::String withDownloadFlag (const juce::String& address, const juce::String& serviceBase)
{
    const auto resolved = resolveUrl (address, serviceBase);

    juce::String path;
    // Without "://" the path stays empty, so the address is returned resolved but without the
    // flag.
    const auto schemeEnd = resolved.indexOf ("://");
    if (schemeEnd >= 0)
    {
        const auto afterScheme = resolved.substring (schemeEnd + 3);
        const auto slash = afterScheme.indexOfChar ('/');
        if (slash >= 0)
            path = afterScheme.substring (slash).upToFirstOccurrenceOf ("?", false, false);
    }

    // Length 10 or more means at least one character after "/masters/". "/masters/abc" qualifies,
    // while "/masters/abc/meta" and "/masters/" do not.
    const bool oneMaster = path.startsWith ("/masters/") && path.length() >= 10
                           && ! path.substring (9).containsChar ('/');

    if (! oneMaster)
        return resolved;

    // Keeps any existing query: "?x=1" becomes "?x=1&download=1", and no query becomes
    // "?download=1".
    return resolved + (resolved.containsChar ('?') ? "&" : "?") + "download=1";
}

bool isWavFile (const juce::File& file)
{
    juce::FileInputStream in (file);

    // 44 bytes is the size of the smallest plain WAV header; shorter files fail before anything is
    // read.
    if (! in.openedOk() || in.getTotalLength() < 44)
        return false;

    char header[12] = {};
    if (in.read (header, 12) != 12)
        return false;

    // Only the RIFF and WAVE tags are checked; bytes 4 to 7 (the chunk size) are ignored.
    return std::memcmp (header, "RIFF", 4) == 0 && std::memcmp (header + 8, "WAVE", 4) == 0;
}

juce::String stylePresetFor (const MasterSettings& settings)
{
    // The match is case-sensitive, so a style that differs only in case falls back to index 0.
    auto index = styleNames.indexOf (settings.style, false);
    if (index < 0)
        index = 0;

    // If presetNames is shorter than styleNames, JUCE's StringArray gives an empty string here
    // rather than failing.
    return presetNames[index];
}

juce::StringPairArray masterFormFields (const MasterSettings& settings, const juce::String& trackTitle)
{
    // Keys are case-insensitive; set() keeps insertion order, and that order is the order on the
    // wire.
    juce::StringPairArray fields (true);
    fields.set ("stylePreset", stylePresetFor (settings));
    fields.set ("targetLufs", juce::String (settings.target));
    fields.set ("stereoEnhance", juce::String (settings.width));
    fields.set ("lowEndControl", juce::String (settings.low));
    fields.set ("clarityPresence", juce::String (settings.clarity));
    fields.set ("trackTitle", trackTitle);
    return fields;
}

juce::var parseJsonBody (const juce::String& text)
{
    // Empty or malformed text gives a void var, which every json helper below treats as "no
    // object".
    if (text.isEmpty())
        return {};

    juce::var parsed;
    if (juce::JSON::parse (text, parsed).failed())
        return {};

    return parsed;
}

juce::String jsonString (const juce::var& value, const juce::Identifier& key)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (key))
        return {};

    const auto& member = object->getProperty (key);
    // Members that are not strings, numbers included, give "", and strings are trimmed.
    return member.isString() ? member.toString().trim() : juce::String();
}

double jsonNumber (const juce::var& value, const juce::Identifier& key)
{
    auto* object = value.getDynamicObject();
    if (object != nullptr && object->hasProperty (key))
    {
        const auto& member = object->getProperty (key);
        // Booleans and numeric strings are not accepted; any missing or non-numeric member gives
        // NaN, never 0.
        if (member.isInt() || member.isInt64() || member.isDouble())
            return static_cast<double> (member);
    }

    return std::numeric_limits<double>::quiet_NaN();
}

juce::String jsonError (const juce::var& value, const juce::String& fallback)
{
    const auto text = jsonString (value, "error");
    return text.isNotEmpty() ? text : fallback;
}

juce::var makeObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> members)
{
    // The returned var takes a reference to the new object and owns it from then on.
    auto* object = new juce::DynamicObject();
    for (const auto& member : members)
        object->setProperty (member.first, member.second);
    return juce::var (object);
}

juce::String shortSessionId (const juce::String& sessionId)
{
    constexpr int shown = 12;
    // A 20-character id shows as its first 12 characters followed by "..."; ids of 12 characters
    // or fewer are shown whole.
    return sessionId.length() <= shown ? sessionId : sessionId.substring (0, shown) + "...";
}

//==============================================================================
ApiResult<MasterUpload> parseMasterResponse (const HttpResponse& answer, const juce::String& serviceBase)
{
    using Result = ApiResult<MasterUpload>;

    if (answer.cancelled)
        return Result::cancel();

    // Status 0 means the transport got no answer at all, so no body is worth reading.
    if (answer.status == 0)
        return Result::failure (messageNoConnection, 0);

    const auto body = parseJsonBody (answer.body);

    // The service's own "error" text is preferred; without one the generic mastering message is
    // used.
    if (! isSuccessStatus (answer.status))
        return Result::failure (jsonError (body, messageMasteringFailed), answer.status);

    if (body.getDynamicObject() == nullptr)
        return Result::failure (messageMasteringFailed, answer.status);

    // Both camelCase and snake_case spellings of each key are accepted, camelCase first.
    auto preview = jsonString (body, "previewAfterMp3Url");
    if (preview.isEmpty())
        preview = jsonString (body, "previewAfterMp3");

    auto key = jsonString (body, "objectKey");
    if (key.isEmpty())
        key = jsonString (body, "object_key");

    // Without a key the master can be neither paid for nor downloaded, so an
    // answer that lacks one is as useless as one without a preview.
    if (preview.isEmpty() || key.isEmpty())
        return Result::failure (messageMasteringFailed, answer.status);

    MasterUpload upload;
    // A relative preview path from the service is joined to the service base.
    upload.previewUrl = resolveUrl (preview, serviceBase);
    upload.objectKey = key;
    upload.expiresAt = jsonString (body, "expiresAt");
    if (upload.expiresAt.isEmpty())
        upload.expiresAt = jsonString (body, "expires_at");

    upload.analysisBefore = body.getProperty ("analysisBefore", {});
    upload.analysisAfter = body.getProperty ("analysisAfter", {});
    // NaN stays when an analysis is missing or has no numeric "lufs".
    upload.lufsBefore = jsonNumber (upload.analysisBefore, "lufs");
    upload.lufsAfter = jsonNumber (upload.analysisAfter, "lufs");

    return Result::success (std::move (upload));
}

ApiResult<DownloadLink> parseDownloadResponse (const HttpResponse& answer)
{
    using Result = ApiResult<DownloadLink>;

    if (answer.cancelled)
        return Result::cancel();

    const auto body = parseJsonBody (answer.body);

    // Only an explicit false, or a numeric zero, in "success" marks a refusal; a string such as
    // "false" does not.
    bool refused = false;
    if (auto* object = body.getDynamicObject(); object != nullptr && object->hasProperty ("success"))
    {
        const auto& success = object->getProperty ("success");
        refused = (success.isBool() && ! static_cast<bool> (success))
                  || ((success.isInt() || success.isInt64() || success.isDouble()) && static_cast<double> (success) == 0.0);
    }

    // Only the service's own JSON word lets a kept master go; a bare 404
    // may come from anything in between.
    if (refused && static_cast<bool> (body.getProperty ("gone", false)))
        return Result::refusal (jsonError (body, messageWavFailed), answer.status);

    // A 2xx answer whose JSON says success is false still fails.
    if (! isSuccessStatus (answer.status) || refused)
        return Result::failure (jsonError (body, messageWavFailed), answer.status);

    // The playback address is kept as sent; downloadWav resolves it against the service base
    // later.
    DownloadLink link { jsonString (body, "playbackUrl"), jsonString (body, "expiresAt") };

    if (link.playbackUrl.isEmpty())
        return Result::failure (messageWavFailed, answer.status);

    return Result::success (std::move (link));
}

//==============================================================================
namespace
{
// thread_local, so each worker job sees only its own count and can compare it before and after its
// work.
thread_local juce::uint64 serviceAnswers = 0;

/** Counts an answer of the mastering service. A gateway's "bad gateway",
    "unavailable" or "timed out" is what stands in front of a service it
    cannot reach, not the service's answer. */
void noteServiceAnswer (const HttpResponse& answer)
{
    // Cancelled attempts, status 0, the local error -1 and gateway errors 502, 503 and 504 are not
    // counted.
    if (! answer.cancelled && answer.status > 0 && answer.status != 502 && answer.status != 503 && answer.status != 504)
        ++serviceAnswers;
}
} // namespace

juce::uint64 MasterApi::serviceAnswersOnThisThread() noexcept
{
    return serviceAnswers;
}

void MasterApi::noteSiteAnswer (const HttpResponse& answer) const
{
    // The site's answers prove the service reachable only when both share scheme, host and port.
    if (siteIsTheService)
        noteServiceAnswer (answer);
}

ApiResult<MasterUpload> MasterApi::uploadMaster (const juce::File& track, const juce::String& mimeType,
                                                 const juce::String& trackTitle, const MasterSettings& settings,
                                                 ProgressFn progress, CancelToken cancel) const
{
    const auto answer = transport.postMultipart (apiBase + "/master", masterFormFields (settings, trackTitle),
                                                 "file", track, mimeType, std::move (progress), std::move (cancel));
    // The answer is counted before parsing, so even an error answer from the service shows it was
    // reached.
    noteServiceAnswer (answer);
    return parseMasterResponse (answer, apiBase);
}

ApiResult<juce::File> MasterApi::downloadPreview (const juce::String& previewUrl, const juce::File& target,
                                                  CancelToken cancel) const
{
    using Result = ApiResult<juce::File>;

    // No progress callback is passed, so preview downloads report no progress.
    const auto answer = transport.download (previewUrl, target, {}, std::move (cancel));
    noteServiceAnswer (answer);

    if (answer.cancelled)
        return Result::cancel();

    if (answer.status == 0)
        return Result::failure (messageNoConnection, 0);

    // A 2xx answer with no bytes written counts as a failure.
    if (isSuccessStatus (answer.status) && answer.bytes > 0)
        return Result::success (target);

    return Result::failure (messageMasteringFailed, answer.status);
}

ApiResult<DownloadLink> MasterApi::requestDownload (const juce::String& objectKey, const juce::String& trackTitle,
                                                    const juce::String& checkoutSessionId,
                                                    const juce::String& freeOrderId, CancelToken cancel) const
{
    using Result = ApiResult<DownloadLink>;

    // Missing arguments fail at once with status 0, and no request is made.
    if (objectKey.isEmpty() || (checkoutSessionId.isEmpty() && freeOrderId.isEmpty()))
        return Result::failure (messageWavFailed, 0);

    // A free order wins over a paid one.
    const auto body = freeOrderId.isNotEmpty()
                          ? makeObject ({ { "objectKey", objectKey }, { "trackTitle", trackTitle }, { "freeOrderId", freeOrderId } })
                          : makeObject ({ { "objectKey", objectKey }, { "trackTitle", trackTitle }, { "stripeSessionId", checkoutSessionId } });

    const auto answer = transport.postJson (apiBase + "/master/download", body, std::move (cancel));
    noteServiceAnswer (answer);

    // No answer here is reported as the service being unreachable rather than as a lost
    // connection; a cancelled call goes on to the parser, which returns a cancel.
    if (answer.status == 0 && ! answer.cancelled)
        return Result::failure (messageServiceUnreachable, 0);

    return parseDownloadResponse (answer);
}

ApiResult<juce::int64> MasterApi::downloadWav (const juce::String& playbackUrl, const juce::File& target,
                                               ProgressFn progress, CancelToken cancel) const
{
    using Result = ApiResult<juce::int64>;

    // The hidden sibling sits in the target's directory, so the rename below stays within one file
    // system.
    const auto temporary = target.getSiblingFile ("." + target.getFileName() + ".download");
    const auto answer = transport.download (withDownloadFlag (playbackUrl, apiBase), temporary,
                                            std::move (progress), std::move (cancel));
    noteServiceAnswer (answer);

    const auto discard = [&temporary] { temporary.deleteFile(); };
    const auto couldNotWrite = "Could not write " + target.getFullPathName();

    if (answer.cancelled)
    {
        discard();
        return Result::cancel();
    }

    // Status -1 carries the transport's own local error text in the body. The temporary path in it
    // is swapped for the target the person chose.
    if (answer.status == -1)
    {
        discard();
        // The person chose the target; the temporary file beside it is ours.
        return Result::failure (answer.body.isNotEmpty() ? answer.body.replace (temporary.getFullPathName(), target.getFullPathName())
                                                         : messageWavFailed,
                                0);
    }

    if (! isSuccessStatus (answer.status) || answer.bytes <= 0)
    {
        discard();
        // Status 0 is told apart from other failures so the message says the service did not
        // answer.
        return Result::failure (answer.status == 0 ? messageServiceUnreachable : messageWavFailed, answer.status);
    }

    // The content is checked before any earlier master at the target is touched.
    if (! isWavFile (temporary))
    {
        discard();
        return Result::failure (messageNotWav, 0);
    }

    // rename() replaces an earlier master in one step: the user never ends up
    // with neither the old file nor the new one.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        discard();
        return Result::failure (couldNotWrite, 0);
    }

    return Result::success (answer.bytes);
}

} // namespace kestrune::master
