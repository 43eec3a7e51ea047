#pragma once

// The page host in a window of its own, as the program shows it, with the
// file dialogs it opens itself; shared by the dialog tests.

#include "HostTestSupport.h"

#include "MasterComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include "../TestLimit.h"

#include "../app/SystemDialog.h"
#include "../ScreenGrab.h"

namespace kestrune::test
{
inline juce::String compact (const juce::var& v)
{
    return juce::JSON::toString (v, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none));
}

// Waits until the dialog's window shows what its program drew there over
// what the screen had in `before`.
inline bool waitUntilDrawn (const kestrune::testing::DialogWindow& dialog, const ScreenPixels& before)
{
    return waitUntil ([&] { return changedSince (before, { dialog.x, dialog.y, dialog.width, dialog.height }); });
}

// The page host in a window, as the program shows it, with the system's
// dialogs; the page's calls made through the view's dispatch.
struct DialogHost
{
    DialogHost()
    {
        kestrune::master::MasterComponent::Options options;
        options.showBrowser = false;
        options.eventSink = [] (const juce::String&, const juce::var&) {};
        window = std::make_unique<juce::DocumentWindow> ("Kestrune Master", juce::Colours::black, 0);
        window->setUsingNativeTitleBar (true);
        host = new kestrune::master::MasterComponent (std::move (options));
        window->setContentOwned (host, false);
        window->centreWithSize (960, 640);
        window->setVisible (true);
    }

    // Starts a call; its answers collect in the list (a dialog answers when it closes).
    std::shared_ptr<juce::StringArray> start (const juce::String& name, const juce::Array<juce::var>& args = {})
    {
        auto answers = std::make_shared<juce::StringArray>();
        EXPECT_TRUE (host->invokeNative (name, args, [answers] (const juce::var& v) { answers->add (compact (v)); })) << name;
        return answers;
    }

    static juce::String answerOf (const std::shared_ptr<juce::StringArray>& answers)
    {
        waitUntil ([&] { return ! answers->isEmpty(); });
        EXPECT_LE (answers->size(), 1);
        return answers->isEmpty() ? juce::String ("<none>") : (*answers)[0];
    }

    juce::String state() { return host->getSession().toVar()["state"].toString(); }
    bool waitForState (const juce::String& wanted) { return waitUntil ([&] { return state() == wanted; }); }

    std::unique_ptr<juce::DocumentWindow> window;
    kestrune::master::MasterComponent* host = nullptr;
};

// A home folder with the settings of a user who types file names.
struct DialogHome : TempHome
{
    using TempHome::TempHome;

    bool set = [this] {
        const auto env = kestrune::testing::typingUserSettings (folder.getChildFile ("config"));
        for (const auto& key : env.getAllKeys())
            setenv (key.toRawUTF8(), env[key].toRawUTF8(), 1);
        return true;
    }();
};

} // namespace kestrune::test
