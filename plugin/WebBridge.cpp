/*
 * Connects the plug-in's embedded web page to the processor. It serves the page's bundled files
 * and imported audio through a resource provider, registers the native functions the page calls,
 * and pushes capture and upload events back to the page. buildOptions gathers the data the page
 * starts from: the last saved result, the last import, a pending take and the held page. After
 * that, each native function answers through its Completion with a var built from a DynamicObject.
 * Import-store entries are only read through copyEntry, which copies their fields under the
 * store's lock. A shared alive flag, cleared in the destructor along with the capture callbacks,
 * keeps a late chooser answer from reaching a destroyed bridge.
 */
#include "WebBridge.h"
#include "PluginConfig.h"
#include "PluginLog.h"
#include "NamedViews.h"
#include "PluginProcessor.h"
#include "SavedState.h"
#include "shared/ChosenFile.h"
#include "shared/ExternalLauncher.h"
#include "shared/ImportStore.h"

#include <BinaryData.h>

#include <map>

namespace kestrune
{

namespace
{
    // Sent when importBegin yields no id, which also covers a processor with no cache folder.
    const char* const importErrorText = "Choose an audio file up to 100 MiB.";

    // juce::var takes a reference-counted hold of the new object, so nothing here deletes it.
    // setProperty replaces, so a later duplicate key overwrites an earlier one.
    juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* object = new juce::DynamicObject();

        for (const auto& [key, value] : properties)
            object->setProperty (key, value);

        return juce::var (object);
    }

    // A missing argument gives the fallback. A present one is converted with toString, so a number
    // arrives as its text.
    juce::String argText (const juce::Array<juce::var>& args, int index, const juce::String& fallback = {})
    {
        return index < args.size() ? args[index].toString() : fallback;
    }

    // Any state not listed here, including standby itself, is reported as "standby".
    const char* stateName (int state)
    {
        switch (state)
        {
            case CaptureEngine::armed:     return "armed";
            case CaptureEngine::capturing: return "capturing";
            case CaptureEngine::finishing: return "finishing";
            default:                       return "standby";
        }
    }

    // Only http and https pass; for example "mailto:x" parses to the scheme "mailto" and is
    // rejected.
    bool isWebScheme (const juce::String& address)
    {
        const auto scheme = juce::URL (address).getScheme();
        return scheme == "https" || scheme == "http";
    }

    // The fields of a file in the person's hand that a page loaded again
    // shows, copied one by one.
    juce::var heldFile (const juce::var& file)
    {
        // Each field is coerced to its type, so a missing field becomes an empty string, 0 or
        // false rather than being absent. The mime type is not copied; pageInHandInfo adds it from
        // the cache entry.
        return makeObject ({ { "id", file["id"].toString() },
                             { "name", file["name"].toString() },
                             { "source", file["source"].toString() },
                             { "seconds", (double) file["seconds"] },
                             { "sampleRate", (double) file["sampleRate"] },
                             { "channels", (int) file["channels"] },
                             { "limitReached", (bool) file["limitReached"] },
                             { "interrupted", (bool) file["interrupted"] } });
    }

    // Pairs the path the page requests with the name the resource was embedded under.
    struct ManifestRow { const char* requestPath; const char* fileName; };

    // Only paths listed here are served from the binary. Sub-folder paths map to bare names, for
    // example "assets/engine/wave-bodies.js" is looked up as "wave-bodies.js", so embedded names
    // must not repeat.
    constexpr ManifestRow manifest[] =
    {
        { "plugin/index.html",                  "index.html" },
        { "plugin/plugin.css",                  "plugin.css" },
        { "plugin/plugin-panel.js",             "plugin-panel.js" },
        { "plugin/plugin-bridge.js",            "plugin-bridge.js" },
        { "plugin/plugin-ui.js",                "plugin-ui.js" },
        { "kestrune.css",                       "kestrune.css" },
        { "kestrune-base.js",                   "kestrune-base.js" },
        { "backend.js",                         "backend.js" },
        { "kestrune-app.js",                    "kestrune-app.js" },
        { "report-pdf.js",                      "report-pdf.js" },
        { "assets/logo.svg",                    "logo.svg" },
        { "assets/First-light.wav",             "First-light.wav" },
        { "assets/engine/audio-reactivity.js",  "audio-reactivity.js" },
        { "assets/engine/blur-worker.js",       "blur-worker.js" },
        { "assets/engine/contour-worker.js",    "contour-worker.js" },
        { "assets/engine/contour-field.js",     "contour-field.js" },
        { "assets/engine/playback-bands.js",    "playback-bands.js" },
        { "assets/engine/wave-bodies.js",       "wave-bodies.js" },
    };
}

//==============================================================================
WebBridge::EntryFields WebBridge::copyEntry (const juce::String& id) const
{
    EntryFields fields;

    // An empty id returns the default fields without taking the lock.
    if (id.isEmpty())
        return fields;

    // The cache's copy thread updates entries under this lock; take what is
    // needed and let go before anything slow happens.
    const juce::ScopedLock sl (importStore->lock);

    // An unknown id leaves found false. found and available are kept apart: serving, uploading and
    // restoring check available, while saveResult only needs found.
    if (auto* entry = importStore->find (id))
    {
        fields.found = true;
        fields.path = entry->path;
        fields.mime = entry->mime;
        fields.name = entry->name;
        fields.available = entry->available;
    }

    return fields;
}

//==============================================================================
WebBridge::WebBridge (KestruneAudioProcessor& p)
    : processor (p), importStore (&p.importStore)
{
    // Both callbacks capture a raw this; the destructor clears them before the bridge goes away.
    processor.captureEngine.onStatus = [this] (const CaptureEngine::Status& s) { emitToPage ("kestruneCaptureStatus", statusToVar (s)); };
    processor.captureEngine.onResult = [this] (const CaptureEngine::Result& r) { emitToPage ("kestruneCaptureDone", resultToVar (r)); };
}

// Order matters. Clearing alive first makes a chooser answer still in flight do nothing. Clearing
// the capture callbacks stops events into a freed object. Cancelling the upload, whose callbacks
// also capture this, stops progress and results from arriving afterwards.
WebBridge::~WebBridge()
{
    *alive = false;
    processor.captureEngine.onStatus = {};
    processor.captureEngine.onResult = {};

    // Only logged when an upload was running; cancel is called either way.
    if (processor.uploadService.isUploading())
        logLine ("editor closed during upload -> cancelled");

    processor.uploadService.cancel();
    chooser.close();
}

void WebBridge::emitToPage (const juce::String& eventName, const juce::var& value)
{
    // Events are dropped while no browser is attached.
    if (browser != nullptr)
        browser->emitEventIfBrowserIsVisible (juce::Identifier (eventName), value);
}

//==============================================================================
juce::var WebBridge::statusToVar (const CaptureEngine::Status& s)
{
    // The state is sent as a name from stateName, not as its number.
    return makeObject ({ { "state", stateName (s.state) },
                         { "seconds", s.seconds },
                         { "samples", (juce::int64) s.samples },
                         { "dropped", s.dropped },
                         { "sampleRate", s.sampleRate },
                         { "channels", s.channels },
                         { "looping", s.looping },
                         { "playing", s.playing },
                         { "warning", s.warning } });
}

juce::var WebBridge::resultToVar (const CaptureEngine::Result& r)
{
    // A take whose file is missing, such as a failed capture, reports size 0. The mime type is
    // always "audio/wav".
    const auto size = r.file.existsAsFile() ? r.file.getSize() : (juce::int64) 0;

    return makeObject ({ { "ok", r.ok },
                         { "error", r.error },
                         { "id", r.importId },
                         { "name", r.name },
                         { "mime", "audio/wav" },
                         { "size", size },
                         { "seconds", r.seconds },
                         { "samples", (juce::int64) r.samples },
                         { "sampleRate", r.sampleRate },
                         { "channels", r.channels },
                         { "dropped", r.dropped },
                         { "limitReached", r.limitReached } });
}

juce::var WebBridge::uploadResultToVar (const UploadService::Result& r)
{
    // The field fileBytes is sent to the page as "bytes".
    return makeObject ({ { "status", r.status },
                         { "body", r.body },
                         { "error", r.error },
                         { "uploadSeconds", r.uploadSeconds },
                         { "totalSeconds", r.totalSeconds },
                         { "bytes", (juce::int64) r.fileBytes } });
}

//==============================================================================
juce::var WebBridge::lastImportInfo()
{
    juce::String importId, sourcePath, lastResult, mime, trackName;

    // All five values are copied out in one withState call and then worked on after it returns.
    processor.withState ([&] (juce::ValueTree& tree)
    {
        importId = getLastImportId (tree);
        sourcePath = getLastSourcePath (tree);
        lastResult = getLastResult (tree);
        mime = getLastSourceMime (tree);
        trackName = getLastTrackName (tree);
    });

    // Without a saved result or an id the import counts as unavailable, even if its file still
    // exists.
    if (lastResult.isEmpty() || importId.isEmpty())
        return makeObject ({ { "available", false } });

    // Both come from a project file, which anyone may have written: only ids of
    // the store's own form, and only absolute paths, are looked at.
    std::optional<ImportStore::Entry> entry;

    if (processor.hasCacheFolder() && ImportStore::isValidId (importId))
    {
        // A relative path becomes empty, so resolve has no original to fall back on.
        const auto original = juce::File::isAbsolutePath (sourcePath) ? sourcePath : juce::String();
        // No value means neither the cache nor the original can serve the id. The retry below
        // calls resolve again with the same arguments, and only when cachedFileFromNamedView
        // returned a file.
        entry = importStore->resolve (importId, original, trackName, mime);

        // A take or a sent file has no original outside the cache. Once the
        // cache has let it go, the name Master Now made for it may still
        // hold it: the cache takes it back from there.
        if (! entry.has_value()
            && cachedFileFromNamedView (importStore->directory, importId, importStore->directory.getSiblingFile (namedFolderName),
                                        importStore->directory.getSiblingFile (madeNamesFolderName)) != juce::File())
            entry = importStore->resolve (importId, original, trackName, mime);
    }

    if (! entry.has_value())
    {
        // The path is logged as read from the state, even when it was relative and ignored.
        logLine ("last import not available (id=" + importId + ", path=" + sourcePath + ")");
        return makeObject ({ { "available", false } });
    }

    // cached tells whether the entry is served from the cache or from the original file.
    logLine ("last import available id=" + entry->id + " name=" + entry->name + (entry->cached ? " (cache)" : " (original)"));

    return makeObject ({ { "available", true },
                         { "id", entry->id },
                         { "name", entry->name },
                         { "mime", entry->mime },
                         { "size", (juce::int64) entry->size } });
}

juce::var WebBridge::takePendingCapture()
{
    // When no take is waiting, the page receives an undefined var.
    if (auto result = processor.captureEngine.takePendingResult())
        return resultToVar (*result);

    return {};
}

juce::var WebBridge::pageInHandInfo()
{
    // Only four views are restored. "ready" and "report" pass through as a bare view, "file" and
    // "analyzing" also need their file, and anything else gives undefined.
    const auto held = processor.heldPage();
    const auto view = held["view"].toString();

    if (view == "ready" || view == "report")
    {
        logLine ("page in hand: " + view);
        return makeObject ({ { "view", view } });
    }

    if (view != "file" && view != "analyzing")
        return {};

    // The file is given back only while the cache still serves it; else the
    // page starts as in a reopened project.
    const auto file = held["file"];
    // A held page with no file gives an empty id, which copyEntry reports as not available.
    const auto entry = copyEntry (file["id"].toString());

    if (! entry.available)
    {
        logLine ("page in hand not available (id=" + file["id"].toString() + ")");
        return {};
    }

    logLine ("page in hand: " + view + " id=" + file["id"].toString() + " name=" + entry.name);

    auto given = heldFile (file);
    // The mime type comes from the cache entry, not from what the page held.
    given.getDynamicObject()->setProperty ("mime", entry.mime);

    // An empty held name falls back to the entry's name.
    if (given["name"].toString().isEmpty())
        given.getDynamicObject()->setProperty ("name", entry.name);

    return makeObject ({ { "view", view }, { "file", given } });
}

//==============================================================================
juce::WebBrowserComponent::Options WebBridge::buildOptions()
{
    using Handler = void (WebBridge::*) (const juce::Array<juce::var>&, Completion);

    // The initialisation data is computed once, when the options are built, so the page starts
    // from a snapshot. Later changes reach it only through events or its own calls. lastImportInfo
    // may bring a file back into the cache as it runs.
    auto options = juce::WebBrowserComponent::Options()
                       .withNativeIntegrationEnabled()
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withResourceProvider ([this] (const juce::String& path) { return provideResource (path); })
                       .withInitialisationData ("kestruneVersion", plugin::version)
                       .withInitialisationData ("kestruneApiBase", plugin::serviceBaseAddress())
                       .withInitialisationData ("kestruneInstallId", getInstallId())
                       .withInitialisationData ("kestruneLastResult", processor.withState ([] (juce::ValueTree& t) { return getLastResult (t); }))
                       .withInitialisationData ("kestruneLastTrackName", processor.withState ([] (juce::ValueTree& t) { return getLastTrackName (t); }))
                       .withInitialisationData ("kestruneLastImport", lastImportInfo())
                       .withInitialisationData ("kestrunePendingCapture", takePendingCapture())
                       .withInitialisationData ("kestruneCaptureState", statusToVar (processor.captureEngine.makeStatus()))
                       .withInitialisationData ("kestrunePageInHand", pageInHandInfo())
                       .withInitialisationData ("kestruneSiteBase", plugin::siteBaseAddress());

    // Registered on its own because it ignores its arguments and does not match the Handler
    // signature.
    options = options.withNativeFunction ("kestrune_pickFile", [this] (const juce::Array<juce::var>&, Completion c) { pickFile (std::move (c)); });

    // Each name the page may call is paired with the member that answers it; a name missing here
    // cannot be called.
    const std::pair<const char*, Handler> handlers[] =
    {
        { "kestrune_importBegin",   &WebBridge::importBegin },
        { "kestrune_importChunk",   &WebBridge::importChunk },
        { "kestrune_importEnd",     &WebBridge::importEnd },
        { "kestrune_upload",        &WebBridge::upload },
        { "kestrune_cancelUpload",  &WebBridge::cancelUpload },
        { "kestrune_saveResult",    &WebBridge::saveResult },
        { "kestrune_openExternal",  &WebBridge::openExternal },
        { "kestrune_revealImport",  &WebBridge::revealImport },
        { "kestrune_log",           &WebBridge::log },
        { "kestrune_captureArm",    &WebBridge::captureArm },
        { "kestrune_captureCancel", &WebBridge::captureCancel },
        { "kestrune_captureStatus", &WebBridge::captureStatus },
        { "kestrune_holdPage",      &WebBridge::holdPage },
    };

    for (const auto& [name, handler] : handlers)
    {
        // The member pointer is captured by value for each row. this is captured raw, so the page
        // must not call in after the bridge is gone.
        options = options.withNativeFunction (name, [this, h = handler] (const juce::Array<juce::var>& args, Completion c)
        {
            (this->*h) (args, std::move (c));
        });
    }

    return options;
}

//==============================================================================
void WebBridge::pickFile (Completion completion)
{
    // A chooser still open is replaced; its call is answered as dismissed so
    // that the page does not wait for it for ever.
    if (auto previous = std::exchange (pendingPick, nullptr))
        previous (makeObject ({ { "cancelled", true } }));

    // Stored before show so that the chooser's callback can take it. Because it is taken out with
    // exchange, the completion is answered exactly once, by the callback, closePicker or a newer
    // pickFile.
    pendingPick = std::move (completion);
    chooser.show ({ false, "Choose your mix", juce::File(), "*.wav;*.wave;*.flac;*.mp3;*.aif;*.aiff", "file dialog",
                    "Choose your mix here instead." },
                  [this, weak = std::weak_ptr<bool> (alive)] (const juce::File& file)
                  {
                      // Runs only while the bridge lives and only if no one else has already
                      // answered the call.
                      if (auto a = weak.lock(); a && *a)
                          if (auto done = std::exchange (pendingPick, nullptr))
                              onFileChosen (file, std::move (done));
                  });

    // An optional hook; nothing is called when it is unset.
    if (onPickerShown)
        onPickerShown();
}

void WebBridge::closePicker()
{
    // If the chooser's callback does not take the completion, it is answered here as cancelled;
    // the exchange stops both paths from answering.
    chooser.close();

    if (auto done = std::exchange (pendingPick, nullptr))
        done (makeObject ({ { "cancelled", true } }));
}

void WebBridge::onFileChosen (const juce::File& file, Completion completion)
{
    // A default File stands for a dismissed chooser.
    if (file == juce::File())
    {
        completion (makeObject ({ { "cancelled", true } }));
        return;
    }

    // A path typed into the chooser closes it whether or not it names a file:
    // said, as the desktop program says it, not taken for a cancel.
    if (! file.existsAsFile())
    {
        logLine (notThereLogLine (file));
        completion (makeObject ({ { "error", messageNotThere (file) } }));
        return;
    }

    const auto size = file.getSize();

    // The size is checked when the file is chosen; one byte over plugin::maxImportBytes gets an
    // error that names the file and its size.
    if (size > plugin::maxImportBytes)
    {
        completion (makeObject ({ { "error", messageTooLargeFile (file.getFileName(), size) } }));
        return;
    }

    // The file stays where it lies; the page uses the returned id for uploads, reveals and
    // "import/" addresses.
    const auto id = importStore->registerExisting (file);

    completion (makeObject ({ { "id", id },
                              { "name", file.getFileName() },
                              { "size", (juce::int64) size },
                              { "mime", ImportStore::mimeTypeForFile (file) } }));
}

void WebBridge::importBegin (const juce::Array<juce::var>& args, Completion completion)
{
    // Missing arguments default to the name "import.wav", size 0 and type "audio/wav".
    const auto name = argText (args, 0, "import.wav");
    const auto size = args.size() > 1 ? (juce::int64) args[1] : (juce::int64) 0;
    const auto type = argText (args, 2, "audio/wav");

    // Without a cache folder no import starts, and the store is not asked.
    const auto id = processor.hasCacheFolder() ? importStore->importBegin (name, size, type) : juce::String();

    if (id.isEmpty())
        completion (makeObject ({ { "error", importErrorText } }));
    else
        completion (makeObject ({ { "id", id } }));
}

void WebBridge::importChunk (const juce::Array<juce::var>& args, Completion completion)
{
    // Fewer than two arguments gives false without touching the store. The chunk is passed on as
    // text.
    const bool ok = args.size() >= 2 && importStore->importChunk (args[0].toString(), args[1].toString());
    completion (makeObject ({ { "ok", ok } }));
}

void WebBridge::importEnd (const juce::Array<juce::var>& args, Completion completion)
{
    // Without an id the call fails with empty error text.
    if (args.isEmpty())
    {
        completion (makeObject ({ { "ok", false }, { "error", juce::String() } }));
        return;
    }

    juce::String error;

    if (importStore->importEnd (args[0].toString(), error))
        completion (makeObject ({ { "ok", true } }));
    else
        completion (makeObject ({ { "ok", false }, { "error", error } }));
}

void WebBridge::upload (const juce::Array<juce::var>& args, Completion completion)
{
    // A missing id gives an empty entry, which is rejected below.
    const auto entry = copyEntry (argText (args, 0));

    // The entry must be available, its path absolute, and the file present right now.
    if (! entry.available || ! juce::File::isAbsolutePath (entry.path) || ! juce::File (entry.path).existsAsFile())
    {
        completion (makeObject ({ { "status", 0 }, { "error", "The file is not ready yet" } }));
        return;
    }

    // Progress goes out as page events. The completion is captured by value, so the result answers
    // the page's original upload call.
    processor.uploadService.start (juce::File (entry.path), entry.mime,
                                   [this] (juce::int64 sent, juce::int64 total) { onUploadProgress (sent, total); },
                                   [completion] (UploadService::Result r) { completion (uploadResultToVar (r)); });
}

void WebBridge::onUploadProgress (juce::int64 sent, juce::int64 total)
{
    // Returns before building the event object when no browser is attached.
    if (browser == nullptr)
        return;

    emitToPage ("kestruneUploadProgress", makeObject ({ { "sent", sent }, { "total", total } }));
}

void WebBridge::cancelUpload (const juce::Array<juce::var>&, Completion completion)
{
    // Answered ok even when nothing was uploading.
    processor.uploadService.cancel();
    completion (makeObject ({ { "ok", true } }));
}

void WebBridge::saveResult (const juce::Array<juce::var>& args, Completion completion)
{
    // With no arguments nothing is saved, yet the call still reports ok.
    if (args.isEmpty())
    {
        completion (makeObject ({ { "ok", true } }));
        return;
    }

    const auto json = args[0].toString();
    const auto trackName = argText (args, 1);
    const auto importId = argText (args, 2);

    const auto entry = copyEntry (importId);

    // The entry's path and mime type are saved with the result, and are empty when the id is
    // unknown. lastImportInfo later reads them back as the original to resolve.
    processor.withState ([&] (juce::ValueTree& tree) { saveLastResult (tree, json, trackName, importId, entry.path, entry.mime); });

    // Only an id the store knows is asked to be kept in the cache.
    if (entry.found)
        importStore->ensureCached (importId);

    // A page loaded again from here on shows the report now saved.
    processor.holdPage (makeObject ({ { "view", "report" } }));
    // Tells the host that state other than parameters has changed.
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged (true));
    logLine ("result saved, bytes=" + juce::String (json.length()));
    completion (makeObject ({ { "ok", true } }));
}

void WebBridge::openExternal (const juce::Array<juce::var>& args, Completion completion)
{
    const auto address = argText (args, 0);

    // The launcher is allowed only these two schemes, the same ones isWebScheme accepts.
    LaunchSchemes schemes;
    schemes.https = true;
    schemes.http = true;

    // The page says why its page did not open: an address the launcher
    // refuses (no web address, a user part in it), or no opener to start.
    if (address.isEmpty() || ! isWebScheme (address) || sanitiseLaunchAddress (address, schemes).isEmpty())
    {
        completion (makeObject ({ { "ok", false }, { "error", "refused" } }));
        return;
    }

    // Qualified so that it calls the free launcher function, not this member of the same name.
    if (! kestrune::openExternal (address, schemes))
    {
        completion (makeObject ({ { "ok", false }, { "error", "notStarted" } }));
        return;
    }

    completion (makeObject ({ { "ok", true } }));
}

void WebBridge::revealImport (const juce::Array<juce::var>& args, Completion completion)
{
    const auto entry = copyEntry (argText (args, 0));
    // A relative path becomes a default File, which fails the existence check.
    const juce::File file (juce::File::isAbsolutePath (entry.path) ? entry.path : juce::String());

    if (entry.path.isNotEmpty() && file.existsAsFile())
    {
        // A take or a file the page sent lies in the cache under its id,
        // which no person recognises: it is shown under its name, in a folder
        // beside the cache that says what it holds. A picked file is shown
        // where it lies.
        const auto shown = file.getParentDirectory() == importStore->directory
                               ? namedViewOf (file, entry.name, importStore->directory.getSiblingFile (namedFolderName),
                                              importStore->directory.getSiblingFile (madeNamesFolderName))
                               : file;
        fileManager.show (shown);
        // The path returned is the one shown, which for cache files is the named view rather than
        // the cache file.
        completion (makeObject ({ { "ok", true }, { "path", shown.getFullPathName() } }));
        return;
    }

    completion (makeObject ({ { "ok", false }, { "error", "File not found" } }));
}

void WebBridge::log (const juce::Array<juce::var>& args, Completion completion)
{
    // Only the first argument is logged, marked as coming from the page.
    if (! args.isEmpty())
        logLine ("[js] " + args[0].toString());

    completion (juce::var());
}

void WebBridge::holdPage (const juce::Array<juce::var>& args, Completion completion)
{
    // Only what a page loaded again needs, copied out of the page's object.
    const auto given = args.isEmpty() ? juce::var() : args[0];
    // Indexing a missing object yields void, so an absent view is an empty string and nothing is
    // held.
    const auto view = given["view"].toString();

    // "report" is not accepted here, since saveResult holds it. Any other view leaves the held
    // page as it was rather than clearing it.
    if (view == "ready")
    {
        processor.holdPage (makeObject ({ { "view", view } }));
    }
    else if ((view == "file" || view == "analyzing") && given["file"]["id"].toString().isNotEmpty())
    {
        processor.holdPage (makeObject ({ { "view", view }, { "file", heldFile (given["file"]) } }));
    }

    completion (juce::var());
}

void WebBridge::captureArm (const juce::Array<juce::var>&, Completion completion)
{
    juce::String error;
    const bool ok = processor.captureEngine.arm (error);

    // The status is built after arm, so it shows the state arm left; ok and error are added to the
    // same object.
    auto status = statusToVar (processor.captureEngine.makeStatus());
    status.getDynamicObject()->setProperty ("ok", ok);
    status.getDynamicObject()->setProperty ("error", error);
    completion (status);
}

void WebBridge::captureCancel (const juce::Array<juce::var>&, Completion completion)
{
    // Cancel is only asked for when the engine is not in standby.
    if (processor.captureEngine.getState() != CaptureEngine::standby)
        processor.captureEngine.cancel();

    completion (statusToVar (processor.captureEngine.makeStatus()));
}

void WebBridge::captureStatus (const juce::Array<juce::var>&, Completion completion)
{
    completion (statusToVar (processor.captureEngine.makeStatus()));
}

//==============================================================================
juce::String WebBridge::mimeTypeForExtension (const juce::String& extension)
{
    // Built once. The keys are lower case, so lookups lower the extension first.
    static const std::map<juce::String, juce::String> types
    {
        { "html", "text/html" },           { "css", "text/css" },
        { "js", "text/javascript" },       { "mjs", "text/javascript" },
        { "json", "application/json" },    { "svg", "image/svg+xml" },
        { "png", "image/png" },            { "ico", "image/x-icon" },
        { "wav", "audio/wav" },            { "flac", "audio/flac" },
        { "mp3", "audio/mpeg" },           { "woff2", "font/woff2" },
        { "woff", "font/woff" },           { "txt", "text/plain" },
        { "map", "application/json" },
    };

    const auto it = types.find (extension.toLowerCase());
    // An unknown extension, or a whole path with no dot, falls back to "application/octet-stream".
    return it != types.end() ? it->second : juce::String ("application/octet-stream");
}

int WebBridge::numStoredFiles()
{
    return (int) std::size (manifest);
}

std::optional<juce::WebBrowserComponent::Resource> WebBridge::findEmbeddedAsset (const juce::String& path)
{
    // The request path must match a row exactly, case included.
    for (const auto& row : manifest)
    {
        if (path != row.requestPath)
            continue;

        int index = -1;

        // The first embedded resource with that original name is used.
        for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        {
            if (juce::String (BinaryData::originalFilenames[i]) == row.fileName)
            {
                index = i;
                break;
            }
        }

        if (index < 0)
        {
            logLine ("embedded resource listed in manifest but missing in binary: " + path);
            return std::nullopt;
        }

        int size = 0;
        const auto* data = BinaryData::getNamedResource (BinaryData::namedResourceList[index], size);

        // A resource that is null or zero-sized is treated as absent.
        if (data == nullptr || size < 1)
            return std::nullopt;

        juce::WebBrowserComponent::Resource resource;
        resource.data.resize ((size_t) size);
        // The bytes are copied, so the resource owns its data.
        std::memcpy (resource.data.data(), data, (size_t) size);

        const auto dot = path.lastIndexOfChar ('.');
        // For example "plugin/index.html" gives "html", which maps to "text/html".
        resource.mimeType = mimeTypeForExtension (dot >= 0 ? path.substring (dot + 1) : path);
        return resource;
    }

    return std::nullopt;
}

std::optional<juce::WebBrowserComponent::Resource> WebBridge::readImportedFile (const juce::String& path, const juce::String& mime)
{
    // Paths the store holds are only trusted when absolute.
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return std::nullopt;

    const juce::File file (path);

    if (! file.existsAsFile())
        return std::nullopt;

    // Checked here so that a file that cannot be opened is not found.
    if (! juce::FileInputStream (file).openedOk())
        return std::nullopt;

    // Named, not read: the browser view reads the file as the page takes it,
    // so a long take is not held whole in the host's process and the helper.
    juce::WebBrowserComponent::Resource resource;
    resource.file = file;
    resource.mimeType = mime;

    if (resource.mimeType.isEmpty())
    {
        const auto name = file.getFileName();
        const auto dot = name.lastIndexOfChar ('.');
        // For example "Take.WAV" gives "wav", which maps to "audio/wav". A name without a dot
        // gives an empty extension, which maps to "application/octet-stream".
        const auto extension = dot >= 0 ? name.substring (dot).trimCharactersAtStart (".").toLowerCase() : juce::String();
        resource.mimeType = mimeTypeForExtension (extension);
    }

    return resource;
}

std::optional<juce::WebBrowserComponent::Resource> WebBridge::provideResource (const juce::String& requested)
{
    // The query is dropped and leading slashes are trimmed; for example "/plugin/plugin.css?v=2"
    // becomes "plugin/plugin.css".
    auto path = requested.upToFirstOccurrenceOf ("?", false, false).trimCharactersAtStart ("/");

    // Any "..", even inside a name such as "a..b", is refused before any lookup.
    if (path.contains (".."))
        return std::nullopt;

    // The root and these aliases all serve the page's index.
    if (path.isEmpty() || path == "analyze" || path == "analyze/" || path == "index.html")
        path = "plugin/index.html";

    if (path.startsWith ("import/"))
    {
        // The rest of the path is the id; for example "import/abc" looks up "abc".
        const auto entry = copyEntry (path.fromFirstOccurrenceOf ("import/", false, false));

        if (entry.available)
            return readImportedFile (entry.path, entry.mime);

        logLine ("resource 404 import " + path);
        return std::nullopt;
    }

    if (auto resource = findEmbeddedAsset (path))
        return resource;

    // Misses under "api/" are not logged.
    if (! path.startsWith ("api/"))
        logLine ("resource 404 " + path);

    return std::nullopt;
}

} // namespace kestrune
