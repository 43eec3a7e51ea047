#pragma once

#include "shared/DiagnosticLog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <utility>

namespace kestrune
{

/** The file dialog of both deliverables: the desktop's own (on Linux a
    dialog program, zenity or kdialog), and where that program fails rather
    than being answered or cancelled, JUCE's own drawn file browser, which
    says that the desktop's dialog could not be shown and why. A failed
    dialog chose nothing, but the person cancelled nothing either: the choice
    is offered again at once, and the log says what happened.

    One dialog at a time: `show` replaces (and closes) one still open, and so
    does destroying this; a dialog closed so never answers. `cancel` ends
    the open one as if the person had cancelled it. */
class FileDialog
{
public:
    struct Request
    {
        bool save = false;
        juce::String title;
        juce::File startFile;
        juce::String filters;
        juce::String kind;      // as the person calls it: "save dialog", "file dialog"
        juce::String instead;   // what to do in the drawn browser: "Choose where to save your master here instead."
        juce::Component* owner = nullptr;   // the window the drawn browser belongs to (kept above it), if any
    };

    /** Called once with the chosen file; an empty one for a cancel. */
    using Done = std::function<void (const juce::File&)>;

    FileDialog() = default;
    ~FileDialog() { close(); }

    void show (const Request& request, Done done)
    {
        close();
        pending = std::move (done);
        std::weak_ptr<bool> token = alive;
        chooser = std::make_unique<juce::FileChooser> (request.title, request.startFile, request.filters, true);
        chooser->launchAsync (flagsFor (request), [this, token, request] (const juce::FileChooser& fc) {
            if (token.expired())
                return;

            if (const auto& failure = fc.getPlatformDialogFailure(); failure.happened())
            {
                logLine (request.kind + ": the desktop's dialog failed: " + failure.program + " " + failure.how
                         + (failure.said.isNotEmpty() ? " (\"" + failure.said + "\")" : juce::String())
                         + "; showing the drawn file browser instead");
                return showDrawn (request, failureText (request, failure));
            }

            answer (fc.getResult());
        });
    }

    /** True while a dialog is open (the desktop's, or the drawn browser). */
    bool isOpen() const noexcept { return pending != nullptr; }

    /** Ends the open dialog, if any, and answers it as cancelled (at once,
        before this returns). */
    void cancel()
    {
        auto done = std::exchange (pending, nullptr);
        close();
        if (done)
            done ({});
    }

    /** What the drawn browser says above its files when the desktop's
        dialog failed. */
    static juce::String failureText (const Request& request, const juce::FileChooser::PlatformDialogFailure& failure)
    {
        const juce::String quote (juce::CharPointer_UTF8 ("\xe2\x80\x9c")), unquote (juce::CharPointer_UTF8 ("\xe2\x80\x9d"));
        const auto why = failure.said.isNotEmpty() ? failure.program + " said: " + quote + failure.said + unquote
                                                   : failure.program + " " + failure.how;
        return "The desktop's " + request.kind + " could not be shown (" + why + "). " + request.instead;
    }

    /** The drawn browser while it shows (else null), and what it says above its files. */
    juce::FileChooserDialogBox* getDrawnBox() const noexcept { return drawn != nullptr ? drawn->box.get() : nullptr; }
    juce::String getDrawnText() const { return drawn != nullptr ? drawn->text : juce::String(); }

    /** Closes whatever is open; it never answers. */
    void close()
    {
        pending = nullptr;
        alive = std::make_shared<bool> (true);
        chooser.reset();
        if (drawn != nullptr)
            drawn->box->exitModalState (0);
        drawn.reset();
    }

private:
    struct Drawn
    {
        Drawn (const Request& request, const juce::String& instructions)
            : text (instructions),
              filter (request.filters, {}, {}),
              browser (flagsFor (request),
                       request.startFile != juce::File() ? request.startFile
                                                         : juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                       &filter, nullptr)
        {
            box = std::make_unique<juce::FileChooserDialogBox> (request.title, instructions, browser, request.save,
                                                                browser.findColour (juce::AlertWindow::backgroundColourId));
        }

        juce::String text;
        juce::WildcardFileFilter filter;
        juce::FileBrowserComponent browser;
        std::unique_ptr<juce::FileChooserDialogBox> box;
    };

    static int flagsFor (const Request& request)
    {
        return juce::FileBrowserComponent::canSelectFiles
               | (request.save ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                               : juce::FileBrowserComponent::openMode);
    }

    void answer (const juce::File& chosen)
    {
        if (auto done = std::exchange (pending, nullptr))
            done (chosen);
    }

    void showDrawn (const Request& request, const juce::String& instructions)
    {
        drawn = std::make_unique<Drawn> (request, instructions);
        drawn->box->centreWithDefaultSize (nullptr);
        // A dialog of its window, as the desktop's is: kept above it.
        if (request.owner != nullptr)
            drawn->box->setOwnerWindow (request.owner, true);
        std::weak_ptr<bool> token = alive;
        drawn->box->enterModalState (true, juce::ModalCallbackFunction::create ([this, token] (int result) {
                                         if (token.expired() || drawn == nullptr)
                                             return;
                                         const auto chosen = result != 0 ? drawn->browser.getSelectedFile (0) : juce::File();
                                         // Gone once this returns: its box may still be on the modal stack here.
                                         juce::MessageManager::callAsync ([old = std::shared_ptr<Drawn> (std::move (drawn))] {});
                                         answer (chosen);
                                     }),
                                     false);
    }

    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    Done pending;   // the open dialog's answer, until it is given
    std::unique_ptr<juce::FileChooser> chooser;
    std::unique_ptr<Drawn> drawn;
};

} // namespace kestrune
