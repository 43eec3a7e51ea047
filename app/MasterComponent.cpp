#include "MasterComponent.h"

#include "CheckoutWindow.h"
#include "shared/WebViewOptions.h"

#include "EmbeddedResources.h"
#include "session/ImportProbe.h"
#include "shared/DiagnosticLog.h"
#include "shared/ExternalLauncher.h"

namespace kestrune::master
{
namespace
{
constexpr const char* version = "0.1.0";

// A defined variable wins even when empty; otherwise the built-in address.
juce::String configuredBase (const char* variable, const juce::String& builtIn)
{
    if (const char* value = std::getenv (variable))
        return juce::String::fromUTF8 (value);
    return builtIn;
}
} // namespace

MasterApi MasterComponent::makeApi (Transport& transport)
{
    // The site base is read first, then the service base; the client takes
    // the service base first.
    const auto siteBase = configuredBase ("KESTRUNE_SITE_BASE", builtInSiteBase());
    const auto serviceBase = configuredBase ("KESTRUNE_API_BASE", builtInServiceBase());
    return MasterApi (transport, serviceBase, siteBase);
}

//==============================================================================
class MasterComponent::AppBrowser final : public juce::WebBrowserComponent
{
public:
    using juce::WebBrowserComponent::WebBrowserComponent;

    bool pageAboutToLoad (const juce::String& url) override
    {
        if (url.startsWith (getResourceProviderRoot()) || url == "about:blank")
            return true;

        const auto scheme = url.upToFirstOccurrenceOf (":", false, false);
        if (scheme == "http" || scheme == "https")
        {
            LaunchSchemes schemes;
            schemes.http = true;
            kestrune::openExternal (url, schemes);
        }

        logLine ("navigation blocked: " + navigationForLog (url));
        return false;
    }

    void browserProcessEnded() override
    {
        if (onProcessEnded)
            onProcessEnded();
    }

    std::function<void()> onProcessEnded;
};

//==============================================================================
juce::File MasterComponent::cacheRoot()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Caches/Kestrune");
}

juce::File MasterComponent::paymentsFile()
{
    return cacheRoot().getChildFile ("master-payments.json");
}

juce::WebBrowserComponent* MasterComponent::getBrowser() const noexcept
{
    return browser.get();
}

MasterComponent::MasterComponent() : MasterComponent (Options {}) {}

MasterComponent::MasterComponent (Options opts)
    : options (std::move (opts)),
      api (makeApi (transport)),
      session (api, formats, executor, cacheRoot().getChildFile ("master-previews")),
      imports (cacheRoot().getChildFile ("master-imports"))
{
    if (options.showBrowser)
    {
        browser = std::make_unique<AppBrowser> (makeWebViewOptions (buildOptions(), "Master"));
        browser->onProcessEnded = [this] { pageLostItsProcess(); };
    }

    // Named as the request lines name them: a base may carry a user and password.
    logLine ("---- Kestrune Master " + juce::String (version) + " started, api=" + addressForLog (api.getApiBase())
             + " site=" + addressForLog (api.getSiteBase()));

    const auto cleaned = imports.cleanup (1209600.0, 3600.0, 2147483648LL);
    logLine ("import cache cleanup deleted=" + juce::String (cleaned.deleted));

    for (const auto& old : session.previewsFolder.findChildFiles (juce::File::findFiles, false, "*.mp3"))
        old.deleteFile();

    // What an earlier run left: paid masters not saved yet, and payment pages
    // that may have been paid after it ended. Checked at once, then every 3 s.
    session.restorePayments (paymentsFile());
    session.pollPayments();

    session.onChange = [this] { pushState(); };

    if (browser != nullptr)
        addAndMakeVisible (*browser);

    setSize (1440, 900);

    if (browser != nullptr)
        browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "master");

    startTimer (200);
}

MasterComponent::~MasterComponent()
{
    stopTimer();
    closeQuestion.reset();
    *alive = false;
    quoteCancel->store (true);

    // A copy is for the page of this run: those under way stop within a
    // block, and none stays behind.
    dropPlayableCopies ({});
    for (auto& copy : runningCopies)
        copy.cancel->store (true);
    for (auto& copy : runningCopies)
    {
        copy.finished->wait (-1);
        copy.part.deleteFile();
        imports.cacheFileFor (copy.copyId, ImportStore::runOnlyExtension).deleteFile();
    }
    runningCopies.clear();
    checkoutWindow.reset();
    session.onChange = nullptr;
    logLine ("---- Kestrune Master closed");
}

void MasterComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff050508));
}

void MasterComponent::resized()
{
    if (browser != nullptr)
        browser->setBounds (0, 0, getWidth(), getHeight());
}

//==============================================================================
juce::WebBrowserComponent::Options MasterComponent::buildOptions()
{
    auto opts = juce::WebBrowserComponent::Options {}
                    .withNativeIntegrationEnabled()
                    .withKeepPageLoadedWhenBrowserIsHidden()
                    .withResourceProvider ([this] (const juce::String& path) { return provideResource (path); })
                    .withInitialisationData ("masterVersion", version);

    for (const auto& [name, handler] : nativeFunctions())
    {
        opts = opts.withNativeFunction (name, [this, handler = handler] (const juce::Array<juce::var>& args, Completion done) {
            (this->*handler) (args, std::move (done));
        });
    }
    return opts;
}

const std::vector<std::pair<const char*, MasterComponent::NativeHandler>>& MasterComponent::nativeFunctions()
{
    static const std::vector<std::pair<const char*, NativeHandler>> table {
        { "master_getState", &MasterComponent::getState },
        { "master_pickFile", &MasterComponent::pickFile },
        { "master_importBegin", &MasterComponent::importBegin },
        { "master_importChunk", &MasterComponent::importChunk },
        { "master_importEnd", &MasterComponent::importEnd },
        { "master_useImport", &MasterComponent::useImport },
        { "master_setSettings", &MasterComponent::setSettings },
        { "master_start", &MasterComponent::start },
        { "master_cancel", &MasterComponent::cancel },
        { "master_reset", &MasterComponent::reset },
        { "master_quote", &MasterComponent::quote },
        { "master_checkout", &MasterComponent::checkout },
        { "master_checkoutInBrowser", &MasterComponent::checkoutInBrowser },
        { "master_checkoutVerify", &MasterComponent::checkoutVerify },
        { "master_download", &MasterComponent::download },
        { "master_reveal", &MasterComponent::reveal },
        { "master_openExternal", &MasterComponent::openExternal },
        { "master_log", &MasterComponent::log },
        // The page asks as soon as its studio takes a file, long before the
        // session probes it, so that a file cut short is said at once.
        { "master_importLength", &MasterComponent::importLength },
        // Asked before the page reads a file it was given: the file as
        // itself, against the limits the service keeps, so a file the
        // service would refuse is refused when it is taken, in its words.
        { "master_checkImport", &MasterComponent::checkImport },
        // The page's own reading (its analysis and player) goes through the
        // browser view, which cannot read every kind the program takes.
        { "master_playableCopy", &MasterComponent::playableCopy },
        { "master_dropCopies", &MasterComponent::dropCopies },
    };
    return table;
}

bool MasterComponent::invokeNative (const juce::String& name, const juce::Array<juce::var>& args, Completion completion)
{
    for (const auto& [fnName, handler] : nativeFunctions())
    {
        if (name == fnName)
        {
            (this->*handler) (args, std::move (completion));
            return true;
        }
    }
    return false;
}

//==============================================================================
std::optional<MasterComponent::Resource> MasterComponent::readFileResource (const juce::File& file, const juce::String& mime)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return std::nullopt;

    // Checked here so that a file that cannot be opened is not found, as before.
    if (! juce::FileInputStream (file).openedOk())
        return std::nullopt;

    // Named, not read: the browser view reads the file as the page takes it
    // (an import can be 100 MiB), and a file that ends early fails the request.
    Resource resource;
    resource.file = file;
    resource.mimeType = mime;
    return resource;
}

std::optional<MasterComponent::Resource> MasterComponent::provideResource (const juce::String& requested)
{
    const auto path = requested.upToFirstOccurrenceOf ("?", false, false).trimCharactersAtStart ("/");

    if (path.startsWith ("import/"))
    {
        const auto id = path.substring (7);
        juce::String file, mime;
        {
            const juce::ScopedLock sl (imports.lock);
            if (const auto* entry = imports.find (id); entry != nullptr && entry->available)
            {
                file = entry->path;
                mime = entry->mime;
            }
        }
        if (file.isNotEmpty())
            return readFileResource (juce::File (file), mime);

        logLine ("resource 404 " + path);
        return std::nullopt;
    }

    if (path.startsWith ("master-preview/"))
    {
        if (session.master.present)
            return readFileResource (session.master.previewFile, "audio/mpeg");

        logLine ("resource 404 " + path + " (no preview)");
        return std::nullopt;
    }

    return options.pageFiles ? options.pageFiles (path) : findEmbeddedResource (path);
}

//==============================================================================
// The session, its master and its payment live on this side, so a new browser
// process with the page loaded again loses none of them: the new page reads
// the session's track back from the state it asks for at start and, where
// the session holds a master, shows that master again (taking the same track
// again in `loaded` or `ready` keeps the master).
void MasterComponent::pageLostItsProcess()
{
    if (const auto why = browser->getBrowserProcessStartError(); why.isNotEmpty())
        logLine ("main view could not start its browser process: " + why);

    if (! restarts.allowAnother())
    {
        logLine ("main view lost its browser process again, leaving it empty");
        return;
    }

    logLine ("main view lost its browser process, loading the page again");

    if (browser->restartBrowserProcess())
        browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "master");
}

void MasterComponent::openFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;

    // Not taken, nor kept for a page loaded later: the page only says why.
    if (refusedForPaidMaster ("open file " + file.getFileName()))
    {
        auto* refusal = new juce::DynamicObject();
        refusal->setProperty ("name", file.getFileName());
        refusal->setProperty ("error", messageKeepPaid);
        emitEvent ("masterOpenFile", juce::var (refusal));
        return;
    }

    // Weighed in its own bytes before the page reads any of it, as the
    // chooser weighs a file.
    if (const auto size = file.getSize(); size > maxImportBytes)
    {
        logLine ("open file " + file.getFileName() + " refused: " + juce::String (size) + " bytes, over the limit of "
                 + juce::String (maxImportBytes));
        auto* refusal = new juce::DynamicObject();
        refusal->setProperty ("name", file.getFileName());
        refusal->setProperty ("error", messageTooLargeFile (file.getFileName(), size));
        emitEvent ("masterOpenFile", juce::var (refusal));
        return;
    }

    pendingOpenId = imports.registerExisting (file);
    logLine ("open file " + file.getFileName() + " id=" + pendingOpenId);

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("id", pendingOpenId);
    payload->setProperty ("name", file.getFileName());
    payload->setProperty ("mime", mimeTypeForAudio (file));
    emitEvent ("masterOpenFile", juce::var (payload));
}

bool MasterComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    for (const auto& f : files)
        if (juce::File::isAbsolutePath (f) && juce::File (f).existsAsFile())
            return true;

    return false;
}

void MasterComponent::filesDropped (const juce::StringArray& files, int, int)
{
    // The first file only, as the page takes one track at a time.
    for (const auto& f : files)
    {
        if (juce::File::isAbsolutePath (f) && juce::File (f).existsAsFile())
        {
            openFile (juce::File (f));
            return;
        }
    }
}

void MasterComponent::emitEvent (const juce::String& name, const juce::var& payload)
{
    if (browser != nullptr)
        browser->emitEventIfBrowserIsVisible (name, payload);
    else if (options.eventSink)
        options.eventSink (name, payload);
}

void MasterComponent::pushState()
{
    syncCheckoutWindow();
    emitEvent ("masterState", session.toVar());
    followSaveBeforeQuitting();
}

bool MasterComponent::wantsCheckoutWindow() const
{
    return session.state == MasterSession::checkout && session.payment.checkoutUrl.isNotEmpty()
           && ! session.payment.inBrowser;
}

void MasterComponent::syncCheckoutWindow()
{
    const auto wanted = wantsCheckoutWindow();

    if (wanted && checkoutWindow == nullptr)
    {
        std::weak_ptr<bool> weak = alive;
        auto guarded = [this, weak] (auto fn) {
            return [this, weak, fn] (auto&&... args) {
                if (auto flag = weak.lock(); flag != nullptr && *flag)
                    fn (args...);
            };
        };

        checkoutWindow = std::make_unique<CheckoutWindow> (
            session.payment.checkoutUrl,
            api.getSiteBase(),
            guarded ([this] (bool success, const juce::String& sessionId) {
                session.checkoutReturned (success, sessionId);
                closeCheckoutWindowSoon();
            }),
            guarded ([this] {
                session.checkoutClosed();
                closeCheckoutWindowSoon();
            }),
            guarded ([this] {
                session.setCheckoutInBrowser();
                closeCheckoutWindowSoon();
            }),
            this);
    }
    else if (! wanted && checkoutWindow != nullptr)
    {
        closeCheckoutWindowSoon();
    }
}

void MasterComponent::closeCheckoutWindowSoon()
{
    std::weak_ptr<bool> weak = alive;
    juce::MessageManager::callAsync ([this, weak] {
        if (auto flag = weak.lock(); flag == nullptr || ! *flag)
            return;

        if (! wantsCheckoutWindow())
            checkoutWindow.reset();

        if (auto* top = getTopLevelComponent(); top != nullptr && top->isOnDesktop())
            top->toFront (true);
    });
}

void MasterComponent::timerCallback()
{
    // Every 3 s while any payment page may still be paid: the open checkout's
    // own, and those left earlier (in any state, for any master).
    if (session.hasPaymentsToCheck())
    {
        if (++verifyTicks >= 15)
        {
            verifyTicks = 0;
            session.pollPayments();
        }
    }
    else
    {
        verifyTicks = 0;
    }
}

//==============================================================================
juce::File MasterComponent::saveFolder() const
{
    if (const auto folder = session.lastSavedMaster.getParentDirectory(); session.lastSavedMaster != juce::File() && folder.isDirectory())
        return folder;

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto downloads = home.getChildFile ("Downloads");
    return downloads.isDirectory() ? downloads : home;
}

void MasterComponent::showDialog (const DialogRequest& request, std::function<void (const juce::File&)> done)
{
    // The close question is answered first: a dialog asked for beside it (a
    // click in the page as the window closed) would be another window that
    // could come over it. It is cancelled, as one open when it came is.
    if (closeQuestion != nullptr)
    {
        logLine (juce::String (request.save ? "save dialog" : "file dialog") + ": not shown while the close question asks; answered as cancelled");
        std::weak_ptr<bool> weak = alive;
        juce::MessageManager::callAsync ([weak, done = std::move (done)] {
            if (auto flag = weak.lock(); flag != nullptr && *flag)
                done ({});
        });
        return;
    }

    if (options.dialogs)
        return options.dialogs (request, std::move (done));

    // A new dialog replaces (and closes) the one before; that one never answers.
    FileDialog::Request shown { request.save, request.title, request.startFile, request.filters,
                                request.save ? "save dialog" : "file dialog",
                                request.save ? "Choose where to save your master here instead." : "Choose your mix here instead.",
                                this };
    std::weak_ptr<bool> weak = alive;
    dialog.show (shown, [weak, done = std::move (done)] (const juce::File& chosen) {
        if (auto flag = weak.lock(); flag != nullptr && *flag)
            done (chosen);
    });
}

bool MasterComponent::askBeforeClosing (std::function<void()> quit)
{
    if (! session.holdsUnsavedPaidMaster())
        return false;

    if (closeQuestion != nullptr)
    {
        closeQuestion->toFront (true);
        return true;
    }

    logLine ("close asked while the paid master is not saved: asking first");
    showCloseQuestion (std::move (quit), {});
    return true;
}

void MasterComponent::showCloseQuestion (std::function<void()> quit, const juce::String& failure)
{
    // A close while a save for quitting runs asks again: the person may no
    // longer want to wait for it. Quitting then waits for no save.
    quitWhenSaved = nullptr;

    // The payment book on disk keeps it for the next start, but only while
    // the service keeps the master, and a person quitting may not come back
    // in time. A book that cannot be written keeps nothing: no promise then.
    const auto unsaved = unsavedPaidMasters();
    const auto several = unsaved > 1;
    const auto kept = ! session.paymentsNotWritten();
    juce::String message;
    if (several)
        message << "You paid for " << unsaved << " masters and haven't saved them yet. "
                << "Save masters asks where to put each one in turn. "
                << (kept ? "If you quit now, Kestrune Master offers them again the next time it starts, "
                           "but only while the mastering service still keeps them."
                         : "Kestrune Master can't write its record of paid masters, so if you quit now, "
                           "they are not offered again.");
    else
        message << "You paid for this master and haven't saved it yet. "
                << (kept ? "If you quit now, Kestrune Master offers it again the next time it starts, "
                           "but only while the mastering service still keeps it."
                         : "Kestrune Master can't write its record of paid masters, so if you quit now, "
                           "it is not offered again.");
    if (failure.isNotEmpty())
        message << "\n\n" << (several ? "One could not be saved: " : "It could not be saved: ") << failure;

    // Drawn by the program rather than the page: it must work with the page gone.
    const juce::String saveAnswer = several ? "Save masters" : "Save master";
    closeQuestion = std::make_unique<AppQuestion> (look, several ? "Your masters are not saved" : "Your master is not saved",
                                                   message, juce::StringArray { saveAnswer, "Quit anyway", "Stay" }, this);
    closeQuestionAwaitsSaves = true;
    askedAbout = session.unsavedPaidMasterKeys();

    std::weak_ptr<bool> weak = alive;
    closeQuestion->enterModalState (true, juce::ModalCallbackFunction::create ([this, weak, quit = std::move (quit)] (int choice) {
        if (auto flag = weak.lock(); flag == nullptr || ! *flag)
            return;

        closeQuestion.reset();

        if (choice == goneMeanwhile)
        {
            sayGoneWhileSaving (quit, goneSinceAsked());
        }
        else if (choice == savedMeanwhile)
        {
            if (quit)
                quit();
        }
        else if (choice == 1)
        {
            logLine (unsavedPaidMasters() > 1 ? "close: saving the paid masters first, one after another"
                                              : "close: saving the paid master first");
            // A download already running (started from the page) is waited for.
            if (session.savingAMaster())
            {
                quitWhenSaved = quit;
                quitSaveKey = {};
                return;
            }

            saveNextBeforeQuitting (quit);
        }
        else if (choice == 2)
        {
            noteQuitting ("quit anyway");
            if (quit)
                quit();
        }
        else
        {
            logLine ("close: staying");
        }
    }), false);

    // The proposed answer starts with the keyboard focus: Return saves.
    if (auto* save = closeQuestion->buttonFor (saveAnswer))
        save->grabKeyboardFocus();

    cancelTheOpenDialog();
}

void MasterComponent::sayGoneWhileSaving (std::function<void()> quit, const juce::String& objectKey)
{
    quitWhenSaved = nullptr;

    const auto* kept = session.findKept (objectKey);
    const auto track = kept != nullptr ? kept->trackName.fromLastOccurrenceOf ("/", false, false) : juce::String();
    const auto left = unsavedPaidMasters();

    logLine ("close: the paid master objectKey=" + objectKey + " is no longer kept by the mastering service: "
             + (left > 0 ? "said, then the next is saved" : "said, then the program quits"));

    // The page's own words for it; the save goes on with the next master, or,
    // with none left, the quit asked for follows.
    juce::String message;
    message << (kept != nullptr && kept->ownWhenGone ? "Your master of " : "Your earlier master of ")
            << juce::String::fromUTF8 ("\xe2\x80\x9c") << (track.isNotEmpty() ? track : juce::String ("your track"))
            << juce::String::fromUTF8 ("\xe2\x80\x9d is no longer kept by the mastering service, so it can\xe2\x80\x99t be downloaded any more.");
    if (left == 1)
        message << "\n\nOne more master you paid for is not saved yet.";
    else if (left > 1)
        message << "\n\n" << left << " more masters you paid for are not saved yet.";

    const juce::String goOn = left > 0 ? "Save the next master" : "Quit";
    closeQuestion = std::make_unique<AppQuestion> (look, "A master can no longer be saved", message,
                                                   juce::StringArray { goOn, "Stay" }, this);
    // With nothing left to save there is nothing for a save beside it to answer.
    closeQuestionAwaitsSaves = left > 0;
    askedAbout = session.unsavedPaidMasterKeys();

    std::weak_ptr<bool> weak = alive;
    closeQuestion->enterModalState (true, juce::ModalCallbackFunction::create ([this, weak, quit = std::move (quit)] (int choice) {
        if (auto flag = weak.lock(); flag == nullptr || ! *flag)
            return;

        closeQuestion.reset();

        if (choice == goneMeanwhile)
        {
            sayGoneWhileSaving (quit, goneSinceAsked());
        }
        else if (choice == savedMeanwhile || (choice == 1 && ! session.holdsUnsavedPaidMaster()))
        {
            logLine ("close: nothing left to save: quitting");
            if (quit)
                quit();
        }
        else if (choice == 1)
        {
            logLine ("close: saving the next paid master");
            if (session.savingAMaster())
            {
                quitWhenSaved = quit;
                quitSaveKey = {};
                return;
            }
            saveNextBeforeQuitting (quit);
        }
        else
        {
            logLine ("close: staying");
        }
    }), false);

    if (auto* button = closeQuestion->buttonFor (goOn))
        button->grabKeyboardFocus();

    cancelTheOpenDialog();
}

void MasterComponent::cancelTheOpenDialog()
{
    // The desktop's file dialog is another program's window, which a window
    // manager may stack over the question however the two are tied (openbox
    // raises a dialog clicked in over a question modal for the same window),
    // so the question is never shown beside one: the dialog ends as if
    // cancelled, and "Stay" returns to the program without it. Its answer
    // comes with the question already showing, so a save for quitting that
    // it cancels asks nothing again.
    if (! dialog.isOpen())
        return;

    logLine ("close: the open file dialog is closed as cancelled while the question asks");
    dialog.cancel();
}

bool MasterComponent::goneAtTheService (const juce::String& objectKey) const
{
    const auto* kept = objectKey.isNotEmpty() ? session.findKept (objectKey) : nullptr;
    return kept != nullptr && kept->gone;
}

juce::String MasterComponent::goneSinceAsked() const
{
    for (const auto& key : askedAbout)
        if (goneAtTheService (key))
            return key;

    return {};
}

void MasterComponent::followSaveBeforeQuitting()
{
    // The page stays usable beside the question: a master saved through its
    // "Download master" meanwhile answers the question, and the quit asked for
    // goes on. One the service turned out no longer to have (that download
    // answered so, a kept master's time ran out) is no master saved: it is
    // said, and staying is still offered.
    if (closeQuestion != nullptr && closeQuestion->isCurrentlyModal() && closeQuestionAwaitsSaves)
    {
        if (goneSinceAsked().isNotEmpty())
        {
            closeQuestion->exitModalState (goneMeanwhile);
            return;
        }

        if (! session.holdsUnsavedPaidMaster())
        {
            logLine ("close: the master was saved meanwhile: quitting");
            closeQuestion->exitModalState (savedMeanwhile);
            return;
        }
    }

    if (! quitWhenSaved || session.savingAMaster())
        return;

    auto quit = std::exchange (quitWhenSaved, nullptr);
    const auto key = std::exchange (quitSaveKey, {});
    std::weak_ptr<bool> weak = alive;

    // The service said during the download that it no longer has the master
    // (the one saved for quitting, or the one the page was saving), or let
    // another go that the question was about.
    if (const auto gone = goneAtTheService (key) ? key : goneSinceAsked(); gone.isNotEmpty())
    {
        juce::MessageManager::callAsync ([this, weak, quit, gone] {
            if (auto flag = weak.lock(); flag != nullptr && *flag && closeQuestion == nullptr && ! quitWhenSaved)
                sayGoneWhileSaving (quit, gone);
        });
        return;
    }

    if (! session.holdsUnsavedPaidMaster())
    {
        logLine (session.state == MasterSession::delivered ? "close: the master is saved: quitting"
                                                           : "close: no paid master is left unsaved: quitting");
        if (quit)
            quit();
        return;
    }

    // The master just saved went through and another is still unsaved: its
    // own save dialog follows, once the session has told everyone of its change.
    const auto reason = whyNotSaved (key);
    if (reason.isEmpty())
    {
        logLine ("close: saved; " + juce::String (unsavedPaidMasters()) + " paid master(s) not saved yet: saving the next");
        juce::MessageManager::callAsync ([this, weak, quit] {
            if (auto flag = weak.lock(); flag != nullptr && *flag && closeQuestion == nullptr && ! quitWhenSaved)
                saveNextBeforeQuitting (quit);
        });
        return;
    }

    // The download failed: the reason goes into the question, asked anew
    // once the session has finished telling everyone of its change.
    logLine ("close: saving failed (" + reason + "): asking again");
    juce::MessageManager::callAsync ([this, weak, quit, reason] {
        if (auto flag = weak.lock(); flag == nullptr || ! *flag || closeQuestion != nullptr || quitWhenSaved)
            return;
        if (session.holdsUnsavedPaidMaster())
            showCloseQuestion (quit, reason);
        else if (quit)
            quit();   // saved beside it meanwhile: the quit asked for goes on
    });
}

void MasterComponent::saveNextBeforeQuitting (std::function<void()> quit)
{
    // The session's own master first, then those kept apart, in the book's order.
    const auto key = session.currentMasterPaidAndUnsaved() ? session.master.objectKey : session.firstUnsavedKept();
    std::weak_ptr<bool> weak = alive;

    saveMaster (session.currentMasterPaidAndUnsaved() ? juce::String() : key, [this, weak, quit, key] (SaveStart outcome) {
        if (auto flag = weak.lock(); flag == nullptr || ! *flag)
            return;
        if (outcome == SaveStart::started)
        {
            quitWhenSaved = quit;
            quitSaveKey = key;
            followSaveBeforeQuitting();
            return;
        }
        // Asked before its save dialog, the service said it no longer has it:
        // said, and the turn goes on.
        if (outcome == SaveStart::unavailable && goneAtTheService (key))
            return sayGoneWhileSaving (quit, key);

        // Cancelled as a new question came (a second close): that one asks.
        if (closeQuestion != nullptr)
            return;

        logLine ("close: the master was not saved: asking again");
        // A service that could not be reached is said; a dialog cancelled needs no reason.
        if (session.holdsUnsavedPaidMaster())
            showCloseQuestion (quit, outcome == SaveStart::unavailable ? whyNotSaved (key) : juce::String());
        else if (quit)
            quit();
    });
}

int MasterComponent::unsavedPaidMasters() const
{
    return session.unsavedPaidMasterKeys().size();
}

juce::String MasterComponent::whyNotSaved (const juce::String& objectKey) const
{
    // A save waited for (one the page started) is not named: the first
    // unsaved master's failure stands for it.
    if (objectKey.isEmpty())
        return session.unsavedMasterError();

    const auto* kept = session.findKept (objectKey);
    const auto own = kept == nullptr && session.currentMasterPaidAndUnsaved() && session.master.objectKey == objectKey;

    if (! own && (kept == nullptr || kept->gone || kept->savedFile.getFullPathName().isNotEmpty()))
        return {};   // saved, or no longer to be saved

    const auto error = own ? session.error : kept->error;
    return error.isNotEmpty() ? error : juce::String ("The download stopped before the master was saved.");
}

void MasterComponent::noteQuitting (const juce::String& why) const
{
    // Each master by its key: the log is what is left to find them by.
    const auto keys = session.unsavedPaidMasterKeys();
    if (keys.size() > 1)
        logLine (why + ": " + juce::String (keys.size()) + " paid masters were left unsaved");

    for (const auto& key : keys)
    {
        const auto own = session.currentMasterPaidAndUnsaved() && session.master.objectKey == key;
        logLine (why + ": the paid master objectKey=" + key + " was left unsaved ("
                 + (own ? MasterSession::stateName (session.state) : juce::String ("kept apart")) + ")");
    }
}

void MasterComponent::confirm (const juce::String& question, std::function<void (bool)> done)
{
    if (options.confirm)
        return options.confirm (question, std::move (done));

    std::weak_ptr<bool> weak = alive;
    juce::AlertWindow::showAsync (juce::MessageBoxOptions::makeOptionsOkCancel (juce::MessageBoxIconType::QuestionIcon,
                                                                               "Replace file?", question, "Replace", "Cancel", this),
                                  [weak, done = std::move (done)] (int result) {
                                      if (auto flag = weak.lock(); flag != nullptr && *flag)
                                          done (result == 1);
                                  });
}
} // namespace kestrune::master
