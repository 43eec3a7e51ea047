#pragma once

// What every test program that shows the page host in the real browser view
// needs: a window holding the host, and a main() that lets the view start its
// helper by running the test program again, as the desktop program does.

#include <juce_gui_extra/juce_gui_extra.h>
#include <gtest/gtest.h>

#include "MasterComponent.h"

#include "../ScreenGrab.h"
#include "../TestLimit.h"
#include "../WebViewTestMain.h"

#include <X11/Xlib.h>

namespace kestrune::test
{
class PageHostWindow final : public juce::DocumentWindow
{
public:
    PageHostWindow (const juce::String& title, kestrune::master::MasterComponent::Options options, int width, int height)
        : DocumentWindow (title, juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new kestrune::master::MasterComponent (std::move (options)), true);
        setResizable (true, false);
        centreWithSize (width, height);
        setVisible (true);
    }

    kestrune::master::MasterComponent& host() { return *static_cast<kestrune::master::MasterComponent*> (getContentComponent()); }
};

inline int runPageHostTests (int argc, char** argv)
{
    return runWebViewTests (argc, argv);
}
} // namespace kestrune::test
