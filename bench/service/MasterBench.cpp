// Time to master a 5-minute stereo 44.1 kHz track, as a multiple of real
// time (higher is faster): once through the whole service over HTTP
// (upload, decode, analysis before and after, mastering, WAV and MP3
// written), once for the mastering chain alone.

#include "AudioEngine.h"
#include "ServiceProcess.h"
#include "TestAudio.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>

int main()
{
    // SIGPIPE is ignored, so a socket the service closes early gives an error from the client
    // instead of ending the process.
    std::signal (SIGPIPE, SIG_IGN);
    constexpr double seconds = 300.0, sr = 44100.0;
    auto track = kestrune::test::makeTrack (kestrune::test::TrackKind::wide, seconds, sr);
    const auto narrow = kestrune::test::makeTrack (kestrune::test::TrackKind::narrow, seconds, sr);
    // The narrow track is added sample by sample onto the wide one, so the test signal holds both.
    for (int ch = 0; ch < 2; ++ch)
        track.addFrom (ch, 0, narrow, ch, 0, track.getNumSamples());

    using clock = std::chrono::steady_clock;
    auto elapsed = [] (clock::time_point t0) { return std::chrono::duration<double> (clock::now() - t0).count(); };

    kestrune::service::MasterSettings settings;
    settings.preset = "LOUD";
    settings.targetLufs = -9.0;
    kestrune::service::MasterReport report;
    auto t0 = clock::now();
    // Only the chain is timed. Building the track happens before t0, and writing the report
    // happens inside the call.
    const auto mastered = kestrune::service::masterTrack (track, sr, settings, report);
    const double chain = elapsed (t0);
    // The speed is track seconds divided by elapsed seconds. For example, mastering 300 s in 12 s
    // prints 25.0x.
    std::printf ("mastering chain, 5-min stereo 44.1 kHz: %.2f s = %.1fx real time (anchor 1x; ratio %.1f), %d loudness passes\n",
                 chain, seconds / chain, seconds / chain, report.loudnessPasses);

    kestrune::test::ServiceProcess service;
    if (! service.ok())
    {
        std::fprintf (stderr, "service did not start: %s\n", service.error().c_str());
        return 1;
    }
    const auto wav = kestrune::test::wavBytes (track, sr);
    httplib::Client client ("127.0.0.1", service.port());
    // The timeouts are 600 s, twice the track's length, so a slow run is timed rather than cut
    // off.
    client.set_read_timeout (600);
    client.set_write_timeout (600);
    // The clock covers the upload, everything the service does, and reading the whole answer.
    t0 = clock::now();
    const auto r = client.Post ("/master", httplib::MultipartFormDataItems {
        { "stylePreset", "LOUD", "", "" }, { "targetLufs", "-9", "", "" }, { "stereoEnhance", "60", "", "" },
        { "lowEndControl", "50", "", "" }, { "clarityPresence", "55", "", "" }, { "trackTitle", "Bench", "", "" },
        { "file", wav, "bench.wav", "audio/wav" } });
    const double whole = elapsed (t0);
    // With no answer at all, r is empty and "no answer" is printed. Any status other than 200
    // prints the body the service sent.
    if (! r || r->status != 200)
    {
        std::fprintf (stderr, "POST /master failed: %s\n", r ? r->body.c_str() : "no answer");
        return 1;
    }
    std::printf ("POST /master over HTTP, 5-min stereo 44.1 kHz (%.0f MB WAV): %.2f s = %.1fx real time (anchor 1x; ratio %.1f)\n",
                 wav.size() / 1.0e6, whole, seconds / whole, seconds / whole);
    return 0;
}
