#pragma once

#include "CaptureEngine.h"
#include "FileManagerShow.h"
#include "UploadService.h"
#include "shared/FileDialog.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

namespace kestrune
{

class KestruneAudioProcessor;
class ImportStore;

/** The native half of the editor's page: builds the browser view's options
    (resource provider, initialisation values, the kestrune_ native functions),
    answers the page's calls and sends capture and upload events. */
class WebBridge
{
public:
    explicit WebBridge (KestruneAudioProcessor& processor);
    ~WebBridge();

    juce::WebBrowserComponent::Options buildOptions();

    void emitToPage (const juce::String& eventName, const juce::var& value);

    /** Set by the editor once its browser view exists; null while none may receive events. */
    juce::WebBrowserComponent* browser = nullptr;

    /** Called when the page's file picker opens. */
    std::function<void()> onPickerShown;

    /** Whether the page's file picker is open (the page waits for its answer). */
    bool isPicking() const noexcept { return pendingPick != nullptr; }

    /** Closes the page's file picker, if open: nothing is taken from it, and
        the page hears of it as of a cancel. */
    void closePicker();

    //==============================================================================
    static juce::var statusToVar (const CaptureEngine::Status& status);
    static juce::var resultToVar (const CaptureEngine::Result& result);
    static juce::var uploadResultToVar (const UploadService::Result& result);

    juce::var lastImportInfo();
    juce::var takePendingCapture();
    juce::var pageInHandInfo();

    //==============================================================================
    // Resource provider.
    std::optional<juce::WebBrowserComponent::Resource> provideResource (const juce::String& path);
    static std::optional<juce::WebBrowserComponent::Resource> findEmbeddedAsset (const juce::String& path);
    static std::optional<juce::WebBrowserComponent::Resource> readImportedFile (const juce::String& path, const juce::String& mime);
    static juce::String mimeTypeForExtension (const juce::String& extension);
    static int numStoredFiles();

    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    /** The folder beside the import cache where its files are shown under their names. */
    static constexpr const char* namedFolderName = "Analysed mixes";

    /** Beside it too: the records of the names the plug-in made in that folder,
        the only ones it ever removes. */
    static constexpr const char* madeNamesFolderName = "made-names";

private:
    struct EntryFields
    {
        bool found = false, available = false;
        juce::String path, mime, name;
    };

    /** What the bridge needs of one import entry, copied under the store's lock. */
    EntryFields copyEntry (const juce::String& id) const;

    void onUploadProgress (juce::int64 sent, juce::int64 total);
    void pickFile (Completion completion);
    void onFileChosen (const juce::File& file, Completion completion);

    void importBegin (const juce::Array<juce::var>& args, Completion);
    void importChunk (const juce::Array<juce::var>& args, Completion);
    void importEnd (const juce::Array<juce::var>& args, Completion);
    void upload (const juce::Array<juce::var>& args, Completion);
    void cancelUpload (const juce::Array<juce::var>& args, Completion);
    void saveResult (const juce::Array<juce::var>& args, Completion);
    void openExternal (const juce::Array<juce::var>& args, Completion);
    void revealImport (const juce::Array<juce::var>& args, Completion);
    void log (const juce::Array<juce::var>& args, Completion);
    void holdPage (const juce::Array<juce::var>& args, Completion);
    void captureArm (const juce::Array<juce::var>& args, Completion);
    void captureCancel (const juce::Array<juce::var>& args, Completion);
    void captureStatus (const juce::Array<juce::var>& args, Completion);

    KestruneAudioProcessor& processor;
    ImportStore* importStore;
    FileDialog chooser;
    Completion pendingPick;
    FileManagerShow fileManager;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (WebBridge)
};

} // namespace kestrune
