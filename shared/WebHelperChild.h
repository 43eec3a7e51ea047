#pragma once

#include <cstring>

// A program that shows a juce::WebBrowserComponent runs itself again as the
// browser's helper process, with "--juce-gtkwebkitfork-child" as its first
// argument. JUCE routes that argument only inside START_JUCE_APPLICATION when
// juce_events is compiled next to juce_gui_extra, which our shared libraries
// do not do, so every such program's main() must start with:
//
//     if (kestrune::isWebHelperChild (argc, argv))
//         return kestrune::runWebHelperChild (argc, argv);
//
// Without it the helper starts the whole program again, which starts another
// helper, and so on.
//
// A program that is not a JUCEApplication (a test, a benchmark) must also set
// juce::JUCEApplicationBase::createInstance to some function before it shows a
// web view: JUCE otherwise takes it for a plug-in and looks for a separate
// helper program, and the view stays blank.

extern "C" int juce_gtkWebkitMain (int argc, const char* const* argv);

namespace kestrune
{
inline bool isWebHelperChild (int argc, const char* const* argv)
{
    return argc >= 2 && std::strcmp (argv[1], "--juce-gtkwebkitfork-child") == 0;
}

inline int runWebHelperChild (int argc, const char* const* argv)
{
    return juce_gtkWebkitMain (argc, argv);
}
} // namespace kestrune
