#pragma once

// What every test program that shows the page host in the real browser view
// needs: a window holding the host, and a main() that lets the view start its
// helper by running the test program again, as the desktop program does.

#include <juce_gui_extra/juce_gui_extra.h>
#include <gtest/gtest.h>

#include "MasterComponent.h"
#include "shared/WebHelperChild.h"

#include <X11/Xlib.h>

#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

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


// The pixels the X server shows in an area of the screen (0xRRGGBB, row by
// row), as a screenshot would have them: the embedded browser's window included.
struct ScreenPixels
{
    juce::Rectangle<int> area;
    std::vector<std::uint32_t> rgb;

    std::uint32_t at (int x, int y) const { return rgb[(size_t) (y - area.getY()) * (size_t) area.getWidth() + (size_t) (x - area.getX())]; }
};

inline ScreenPixels grabScreen (juce::Rectangle<int> area)
{
    ScreenPixels out;
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return out;
    const auto screen = DefaultScreen (display);
    area = area.getIntersection ({ 0, 0, DisplayWidth (display, screen), DisplayHeight (display, screen) });
    if (! area.isEmpty())
    {
        if (XImage* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                                       (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap))
        {
            out.area = area;
            out.rgb.reserve ((size_t) area.getWidth() * (size_t) area.getHeight());
            for (int y = 0; y < area.getHeight(); ++y)
                for (int x = 0; x < area.getWidth(); ++x)
                    out.rgb.push_back ((std::uint32_t) XGetPixel (image, x, y) & 0xffffffu);
            XDestroyImage (image);
        }
    }
    XCloseDisplay (display);
    return out;
}

inline int runPageHostTests (int argc, char** argv)
{
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);

    ::testing::InitGoogleTest (&argc, argv);
    // Counts as a stand-alone program, so the browser view starts its helper by
    // running this program again (handled above).
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    return RUN_ALL_TESTS();
}
} // namespace kestrune::test
