// The book of paid masters on disk, as more than one copy of the program
// and more than one damaged file meet it: nothing in it is lost, nothing
// set aside is written over, and only the program's own leftovers go.

#include "FlowFixture.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <unistd.h>

#include <functional>

namespace kestrune::master
{
/** Reaches the session's setting aside of a damaged record, to put another
    copy's write between the judging and the move. */
struct MasterSessionTestAccess
{
    static bool setBookAside (MasterSession& s, juce::uint64 device, juce::uint64 inode, bool& replaced)
    {
        return s.setBookAside (device, inode, replaced);
    }
};
} // namespace kestrune::master

using namespace kestrune;
using namespace kestrune::flowtest;
using S = master::MasterSession;

namespace
{
juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData (block);
    return block;
}

/** The texts under `key` of each entry of a list in a JSON document. */
juce::StringArray listed (const juce::var& doc, const char* list, const char* key = nullptr)
{
    juce::StringArray texts;
    if (const auto* entries = doc.getProperty (list, {}).getArray())
        for (const auto& e : *entries)
            texts.add (key != nullptr ? e.getProperty (key, {}).toString() : e.toString());
    return texts;
}

juce::StringArray paidKeysIn (const juce::File& book) { return listed (juce::JSON::parse (book), "paid", "objectKey"); }
juce::StringArray openIdsIn (const juce::File& book) { return listed (juce::JSON::parse (book), "open", "sessionId"); }
juce::StringArray setAsideOf (const S& s) { return listed (s.toVar(), "paymentsSetAside"); }

/** Another copy of the program in the middle of its write: it holds the
    book's lock, and its temp file lies beside the book. */
struct AnotherCopyWriting
{
    explicit AnotherCopyWriting (const juce::File& book)
        : temp (book.getSiblingFile (book.getFileName() + "." + juce::String ((int) ::getppid()) + ".tmp"))
    {
        fd = ::open (book.getSiblingFile (book.getFileName() + ".lock").getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held = fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) == 0;
        temp.replaceWithText ("{\"version\":1,\"paid\":[");
    }

    void finish()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

    ~AnotherCopyWriting() { finish(); }

    juce::File temp;
    int fd = -1;
    bool held = false;
};

juce::var bookWith (const juce::Array<juce::var>& paid, const juce::Array<juce::var>& open = {})
{
    return master::makeObject ({ { "version", 1 }, { "paid", paid }, { "open", open } });
}

juce::var paidEntry (const juce::String& key, const juce::String& sessionId, juce::Time expires)
{
    return master::makeObject ({ { "objectKey", key }, { "checkoutSessionId", sessionId }, { "trackName", key + ".wav" },
                                 { "expiresAt", expires.toISO8601 (true) } });
}

/** While it lives, the kernel checks every folder's mode for this thread
    as it does for any user: the rights by which root passes them are taken
    from its effective set (a thread's own; other threads keep theirs) and
    given back at the end. Without those rights it changes nothing. */
class ModesHoldForThisThread
{
public:
    ModesHoldForThisThread()
    {
        if (::syscall (SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct without[2] { saved[0], saved[1] };
        without[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        given = ::syscall (SYS_capset, &header, without) == 0;
    }

    ~ModesHoldForThisThread()
    {
        if (given)
            ::syscall (SYS_capset, &header, saved);
    }

private:
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};
    bool given = false;
};
} // namespace

// A book that cannot be read is set aside whole under a name no earlier one
// has, at start and when a write finds it so, and the page and the log say
// where; the session's own entries are written to a new book.
TEST_F (FlowTest, DamagedBooksAreEachSetAsideAndSaid)
{
    const auto book = folder / "book/master-payments.json";
    book.getParentDirectory().createDirectory();

    struct Damage { const char* what; juce::MemoryBlock bytes; };
    const char cut[] = "{\"version\":1,\"paid\":[{\"objectKey\":\"masters/k";
    const unsigned char binary[] = { 0xff, 0xfe, 0x00, '{', 0x80, '\n', 0x00 };
    const std::vector<Damage> damages { { "cut short", juce::MemoryBlock (cut, sizeof (cut) - 1) },
                                        { "not text", juce::MemoryBlock (binary, sizeof (binary)) } };

    // The first at start, the second when the session writes its open page.
    ASSERT_TRUE (book.replaceWithData (damages[0].bytes.getData(), damages[0].bytes.getSize()));
    session->restorePayments (book);
    EXPECT_FALSE (book.exists());
    ASSERT_EQ (setAsideOf (*session).size(), 1);

    masterTrack();
    ASSERT_TRUE (book.replaceWithData (damages[1].bytes.getData(), damages[1].bytes.getSize()));
    juce::String page;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (page));

    const auto aside = setAsideOf (*session);
    ASSERT_EQ (aside.size(), 2);
    EXPECT_NE (aside[0], aside[1]);
    for (int i = 0; i < 2; ++i)
    {
        const juce::File kept (aside[i]);
        EXPECT_EQ (kept.getParentDirectory(), book.getParentDirectory());
        EXPECT_TRUE (kept.getFileName().startsWith ("master-payments-unreadable-")) << kept.getFileName();
        EXPECT_EQ (bytesOf (kept), damages[(size_t) i].bytes) << damages[(size_t) i].what;
        EXPECT_TRUE (log().contains ("payments: the record of paid masters " + book.getFullPathName()
                                     + " cannot be read; set aside unchanged as " + aside[i]))
            << log();
    }
    EXPECT_EQ (openIdsIn (book), juce::StringArray { page }) << "the session's own page is written anew";

    // A later start finds the book sound and says nothing of what is past.
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    session->restorePayments (book);
    EXPECT_TRUE (setAsideOf (*session).isEmpty());
    EXPECT_EQ (book.getParentDirectory().findChildFiles (juce::File::findFiles, false, "master-payments-unreadable-*").size(), 2);
}

// Two copies of the program on one book (as two sessions of one process):
// each write keeps what the other wrote, and each lets go only what it
// knows is saved or paid.
TEST_F (FlowTest, TwoCopiesKeepEachOthersPaidMastersAndPages)
{
    const auto book = folder / "book/master-payments.json";
    auto other = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews-other");
    session->restorePayments (book);
    other->restorePayments (book);

    // The first copy's master is paid, not saved yet.
    masterTrack();
    const auto firstKey = session->master.objectKey;
    ASSERT_NO_FATAL_FAILURE (openCheckout());
    ASSERT_EQ (service->finishPayment (session->payment.checkoutUrl, true), 303);
    session->checkoutReturned (true, session->payment.checkoutSessionId);
    ASSERT_TRUE (waitFor (S::paid));
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { firstKey });

    // The other copy leaves a page in the browser: both are on disk.
    std::swap (session, other);
    masterTrack();
    const auto secondKey = session->master.objectKey;
    juce::String secondPage;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (secondPage));
    std::swap (session, other);
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { firstKey }) << "the other copy erased a paid master";
    EXPECT_EQ (openIdsIn (book), juce::StringArray { secondPage });

    // The first copy saves its master: that one goes, the other's page stays.
    ASSERT_NO_FATAL_FAILURE (downloadAWav ("first.wav"));
    EXPECT_TRUE (paidKeysIn (book).isEmpty());
    EXPECT_EQ (openIdsIn (book), juce::StringArray { secondPage }) << "the first copy erased the other's page";

    // The other copy's page is paid; its paid master replaces the page on disk.
    ASSERT_EQ (service->finishPayment (service->payPage (secondPage), true), 303);
    other->pollPayments();
    ASSERT_TRUE (test::pumpUntil ([&] { return other->state == S::paid; })) << other->error;
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { secondKey });
    EXPECT_TRUE (openIdsIn (book).isEmpty());

    // The first copy opens a page for a new master: the other's paid one stays.
    masterTrack();
    juce::String thirdPage;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (thirdPage));
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { secondKey }) << "the first copy erased the other's paid master";
    EXPECT_EQ (openIdsIn (book), juce::StringArray { thirdPage });

    // Both copies killed: a third start offers the paid master and checks the page.
    other.reset();
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    session->restorePayments (book);
    ASSERT_EQ (session->toVar()["kept"].size(), 1);
    EXPECT_EQ (session->toVar()["kept"][0]["objectKey"].toString(), secondKey);
    ASSERT_EQ (session->openCheckouts.size(), 1u);
    EXPECT_EQ (session->openCheckouts[0].sessionId, thirdPage);
    EXPECT_TRUE (book.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.tmp").isEmpty());
}

// A start removes only the temp file of a write whose program has ended:
// a person's files beside the book, and the temp file of a copy writing
// right now, stay. While that copy holds the lock nothing is written over
// its book; the write follows once the lock is free.
TEST_F (FlowTest, AStartLeavesOthersFilesAndARunningCopysWrite)
{
    const auto book = folder / "book/master-payments.json";
    const auto dir = book.getParentDirectory();
    dir.createDirectory();
    const auto now = juce::Time::getCurrentTime();
    ASSERT_TRUE (book.replaceWithText (juce::JSON::toString (bookWith ({
        paidEntry ("k-live", "cs_live", now + juce::RelativeTime::hours (5)),
        paidEntry ("k-old", "cs_old", now - juce::RelativeTime::hours (1)) }))));

    const auto notes = dir.getChildFile ("notes.txt");
    const auto lookalike = dir.getChildFile ("master-payments.json.backup.tmp");
    const auto cutShort = book.getSiblingFile (book.getFileName() + "." + juce::String ((int) anEndedProcess()) + ".tmp");
    for (const auto& f : { notes, lookalike, cutShort })
        ASSERT_TRUE (f.replaceWithText ("kept by someone"));

    // Another copy is writing: its lock is held and its temp file lies there.
    {
        AnotherCopyWriting writing (book);
        ASSERT_TRUE (writing.held);
        const auto before = bytesOf (book);

        session->restorePayments (book);
        // The expired one stays on the page, said gone; the live one is offered.
        const auto kept = session->toVar()["kept"];
        ASSERT_EQ (kept.size(), 2) << "the book is still read";
        EXPECT_EQ (kept[0]["objectKey"].toString() + " " + kept[0]["state"].toString(), "k-live paid");
        EXPECT_EQ (kept[1]["objectKey"].toString() + " " + kept[1]["state"].toString(), "k-old gone");
        EXPECT_TRUE (writing.temp.existsAsFile()) << "another copy's write was removed";
        EXPECT_TRUE (cutShort.existsAsFile()) << "removed without the lock";
        EXPECT_EQ (bytesOf (book), before) << "written without the lock";
        EXPECT_TRUE (log().contains ("its lock cannot be taken (another copy of the program holds it); trying again")) << log();

        writing.finish();
        session->pollPayments();
        EXPECT_EQ (paidKeysIn (book), juce::StringArray { "k-live" }) << "the expired master is let go once the lock is free";
        EXPECT_TRUE (writing.temp.existsAsFile());
        writing.temp.deleteFile();
    }

    // A start with the lock free removes the ended writer's temp file only.
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    const auto running = book.getSiblingFile (book.getFileName() + "." + juce::String ((int) ::getppid()) + ".tmp");
    ASSERT_TRUE (running.replaceWithText ("{"));
    session->restorePayments (book);
    EXPECT_FALSE (cutShort.exists());
    EXPECT_TRUE (running.existsAsFile()) << "a running copy's write was removed";
    for (const auto& f : { notes, lookalike })
        EXPECT_EQ (f.loadFileAsString(), "kept by someone") << f.getFileName();
    EXPECT_TRUE (log().contains ("payments: removed " + cutShort.getFileName())) << log();
}

// A record that cannot be written (a folder stands where its lock file or
// the record itself goes, or a file where its folder goes: no write gets
// past that, not even as root) is tried again at each check; failing still
// at a check at least one check after the first failure (not at the check
// made at once at start), the page is told where it is and why: the folder
// when no file can be made there. It speaks of saving only once a paid
// master waits. Once the blocker is gone the next check writes what was
// paid meanwhile, and the page stops saying so.
TEST_F (FlowTest, ARecordThatCannotBeWrittenIsSaidUntilItIsWritten)
{
    struct Cause
    {
        const char* what;
        const char* blocker;   // a folder, or a file when `folder`
        const char* record;    // the record's path in the case's folder
        bool folder;           // the page names the folder
        bool failsAtStart;     // a start already writes there (a start makes no folder)
        const char* why;
    };
    const Cause causes[] {
        { "the lock file's name is a folder", "master-payments.json.lock", "master-payments.json", false, true,
          "cannot be opened (Is a directory)" },
        { "the record's name is a folder", "master-payments.json", "master-payments.json", false, true, "Is a directory" },
        { "a file stands where the record's folder goes", "records", "records/master-payments.json", true, false, "Not a directory" },
    };

    for (const auto& cause : causes)
    {
        SCOPED_TRACE (cause.what);
        const auto caseFolder = folder / (juce::String ("case-") + cause.blocker);
        ASSERT_TRUE (caseFolder.createDirectory());
        const auto book = caseFolder.getChildFile (cause.record);
        const auto blocker = caseFolder.getChildFile (cause.blocker);
        ASSERT_TRUE (cause.folder ? blocker.replaceWithText ("a person's file") : blocker.getChildFile ("inside").createDirectory());
        const auto said = [this] { return session->toVar()["paymentsUnwritable"]; };
        const auto where = cause.folder ? book.getParentDirectory().getFullPathName() : book.getFullPathName();

        session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
        double now = 1000;
        session->bookClock = [&now] { return now; };
        int told = 0;
        session->onChange = [&told] { ++told; };
        const auto logBefore = log();

        // The page host's start: the record read, then checked at once.
        session->restorePayments (book);
        session->pollPayments();
        EXPECT_TRUE (said().isVoid()) << "said for two failures in one moment";
        EXPECT_FALSE (log().substring (logBefore.length()).contains ("still cannot be written")) << log();

        if (cause.failsAtStart)
        {
            ASSERT_TRUE (session->paymentsNotWritten());
            now += 3000;
            session->pollPayments();
            EXPECT_EQ (said()["path"].toString(), where);
            EXPECT_FALSE ((bool) said()["waiting"]) << "nothing is paid yet";
        }

        masterTrack();
        session->startCheckout ("FREEMASTER");
        ASSERT_TRUE (waitFor (S::paid)) << session->error;
        const auto key = session->master.objectKey;
        EXPECT_TRUE (session->paymentsNotWritten());

        if (! cause.failsAtStart)
        {
            // Failed at the payment's write: a check in the same moment says nothing yet.
            session->pollPayments();
            EXPECT_TRUE (said().isVoid()) << "said at the first failure, which a check may mend";
            told = 0;
            now += 3000;
            session->pollPayments();
            EXPECT_GT (told, 0) << "the page was not told";
        }

        EXPECT_EQ (said()["path"].toString(), where);
        EXPECT_EQ ((bool) said()["folder"], cause.folder);
        EXPECT_TRUE ((bool) said()["waiting"]) << "a paid master waits to be saved";
        EXPECT_TRUE (said()["why"].toString().contains (cause.why)) << said()["why"].toString();
        EXPECT_TRUE (log().contains ("payments: " + book.getFullPathName() + " still cannot be written: ")) << log();
        if (cause.folder)
            EXPECT_TRUE (log().contains ("its folder " + where + " cannot be written (Not a directory); trying again")) << log();
        EXPECT_TRUE (cause.folder ? blocker.loadFileAsString() == "a person's file" : blocker.getChildFile ("inside").isDirectory())
            << "what stood there was touched";

        // Another check while it still fails says nothing new.
        session->pollPayments();
        EXPECT_EQ (said()["path"].toString(), where);

        ASSERT_TRUE (cause.folder ? blocker.deleteFile() : blocker.deleteRecursively());
        told = 0;
        session->pollPayments();
        EXPECT_TRUE (said().isVoid());
        EXPECT_FALSE (session->paymentsNotWritten());
        EXPECT_GT (told, 0) << "the page was not told it is written again";
        EXPECT_EQ (paidKeysIn (book), juce::StringArray { key }) << "what was paid meanwhile is on disk";
        EXPECT_TRUE (log().contains ("payments: " + book.getFullPathName() + " is written again")) << log();

        // Saved: the record stays, empty.
        ASSERT_NO_FATAL_FAILURE (downloadAWav (juce::String (cause.blocker) + ".wav"));
        EXPECT_TRUE (isEmptyBook (book)) << book.loadFileAsString();
    }
}

// The record's folder shut while the program runs (its mode lets no one
// in): a write finds it so, and the page names that folder as one no file
// can be made in, not the record's lock file; once it opens, the write goes
// through and the page stops saying so.
TEST_F (FlowTest, ARecordWhoseFolderIsShutWhileTheProgramRunsIsSaidAsItsFolder)
{
    const auto kestrune = (folder / "shut").getChildFile ("Kestrune");
    const auto book = kestrune.getChildFile ("master-payments.json");
    ASSERT_TRUE (kestrune.createDirectory());

    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    double clock = 1000;
    session->bookClock = [&clock] { return clock; };
    session->restorePayments (book);
    masterTrack();

    ASSERT_EQ (::chmod (kestrune.getFullPathName().toRawUTF8(), 0), 0);
    {
        ModesHoldForThisThread modes;
        session->startCheckout ("FREEMASTER");
        ASSERT_TRUE (waitFor (S::paid)) << session->error;
        clock += 3000;
        session->pollPayments();
    }
    const auto said = session->toVar()["paymentsUnwritable"];
    EXPECT_EQ (said["path"].toString(), kestrune.getFullPathName()) << log();
    EXPECT_TRUE ((bool) said["folder"]);
    EXPECT_EQ (said["why"].toString(), "Permission denied");
    EXPECT_TRUE (log().contains ("its folder " + kestrune.getFullPathName() + " cannot be written (Permission denied)")) << log();

    ASSERT_EQ (::chmod (kestrune.getFullPathName().toRawUTF8(), 0700), 0);
    session->pollPayments();
    EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid());
    EXPECT_EQ (paidKeysIn (book), juce::StringArray { session->master.objectKey }) << "what was paid meanwhile is on disk";
}

// A record that is there but cannot be read right now (a network home gone
// stale, a disk error; here a link that loops, and one through a file where
// a folder should be: errors no user, root included, gets past) is no
// missing record: nothing is written over it, the failure is said once it
// lasts, and once it can be read the write keeps what it holds and what
// it holds is offered.
TEST_F (FlowTest, ARecordThatCannotBeReadIsNeverWrittenOver)
{
    struct Cause { const char* what; const char* linkTo; const char* why; };
    const Cause causes[] { { "a link that loops", "master-payments.json", "Too many levels of symbolic links" },
                           { "a file where a folder should be", "home/master-payments.json", "Not a directory" } };

    const auto now = juce::Time::getCurrentTime();
    for (const auto& cause : causes)
    {
        SCOPED_TRACE (cause.what);
        const auto dir = folder / (juce::String ("unread-") + juce::String (cause.why).retainCharacters ("abcdefghijklmnopqrstuvwxyz"));
        const auto book = dir.getChildFile ("master-payments.json");
        ASSERT_TRUE (dir.createDirectory());
        ASSERT_TRUE (dir.getChildFile ("home").replaceWithText ("not a folder"));
        ASSERT_EQ (::symlink (cause.linkTo, book.getFullPathName().toRawUTF8()), 0);

        session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
        double clock = 1000;
        session->bookClock = [&clock] { return clock; };
        session->restorePayments (book);
        EXPECT_TRUE (log().contains ("payments: the record of paid masters " + book.getFullPathName() + " cannot be read now ("
                                     + juce::String (cause.why) + ")")) << log();

        masterTrack();
        session->startCheckout ("FREEMASTER");
        ASSERT_TRUE (waitFor (S::paid)) << session->error;
        const auto key = session->master.objectKey;
        EXPECT_TRUE (session->paymentsNotWritten());
        EXPECT_TRUE (book.isSymbolicLink()) << "written over";
        EXPECT_EQ (book.getLinkedTarget().getFullPathName(), dir.getChildFile (cause.linkTo).getFullPathName());

        clock += 3000;
        session->pollPayments();
        // Said as a record that cannot be read (its writes wait for it), not as one that cannot be written.
        const auto said = session->toVar()["paymentsUnreadable"];
        EXPECT_EQ (said["path"].toString(), book.getFullPathName());
        EXPECT_FALSE ((bool) said["folder"]);
        EXPECT_EQ (said["why"].toString(), juce::String (cause.why));
        EXPECT_TRUE ((bool) said["waiting"]) << "a paid master waits to be saved";
        EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid());
        EXPECT_TRUE (book.isSymbolicLink()) << "written over";

        // It can be read again, and holds another copy's paid master: both are kept.
        ASSERT_TRUE (dir.getChildFile ("home").deleteFile());
        const auto sound = dir.getChildFile (cause.linkTo);
        if (sound != book)
            ASSERT_TRUE (sound.getParentDirectory().createDirectory());
        else
            ASSERT_TRUE (book.deleteFile());
        ASSERT_TRUE (sound.replaceWithText (juce::JSON::toString (bookWith ({ paidEntry ("k-other", "cs_other", now + juce::RelativeTime::hours (5)) }))));
        session->pollPayments();
        EXPECT_FALSE (session->paymentsNotWritten());
        EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid());
        EXPECT_TRUE (session->toVar()["paymentsUnreadable"].isVoid());
        EXPECT_EQ (paidKeysIn (book), juce::StringArray (key, juce::String ("k-other")));

        // What the record holds is offered now, as a start would have, and
        // the log says so: this run's own paid master is no news.
        EXPECT_TRUE (log().contains ("payments: the record of paid masters " + book.getFullPathName()
                                     + " can be read again and was read: it offers 1 paid master not saved yet and 0 open checkout sessions")) << log();
        const auto kept = session->toVar()["kept"];
        ASSERT_EQ (kept.size(), 1);
        EXPECT_EQ (kept[0]["objectKey"].toString() + " " + kept[0]["state"].toString(), "k-other paid");
        EXPECT_FALSE (session->hasPaymentsToCheck() && session->paymentsNotWritten());
    }
}

// Where writes go without a lock, another copy may put a sound record in
// place between this copy's read of a damaged one and setting it aside:
// only the file judged damaged goes aside, the other copy's record stays.
TEST_F (FlowTest, OnlyTheRecordJudgedDamagedIsSetAside)
{
    const auto book = folder / "book/master-payments.json";
    book.getParentDirectory().createDirectory();
    const auto identity = [&book]
    {
        struct stat st {};
        EXPECT_EQ (::stat (book.getFullPathName().toRawUTF8(), &st), 0);
        return std::make_pair ((juce::uint64) st.st_dev, (juce::uint64) st.st_ino);
    };
    const auto asideFiles = [&book] { return book.getParentDirectory().findChildFiles (juce::File::findFiles, false, "master-payments-unreadable-*"); };

    ASSERT_TRUE (book.replaceWithText ("{\"version\":1,\"paid\":[{"));
    const auto damaged = identity();
    session->paymentsFile = book;

    // Another copy's write lands: a new file renamed over the name.
    const auto sound = juce::JSON::toString (bookWith ({ paidEntry ("k-other", "cs_other", juce::Time::getCurrentTime() + juce::RelativeTime::hours (5)) }));
    const auto theirs = book.getSiblingFile ("theirs.tmp");
    ASSERT_TRUE (theirs.replaceWithText (sound));
    ASSERT_EQ (std::rename (theirs.getFullPathName().toRawUTF8(), book.getFullPathName().toRawUTF8()), 0);

    bool replaced = false;
    EXPECT_FALSE (master::MasterSessionTestAccess::setBookAside (*session, damaged.first, damaged.second, replaced));
    EXPECT_TRUE (replaced);
    EXPECT_EQ (book.loadFileAsString(), sound) << "another copy's sound record was moved aside";
    EXPECT_TRUE (asideFiles().isEmpty());
    EXPECT_TRUE (setAsideOf (*session).isEmpty());

    // The file judged damaged is still there: it goes aside whole.
    ASSERT_TRUE (book.replaceWithText ("{\"version\":1,\"paid\":[{"));
    const auto now = identity();
    EXPECT_TRUE (master::MasterSessionTestAccess::setBookAside (*session, now.first, now.second, replaced));
    EXPECT_FALSE (replaced);
    EXPECT_FALSE (book.exists());
    ASSERT_EQ (asideFiles().size(), 1);
    EXPECT_EQ (asideFiles()[0].loadFileAsString(), "{\"version\":1,\"paid\":[{");
}

// The last entry leaving writes an empty record rather than removing it: a
// second copy that read the same paid master at its start then knows the
// other copy saved it, lets it go, and never writes it back; a later start
// reads the empty record as sound and offers nothing. (A removed record
// would tell it nothing, and it would write the master back, to be offered
// again at every start.)
TEST_F (FlowTest, AnEmptiedRecordTellsAnotherCopyItsMasterWasSaved)
{
    const auto book = folder / "book/master-payments.json";
    session->restorePayments (book);
    masterTrack();
    session->startCheckout ("FREEMASTER");
    ASSERT_TRUE (waitFor (S::paid)) << session->error;
    const auto key = session->master.objectKey;
    ASSERT_EQ (paidKeysIn (book), juce::StringArray { key });

    // That copy is killed; two copies start on its record and both offer it.
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    auto other = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews-other");
    session->restorePayments (book);
    other->restorePayments (book);
    ASSERT_EQ (other->toVar()["kept"].size(), 1);

    // One saves it: the record is left empty, not removed.
    session->downloadKept (key, folder / "saved.wav");
    ASSERT_TRUE (test::pumpUntil ([&] { return session->toVar()["kept"][0]["state"].toString() == "delivered"; }))
        << session->toVar()["kept"][0]["error"].toString();
    EXPECT_TRUE (isEmptyBook (book)) << book.loadFileAsString();

    // The other writes next (a page left in the browser): the master is not
    // written back, and that copy no longer offers it.
    std::swap (session, other);
    masterTrack();
    juce::String page;
    ASSERT_NO_FATAL_FAILURE (leaveAPageInTheBrowser (page));
    EXPECT_TRUE (paidKeysIn (book).isEmpty()) << "a master saved by the other copy was written back";
    EXPECT_EQ (openIdsIn (book), juce::StringArray { page });
    EXPECT_EQ (session->toVar()["kept"].size(), 0);
    EXPECT_TRUE (log().contains ("payments: the paid master objectKey=" + key + " left the record")) << log();

    // A later start reads an empty record as sound.
    other.reset();
    session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
    ASSERT_TRUE (book.replaceWithText (juce::JSON::toString (bookWith ({}))));
    session->restorePayments (book);
    EXPECT_EQ (session->toVar()["kept"].size(), 0);
    EXPECT_TRUE (setAsideOf (*session).isEmpty()) << "an empty record was taken for a damaged one";
    EXPECT_TRUE (isEmptyBook (book)) << book.loadFileAsString();
}

// A record whose folder cannot be looked at right now (no right to enter a
// folder above it, as one left by another user's run; a folder link that
// loops, an error no user, root included, gets past, as a network home gone
// stale or a disk error gives one) is no missing record: the start says
// why, each check reads it again, and once it can be read what it holds is
// offered and kept on disk. Only a folder that certainly is not there (none,
// or a file where it or a folder above it goes) leaves nothing to restore:
// nothing is said, made or checked.
TEST_F (FlowTest, ARecordWhoseFolderCannotBeLookedAtIsTakenUpOnceItCan)
{
    const auto now = juce::Time::getCurrentTime();
    const auto earlier = juce::JSON::toString (bookWith ({ paidEntry ("k-earlier", "cs_earlier", now + juce::RelativeTime::hours (5)) }));

    struct Cause
    {
        const char* what;
        const char* why;
        bool aboveInTheWay;   // the folder that cannot be opened: the one above the record's, else the record's own
        std::function<void (const juce::File& above, const juce::File& book)> block, unblock;
    };
    const Cause causes[] {
        { "a folder above it that may not be entered", "Permission denied", true,
          [] (const juce::File& above, const juce::File&) { ASSERT_EQ (::chmod (above.getFullPathName().toRawUTF8(), 0), 0); },
          [] (const juce::File& above, const juce::File&) { ASSERT_EQ (::chmod (above.getFullPathName().toRawUTF8(), 0700), 0); } },
        { "its own folder that may not be entered", "Permission denied", false,
          [] (const juce::File&, const juce::File& book) { ASSERT_EQ (::chmod (book.getParentDirectory().getFullPathName().toRawUTF8(), 0), 0); },
          [] (const juce::File&, const juce::File& book) { ASSERT_EQ (::chmod (book.getParentDirectory().getFullPathName().toRawUTF8(), 0700), 0); } },
        { "a folder link that loops", "Too many levels of symbolic links", false,
          [] (const juce::File&, const juce::File& book)
          {
              const auto kestrune = book.getParentDirectory();
              ASSERT_TRUE (kestrune.moveFileTo (kestrune.getSiblingFile ("moved")));
              ASSERT_EQ (::symlink ("Kestrune", kestrune.getFullPathName().toRawUTF8()), 0);
          },
          [] (const juce::File&, const juce::File& book)
          {
              const auto kestrune = book.getParentDirectory();
              ASSERT_EQ (::unlink (kestrune.getFullPathName().toRawUTF8()), 0);
              ASSERT_TRUE (kestrune.getSiblingFile ("moved").moveFileTo (kestrune));
          } },
    };

    for (const auto& cause : causes)
    {
        SCOPED_TRACE (cause.what);
        const auto above = folder / (juce::String ("caches-") + juce::String (cause.what).retainCharacters ("abcdefghijklmnopqrstuvwxyz"));
        const auto book = above.getChildFile ("Kestrune/master-payments.json");
        ASSERT_TRUE (book.getParentDirectory().createDirectory());
        ASSERT_TRUE (book.replaceWithText (earlier));
        ASSERT_NO_FATAL_FAILURE (cause.block (above, book));

        session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
        double clock = 1000;
        session->bookClock = [&clock] { return clock; };
        const auto logBefore = log().length();
        {
            // The page host's start: the record read, then checked at once,
            // and once more a check later.
            ModesHoldForThisThread modes;
            session->restorePayments (book);
            session->pollPayments();
            clock += 3000;
            session->pollPayments();
        }
        const auto said = log().substring (logBefore);
        EXPECT_TRUE (said.contains ("payments: the record of paid masters " + book.getFullPathName() + " cannot be read now ("
                                    + juce::String (cause.why) + ")")) << said;
        EXPECT_EQ (session->toVar()["kept"].size(), 0);
        EXPECT_TRUE (session->hasPaymentsToCheck()) << "not read again at the next check";

        // Said on the page as what it is: the folder in the way and why,
        // masters paid earlier possibly in it; not as a lock file that
        // cannot be opened.
        const auto inTheWay = cause.aboveInTheWay ? above : book.getParentDirectory();
        const auto unreadable = session->toVar()["paymentsUnreadable"];
        EXPECT_EQ (unreadable["path"].toString(), inTheWay.getFullPathName()) << said;
        EXPECT_TRUE ((bool) unreadable["folder"]);
        EXPECT_EQ (unreadable["why"].toString(), juce::String (cause.why));
        EXPECT_FALSE ((bool) unreadable["waiting"]);
        EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid()) << "said twice";
        EXPECT_TRUE (said.contains ("payments: the record of paid masters " + book.getFullPathName() + " still cannot be read: the folder "
                                    + inTheWay.getFullPathName() + " cannot be opened (" + cause.why + "); the page says so")) << said;

        int told = 0;
        session->onChange = [&told] { ++told; };
        ASSERT_NO_FATAL_FAILURE (cause.unblock (above, book));
        session->pollPayments();
        EXPECT_GT (told, 0) << "the page was not told";
        session->onChange = nullptr;
        EXPECT_TRUE (session->toVar()["paymentsUnreadable"].isVoid());
        const auto kept = session->toVar()["kept"];
        ASSERT_EQ (kept.size(), 1) << log().substring (logBefore);
        EXPECT_EQ (kept[0]["objectKey"].toString() + " " + kept[0]["state"].toString(), "k-earlier paid");
        EXPECT_TRUE (log().contains ("payments: the record of paid masters " + book.getFullPathName()
                                     + " can be read again and was read: it offers 1 paid master not saved yet and 0 open checkout sessions")) << log();
        EXPECT_EQ (paidKeysIn (book), juce::StringArray { "k-earlier" }) << "written over";
        EXPECT_FALSE (session->paymentsNotWritten());
    }

    // Nothing can be there: a start says nothing, makes no folder, and checks nothing again.
    ASSERT_TRUE ((folder / "a-file").replaceWithText ("a person's file"));
    for (const char* path : { "none/Kestrune/master-payments.json", "a-file/Kestrune/master-payments.json", "a-file/master-payments.json" })
    {
        SCOPED_TRACE (path);
        const auto book = folder / path;
        session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
        session->restorePayments (book);
        session->pollPayments();
        EXPECT_FALSE (log().contains (book.getParentDirectory().getFullPathName())) << log();
        EXPECT_FALSE (session->hasPaymentsToCheck());
        EXPECT_FALSE ((folder / "none").exists());
    }
}
