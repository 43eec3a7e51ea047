// The handover between a later launch and the running instance, over the
// real socket in a private folder of the test's own.

#include "InstanceHandover.h"
#include "../TestFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using kestrune::master::InstanceHandover;
using Clock = std::chrono::steady_clock;

namespace
{
class Handover : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name, and createDirectory makes it a folder. The
        // mode 0700 keeps it to this user. XDG_RUNTIME_DIR must point here before the primary is
        // made, because connectRaw looks for the socket at kestrune/handovertest.sock below this
        // folder.
        runtime = juce::File::createTempFile ("handover");
        runtime.createDirectory();
        ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
        ::setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);

        primary = std::make_unique<InstanceHandover> ("Handover Test");
        // A failed assertion in SetUp ends the test before its body runs, so no test ever starts
        // without a primary.
        ASSERT_TRUE (primary->becomePrimary());
    }

    void TearDown() override
    {
        // The primary is destroyed before its folder is removed, so the folder is taken away only
        // once the instance is gone.
        primary.reset();
        kestrune::test::removeTestFolder (runtime);
    }

    void listen()
    {
        // The callback locks the mutex because it can run apart from the test's thread. notify_all
        // wakes any arrived() that is waiting.
        primary->startListening ([this] (const juce::StringArray& args)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            received.push_back (args);
            changed.notify_all();
        });
    }

    // Waits until `count` handovers have arrived (or 5 s passed).
    std::vector<juce::StringArray> arrived (size_t count)
    {
        std::unique_lock<std::mutex> lock (mutex);
        // This returns at the timeout as well as on the count, with whatever has arrived. Callers
        // then assert the size, so a shortfall shows as a failure rather than a hang.
        changed.wait_for (lock, std::chrono::seconds (5), [&] { return received.size() >= count; });
        return received;
    }

    // A raw client on the instance's socket; -1 when it cannot connect now.
    int connectRaw() const
    {
        const auto path = runtime.getChildFile ("kestrune/handovertest.sock").getFullPathName().toStdString();
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy (addr.sun_path, path.c_str(), path.size() + 1);

        // With SOCK_NONBLOCK, a connect to a listener whose backlog is full fails at once instead
        // of blocking. That failure gives -1, which the held-connections test relies on.
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0)
        {
            ::close (fd);
            return -1;
        }
        return fd;
    }

    // The second instance uses the same name, so becomePrimary must fail while the fixture's
    // primary holds it. Only sendToPrimary is timed.
    static bool sendLater (const juce::StringArray& args, int timeoutMs, int* elapsedMs = nullptr)
    {
        InstanceHandover later ("Handover Test");
        EXPECT_FALSE (later.becomePrimary());
        const auto start = Clock::now();
        const bool ok = later.sendToPrimary (args, timeoutMs);
        if (elapsedMs != nullptr)
            *elapsedMs = (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
        return ok;
    }

    juce::File runtime;
    std::unique_ptr<InstanceHandover> primary;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<juce::StringArray> received;
};
} // namespace

TEST_F (Handover, ArgumentsArriveExactlyAsTheyWereGiven)
{
    listen();

    // The cases cover unbalanced and embedded quotes, apostrophes, empty and blank arguments, tab
    // and newline, non-ASCII text and an empty list.
    const std::vector<juce::StringArray> cases {
        { "--from-file-manager", "/music/a\"b c.wav" },         // odd number of double quotes
        { "\"/music/lead.wav" },                                  // starting with one
        { "/music/\"quoted\".wav", "/music/it's.flac" },
        { "", "  ", "/music/tab\there.wav", "/music/new\nline.wav" },
        { juce::String::fromUTF8 ("/musik/Grüße – 𝄞.wav") },
        {},
    };

    // Each send returns before the next starts, so the arrivals are compared with the cases in
    // send order.
    for (const auto& args : cases)
        ASSERT_TRUE (sendLater (args, 5000)) << args.joinIntoString ("|");

    const auto got = arrived (cases.size());
    ASSERT_EQ (got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ (got[i], cases[i]) << "case " << i << ": " << got[i].joinIntoString ("|");
}

TEST_F (Handover, AStalledSenderHoldsUpNobodyAndIsDroppedAtItsDeadline)
{
    listen();

    // A client that sends one byte of a message and then nothing.
    const int stalled = connectRaw();
    ASSERT_GE (stalled, 0);
    // One byte leaves a message begun but unfinished, and the connection stays open.
    ASSERT_EQ (::send (stalled, "k", 1, MSG_NOSIGNAL), 1);

    const auto stalledSince = Clock::now();
    // This later launch must be served within 1000 ms while the stalled connection is still open.
    ASSERT_TRUE (sendLater ({ "/music/next.wav" }, 1000));
    ASSERT_EQ (arrived (1).size(), 1u);
    EXPECT_EQ (arrived (1)[0], juce::StringArray ({ "/music/next.wav" }));

    // The instance closes the stalled connection once its deadline has passed.
    pollfd p { stalled, POLLIN, 0 };
    // poll waits up to the deadline plus 5 s. Readability followed by recv returning 0 shows that
    // the instance closed its end.
    ASSERT_EQ (::poll (&p, 1, InstanceHandover::connectionDeadlineMs + 5000), 1);
    char c;
    EXPECT_EQ (::recv (stalled, &c, 1, 0), 0);
    // The 100 ms slack allows for stalledSince being taken just after the connection was opened.
    EXPECT_GE (Clock::now() - stalledSince, std::chrono::milliseconds (InstanceHandover::connectionDeadlineMs - 100));
    ::close (stalled);
}

TEST_F (Handover, HeldConnectionsDoNotHoldALaunchPastItsTimeout)
{
    listen();

    std::vector<int> held;
    // Connections refused once the backlog is full are skipped. More than 8 must be held for the
    // test to mean anything.
    for (int i = 0; i < 100; ++i)
        if (const int fd = connectRaw(); fd >= 0)
            held.push_back (fd);
    ASSERT_GT (held.size(), 8u);

    int elapsedMs = 0;
    EXPECT_TRUE (sendLater ({ "/music/after.wav" }, 3000, &elapsedMs));
    // The 500 ms margin allows for scheduling beyond the launch's own 3000 ms timeout.
    EXPECT_LT (elapsedMs, 3000 + 500) << "the launch outlived its own timeout";
    ASSERT_EQ (arrived (1).size(), 1u);

    for (auto fd : held)
        ::close (fd);
}

TEST_F (Handover, FailuresAreReportedNotSwallowed)
{
    // Nobody listening yet: the launch gives up at its timeout and says so.
    int elapsedMs = 0;
    // The primary exists but has not called startListening yet.
    EXPECT_FALSE (sendLater ({ "/music/a.wav" }, 300, &elapsedMs));
    EXPECT_LT (elapsedMs, 300 + 500);

    listen();

    // Too long a message is refused on the sending side, at once.
    juce::StringArray huge;
    // One argument exactly maxMessageBytes long must be refused by the sender.
    huge.add (juce::String::repeatedString ("x", (int) InstanceHandover::maxMessageBytes));
    EXPECT_FALSE (sendLater (huge, 2000));

    // A message of the wrong form is refused with an answer, and passes nothing on.
    const int raw = connectRaw();
    ASSERT_GE (raw, 0);
    ASSERT_EQ (::send (raw, "/music/a.wav", 12, MSG_NOSIGNAL), 12);
    ::shutdown (raw, SHUT_WR);
    pollfd p { raw, POLLIN, 0 };
    ASSERT_EQ (::poll (&p, 1, 5000), 1);
    char reply[32] = {};
    // recv fills at most 31 bytes of a zeroed buffer, so the reply stays terminated for the string
    // comparison.
    EXPECT_STREQ ((::recv (raw, reply, sizeof (reply) - 1, 0), reply), "refused\n");
    ::close (raw);

    // After the refusal the listener still serves, and got holding one entry proves the raw
    // message was not passed on.
    ASSERT_TRUE (sendLater ({ "/music/b.wav" }, 2000));
    const auto got = arrived (1);
    ASSERT_EQ (got.size(), 1u);
    EXPECT_EQ (got[0], juce::StringArray ({ "/music/b.wav" }));
}

TEST (HandoverMessage, DecodesOnlyWhatItEncodes)
{
    const juce::StringArray args { "a", "", "b\"c" };
    EXPECT_EQ (InstanceHandover::decodeArguments (InstanceHandover::encodeArguments (args)), args);

    const auto encoded = InstanceHandover::encodeArguments (args);
    // Losing the final byte must make decoding fail. Bare words must be refused too.
    EXPECT_FALSE (InstanceHandover::decodeArguments (encoded.substr (0, encoded.size() - 1)).has_value()) << "cut short";
    EXPECT_FALSE (InstanceHandover::decodeArguments ("a b c").has_value());
}
