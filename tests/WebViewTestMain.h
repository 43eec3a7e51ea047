#pragma once

// The main() of a test program that shows browser views in the real WebKitGTK
// view: the view starts its helper by running the test program again, which
// must then act as the helper and nothing else.

#include <juce_gui_extra/juce_gui_extra.h>
#include <gtest/gtest.h>

#include "shared/WebHelperChild.h"

#include <X11/Xlib.h>

namespace kestrune::test
{
inline int runWebViewTests (int argc, char** argv)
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
