// The record of paid masters in a folder that keeps no locks (an NFS home
// mounted without its lock service answers ENOLCK, some FUSE and CIFS
// mounts EOPNOTSUPP). No such file system can be mounted where the suite
// runs, so the kernel itself is told to refuse every flock of this process
// with that error (a seccomp filter set before anything else starts): the
// program's own code asks the real kernel and meets the refusal as it would
// meet it there. Run once per error: --flock-errno=ENOLCK or EOPNOTSUPP.

#include "FlowFixture.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace kestrune;
using namespace kestrune::flowtest;
using S = master::MasterSession;

namespace
{
int refusal = 0;   // the errno every flock of this process gets

#if defined(__x86_64__)
constexpr unsigned thisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned thisArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

/** Makes every flock of this process and its threads (and of what it starts)
    fail with `error`; everything else runs as before. */
bool refuseEveryFlock (int error)
{
    sock_filter filter[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, arch)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, thisArch, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, (unsigned) __NR_flock, 0, 1),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned) error & SECCOMP_RET_DATA)),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };

    if (::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // TSYNC: threads a sanitizer's runtime may have started already get it too.
    return ::syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

juce::StringArray paidKeysIn (const juce::File& book)
{
    juce::StringArray keys;
    const auto parsed = juce::JSON::parse (book.loadFileAsString());
    if (const auto* paid = parsed.getProperty ("paid", {}).getArray())
        for (const auto& p : *paid)
            keys.add (p.getProperty ("objectKey", {}).toString());
    return keys;
}
} // namespace

// Every write goes through all the same (merged, as a new file moved into
// place) and the log says once that it went without a lock; nothing is said
// on the page, a paid master is on disk at once, and its save leaves the
// record empty.
TEST_F (FlowTest, ARecordInAFolderWithoutLocksIsStillWritten)
{
    // Which path runs: the kernel refuses the lock here as such a folder does.
    const auto probe = folder / "probe.lock";
    const int fd = ::open (probe.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (fd, 0);
    errno = 0;
    EXPECT_EQ (::flock (fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ (errno, refusal);
    ::close (fd);

    const auto book = folder / "book/master-payments.json";
    int told = 0;
    session->onChange = [&told] { ++told; };
    session->restorePayments (book);

    masterTrack();
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    const auto key = session->master.objectKey;
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { key }) << "a paid master waited for a lock that never comes";
    EXPECT_FALSE (session->paymentsNotWritten());

    session->pollPayments();
    EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid());

    const auto text = log();
    const auto said = "payments: " + book.getFullPathName() + ": its folder keeps no locks (" + juce::String (std::strerror (refusal))
                      + "); written without a lock";
    EXPECT_TRUE (text.contains (said)) << text;
    EXPECT_EQ (text.indexOf (said), text.lastIndexOf (said)) << "said more than once";
    EXPECT_FALSE (text.contains ("could not write")) << text;

    // Saved: the record stays, empty; no temp file is left beside it.
    ASSERT_NO_FATAL_FAILURE (downloadAWav ("saved.wav"));
    EXPECT_TRUE (isEmptyBook (book)) << book.loadFileAsString();
    EXPECT_TRUE (book.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.tmp").isEmpty());

    // A later start on the same folder reads it.
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    session->restorePayments (book);
    EXPECT_EQ (session->toVar()["kept"].size(), 0);
    EXPECT_TRUE (session->toVar()["paymentsSetAside"].getArray()->isEmpty());
}

// Without a lock, a copy that read the record before this copy wrote can
// move its own version over this one's just after: this copy's page and
// paid master are then missing on disk. Their absence lets nothing go: the
// next check puts them back, the next write keeps them, and the page is
// still watched and its payment found.
TEST_F (FlowTest, AnotherCopysLateWriteLetsNothingOfThisCopyGo)
{
    const auto book = folder / "book/master-payments.json";
    const auto now = juce::Time::getCurrentTime();

    // The other copy's version: made from the record as it read it before
    // this copy's writes, holding only its own page.
    const auto otherCopyWritesLate = [&]
    {
        const auto temp = book.getSiblingFile (book.getFileName() + "." + juce::String ((int) ::getppid()) + ".tmp");
        const auto open = master::makeObject ({ { "sessionId", "cs_other_copy" }, { "objectKey", "masters/other-copy" },
                                                { "trackName", "Other.wav" },
                                                { "expiresAt", (now + juce::RelativeTime::hours (5)).toISO8601 (true) } });
        const auto version = master::makeObject ({ { "version", 1 }, { "paid", juce::Array<juce::var>() },
                                                   { "open", juce::Array<juce::var> { open } } });
        ASSERT_TRUE (temp.replaceWithText (juce::JSON::toString (version)));
        ASSERT_EQ (std::rename (temp.getFullPathName().toRawUTF8(), book.getFullPathName().toRawUTF8()), 0);
    };
    const auto openIds = [&book]
    {
        juce::StringArray ids;
        const auto list = juce::JSON::parse (book.loadFileAsString()).getProperty ("open", {});
        if (const auto* open = list.getArray())
            for (const auto& o : *open)
                ids.add (o.getProperty ("sessionId", {}).toString());
        return ids;
    };

    session->restorePayments (book);
    masterTrack();
    juce::String page;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (page));
    ASSERT_TRUE (openIds().contains (page));

    // The late write lands; the next check finds this copy's page missing and writes it back.
    ASSERT_NO_FATAL_FAILURE (otherCopyWritesLate());
    EXPECT_TRUE (session->hasPaymentsToCheck());
    session->pollPayments();
    EXPECT_TRUE (openIds().contains (page)) << "the page is not on disk again";
    EXPECT_TRUE (openIds().contains ("cs_other_copy")) << "the other copy's page was lost";

    // Landing again just before this copy's next write (another page left
    // for the same master): the first page is kept, not taken as let go.
    ASSERT_NO_FATAL_FAILURE (otherCopyWritesLate());
    juce::String second;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (second));
    ASSERT_EQ (session->openCheckouts.size(), 2u) << "a page was let go for its absence";
    EXPECT_TRUE (openIds().contains (page));
    EXPECT_TRUE (openIds().contains (second));
    EXPECT_FALSE (log().contains ("left the record")) << log();

    // Both missing after another late write; the newer page is paid in the
    // browser: it is still watched, and found.
    ASSERT_NO_FATAL_FAILURE (otherCopyWritesLate());
    ASSERT_EQ (service->finishPayment (service->payPage (second), true), 303);
    session->pollPayments();
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    const auto key = session->master.objectKey;
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { key });

    // The paid master missing on disk after a late write goes back at the next check.
    ASSERT_NO_FATAL_FAILURE (otherCopyWritesLate());
    EXPECT_TRUE (paidKeysIn (book).isEmpty());
    EXPECT_TRUE (session->hasPaymentsToCheck()) << "nothing would check the record";
    session->pollPayments();
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { key }) << "a paid master lives only in memory";
    EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid());

    // A start after this copy is killed offers it.
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    session->restorePayments (book);
    ASSERT_EQ (session->toVar()["kept"].size(), 1);
    EXPECT_EQ (session->toVar()["kept"][0]["objectKey"].toString(), key);
}

int main (int argc, char** argv)
{
    juce::String wanted;
    for (int i = 1; i < argc; ++i)
        if (juce::String (argv[i]).startsWith ("--flock-errno="))
            wanted = juce::String (argv[i]).fromFirstOccurrenceOf ("=", false, false);

    refusal = wanted == "ENOLCK" ? ENOLCK : wanted == "EOPNOTSUPP" ? EOPNOTSUPP : 0;
    if (refusal == 0)
    {
        std::cerr << "usage: " << argv[0] << " --flock-errno=ENOLCK|EOPNOTSUPP [gtest options]" << std::endl;
        return 2;
    }

    // Before anything else starts a thread.
    if (! refuseEveryFlock (refusal))
    {
        std::cerr << "the kernel refused the seccomp filter: " << std::strerror (errno) << std::endl;
        return 1;
    }

    ::testing::InitGoogleTest (&argc, argv);
    // Listing the tests (CTest's discovery at build time) runs none: it
    // makes no home, which a discovery ended at its limit would leave.
    if (::testing::GTEST_FLAG (list_tests))
        return RUN_ALL_TESTS();
    kestrune::test::useTempLog();
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("kestrune-core-home-" + juce::Uuid().toString());
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_RUNTIME_DIR", kestrune::test::makeRuntimeFolder (home.getChildFile ("run")).getFullPathName().toRawUTF8(), 1);
    int rc = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        rc = RUN_ALL_TESTS();
    }
    kestrune::test::removeTestFolder (home);
    kestrune::test::useTempLog().deleteFile();
    return rc;
}
