// The desktop program's open and save dialogs are the system's own: a window of
// the dialog program (zenity), not a component of ours. Driven with the
// keyboard as a person would: a typed name arrives whole, Cancel answers
// `cancelled`, saving over a file asks first, and a window closed with its
// dialog open leaves no dialog process behind. Needs a display and zenity; the
// dialogs are photographed under build/screens/dialogs.

#include "DialogHost.h"
#include "ServiceProcess.h"

#include "CheckoutWindow.h"
#include "FileReveal.h"
#include "shared/ExternalLauncher.h"
#include "../OpenerOnPath.h"
#include "../SessionBusTraces.h"
#include "../WebViewTestMain.h"
#include "../WindowManagerDisplay.h"

using kestrune::test::DialogHome;
using kestrune::test::DialogHost;
using kestrune::test::waitUntil;
using kestrune::test::compact;
using kestrune::test::grabScreen;
using kestrune::test::screenshot;
using kestrune::test::ScreenPixels;
using kestrune::test::waitUntilDrawn;
using namespace kestrune::testing;

namespace
{
// Waits for the one dialog process below this one to show a window titled
// `title`. Fails the test unless it is the dialog program's own window: none
// of this process's windows has that title.
DialogWindow waitForDialog (SystemDialogDriver& x, const juce::String& title)
{
    DialogWindow found;
    waitUntil ([&] { return (found = x.dialogWindowBelow (getpid(), title)).id != 0; });

    EXPECT_NE (found.id, 0u) << "no dialog program showed \"" << title << "\"";
    EXPECT_EQ (x.windowTitled (getpid(), title).id, 0u) << "a window of the program itself";
    return found;
}

// The dialog belongs to the window it was opened from: its program was told
// so (--modal, --attach=<window>), and its window is transient for that
// window (which the chooser sees to itself: zenity's file dialog takes
// --attach but does not use it).
void expectAttachedTo (SystemDialogDriver& x, const DialogWindow& dialog, const juce::Component& window)
{
    const auto owner = (Window) window.getWindowHandle();
    const auto args = commandLineOf (dialog.pid);
    EXPECT_TRUE (args.contains ("--modal") && args.contains ("--attach=" + juce::String ((juce::uint64) owner)))
        << args.joinIntoString (" ") << "\nnot attached to " << owner;
    EXPECT_TRUE (waitUntil ([&] { return x.transientFor (dialog.id) == owner; }))
        << "the dialog's window is transient for " << x.transientFor (dialog.id) << ", not " << owner;
}

bool waitForWindows (SystemDialogDriver& x, pid_t pid, size_t count)
{
    return waitUntil ([&] { return x.windowsOf (pid).size() == count; });
}

// Opens the dialog, types into it, and answers what the page received.
juce::String pickThroughTheDialog (DialogHost& h, SystemDialogDriver& x, const juce::String& typed, KeySym last,
                                   const juce::String& shot = {})
{
    const auto before = shot.isNotEmpty() ? grabScreen() : ScreenPixels {};
    const auto answers = h.start ("master_pickFile");
    const auto dialog = waitForDialog (x, "Choose your mix");
    if (dialog.id == 0)
        return "<no dialog>";
    expectAttachedTo (x, dialog, *h.window);
    if (shot.isNotEmpty())
    {
        EXPECT_TRUE (waitUntilDrawn (dialog, before));
        EXPECT_TRUE (screenshot (shot)) << "screenshot " << shot;
    }
    if (typed.isNotEmpty())
        x.type (dialog.id, typed);
    x.press (dialog.id, last);
    return DialogHost::answerOf (answers);
}

} // namespace

TEST (HostSystemDialogs, TheOpenDialogIsTheSystemsAndHandsOverTheTypedNameWhole)
{
    ASSERT_EQ (missingDialogProgram(), "");
    DialogHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    DialogHost h;
    SystemDialogDriver x;
    ASSERT_TRUE (x.ok());

    const auto folder = home.folder.getChildFile ("Mixes & Takes");
    folder.createDirectory();
    // What a picked file answers: its whole name and its size.
    auto pickedAnswer = [&] (const char* utf8Name) {
        const auto file = folder.getChildFile (juce::String::fromUTF8 (utf8Name));
        EXPECT_TRUE (kestrune::test::writeTestWav (file, 0.5));
        return "\"name\":" + juce::JSON::toString (file.getFileName()) + ",\"size\":" + juce::String (file.getSize()) + ",\"mime\":\"audio/wav\"}";
    };

    struct Case { const char* what; juce::String typed; KeySym last; juce::String answer; const char* shot; };
    const Case cases[] = {
        { "spaces and letters beyond ASCII", folder.getFullPathName() + juce::String::fromUTF8 ("/Grüße mix – take 2.wav"), XK_Return,
          pickedAnswer ("Grüße mix – take 2.wav"), "open-dialog" },
        { "quotes and another script", folder.getFullPathName() + juce::String::fromUTF8 ("/Ærø \"demo\" 'v2' 日本.wav"), XK_Return,
          pickedAnswer ("Ærø \"demo\" 'v2' 日本.wav"), "" },
        { "Cancel", {}, XK_Escape, "{\"cancelled\":true}", "" },
    };
    for (const auto& c : cases)
    {
        const auto answer = pickThroughTheDialog (h, x, c.typed, c.last, c.shot);
        EXPECT_TRUE (answer.endsWith (c.answer)) << c.what << ": " << answer;
        EXPECT_TRUE (waitUntil ([] { return dialogProcessesBelow (getpid()).empty(); })) << c.what << ": the dialog stayed";
    }
}

// A window manager takes a new window on in steps: it puts the window in a
// frame of its own, then marks the window as managed (WM_STATE). A dialog
// opened in between belonged to the frame, a window of the manager's, and so
// was kept above nothing of the program's. Here the frame is the test's own
// and the mark never comes.
TEST (HostSystemDialogs, ADialogOpenedWhileTheWindowIsBeingTakenOnBelongsToTheWindow)
{
    ASSERT_EQ (missingDialogProgram(), "");
    DialogHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    DialogHost h;
    SystemDialogDriver x;
    ASSERT_TRUE (x.ok());

    const std::unique_ptr<Display, decltype (&XCloseDisplay)> manager (XOpenDisplay (nullptr), &XCloseDisplay);
    ASSERT_NE (manager, nullptr);
    const auto window = (Window) h.window->getWindowHandle();
    const auto root = DefaultRootWindow (manager.get());
    const auto frame = XCreateSimpleWindow (manager.get(), root, 0, 0, 1000, 700, 0, 0, 0);
    XReparentWindow (manager.get(), window, frame, 0, 20);
    XMapWindow (manager.get(), frame);
    XSync (manager.get(), False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty (manager.get(), window, XInternAtom (manager.get(), "WM_STATE", False), 0, 1, False, AnyPropertyType,
                        &type, &format, &items, &after, &data);
    if (data != nullptr)
        XFree (data);
    ASSERT_EQ (type, (Atom) None) << "a window manager has taken the window on: this display has one";

    const auto answers = h.start ("master_pickFile");
    const auto dialog = waitForDialog (x, "Choose your mix");
    ASSERT_NE (dialog.id, 0u);
    expectAttachedTo (x, dialog, *h.window);
    x.press (dialog.id, XK_Escape);
    EXPECT_EQ (DialogHost::answerOf (answers), "{\"cancelled\":true}");

    // The window goes back to the root before the frame goes, which would take it along.
    XReparentWindow (manager.get(), window, root, 0, 0);
    XDestroyWindow (manager.get(), frame);
    XSync (manager.get(), False);
}

// The program's dialogs against the stand-in service, with a track to master.
struct ServedDialogs : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_EQ (missingDialogProgram(), "");
        ASSERT_TRUE (service.ok()) << service.error();
        ASSERT_TRUE (x.ok());
    }

    // A track picked in the system's dialog; its import id.
    juce::var pick (const juce::File& track)
    {
        track.getParentDirectory().createDirectory();
        EXPECT_TRUE (kestrune::test::writeTestWav (track, 3.0));
        const auto picked = juce::JSON::parse (pickThroughTheDialog (h, x, track.getFullPathName(), XK_Return));
        EXPECT_TRUE (picked["id"].toString().isNotEmpty()) << compact (picked);
        return picked["id"];
    }

    bool master (const juce::var& id)
    {
        h.start ("master_useImport", { id });
        if (! h.waitForState ("loaded"))
            return false;
        h.start ("master_start");
        return h.waitForState ("ready");
    }

    bool payWithAFreeCode()
    {
        h.start ("master_checkout", { "FREEMASTER" });
        return h.waitForState ("paid");
    }

    kestrune::test::ServiceProcess service;
    DialogHome home { service.baseUrl() };
    juce::ScopedJuceInitialiser_GUI gui;
    DialogHost h;
    SystemDialogDriver x;
};

TEST_F (ServedDialogs, SavingOverAFileAsksFirstAndCancelKeepsIt)
{
    // A track picked in the system's dialog, mastered and paid for with a free code.
    ASSERT_TRUE (master (pick (home.folder.getChildFile ("Night Drive.wav")))) << h.state();
    ASSERT_TRUE (payWithAFreeCode()) << h.state();

    // The dialog starts in Downloads with the suggested name while it is
    // free, else with the first free "(n)" name. A file of the name it shows
    // that appears while it is open is only replaced when the dialog's own
    // question says so.
    const auto downloads = home.folder.getChildFile ("Downloads");
    downloads.createDirectory();
    const auto first = downloads.getChildFile ("Night Drive (Kestrune Master).wav");
    const auto second = downloads.getChildFile ("Night Drive (Kestrune Master) (2).wav");

    for (const bool replace : { false, true })
    {
        SCOPED_TRACE (replace ? "Replace" : "Cancel");
        const auto existing = replace ? second : first;
        ASSERT_FALSE (existing.exists());
        // The first question is photographed once drawn over the drawn dialog.
        const auto beforeDialog = replace ? ScreenPixels {} : grabScreen();
        const auto answers = h.start ("master_download");
        const auto dialog = waitForDialog (x, "Save your master");
        ASSERT_NE (dialog.id, 0u);
        expectAttachedTo (x, dialog, *h.window);
        auto commandLine = kestrune::testing::readProcFile (dialog.pid, "cmdline");
        std::replace (commandLine.begin(), commandLine.end(), '\0', '\n');
        const auto arguments = juce::String (commandLine);
        EXPECT_TRUE (arguments.contains ("\n--filename=" + existing.getFullPathName() + "\n")) << arguments;
        ASSERT_TRUE (existing.replaceWithText ("keep me"));
        if (! replace)
            EXPECT_TRUE (waitUntilDrawn (dialog, beforeDialog));
        const auto beforeQuestion = replace ? ScreenPixels {} : grabScreen();
        x.press (dialog.id, XK_Return);

        // The question is a second window of the dialog program; nothing is answered yet.
        ASSERT_TRUE (waitForWindows (x, dialog.pid, 2)) << "saving over " << existing.getFileName() << " asked nothing";
        EXPECT_TRUE (answers->isEmpty()) << answers->joinIntoString (" ");
        const auto windows = x.windowsOf (dialog.pid);
        const auto question = windows[0].id == dialog.id ? windows[1] : windows[0];
        EXPECT_EQ (x.transientFor (question.id), dialog.id) << "the question does not belong to its dialog";
        if (! replace)
        {
            EXPECT_TRUE (waitUntilDrawn (question, beforeQuestion));
            EXPECT_TRUE (screenshot ("save-question"));
            // Not replacing goes back to the dialog, which Cancel then closes.
            x.press (question.id, XK_Escape);
            ASSERT_TRUE (waitForWindows (x, dialog.pid, 1));
            x.press (dialog.id, XK_Escape);
            EXPECT_EQ (DialogHost::answerOf (answers), "{\"cancelled\":true}");
            EXPECT_EQ (existing.loadFileAsString(), "keep me");
        }
        else
        {
            x.press (question.id, XK_Return);
            EXPECT_EQ (DialogHost::answerOf (answers), "{\"ok\":true}");
            ASSERT_TRUE (h.waitForState ("delivered")) << h.state();
            EXPECT_TRUE (existing.loadFileAsString().startsWith ("RIFF"));
            EXPECT_EQ (first.loadFileAsString(), "keep me");
        }
    }
}

// The dialogs keep the program's working folder where it was, and browser
// views shown after them still start: a newcomer's first master saved through
// both dialogs, then a second master paid in its checkout window. This program
// is started by a path relative to the checkout's root, as tools/run.sh starts
// Kestrune Master: once a dialog had moved the working folder, that path named
// nothing and every later checkout window stayed empty.
TEST_F (ServedDialogs, AfterBothDialogsTheWorkingFolderIsKeptAndTheCheckoutWindowPays)
{
    EXPECT_FALSE (juce::File::isAbsolutePath (kestrune::testing::readProcFile (getpid(), "cmdline").c_str()))
        << "not started by a relative path: this test then cannot see a lost program path";
    const auto workingFolder = juce::File::getCurrentWorkingDirectory().getFullPathName();

    const auto id = pick (home.folder.getChildFile ("Mixes").getChildFile ("First Song.wav"));
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory().getFullPathName(), workingFolder) << "after the open dialog";
    ASSERT_TRUE (master (id)) << h.state();
    ASSERT_TRUE (payWithAFreeCode()) << h.state();

    const auto answers = h.start ("master_download");
    const auto dialog = waitForDialog (x, "Save your master");
    ASSERT_NE (dialog.id, 0u);
    x.press (dialog.id, XK_Return);
    EXPECT_EQ (DialogHost::answerOf (answers), "{\"ok\":true}");
    ASSERT_TRUE (h.waitForState ("delivered")) << h.state();
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory().getFullPathName(), workingFolder) << "after the save dialog";

    // A second master, paid in the checkout window: its view starts, loads
    // the payment page, and the stand-in's page presses Pay once armed.
    ASSERT_TRUE (master (id)) << h.state();
    h.start ("master_checkout");
    ASSERT_TRUE (waitUntil ([&] { return h.host->getCheckoutWindow() != nullptr; })) << h.state();
    // The window shows its payment page, then that page again with Pay armed.
    auto& view = *h.host->getCheckoutWindow()->getBrowser();
    // Each look waits for its own answer: a busy page answers late, and an
    // answer that comes after its look was given up is lost.
    EXPECT_TRUE (waitUntil ([&] {
        auto shown = std::make_shared<std::optional<bool>>();
        view.evaluateJavascript ("document.readyState === 'complete' && !!document.querySelector('form')",
                                 [shown] (juce::WebBrowserComponent::EvaluationResult r) {
                                     *shown = r.getResult() != nullptr && static_cast<bool> (*r.getResult());
                                 });
        return waitUntil ([shown] { return shown->has_value(); }) && **shown;
    })) << "the checkout window never showed its page\n" << home.logText();
    ASSERT_TRUE (service.armPay (h.host->getSession().payment.checkoutSessionId.toStdString()));
    h.host->getCheckoutWindow()->getBrowser()->goToURL (h.host->getSession().payment.checkoutUrl);
    EXPECT_TRUE (h.waitForState ("paid")) << h.state() << "\n" << home.logText();
    EXPECT_FALSE (home.logText().contains ("checkout window lost its browser process")) << home.logText();
}

// A dialog program that fails chose nothing, but nobody cancelled: here one
// that does not know an option it is given (as zenity says, ending with
// status 255). The program's own drawn file browser then shows at once,
// saying that the desktop's dialog could not be shown and why, and takes the
// choice; the log says what happened. A dialog program's Cancel (status 1,
// nothing written) stays a cancel, and shows nothing more. With no session
// bus the dialog program is told there is none, and a failure is still said
// to be the dialog program's own, not that of whatever started it.
TEST_F (ServedDialogs, ADialogProgramThatFailsIsNoCancelTheDrawnBrowserTakesTheChoice)
{
    ASSERT_TRUE (master (pick (home.folder.getChildFile ("Night Drive.wav")))) << h.state();
    ASSERT_TRUE (payWithAFreeCode()) << h.state();
    const auto downloads = home.folder.getChildFile ("Downloads");
    downloads.createDirectory();
    const auto saved = downloads.getChildFile ("Night Drive (Kestrune Master).wav");

    kestrune::test::OpenerOnPath dialogProgram (kestrune::test::OpenerOnPath::Place::first, "zenity");
    const juce::String unknownOption = "This option is not available. Please see --help for all possible usages.";
    // Each stand-in writes down the session bus it was given.
    const auto busSeen = "printf '%s' \"${DBUS_SESSION_BUS_ADDRESS-none}\" > '" + dialogProgram.record.getFullPathName() + "'; ";
    const auto failing = busSeen + "echo '" + unknownOption + "' >&2; exit 255";
    const auto cancelling = busSeen + "exit 1";
    const juce::String ownBus = std::getenv ("DBUS_SESSION_BUS_ADDRESS") != nullptr ? std::getenv ("DBUS_SESSION_BUS_ADDRESS") : "";
    ASSERT_TRUE (ownBus.isNotEmpty()) << "the run has no session bus of its own: the rows with one cannot be told from those without";
    const auto quoted = [] (const juce::String& s) { return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c")) + s + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9d")); };

    struct Case
    {
        const char* what;
        bool noBus;   // the program has no session bus (none named, none in its runtime folder)
        const char* native;
        juce::String script;
        juce::String drawnText;   // empty: no drawn browser
        const char* button;
        const char* answer;
    };
    const auto openFailed = "The desktop's file dialog could not be shown (zenity said: " + quoted (unknownOption) + "). Choose your mix here instead.";
    const auto saveFailed = "The desktop's save dialog could not be shown (zenity said: " + quoted (unknownOption) + "). Choose where to save your master here instead.";
    // Each drawn browser is seen drawn by the change it makes on the screen:
    // no two in a row are the same.
    const Case cases[] = {
        { "Cancel in the open dialog", false, "master_pickFile", cancelling, {}, nullptr, "{\"cancelled\":true}" },
        { "Cancel in the save dialog", false, "master_download", cancelling, {}, nullptr, "{\"cancelled\":true}" },
        { "a failed open dialog, then Cancel", false, "master_pickFile", failing, openFailed, "Cancel", "{\"cancelled\":true}" },
        { "no session bus: Cancel in the open dialog", true, "master_pickFile", cancelling, {}, nullptr, "{\"cancelled\":true}" },
        { "no session bus: a failed save dialog, then Cancel", true, "master_download", failing, saveFailed, "Cancel", "{\"cancelled\":true}" },
        { "no session bus: a failed open dialog, then Cancel", true, "master_pickFile", failing, openFailed, "Cancel", "{\"cancelled\":true}" },
        { "a failed save dialog, then Save", false, "master_download", failing, saveFailed, "Save", "{\"ok\":true}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (dialogProgram.write (c.script));
        dialogProgram.record.deleteFile();
        if (c.noBus)
            ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");   // the home's runtime folder holds none either
        const auto logBefore = home.logText().length();
        const auto before = grabScreen();
        const auto answers = h.start (c.native);
        const auto& dialog = h.host->getFileDialog();
        // The dialog program is started at once: once it has written down its
        // bus, this program's own can be put back.
        const auto seenBus = [&] { return dialogProgram.record.loadFileAsString(); };
        EXPECT_TRUE (waitUntil ([&] { return seenBus().isNotEmpty(); })) << "the dialog program never ran";
        ::setenv ("DBUS_SESSION_BUS_ADDRESS", ownBus.toRawUTF8(), 1);
        EXPECT_EQ (seenBus(), c.noBus ? "disabled:" : ownBus);
        if (c.drawnText.isEmpty())
        {
            EXPECT_EQ (DialogHost::answerOf (answers), c.answer);
            EXPECT_EQ (dialog.getDrawnBox(), nullptr);
            EXPECT_FALSE (home.logText().substring (logBefore).contains ("dialog failed")) << home.logText().substring (logBefore);
            continue;
        }

        ASSERT_TRUE (waitUntil ([&] { return dialog.getDrawnBox() != nullptr && dialog.getDrawnBox()->isShowing(); }))
            << "no drawn browser; answered " << answers->joinIntoString (" ");
        EXPECT_TRUE (answers->isEmpty()) << answers->joinIntoString (" ");
        EXPECT_EQ (dialog.getDrawnText(), c.drawnText);
        const auto kind = juce::String (c.native) == "master_download" ? "save dialog" : "file dialog";
        EXPECT_TRUE (home.logText().substring (logBefore).contains (juce::String (kind) + ": the desktop's dialog failed: zenity ended with status 255 (\""
                                                                    + unknownOption + "\"); showing the drawn file browser instead"))
            << home.logText().substring (logBefore);
        // The drawn browser is a window of this very program, photographed once drawn.
        DialogWindow window;
        EXPECT_TRUE (waitUntil ([&] {
            return (window = x.windowTitled (getpid(), juce::String (c.native) == "master_download" ? "Save your master" : "Choose your mix")).id != 0;
        }));
        EXPECT_TRUE (waitUntilDrawn (window, before));
        EXPECT_TRUE (screenshot (juce::String ("drawn-after-failed-") + (juce::String (c.native) == "master_download" ? "save" : "open")));

        juce::TextButton* press = nullptr;
        std::function<void (juce::Component&)> find = [&] (juce::Component& parent) {
            for (auto* child : parent.getChildren())
            {
                if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == c.button)
                    press = b;
                find (*child);
            }
        };
        find (*dialog.getDrawnBox());
        ASSERT_NE (press, nullptr) << "no " << c.button;
        press->triggerClick();
        EXPECT_EQ (DialogHost::answerOf (answers), c.answer);
        EXPECT_TRUE (waitUntil ([&] { return dialog.getDrawnBox() == nullptr; }));
    }
    ASSERT_TRUE (h.waitForState ("delivered")) << h.state();
    EXPECT_TRUE (saved.loadFileAsString().startsWith ("RIFF"));
}

TEST (HostSystemDialogs, ClosingTheWindowWithADialogOpenLeavesNoDialogProcess)
{
    ASSERT_EQ (missingDialogProgram(), "");
    DialogHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    auto h = std::make_unique<DialogHost>();
    SystemDialogDriver x;
    ASSERT_TRUE (x.ok());

    const auto answers = h->start ("master_pickFile");
    const auto dialog = waitForDialog (x, "Choose your mix");
    ASSERT_NE (dialog.id, 0u);

    h.reset();   // as the program's close does
    EXPECT_FALSE (isStillChildOf (dialog.pid, getpid())) << "the dialog process " << dialog.pid << " was left behind";
    EXPECT_TRUE (answers->isEmpty()) << "a closed window's dialog answered: " << answers->joinIntoString (" ");
}


//==============================================================================
using kestrune::test::haveNoSessionBus;

// The first file dialog of a program started with no session bus used to
// autolaunch one for the display through dbus-launch: a bus, the
// accessibility bus launcher with its own bus and registry, and the settings
// service, with a socket in /tmp and AT_SPI_BUS on the display, all of it
// outliving the program. Now the dialog opens, answers, and leaves nothing:
// no process once the program has ended, no socket, no name on the display.
// The display is the test's own, so nothing of another program's is on it.
TEST (HostSystemDialogs, WithNoSessionBusADialogOpensAndLeavesNothingBehind)
{
    ASSERT_EQ (missingDialogProgram(), "");
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-launch", "dbus-x11"), "");
    haveNoSessionBus();
    kestrune::test::WindowManagerDisplay display;   // before JUCE opens the display
    ASSERT_EQ (display.error(), "");
    const kestrune::test::SessionBusTraces traces (display.x());
    DialogHome home;
    const StartedFromHere started;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        auto h = std::make_unique<DialogHost>();
        SystemDialogDriver x;
        ASSERT_TRUE (x.ok());

        const auto answer = pickThroughTheDialog (*h, x, {}, XK_Escape, "open-dialog-no-session-bus");
        EXPECT_EQ (answer, "{\"cancelled\":true}");
        EXPECT_TRUE (waitUntil ([] { return dialogProcessesBelow (getpid()).empty(); })) << "the dialog stayed";
        h.reset();   // as the program's close does: its view and that view's own bus end
    }
    EXPECT_EQ (started.left(), "");
    EXPECT_EQ (traces.leftSince ({ home.folder }), "");
}

// "Show in folder" asks the desktop's file manager over the session bus
// (gdbus). With no bus, gdbus used to autolaunch one for the display, which
// outlived the program. Now nothing is started for it: the folder opens
// through the opener, as where no file manager answers.
TEST (HostSystemDialogs, WithNoSessionBusShowInFolderOpensTheFolderAndStartsNoBus)
{
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-launch", "dbus-x11"), "");
    ASSERT_EQ (kestrune::test::missingProgram ("gdbus", "libglib2.0-bin"), "");
    haveNoSessionBus();
    kestrune::test::WindowManagerDisplay display;
    ASSERT_EQ (display.error(), "");
    const kestrune::test::SessionBusTraces traces (display.x());
    kestrune::test::TempHome home;
    const StartedFromHere started;
    kestrune::test::OpenerOnPath opener;
    ASSERT_TRUE (opener.recordAddresses());
    const auto saved = home.folder.getChildFile ("Downloads").getChildFile ("Night Drive (Kestrune Master).wav");
    ASSERT_TRUE (saved.getParentDirectory().createDirectory());
    ASSERT_TRUE (saved.replaceWithText ("RIFF"));

    kestrune::master::showFileInFileManager (saved);
    const auto opened = "reveal opened folder: " + saved.getParentDirectory().getFullPathName();
    EXPECT_TRUE (waitUntil ([&] { return home.logText().contains (opened) && ! opener.running(); })) << home.logText();
    EXPECT_EQ (opener.opened().joinIntoString ("\n"), kestrune::fileAddressFor (saved.getParentDirectory()));
    EXPECT_EQ (started.left(), "");
    EXPECT_EQ (traces.leftSince ({ home.folder }), "");
}


int main (int argc, char** argv)
{
    // The checkout window's view runs this program again as its helper.
    return kestrune::test::runWebViewTests (argc, argv);
}
