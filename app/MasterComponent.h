#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "AppLook.h"
#include "session/HttpTransport.h"
#include "session/Jobs.h"
#include "session/MasterApi.h"
#include "session/MasterSession.h"
#include "shared/AudioFileReader.h"
#include "shared/FileDialog.h"
#include "shared/ImportStore.h"
#include "shared/WebViewOptions.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kestrune::master
{
class CheckoutWindow;

/** The main window's content: owns the session and everything it needs, shows
    the stored page in a browser view, answers the page's native functions,
    serves its resource paths and pushes the session's state to it. */
class MasterComponent final : public juce::Component,
                              public juce::FileDragAndDropTarget,
                              private juce::Timer
{
public:
    using Resource = juce::WebBrowserComponent::Resource;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
    using NativeHandler = void (MasterComponent::*) (const juce::Array<juce::var>&, Completion);

    /** What a file dialog asks; the answer is the chosen file, or a default File when cancelled. */
    struct DialogRequest
    {
        bool save = false;
        juce::String title;
        juce::File startFile;
        juce::String filters;
    };
    using DialogHandler = std::function<void (const DialogRequest&, std::function<void (const juce::File&)>)>;
    using ConfirmHandler = std::function<void (const juce::String& question, std::function<void (bool)>)>;

    /** Where the page's stored files come from (the embedded table by default). */
    using PageFiles = std::function<std::optional<Resource> (const juce::String&)>;

    struct Options
    {
        bool showBrowser = true;      // false: no browser view (events go to eventSink)
        PageFiles pageFiles;          // empty: the stored page files
        DialogHandler dialogs;        // empty: the system's file dialogs
        ConfirmHandler confirm;       // empty: a message box
        std::function<void (const juce::String& event, const juce::var&)> eventSink;
    };

    MasterComponent();
    explicit MasterComponent (Options options);
    ~MasterComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** A file handed over by the operating system (command line or second launch). */
    void openFile (const juce::File& file);

    /** Files dropped on the window: on Linux the window, not the page, receives
        the drop, so it is handed to the page like a file from the system. */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** The native functions in registration order. */
    static const std::vector<std::pair<const char*, NativeHandler>>& nativeFunctions();

    /** Calls a native function the way the browser does; false for an unknown name. */
    bool invokeNative (const juce::String& name, const juce::Array<juce::var>& args, Completion completion);

    std::optional<Resource> provideResource (const juce::String& path);
    static std::optional<Resource> readFileResource (const juce::File& file, const juce::String& mime);

    bool wantsCheckoutWindow() const;
    CheckoutWindow* getCheckoutWindow() const noexcept { return checkoutWindow.get(); }
    const FileDialog& getFileDialog() const noexcept { return dialog; }
    MasterSession& getSession() noexcept { return session; }
    ImportStore& getImports() noexcept { return imports; }
    juce::WebBrowserComponent* getBrowser() const noexcept;
    static juce::File cacheRoot();
    /** Where paid masters not saved yet and open payment pages are kept between runs. */
    static juce::File paymentsFile();

    /** The file name that the save dialog's answer is stored under: any other
        extension gives way to ".wav". */
    static juce::File withWavExtension (const juce::File& chosen);

    /** The file the save dialog proposes: `name` in `folder`, or while that is
        taken, the first of "<name> (2).wav", "<name> (3).wav", … that is free,
        so that a second master of a track is never offered the first one's file. */
    static juce::File freeFileFor (const juce::File& folder, const juce::String& name);

    /** The window's close button. Answers false when nothing holds the window
        open. A paid master that is not saved yet would be lost: then the user
        is asked first (save it, quit anyway, or stay) and the answer is true.
        `quit` runs on "Quit anyway", or once the master is saved after "Save
        master". A save dialog cancelled, or a save that fails, asks again
        (the failure's reason in the question). */
    bool askBeforeClosing (std::function<void()> quit);

    /** The question `askBeforeClosing` shows, while it shows. */
    AppQuestion* getCloseQuestion() const noexcept { return closeQuestion.get(); }

    /** Logs, when it is so, that quitting now leaves a paid master unsaved. */
    void noteQuitting (const juce::String& why) const;

private:

    class AppBrowser;

    /** The service client on the configured service and site addresses. */
    static MasterApi makeApi (Transport& transport);

    juce::WebBrowserComponent::Options buildOptions();
    void pushState();
    void emitEvent (const juce::String& name, const juce::var& payload);
    void syncCheckoutWindow();
    void closeCheckoutWindowSoon();
    void timerCallback() override;
    void showDialog (const DialogRequest& request, std::function<void (const juce::File&)> done);
    // unavailable: the service was asked first and the master cannot be
    // downloaded (gone, or not reached); the session says why.
    enum class SaveStart { started, cancelled, refused, unavailable };
    /** The save dialog for a paid master, then its download into the chosen
        file: the session's own master, else the kept one named by `objectKey`
        (or, with no key and no own paid master, the first kept one not saved
        yet). `done` says whether the download started. */
    void saveMaster (juce::String objectKey, std::function<void (SaveStart)> done);
    /** The save dialog for a master, then `save` with the chosen file (".wav"
        at its end), which answers whether the download started. */
    void chooseMasterTarget (const juce::String& suggestedName, std::function<void (SaveStart)> done,
                             std::function<bool (const juce::File&)> save);
    /** The close question, with the reason a save for quitting failed when there is one. */
    void showCloseQuestion (std::function<void()> quit, const juce::String& failure);
    /** After "Save master": quits once every paid master is saved, saves the
        next one when one went through, asks again when one failed, says one
        the service turned out no longer to have. */
    void followSaveBeforeQuitting();
    /** The save dialog for the next paid master not saved yet, before quitting. */
    void saveNextBeforeQuitting (std::function<void()> quit);
    /** During the saves for quitting, the service said it no longer has the
        paid master `objectKey` (a kept one, or the session's own, let go as
        a kept one is): says so in the page's words, then saves the next (or
        quits when none is left), unless the person stays. */
    void sayGoneWhileSaving (std::function<void()> quit, const juce::String& objectKey);
    /** Ends the open file dialog as cancelled: the close question shows alone. */
    void cancelTheOpenDialog();
    /** True when `objectKey` names a paid master the service said it no longer has. */
    bool goneAtTheService (const juce::String& objectKey) const;
    /** The first master the close question asked about that the service has
        since said it no longer has; "" when there is none. */
    juce::String goneSinceAsked() const;
    /** Paid masters not saved yet: the session's own and those kept apart. */
    int unsavedPaidMasters() const;
    /** Why the save of the master with this key left it unsaved; "" when it
        was saved (or is no longer to be saved). Never "" for a failed save. */
    juce::String whyNotSaved (const juce::String& objectKey) const;
    void confirm (const juce::String& question, std::function<void (bool)> done);
    void pageLostItsProcess();
    /** Where the save dialog starts: the folder of the master saved last in
        this run (a new master or track included), else Downloads, else home. */
    juce::File saveFolder() const;
    /** Logs and answers true when `what` would replace or drop the session's
        own paid master not saved yet (a master kept apart is never in the way). */
    bool refusedForPaidMaster (const juce::String& what);
    /** The import id of the session's track while the session holds one and it can be read; else "". */
    juce::String sessionTrackImport();

    // Native functions.
    void getState (const juce::Array<juce::var>&, Completion);
    void pickFile (const juce::Array<juce::var>&, Completion);
    void importBegin (const juce::Array<juce::var>&, Completion);
    void importChunk (const juce::Array<juce::var>&, Completion);
    void importEnd (const juce::Array<juce::var>&, Completion);
    void useImport (const juce::Array<juce::var>&, Completion);
    void setSettings (const juce::Array<juce::var>&, Completion);
    void start (const juce::Array<juce::var>&, Completion);
    void cancel (const juce::Array<juce::var>&, Completion);
    void reset (const juce::Array<juce::var>&, Completion);
    void quote (const juce::Array<juce::var>&, Completion);
    void checkout (const juce::Array<juce::var>&, Completion);
    void checkoutInBrowser (const juce::Array<juce::var>&, Completion);
    void checkoutVerify (const juce::Array<juce::var>&, Completion);
    void download (const juce::Array<juce::var>&, Completion);
    void reveal (const juce::Array<juce::var>&, Completion);
    void openExternal (const juce::Array<juce::var>&, Completion);
    void log (const juce::Array<juce::var>&, Completion);
    std::optional<std::pair<juce::File, juce::String>> availableImport (const juce::String& id);
    void importLength (const juce::Array<juce::var>&, Completion);
    void checkImport (const juce::Array<juce::var>&, Completion);
    void playableCopy (const juce::Array<juce::var>&, Completion);
    void dropCopies (const juce::Array<juce::var>&, Completion);
    void dropPlayableCopies (const juce::String& keep);
    void copyEnded (const CancelToken&);

    Options options;
    // Every file the program reads, it reads through FFmpeg (see AudioFileReader.h).
    AudioFileFormats formats;
    JuceTransport transport;
    MasterApi api;
    ThreadPoolExecutor executor;
    MasterSession session;
    ImportStore imports;
    std::unique_ptr<CheckoutWindow> checkoutWindow;
    FileDialog dialog;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    // Set when the page host goes, so a discount check in flight stops at once
    // instead of holding the worker pool's shutdown for a whole connect time-out.
    CancelToken quoteCancel = makeCancelToken();
    juce::String pendingOpenId;
    // The import the session's track was taken from, so that a page loaded
    // again can be handed the same track.
    juce::String trackImportId;
    // Copies the page plays in place of an import its browser view cannot
    // read (a CAF: Debian's GStreamer has no reader for it), by the
    // original's id; and the calls that wait while a copy is being written.
    std::map<juce::String, juce::String> playableCopies;
    // The copy being written for the page's file, and the calls waiting for it.
    struct CopyJob
    {
        CancelToken cancel;
        std::vector<Completion> waiters;
    };
    std::map<juce::String, CopyJob> copyJobs;
    // Every copy still on a worker, dropped ones too: the page host stops
    // and waits for them before the import cache goes, and takes away what
    // they left.
    struct RunningCopy
    {
        CancelToken cancel;
        std::shared_ptr<juce::WaitableEvent> finished;
        juce::File part;
        juce::String copyId;
    };
    std::vector<RunningCopy> runningCopies;
    AppLook look;
    std::unique_ptr<AppQuestion> closeQuestion;
    // What the close question gives back when the master was saved beside it,
    // and when the service turned out no longer to have one it asks about.
    static constexpr int savedMeanwhile = -1;
    static constexpr int goneMeanwhile = -2;
    // The paid masters the close question (or the saves it started) is about.
    juce::StringArray askedAbout;
    // The question shown waits for masters to be saved (a save beside it answers it).
    bool closeQuestionAwaitsSaves = false;
    // Set while a master saved after "Save master" is being downloaded: the quit that follows.
    std::function<void()> quitWhenSaved;
    // The master that save is for (its key); "" while a save the page started is waited for.
    juce::String quitSaveKey;
    int verifyTicks = 0;
    BrowserProcessRestarts restarts;
    std::unique_ptr<AppBrowser> browser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterComponent)
};
} // namespace kestrune::master
