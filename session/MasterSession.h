#pragma once

#include "ApiResult.h"
#include "Jobs.h"
#include "MasterTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kestrune::master
{

class MasterApi;
struct PaymentStatus;

/** The desktop program's model of one mastering session. Lives on the message
    thread; its jobs only see copies and hand their outcome back there. */
class MasterSession
{
public:
    enum State : juce::int32
    {
        empty = 0,
        reading = 1,
        loaded = 2,
        mastering = 3,
        ready = 4,
        checkout = 5,
        paid = 6,
        delivering = 7,
        delivered = 8
    };

    MasterSession (MasterApi& api, juce::AudioFormatManager& formats, Executor& executor, juce::File previewsFolder);
    ~MasterSession();

    /** The state document the page renders from. */
    juce::var toVar() const;

    static juce::String stateName (State s);

    /** True when a master exists and the current settings differ from its settings. */
    bool settingsChanged() const;

    /** Default name for the save dialog. */
    juce::String suggestedFileName() const;

    /** True while the session's own master is paid for and not saved yet:
        nothing may replace or drop it until then. */
    bool currentMasterPaidAndUnsaved() const noexcept { return state == paid || state == delivering; }

    /** True while any paid master is not saved yet: the session's own, or
        one kept apart (an earlier master's payment, or one from the last run). */
    bool holdsUnsavedPaidMaster() const noexcept;

    /** A paid master kept apart from the session's own, by its key; null when none. */
    const PaidMaster* findKept (const juce::String& objectKey) const;

    /** The key of the first kept master not saved yet; "" when none. */
    juce::String firstUnsavedKept() const;

    /** Every paid master that can still be saved and is not: the session's
        own first, then those kept apart in the book's order. A master the
        service no longer has is not among them. */
    juce::StringArray unsavedPaidMasterKeys() const;

    /** True while the payment book on disk lags behind what this run knows
        (its last write failed): a master paid for since lives only in memory. */
    bool paymentsNotWritten() const noexcept { return bookWritePending; }

    /** True once the book has failed to be written at a write and at the
        check after it; the page then says so, until a write goes through. */
    bool paymentsUnwritable() const noexcept { return bookUnwritable; }

    /** True while a paid master is being saved: the session's own, or a kept one. */
    bool savingAMaster() const noexcept;

    /** Why the last save of a paid master that is still unsaved failed; "" when it did not. */
    juce::String unsavedMasterError() const;

    /** Default name for the save dialog of a master of the named track. */
    static juce::String suggestedFileNameFor (const juce::String& trackName);

    //==============================================================================
    // Flow operations (message thread only).
    void loadFile (const juce::File& file, const juce::String& name);
    /** Masters the loaded track (named apart from the `master` record it fills). */
    void startMaster();
    void startCheckout (const juce::String& code);
    void verifyPayment (bool userInitiated);
    void checkoutReturned (bool success, const juce::String& sessionId);
    void checkoutClosed();
    void setCheckoutInBrowser();
    /** The system browser did not open: the checkout stays where it is and the page says so. */
    void checkoutBrowserFailed();
    void download (const juce::File& target);
    /** Saves a master kept apart; the session's own master and state are left alone. */
    void downloadKept (const juce::String& objectKey, const juce::File& target);
    /** Asks the service, before a save dialog opens, whether a kept master
        can be downloaded: `then` (true) when it can; (false) when it cannot,
        the kept master then saying why (gone, or the service not reached). */
    void checkKept (const juce::String& objectKey, std::function<void (bool)> then);
    /** The same for the session's own paid master: `then` (true) when the
        service can give it; (false) when it cannot, the session then saying
        why. A master not saved yet that the service no longer has is let go
        as a kept one is (see ownMasterGone). */
    void checkMaster (std::function<void (bool)> then);
    void cancel();
    void reset();
    void setSettings (const MasterSettings& newSettings);

    //==============================================================================
    // The payment book: every checkout session opened and every paid master
    // not saved yet, kept on disk so that neither is lost with the program.

    /** Reads what an earlier run left in `file` (and writes there from now on):
        its paid masters are kept apart for download, its open checkout
        sessions are checked again. */
    void restorePayments (const juce::File& file);

    /** True while a checkout session may still be paid, a kept master may
        expire or the book still waits to be written. */
    bool hasPaymentsToCheck() const;

    /** The page host's 3-second check: the open checkout's payment as before,
        and every other checkout session that may still be paid. */
    void pollPayments();

    //==============================================================================
    // Fields, in declaration order; the page host reads some of them directly.
    std::function<void()> onChange;
    MasterApi& api;
    juce::AudioFormatManager& formats;
    Executor& executor;
    juce::File previewsFolder;
    std::shared_ptr<bool> alive;
    State state = empty;
    juce::String error;
    juce::String notice;
    double progress = 0;
    int jobGeneration = 0;
    CancelToken cancelToken;
    bool hasTrack = false;
    TrackInfo track;
    MasterSettings settings;
    MasterResult master;
    State previousState = loaded;
    PaymentInfo payment;
    DeliveryInfo delivery;
    std::vector<OpenCheckout> openCheckouts;
    std::vector<PaidMaster> paidMasters;
    juce::File paymentsFile;
    /** Every book found unreadable in this run, where it was set aside (full paths). */
    juce::StringArray paymentsSetAside;
    /** The clock (milliseconds) that times how long the book has failed to
        be written; a test moves it by hand instead of waiting. */
    std::function<double()> bookClock = [] { return juce::Time::getMillisecondCounterHiRes(); };
    /** The master saved last in this run, the session's own or a kept one;
        a reset leaves it, as the save dialog's folder follows it. */
    juce::File lastSavedMaster;

private:
    friend struct MasterSessionTestAccess;

    // Common steps of every operation; defined with the model in MasterSession.cpp.
    /** Logs a real change, stores the state and always calls onChange. */
    void setState (State next);
    /** Logs, stores the message as `error`, zeroes progress, then setState (next). */
    void fail (State next, const juce::String& message);
    /** Calls onChange when set. */
    void notify();

    /** Cancels the running job, starts a new generation and returns its token. */
    CancelToken beginJob();

    /** Drops the open checkout and goes back to `ready` with the cancelled notice. */
    void abandonCheckout();

    /** Checks the open checkout's session once, then: paid -> `paid`; not
        paid -> `ready`. When the check fails, a closed checkout window keeps
        the checkout going in the browser; a checkout the page gave up goes
        back to `ready` all the same. */
    void leaveCheckoutAfterOneCheck (bool windowClosed);

    /** A verified payment: keeps what the site said and goes to `paid`. */
    void takePayment (const PaymentStatus& status);

    /** What one check of an open checkout session said: a payment is taken
        up (`paymentFound`), a session that can no longer be paid is let go,
        one the site could not be asked about stays. Answers whether anything
        the page shows changed. */
    bool noteCheck (const juce::String& sessionId, const ApiResult<PaymentStatus>& result);

    /** A payment found on a checkout session this program opened: the
        session's own master in `ready` or `checkout` goes to `paid`; any other
        master is kept apart for download. */
    void paymentFound (const OpenCheckout& checkout, const PaymentStatus& status);

    /** Checks, in one side job, every open checkout session but the one the
        running checkout verifies itself. */
    void watchOpenCheckouts();

    /** Lets go of kept masters and open checkout sessions past the service's
        expiry (a kept master not saved stays, marked gone, for the page to
        say so), and gives an entry without an expiry the service's usual
        lifetime. Answers whether anything changed. */
    bool dropExpired();

    /** The service said the kept master is no more: it goes from the book and
        from what is left to save, and the page says it is gone. */
    void keptMasterGone (PaidMaster& kept, const juce::String& why);

    /** The service said it no longer has the session's own paid master, not
        saved yet: it joins the masters kept apart, marked gone (the page
        says so as for any), leaves the book and what is left to save; the
        session keeps its track and goes back to `loaded`. */
    void ownMasterGone (const juce::String& why);
    /** The same, for the session's own master once saved: the file the
        person has stays, and so do the results and the session's state;
        the master is marked gone, so that the page no longer offers to
        download it again. */
    void savedMasterGone (const juce::String& why);
    /** A new master or track takes the place of one let go that way: from
        now on it is an earlier master like any other. */
    void forgetOwnGone();

    /** Style, target and making time of the session's own master. */
    MasterLabel currentLabel() const { return { master.settings.style, master.settings.target, master.madeAt }; }

    /** The session's own paid master in the book (added or brought up to date). */
    void bookCurrentPaid();
    /** The book's entry for the session's own master, added if missing, with
        its payment, track name, expiry and label as the session holds them. */
    PaidMaster& paidEntryForCurrentMaster();
    /** The master, its payment and its download go; its settings stay. */
    void dropMaster();

    OpenCheckout* findOpen (const juce::String& sessionId);
    PaidMaster* findPaid (const juce::String& objectKey);
    /** True when the session's own master is in a checkout whose last check could not reach the site. */
    bool currentCheckPending() const;

    /** Writes the book to `paymentsFile` at once, under the book's lock and
        merged with what is on disk: another copy's entries stay, and only
        what this copy let go (saved, paid, expired, let go) leaves. A book
        emptied is written empty, never removed. Without the lock nothing is
        written (where the folder keeps no locks at all, it is written
        without), and the 3-second check tries again. */
    void savePayments();

    /** Moves an unreadable book aside under a name no earlier one has; false
        when it could not be moved (it is then not written over either).
        Only the file judged unreadable (its device and inode) is moved: a
        record another copy put in its place meanwhile stays, and `replaced`
        says so, for the book to be read again. */
    bool setBookAside (juce::uint64 device, juce::uint64 inode, bool& replaced);

    /** A write of the book did not happen: logged (once per reason), and
        tried again at the next check. `folder`: it is the book's folder
        that cannot be written. */
    void bookWriteFailed (const juce::String& why, bool folder);

    /** Takes up a book's paid masters (kept apart for download) and open
        checkout sessions (checked again) that this copy does not hold yet. */
    void takeUpBook (const juce::Array<juce::var>& paid, const juce::Array<juce::var>& open);

    /** True when a paid master or an open checkout this copy holds is not
        in `book` as read from disk. */
    bool ownEntriesMissingFrom (const juce::Array<juce::var>& paid, const juce::Array<juce::var>& open) const;

    /** True when the site answered the check (paid or not), false when the
        answer says nothing about the payment (no connection, a server fault). */
    static bool isPlainAnswer (const ApiResult<PaymentStatus>& result);

    /** Posts `work` (a callable holding copies of all it needs, returning the apply
        step) to the worker pool. The apply step runs on the message thread only
        while the session lives and the generation posted with is still current. */
    template <typename Work>
    void runAsync (Work work)
    {
        std::weak_ptr<bool> weakAlive = alive;
        const int generation = jobGeneration;
        auto* session = this;
        auto* exec = &executor;

        executor.execute ([weakAlive, generation, session, exec, work = std::move (work)]() mutable
        {
            const auto answersBefore = serviceAnswers();
            std::function<void()> apply = work();
            const bool answered = serviceAnswers() != answersBefore;

            exec->callOnMessageThread ([weakAlive, generation, session, answered, apply = std::move (apply)]
            {
                // The service answered, whether or not the job still counts.
                if (answered && isAlive (weakAlive))
                    session->mastersServiceAnswered();

                if (! isCurrent (weakAlive, session, generation))
                    return;

                if (apply)
                    apply();
            });
        });
    }

    /** Like runAsync, for work that belongs to no flow step (checking earlier
        checkout sessions, saving a kept master): its apply step runs while the
        session lives, whatever the generation. */
    template <typename Work>
    void runSide (Work work)
    {
        std::weak_ptr<bool> weakAlive = alive;
        auto* exec = &executor;
        auto* session = this;

        executor.execute ([weakAlive, exec, session, work = std::move (work)]() mutable
        {
            const auto answersBefore = serviceAnswers();
            std::function<void()> apply = work();
            const bool answered = serviceAnswers() != answersBefore;

            exec->callOnMessageThread ([weakAlive, session, answered, apply = std::move (apply)]
            {
                const bool live = isAlive (weakAlive);

                if (live && answered)
                    session->mastersServiceAnswered();

                if (live && apply)
                    apply();
            });
        });
    }

    /** Cancels side jobs when the session goes. */
    CancelToken sideCancel = makeCancelToken();
    bool watching = false;

    // This copy's entries that were in the book when it last read or wrote
    // it: one of them missing there later was let go by another copy, and
    // one this copy dropped since is what it removes from the book.
    juce::StringArray bookPaidKeys, bookOpenIds;
    /** The last write did not happen (no lock, a failed write): the 3-second check tries again. */
    bool bookWritePending = false;
    /** Why the last write did not happen, in the log's words. */
    juce::String bookWriteProblem;
    /** The write failed again at a check: said on the page. */
    bool bookUnwritable = false;
    /** What cannot be written is the book's folder (no file can be made there), not the book. */
    bool bookFolderUnwritable = false;
    /** When (bookClock) the writes began to fail. */
    double bookFailingSince = 0;
    /** The last write found a folder that keeps no locks: another copy's
        write may replace this one's unseen, so each check reads the book
        back for this copy's own entries. */
    bool bookWithoutLocks = false;
    /** A folder without locks is logged once. */
    bool toldNoLocks = false;
    /** The service is being asked for the session's own paid master before
        its save dialog opens: the page shows its button at work meanwhile. */
    bool checkingMaster = false;
    /** The book could not be read at start: it is taken up once it can be. */
    bool bookRestorePending = false;
    /** Why it cannot be read, and what stands in the way: a folder on its
        path that cannot be entered (or a link that loops, a file where a
        folder goes), else the book itself. */
    juce::String bookReadProblem;
    juce::File bookReadBlocked;
    bool bookReadFolder = false;
    /** When (bookClock) reading it began to fail; said on the page once it lasts. */
    double bookReadFailingSince = 0;
    bool bookUnreadableSaid = false;
    void bookReadFailed (const juce::String& why);

    /** The mastering service answered a request: a line saying it cannot be
        reached (the session's own, a kept master's) no longer holds and goes.
        Every job's answers come through here, before its outcome applies
        (which may say it again, when a later request of the job got none). */
    void mastersServiceAnswered();

    /** The service's answers so far on the calling thread (see MasterApi). */
    static juce::uint64 serviceAnswers() noexcept;

    /** A progress callback for a transfer job of the current generation: whole
        percentages reach the session (as percent * scale / 100) only while the
        session lives, the generation is current and the state is `jobState`. */
    ProgressFn makeProgressCallback (State jobState, double scale);

    /** Locks the weak flag, tests it, and releases the lock again before the caller goes on. */
    static bool isAlive (const std::weak_ptr<bool>& weakAlive)
    {
        auto locked = weakAlive.lock();
        return locked != nullptr && *locked;
    }

    /** Locks the weak flag, tests it and the generation, and releases the lock again
        before the caller goes on. */
    static bool isCurrent (const std::weak_ptr<bool>& weakAlive, const MasterSession* session, int generation);

    JUCE_DECLARE_NON_COPYABLE (MasterSession)
};

} // namespace kestrune::master
