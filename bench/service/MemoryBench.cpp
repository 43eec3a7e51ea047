// The service's memory and time for hostile files, alone and four at once:
// each file is made here (20 minutes less a second of stereo silence at
// 384 kHz as FLAC, its 8-channel twin, an 8-channel Opus of the same length,
// a 100 MiB WAV of 13 million empty chunks around one second of audio; and
// the largest track taken, 19:59 of stereo tones at 96 kHz as AAC, mastered),
// posted to /master of a fresh service, and the service's peak resident
// memory (VmHWM) printed next to its bound as a ratio: one request's bound
// (the most a track's work may take, audioWorkBytes for the longest track
// held) alone, the memory ceiling of all audio work (audioMemoryBytes) four
// at once, each plus the idle service's own memory.
//
//   kestrune-bench-service-memory [--only NAME] [--keep DIR]

#include "AudioEngine.h"
#include "ServiceProcess.h"
#include "Store.h"
#include "StreamedForm.h"
#include "TestAudio.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kestrune::test::ServiceProcess;

namespace
{
std::int64_t statusKb (pid_t pid, const char* key)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/status");
    for (std::string line; std::getline (in, line);)
        if (line.rfind (key, 0) == 0)
            return std::stoll (line.substr (std::string (key).size()));
    return -1;
}

void writeManyChunksWav (const fs::path& path)
{
    juce::AudioBuffer<float> silence (2, 44100);
    silence.clear();
    const auto audio = kestrune::test::wavBytes (silence, 44100.0, 16);
    std::ofstream out (path, std::ios::binary);
    const std::string chunks = audio.substr (12);
    constexpr std::int64_t empties = 13000000;
    const auto size = (std::uint32_t) (4 + chunks.size() + empties * 8);
    out.write ("RIFF", 4);
    for (int i = 0; i < 4; ++i)
        out.put ((char) ((size >> (8 * i)) & 0xff));
    out.write ("WAVE", 4);
    const std::string empty ("JUNK\0\0\0\0", 8);
    std::string block;
    for (int i = 0; i < 65536; ++i)
        block += empty;
    for (std::int64_t i = 0; i < empties; i += 65536)
        out.write (block.data(), (std::streamsize) (std::min<std::int64_t> (65536, empties - i) * 8));
    out.write (chunks.data(), (std::streamsize) chunks.size());
}

std::string readAll (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), {} };
}

struct Case
{
    const char* name;
    fs::path file;
};

struct Answer
{
    int status = 0;
    std::string error;
};

// Streamed as the socket takes it (see postForm): four connections at once
// must not sit silent while a 100 MiB body is built.
Answer postMaster (int port, const std::string& bytes, const std::string& name)
{
    httplib::Client c ("127.0.0.1", port);
    c.set_read_timeout (1800);
    c.set_write_timeout (600);
    const auto r = postForm (c, "/master", { { "stylePreset", "STREAM" } }, name, bytes);
    Answer a;
    if (! r)
        return a;
    a.status = r->status;
    if (r->status != 200)
        a.error = r->body.substr (0, 160);
    return a;
}
} // namespace

int main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    // The fixture gives a service as long to start as a test may run, from
    // the program's start; this program runs for many minutes.
    ::setenv ("KESTRUNE_TEST_LIMIT", "86400", 0);
    std::string only;
    fs::path folder;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::string (argv[i]) == "--only")
            only = argv[i + 1];
        else if (std::string (argv[i]) == "--keep")
            folder = argv[i + 1];
    }
    const bool keep = ! folder.empty();
    if (! keep)
        folder = fs::temp_directory_path() / ("kestrune-bench-memory-" + std::to_string (::getpid()));
    fs::create_directories (folder);

    auto make = [&] (const fs::path& file, const std::string& command)
    {
        if (! fs::exists (file))
            kestrune::test::runCommand (command + " '" + file.string() + "'");
        return file;
    };
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const std::vector<Case> cases {
        { "flac-384k-stereo", make (folder / "silence-384k-2ch.flac", ff + "-f lavfi -i anullsrc=r=384000:cl=stereo -t 1199 -c:a flac") },
        { "flac-384k-8ch", make (folder / "silence-384k-8ch.flac", ff + "-f lavfi -i anullsrc=r=384000:cl=7.1 -t 1199 -c:a flac") },
        { "opus-8ch", make (folder / "tones-8ch.opus",
                            ff + "-f lavfi -i sine=f=220:r=48000 -f lavfi -i sine=f=330:r=48000 -filter_complex "
                                 "\"[0][1]amerge=inputs=2,pan=7.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1|c6=c0|c7=c1,volume=0.3\" "
                                 "-t 1199 -c:a libopus -b:a 96k -mapping_family 1") },
        { "wav-13m-chunks", [&] { const auto f = folder / "many-chunks.wav"; if (! fs::exists (f)) writeManyChunksWav (f); return f; }() },
        // The largest track taken, mastered: its work reaches the bound.
        { "m4a-96k-longest", make (folder / "tones-96k-2ch.m4a",
                                   ff + "-f lavfi -i sine=f=220:r=96000 -f lavfi -i sine=f=330:r=96000 -filter_complex "
                                        "\"[0][1]amerge=inputs=2,volume=0.3\" -t 1199 -c:a aac -b:a 128k") },
    };

    const kestrune::service::Settings defaults;
    const auto requestBound = kestrune::service::audioWorkBytes (kestrune::service::AudioWork::mastering, 2,
                                                                 kestrune::service::kMaxTrackFrames);
    std::printf ("bounds: one request's audio work at most %.2f GB (20:00 of stereo at 96 kHz mastered); "
                 "all audio work at once at most %.2f GB (audioMemoryBytes); each plus the idle service\n",
                 requestBound / 1.0e9, defaults.audioMemoryBytes / 1.0e9);

    using clock = std::chrono::steady_clock;
    for (const auto& c : cases)
    {
        if (! only.empty() && only != c.name)
            continue;
        const auto bytes = readAll (c.file);
        for (const int together : { 1, 4 })
        {
            ServiceProcess service;
            if (! service.ok())
            {
                std::fprintf (stderr, "service did not start: %s\n", service.error().c_str());
                return 1;
            }
            const auto idleKb = statusKb (service.processId(), "VmHWM:");
            std::vector<Answer> answers ((size_t) together);
            std::vector<double> seconds ((size_t) together);
            std::vector<std::thread> posts;
            const auto t0 = clock::now();
            for (int i = 0; i < together; ++i)
                posts.emplace_back ([&, i]
                {
                    answers[(size_t) i] = postMaster (service.port(), bytes, c.file.filename().string());
                    seconds[(size_t) i] = std::chrono::duration<double> (clock::now() - t0).count();
                });
            for (auto& t : posts)
                t.join();
            const auto peakKb = statusKb (service.processId(), "VmHWM:");
            const double bound = (together == 1 ? (double) requestBound : (double) defaults.audioMemoryBytes) + idleKb * 1024.0;
            std::printf ("%-16s %d at once (%.1f MB file): peak RSS %.0f MB, bound %.0f MB, ratio %.3f; ",
                         c.name, together, bytes.size() / 1.0e6, peakKb / 1024.0 * 1.024, bound / 1.0e6, peakKb * 1024.0 / bound);
            for (int i = 0; i < together; ++i)
                std::printf ("%s%d after %.1f s", i > 0 ? ", " : "", answers[(size_t) i].status, seconds[(size_t) i]);
            std::printf ("\n");
            for (const auto& a : answers)
                if (! a.error.empty())
                {
                    std::printf ("    %s\n", a.error.c_str());
                    break;
                }
            std::fflush (stdout);
        }
    }
    if (! keep)
        fs::remove_all (folder);
    return 0;
}
