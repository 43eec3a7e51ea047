// The stand-in mastering service: masters uploaded tracks,
// serves the previews and the WAV masters behind signed addresses, delivers
// masters by (recorded) e-mail, and analyses uploaded mixes.

#include "ServiceRoutes.h"

#include "AudioEngine.h"
#include "Service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <regex>

#include <sys/stat.h>

namespace kestrune::service
{

namespace
{
// Upper bound on the bytes collected for any one text field; a field that would grow past it stops
// the reading and is reported with the too-many-fields words.
constexpr size_t kMaxFieldBytes = 64 * 1024;

// The program's words for a file over the size limit.
std::string tooLargeWords()
{
    // Uses the shared refusal words, so this 413 answer matches what the program itself says about
    // a file over the size limit.
    return audioRefusalWords (AudioRefusal::tooLarge).toStdString();
}

//==============================================================================
// Streams a multipart upload: text fields are collected (bounded), the part
// named "file" goes straight to a temporary file, and the reading stops as
// soon as the file passes the size limit.
struct Upload
{
    // Text parts keyed by part name; chunks are appended to the current name's value, so a
    // repeated name continues the same value rather than replacing it.
    std::map<std::string, std::string> fields;
    // Temporary ".part" file under the store's tmp folder; readUpload deletes it on each refusal
    // once it is named, and callers delete or move it afterwards.
    juce::File file;
    std::string fileName;
    // Counted as chunks arrive, including the chunk that crosses the limit, so when tooLarge is
    // set this can exceed kMaxUploadBytes by up to one chunk.
    std::int64_t fileBytes = 0;
    // Set at the first part named "file"; any later part with that name is handled as a text
    // field.
    bool hasFile = false;
    bool tooLarge = false;
    bool tooManyFields = false;
};

// Answers true when the upload was read; otherwise the answer is set.
bool readUpload (const Request& req, Response& res, const httplib::ContentReader& reader,
                 const Store& store, Upload& upload)
{
    // Only a multipart body is read; any other body is drained and refused with 400 before any
    // file is created.
    if (! req.is_multipart_form_data())
    {
        reader ([] (const char*, size_t) { return true; });   // drain, bounded by the payload limit
        sendError (res, 400, "Send the audio as multipart/form-data with a file part named \"file\".");
        return false;
    }

    // Early refusal on the declared length alone, before anything is written. A length up to
    // kMaxUploadBytes + kMultipartSlack gets through, and a header strtoll cannot parse reads as 0
    // and also gets through; the exact size check is the byte count in the data callback.
    if (req.has_header ("Content-Length")
        && std::strtoll (req.get_header_value ("Content-Length").c_str(), nullptr, 10) > kMaxUploadBytes + kMultipartSlack)
    {
        // The reader discards an oversize body without storing it.
        reader ([] (const char*, size_t) { return true; });
        sendError (res, 413, tooLargeWords());
        return false;
    }

    // The file gets a fresh Store::newKey name under tmp; nothing is written until the file part's
    // headers arrive.
    upload.file = store.folder ("tmp").getChildFile (Store::newKey ("upload-") + ".part");
    std::unique_ptr<juce::FileOutputStream> out;
    // Name of the part being read; the data callback uses it to route each chunk to the right
    // field.
    std::string current;
    bool currentIsFile = false;
    bool writeFailed = false;

    // The reader calls the first lambda at each part's headers and the second for each data chunk;
    // returning false from either stops the reading and makes reader answer false, which the flags
    // below then explain.
    const bool ok = reader (
        [&] (const httplib::MultipartFormData& part)
        {
            current = part.name;
            // Only the first "file" part goes to disk; a second one falls through to the field
            // branch and counts against the 32-name and 64 KiB caps.
            currentIsFile = part.name == "file" && ! upload.hasFile;
            if (currentIsFile)
            {
                upload.hasFile = true;
                upload.fileName = part.filename;
                // Opening the stream creates the temp file; if it cannot be opened, writeFailed
                // leads to a 500.
                out = std::make_unique<juce::FileOutputStream> (upload.file);
                if (! out->openedOk())
                {
                    writeFailed = true;
                    return false;
                }
            }
            else if (upload.fields.size() >= 32)
            {
                upload.tooManyFields = true;
                return false;
            }
            return true;
        },
        [&] (const char* data, size_t length)
        {
            if (currentIsFile)
            {
                // Counted before writing, so the chunk that crosses the limit is refused and never
                // written; the file on disk holds at most kMaxUploadBytes.
                upload.fileBytes += (std::int64_t) length;
                if (upload.fileBytes > kMaxUploadBytes)
                {
                    upload.tooLarge = true;
                    return false;
                }
                if (! out->write (data, length))
                {
                    writeFailed = true;
                    return false;
                }
                return true;
            }
            // operator[] creates the entry on the first chunk of a text part, so the field appears
            // in fields only once data for it arrives.
            auto& value = upload.fields[current];
            // Example: a value already at 60 KiB receiving an 8 KiB chunk would reach 68 KiB, over
            // the 64 KiB cap, so the reading stops.
            if (value.size() + length > kMaxFieldBytes)
            {
                upload.tooManyFields = true;
                return false;
            }
            value.append (data, length);
            return true;
        });

    // The stream is flushed and closed before the checks below, so a failed flush counts as a
    // write failure and the file is complete before it is used.
    if (out != nullptr)
    {
        out->flush();
        writeFailed = writeFailed || out->getStatus().failed();
        out.reset();
    }

    // Each refusal after this point deletes the temp file and asks to close the connection, since
    // the reading may have stopped part-way through the body.
    auto fail = [&] (int status, const std::string& error)
    {
        upload.file.deleteFile();
        res.set_header ("Connection", "close");
        sendError (res, status, error);
        return false;
    };

    // The order decides which error wins: an oversize file gives 413 even though reader also
    // answered false, a storage failure gives 500 before any form error, and only a false ok with
    // no flag set is called malformed.
    if (upload.tooLarge)
        return fail (413, tooLargeWords());
    if (writeFailed)
        return fail (500, "The service could not store the upload.");
    if (upload.tooManyFields)
        return fail (400, "Too many or too large form fields.");
    if (! ok)
        return fail (400, "Malformed multipart body.");
    if (! upload.hasFile)
        return fail (400, "The request has no file part named \"file\".");
    if (upload.fileBytes == 0)
        return fail (400, "The uploaded file is empty.");
    // With an active fault in "status" mode the upload is discarded and false is returned without
    // setting an answer here.
    if (currentFault() && currentFault()->mode == "status")
    {
        upload.file.deleteFile();   // the post-routing step answers with the fault
        return false;
    }
    return true;
}

// Reads an integer field 0..100; absent gives the fallback.
bool intField (const Upload& up, const char* name, int fallback, int& value, std::string& error)
{
    // Absent or blank text gives the fallback, so only non-empty text is parsed.
    const auto it = up.fields.find (name);
    if (it == up.fields.end() || trimmed (it->second).empty())
    {
        value = fallback;
        return true;
    }
    const auto text = trimmed (it->second);
    char* end = nullptr;
    const double v = std::strtod (text.c_str(), &end);
    // The whole trimmed text must parse as a finite number: "12abc", "inf" and "nan" fail.
    if (end == text.c_str() || *end != '\0' || ! std::isfinite (v))
    {
        error = std::string (name) + " must be a number.";
        return false;
    }
    // Out-of-range values clamp instead of failing and fractions round: "150" gives 100, "-3"
    // gives 0, and "49.5" gives 50 because lround rounds halves away from zero.
    value = (int) std::lround (std::clamp (v, 0.0, 100.0));
    return true;
}

// The upload's mastering settings; answers the error text of the first field
// that is not valid, empty when all are.
std::string readMasterSettings (Upload& up, MasterSettings& settings)
{
    std::string error;
    // Indexing only after count means no empty entries are added to fields. The preset is
    // upper-cased before the check, so "warm" is accepted as WARM; blank gives STREAM.
    const auto preset = trimmed (up.fields.count ("stylePreset") ? up.fields["stylePreset"] : "");
    settings.preset = preset.empty() ? "STREAM" : juce::String (preset).toUpperCase().toStdString();
    if (! isKnownPreset (settings.preset))
        return "Unknown stylePreset \"" + preset + "\".";

    // A blank or absent targetLufs keeps the default from MasterSettings; the bounds below are
    // inclusive, so -30 and -5 pass and -4.9 fails.
    const auto target = trimmed (up.fields.count ("targetLufs") ? up.fields["targetLufs"] : "");
    if (! target.empty())
    {
        char* end = nullptr;
        settings.targetLufs = std::strtod (target.c_str(), &end);
        if (end == target.c_str() || *end != '\0' || ! std::isfinite (settings.targetLufs))
            return "targetLufs must be a number.";
        if (settings.targetLufs < -30.0 || settings.targetLufs > -5.0)
            return "targetLufs must lie between -30 and -5.";
    }
    // The || chain stops at the first bad field, so error holds only that field's words.
    if (! intField (up, "stereoEnhance", 50, settings.stereoEnhance, error)
        || ! intField (up, "lowEndControl", 50, settings.lowEndControl, error)
        || ! intField (up, "clarityPresence", 50, settings.clarityPresence, error))
        return error;
    return {};
}

// The master's title: the "trackTitle" field, else the uploaded file's name
// without its extension; at most 200 characters.
std::string uploadTitle (Upload& up)
{
    auto title = trimmed (up.fields.count ("trackTitle") ? up.fields["trackTitle"] : "");
    if (title.empty())
        title = juce::File::createFileWithoutCheckingPath ("/" + up.fileName).getFileNameWithoutExtension().toStdString();
    // substring counts characters of the juce::String, so the cut at 200 does not split a
    // multibyte character.
    return juce::String (title).substring (0, 200).toStdString();
}

json settingsToJson (const MasterSettings& settings)
{
    // Uses the form's field names and the values as applied: preset upper-cased, controls clamped
    // and rounded.
    return json { { "stylePreset", settings.preset }, { "targetLufs", settings.targetLufs },
                  { "stereoEnhance", settings.stereoEnhance }, { "lowEndControl", settings.lowEndControl },
                  { "clarityPresence", settings.clarityPresence } };
}

json masteringInsights (const MasterSettings& settings, const MasterReport& report)
{
    json insights = json::array();
    // One decimal place, so a target of -14 reads "-14.0 LUFS".
    insights.push_back ("Loudness set to " + juce::String (settings.targetLufs, 1).toStdString() + " LUFS integrated.");
    insights.push_back ("True peak held at or below " + juce::String (kCeilingDbtp, 1).toStdString() + " dBTP.");
    // The limiter line is added only above 0.05 dB of reduction, so a master the limiter barely
    // touched gets just the two fixed lines.
    if (report.maxReductionDb > 0.05)
        insights.push_back ("Limiter reached " + juce::String (report.maxReductionDb, 1).toStdString() + " dB of gain reduction at its deepest.");
    return insights;
}

// The saved master's name without its ".wav" (the caller adds it). A title
// that is a file name ("song.wav", "take.flac") loses its audio extension, so
// the master is "song.wav", not "song.wav.wav".
std::string safeFileTitle (const std::string& title)
{
    std::string out;
    // Any other character, such as a quote or slash, is dropped, which keeps the name inside the
    // quotes of the Content-Disposition header it is used in.
    for (char c : title)
        if (std::isalnum ((unsigned char) c) || c == ' ' || c == '-' || c == '_' || c == '.')
            out += c;
    out = trimmed (out);

    // Compiled once, case-insensitive and anchored at the end, so only one trailing audio
    // extension goes: "Take.FLAC" gives "Take", "my song.mp3" gives "my song".
    static const std::regex audioExtension (R"(\.(wav|wave|aiff?|flac|mp3|m4a|aac|ogg|oga|caf)$)", std::regex::icase);
    out = trimmed (std::regex_replace (out, audioExtension, ""));
    // Trailing dots are removed: "demo..." gives "demo".
    while (! out.empty() && out.back() == '.')
        out.pop_back();
    // A title with nothing left after filtering gets the fixed fallback; otherwise the result is
    // cut to 100 characters.
    return out.empty() ? "Kestrune master" : out.substr (0, 100);
}

//==============================================================================
// The mastering service's handlers, over the data folder and the base of the
// addresses it hands out.
class MasteringService
{
public:
    // All routes share this one instance through the shared_ptr made in addMasteringRoutes.
    MasteringService (Store& s, const std::string& base) : store (s), publicBase (base) {}

    // POST /master: masters the uploaded track, stores the WAV master and
    // its MP3 preview, and answers the preview's address and the analyses.
    void master (const Request& req, Response& res, const httplib::ContentReader& reader)
    {
        // Order of work: read the upload, check settings, decode, measure, master, write WAV and
        // MP3, write the record, answer.
        Upload up;
        if (! readUpload (req, res, reader, store, up))
            return;
        const juce::File source = up.file;
        // Cleanup deletes the temp upload on every return from here on, the error returns
        // included.
        struct Cleanup { juce::File f; ~Cleanup() { f.deleteFile(); } } cleanup { source };

        MasterSettings settings;
        if (const auto error = readMasterSettings (up, settings); ! error.empty())
            return sendError (res, 400, error);
        const auto title = uploadTitle (up);

        auto decoded = decodeAudioFile (source);
        if (! decoded.audio)
            return sendError (res, decoded.status, decoded.error);
        const auto& audio = decoded.audio->buffer;
        const double sr = decoded.audio->sampleRate;

        const auto before = analyseMix (audio, sr);
        // The loudness of silence is -inf, so no gain could reach the target; such a track is
        // refused with 422 before mastering.
        if (! std::isfinite (before.loudness.integrated))
            return sendError (res, 422, "The track is silent; there is nothing to master.");

        MasterReport report;
        const auto mastered = masterTrack (audio, sr, settings, report);
        const auto after = analyseMix (mastered, sr);

        // One key names the WAV, the MP3 preview and the JSON record in their folders, so a lookup
        // by key finds all three.
        const auto key = Store::newKey();
        const auto wav = store.folder ("masters").getChildFile (key + ".wav");
        const auto mp3 = store.folder ("previews").getChildFile (key + ".mp3");
        const auto window = choosePreviewWindow (mastered, sr);
        // The window's seconds become sample positions by rounding: at 44100 Hz a start of 60 s is
        // sample 2,646,000 and 30 s is 1,323,000 samples. On either failure both files are
        // removed, whichever was written.
        if (! writeWav24 (wav, mastered, sr)
            || ! writeMp3 (mp3, mastered, sr, (int) std::lround (window.start * sr), (int) std::lround (window.duration * sr)))
        {
            wav.deleteFile();
            mp3.deleteFile();
            return sendError (res, 500, "The service could not store the master.");
        }

        // The expiry is kept as ISO text and as epoch seconds; the epoch is what signed links and
        // the delivery page are capped by.
        const auto expires = nowSeconds() + store.settings().masterTtlSeconds;
        auto analysisAfter = analysisToJson (after);
        // targetLufsApplied is added only to the after-analysis, in both the record and the
        // answer.
        analysisAfter["targetLufsApplied"] = settings.targetLufs;
        const json settingsJson = settingsToJson (settings);
        const json insights = masteringInsights (settings, report);

        const auto previewPath = "/previews/" + key + ".mp3";
        json meta { { "objectKey", key }, { "trackTitle", title }, { "createdAt", isoTime (nowSeconds()) },
                    { "expiresAt", isoTime (expires) }, { "expiresAtEpoch", expires }, { "settings", settingsJson },
                    { "previewStart", window.start }, { "previewDuration", window.duration },
                    { "analysisBefore", analysisToJson (before) }, { "analysisAfter", analysisAfter } };
        // The record is written last; if it fails the audio files are removed, so a record never
        // outlives its audio here.
        if (! store.writeRecord (store.folder ("masters").getChildFile (key + ".json"), meta))
        {
            wav.deleteFile();
            mp3.deleteFile();
            return sendError (res, 500, "The service could not store the master.");
        }

        // Key and expiry are given under both camelCase and snake_case names with the same values,
        // and the preview as both a full address and a path.
        sendJson (res, 200, { { "objectKey", key }, { "object_key", key },
                              { "previewAfterMp3Url", publicBase + previewPath }, { "previewAfterMp3", previewPath },
                              { "expiresAt", isoTime (expires) }, { "expires_at", isoTime (expires) },
                              { "trackTitle", title }, { "settings", settingsJson },
                              { "preview", { { "start", window.start }, { "duration", window.duration } } },
                              { "analysisBefore", meta["analysisBefore"] }, { "analysisAfter", analysisAfter },
                              { "masteringInsights", insights } });
    }

    // GET /previews/<key>.mp3
    void preview (const Request& req, Response& res)
    {
        // The route's pattern makes the key 32 lowercase hex characters.
        const std::string key = req.matches[1];
        const auto file = store.folder ("previews").getChildFile (key + ".mp3");
        // The preview is served only while findMaster succeeds, that is while the record reads and
        // its WAV exists; an MP3 left after its master is gone gets 404.
        if (! findMaster (store, key) || ! file.existsAsFile())
            return sendError (res, 404, "Unknown or expired preview.");
        juce::MemoryBlock data;
        if (! file.loadFileAsData (data))
            return sendError (res, 500, "The preview could not be read.");
        // The whole MP3 is loaded into memory and sent in one piece.
        res.set_content (static_cast<const char*> (data.getData()), data.getSize(), "audio/mpeg");
    }

    // GET /masters/<key>.wav?exp=..&sig=..[&download=1]: the signed WAV address.
    void wav (const Request& req, Response& res)
    {
        // The route matches any single path segment, so the name is checked here: exactly 36
        // characters, a 32-character key passing Store::isKey and ".wav". "abc.wav" gives 404.
        const std::string name = req.matches[1];
        // Names of four characters or fewer give an empty key, which fails isKey.
        const auto key = name.size() > 4 ? name.substr (0, name.size() - 4) : std::string();
        if (name.size() != 36 || name.compare (32, 4, ".wav") != 0 || ! Store::isKey (key))
            return sendError (res, 404, "Unknown master.");

        const auto expText = req.get_param_value ("exp");
        const auto sig = req.get_param_value ("sig");
        char* end = nullptr;
        const auto exp = (std::int64_t) std::strtoll (expText.c_str(), &end, 10);
        // The signature covers "masters/<name>|<exp>" with exp as sent, so changing either fails
        // here; empty exp is refused explicitly because strtoll of "" yields 0 with nothing left
        // over.
        if (expText.empty() || *end != '\0' || sig.empty() || ! store.verify ("masters/" + name + "|" + expText, sig))
            return sendError (res, 403, "This download address is not valid.");
        // An exp equal to the current second already counts as expired.
        if (exp <= nowSeconds())
            return sendError (res, 403, "This download address has expired.");

        // A valid signature does not show the master is still there, so the record and WAV are
        // looked up again.
        const auto meta = findMaster (store, key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.");

        const auto file = store.folder ("masters").getChildFile (name);
        // download=1 asks for an attachment named from the title via safeFileTitle plus ".wav".
        if (req.get_param_value ("download") == "1")
            res.set_header ("Content-Disposition",
                            "attachment; filename=\"" + safeFileTitle (meta->value ("trackTitle", std::string())) + ".wav\"");

        // With a fault active the file is read whole, since the fault replaces the body.
        if (currentFault())
        {
            // A fault rewrites the body, so hand it over whole.
            juce::MemoryBlock data;
            file.loadFileAsData (data);
            res.set_content (static_cast<const char*> (data.getData()), data.getSize(), "audio/wav");
            return;
        }

        // shared_ptr because the provider lambda is copied and outlives this handler; the stream
        // stays open until the provider is released.
        auto in = std::shared_ptr<juce::FileInputStream> (file.createInputStream().release());
        if (in == nullptr)
            return sendError (res, 500, "The master could not be read.");
        // The length is fixed now; httplib then asks for pieces by offset and length.
        const auto size = (size_t) in->getTotalLength();
        res.set_content_provider (size, "audio/wav", [in] (size_t offset, size_t length, httplib::DataSink& sink)
        {
            char buffer[65536];
            // Seeking to the asked offset on each call lets the provider serve pieces in any
            // order.
            in->setPosition ((juce::int64) offset);
            const int got = in->read (buffer, (int) std::min (length, sizeof (buffer)));
            // At most 64 KiB per call; a read of nothing or a failed sink write answers false and
            // ends the response.
            return got > 0 && sink.write (buffer, (size_t) got);
        });
    }

    // POST /master/download: the WAV's address for a paid (or free) order.
    void download (const Request& req, Response& res)
    {
        // jsonBody and paidMaster send their own errors, so an empty result just returns.
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto key = stringMember (*body, "objectKey");
        const auto meta = paidMaster (*body, key, res);
        if (! meta)
            return;
        std::int64_t exp = 0;
        // exp receives the link's expiry, which signedWavUrl caps at the master's own expiry.
        const auto url = signedWavUrl (key, meta->value ("expiresAtEpoch", (std::int64_t) 0), exp);
        sendJson (res, 200, { { "success", true }, { "playbackUrl", url }, { "expiresAt", isoTime (exp) } });
    }

    // GET /master/download-session?key=..&exp=..&sig=..: a fresh WAV address
    // for the delivery page.
    void downloadSession (const Request& req, Response& res)
    {
        const auto key = req.get_param_value ("key");
        const auto expText = req.get_param_value ("exp");
        const auto sig = req.get_param_value ("sig");
        if (key.empty() || expText.empty() || sig.empty())
            return sendError (res, 400, "key, exp and sig are required.", { { "success", false } });
        char* end = nullptr;
        const auto exp = (std::int64_t) std::strtoll (expText.c_str(), &end, 10);
        // The signed string "download-page|<key>|<exp>" is the same one deliver signs for its page
        // address; isKey is checked before verify.
        if (*end != '\0' || ! Store::isKey (key) || ! store.verify ("download-page|" + key + "|" + expText, sig))
            return sendError (res, 403, "This download page address is not valid.", { { "success", false } });
        if (exp <= nowSeconds())
            return sendError (res, 403, "This download page has expired.", { { "success", false } });
        // Each visit makes a fresh WAV link with a new lifetime, still capped by the master's
        // expiry.
        const auto meta = findMaster (store, key);
        if (! meta)
            return sendError (res, 404, "Unknown or expired master.", { { "success", false } });
        std::int64_t linkExp = 0;
        const auto url = signedWavUrl (key, meta->value ("expiresAtEpoch", (std::int64_t) 0), linkExp);
        sendJson (res, 200, { { "success", true }, { "playbackUrl", url }, { "expiresAt", isoTime (linkExp) },
                              { "trackTitle", meta->value ("trackTitle", std::string()) } });
    }

    // POST /master/deliver: records the mail with the delivery page's
    // address in the outbox.
    void deliver (const Request& req, Response& res)
    {
        const auto body = jsonBody (req, res);
        if (! body)
            return;
        const auto email = stringMember (*body, "email");
        const auto key = stringMember (*body, "objectKey");
        // The address is checked before the master, so a bad address gets 400 even for an unknown
        // key.
        if (! isEmailAddress (email))
            return sendError (res, 400, "Enter a valid email address.", { { "success", false } });
        const auto meta = paidMaster (*body, key, res);
        if (! meta)
            return;

        // The page address expires with the master, while the WAV link in the answer lasts the
        // shorter of the link lifetime and the master's life.
        const auto pageExp = meta->value ("expiresAtEpoch", (std::int64_t) 0);
        const auto pageUrl = publicBase + "/download?key=" + key + "&exp=" + std::to_string (pageExp)
                           + "&sig=" + store.sign ("download-page|" + key + "|" + std::to_string (pageExp));
        std::int64_t linkExp = 0;
        const auto playbackUrl = signedWavUrl (key, pageExp, linkExp);
        // A title in the body is used for the mail only; the stored title is the fallback.
        auto title = stringMember (*body, "trackTitle");
        if (title.empty())
            title = meta->value ("trackTitle", std::string());

        // Mail is recorded in the outbox instead of being sent.
        const json mail { { "to", email }, { "subject", "Your Kestrune master is ready" },
                          { "trackTitle", title }, { "objectKey", key }, { "downloadPageUrl", pageUrl },
                          { "expiresAt", isoTime (pageExp) }, { "createdAt", isoTime (nowSeconds()) } };
        // The name starts with epoch seconds so outbox files sort by time; the key suffix
        // separates mails written in the same second.
        const auto file = store.folder ("outbox").getChildFile (std::to_string (nowSeconds()) + "-" + Store::newKey() + ".json");
        if (! store.writeRecord (file, mail))
            return sendError (res, 500, "Could not send email. Please try again.", { { "success", false } });

        sendJson (res, 200, { { "success", true }, { "sent", true }, { "playbackUrl", playbackUrl },
                              { "downloadPageUrl", pageUrl }, { "expiresAt", isoTime (pageExp) } });
    }

    // POST /upload: stores the uploaded mix and answers its analysis.
    void upload (const Request& req, Response& res, const httplib::ContentReader& reader)
    {
        // Unlike master there is no Cleanup here: each failure deletes the temp file itself, and
        // on success it is moved into uploads.
        Upload up;
        if (! readUpload (req, res, reader, store, up))
            return;

        auto decoded = decodeAudioFile (up.file);
        if (! decoded.audio)
        {
            up.file.deleteFile();
            return sendError (res, decoded.status, decoded.error);
        }

        const auto analysis = analyseMix (decoded.audio->buffer, decoded.audio->sampleRate);
        const auto key = Store::newKey();
        // Stored as ".audio" whatever the uploaded format.
        const auto stored = store.folder ("uploads").getChildFile (key + ".audio");
        const auto expires = nowSeconds() + store.settings().masterTtlSeconds;
        auto figures = analysisToJson (analysis);
        // Move first, then record; on either failure both paths are deleted, since the file may
        // sit at either one depending on which step failed.
        if (! up.file.moveFileTo (stored)
            || ! store.writeRecord (store.folder ("uploads").getChildFile (key + ".json"),
                                    { { "file", key }, { "fileName", up.fileName }, { "expiresAtEpoch", expires },
                                      { "mode", up.fields.count ("mode") ? up.fields["mode"] : "" }, { "analysis", figures } }))
        {
            up.file.deleteFile();
            stored.deleteFile();
            return sendError (res, 500, "The service could not store the upload.");
        }

        // file and expiresAt go only into the answer, after the record is written.
        figures["file"] = key;
        figures["expiresAt"] = isoTime (expires);
        sendJson (res, 200, figures);
    }

private:
    std::string signedWavUrl (const std::string& key, std::int64_t masterExpiry, std::int64_t& exp) const
    {
        // Example: now 1000, linkTtlSeconds 3600 and a master expiring at 2000 give exp 2000; the
        // signed string matches what wav verifies.
        exp = std::min (nowSeconds() + store.settings().linkTtlSeconds, masterExpiry);
        const auto name = key + ".wav";
        return publicBase + "/masters/" + name + "?exp=" + std::to_string (exp)
             + "&sig=" + store.sign ("masters/" + name + "|" + std::to_string (exp));
    }

    // Whether the order named in a request has paid for the master.
    // The master named by a download or delivery request, once its order is
    // known to be paid; nothing, with the answer sent, otherwise.
    std::optional<json> paidMaster (const json& body, const std::string& key, Response& res)
    {
        if (key.empty())
        {
            sendError (res, 400, "objectKey is required.", { { "success", false } });
            return std::nullopt;
        }
        // Three outcomes are kept apart: unreadable gives 500, none gives 404 with gone set, and
        // only found goes on to the payment check.
        auto found = lookUpMaster (store, key);
        if (found.kind == Store::Lookup::unreadable)
        {
            // Not known to be gone: the master may well be there. A caller
            // keeping it for download must keep it and ask again.
            std::fprintf (stderr, "master %s cannot be read: %s\n", key.c_str(), found.why.c_str());
            sendError (res, 500, "The service could not read this master. Please try again.", { { "success", false } });
            return std::nullopt;
        }
        if (found.kind == Store::Lookup::none)
        {
            // The service's own word that the master is no more: a caller
            // keeping it for download lets it go.
            sendError (res, 404, "Unknown or expired master.", { { "success", false }, { "gone", true } });
            return std::nullopt;
        }
        // Payment is checked only once the master is known to exist.
        if (! checkPaid (key, stringMember (body, "freeOrderId"), stringMember (body, "stripeSessionId"), res))
            return std::nullopt;
        return std::move (found.record);
    }

    bool checkPaid (const std::string& objectKey, const std::string& freeOrderId,
                    const std::string& sessionId, Response& res) const
    {
        // A free order id takes precedence; the checkout session is consulted only when no free
        // order id is sent, and with neither the answer is 402.
        if (! freeOrderId.empty())
        {
            // A free order only has to exist under the "fo_" prefix and name this master; no
            // status is checked.
            const auto order = store.findRecord ("orders", freeOrderId, "fo_");
            if (! order)
                return sendError (res, 404, "Unknown order.", { { "success", false } }), false;
            if (order->value ("objectKey", std::string()) != objectKey)
                return sendError (res, 403, "This order is for another master.", { { "success", false } }), false;
            return true;
        }
        if (! sessionId.empty())
        {
            const auto session = findCheckoutSession (store, sessionId);
            if (! session)
                return sendError (res, 404, "Unknown checkout session.", { { "success", false } }), false;
            if (session->value ("objectKey", std::string()) != objectKey)
                return sendError (res, 403, "This checkout is for another master.", { { "success", false } }), false;
            // The session's status must be exactly "paid"; any other value gives 402.
            if (session->value ("status", std::string()) != "paid")
                return sendError (res, 402, "This order is not paid.", { { "success", false } }), false;
            return true;
        }
        return sendError (res, 402, "This order is not paid.", { { "success", false } }), false;
    }

    Store& store;
    const std::string& publicBase;
};
} // namespace

//==============================================================================
Store::Lookup lookUpMaster (const Store& store, const std::string& key)
{
    // The record is looked up first; only a found record leads to the check of its WAV.
    auto found = store.lookUp ("masters", key);
    if (found.kind != Store::Lookup::found)
        return found;

    struct stat info {};
    const auto wav = store.folder ("masters").getChildFile (key + ".wav").getFullPathName();
    if (::stat (wav.toRawUTF8(), &info) != 0)
    {
        // A missing WAV answers a default Lookup and drops the record, so callers do not see the
        // master as found.
        if (errno == ENOENT)
            return {};
        found.kind = Store::Lookup::unreadable;
        found.why = std::string ("its WAV: ") + std::strerror (errno);
        return found;
    }
    // A directory or other non-regular file where the WAV should be counts as unreadable, not
    // gone.
    if (! S_ISREG (info.st_mode))
    {
        found.kind = Store::Lookup::unreadable;
        found.why = "its WAV is not a file";
    }
    return found;
}

// Unreadable and absent both become nothing here; paidMaster, which must tell them apart, calls
// lookUpMaster directly.
std::optional<json> findMaster (const Store& store, const std::string& key)
{
    auto found = lookUpMaster (store, key);
    if (found.kind != Store::Lookup::found)
        return std::nullopt;
    return std::move (found.record);
}

void addMasteringRoutes (httplib::Server& svr, Store& store, const std::string& publicBase)
{
    const auto service = std::make_shared<MasteringService> (store, publicBase);

    // The content-reader form lets readUpload stream the body to disk instead of httplib buffering
    // it whole.
    svr.Post ("/master", [service] (const Request& req, Response& res, const httplib::ContentReader& reader)
    {
        service->master (req, res, reader);
    });
    svr.Get (R"(/previews/([0-9a-f]{32})\.mp3)", [service] (const Request& req, Response& res) { service->preview (req, res); });
    // Matches any single segment; wav checks the name's shape itself.
    svr.Get (R"(/masters/([^/]*))", [service] (const Request& req, Response& res) { service->wav (req, res); });
    svr.Post ("/master/download", [service] (const Request& req, Response& res) { service->download (req, res); });
    svr.Get ("/master/download-session", [service] (const Request& req, Response& res) { service->downloadSession (req, res); });
    svr.Post ("/master/deliver", [service] (const Request& req, Response& res) { service->deliver (req, res); });
    svr.Post ("/upload", [service] (const Request& req, Response& res, const httplib::ContentReader& reader)
    {
        service->upload (req, res, reader);
    });
}

} // namespace kestrune::service
