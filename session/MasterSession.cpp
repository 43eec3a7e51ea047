/*
 * Turns mastering settings to and from juce::var, checking each value against an allowed list or a
 * range, and builds the state document the page renders from the session's fields. It also holds
 * the common steps every operation uses: setState and fail log, store the state and call onChange.
 * beginJob cancels the running job and bumps jobGeneration. isCurrent and makeProgressCallback let
 * work finished off the message thread reach the session only while its alive flag holds and its
 * generation (and, for progress, its state) still match.
 */
#include "MasterSession.h"

#include "ImportProbe.h"
#include "MasterApi.h"

#include "../shared/DiagnosticLog.h"

#include <cmath>

namespace kestrune::master
{

//==============================================================================
MasterSettings settingsFromVar (const juce::var& v)
{
    MasterSettings s;

    // prop gives a void var for every key when v is not an object, so a null or array input yields
    // all defaults: target -14, and 50 for width, low and clarity.
    auto prop = [&v] (const char* key) { return v.isObject() ? v.getProperty (key, {}) : juce::var(); };

    // Style stays at its default-constructed value unless the incoming name is exactly one of
    // styleNames.
    const auto style = prop ("style").toString();
    if (styleNames.contains (style))   // exact, case-sensitive
        s.style = style;

    const auto t = prop ("target");
    // A string is parsed with getDoubleValue, void or undefined gives 0, and anything else is cast
    // to double; 0 then matches no allowed target, so -14 stays.
    const double x = t.isString() ? t.toString().getDoubleValue()
                                  : (t.isVoid() || t.isUndefined() ? 0.0 : (double) t);
    s.target = -14;

    if (std::isfinite (x))
    {
        // Only a finite, whole value equal to -14, -13, -11 or -9 is taken. "-11" gives -11, while
        // -13.5 rounds to -14 but differs from x, so it is rejected and the default -14 remains.
        const long n = std::lround (x);
        if ((double) n == x && (n == -14 || n == -13 || n == -11 || n == -9))
            s.target = (int) n;
    }

    s.width = settingValue (prop ("width"));
    s.low = settingValue (prop ("low"));
    s.clarity = settingValue (prop ("clarity"));
    return s;
}

juce::var settingsToVar (const MasterSettings& s)
{
    // The var takes reference-counted ownership of the DynamicObject once wrapped.
    auto* o = new juce::DynamicObject();
    o->setProperty ("style", s.style);
    o->setProperty ("target", s.target);
    o->setProperty ("width", s.width);
    o->setProperty ("low", s.low);
    o->setProperty ("clarity", s.clarity);
    return juce::var (o);
}

int settingValue (const juce::var& v)
{
    double x = 0;

    // Numbers and bools are cast (true gives 1), a non-blank string is parsed, and any other var
    // leaves 0.
    if (v.isInt() || v.isInt64() || v.isDouble() || v.isBool())
        x = (double) v;
    else if (v.isString() && v.toString().trim().isNotEmpty())
        x = v.toString().trim().getDoubleValue();   // leading number, 0 when none

    // Zero, NaN and infinity all count as not given, so an explicit 0 also becomes 50.
    if (! std::isfinite (x) || x == 0.0)
        x = 50;   // not given

    // Rounds halves upward, then clamps to 0..100: "72.5" gives 73, -3 gives 0 and 140 gives 100.
    x = std::floor (x + 0.5);
    return (int) juce::jlimit (0.0, 100.0, x);
}

//==============================================================================
MasterSession::MasterSession (MasterApi& apiToUse, juce::AudioFormatManager& formatsToUse,
                              Executor& executorToUse, juce::File previewsFolderToUse)
    : api (apiToUse),
      formats (formatsToUse),
      executor (executorToUse),
      previewsFolder (std::move (previewsFolderToUse)),
      alive (std::make_shared<bool> (true))
{
    previewsFolder.createDirectory();
}

MasterSession::~MasterSession()
{
    // Both cancel flags are raised, and the shared flag is cleared, so queued apply steps and
    // progress callbacks find isAlive or isCurrent false and never touch the destroyed session.
    if (cancelToken != nullptr)
        cancelToken->store (true);

    sideCancel->store (true);
    *alive = false;
}

juce::String MasterSession::stateName (State s)
{
    // A value outside the enum falls through to "empty".
    switch (s)
    {
        case empty:      return "empty";
        case reading:    return "reading";
        case loaded:     return "loaded";
        case mastering:  return "mastering";
        case ready:      return "ready";
        case checkout:   return "checkout";
        case paid:       return "paid";
        case delivering: return "delivering";
        case delivered:  return "delivered";
    }

    return "empty";
}

bool MasterSession::settingsChanged() const
{
    // With no master present, changed settings are never reported as dirty.
    return master.present && settings != master.settings;
}

juce::String MasterSession::suggestedFileName() const
{
    return suggestedFileNameFor (hasTrack ? track.name : juce::String());
}

juce::String MasterSession::suggestedFileNameFor (const juce::String& trackName)
{
    juce::String title ("Track");

    // "mixes/Song.final.wav" gives "Song.final", then the fixed master suffix is added. An empty
    // name keeps "Track". createLegalFileName strips characters the file system rejects.
    if (trackName.isNotEmpty())
    {
        // Only the leaf of a path-like name; on this system "/" separates folders.
        title = "/" + trackName;
        title = title.substring (title.lastIndexOfChar ('/') + 1);

        const int dot = title.lastIndexOfChar ('.');
        if (dot >= 0)
            title = title.substring (0, dot);
    }

    return juce::File::createLegalFileName (title + " (Kestrune Master).wav");
}

static juce::var finiteOrNull (double v)
{
    // NaN or infinite loudness becomes a void var, which JUCE's JSON writer emits as null.
    return std::isfinite (v) ? juce::var (v) : juce::var();
}

juce::var MasterSession::toVar() const
{
    auto* doc = new juce::DynamicObject();
    doc->setProperty ("state", stateName (state));
    doc->setProperty ("error", error);
    doc->setProperty ("notice", notice);
    doc->setProperty ("progress", progress);

    if (hasTrack)
    {
        auto* t = new juce::DynamicObject();
        t->setProperty ("name", track.name);
        t->setProperty ("format", track.format);
        t->setProperty ("duration", track.duration);
        t->setProperty ("sampleRate", track.sampleRate);
        t->setProperty ("channels", track.channels);
        t->setProperty ("bitDepth", track.bitDepth);
        t->setProperty ("bytes", track.bytes);
        if (track.declaredDuration > 0)
            t->setProperty ("declaredDuration", track.declaredDuration);

        juce::Array<juce::var> peaks;
        peaks.ensureStorageAllocated (track.peaks.size());
        for (auto p : track.peaks)
            peaks.add ((double) (std::round (p * 1000.0f) / 1000.0f));

        t->setProperty ("peaks", peaks);
        doc->setProperty ("track", juce::var (t));
    }
    else
    {
        doc->setProperty ("track", juce::var());
    }

    doc->setProperty ("settings", settingsToVar (settings));
    doc->setProperty ("dirty", settingsChanged());

    if (master.present)
    {
        auto* m = new juce::DynamicObject();
        m->setProperty ("settings", settingsToVar (master.settings));
        m->setProperty ("lufsBefore", finiteOrNull (master.lufsBefore));
        m->setProperty ("lufsAfter", finiteOrNull (master.lufsAfter));
        m->setProperty ("previewStart", master.previewStart);
        m->setProperty ("previewDuration", master.previewDuration);
        m->setProperty ("expiresAt", master.expiresAt);
        m->setProperty ("madeAt", master.madeAt);
        m->setProperty ("objectKey", master.objectKey);
        m->setProperty ("gone", master.goneFromService);
        // An undefined analysis is sent as void, so the page sees null.
        m->setProperty ("analysisBefore", master.analysisBefore.isUndefined() ? juce::var() : master.analysisBefore);
        m->setProperty ("analysisAfter", master.analysisAfter.isUndefined() ? juce::var() : master.analysisAfter);
        doc->setProperty ("master", juce::var (m));
    }
    else
    {
        doc->setProperty ("master", juce::var());
    }

    auto* p = new juce::DynamicObject();
    p->setProperty ("priceCents", payment.priceCents);
    p->setProperty ("currency", "USD");
    p->setProperty ("code", payment.code);
    p->setProperty ("codeLabel", payment.codeLabel);
    p->setProperty ("free", payment.free);
    p->setProperty ("checkoutUrl", payment.checkoutUrl);
    p->setProperty ("inBrowser", payment.inBrowser);
    p->setProperty ("verifying", payment.verifying);
    // The paid flag is derived from state alone: true in paid, delivering and delivered.
    p->setProperty ("paid", state == paid || state == delivering || state == delivered);
    p->setProperty ("email", payment.email);
    p->setProperty ("siteUnreachable", currentCheckPending());
    doc->setProperty ("payment", juce::var (p));

    auto* d = new juce::DynamicObject();
    const auto savedPath = delivery.savedFile.getFullPathName();
    d->setProperty ("savedPath", savedPath);
    d->setProperty ("savedName", savedPath.isEmpty() ? juce::String() : delivery.savedFile.getFileName());
    d->setProperty ("bytes", delivery.bytes);
    d->setProperty ("suggestedName", suggestedFileName());
    d->setProperty ("checking", checkingMaster);
    doc->setProperty ("delivery", juce::var (d));

    // Paid masters kept apart from the session's own, each with its own download.
    juce::Array<juce::var> kept;
    for (const auto& m : paidMasters)
    {
        // Entries for which findKept returns null are left out of the kept list.
        if (findKept (m.objectKey) == nullptr)
            continue;

        auto* k = new juce::DynamicObject();
        k->setProperty ("objectKey", m.objectKey);
        k->setProperty ("name", m.trackName);
        k->setProperty ("expiresAt", m.expiresAt);
        k->setProperty ("style", m.label.style);
        // A label target of 0 means none and is sent as null.
        k->setProperty ("target", m.label.target != 0 ? juce::var (m.label.target) : juce::var());
        k->setProperty ("madeAt", m.label.madeAt);
        const bool saved = m.savedFile.getFullPathName().isNotEmpty();
        // Downloading wins, then a saved file, then gone, else paid; a gone master that was
        // already saved therefore shows "delivered".
        k->setProperty ("state", m.downloading ? "delivering" : (saved ? "delivered" : (m.gone ? "gone" : "paid")));
        // Gone while it was the master on screen, and nothing has taken its place yet.
        k->setProperty ("own", m.gone && m.ownWhenGone);
        k->setProperty ("progress", m.progress);
        // The checking flag is shown only for a kept master that is neither downloading nor gone.
        k->setProperty ("checking", m.checking && ! m.downloading && ! m.gone);
        k->setProperty ("error", m.error);
        k->setProperty ("savedName", saved ? m.savedFile.getFileName() : juce::String());
        k->setProperty ("suggestedName", suggestedFileNameFor (m.trackName));
        kept.add (juce::var (k));
    }
    doc->setProperty ("kept", kept);

    // Records of paid masters found unreadable in this run, where each was set aside.
    juce::Array<juce::var> setAside;
    for (const auto& path : paymentsSetAside)
        setAside.add (path);
    doc->setProperty ("paymentsSetAside", setAside);

    // The record of paid masters that cannot be written: where (the record,
    // or its folder when no file can be made there), why, and whether a paid
    // master waits to be saved meanwhile.
    // The record of paid masters that cannot be read (said as one with its
    // writes, which wait for it): what stands in the way (a folder on its
    // path, or the record), why, and whether a paid master waits meanwhile.
    if (bookRestorePending && bookUnreadableSaid)
        doc->setProperty ("paymentsUnreadable",
                          makeObject ({ { "path", bookReadBlocked.getFullPathName() },
                                        { "folder", bookReadFolder },
                                        { "why", bookReadProblem },
                                        { "waiting", holdsUnsavedPaidMaster() } }));
    else
        doc->setProperty ("paymentsUnreadable", juce::var());

    if (bookUnwritable && ! (bookRestorePending && bookUnreadableSaid))
        doc->setProperty ("paymentsUnwritable",
                          makeObject ({ { "path", bookFolderUnwritable ? paymentsFile.getParentDirectory().getFullPathName()
                                                                       : paymentsFile.getFullPathName() },
                                        { "folder", bookFolderUnwritable },
                                        { "why", bookWriteProblem },
                                        { "waiting", holdsUnsavedPaidMaster() } }));
    else
        doc->setProperty ("paymentsUnwritable", juce::var());

    return juce::var (doc);
}

//==============================================================================
void MasterSession::setState (State next)
{
    // An unchanged state is not logged, but onChange still fires, so a same-state call still
    // refreshes the page.
    if (next != state)
        logLine ("session " + stateName (state) + " -> " + stateName (next));

    state = next;
    notify();
}

void MasterSession::fail (State next, const juce::String& message)
{
    // The log names the state being left, since setState runs after it.
    logLine ("session error in " + stateName (state) + ": " + message);
    error = message;
    progress = 0;
    setState (next);
}

void MasterSession::notify()
{
    if (onChange)
        onChange();
}

CancelToken MasterSession::beginJob()
{
    // The old token is raised before being replaced, so the job still holding it sees the cancel.
    // The generation bump then makes isCurrent reject that job's apply step and progress.
    if (cancelToken != nullptr)
        cancelToken->exchange (true);

    ++jobGeneration;
    cancelToken = makeCancelToken();
    return cancelToken;
}

juce::uint64 MasterSession::serviceAnswers() noexcept
{
    // runAsync and runSide compare this per-thread count before and after their work to tell
    // whether the service answered.
    return MasterApi::serviceAnswersOnThisThread();
}

bool MasterSession::isCurrent (const std::weak_ptr<bool>& weakAlive, const MasterSession* session, int generation)
{
    auto locked = weakAlive.lock();
    // The session pointer is read only after the flag is confirmed true, so a destroyed session is
    // never dereferenced.
    const bool current = locked != nullptr && *locked && session->jobGeneration == generation;
    locked.reset();
    return current;
}

ProgressFn MasterSession::makeProgressCallback (State jobState, double scale)
{
    // Everything is captured by value; the raw session pointer is used only on the message thread
    // after isCurrent succeeds.
    std::weak_ptr<bool> weakAlive = alive;
    const int generation = jobGeneration;
    auto* session = this;
    auto* exec = &executor;

    return makePercentReporter ([weakAlive, generation, session, exec, jobState, scale] (int percent)
    {
        exec->callOnMessageThread ([weakAlive, generation, session, jobState, scale, percent]
        {
            // Progress arriving after the session left jobState, for example after a failure, is
            // dropped.
            if (! isCurrent (weakAlive, session, generation) || session->state != jobState)
                return;

            // With percent 40 and scale 0.5, progress becomes 0.2.
            session->progress = percent * scale / 100.0;
            session->notify();
        });
    });
}

} // namespace kestrune::master
