// The session's state document and settings normalisation.

#include "TestSupport.h"

#include "session/HttpTransport.h"
#include "session/MasterApi.h"
#include "session/MasterSession.h"

#include <cmath>
#include <limits>

using namespace kestrune::master;

namespace
{
struct Model : public ::testing::Test
{
    kestrune::test::TempDir tmp;
    JuceTransport transport;
    MasterApi api { transport, "http://127.0.0.1:9", "http://127.0.0.1:9" };
    juce::AudioFormatManager formats;
    ThreadPoolExecutor executor;
    MasterSession session { api, formats, executor, tmp / "previews" };

    juce::String json() const { return juce::JSON::toString (session.toVar(), true); }
};

juce::var obj (std::initializer_list<std::pair<const char*, juce::var>> props)
{
    auto* o = new juce::DynamicObject();
    for (auto& [k, v] : props)
        o->setProperty (k, v);
    return juce::var (o);
}
} // namespace

TEST (SessionStates, AreNumberedInOrderAndNamed)
{
    const char* names[] = { "empty", "reading", "loaded", "mastering", "ready", "checkout", "paid", "delivering", "delivered" };

    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (MasterSession::stateName ((MasterSession::State) i), names[i]) << i;

    EXPECT_NE ((int) MasterSession::ready, (int) MasterSession::loaded);
    EXPECT_NE ((int) MasterSession::checkout, (int) MasterSession::mastering);
    EXPECT_EQ (MasterSession::stateName ((MasterSession::State) 9), "empty");
    EXPECT_EQ (MasterSession::stateName ((MasterSession::State) -1), "empty");
}

TEST_F (Model, FreshDocumentIsExact)
{
    EXPECT_TRUE ((tmp / "previews").isDirectory());
    EXPECT_EQ (json(),
               R"({"state": "empty", "error": "", "notice": "", "progress": 0.0, "track": null, )"
               R"("settings": {"style": "Balanced", "target": -14, "width": 50, "low": 50, "clarity": 50}, )"
               R"("dirty": false, "master": null, )"
               R"("payment": {"priceCents": 900, "currency": "USD", "code": "", "codeLabel": "", "free": false, )"
               R"("checkoutUrl": "", "inBrowser": false, "verifying": false, "paid": false, "email": "", "siteUnreachable": false}, )"
               R"("delivery": {"savedPath": "", "savedName": "", "bytes": 0, "suggestedName": "Track (Kestrune Master).wav", "checking": false}, )"
               R"("kept": [], "paymentsSetAside": [], "paymentsUnreadable": null, "paymentsUnwritable": null})");
}

TEST_F (Model, FullDocumentIsExact)
{
    session.state = MasterSession::delivered;
    session.error = "e";
    session.notice = "n";
    session.progress = 1;
    session.hasTrack = true;
    session.track.name = "My Song.wav";
    session.track.format = "WAV";
    session.track.duration = 12.5;
    session.track.sampleRate = 44100;
    session.track.channels = 2;
    session.track.bitDepth = 16;
    session.track.bytes = (juce::int64) 5000000000LL;
    session.track.peaks = { 0.25f, 0.1236f, 1.0f };
    session.settings.style = "Club";
    session.master.present = true;
    session.master.settings = session.settings;
    session.master.lufsBefore = -20.5;
    session.master.lufsAfter = std::numeric_limits<double>::quiet_NaN();
    session.master.previewStart = 11.5;
    session.master.previewDuration = 1;
    session.master.expiresAt = "soon";
    session.master.objectKey = "k1";
    session.master.analysisBefore = obj ({ { "lufs", -20.5 } });
    session.payment.code = "FREE";
    session.payment.free = true;
    session.payment.priceCents = 0;
    session.payment.email = "a@b.c";
    session.payment.checkoutSessionId = "cs_hidden";
    session.payment.freeOrderId = "order_hidden";
    session.delivery.savedFile = juce::File ("/tmp/out/My Song (Kestrune Master).wav");
    session.delivery.bytes = 44;
    // The master on screen has a payment page the site could not be asked
    // about; an earlier master is paid and kept apart (its payment ids stay here).
    session.openCheckouts.push_back ({ "cs_open_hidden", "k1", "My Song.wav", "soon", true });
    kestrune::master::PaidMaster earlier;
    earlier.objectKey = "k0";
    earlier.checkoutSessionId = "cs_earlier_hidden";
    earlier.trackName = "Old/Take.wav";
    earlier.expiresAt = "2030-01-01T00:00:00Z";
    earlier.downloading = true;
    earlier.progress = 0.5;
    session.paidMasters.push_back (earlier);
    // A book of paid masters found unreadable at start, set aside.
    session.paymentsSetAside.add ("/tmp/c/master-payments-unreadable-20300101-000000.json");

    EXPECT_EQ (json(),
               R"({"state": "delivered", "error": "e", "notice": "n", "progress": 1.0, )"
               R"("track": {"name": "My Song.wav", "format": "WAV", "duration": 12.5, "sampleRate": 44100.0, "channels": 2, )"
               R"("bitDepth": 16, "bytes": 5000000000, "peaks": [0.25, 0.123999997973442, 1.0]}, )"
               R"("settings": {"style": "Club", "target": -14, "width": 50, "low": 50, "clarity": 50}, )"
               R"("dirty": false, )"
               R"("master": {"settings": {"style": "Club", "target": -14, "width": 50, "low": 50, "clarity": 50}, )"
               R"("lufsBefore": -20.5, "lufsAfter": null, "previewStart": 11.5, "previewDuration": 1.0, "expiresAt": "soon", "madeAt": "", )"
               R"("objectKey": "k1", "gone": false, "analysisBefore": {"lufs": -20.5}, "analysisAfter": null}, )"
               R"("payment": {"priceCents": 0, "currency": "USD", "code": "FREE", "codeLabel": "", "free": true, )"
               R"("checkoutUrl": "", "inBrowser": false, "verifying": false, "paid": true, "email": "a@b.c", "siteUnreachable": true}, )"
               R"("delivery": {"savedPath": "/tmp/out/My Song (Kestrune Master).wav", "savedName": "My Song (Kestrune Master).wav", )"
               R"("bytes": 44, "suggestedName": "My Song (Kestrune Master).wav", "checking": false}, )"
               R"("kept": [{"objectKey": "k0", "name": "Old/Take.wav", "expiresAt": "2030-01-01T00:00:00Z", "style": "", "target": null, "madeAt": "", )"
               R"("state": "delivering", "own": false, )"
               R"("progress": 0.5, "checking": false, "error": "", "savedName": "", "suggestedName": "Take (Kestrune Master).wav"}], )"
               R"("paymentsSetAside": ["/tmp/c/master-payments-unreadable-20300101-000000.json"], "paymentsUnreadable": null, "paymentsUnwritable": null})");
}

TEST_F (Model, DirtyAndPaidFollowTheirRules)
{
    session.settings.width = 10;
    EXPECT_FALSE (session.settingsChanged()) << "no master, never dirty";

    session.master.present = true;
    EXPECT_TRUE (session.settingsChanged());
    session.master.settings = session.settings;
    EXPECT_FALSE (session.settingsChanged());
    session.settings.style = "balanced";
    EXPECT_TRUE (session.settingsChanged()) << "style compares case-sensitively";

    const std::pair<MasterSession::State, bool> table[] = {
        { MasterSession::checkout, false }, { MasterSession::paid, true },
        { MasterSession::delivering, true }, { MasterSession::delivered, true }, { MasterSession::ready, false } };

    for (auto [st, paid] : table)
    {
        session.state = st;
        EXPECT_EQ ((bool) session.toVar()["payment"]["paid"], paid) << MasterSession::stateName (st);
    }
}

TEST_F (Model, SuggestedFileNames)
{
    const std::pair<const char*, const char*> table[] = {
        { "My Song.wav", "My Song (Kestrune Master).wav" },
        { "a:b?.flac", "ab (Kestrune Master).wav" },
        { "Song.final.wav", "Song.final (Kestrune Master).wav" },
        { "/home/u/Song.mp3", "Song (Kestrune Master).wav" },
        { "NoExtension", "NoExtension (Kestrune Master).wav" },
        { "AC\\DC.wav", "ACDC (Kestrune Master).wav" },
    };

    session.hasTrack = true;
    for (auto [name, expected] : table)
    {
        session.track.name = name;
        EXPECT_EQ (session.suggestedFileName(), expected) << name;
    }
}

TEST (Settings, NormalisationTable)
{
    struct Case { juce::var width; int expected; };
    const Case widths[] = { { 0, 50 }, { -3, 0 }, { "72.5", 73 }, { 150, 100 }, { 0.3, 0 }, { juce::var(), 50 },
                            { "", 50 }, { "abc", 50 }, { true, 1 }, { std::nan (""), 50 }, { 49.5, 50 } };

    for (auto& c : widths)
        EXPECT_EQ (settingsFromVar (obj ({ { "width", c.width } })).width, c.expected) << c.width.toString();

    struct TargetCase { juce::var target; int expected; };
    const TargetCase targets[] = { { -9.0, -9 }, { -10, -14 }, { -13.5, -14 }, { "abc", -14 }, { "-11", -11 },
                                   { true, -14 }, { juce::var(), -14 }, { -13, -13 } };

    for (auto& c : targets)
        EXPECT_EQ (settingsFromVar (obj ({ { "target", c.target } })).target, c.expected) << c.target.toString();

    EXPECT_EQ (settingsFromVar (obj ({ { "style", "Club" } })).style, "Club");
    EXPECT_EQ (settingsFromVar (obj ({ { "style", "club" } })).style, "Balanced");
    EXPECT_EQ (settingsFromVar (juce::var ("not an object")), MasterSettings{});

    EXPECT_EQ (juce::JSON::toString (settingsToVar ({ "Warm", -9, 1, 2, 3 }), true),
               R"({"style": "Warm", "target": -9, "width": 1, "low": 2, "clarity": 3})");
}

KESTRUNE_TEST_MAIN
