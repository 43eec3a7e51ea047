// Contract tests: the real kestrune-service over HTTP on loopback.

#include "ServiceProcess.h"
#include "../TestDeadline.h"
#include "../HostileAudioFiles.h"
#include "StreamedForm.h"
#include "TestAudio.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

using json = nlohmann::json;
using kestrune::test::ServiceProcess;
using kestrune::test::TrackKind;
namespace fs = std::filesystem;

namespace
{
// The service may answer before a refused body is sent whole.
const bool ignoreSigpipe = (std::signal (SIGPIPE, SIG_IGN), true);

std::unique_ptr<httplib::Client> clientFor (const ServiceProcess& service)
{
    auto c = std::make_unique<httplib::Client> ("127.0.0.1", service.port());
    c->set_read_timeout (120);
    c->set_write_timeout (120);
    return c;
}

json parse (const httplib::Result& r)
{
    return r ? json::parse (r->body, nullptr, false) : json();
}

std::string fileBytes (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), {} };
}

std::string pathOf (const std::string& url)
{
    const auto scheme = url.find ("://");
    return scheme == std::string::npos ? url : url.substr (url.find ('/', scheme + 3));
}

struct MasterRequest
{
    std::string preset = "STREAM";
    std::string target = "-14";
    std::string width = "50", low = "50", clarity = "50";
    std::string title = "Test track";
};

httplib::Result postMaster (httplib::Client& c, const std::string& wav, const MasterRequest& m = {},
                            const std::string& fileName = "track.wav")
{
    return postForm (c, "/master",
                     { { "stylePreset", m.preset }, { "targetLufs", m.target }, { "stereoEnhance", m.width },
                       { "lowEndControl", m.low }, { "clarityPresence", m.clarity }, { "trackTitle", m.title } },
                     fileName, wav);
}

httplib::Result postUpload (httplib::Client& c, const std::string& bytes, const std::string& fileName = "mix.wav")
{
    return postForm (c, "/upload", { { "mode", "mix" } }, fileName, bytes);
}

httplib::Result postJson (httplib::Client& c, const std::string& path, const json& body)
{
    return c.Post (path.c_str(), body.dump(), "application/json");
}

// Pays for a master with the free code and fetches its WAV the way the
// desktop does; empty when any step fails.
std::string paidMasterWav (httplib::Client& c, const json& reply)
{
    const auto order = parse (postJson (c, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", reply["objectKey"] } }));
    if (! order.value ("ok", false))
        return {};
    const auto link = parse (postJson (c, "/master/download", { { "objectKey", reply["objectKey"] }, { "trackTitle", "x" },
                                                                { "freeOrderId", order["freeOrderId"] } }));
    if (! link.contains ("playbackUrl"))
        return {};
    const auto wav = c.Get ((pathOf (link["playbackUrl"]) + "&download=1").c_str());
    return wav && wav->status == 200 ? wav->body : std::string();
}

// A WAV's bytes as an MP3 from FFmpeg's LAME encoder, which writes the
// gapless fields (delay and padding) into its Info frame; both files are
// left in the folder under the given name.
std::string mp3Of (const fs::path& folder, const std::string& name, const std::string& wav, const std::string& bitrate)
{
    const auto source = folder / (name + ".wav"), mp3 = folder / (name + ".mp3");
    kestrune::test::writeFile (source, wav);
    kestrune::test::runCommand ("ffmpeg -nostdin -v error -y -i '" + source.string() + "' -c:a libmp3lame -b:a " + bitrate + " '"
                                + mp3.string() + "'");
    std::ifstream in (mp3, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), {} };
}

const std::string& shortTrack()
{
    static const std::string bytes = kestrune::test::wavBytes (kestrune::test::makeTrack (TrackKind::narrow, 8.0), 44100.0);
    return bytes;
}

class ServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        service = std::make_unique<ServiceProcess>();
    }
    static void TearDownTestSuite() { service.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE (service->ok()) << service->error();
        service->clearFaults();
        client = clientFor (*service);
    }

    // Masters the short track once per suite and answers its reply.
    static const json& master()
    {
        static json reply;
        if (reply.is_null())
        {
            auto c = clientFor (*service);
            reply = parse (postMaster (*c, shortTrack()));
        }
        return reply;
    }

    // A master of a test's own, for a test that makes it free: a free
    // master takes no payment, so the suite's master must stay unpaid.
    std::string ownMaster() const { return parse (postMaster (*client, shortTrack()))["objectKey"]; }

    static std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<httplib::Client> client;
};

std::unique_ptr<ServiceProcess> ServiceTest::service;
} // namespace

//==============================================================================
TEST_F (ServiceTest, MasterReplyCarriesBothSpellingsAndAnalyses)
{
    const auto& m = master();
    ASSERT_TRUE (m.is_object()) << m;
    EXPECT_TRUE (std::regex_match (m.value ("objectKey", ""), std::regex ("[0-9a-f]{32}")));
    EXPECT_EQ (m["objectKey"], m["object_key"]);
    EXPECT_EQ (m["expiresAt"], m["expires_at"]);
    EXPECT_EQ (m.value ("previewAfterMp3Url", ""), service->baseUrl() + m.value ("previewAfterMp3", "x"));
    for (const char* side : { "analysisBefore", "analysisAfter" })
        for (const char* key : { "lufs", "truePeak", "loudnessRange", "dynamicRange", "stereoWidth", "bassWeight", "brightness", "energy" })
            EXPECT_TRUE (m[side][key].is_number()) << side << "." << key;
    EXPECT_NEAR (m["analysisAfter"]["lufs"].get<double>(), -14.0, 0.5);
    EXPECT_LE (m["analysisAfter"]["truePeak"].get<double>(), -1.0);

    // The preview is served, is an MP3, and covers the whole of a short track.
    const auto preview = client->Get (pathOf (m["previewAfterMp3Url"]).c_str());
    ASSERT_TRUE (preview && preview->status == 200);
    EXPECT_EQ (preview->get_header_value ("Content-Type"), "audio/mpeg");
    const auto file = service->dataFolder().parent_path() / "preview-check.mp3";
    kestrune::test::writeFile (file, preview->body);
    const auto [codec, duration] = kestrune::test::ffprobeAudio (file);
    EXPECT_EQ (codec, "mp3");
    EXPECT_NEAR (duration, 8.0, 0.2);
}

// Mastering quality per an independent meter, over the tracks the brief names.
TEST_F (ServiceTest, MastersMeetTargetLoudnessAndTruePeakPerFfmpeg)
{
    struct Case { TrackKind kind; const char* name; MasterRequest request; };
    const Case cases[] {
        { TrackKind::quiet, "quiet", { "STREAM", "-14" } },
        { TrackKind::loud, "loud", { "LOUD", "-9", "50", "50", "70" } },
        { TrackKind::wide, "wide", { "FESTIVAL", "-14", "100", "50", "50" } },
        { TrackKind::narrow, "narrow", { "WARM", "-16", "0", "20", "30" } },
        { TrackKind::narrow, "narrow-club", { "CLUB", "-8", "80", "90", "60" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto track = kestrune::test::makeTrack (c.kind, 20.0);
        const auto reply = parse (postMaster (*client, kestrune::test::wavBytes (track, 44100.0), c.request));
        ASSERT_TRUE (reply.contains ("objectKey")) << reply;

        const auto wav = paidMasterWav (*client, reply);
        ASSERT_GE (wav.size(), 44u);
        EXPECT_EQ (wav.substr (0, 4), "RIFF");
        EXPECT_EQ (wav.substr (8, 4), "WAVE");

        const auto file = service->dataFolder().parent_path() / (std::string (c.name) + ".wav");
        kestrune::test::writeFile (file, wav);
        const auto measured = kestrune::test::ffmpegLoudness (file);
        EXPECT_NEAR (measured.integrated, std::stod (c.request.target), 0.5);
        EXPECT_LE (measured.truePeak, -1.0);
    }
}

// Presets are distinct curves and the three controls move what they name.
TEST_F (ServiceTest, PresetsAndControlsChangeTheSound)
{
    const auto bytes = kestrune::test::wavBytes (kestrune::test::makeTrack (TrackKind::wide, 10.0), 44100.0);
    auto after = [&] (MasterRequest r)
    {
        const auto reply = parse (postMaster (*client, bytes, r));
        EXPECT_TRUE (reply.contains ("analysisAfter")) << reply;
        return reply["analysisAfter"];
    };

    std::map<std::string, json> byPreset;
    for (const char* p : { "STREAM", "WARM", "LOUD", "CLUB", "FESTIVAL" })
        byPreset[p] = after ({ p });
    EXPECT_LT (byPreset["WARM"]["brightness"].get<double>(), byPreset["FESTIVAL"]["brightness"].get<double>());
    EXPECT_GT (byPreset["CLUB"]["bassWeight"].get<double>(), byPreset["STREAM"]["bassWeight"].get<double>());
    EXPECT_GT (byPreset["WARM"]["bassWeight"].get<double>(), byPreset["FESTIVAL"]["bassWeight"].get<double>());
    std::set<std::string> curves;
    for (auto& [name, a] : byPreset)
        curves.insert (a["brightness"].dump() + "/" + a["bassWeight"].dump());
    EXPECT_EQ (curves.size(), 5u);

    EXPECT_GT (after ({ "STREAM", "-14", "100" })["stereoWidth"].get<double>(),
               after ({ "STREAM", "-14", "0" })["stereoWidth"].get<double>() + 0.1);
    EXPECT_LT (after ({ "STREAM", "-14", "50", "0" })["bassWeight"].get<double>(),
               after ({ "STREAM", "-14", "50", "100" })["bassWeight"].get<double>());
    EXPECT_GT (after ({ "STREAM", "-14", "50", "50", "100" })["brightness"].get<double>(),
               after ({ "STREAM", "-14", "50", "50", "0" })["brightness"].get<double>());
}

// What each style promises for the image and the dynamics, over tracks that
// tell the promises apart: a typical mix (shared centre, a little unrelated
// side), the same mix over heavy rumble below 25 Hz (which every master
// removes), and centred material as one channel and as two equal ones. Open
// widens above the bass and the width control works on top of it; the other
// styles keep the image; no master reads more dynamic than its source; the
// analyses keep their keys; loudness and true peak hold throughout.
TEST_F (ServiceTest, StylesMoveWidthAndDynamicsAsTheyPromise)
{
    const auto centred = kestrune::test::makeTrack (TrackKind::narrow, 10.0);
    juce::AudioBuffer<float> oneChannel (1, centred.getNumSamples());
    oneChannel.copyFrom (0, 0, centred, 0, 0, centred.getNumSamples());
    struct Track { const char* name; juce::AudioBuffer<float> audio; bool hasImage; };
    const Track tracks[] {
        { "mix", kestrune::test::makeTrack (TrackKind::mix, 10.0), true },
        { "rumble", kestrune::test::makeTrack (TrackKind::rumble, 10.0), true },
        { "mono", oneChannel, false },
        { "dual mono", centred, false },
    };

    // Width after over width before, for a track with an image.
    struct Style { MasterRequest request; double minWidth, maxWidth; };
    const Style styles[] {
        { { "STREAM" }, 0.95, 1.05 },
        { { "WARM" }, 0.95, 1.05 },
        { { "LOUD", "-9" }, 0.95, 1.05 },
        { { "CLUB", "-9" }, 0.95, 1.05 },
        { { "FESTIVAL" }, 1.10, 1.6 },
        { { "FESTIVAL", "-14", "0" }, 0.2, 0.6 },
        { { "FESTIVAL", "-14", "100" }, 2.0, 8.0 },
    };

    const std::set<std::string> keys { "lufs", "truePeak", "samplePeak", "loudnessRange", "dynamicRange", "stereoWidth", "bassWeight",
                                       "brightness", "energy", "mixQuality", "score", "durationSeconds", "sampleRate", "channels" };
    auto keysOf = [] (const json& o)
    {
        std::set<std::string> out;
        for (const auto& [k, v] : o.items())
            out.insert (k);
        return out;
    };

    auto master = [&] (const juce::AudioBuffer<float>& audio, const MasterRequest& request)
    {
        const auto reply = parse (postMaster (*client, kestrune::test::wavBytes (audio, 44100.0), request));
        EXPECT_TRUE (reply.contains ("analysisAfter")) << reply;
        return std::pair { reply["analysisBefore"], reply["analysisAfter"] };
    };

    for (const auto& track : tracks)
        for (const auto& style : styles)
        {
            const auto& r = style.request;
            SCOPED_TRACE (std::string (track.name) + ", " + r.preset + " at width " + r.width);
            const auto [before, after] = master (track.audio, r);
            ASSERT_TRUE (before.is_object() && after.is_object());
            EXPECT_EQ (keysOf (before), keys);
            auto afterKeys = keys;
            afterKeys.insert ("targetLufsApplied");
            EXPECT_EQ (keysOf (after), afterKeys);
            EXPECT_EQ (after["channels"], before["channels"]);
            EXPECT_NEAR (after["lufs"].get<double>(), std::stod (r.target), 0.5);
            EXPECT_LE (after["truePeak"].get<double>(), -1.0);

            const double widthBefore = before["stereoWidth"].get<double>(), widthAfter = after["stereoWidth"].get<double>();
            if (track.hasImage)
            {
                EXPECT_GE (widthAfter, widthBefore * style.minWidth) << widthBefore << " -> " << widthAfter;
                EXPECT_LE (widthAfter, widthBefore * style.maxWidth) << widthBefore << " -> " << widthAfter;
            }
            else
            {
                EXPECT_EQ (widthAfter, 0.0) << "a centred track gained width";
            }
            EXPECT_LE (after["dynamicRange"].get<double>(), before["dynamicRange"].get<double>() + 0.5);
        }

    // A mix that is already very wide is not pushed further by the style.
    const auto [before, after] = master (kestrune::test::makeTrack (TrackKind::wide, 10.0), { "FESTIVAL" });
    EXPECT_NEAR (after["stereoWidth"].get<double>(), before["stereoWidth"].get<double>(), 0.04);
}

TEST_F (ServiceTest, LongTrackPreviewIsSixtyToNinetySeconds)
{
    juce::AudioBuffer<float> track = kestrune::test::makeTrack (TrackKind::narrow, 95.0, 22050.0);
    const auto reply = parse (postMaster (*client, kestrune::test::wavBytes (track, 22050.0, 16)));
    ASSERT_TRUE (reply.contains ("preview")) << reply;
    EXPECT_EQ (reply["preview"]["start"], 60.0);
    EXPECT_EQ (reply["preview"]["duration"], 30.0);
}

//==============================================================================
TEST_F (ServiceTest, UploadAnswersEveryFigureFromTheAudio)
{
    struct Case { TrackKind kind; const char* name; std::function<void (const json&)> check; };
    const Case cases[] {
        { TrackKind::narrow, "narrow", [] (const json& a) { EXPECT_LT (a["stereoWidth"].get<double>(), 0.02); } },
        { TrackKind::wide, "wide", [] (const json& a) { EXPECT_GT (a["stereoWidth"].get<double>(), 0.8); } },
        { TrackKind::bass, "bass", [] (const json& a) { EXPECT_GT (a["bassWeight"].get<double>(), 0.9);
                                                        EXPECT_LT (a["brightness"].get<double>(), 0.01); } },
        { TrackKind::bright, "bright", [] (const json& a) { EXPECT_GT (a["brightness"].get<double>(), 0.5); } },
        { TrackKind::loud, "loud", [] (const json& a) { EXPECT_GT (a["lufs"].get<double>(), -10.0);
                                                        EXPECT_LT (a["mixQuality"].get<double>(), 90.0); } },
        { TrackKind::quiet, "quiet", [] (const json& a) { EXPECT_LT (a["lufs"].get<double>(), -25.0); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bytes = kestrune::test::wavBytes (kestrune::test::makeTrack (c.kind, 10.0), 44100.0);
        const auto r = postUpload (*client, bytes);
        ASSERT_TRUE (r && r->status == 200) << (r ? r->body : "no answer");
        const auto a = parse (r);
        for (const char* key : { "lufs", "dynamicRange", "stereoWidth", "bassWeight", "brightness", "energy", "mixQuality", "score" })
            EXPECT_TRUE (a[key].is_number()) << key;
        EXPECT_TRUE (std::regex_match (a.value ("file", ""), std::regex ("[0-9a-f]{32}")));
        EXPECT_GE (a["mixQuality"].get<double>(), 0.0);
        EXPECT_LE (a["mixQuality"].get<double>(), 100.0);
        c.check (a);

        // The loudness agrees with the independent meter.
        const auto file = service->dataFolder().parent_path() / "upload-check.wav";
        kestrune::test::writeFile (file, bytes);
        EXPECT_NEAR (a["lufs"].get<double>(), kestrune::test::ffmpegLoudness (file).integrated, 0.3);
    }
}

TEST_F (ServiceTest, UploadSizeLimitIsOneHundredMiBInclusive)
{
    // Exactly 100 MiB passes the size check (and is then refused as not audio);
    // one byte more is refused as too large.
    std::string payload ((size_t) 104857600, '\0');
    auto r = postUpload (*client, payload);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->status, 415) << r->body;
    EXPECT_FALSE (parse (r).value ("error", "").empty());

    payload.push_back ('\0');
    r = postUpload (*client, payload);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->status, 413);
    EXPECT_EQ (parse (r).value ("error", ""), "Choose an audio file smaller than 100 MiB.");

    // A body far over the limit is refused from its declared length.
    payload.resize ((size_t) 110 * 1024 * 1024);
    r = postUpload (*client, payload);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->status, 413);
}

// A file cut short is mastered and analysed for the audio it holds, not for
// the length its header claims.
TEST_F (ServiceTest, TruncatedFilesCountOnlyTheAudioTheyHold)
{
    const auto track = kestrune::test::makeTrack (TrackKind::loud, 8.0);

    // A 16-bit stereo WAV whose header claims 180 s and which holds 2 s.
    auto claims = kestrune::test::wavBytes (track, 44100.0, 16);
    const auto data = claims.find ("data");
    ASSERT_NE (data, std::string::npos);
    claims.resize (data + 8 + 2 * 44100 * 4);
    const auto put32 = [&] (size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) claims[at + (size_t) i] = (char) ((v >> (8 * i)) & 0xff); };
    put32 (data + 4, 180u * 44100u * 4u);
    put32 (4, (std::uint32_t) (data + 180u * 44100u * 4u));

    // A FLAC cut after a quarter of its bytes, in the middle of a frame. Its
    // samples are not negative: JUCE's FLAC reader shifts negative samples
    // left, which the sanitizer build of the service stops at.
    auto rectified = track;
    for (int ch = 0; ch < rectified.getNumChannels(); ++ch)
        juce::FloatVectorOperations::abs (rectified.getWritePointer (ch), rectified.getReadPointer (ch), rectified.getNumSamples());
    auto flac = kestrune::test::flacBytes (rectified, 44100.0);
    ASSERT_GT (flac.size(), 1000u);
    flac.resize (flac.size() / 4 + 1);

    // An MP3 (with the encoder's frame count up front) cut in half.
    auto mp3 = mp3Of (service->dataFolder().parent_path(), "cut-source", kestrune::test::wavBytes (track, 44100.0, 16), "192k");
    ASSERT_GT (mp3.size(), 1000u) << "ffmpeg made no MP3";
    mp3.resize (mp3.size() / 2);

    struct Case { const char* name; const std::string& bytes; double low, high; };
    const Case cases[] { { "wav claiming 180 s", claims, 1.99, 2.01 }, { "cut flac", flac, 1.5, 2.5 }, { "cut mp3", mp3, 3.8, 4.2 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto upload = postUpload (*client, c.bytes);
        ASSERT_TRUE (upload && upload->status == 200) << (upload ? upload->body : "no answer");
        const auto analysed = parse (upload)["durationSeconds"].get<double>();
        EXPECT_GE (analysed, c.low);
        EXPECT_LE (analysed, c.high);

        const auto m = parse (postMaster (*client, c.bytes));
        ASSERT_TRUE (m.contains ("objectKey")) << m;
        EXPECT_NEAR (m["analysisBefore"]["durationSeconds"].get<double>(), analysed, 1.0e-3);
        EXPECT_NEAR (m["analysisAfter"]["durationSeconds"].get<double>(), analysed, 1.0e-3);
        // A track this short is previewed whole, so the preview is the master's length.
        EXPECT_NEAR (m["preview"]["duration"].get<double>(), analysed, 1.0e-3);
    }

    // Nothing left after the header: refused, not analysed as silence.
    const auto bare = claims.substr (0, data + 8);
    for (const auto& r : { postUpload (*client, bare), postMaster (*client, bare) })
    {
        ASSERT_TRUE (r);
        EXPECT_EQ (r->status, 422) << r->body;
        EXPECT_EQ (parse (r).value ("error", ""), "This file holds no audio. Choose another file.");
    }
}

// Every kind of file the program, the page and the plug-in accept is read for
// what it holds, whatever its container and codec: the file's channels, its
// own rate, its length without the encoder's priming and padding, and its
// loudness as ffmpeg measures the same file. Each is made here by ffmpeg from
// one stereo track at rates other than 44.1 kHz.
TEST_F (ServiceTest, EveryAcceptedKindIsReadForWhatItHolds)
{
    const auto folder = service->dataFolder().parent_path() / "kinds";
    fs::create_directories (folder);
    constexpr double seconds = 6.0;

    struct Kind { const char* file; int rate; const char* encode; bool master; };
    const Kind kinds[] {
        { "tone.wav", 48000, "-c:a pcm_s16le", false },
        { "tone.aiff", 96000, "-c:a pcm_s24be", false },
        { "tone.flac", 48000, "-c:a flac", false },
        { "tone.mp3", 22050, "-c:a libmp3lame -b:a 128k", false },
        { "tone.m4a", 48000, "-c:a aac -b:a 192k", true },
        { "tone.aac", 48000, "-c:a aac -b:a 192k -f adts", false },
        { "tone.mp4", 32000, "-c:a aac -b:a 160k -f mp4", false },
        { "tone.ogg", 48000, "-c:a libvorbis -q:a 6", false },
        { "tone.oga", 48000, "-c:a flac -f ogg", false },
        { "tone.opus", 48000, "-c:a libopus -b:a 160k", true },
        { "tone.webm", 48000, "-c:a libopus -b:a 160k -f webm", false },
        { "tone.caf", 48000, "-c:a pcm_s24le -f caf", false },
    };

    for (const auto& kind : kinds)
    {
        SCOPED_TRACE (kind.file);
        const auto source = folder / (std::string (kind.file) + ".source.wav");
        const auto file = folder / kind.file;
        kestrune::test::writeFile (source, kestrune::test::wavBytes (kestrune::test::makeTrack (TrackKind::mix, seconds, kind.rate),
                                                                     kind.rate));
        kestrune::test::runCommand ("ffmpeg -nostdin -v error -y -i '" + source.string() + "' " + kind.encode + " '" + file.string() + "'");
        const auto bytes = fileBytes (file);
        ASSERT_GT (bytes.size(), 1000u) << "ffmpeg made no " << kind.file;
        const auto expected = kestrune::test::ffmpegLoudness (file).integrated;
        ASSERT_TRUE (std::isfinite (expected));

        const auto upload = postUpload (*client, bytes, kind.file);
        if (! upload || upload->status != 200)
        {
            ADD_FAILURE() << "refused: " << (upload ? upload->body : "no answer");
            continue;   // the other kinds still say what they are read as
        }
        const auto a = parse (upload);
        EXPECT_EQ (a["channels"], 2);
        EXPECT_EQ (a["sampleRate"], kind.rate);
        EXPECT_NEAR (a["durationSeconds"].get<double>(), seconds, 0.1);
        ASSERT_TRUE (a["lufs"].is_number()) << a;
        EXPECT_NEAR (a["lufs"].get<double>(), expected, 1.0);
        EXPECT_LE (a["samplePeak"].get<double>(), 0.0);

        if (! kind.master)
            continue;

        const auto reply = parse (postMaster (*client, bytes, {}, kind.file));
        ASSERT_TRUE (reply.contains ("objectKey")) << reply;
        EXPECT_NEAR (reply["analysisBefore"]["lufs"].get<double>(), expected, 1.0);
        const auto wav = paidMasterWav (*client, reply);
        ASSERT_GE (wav.size(), 44u);
        const auto masterFile = folder / (std::string (kind.file) + ".master.wav");
        kestrune::test::writeFile (masterFile, wav);
        const auto [codec, duration] = kestrune::test::ffprobeAudio (masterFile);
        EXPECT_NEAR (duration, seconds, 0.1);
        const auto measured = kestrune::test::ffmpegLoudness (masterFile);
        EXPECT_NEAR (measured.integrated, -14.0, 0.5);
        EXPECT_LE (measured.truePeak, -1.0);
    }

    // Bytes that begin as an MP3 frame's header and go on as nothing at all are
    // no file of any kind read, whatever their name says.
    std::string notAudio = "\xff\xfb\x90\x00";
    juce::Random random (68);
    while (notAudio.size() < 200000)
        notAudio.push_back ((char) random.nextInt (256));
    for (const char* name : { "frames.mp3", "frames.m4a" })
    {
        SCOPED_TRACE (name);
        for (const auto& r : { postUpload (*client, notAudio, name), postMaster (*client, notAudio, {}, name) })
        {
            ASSERT_TRUE (r);
            EXPECT_EQ (r->status, 415) << r->body;
            EXPECT_EQ (parse (r).value ("error", ""),
                       "Please choose an audio file (WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF) from Files or your export folder.");
        }
    }
}

// Files at and past the limits the program keeps: each refused in the
// program's own words (see the probe's test of the same table) by both routes
// that take a file, before anything is sized by its header; or taken, a file
// of more than two channels measured from its first two.
TEST_F (ServiceTest, EdgeFilesAreRefusedInTheProgramsWords)
{
    ASSERT_EQ (kestrune::test::missingProgram ("ffmpeg", "ffmpeg"), "");
    const juce::File folder (juce::String ((service->dataFolder().parent_path() / "edge-files").string()));
    ASSERT_TRUE (folder.createDirectory().wasOk());
    const auto files = kestrune::test::makeHostileAudioFiles (folder);
    ASSERT_FALSE (files.empty());

    for (const auto& f : files)
    {
        const auto name = f.file.getFileName().toStdString();
        SCOPED_TRACE (name);
        juce::MemoryBlock data;
        ASSERT_TRUE (f.file.loadFileAsData (data));
        const std::string bytes (static_cast<const char*> (data.getData()), data.getSize());

        const auto upload = postUpload (*client, bytes, name);
        ASSERT_TRUE (upload);
        if (f.words.isEmpty())
        {
            EXPECT_EQ (upload->status, 200) << upload->body;
            EXPECT_EQ (parse (upload).value ("channels", 0), std::min (2, f.channels));
            continue;
        }
        const auto master = postMaster (*client, bytes, {}, name);
        ASSERT_TRUE (master);
        for (const auto* r : { &upload, &master })
        {
            EXPECT_GE ((*r)->status, 400) << (*r)->body;
            EXPECT_EQ (parse (*r).value ("error", ""), f.words.toStdString());
        }
    }
}

// A master of an MP3 lines up with its source as a master of the WAV does:
// the same length and no shift, whatever the encoder put around the music.
TEST_F (ServiceTest, MasterOfAnMp3LinesUpWithItsSource)
{
    const double sr = 44100.0;
    const auto track = kestrune::test::makeTrack (TrackKind::wide, 6.0, sr);
    const auto wavBytes = kestrune::test::wavBytes (track, sr, 16);
    const auto mp3 = mp3Of (service->dataFolder().parent_path(), "aligned-source", wavBytes, "256k");
    ASSERT_GT (mp3.size(), 1000u) << "ffmpeg made no MP3";

    auto masterOf = [&] (const std::string& bytes) {
        juce::AudioBuffer<float> out;
        const auto reply = parse (postMaster (*client, bytes));
        EXPECT_TRUE (reply.contains ("objectKey")) << reply;
        const auto wav = paidMasterWav (*client, reply);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (
            format.createReaderFor (new juce::MemoryInputStream (wav.data(), wav.size(), false), true));
        if (reader != nullptr)
        {
            out.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&out, 0, out.getNumSamples(), 0, true, true);
        }
        return out;
    };
    const auto fromWav = masterOf (wavBytes);
    const auto fromMp3 = masterOf (mp3);
    ASSERT_EQ (fromWav.getNumSamples(), track.getNumSamples());
    EXPECT_NEAR (fromMp3.getNumSamples(), track.getNumSamples(), 4);
    ASSERT_GT (fromMp3.getNumSamples(), (int) (4 * sr));

    // The shift that best lines the MP3's master up with the WAV's, over one
    // second in the middle: the encoder's delay alone would be over 1000 samples.
    const int from = (int) (2 * sr), span = (int) sr, reach = 2048;
    int best = 0;
    double bestSum = -HUGE_VAL;
    for (int lag = -reach; lag <= reach; ++lag)
    {
        double sum = 0.0;
        for (int i = from; i < from + span; ++i)
            sum += (double) fromWav.getSample (0, i) * fromMp3.getSample (0, i + lag);
        if (sum > bestSum)
        {
            bestSum = sum;
            best = lag;
        }
    }
    EXPECT_LE (std::abs (best), 2) << "the MP3's master is shifted by " << best << " samples";
}

TEST_F (ServiceTest, BadInputIsAnswered400Or415WithError)
{
    struct Case { const char* name; std::function<httplib::Result()> send; int status; };
    const std::string notAudio = "this is plain text, not audio at all";
    const Case cases[] {
        { "master without file", [&] { return client->Post ("/master", httplib::MultipartFormDataItems { { "stylePreset", "STREAM", "", "" } }); }, 400 },
        { "master not multipart", [&] { return client->Post ("/master", "file=abc", "application/x-www-form-urlencoded"); }, 400 },
        { "master broken multipart", [&] { return client->Post ("/master", "--xyz\r\nbroken", "multipart/form-data; boundary=xyz"); }, 400 },
        { "master unknown preset", [&] { return postMaster (*client, shortTrack(), { "LOUDER" }); }, 400 },
        { "master target not a number", [&] { return postMaster (*client, shortTrack(), { "STREAM", "loud" }); }, 400 },
        { "master target out of range", [&] { return postMaster (*client, shortTrack(), { "STREAM", "3" }); }, 400 },
        { "master width not a number", [&] { return postMaster (*client, shortTrack(), { "STREAM", "-14", "wide" }); }, 400 },
        { "master not audio", [&] { return postMaster (*client, notAudio); }, 415 },
        { "upload not audio", [&] { return postUpload (*client, notAudio); }, 415 },
        { "upload empty file", [&] { return postUpload (*client, ""); }, 400 },
        { "validate malformed json", [&] { return client->Post ("/api/discount/validate", "{bad", "application/json"); }, 400 },
        { "redeem not an object", [&] { return client->Post ("/api/discount/redeem", "[1,2]", "application/json"); }, 400 },
        { "session malformed json", [&] { return client->Post ("/api/checkout/session", "", "application/json"); }, 400 },
        { "download malformed json", [&] { return client->Post ("/master/download", "{", "application/json"); }, 400 },
        { "deliver malformed json", [&] { return client->Post ("/master/deliver", "nope", "application/json"); }, 400 },
        { "ticket malformed json", [&] { return client->Post ("/api/support/tickets", "{]", "application/json"); }, 400 },
        { "verify without keys", [&] { return client->Get ("/api/checkout/verify"); }, 400 },
        { "download-session without keys", [&] { return client->Get ("/master/download-session"); }, 400 },
        { "json body over 1 MiB", [&] { return client->Post ("/api/discount/validate", std::string (2 << 20, ' '), "application/json"); }, 413 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = c.send();
        ASSERT_TRUE (r);
        EXPECT_EQ (r->status, c.status) << r->body;
        EXPECT_FALSE (parse (r).value ("error", "").empty()) << r->body;
    }
}

TEST_F (ServiceTest, UnknownKeysAnd404AndNoPathEscapes)
{
    const std::string unknown (32, 'a');
    struct Case { const char* name; std::function<httplib::Result()> send; int status; };
    const Case cases[] {
        { "preview of unknown key", [&] { return client->Get (("/previews/" + unknown + ".mp3").c_str()); }, 404 },
        { "preview path escape", [&] { return client->Get ("/previews/..%2Fsettings.json"); }, 404 },
        { "master path escape", [&] { return client->Get ("/masters/..%2F..%2Fsettings.json?exp=9999999999&sig=00"); }, 404 },
        { "master with dots", [&] { return client->Get ("/masters/../settings.json"); }, 404 },
        { "download of unknown master", [&] { return postJson (*client, "/master/download", { { "objectKey", unknown }, { "freeOrderId", "fo_" + unknown } }); }, 404 },
        { "download with escaping key", [&] { return postJson (*client, "/master/download", { { "objectKey", "../settings" }, { "freeOrderId", "x" } }); }, 404 },
        { "download with unknown order", [&] { return postJson (*client, "/master/download", { { "objectKey", master()["objectKey"] }, { "freeOrderId", "fo_" + unknown } }); }, 404 },
        { "download with escaping order", [&] { return postJson (*client, "/master/download", { { "objectKey", master()["objectKey"] }, { "freeOrderId", "../../settings" } }); }, 404 },
        { "verify of unknown session", [&] { return client->Get (("/api/checkout/verify?session_id=cs_test_" + unknown + "&object_key=" + unknown).c_str()); }, 404 },
        { "verify of escaping session", [&] { return client->Get (("/api/checkout/verify?session_id=..%2F..%2Fsettings&object_key=" + unknown).c_str()); }, 404 },
        { "redeem for unknown master", [&] { return postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", unknown } }); }, 404 },
        { "unknown discount code", [&] { return postJson (*client, "/api/discount/validate", { { "code", "NOPE" } }); }, 404 },
        { "session for unknown master", [&] { return postJson (*client, "/api/checkout/session", { { "objectKey", unknown } }); }, 404 },
        { "pay page of unknown session", [&] { return client->Get (("/pay/cs_test_" + unknown).c_str()); }, 404 },
        { "unknown route", [&] { return client->Get ("/no/such/thing"); }, 404 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = c.send();
        ASSERT_TRUE (r);
        EXPECT_EQ (r->status, c.status) << r->body;
        if (r->get_header_value ("Content-Type") == "application/json")
            EXPECT_FALSE (parse (r).value ("error", "").empty()) << r->body;
    }
    // Nothing was created outside the data folder, and the settings file stays private.
    EXPECT_FALSE (fs::exists (service->dataFolder().parent_path() / "settings"));
    EXPECT_EQ (fs::status (service->dataFolder() / "settings.json").permissions() & fs::perms::others_read, fs::perms::none);
}

//==============================================================================
TEST_F (ServiceTest, DiscountCodesPriceAndRedeem)
{
    auto v = parse (postJson (*client, "/api/discount/validate", { { "code", " save20 " } }));
    EXPECT_EQ (v, json::parse (R"({"valid":true,"code":"SAVE20","isFree":false,"percentOff":20,"finalCents":720,"finalLabel":"$7.20","priceCents":900})"));

    v = parse (postJson (*client, "/api/discount/validate", { { "code", "freemaster" } }));
    EXPECT_TRUE (v["isFree"].get<bool>());
    EXPECT_EQ (v["finalCents"], 0);

    // Only a free code redeems; a percentage code is for checkout.
    auto r = postJson (*client, "/api/discount/redeem", { { "code", "SAVE20" }, { "objectKey", master()["objectKey"] } });
    EXPECT_EQ (r->status, 400);
    EXPECT_FALSE (parse (r).value ("ok", true));

    const auto order = parse (postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", ownMaster() } }));
    EXPECT_TRUE (order.value ("ok", false));
    EXPECT_TRUE (std::regex_match (order.value ("freeOrderId", ""), std::regex ("fo_[0-9a-f]{32}")));

    // A free code at checkout is refused with the sentence the callers show.
    r = postJson (*client, "/api/checkout/session", { { "objectKey", master()["objectKey"] }, { "trackTitle", "t" },
                                                      { "returnPath", "/master" }, { "promoCode", "FREEMASTER" } });
    EXPECT_EQ (r->status, 400);
    EXPECT_TRUE (parse (r)["isFree"].get<bool>());
    EXPECT_EQ (parse (r)["error"], "This code makes your master free. Apply the code, then continue without Stripe checkout.");

    const auto s = parse (postJson (*client, "/api/checkout/session", { { "objectKey", master()["objectKey"] }, { "trackTitle", "t" },
                                                                        { "returnPath", "/master" }, { "promoCode", "halfoff" } }));
    EXPECT_EQ (s["amountCents"], 450);
}

TEST_F (ServiceTest, CheckoutPayCancelVerifyAndDownload)
{
    const std::string key = master()["objectKey"];
    auto openSession = [&]
    {
        return parse (postJson (*client, "/api/checkout/session", { { "objectKey", key }, { "trackTitle", "My <Song>" }, { "returnPath", "/master" } }));
    };
    auto download = [&] (const std::string& sessionId)
    {
        return postJson (*client, "/master/download", { { "objectKey", key }, { "trackTitle", "x" }, { "stripeSessionId", sessionId } });
    };

    // Paid road.
    const auto s = openSession();
    const std::string id = s.value ("sessionId", "");
    ASSERT_TRUE (std::regex_match (id, std::regex ("cs_test_[0-9a-f]{32}"))) << s;
    EXPECT_EQ (s["url"], service->baseUrl() + "/pay/" + id);

    const auto page = client->Get (pathOf (s["url"]).c_str());
    ASSERT_TRUE (page && page->status == 200);
    EXPECT_NE (page->body.find ("id=\"pay\""), std::string::npos);
    EXPECT_NE (page->body.find ("id=\"cancel\""), std::string::npos);
    EXPECT_NE (page->body.find ("My &lt;Song&gt;"), std::string::npos);   // escaped

    EXPECT_EQ (download (id)->status, 402);   // not paid yet
    auto verify = parse (client->Get (("/api/checkout/verify?session_id=" + id + "&object_key=" + key).c_str()));
    EXPECT_FALSE (verify["paid"].get<bool>());
    EXPECT_FALSE (verify.contains ("error"));

    auto pay = client->Post (("/pay/" + id + "/complete").c_str(), "email=buyer%40example.org", "application/x-www-form-urlencoded");
    ASSERT_TRUE (pay);
    EXPECT_EQ (pay->status, 303);
    EXPECT_EQ (pay->get_header_value ("Location"), service->baseUrl() + "/master?checkout=success&session_id=" + id);

    verify = parse (client->Get (("/api/checkout/verify?session_id=" + id + "&object_key=" + key).c_str()));
    EXPECT_EQ (verify, json ({ { "paid", true }, { "sessionId", id }, { "email", "buyer@example.org" }, { "status", "paid" }, { "amountCents", 900 } }));

    // Verification of another master's key is refused, in words a caller can
    // tell from a 403 of something in between.
    const auto foreign = client->Get (("/api/checkout/verify?session_id=" + id + "&object_key=" + std::string (32, 'b')).c_str());
    EXPECT_EQ (foreign->status, 403);
    EXPECT_EQ (parse (foreign)["status"], "other_master");

    const auto link = parse (download (id));
    ASSERT_TRUE (link.value ("success", false)) << link;
    const auto wav = client->Get ((pathOf (link["playbackUrl"]) + "&download=1").c_str());
    ASSERT_TRUE (wav && wav->status == 200);
    EXPECT_EQ (wav->body.substr (8, 4), "WAVE");
    EXPECT_EQ (wav->get_header_value ("Content-Disposition"), "attachment; filename=\"Test track.wav\"");

    // Cancelled road, on another master (this one is paid for and gets no
    // second payment page).
    const std::string otherKey = parse (postMaster (*client, shortTrack()))["objectKey"];
    const auto c = parse (postJson (*client, "/api/checkout/session", { { "objectKey", otherKey }, { "returnPath", "/master" } }));
    const std::string cid = c["sessionId"];
    auto cancel = client->Post (("/pay/" + cid + "/cancel").c_str(), "", "application/x-www-form-urlencoded");
    EXPECT_EQ (cancel->status, 303);
    EXPECT_EQ (cancel->get_header_value ("Location"), service->baseUrl() + "/master?checkout=cancelled&session_id=" + cid);
    verify = parse (client->Get (("/api/checkout/verify?session_id=" + cid + "&object_key=" + otherKey).c_str()));
    EXPECT_FALSE (verify["paid"].get<bool>());
    const auto downloadOther = [&] {
        return postJson (*client, "/master/download", { { "objectKey", otherKey }, { "stripeSessionId", cid } })->status;
    };
    EXPECT_EQ (downloadOther(), 402);

    // Paying after cancelling changes nothing.
    client->Post (("/pay/" + cid + "/complete").c_str(), "", "application/x-www-form-urlencoded");
    EXPECT_EQ (downloadOther(), 402);

    // The return page exists for a browser that is not caught.
    EXPECT_EQ (client->Get (("/master?checkout=success&session_id=" + id).c_str())->status, 200);

    // Return paths stay on this site.
    for (const char* bad : { "//evil.example/x", "https://evil.example/", "master", "/a b" })
        EXPECT_EQ (postJson (*client, "/api/checkout/session", { { "objectKey", key }, { "returnPath", bad } })->status, 400) << bad;
}

// A record is replaced in one step: pollers verifying a checkout session
// while it is rewritten (ended by a newer page, cancelled, paid) always read
// it, never 404. A master the service no longer has is said so in its own words.
TEST_F (ServiceTest, RecordsAreNeverMissingWhileTheyAreRewritten)
{
    const auto key = ownMaster();
    std::mutex lock;
    std::string current;
    std::atomic<bool> stop { false };
    std::atomic<int> polls { 0 };
    std::vector<std::string> wrong;

    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i)
        pollers.emplace_back ([&]
        {
            auto c = clientFor (*service);
            while (! stop)
            {
                std::string id;
                {
                    std::lock_guard<std::mutex> g (lock);
                    id = current;
                }
                if (id.empty())
                    continue;
                const auto r = c->Get (("/api/checkout/verify?session_id=" + id + "&object_key=" + key).c_str());
                if (! r || r->status != 200)
                {
                    std::lock_guard<std::mutex> g (lock);
                    wrong.push_back (r ? std::to_string (r->status) + " " + r->body : "no answer");
                }
                ++polls;
            }
        });

    // Waits until every poller has read the current record a few more times
    // (none is read before there is one).
    const auto polled = [&]
    {
        {
            std::lock_guard<std::mutex> g (lock);
            if (current.empty())
                return;
        }
        const int until = polls + 6;
        const auto deadline = kestrune::test::waitDeadline();
        while (polls < until && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };
    const auto open = [&]
    {
        const std::string id = parse (postJson (*client, "/api/checkout/session", { { "objectKey", key }, { "returnPath", "/master" } }))["sessionId"];
        return id;
    };

    std::string previous;
    for (int round = 0; round < 40; ++round)
    {
        // The new page ends the one the pollers read: that record is rewritten.
        const auto id = open();
        ASSERT_FALSE (id.empty());
        polled();
        {
            std::lock_guard<std::mutex> g (lock);
            current = id;
        }
        polled();
        if (round % 2 == 1)
        {
            ASSERT_EQ (client->Post (("/pay/" + id + "/cancel").c_str(), "", "application/x-www-form-urlencoded")->status, 303);
            polled();
        }
        previous = id;
    }
    const auto paid = open();
    {
        std::lock_guard<std::mutex> g (lock);
        current = paid;
    }
    polled();
    ASSERT_EQ (client->Post (("/pay/" + paid + "/complete").c_str(), "email=buyer%40example.org", "application/x-www-form-urlencoded")->status, 303);
    polled();
    stop = true;
    for (auto& p : pollers)
        p.join();

    EXPECT_TRUE (wrong.empty()) << wrong.size() << " checks missed the record, first: " << wrong.front();
    EXPECT_GT (polls.load(), 40 * 12);
    EXPECT_TRUE (parse (client->Get (("/api/checkout/verify?session_id=" + paid + "&object_key=" + key).c_str()))["paid"].get<bool>());
    EXPECT_TRUE (fs::is_empty (service->dataFolder() / "tmp")) << "no half-written record is left";

    // Gone: the service says so, apart from every other refusal.
    const auto gone = parse (postJson (*client, "/master/download", { { "objectKey", std::string (32, 'c') }, { "stripeSessionId", paid } }));
    EXPECT_EQ (gone["gone"], true);
    EXPECT_EQ (gone["error"], "Unknown or expired master.");
    EXPECT_FALSE (parse (postJson (*client, "/master/download", { { "objectKey", key }, { "stripeSessionId", previous } })).contains ("gone"));
}

// "gone" is the service's word that a master is no more, on which a program
// keeping the master for download lets it go: it is said only when the
// service knows (no record, its time passed, its WAV removed). A record or a
// WAV that is there and cannot be read (damaged, a folder in its place: no
// reader gets past either, root included) is a fault of the service's, 5xx
// without "gone", and the master downloads again once it reads.
TEST_F (ServiceTest, AMasterIsSaidGoneOnlyWhenTheServiceKnowsItIs)
{
    const auto key = ownMaster();
    const auto order = parse (postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", key } }));
    ASSERT_TRUE (order.value ("ok", false)) << order.dump();
    const auto record = service->dataFolder() / "masters" / (key + ".json");
    const auto wav = service->dataFolder() / "masters" / (key + ".wav");
    const auto recordText = fileBytes (record);
    const auto wavBytes = fileBytes (wav);
    const auto ask = [&] { return postJson (*client, "/master/download", { { "objectKey", key }, { "freeOrderId", order["freeOrderId"] } }); };
    const auto putBack = [&]
    {
        fs::remove_all (record);
        fs::remove_all (wav);
        kestrune::test::writeFile (record, recordText);
        kestrune::test::writeFile (wav, wavBytes);
    };

    auto expired = json::parse (recordText);
    expired["expiresAtEpoch"] = 1;
    struct Case { const char* what; std::function<void()> damage; bool gone; };
    const Case cases[] {
        { "no record", [&] { fs::remove (record); }, true },
        { "its time passed", [&] { kestrune::test::writeFile (record, expired.dump()); }, true },
        { "its WAV removed", [&] { fs::remove (wav); }, true },
        { "a record cut short", [&] { kestrune::test::writeFile (record, recordText.substr (0, recordText.size() / 2)); }, false },
        { "a folder where the record was", [&] { fs::remove (record); fs::create_directories (record / "inside"); }, false },
        { "a folder where the WAV was", [&] { fs::remove (wav); fs::create_directories (wav / "inside"); }, false },
    };

    ASSERT_EQ (ask()->status, 200);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.damage();
        const auto answer = ask();
        ASSERT_TRUE (answer);
        const auto body = parse (answer);
        if (c.gone)
        {
            EXPECT_EQ (answer->status, 404);
            EXPECT_EQ (body.value ("gone", false), true) << answer->body;
        }
        else
        {
            EXPECT_GE (answer->status, 500) << answer->body;
            EXPECT_FALSE (body.contains ("gone")) << answer->body;
            EXPECT_EQ (body.value ("success", true), false) << answer->body;
            EXPECT_FALSE (body.value ("error", std::string()).empty()) << answer->body;
        }
        putBack();
        EXPECT_EQ (ask()->status, 200) << "not served again once it reads";
    }
}

// One master, one payment: a new payment page ends the master's earlier
// open ones (they then refuse payment with a clear line, and their check
// says why), and a master paid for gets no new page: the answer names the
// paid session. Each master's own pages are apart from another master's.
TEST_F (ServiceTest, AMasterIsPaidForOnce)
{
    const std::string key = parse (postMaster (*client, shortTrack()))["objectKey"];
    const std::string otherKey = parse (postMaster (*client, shortTrack()))["objectKey"];
    auto open = [&] (const std::string& k) { return postJson (*client, "/api/checkout/session", { { "objectKey", k }, { "returnPath", "/master" } }); };
    auto verify = [&] (const std::string& id, const std::string& k) {
        return parse (client->Get (("/api/checkout/verify?session_id=" + id + "&object_key=" + k).c_str()));
    };
    auto pay = [&] (const std::string& id) {
        return client->Post (("/pay/" + id + "/complete").c_str(), "email=buyer%40example.org", "application/x-www-form-urlencoded");
    };

    const std::string a = parse (open (key))["sessionId"];
    const std::string other = parse (open (otherKey))["sessionId"];
    const std::string b = parse (open (key))["sessionId"];
    ASSERT_FALSE (a.empty() || b.empty() || other.empty());

    // A is ended by B; the other master's page is not.
    auto checked = verify (a, key);
    EXPECT_FALSE (checked["paid"].get<bool>());
    EXPECT_EQ (checked["status"], "ended");
    EXPECT_EQ (checked["error"], "This checkout was replaced by a newer one for the same master.");
    EXPECT_EQ (verify (other, otherKey)["status"], "open");
    const auto endedPage = client->Get (("/pay/" + a).c_str());
    ASSERT_TRUE (endedPage);
    EXPECT_NE (endedPage->body.find ("replaced by a newer one for the same master"), std::string::npos);
    EXPECT_EQ (endedPage->body.find ("id=\"pay\""), std::string::npos);

    // A page loaded before it was ended takes no payment when its Pay is pressed.
    auto refused = pay (a);
    ASSERT_TRUE (refused);
    EXPECT_EQ (refused->status, 409);
    EXPECT_NE (refused->body.find ("nothing was charged"), std::string::npos);
    EXPECT_EQ (verify (a, key)["status"], "ended");

    // B pays; from then on the master gets no new page, and the answer names B.
    ASSERT_EQ (pay (b)->status, 303);
    const auto again = open (key);
    ASSERT_TRUE (again);
    EXPECT_EQ (again->status, 409);
    const auto answer = parse (again);
    EXPECT_EQ (answer["paid"], true);
    EXPECT_EQ (answer["paidSessionId"], b);
    EXPECT_EQ (answer["isFree"], false);
    EXPECT_EQ (answer["error"], "This master is paid for already.");
    EXPECT_FALSE (answer.contains ("url"));

    // The other master is still open and is paid on its own.
    ASSERT_EQ (pay (other)->status, 303);
    EXPECT_TRUE (verify (other, otherKey)["paid"].get<bool>());
}

// A free code and a payment are one payment too: a master paid for is not
// made free on top (the code is kept, and the answer names the paid
// session), and once a master is free its payment page still open takes no
// money and it gets no new one.
TEST_F (ServiceTest, AMasterIsNotBothPaidForAndFree)
{
    auto open = [&] (const std::string& k) { return postJson (*client, "/api/checkout/session", { { "objectKey", k }, { "returnPath", "/master" } }); };
    auto redeem = [&] (const std::string& k) { return postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", k } }); };
    auto pay = [&] (const std::string& id) {
        return client->Post (("/pay/" + id + "/complete").c_str(), "email=buyer%40example.org", "application/x-www-form-urlencoded");
    };

    const auto paidKey = ownMaster();
    const std::string paidId = parse (open (paidKey))["sessionId"];
    ASSERT_EQ (pay (paidId)->status, 303);
    const auto refused = redeem (paidKey);
    ASSERT_TRUE (refused);
    EXPECT_EQ (refused->status, 409);
    const auto answer = parse (refused);
    EXPECT_EQ (answer["ok"], false);
    EXPECT_EQ (answer["paid"], true);
    EXPECT_EQ (answer["paidSessionId"], paidId);
    EXPECT_EQ (answer["error"], "This master is paid for already.");

    const auto freeKey = ownMaster();
    const std::string left = parse (open (freeKey))["sessionId"];
    ASSERT_EQ (redeem (freeKey)->status, 200);
    const auto late = pay (left);
    ASSERT_TRUE (late);
    EXPECT_EQ (late->status, 409);
    EXPECT_NE (late->body.find ("nothing was charged"), std::string::npos);
    const auto again = open (freeKey);
    ASSERT_TRUE (again);
    EXPECT_EQ (again->status, 409);
    EXPECT_EQ (parse (again)["paid"], true);
    EXPECT_FALSE (parse (again).contains ("url"));
}

TEST_F (ServiceTest, SignedAddressesDeliveryAndDownloadSession)
{
    const auto key = ownMaster();
    const auto order = parse (postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", key } }));
    const json paid { { "objectKey", key }, { "trackTitle", "Song" }, { "freeOrderId", order["freeOrderId"] } };

    const auto link = parse (postJson (*client, "/master/download", paid));
    const std::string url = pathOf (link["playbackUrl"]);
    ASSERT_EQ (client->Get (url.c_str())->status, 200);

    // Tampering with the signature or the expiry is refused.
    std::string tampered = url;
    const auto at = tampered.find ("sig=") + 4;
    tampered[at] = tampered[at] == '0' ? '1' : '0';
    EXPECT_EQ (client->Get (tampered.c_str())->status, 403);
    EXPECT_EQ (client->Get (std::regex_replace (url, std::regex ("exp=([0-9]+)"), "exp=$019").c_str())->status, 403);
    EXPECT_EQ (client->Get (("/masters/" + key + ".wav").c_str())->status, 403);

    // Delivery records the mail in the outbox and answers the addresses.
    auto body = paid;
    body["email"] = "Listener@Example.org";
    body["playbackUrl"] = link["playbackUrl"];
    body["expiresAt"] = link["expiresAt"];
    const auto delivered = parse (postJson (*client, "/master/deliver", body));
    ASSERT_TRUE (delivered.value ("success", false)) << delivered;
    for (const char* k : { "playbackUrl", "downloadPageUrl", "expiresAt" })
        EXPECT_FALSE (delivered.value (k, "").empty()) << k;
    int mails = 0;
    for (const auto& f : fs::directory_iterator (service->dataFolder() / "outbox"))
    {
        const auto mail = json::parse (std::ifstream (f.path()));
        if (mail["to"] == "Listener@Example.org")
        {
            ++mails;
            EXPECT_EQ (mail["downloadPageUrl"], delivered["downloadPageUrl"]);
        }
    }
    EXPECT_EQ (mails, 1);

    // The delivery page's query opens a fresh download address.
    const std::string pageUrl = delivered["downloadPageUrl"];
    const auto query = pageUrl.substr (pageUrl.find ('?') + 1);
    const auto session = parse (client->Get (("/master/download-session?" + query).c_str()));
    ASSERT_TRUE (session.value ("success", false)) << session;
    EXPECT_EQ (client->Get (pathOf (session["playbackUrl"]).c_str())->status, 200);
    EXPECT_EQ (client->Get (("/master/download-session?" + std::regex_replace (query, std::regex ("sig=[0-9a-f]"), "sig=z")).c_str())->status, 403);
    EXPECT_EQ (client->Get (pathOf (pageUrl).c_str())->status, 200);

    // Refusals: a bad address, an unpaid order.
    body["email"] = "not an address\r\nBcc: x@y.z";
    EXPECT_EQ (postJson (*client, "/master/deliver", body)->status, 400);
    body["email"] = "a@b.org";
    body.erase ("freeOrderId");
    EXPECT_EQ (postJson (*client, "/master/deliver", body)->status, 402);
}

namespace
{
// A raw loopback connection to the service (closed with the object).
struct RawConnection
{
    int fd = -1;

    explicit RawConnection (int port)
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        timeval tv { 30, 0 };
        ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof (tv));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons ((uint16_t) port);
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0)
        {
            ::close (fd);
            fd = -1;
        }
    }
    ~RawConnection() { if (fd >= 0) ::close (fd); }
    RawConnection (RawConnection&& o) noexcept : fd (std::exchange (o.fd, -1)) {}

    bool send (const std::string& text) const
    {
        return ::send (fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t) text.size();
    }

    // Everything up to the service closing the connection.
    std::string readAll() const
    {
        std::string in;
        char buf[8192];
        for (ssize_t n; (n = ::recv (fd, buf, sizeof (buf), 0)) > 0;)
            in.append (buf, (size_t) n);
        return in;
    }
};
} // namespace

// Idle connections and clients that send their headers a byte at a time hold
// only their own connection: everybody else is answered at once.
TEST_F (ServiceTest, IdleAndSlowClientsDoNotHoldUpOthers)
{
    std::vector<RawConnection> idle, slow;
    for (int i = 0; i < 8; ++i)
    {
        idle.emplace_back (service->port());
        ASSERT_GE (idle.back().fd, 0);
    }
    for (int i = 0; i < 8; ++i)
    {
        slow.emplace_back (service->port());
        ASSERT_TRUE (slow.back().send ("POST /api/discount/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }

    // The slow clients go on sending one byte each every 100 ms.
    std::mutex mutex;
    std::condition_variable stop;
    bool done = false;
    std::thread drip ([&]
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! stop.wait_for (lock, std::chrono::milliseconds (100), [&] { return done; }))
            for (auto& c : slow)
                c.send ("a");
    });

    const auto started = std::chrono::steady_clock::now();
    const auto r = postJson (*client, "/api/discount/validate", { { "code", "FREEMASTER" } });
    const auto took = std::chrono::steady_clock::now() - started;

    {
        std::lock_guard<std::mutex> lock (mutex);
        done = true;
    }
    stop.notify_all();
    drip.join();

    ASSERT_TRUE (r);
    EXPECT_EQ (r->status, 200) << r->body;
    // Starved, the answer waits for as long as the slow clients go on, which
    // here is until it comes: far past this bound, which a loaded machine's
    // scheduling alone does not reach.
    EXPECT_LT (took, std::chrono::seconds (5))
        << std::chrono::duration_cast<std::chrono::milliseconds> (took).count() << " ms";
}

// A request with neither Content-Length nor chunked encoding has an empty
// body, as a beacon sends it; it is answered, not read until a timeout.
TEST_F (ServiceTest, APostWithoutLengthHasAnEmptyBody)
{
    struct Case { const char* request; const char* status; };
    const Case cases[] {
        { "POST /api/track/pageview HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 204" },
        { "POST /api/discount/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        RawConnection raw (service->port());
        ASSERT_TRUE (raw.send (c.request));
        const auto answer = raw.readAll();
        EXPECT_EQ (answer.rfind (c.status, 0), 0u) << answer;
        if (std::string (c.status) == "HTTP/1.1 400")
            EXPECT_NE (answer.find ("Malformed JSON body."), std::string::npos) << answer;
    }
}

// A key with a NUL in it is refused as a whole; it is not read up to the NUL.
TEST_F (ServiceTest, KeysWithANulAreRefused)
{
    const auto key = ownMaster();
    const auto session = parse (postJson (*client, "/api/checkout/session", { { "objectKey", key } }));
    const std::string sessionId = session["sessionId"];
    const auto order = parse (postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", key } }));
    ASSERT_TRUE (order.value ("ok", false)) << order;
    const std::string orderId = order["freeOrderId"];
    const std::string nul ("\0x", 2);

    const std::pair<const char*, json> bodies[] {
        { "/master/download", { { "objectKey", key + nul }, { "freeOrderId", orderId } } },
        { "/master/download", { { "objectKey", key }, { "freeOrderId", orderId + nul } } },
        { "/master/deliver", { { "email", "a@example.org" }, { "objectKey", key + nul }, { "freeOrderId", orderId } } },
        { "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", key + nul } } },
        { "/api/checkout/session", { { "objectKey", key + nul } } },
    };
    for (const auto& [path, body] : bodies)
    {
        SCOPED_TRACE (body.dump());
        const auto r = postJson (*client, path, body);
        ASSERT_TRUE (r);
        EXPECT_EQ (r->status, 400) << r->body;
        EXPECT_EQ (parse (r).value ("error", ""), "Text in the request must not contain NUL characters.");
    }

    // The same key without the NUL is good.
    EXPECT_EQ (postJson (*client, "/master/download", { { "objectKey", key }, { "freeOrderId", orderId } })->status, 200);

    // In a query too.
    const auto verify = [&] (const std::string& id, const std::string& objectKey)
    {
        return client->Get (("/api/checkout/verify?session_id=" + id + "&object_key=" + objectKey).c_str())->status;
    };
    EXPECT_EQ (verify (sessionId, key), 200);
    EXPECT_EQ (verify (sessionId + "%00x", key), 404);
    EXPECT_EQ (verify (sessionId, key + "%00x"), 403);
    EXPECT_EQ (client->Get (("/master/download-session?key=" + key + "%00x&exp=9999999999&sig=00").c_str())->status, 403);
}

// The saved master is named after the track, with ".wav" once.
TEST_F (ServiceTest, AFileNameTitleGivesOneWavExtension)
{
    const std::pair<const char*, const char*> titles[] {
        { "Song.wav", "Song.wav" }, { "Take 2.FLAC", "Take 2.wav" }, { "Demo", "Demo.wav" }, { ".wav", "Kestrune master.wav" },
    };
    for (const auto& [title, saved] : titles)
    {
        SCOPED_TRACE (title);
        MasterRequest request;
        request.title = title;
        const auto m = parse (postMaster (*client, shortTrack(), request));
        ASSERT_TRUE (m.contains ("objectKey")) << m;
        const auto order = parse (postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", m["objectKey"] } }));
        const auto link = parse (postJson (*client, "/master/download", { { "objectKey", m["objectKey"] }, { "freeOrderId", order["freeOrderId"] } }));
        ASSERT_TRUE (link.contains ("playbackUrl")) << link;
        const auto wav = client->Get ((pathOf (link["playbackUrl"]) + "&download=1").c_str());
        ASSERT_TRUE (wav && wav->status == 200);
        EXPECT_EQ (wav->get_header_value ("Content-Disposition"), std::string ("attachment; filename=\"") + saved + "\"");
    }
}

TEST_F (ServiceTest, TicketsBeaconsAndCors)
{
    auto r = postJson (*client, "/api/support/tickets", { { "topic", "billing" }, { "name", "A" }, { "email", "a@b.org" },
                                                          { "message", "Hello" }, { "page", "/contact" }, { "sentAt", "2026-01-01T00:00:00Z" } });
    EXPECT_EQ (r->status, 201);
    const std::string id = parse (r).value ("id", "");
    EXPECT_TRUE (fs::exists (service->dataFolder() / "tickets" / (id + ".json")));
    EXPECT_EQ (postJson (*client, "/api/support/tickets", { { "email", "a@b.org" } })->status, 400);

    for (const char* beacon : { "pageview", "pipeline", "master-complete", "master-failed" })
        EXPECT_EQ (postJson (*client, std::string ("/api/track/") + beacon, { { "sessionId", "s" } })->status, 204) << beacon;
    EXPECT_EQ (client->Post ("/api/track/pageview", "not json", "text/plain")->status, 204);

    std::ifstream log (service->dataFolder() / "beacons.log");
    int lines = 0;
    for (std::string line; std::getline (log, line);)
        lines += json::parse (line, nullptr, false).is_object() ? 1 : 0;
    EXPECT_GE (lines, 5);

    // The page's own requests come from another origin.
    httplib::Headers headers { { "Origin", "juce://juce.backend" }, { "Access-Control-Request-Method", "POST" } };
    r = client->Options ("/upload", headers);
    EXPECT_EQ (r->status, 204);
    EXPECT_EQ (r->get_header_value ("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ (client->Get ("/health")->get_header_value ("Access-Control-Allow-Origin"), "*");
}

//==============================================================================
TEST_F (ServiceTest, FaultSwitches)
{
    // status
    ASSERT_TRUE (service->setFault (R"({"path":"/api/discount/validate","mode":"status","status":503,"error":"Down for a moment"})"));
    auto r = postJson (*client, "/api/discount/validate", { { "code", "SAVE20" } });
    EXPECT_EQ (r->status, 503);
    EXPECT_EQ (parse (r)["error"], "Down for a moment");
    EXPECT_EQ (postJson (*client, "/api/discount/validate", { { "code", "SAVE20" } })->status, 200);   // once only

    // status on an upload (its body is read first)
    ASSERT_TRUE (service->setFault (R"({"path":"/master","method":"POST","mode":"status","status":502,"error":"Bad gateway"})"));
    r = postMaster (*client, shortTrack());
    EXPECT_EQ (r->status, 502);
    EXPECT_EQ (parse (r)["error"], "Bad gateway");

    // delay
    ASSERT_TRUE (service->setFault (R"({"path":"/health","mode":"delay","delayMs":700})"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ (client->Get ("/health")->status, 200);
    EXPECT_GE (std::chrono::steady_clock::now() - t0, std::chrono::milliseconds (650));

    // close mid-body and a wrong Content-Length: the client sees a broken answer
    const std::string preview = pathOf (master()["previewAfterMp3Url"]);
    for (const char* mode : { "close", "badLength" })
    {
        SCOPED_TRACE (mode);
        ASSERT_TRUE (service->setFault (std::string (R"({"path":"/previews/*","mode":")") + mode + "\"}"));
        auto c = clientFor (*service);
        c->set_read_timeout (5);
        r = c->Get (preview.c_str());
        EXPECT_FALSE (r && r->status == 200 && ! r->body.empty()) << "a complete answer came through";
        EXPECT_EQ (client->Get (preview.c_str())->status, 200);   // next request is clean
    }

    // a master that is not a WAV
    const auto key = ownMaster();
    const auto order = parse (postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", key } }));
    const auto link = parse (postJson (*client, "/master/download", { { "objectKey", key }, { "freeOrderId", order["freeOrderId"] } }));
    ASSERT_TRUE (service->setFault (R"({"path":"/masters/*","mode":"notWav","times":0})"));
    for (int i = 0; i < 2; ++i)
    {
        r = client->Get (pathOf (link["playbackUrl"]).c_str());
        ASSERT_TRUE (r && r->status == 200);
        EXPECT_NE (r->body.substr (0, 4), "RIFF");
    }
    ASSERT_TRUE (service->clearFaults());
    EXPECT_EQ (client->Get (pathOf (link["playbackUrl"]).c_str())->body.substr (0, 4), "RIFF");

    EXPECT_EQ (client->Post ("/__test/fault", R"({"path":"/x","mode":"explode"})", "application/json")->status, 400);
}

TEST_F (ServiceTest, HostedPagePressesPayItselfOnlyWhenSwitchedOn)
{
    // Two masters, each with a page of its own (a second page of one master would end the first).
    auto openSession = [&]
    {
        const std::string key = parse (postMaster (*client, shortTrack()))["objectKey"];
        return parse (postJson (*client, "/api/checkout/session", { { "objectKey", key } })).value ("sessionId", "");
    };
    auto page = [&] (const std::string& id) { return client->Get (("/pay/" + id).c_str())->body; };
    auto autopay = [&] (const std::string& id) { return client->Post (("/__test/checkout/" + id + "/autopay").c_str(), "", "text/plain")->status; };
    const std::string pressesPay = "getElementById('pay').click()";

    const auto id = openSession(), other = openSession();
    ASSERT_FALSE (id.empty());
    EXPECT_EQ (page (id).find ("<script"), std::string::npos);
    EXPECT_EQ (autopay ("cs_test_unknown"), 404);

    ASSERT_EQ (autopay (id), 200);
    const auto switched = page (id);
    EXPECT_NE (switched.find (pressesPay), std::string::npos);
    // The button it presses is the real one, posting to the real pay action.
    EXPECT_NE (switched.find ("action=\"/pay/" + id + "/complete\""), std::string::npos);
    EXPECT_NE (switched.find ("id=\"pay\""), std::string::npos);
    EXPECT_EQ (page (other).find ("<script"), std::string::npos);

    // Clearing the switches clears it; once paid, the page has nothing to press.
    ASSERT_TRUE (service->clearFaults());
    EXPECT_EQ (page (id).find ("<script"), std::string::npos);
    ASSERT_EQ (autopay (other), 200);
    ASSERT_EQ (client->Post (("/pay/" + other + "/complete").c_str(), "", "application/x-www-form-urlencoded")->status, 303);
    const auto paid = page (other);
    EXPECT_EQ (paid.find ("<script"), std::string::npos);
    EXPECT_NE (paid.find ("This checkout is paid."), std::string::npos);
}

// The site's master page speaks to whoever came there in the words of the
// program they came from: a buyer sent back by the payment page of the
// desktop program, a plug-in user sent by Master Now.
TEST_F (ServiceTest, TheMasterPageSpeaksToThoseOfTheProgramTheyCameFrom)
{
    struct Row { const char* query; const char* title; const char* says; const char* never; };
    const Row rows[] {
        { "?from=plugin", "Kestrune master", "Return to Kestrune Analysis in your DAW", "checkout" },
        { "?checkout=success&session_id=cs_1", "Kestrune checkout", "Return to Kestrune Master to save your WAV.", "Kestrune Analysis" },
        { "?checkout=cancelled&session_id=cs_1", "Kestrune checkout", "Return to Kestrune Master; your master is still there.", "Kestrune Analysis" },
        { "", "Kestrune checkout", "Return to Kestrune Master; your master is still there.", "Kestrune Analysis" },
    };
    for (const auto& row : rows)
    {
        const auto page = client->Get ((std::string ("/master") + row.query).c_str());
        ASSERT_TRUE (page && page->status == 200) << row.query;
        EXPECT_NE (page->body.find (std::string ("<title>") + row.title + "</title>"), std::string::npos) << row.query << page->body;
        EXPECT_NE (page->body.find (row.says), std::string::npos) << row.query << page->body;
        EXPECT_EQ (page->body.find (row.never), std::string::npos) << row.query << page->body;
    }
}

TEST (ServiceProcessTest, FaultSwitchesNeedTheFlagAndItListensOnLoopback)
{
    ServiceProcess::Options options;
    options.testFaults = false;
    ServiceProcess service (options);
    ASSERT_TRUE (service.ok()) << service.error();
    EXPECT_EQ (service.request ("POST", "/__test/fault", R"({"path":"/health","mode":"status"})").status, 404);
    EXPECT_EQ (service.request ("POST", "/__test/checkout/cs_test_x/autopay").status, 404);
    EXPECT_EQ (service.request ("GET", "/health").status, 200);

    // The listening socket is bound to 127.0.0.1 (hex 0100007F in /proc).
    std::ifstream tcp ("/proc/net/tcp");
    char portHex[8];
    std::snprintf (portHex, sizeof (portHex), "%04X", service.port());
    bool loopbackOnly = false, found = false;
    for (std::string line; std::getline (tcp, line);)
        if (line.find (std::string (":") + portHex + " 00000000:0000 0A") != std::string::npos)
        {
            found = true;
            loopbackOnly = line.find ("0100007F:" + std::string (portHex)) != std::string::npos;
        }
    EXPECT_TRUE (found);
    EXPECT_TRUE (loopbackOnly);

    // Stopping ends the process group.
    const auto pid = service.processId();
    service.stop();
    EXPECT_NE (::kill (pid, 0), 0);
}

// A request held by a delay fault ends early when told to. It does not hold
// up a service that is told to stop: it ends by itself at once, although the
// delay has far to run (tests hold an upload far longer than they run, and
// stop the service after). Released, it is answered at once: a test decides
// when a held answer comes.
// The stop is awaited for as long as the test may wait, which is longer than
// the delay (the longest the service takes, 120 s): a service that waited the
// delay out would stop when it ends. At once is therefore told by the time
// the stop took: within half the delay, far past a loaded machine's slow
// stop and far short of the delay.
TEST (ServiceProcessTest, ARequestHeldByADelayEndsAtAStopOrARelease)
{
    constexpr int delayMs = 120000;
    for (const bool release : { false, true })
    {
        SCOPED_TRACE (release ? "released" : "stopped");
        ServiceProcess service;
        ASSERT_TRUE (service.ok()) << service.error();
        ASSERT_TRUE (service.setFault (R"({"path":"/health","mode":"delay","delayMs":)" + std::to_string (delayMs) + "}"));
        auto client = clientFor (service);
        client->set_read_timeout (150);
        std::atomic<int> status { 0 };
        std::thread held ([&client, &status] {
            if (auto res = client->Get ("/health"))
                status = res->status;
        });

        const auto log = [&service]
        {
            std::ifstream in (service.logPath());
            return std::string (std::istreambuf_iterator<char> (in), {});
        };
        const auto deadline = kestrune::test::waitDeadline();
        const auto heldLine = "GET /health held for " + std::to_string (delayMs) + " ms";
        while (log().find (heldLine) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        EXPECT_NE (log().find (heldLine), std::string::npos) << log();

        if (release)
        {
            EXPECT_TRUE (service.releaseHeld());
            while (status == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            EXPECT_EQ (status, 200) << "the released request was not answered";
            service.stop();
        }
        else
        {
            const auto toldAt = std::chrono::steady_clock::now();
            EXPECT_TRUE (service.stop()) << "still running when the test's wait ran out, after it was told to stop";
            const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - toldAt).count();
            EXPECT_LT (tookMs, delayMs / 2) << "the stop waited the delay out: " << tookMs << " ms";
        }
        held.join();
    }
}

TEST (ServiceProcessTest, ExpiredItemsArePrunedAndRefused)
{
    ServiceProcess::Options options;
    options.settingsJson = R"({"masterTtlSeconds": 600, "linkTtlSeconds": 1})";
    ServiceProcess service (options);
    ASSERT_TRUE (service.ok()) << service.error();
    auto client = clientFor (service);

    const auto m = parse (postMaster (*client, shortTrack()));
    const std::string key = m["objectKey"];
    const auto order = parse (postJson (*client, "/api/discount/redeem", { { "code", "FREEMASTER" }, { "objectKey", key } }));
    const auto link = parse (postJson (*client, "/master/download", { { "objectKey", key }, { "freeOrderId", order["freeOrderId"] } }));
    std::this_thread::sleep_for (std::chrono::milliseconds (2100));
    const auto expired = client->Get (pathOf (link["playbackUrl"]).c_str());
    EXPECT_EQ (expired->status, 403);
    EXPECT_EQ (parse (expired)["error"], "This download address has expired.");

    // Pruning as if the master's time had passed removes it and its preview.
    const auto later = std::chrono::duration_cast<std::chrono::seconds> (std::chrono::system_clock::now().time_since_epoch()).count() + 700;
    const auto pruned = parse (client->Post (("/__test/prune?at=" + std::to_string (later)).c_str(), "", "application/json"));
    EXPECT_GE (pruned.value ("removed", 0), 3);
    EXPECT_FALSE (fs::exists (service.dataFolder() / "masters" / (key + ".wav")));
    EXPECT_EQ (client->Get (pathOf (m["previewAfterMp3Url"]).c_str())->status, 404);
    EXPECT_EQ (postJson (*client, "/master/download", { { "objectKey", key }, { "freeOrderId", order["freeOrderId"] } })->status, 404);

    // The generated signing key survives a restart; links signed before stay valid.
    const auto settings = json::parse (std::ifstream (service.dataFolder() / "settings.json"));
    EXPECT_EQ (settings["signingKey"].get<std::string>().size(), 64u);
    ASSERT_TRUE (service.restart());
    EXPECT_EQ (json::parse (std::ifstream (service.dataFolder() / "settings.json"))["signingKey"], settings["signingKey"]);
}

//==============================================================================
// Memory and time the audio work takes, whatever the file.

namespace
{
// A WAV or AIFF of one second of stereo silence with `empties` empty chunks
// before or after its audio, as a hostile file holds millions of them.
std::string fileWithEmptyChunks (bool aiff, int empties, bool beforeData)
{
    juce::AudioBuffer<float> silence (2, 44100);
    silence.clear();
    const auto bigEndian = [] (std::uint32_t v) { std::string b; for (int i = 3; i >= 0; --i) b += (char) ((v >> (8 * i)) & 0xff); return b; };
    const auto littleEndian = [] (std::uint32_t v) { std::string b; for (int i = 0; i < 4; ++i) b += (char) ((v >> (8 * i)) & 0xff); return b; };
    std::string junk;
    for (int i = 0; i < empties; ++i)
        junk += std::string ("JUNK\0\0\0\0", 8);

    std::string chunks;
    if (aiff)
    {
        // COMM (2 channels, 44100 frames, 16 bits, 44100 Hz as 80-bit float), then SSND.
        const std::string rate ("\x40\x0e\xac\x44\0\0\0\0\0\0", 10);
        const std::string comm = "COMM" + bigEndian (18) + std::string ("\0\x02", 2) + bigEndian (44100) + std::string ("\0\x10", 2) + rate;
        const std::string ssnd = "SSND" + bigEndian (8 + 44100 * 4) + std::string (8 + 44100 * 4, '\0');
        chunks = beforeData ? comm + junk + ssnd : comm + ssnd + junk;
        return "FORM" + bigEndian ((std::uint32_t) (4 + chunks.size())) + "AIFF" + chunks;
    }
    // The chunks after "RIFF", its size and "WAVE": fmt then data as written.
    chunks = kestrune::test::wavBytes (silence, 44100.0, 16).substr (12);
    chunks = beforeData ? junk + chunks : chunks + junk;
    return "RIFF" + littleEndian ((std::uint32_t) (4 + chunks.size())) + "WAVE" + chunks;
}

json health (httplib::Client& c)
{
    const auto r = c.Get ("/health");
    return r && r->status == 200 ? parse (r) : json();
}
} // namespace

// A file is walked in bounded time: a WAV's or an AIFF's chunks are counted
// up to a limit no real file comes near, and a file past it is refused for what it is (the
// walk took minutes for a file of millions of empty chunks). A file at most
// a few chunks over a real one's is still read.
TEST_F (ServiceTest, AFileOfThousandsOfChunksIsRefusedAsNoAudioFile)
{
    auto client = clientFor (*service);
    struct Row { const char* name; bool aiff; int empties; bool before; int status; };
    for (const auto& row : { Row { "WAV, chunks before the data", false, 5000, true, 415 },
                             Row { "WAV, chunks after the data", false, 5000, false, 415 },
                             Row { "AIFF, chunks before the data", true, 5000, true, 415 },
                             Row { "AIFF, chunks after the data", true, 5000, false, 415 },
                             Row { "WAV, a few chunks", false, 20, true, 200 },
                             Row { "AIFF, a few chunks", true, 20, false, 200 } })
    {
        SCOPED_TRACE (row.name);
        const std::string words = std::string ("The file cannot be used. It is not an audio file: ") + (row.aiff ? "an AIFF" : "a WAV")
                                + " file holds a few chunks around its audio, and this one holds more than 1000.";
        for (const char* path : { "/upload", "/master" })
        {
            const auto bytes = fileWithEmptyChunks (row.aiff, row.empties, row.before);
            const auto name = row.aiff ? "mix.aiff" : "mix.wav";
            const auto r = std::string (path) == "/upload" ? postUpload (*client, bytes, name) : postMaster (*client, bytes, {}, name);
            ASSERT_TRUE (r) << path;
            if (row.status == 200 && std::string (path) == "/master")
            {
                // Silence is read, and refused only for being silent.
                EXPECT_EQ (r->status, 422) << r->body;
                continue;
            }
            EXPECT_EQ (r->status, row.status) << path << ": " << r->body;
            if (row.status != 200)
                EXPECT_EQ (parse (r)["error"], words) << path;
        }
    }
}

// One request's memory is bounded whatever the file: the samples held are
// at most 20 minutes at 96 kHz (a shorter track at a higher rate), and a
// track whose work would not fit in the memory the service has for all
// tracks is refused; both say the bound.
TEST (ServiceProcessTest, ATrackPastTheMemoryBoundsIsRefusedInWordsThatNameThem)
{
    ServiceProcess::Options options;
    options.settingsJson = R"({"audioMemoryBytes": 100000000})";
    ServiceProcess service (options);
    ASSERT_TRUE (service.ok()) << service.error();
    auto client = clientFor (service);

    // 5:01 of stereo silence at 384 kHz: past the samples held, though short.
    const auto folder = service.dataFolder().parent_path();
    const auto flac = folder / "long-at-384k.flac";
    kestrune::test::runCommand ("ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=384000:cl=stereo -t 301 -c:a flac '"
                                + flac.string() + "'");
    const auto highRate = fileBytes (flac);
    ASSERT_GT (highRate.size(), 1000u) << "ffmpeg made no FLAC";
    // 2 minutes at 44.1 kHz: its samples are well within, its work is not within 100 MB.
    const auto minutes = kestrune::test::wavBytes (kestrune::test::makeTrack (TrackKind::narrow, 120.0), 44100.0, 16);

    struct Row { const char* name; const std::string& bytes; const char* file; std::string words; };
    const Row rows[] {
        { "samples held", highRate, "long.flac",
          "At 384 kHz the service takes a track of up to 5:00 (it holds at most 20 minutes at 96 kHz); this one is 5:01. "
          "Choose a shorter track or a lower sample rate." },
        { "memory for all tracks", minutes, "minutes.wav", "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        for (const char* path : { "/upload", "/master" })
        {
            const auto r = std::string (path) == "/upload" ? postUpload (*client, row.bytes, row.file)
                                                           : postMaster (*client, row.bytes, {}, row.file);
            ASSERT_TRUE (r) << path;
            EXPECT_EQ (r->status, 413) << path << ": " << r->body;
            const std::string error = parse (r).value ("error", "");
            if (! row.words.empty())
                EXPECT_EQ (error, row.words) << path;
            else
                EXPECT_TRUE (std::regex_search (error, std::regex (R"(^This track needs about 0\.[1-9] GB of memory to work on, more than the 0\.1 GB the service has for all tracks together\.)")))
                    << path << ": " << error;
        }
    }
    // Nothing is held once they are refused.
    EXPECT_EQ (health (*client)["audioWork"]["heldBytes"], 0);
}

// The audio work running at once stays within the service's memory: a
// request whose share does not fit waits for room, one past the queue is
// answered 503 in words, and /health answers throughout and shows it.
TEST (ServiceProcessTest, ARequestPastTheMemoryCeilingWaitsOrIsToldTheServiceIsBusy)
{
    ServiceProcess::Options options;
    // Room for one short track's mastering, not two; one may wait.
    options.settingsJson = R"({"audioMemoryBytes": 100000000, "audioQueueLength": 1, "audioWaitSeconds": 600})";
    ServiceProcess service (options);
    ASSERT_TRUE (service.ok()) << service.error();
    auto client = clientFor (service);
    ASSERT_EQ (postJson (*client, "/__test/fault", { { "path", "/master" }, { "mode", "holdWork" } })->status, 200);

    const auto deadline = kestrune::test::waitDeadline();
    auto waitFor = [&] (const char* what, auto state)
    {
        json seen;
        while (! state (seen = health (*client)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        EXPECT_TRUE (state (seen)) << what << "; /health said " << seen.dump();
        return state (seen);
    };
    auto work = [] (const json& h, const char* key) { return h.contains ("audioWork") ? h["audioWork"].value (key, -1) : -1; };

    std::atomic<int> first { 0 }, second { 0 };
    std::thread a ([&] { auto c = clientFor (service); if (auto r = postMaster (*c, shortTrack())) first = r->status; });
    const bool held = waitFor ("the first master holds its share", [&] (const json& h) { return work (h, "working") == 1; });
    std::thread b ([&] { auto c = clientFor (service); if (auto r = postMaster (*c, shortTrack())) second = r->status; });
    const bool waits = held && waitFor ("the second waits for room", [&] (const json& h) { return work (h, "waiting") == 1; });

    if (waits)
    {
        const auto busy = postUpload (*client, shortTrack());
        ASSERT_TRUE (busy);
        EXPECT_EQ (busy->status, 503) << busy->body;
        EXPECT_EQ (parse (busy)["error"], "The service is busy with other tracks. Try again in a minute.");
        EXPECT_EQ (busy->get_header_value ("Retry-After"), "60");
        EXPECT_EQ (work (health (*client), "working"), 1) << "the second began before the first ended";
    }

    EXPECT_TRUE (service.releaseHeld());
    a.join();
    b.join();
    EXPECT_EQ (first, 200);
    EXPECT_EQ (second, 200);
    const auto after = health (*client);
    EXPECT_EQ (work (after, "working"), 0) << after.dump();
    EXPECT_EQ (work (after, "heldBytes"), 0) << after.dump();
}
