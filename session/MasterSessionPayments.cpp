// The session's payment book: every checkout session the program opened,
// until it is known paid or no longer payable, and every paid master not
// saved yet. A payment page can be paid long after the program stopped
// showing it (in the browser, after a new master, after the program ended),
// so the book is checked every few seconds whatever the state, and kept on
// disk so that a paid master outlives the program.

#include "MasterSession.h"

#include "ImportProbe.h"
#include "MasterApi.h"

#include "shared/DiagnosticLog.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::master
{
namespace
{
constexpr int bookVersion = 1;

/** The page host checks the book every 3 s. A write failing from one check
    to the next lasts: said then (a little under 3 s, for a timer's slack),
    never for two failures in one moment. */
constexpr double bookFailureLastsMs = 2500.0;

/** What stands between the program and a record it cannot read: the first
    folder on its path that cannot be entered (a folder whose mode refuses,
    a link that loops, a file where a folder goes), or, with every folder
    passable, nothing (the record itself is at fault). */
juce::File folderInTheWay (const juce::File& record)
{
    juce::StringArray parts;
    parts.addTokens (record.getParentDirectory().getFullPathName(), "/", "");
    parts.removeEmptyStrings();

    juce::String path;
    for (const auto& part : parts)
    {
        const auto parent = path.isEmpty() ? juce::String ("/") : path;
        path += "/" + part;

        struct stat st {};
        if (::stat (path.toRawUTF8(), &st) == 0)
        {
            if (! S_ISDIR (st.st_mode))
                return juce::File (path);
            continue;
        }

        // Not let in: the folder above may not be entered. Anything else
        // (a loop, a stale mount) is this name's own fault.
        return juce::File (errno == EACCES ? parent : path);
    }

    // The record's own folder may be there and yet not be entered: that
    // folder is in the way, not the record.
    struct stat st {};
    if (::stat (record.getFullPathName().toRawUTF8(), &st) != 0 && errno == EACCES)
        return record.getParentDirectory();

    return {};
}

juce::String textOf (const juce::var& object, const char* key)
{
    return object.getProperty (key, {}).toString().trim();
}

/** The service's expiry as a time; a zero time when none is known. */
juce::Time expiryOf (const juce::String& isoText)
{
    return isoText.isEmpty() ? juce::Time() : juce::Time::fromISO8601 (isoText);
}

bool hasExpired (const juce::String& isoText, juce::Time now)
{
    const auto expiry = expiryOf (isoText);
    return expiry.toMilliseconds() > 0 && expiry <= now;
}

/** How long the mastering service keeps a master when it says nothing of
    it: an entry without an expiry is kept that long from when it is first
    missed, never for ever. */
const juce::RelativeTime usualMasterLifetime = juce::RelativeTime::hours (24);

/** Gives an entry without a known expiry the service's usual lifetime; true when it did. */
bool giveUsualLifetime (juce::String& expiresAt, juce::Time now)
{
    if (expiryOf (expiresAt).toMilliseconds() > 0)
        return false;
    expiresAt = (now + usualMasterLifetime).toISO8601 (true);
    return true;
}

/** The label's members in the book, optional: a book from an older version has none. */
void addLabel (juce::var& entry, const MasterLabel& label)
{
    auto* o = entry.getDynamicObject();
    if (label.style.isNotEmpty())
        o->setProperty ("style", label.style);
    if (label.target != 0)
        o->setProperty ("target", label.target);
    if (label.madeAt.isNotEmpty())
        o->setProperty ("madeAt", label.madeAt);
}

MasterLabel labelOf (const juce::var& entry)
{
    MasterLabel label;
    label.style = textOf (entry, "style");
    const auto target = entry.getProperty ("target", {});
    if (target.isInt() || target.isInt64() || target.isDouble())
        label.target = juce::jlimit (-60, 0, (int) std::lround ((double) target));
    label.madeAt = textOf (entry, "madeAt");
    return label;
}

/** Writes all of `text` to a new file with owner-only access and forces it to disk. */
bool writeNewFile (const juce::File& file, const juce::String& text, juce::String& why)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        why = std::strerror (errno);
        return false;
    }

    const char* data = text.toRawUTF8();
    size_t left = std::strlen (data);
    bool ok = true;

    while (left > 0 && ok)
    {
        const auto written = ::write (fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        ok = written > 0;
        if (ok)
        {
            data += written;
            left -= (size_t) written;
        }
    }

    ok = ok && ::fsync (fd) == 0;
    if (! ok)
        why = std::strerror (errno);
    ::close (fd);
    return ok;
}

void syncFolder (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}

/** The advisory lock every copy of the program holds while it reads the book
    to merge with it and writes it back. It lives on a file of its own beside
    the book (the book itself is replaced by rename, so a lock on it would
    not outlive a write), and that file is never removed. */
class BookLock
{
public:
    explicit BookLock (const juce::File& book)
    {
        const auto path = book.getSiblingFile (book.getFileName() + ".lock").getFullPathName();
        fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const int createError = errno;

        // flock needs no write access: a lock file left by another user (a
        // run with sudo) that this one may read still serves.
        if (fd < 0 && (createError == EACCES || createError == EROFS))
        {
            fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);

            // No lock file, and none can be made: it is the folder that
            // cannot be written, whatever the book's name. So with a folder
            // that may not even be entered: no file in it can be made or
            // opened, a lock file left there included.
            const int readError = errno;
            if (fd < 0 && (readError == ENOENT
                           || (readError == EACCES && folderInTheWay (book) == book.getParentDirectory())))
            {
                folderAtFault = true;
                why = std::strerror (createError);
                return;
            }
        }

        if (fd < 0)
        {
            const int openError = errno;

            // The folder is not there (and could not be made) or is no folder.
            if (openError == ENOENT || openError == ENOTDIR)
            {
                folderAtFault = true;
                why = std::strerror (openError);
                return;
            }

            why = "its lock file " + path + " cannot be opened (" + juce::String (std::strerror (openError)) + ")";
            return;
        }

        // Another copy holds it for one read and write of a small file; one
        // that holds it longer (stopped, stuck on a slow disk) is not waited
        // for: the write is tried again at the next check.
        const auto until = juce::Time::getMillisecondCounter() + 250;
        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
            {
                held = true;
                return;
            }

            const int lockError = errno;

            // A file system that keeps no locks (some network homes) refuses
            // every lock alike: waiting would never end, and the record must
            // still be written there.
            if (lockError == ENOLCK || lockError == EOPNOTSUPP || lockError == ENOTSUP || lockError == ENOSYS)
            {
                noLocks = true;
                why = "its folder keeps no locks (" + juce::String (std::strerror (lockError)) + ")";
                break;
            }

            if (lockError != EWOULDBLOCK && lockError != EINTR)
            {
                why = "its lock cannot be taken (" + juce::String (std::strerror (lockError)) + ")";
                break;
            }

            if (juce::Time::getMillisecondCounter() >= until)
            {
                why = "its lock cannot be taken (another copy of the program holds it)";
                break;
            }

            juce::Thread::sleep (2);
        }

        ::close (fd);
        fd = -1;
    }

    ~BookLock()
    {
        if (fd >= 0)
            ::close (fd);
    }

    /** The book may be read to merge and written: under the lock, or where no
        lock can be had at all (every copy there writes without one). */
    bool mayWrite() const noexcept { return held || noLocks; }

    bool held = false;
    bool noLocks = false;
    /** What failed is the folder (no lock file can be made there). */
    bool folderAtFault = false;
    juce::String why;

private:
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (BookLock)
};

/** The book as it lies on disk: its paid masters and open checkout sessions
    as written, so that another copy's entries go back unchanged. Only "no
    such file" is no book: a book that cannot be seen or read right now (a
    network home gone stale, a disk error) may hold what nobody else has,
    so nothing is written over it until it can be read. */
struct DiskBook
{
    enum Kind { missing, unreadable, read, failed };
    Kind kind = missing;
    juce::Array<juce::var> paid, open;
    /** Why it could not be read (kind failed). */
    juce::String why;
    /** The file that was read, to tell it from one put in its place later. */
    juce::uint64 device = 0, inode = 0;
};

DiskBook readBook (const juce::File& file)
{
    DiskBook book;
    const auto fail = [&book] (int error)
    {
        book.kind = DiskBook::failed;
        book.why = std::strerror (error);
        return book;
    };

    // Non-blocking: a pipe put there must not hold the program up.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? book : fail (errno);

    struct stat st {};
    if (::fstat (fd, &st) != 0)
    {
        const int error = errno;
        ::close (fd);
        return fail (error);
    }
    if (! S_ISREG (st.st_mode))
    {
        ::close (fd);
        if (S_ISDIR (st.st_mode))
            return fail (EISDIR);
        book.kind = DiskBook::failed;
        book.why = "it is not a regular file";
        return book;
    }
    book.device = (juce::uint64) st.st_dev;
    book.inode = (juce::uint64) st.st_ino;

    juce::MemoryBlock bytes;
    char chunk[8192];
    for (;;)
    {
        const auto got = ::read (fd, chunk, sizeof (chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            const int error = errno;
            ::close (fd);
            return fail (error);
        }
        if (got == 0)
            break;
        bytes.append (chunk, (size_t) got);
    }
    ::close (fd);

    const auto parsed = juce::JSON::parse (juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize()));
    if (! parsed.isObject())
    {
        book.kind = DiskBook::unreadable;
        return book;
    }

    book.kind = DiskBook::read;
    if (const auto* paid = parsed.getProperty ("paid", {}).getArray())
        book.paid = *paid;
    if (const auto* open = parsed.getProperty ("open", {}).getArray())
        book.open = *open;
    return book;
}

/** Entries no copy of the program could use (no master, nothing that unlocks
    it) are not carried from one write to the next. */
bool usablePaid (const juce::var& p)
{
    return textOf (p, "objectKey").isNotEmpty()
           && (textOf (p, "checkoutSessionId").isNotEmpty() || textOf (p, "freeOrderId").isNotEmpty());
}

bool usableOpen (const juce::var& o)
{
    return textOf (o, "sessionId").isNotEmpty() && textOf (o, "objectKey").isNotEmpty();
}

/** The book's temp file of this process: named by its process id, so that a
    start can tell a write cut short (its writer gone) from another copy's
    write under way. */
juce::File tempOf (const juce::File& book)
{
    return book.getSiblingFile (book.getFileName() + "." + juce::String ((int) ::getpid()) + ".tmp");
}

/** Removes the temp files of writers that no longer run; called under the
    book's lock. Any other file, and the temp file of a copy still running,
    stays. */
void removeStaleTemps (const juce::File& book)
{
    const auto prefix = book.getFileName() + ".";
    for (const auto& f : book.getParentDirectory().findChildFiles (juce::File::findFiles, false, prefix + "*.tmp"))
    {
        const auto middle = f.getFileName().substring (prefix.length()).dropLastCharacters (4);
        if (middle.isEmpty() || middle.length() > 9 || ! middle.containsOnly ("0123456789"))
            continue;

        const auto pid = (pid_t) middle.getIntValue();
        if (pid <= 0 || ::kill (pid, 0) == 0 || errno != ESRCH)
            continue;

        if (f.deleteFile())
            logLine ("payments: removed " + f.getFileName() + ", a write cut short when its program ended");
    }
}
} // namespace

//==============================================================================
bool MasterSession::holdsUnsavedPaidMaster() const noexcept
{
    if (currentMasterPaidAndUnsaved())
        return true;

    return firstUnsavedKept().isNotEmpty();
}

const PaidMaster* MasterSession::findKept (const juce::String& objectKey) const
{
    // The session's own paid master is not kept apart while it is the one on screen.
    if (currentMasterPaidAndUnsaved() && master.present && master.objectKey == objectKey)
        return nullptr;

    for (const auto& m : paidMasters)
        if (m.objectKey == objectKey)
            return &m;

    return nullptr;
}

juce::String MasterSession::firstUnsavedKept() const
{
    for (const auto& m : paidMasters)
        if (! m.gone && m.savedFile.getFullPathName().isEmpty() && findKept (m.objectKey) != nullptr)
            return m.objectKey;

    return {};
}

juce::StringArray MasterSession::unsavedPaidMasterKeys() const
{
    juce::StringArray keys;
    if (currentMasterPaidAndUnsaved() && master.present)
        keys.add (master.objectKey);

    for (const auto& m : paidMasters)
        if (! m.gone && m.savedFile.getFullPathName().isEmpty() && findKept (m.objectKey) != nullptr)
            keys.addIfNotAlreadyThere (m.objectKey);

    return keys;
}

void MasterSession::mastersServiceAnswered()
{
    bool changed = false;
    if (error == messageServiceUnreachable)
    {
        error.clear();
        changed = true;
    }

    for (auto& m : paidMasters)
    {
        if (m.error == messageServiceUnreachable)
        {
            m.error.clear();
            changed = true;
        }
    }

    if (changed)
        notify();
}

bool MasterSession::savingAMaster() const noexcept
{
    if (state == delivering)
        return true;

    for (const auto& m : paidMasters)
        if (m.downloading)
            return true;

    return false;
}

juce::String MasterSession::unsavedMasterError() const
{
    if (currentMasterPaidAndUnsaved())
        return error;

    if (const auto* kept = findKept (firstUnsavedKept()))
        return kept->error;

    return {};
}

OpenCheckout* MasterSession::findOpen (const juce::String& sessionId)
{
    for (auto& c : openCheckouts)
        if (c.sessionId == sessionId)
            return &c;

    return nullptr;
}

PaidMaster* MasterSession::findPaid (const juce::String& objectKey)
{
    for (auto& m : paidMasters)
        if (m.objectKey == objectKey)
            return &m;

    return nullptr;
}

bool MasterSession::currentCheckPending() const
{
    if (! master.present)
        return false;

    return std::any_of (openCheckouts.begin(), openCheckouts.end(), [this] (const OpenCheckout& c) {
        return c.unreachable && c.objectKey == master.objectKey;
    });
}

PaidMaster& MasterSession::paidEntryForCurrentMaster()
{
    auto* entry = findPaid (master.objectKey);
    if (entry == nullptr)
    {
        paidMasters.push_back ({});
        entry = &paidMasters.back();
        entry->objectKey = master.objectKey;
    }

    entry->checkoutSessionId = payment.checkoutSessionId;
    entry->freeOrderId = payment.freeOrderId;
    entry->trackName = hasTrack ? track.name : entry->trackName;
    entry->expiresAt = master.expiresAt;
    entry->email = payment.email;
    entry->label = currentLabel();
    return *entry;
}

void MasterSession::bookCurrentPaid()
{
    auto* entry = &paidEntryForCurrentMaster();
    entry->gone = false;
    entry->savedFile = juce::File();

    // Other payment pages of this master are not another payment to take up.
    const auto key = master.objectKey;
    const auto paidId = payment.checkoutSessionId;
    openCheckouts.erase (std::remove_if (openCheckouts.begin(), openCheckouts.end(), [&] (const OpenCheckout& c) {
        if (c.objectKey != key)
            return false;
        if (c.sessionId != paidId)
            logLine ("checkout session " + shortSessionId (c.sessionId) + " let go: its master is paid");
        return true;
    }), openCheckouts.end());

    savePayments();
}

//==============================================================================
bool MasterSession::hasPaymentsToCheck() const
{
    const auto holdsPaid = std::any_of (paidMasters.begin(), paidMasters.end(), [] (const PaidMaster& m) {
        return m.savedFile.getFullPathName().isEmpty() && ! m.gone;
    });

    return (state == checkout && payment.checkoutSessionId.isNotEmpty()) || ! openCheckouts.empty()
           || firstUnsavedKept().isNotEmpty() || bookWritePending || bookRestorePending || (bookWithoutLocks && holdsPaid);
}

void MasterSession::pollPayments()
{
    if (bookRestorePending)
    {
        // The book could not be read at start (a network home gone stale):
        // what an earlier run left in it is offered once it can be.
        const auto book = readBook (paymentsFile);
        if (book.kind != DiskBook::failed)
        {
            bookRestorePending = false;
            bookReadProblem.clear();
            if (std::exchange (bookUnreadableSaid, false))
                notify();
        }
        else
        {
            bookReadFailed (book.why);
        }
        if (book.kind == DiskBook::read)
        {
            // Said as what the person is now offered, as a start says what it restored.
            const auto paidBefore = paidMasters.size(), openBefore = openCheckouts.size();
            takeUpBook (book.paid, book.open);
            const auto counted = [] (size_t n, const char* one, const char* many)
            {
                return juce::String ((int) n) + " " + (n == 1 ? one : many);
            };
            logLine ("payments: the record of paid masters " + paymentsFile.getFullPathName() + " can be read again and was read: it offers "
                     + counted (paidMasters.size() - paidBefore, "paid master", "paid masters") + " not saved yet and "
                     + counted (openCheckouts.size() - openBefore, "open checkout session", "open checkout sessions"));
            dropExpired();
            notify();
        }
    }

    if (bookWritePending)
    {
        savePayments();

        // Failed at a write and again at a check at least one check after
        // it (not twice in one moment, as at start): no passing hold-up of
        // another copy, and what this run is paid lives only in memory. Said
        // on the page until a write goes through.
        if (bookWritePending && ! bookUnwritable && bookClock() - bookFailingSince >= bookFailureLastsMs)
        {
            bookUnwritable = true;
            logLine ("payments: " + paymentsFile.getFullPathName() + " still cannot be written: "
                     + (bookFolderUnwritable ? "its folder " + paymentsFile.getParentDirectory().getFullPathName()
                                                   + " cannot be written (" + bookWriteProblem + ")"
                                             : bookWriteProblem)
                     + (bookRestorePending && bookUnreadableSaid ? "; the page says it cannot be read" : "; the page says so"));
            notify();
        }
    }
    else if (bookWithoutLocks)
    {
        // Another copy writing without a lock may have moved its version over
        // this one's: this copy's entries go back before it can be stopped.
        const auto disk = readBook (paymentsFile);
        if (disk.kind != DiskBook::read || ownEntriesMissingFrom (disk.paid, disk.open))
        {
            if (disk.kind == DiskBook::read)
                logLine ("payments: this copy's entries are missing from " + paymentsFile.getFullPathName()
                         + " (another copy wrote over them without a lock); writing them again");
            savePayments();
        }
    }

    if (state == checkout && payment.checkoutSessionId.isNotEmpty())
        verifyPayment (false);

    if (dropExpired())
    {
        savePayments();
        notify();
    }

    watchOpenCheckouts();
}

void MasterSession::watchOpenCheckouts()
{
    if (watching)
        return;

    // The running checkout's own session is verified by verifyPayment.
    const auto ownId = state == checkout ? payment.checkoutSessionId : juce::String();
    std::vector<OpenCheckout> toCheck;
    for (const auto& c : openCheckouts)
        if (c.sessionId != ownId)
            toCheck.push_back (c);

    if (toCheck.empty())
        return;

    watching = true;
    auto* client = &api;

    runSide ([this, client, toCheck, token = sideCancel]() -> std::function<void()>
    {
        std::vector<ApiResult<PaymentStatus>> results;
        for (const auto& c : toCheck)
            results.push_back (client->verifyCheckout (c.sessionId, c.objectKey, token));

        return [this, toCheck, results]
        {
            watching = false;
            const bool pendingBefore = currentCheckPending();
            bool changed = false;

            for (size_t i = 0; i < toCheck.size(); ++i)
                changed = noteCheck (toCheck[i].sessionId, results[i]) || changed;

            if (changed || currentCheckPending() != pendingBefore)
                notify();
        };
    });
}

bool MasterSession::noteCheck (const juce::String& sessionId, const ApiResult<PaymentStatus>& result)
{
    if (result.cancelled)
        return false;

    auto* open = findOpen (sessionId);
    if (open == nullptr)
        return false;

    if (result.value && result.value->paid)
    {
        const auto found = *open;
        paymentFound (found, *result.value);
        return true;
    }

    if (result.value)
    {
        open->unreachable = false;
        return false;
    }

    if (isPlainAnswer (result))
    {
        logLine ("checkout session " + shortSessionId (sessionId) + " can no longer be paid: " + result.error);
        openCheckouts.erase (openCheckouts.begin() + (open - openCheckouts.data()));
        savePayments();
        return false;
    }

    // Said once, when the checks stop getting an answer, not at every check.
    if (! open->unreachable)
        logLine ((result.status == 0 ? "payment site not reached for checkout session " + shortSessionId (sessionId) + ": "
                                     : "no plain answer from the payment site for checkout session " + shortSessionId (sessionId)
                                           + " (HTTP " + juce::String (result.status) + "): ")
                 + result.error + "; still watched, checking again");
    open->unreachable = true;
    return false;
}

void MasterSession::paymentFound (const OpenCheckout& found, const PaymentStatus& status)
{
    openCheckouts.erase (std::remove_if (openCheckouts.begin(), openCheckouts.end(),
                                         [&] (const OpenCheckout& c) { return c.sessionId == found.sessionId; }),
                         openCheckouts.end());

    auto paidStatus = status;
    if (paidStatus.sessionId.isEmpty())
        paidStatus.sessionId = found.sessionId;
    const auto paidId = shortSessionId (paidStatus.sessionId);

    const bool own = master.present && master.objectKey == found.objectKey;

    if (own && (state == ready || state == checkout))
    {
        logLine ("payment found on checkout session " + paidId
                 + (state == ready ? " after its checkout ended" : " of an earlier payment page"));
        takePayment (paidStatus);
        return;
    }

    if ((own && (state == paid || state == delivering || state == delivered)) || findPaid (found.objectKey) != nullptr)
    {
        // The stand-in site takes one payment per master; a real one might not.
        if (! (own && payment.checkoutSessionId == paidStatus.sessionId))
            logLine ("checkout session " + paidId + " is paid, but its master objectKey=" + found.objectKey
                     + " is paid already: nothing more to download");
        savePayments();
        return;
    }

    // An earlier master (the person mastered again or took another track
    // meanwhile, or the program ended): kept apart for download.
    PaidMaster kept;
    kept.objectKey = found.objectKey;
    kept.checkoutSessionId = paidStatus.sessionId;
    kept.trackName = found.trackName;
    kept.expiresAt = found.expiresAt;
    kept.email = paidStatus.email;
    kept.label = found.label;
    paidMasters.push_back (kept);

    logLine ("payment found for an earlier master objectKey=" + found.objectKey + " (checkout session " + paidId
             + "): kept for download");
    savePayments();
    notify();
}

bool MasterSession::dropExpired()
{
    const auto now = juce::Time::getCurrentTime();
    bool changed = false;

    for (auto& m : paidMasters)
        changed = giveUsualLifetime (m.expiresAt, now) || changed;
    for (auto& c : openCheckouts)
        changed = giveUsualLifetime (c.expiresAt, now) || changed;

    juce::StringArray expired;
    for (const auto& m : paidMasters)
        if (findKept (m.objectKey) != nullptr && ! m.downloading && ! m.gone && hasExpired (m.expiresAt, now))
            expired.add (m.objectKey);

    for (const auto& key : expired)
    {
        auto* m = findPaid (key);
        const bool saved = m->savedFile.getFullPathName().isNotEmpty();
        logLine ("payments: the kept master objectKey=" + key + " expired at the service (" + m->expiresAt + ")"
                 + (saved ? "" : " before it was saved"));
        // One not saved stays on the page, which says it is gone.
        if (saved)
            paidMasters.erase (paidMasters.begin() + (m - paidMasters.data()));
        else
            m->gone = true;
        changed = true;
    }

    openCheckouts.erase (std::remove_if (openCheckouts.begin(), openCheckouts.end(), [&] (const OpenCheckout& c) {
        if (! hasExpired (c.expiresAt, now))
            return false;
        logLine ("checkout session " + shortSessionId (c.sessionId) + " let go: its master expired at the service");
        changed = true;
        return true;
    }), openCheckouts.end());

    return changed;
}

void MasterSession::keptMasterGone (PaidMaster& kept, const juce::String& why)
{
    logLine ("payments: the service no longer has the kept master objectKey=" + kept.objectKey + ": " + why
             + "; let go");
    kept.gone = true;
    kept.downloading = false;
    kept.progress = 0;
    kept.error.clear();
    savePayments();
}

void MasterSession::checkKept (const juce::String& objectKey, std::function<void (bool)> then)
{
    const auto* kept = findKept (objectKey);
    if (kept == nullptr || kept->gone || kept->downloading)
        return then (false);

    auto* client = &api;

    // Asking may take up to the request's limit: the page shows the button at work.
    findPaid (objectKey)->checking = true;
    notify();

    runSide ([this, client, objectKey, title = kept->trackName, sessionId = kept->checkoutSessionId,
              orderId = kept->freeOrderId, token = sideCancel, then]() -> std::function<void()>
    {
        const auto link = client->requestDownload (objectKey, title, sessionId, orderId, token);

        return [this, objectKey, link, then]
        {
            auto* m = findPaid (objectKey);
            if (m != nullptr && std::exchange (m->checking, false))
                notify();
            if (link.cancelled || m == nullptr || m->gone || m->downloading)
                return then (false);

            if (link.value)
            {
                m->error.clear();
                notify();
                return then (true);
            }

            if (link.definite)
                keptMasterGone (*m, link.error);
            else
            {
                m->error = link.error;
                logLine ("kept master objectKey=" + objectKey + " cannot be downloaded now: " + link.error);
            }
            notify();
            then (false);
        };
    });
}

//==============================================================================
void MasterSession::downloadKept (const juce::String& objectKey, const juce::File& target)
{
    const auto* kept = findKept (objectKey);
    if (kept == nullptr || kept->downloading || kept->gone || target.getFullPathName().isEmpty())
        return;

    auto* entry = findPaid (objectKey);
    entry->downloading = true;
    entry->progress = 0;
    entry->error.clear();
    logLine ("kept master download start objectKey=" + objectKey);
    notify();

    std::weak_ptr<bool> weakAlive = alive;
    auto* exec = &executor;
    auto* session = this;
    auto progressFn = makePercentReporter ([weakAlive, exec, session, objectKey] (int percent) {
        exec->callOnMessageThread ([weakAlive, session, objectKey, percent] {
            auto locked = weakAlive.lock();
            if (locked == nullptr || ! *locked)
                return;
            locked.reset();

            if (auto* m = session->findPaid (objectKey); m != nullptr && m->downloading)
            {
                m->progress = percent / 100.0;
                session->notify();
            }
        });
    });

    auto* client = &api;

    runSide ([this, client, target, objectKey, title = entry->trackName, sessionId = entry->checkoutSessionId,
              orderId = entry->freeOrderId, token = sideCancel, progressFn]() -> std::function<void()>
    {
        const auto link = client->requestDownload (objectKey, title, sessionId, orderId, token);

        ApiResult<juce::int64> wav;
        if (link.value)
            wav = client->downloadWav (link.value->playbackUrl, target, progressFn, token);

        return [this, objectKey, target, link, wav]
        {
            auto* m = findPaid (objectKey);
            if (m == nullptr)
                return;

            m->downloading = false;

            if (link.cancelled || wav.cancelled)
            {
                m->progress = 0;
            }
            else if (link.definite)
            {
                keptMasterGone (*m, link.error);
            }
            else if (! link.value || ! wav.value)
            {
                m->progress = 0;
                m->error = link.value ? wav.error : link.error;
                logLine ("kept master download failed objectKey=" + objectKey + ": " + m->error);
            }
            else
            {
                m->savedFile = target;
                m->bytes = *wav.value;
                lastSavedMaster = target;
                m->progress = 1;
                if (link.value->expiresAt.isNotEmpty())
                    m->expiresAt = link.value->expiresAt;
                logLine ("downloaded the kept master objectKey=" + objectKey + ": saved " + juce::String (m->bytes) + " bytes");
                savePayments();
            }

            notify();
        };
    });
}

//==============================================================================
void MasterSession::restorePayments (const juce::File& file)
{
    paymentsFile = file;

    // Nothing to restore only where the folder certainly is not: no such
    // folder, or a file where it or a folder above it should be. A folder
    // that cannot be looked at now (no right to enter a folder above it, a
    // network home gone stale, a disk error) may hold a record: it is read
    // below, its failure is said, and it is read again at each check.
    struct stat folder {};
    const auto folderPath = file.getParentDirectory().getFullPathName();
    if (::stat (folderPath.toRawUTF8(), &folder) == 0 ? ! S_ISDIR (folder.st_mode) : (errno == ENOENT || errno == ENOTDIR))
        return;

    DiskBook book;
    {
        BookLock lock (file);
        if (lock.mayWrite())
            removeStaleTemps (file);

        book = readBook (file);
        if (book.kind == DiskBook::failed)
            logLine ("payments: the record of paid masters " + file.getFullPathName() + " cannot be read now ("
                     + book.why + "); nothing is written over it until it can be");

        if (book.kind == DiskBook::unreadable)
        {
            // Never written over: what it holds may still be read by hand.
            if (lock.mayWrite())
            {
                bool replaced = false;
                setBookAside (book.device, book.inode, replaced);
                // Another copy put a record in its place meanwhile: that one is read.
                if (replaced)
                    book = readBook (file);
            }
            else
            {
                bookWriteFailed (lock.why, lock.folderAtFault);
            }
        }
    }

    bookRestorePending = book.kind == DiskBook::failed;
    if (bookRestorePending)
    {
        bookReadFailingSince = bookClock();
        bookReadFailed (book.why);
    }
    takeUpBook (book.paid, book.open);

    logLine ("payments: restored " + juce::String ((int) paidMasters.size()) + " paid masters not saved yet and "
             + juce::String ((int) openCheckouts.size()) + " open checkout sessions");

    dropExpired();
    savePayments();
    notify();
}

void MasterSession::takeUpBook (const juce::Array<juce::var>& paid, const juce::Array<juce::var>& open)
{
    for (const auto& p : paid)
    {
        if (! usablePaid (p) || findPaid (textOf (p, "objectKey")) != nullptr)
            continue;

        PaidMaster m;
        m.objectKey = textOf (p, "objectKey");
        m.checkoutSessionId = textOf (p, "checkoutSessionId");
        m.freeOrderId = textOf (p, "freeOrderId");
        m.trackName = textOf (p, "trackName");
        m.expiresAt = textOf (p, "expiresAt");
        m.email = textOf (p, "email");
        m.label = labelOf (p);
        paidMasters.push_back (m);
        bookPaidKeys.addIfNotAlreadyThere (m.objectKey);
    }

    for (const auto& o : open)
    {
        if (! usableOpen (o) || findOpen (textOf (o, "sessionId")) != nullptr)
            continue;

        OpenCheckout c;
        c.sessionId = textOf (o, "sessionId");
        c.objectKey = textOf (o, "objectKey");
        c.trackName = textOf (o, "trackName");
        c.expiresAt = textOf (o, "expiresAt");
        c.label = labelOf (o);

        // A page of a master paid already takes no payment that counts: let go.
        bookOpenIds.addIfNotAlreadyThere (c.sessionId);
        if (findPaid (c.objectKey) == nullptr)
            openCheckouts.push_back (c);
    }
}

bool MasterSession::setBookAside (juce::uint64 device, juce::uint64 inode, bool& replaced)
{
    replaced = false;
    const auto path = paymentsFile.getFullPathName();
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    const auto base = paymentsFile.getFileNameWithoutExtension() + "-unreadable-" + stamp;

    // The file judged unreadable, by what it is rather than its name: where
    // writes go without a lock, another copy may have put a sound record
    // under the name since.
    const auto isJudged = [device, inode] (const juce::String& name)
    {
        struct stat st {};
        return ::stat (name.toRawUTF8(), &st) == 0 && (juce::uint64) st.st_dev == device && (juce::uint64) st.st_ino == inode;
    };

    for (int n = 1; n <= 100; ++n)
    {
        const auto aside = paymentsFile.getSiblingFile (base + (n > 1 ? "-" + juce::String (n) : juce::String())
                                                        + paymentsFile.getFileExtension()).getFullPathName();

        // A link never replaces what has the name already: a book set aside
        // earlier keeps its own.
        if (::link (path.toRawUTF8(), aside.toRawUTF8()) == 0)
        {
            if (! isJudged (aside))
            {
                // The name holds another copy's record now: it stays, and is read again.
                ::unlink (aside.toRawUTF8());
                replaced = true;
                logLine ("payments: the record of paid masters " + path
                         + " was replaced by another copy of the program before it was set aside; read again");
                return false;
            }

            if (isJudged (path))
                ::unlink (path.toRawUTF8());
            else
                replaced = true;

            syncFolder (paymentsFile.getParentDirectory());
            paymentsSetAside.add (aside);
            logLine ("payments: the record of paid masters " + path + " cannot be read; set aside unchanged as " + aside);
            return true;
        }

        const int linkError = errno;
        if (linkError != EEXIST)
        {
            logLine ("payments: the record of paid masters " + path + " cannot be read, and could not be set aside ("
                     + juce::String (std::strerror (linkError)) + "); it is left as it is");
            return false;
        }
    }

    logLine ("payments: the record of paid masters " + path
             + " cannot be read, and every name to set it aside under is taken; it is left as it is");
    return false;
}

void MasterSession::bookReadFailed (const juce::String& why)
{
    const auto blocked = folderInTheWay (paymentsFile);
    bookReadProblem = why;
    bookReadFolder = blocked != juce::File();
    bookReadBlocked = bookReadFolder ? blocked : paymentsFile;

    // Something else in the record's place (a folder, a pipe) holds no
    // masters: that is said as a record that cannot be written.
    struct stat st {};
    const bool otherInPlace = ::stat (paymentsFile.getFullPathName().toRawUTF8(), &st) == 0 && ! S_ISREG (st.st_mode);

    // Failing still at a check at least one check after the first failure:
    // no passing hold-up. Said on the page as what it is, a record that
    // cannot be read, which may hold masters paid earlier, until it can be.
    if (! bookUnreadableSaid && ! otherInPlace && bookClock() - bookReadFailingSince >= bookFailureLastsMs)
    {
        bookUnreadableSaid = true;
        logLine ("payments: the record of paid masters " + paymentsFile.getFullPathName() + " still cannot be read: "
                 + (bookReadFolder ? "the folder " + bookReadBlocked.getFullPathName() + " cannot be opened (" + why + ")"
                                   : why)
                 + "; the page says so");
        notify();
    }
}

void MasterSession::bookWriteFailed (const juce::String& why, bool folder)
{
    if (! bookWritePending || why != bookWriteProblem || folder != bookFolderUnwritable)
        logLine ("payments: could not write " + paymentsFile.getFullPathName() + ": "
                 + (folder ? "its folder " + paymentsFile.getParentDirectory().getFullPathName() + " cannot be written (" + why + ")"
                           : why)
                 + "; trying again");

    if (! bookWritePending)
        bookFailingSince = bookClock();

    bookWritePending = true;
    bookWriteProblem = why;
    bookFolderUnwritable = folder;
}

bool MasterSession::ownEntriesMissingFrom (const juce::Array<juce::var>& paid, const juce::Array<juce::var>& open) const
{
    juce::StringArray keys, ids;
    for (const auto& p : paid)
        keys.add (textOf (p, "objectKey"));
    for (const auto& o : open)
        ids.add (textOf (o, "sessionId"));

    for (const auto& m : paidMasters)
        if (m.savedFile.getFullPathName().isEmpty() && ! m.gone && ! keys.contains (m.objectKey))
            return true;

    for (const auto& c : openCheckouts)
        if (! ids.contains (c.sessionId))
            return true;

    return false;
}

void MasterSession::savePayments()
{
    if (paymentsFile.getFullPathName().isEmpty())
        return;

    const auto folder = paymentsFile.getParentDirectory();
    folder.createDirectory();

    // Another copy of the program may write the same book: what it added
    // since this copy last read it must survive this write.
    BookLock lock (paymentsFile);
    if (! lock.mayWrite())
        return bookWriteFailed (lock.why, lock.folderAtFault);

    bookWithoutLocks = lock.noLocks;
    if (lock.noLocks && ! toldNoLocks)
    {
        toldNoLocks = true;
        logLine ("payments: " + paymentsFile.getFullPathName() + ": " + lock.why
                 + "; written without a lock (each write still replaces it whole)");
    }

    bool changed = false;

    // Without a lock, a copy that read the book before this write may move
    // its own version over it just after: what this copy wrote is then gone
    // from disk. The book is read back, and written again while this copy's
    // own entries are not in it.
    for (int round = 0;; ++round)
    {
        DiskBook disk;
        for (int reads = 0;; ++reads)
        {
            disk = readBook (paymentsFile);
            if (disk.kind == DiskBook::failed)
                return bookWriteFailed ("it cannot be read (" + disk.why + ")", false);
            if (disk.kind != DiskBook::unreadable)
                break;

            bool replaced = false;
            const bool setAside = setBookAside (disk.device, disk.inode, replaced);
            changed = changed || setAside;
            if (replaced && reads < 3)
                continue;
            if (! setAside)
                return bookWriteFailed ("it cannot be read", false);

            disk = {};
            break;
        }

        // Under the lock, what was in the book when this copy last saw it
        // and is gone from it now was let go by another copy (saved, paid,
        // expired): this copy lets it go too rather than write it back. A
        // book gone whole tells nothing (the last entry's removal or a
        // person's), so then everything is kept. Without a lock an entry's
        // absence proves nothing (another copy's write may simply have
        // landed over this one's), so nothing is let go for it.
        juce::StringArray diskPaid, diskOpen, lettingGo;
        for (const auto& p : disk.paid)
            diskPaid.add (textOf (p, "objectKey"));
        for (const auto& o : disk.open)
            diskOpen.add (textOf (o, "sessionId"));

        if (disk.kind == DiskBook::read && lock.held)
        {
            const auto ownKey = currentMasterPaidAndUnsaved() ? master.objectKey : juce::String();
            const auto ownPage = state == checkout ? payment.checkoutSessionId : juce::String();

            paidMasters.erase (std::remove_if (paidMasters.begin(), paidMasters.end(), [&] (const PaidMaster& m) {
                if (m.savedFile.getFullPathName().isNotEmpty() || m.objectKey == ownKey
                    || ! bookPaidKeys.contains (m.objectKey) || diskPaid.contains (m.objectKey))
                    return false;
                if (m.downloading)
                {
                    lettingGo.add (m.objectKey);  // its download ends first; not written back meanwhile
                    return false;
                }
                logLine ("payments: the paid master objectKey=" + m.objectKey
                         + " left the record (saved or let go by another copy of the program)");
                changed = true;
                return true;
            }), paidMasters.end());

            openCheckouts.erase (std::remove_if (openCheckouts.begin(), openCheckouts.end(), [&] (const OpenCheckout& c) {
                if (c.sessionId == ownPage || ! bookOpenIds.contains (c.sessionId) || diskOpen.contains (c.sessionId))
                    return false;
                logLine ("checkout session " + shortSessionId (c.sessionId)
                         + " left the record (paid or let go by another copy of the program)");
                changed = true;
                return true;
            }), openCheckouts.end());
        }

        juce::Array<juce::var> paid, open;
        juce::StringArray writtenPaid, writtenOpen;

        for (const auto& m : paidMasters)
        {
            if (m.savedFile.getFullPathName().isNotEmpty() || m.gone || lettingGo.contains (m.objectKey))
                continue;

            auto entry = makeObject ({ { "objectKey", m.objectKey }, { "checkoutSessionId", m.checkoutSessionId },
                                       { "freeOrderId", m.freeOrderId }, { "trackName", m.trackName },
                                       { "expiresAt", m.expiresAt }, { "email", m.email } });
            addLabel (entry, m.label);
            paid.add (entry);
            writtenPaid.add (m.objectKey);
        }

        for (const auto& c : openCheckouts)
        {
            auto entry = makeObject ({ { "sessionId", c.sessionId }, { "objectKey", c.objectKey },
                                       { "trackName", c.trackName }, { "expiresAt", c.expiresAt } });
            addLabel (entry, c.label);
            open.add (entry);
            writtenOpen.add (c.sessionId);
        }

        // The rest of the book is another copy's, unless this copy let it go.
        for (const auto& p : disk.paid)
        {
            const auto key = textOf (p, "objectKey");
            const auto* held = findPaid (key);
            if (usablePaid (p) && ! writtenPaid.contains (key) && ! bookPaidKeys.contains (key)
                && (held == nullptr || (held->savedFile.getFullPathName().isEmpty() && ! held->gone)))
                paid.add (p);
        }

        for (const auto& o : disk.open)
        {
            const auto id = textOf (o, "sessionId");
            if (usableOpen (o) && ! writtenOpen.contains (id) && ! bookOpenIds.contains (id))
                open.add (o);
        }

        const auto written = [&]
        {
            bookPaidKeys = writtenPaid;
            bookPaidKeys.addArray (lettingGo);
            bookOpenIds = writtenOpen;
            bookWritePending = false;
            bookWriteProblem.clear();
            bookFolderUnwritable = false;
            if (std::exchange (bookUnwritable, false))
            {
                logLine ("payments: " + paymentsFile.getFullPathName() + " is written again");
                changed = true;
            }
            if (changed)
                notify();
        };

        // A book emptied stays as an empty book rather than going: a copy still
        // holding an entry of it tells "let go by another copy" (an empty book)
        // from "never written" (no book). With no book there (none yet, or one
        // this write set aside), an empty one would tell another copy that its
        // entries were let go, which nobody did: none is made.
        if (paid.isEmpty() && open.isEmpty()
            && (disk.kind == DiskBook::missing || (disk.kind == DiskBook::read && disk.paid.isEmpty() && disk.open.isEmpty())))
            return written();

        const auto text = juce::JSON::toString (makeObject ({ { "version", bookVersion }, { "paid", paid }, { "open", open } }));
        const auto temp = tempOf (paymentsFile);
        temp.deleteFile();  // this process's own, left by a write that failed

        // A new file that cannot be made or filled there: it is the folder
        // (its rights, its disk) that cannot be written, not the book.
        juce::String why;
        if (! writeNewFile (temp, text, why))
        {
            temp.deleteFile();
            return bookWriteFailed (why, true);
        }

        // The rename replaces the old book whole: a reader sees the old or the new one.
        if (std::rename (temp.getFullPathName().toRawUTF8(), paymentsFile.getFullPathName().toRawUTF8()) != 0)
        {
            const int renameError = errno;
            temp.deleteFile();
            return bookWriteFailed (std::strerror (renameError),
                                    renameError == EACCES || renameError == EPERM || renameError == EROFS);
        }

        syncFolder (folder);

        if (! lock.noLocks)
            return written();

        const auto back = readBook (paymentsFile);
        if (back.kind == DiskBook::failed)
            return bookWriteFailed ("it cannot be read (" + back.why + ")", false);
        if (back.kind == DiskBook::read && ! ownEntriesMissingFrom (back.paid, back.open))
            return written();

        if (round >= 2)
            return bookWriteFailed ("another copy of the program keeps writing over it", false);

        logLine ("payments: another copy of the program wrote " + paymentsFile.getFullPathName()
                 + " over this one's write; writing again");
    }
}

} // namespace kestrune::master
