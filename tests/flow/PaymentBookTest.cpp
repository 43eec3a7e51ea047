// The book of paid masters on disk, as more than one copy of the program
// and more than one damaged file meet it: nothing in it is lost, nothing
// set aside is written over, and only the program's own leftovers go.

#include "FlowFixture.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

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
    ASSERT_TRUE (waitFor (S::paid, 15000));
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
    ASSERT_TRUE (test::pumpUntil ([&] { return other->state == S::paid; }, 15000)) << other->error;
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
// the record itself goes: no write gets past that, not even as root) is
// tried again at the next check; still failing there, the page is told
// where it is and why. Once the folder is gone the next check writes what
// was paid meanwhile, and the page stops saying so.
TEST_F (FlowTest, ARecordThatCannotBeWrittenIsSaidUntilItIsWritten)
{
    struct Cause { const char* what; const char* folderAt; const char* why; };
    const Cause causes[] { { "the lock file's name is a folder", "master-payments.json.lock", "cannot be opened (Is a directory)" },
                           { "the record's name is a folder", "master-payments.json", "Is a directory" } };

    for (const auto& cause : causes)
    {
        SCOPED_TRACE (cause.what);
        const auto book = folder / (juce::String ("book-") + cause.folderAt + "/master-payments.json");
        const auto blocker = book.getSiblingFile (cause.folderAt);
        ASSERT_TRUE (blocker.getChildFile ("inside").createDirectory());
        session = std::make_unique<MasterSession> (*api, formats, *executor, folder / "previews");
        int told = 0;
        session->onChange = [&told] { ++told; };
        session->restorePayments (book);

        masterTrack();
        session->startCheckout ("FREEMASTER");
        ASSERT_TRUE (waitFor (S::paid, 15000)) << session->error;
        const auto key = session->master.objectKey;
        EXPECT_TRUE (session->paymentsNotWritten());
        EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid()) << "said at the first failure, which a check may mend";

        told = 0;
        session->pollPayments();
        const auto said = session->toVar()["paymentsUnwritable"];
        EXPECT_EQ (said["path"].toString(), book.getFullPathName());
        EXPECT_TRUE (said["why"].toString().contains (cause.why)) << said["why"].toString();
        EXPECT_GT (told, 0) << "the page was not told";
        EXPECT_TRUE (log().contains ("payments: " + book.getFullPathName() + " still cannot be written: ")) << log();
        EXPECT_TRUE (blocker.getChildFile ("inside").isDirectory()) << "what stood there was touched";

        // Another check while it still fails says nothing new.
        session->pollPayments();
        EXPECT_EQ (session->toVar()["paymentsUnwritable"]["path"].toString(), book.getFullPathName());

        ASSERT_TRUE (blocker.deleteRecursively());
        told = 0;
        session->pollPayments();
        EXPECT_TRUE (session->toVar()["paymentsUnwritable"].isVoid());
        EXPECT_FALSE (session->paymentsNotWritten());
        EXPECT_GT (told, 0) << "the page was not told it is written again";
        EXPECT_EQ (paidKeysIn (book), juce::StringArray { key }) << "what was paid meanwhile is on disk";
        EXPECT_TRUE (log().contains ("payments: " + book.getFullPathName() + " is written again")) << log();

        // Saved: the record stays, empty.
        ASSERT_NO_FATAL_FAILURE (downloadAWav (juce::String (cause.folderAt) + ".wav"));
        EXPECT_TRUE (isEmptyBook (book)) << book.loadFileAsString();
    }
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
    ASSERT_TRUE (waitFor (S::paid, 15000)) << session->error;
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
    ASSERT_TRUE (test::pumpUntil ([&] { return session->toVar()["kept"][0]["state"].toString() == "delivered"; }, 30000))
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
