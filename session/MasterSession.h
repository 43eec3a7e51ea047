#pragma once

#include "ApiResult.h"
#include "Jobs.h"
#include "MasterTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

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

    /** True while a master is paid for and not saved yet: it lives only here
        until then, so nothing may replace or drop it. */
    bool holdsUnsavedPaidMaster() const noexcept { return state == paid || state == delivering; }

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
    void cancel();
    void reset();
    void setSettings (const MasterSettings& newSettings);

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
            std::function<void()> apply = work();

            exec->callOnMessageThread ([weakAlive, generation, session, apply = std::move (apply)]
            {
                if (! isCurrent (weakAlive, session, generation))
                    return;

                if (apply)
                    apply();
            });
        });
    }

    /** A progress callback for a transfer job of the current generation: whole
        percentages reach the session (as percent * scale / 100) only while the
        session lives, the generation is current and the state is `jobState`. */
    ProgressFn makeProgressCallback (State jobState, double scale);

    /** Locks the weak flag, tests it and the generation, and releases the lock again
        before the caller goes on. */
    static bool isCurrent (const std::weak_ptr<bool>& weakAlive, const MasterSession* session, int generation);

    JUCE_DECLARE_NON_COPYABLE (MasterSession)
};

} // namespace kestrune::master
