// Where no dialog program is on the PATH (no zenity, no kdialog), the desktop
// program's open dialog is JUCE's own drawn file browser, a window of the
// program itself, and it answers as the system's would. Needs a display; runs
// in a process of its own, since JUCE looks for the dialog programs once.

#include "DialogHost.h"

using kestrune::test::DialogHome;
using kestrune::test::DialogHost;
using kestrune::test::waitUntil;
using namespace kestrune::testing;

namespace
{
template <typename Type>
Type* findChildOf (juce::Component& parent, const std::function<bool (Type&)>& wanted = [] (Type&) { return true; })
{
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<Type*> (child); typed != nullptr && wanted (*typed))
            return typed;
        if (auto* inner = findChildOf<Type> (*child, wanted))
            return inner;
    }
    return nullptr;
}
} // namespace

TEST (HostDrawnDialog, WithoutADialogProgramTheDrawnDialogStays)
{
    DialogHome home;
    const auto emptyBin = home.folder.getChildFile ("bin");
    emptyBin.createDirectory();
    setenv ("PATH", emptyBin.getFullPathName().toRawUTF8(), 1);   // no zenity, no kdialog
    juce::ScopedJuceInitialiser_GUI gui;
    DialogHost h;
    SystemDialogDriver x;
    ASSERT_TRUE (x.ok());

    const auto song = home.folder.getChildFile (juce::String::fromUTF8 ("Grüße mix – take 2.wav"));
    ASSERT_TRUE (kestrune::test::writeTestWav (song, 0.5));

    for (const juce::String button : { "Open", "Cancel" })
    {
        SCOPED_TRACE (button);
        const auto answers = h.start ("master_pickFile");
        juce::FileChooserDialogBox* box = nullptr;
        waitUntil ([&] {
            for (int i = 0; i < juce::Desktop::getInstance().getNumComponents() && box == nullptr; ++i)
                box = dynamic_cast<juce::FileChooserDialogBox*> (juce::Desktop::getInstance().getComponent (i));
            return box != nullptr && box->isShowing();
        });
        ASSERT_NE (box, nullptr) << "no drawn dialog";
        EXPECT_EQ (box->getName(), "Choose your mix");
        EXPECT_TRUE (dialogProcessesBelow (getpid()).empty());
        // The drawn dialog is a window of this very program.
        EXPECT_TRUE (waitUntil ([&] { return x.windowTitled (getpid(), "Choose your mix").id != 0; }));

        if (auto* browser = findChildOf<juce::FileBrowserComponent> (*box); browser != nullptr && button == "Open")
        {
            browser->setRoot (song.getParentDirectory());
            browser->setFileName (song.getFileName());
        }
        auto* press = findChildOf<juce::TextButton> (*box, [&] (juce::TextButton& b) { return b.getButtonText() == button; });
        ASSERT_NE (press, nullptr);
        press->triggerClick();

        const auto answer = DialogHost::answerOf (answers);
        if (button == "Open")
            EXPECT_TRUE (answer.contains ("\"name\":" + juce::JSON::toString (song.getFileName()))) << answer;
        else
            EXPECT_EQ (answer, "{\"cancelled\":true}");
    }
}


int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    return RUN_ALL_TESTS();
}
