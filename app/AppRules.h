#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

namespace kestrune::master
{
// The first token of a command line that names an existing file by an
// absolute path, or a default File when there is none.
juce::File findFileInCommandLine (const juce::String& commandLine);

struct WindowGeometry
{
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
};

// The main window's size and resize limits for the main display's user area
// (nullopt when no display is flagged as main).
WindowGeometry computeWindowGeometry (std::optional<juce::Rectangle<int>> mainUserArea);

struct CheckoutPlacement
{
    juce::Rectangle<int> bounds;     // the window's inside, on the screen
    int minWidth = 0, minHeight = 0;
};

// The checkout window's place: 560x780 centred on its owner (the main
// window), kept inside the user area of the owner's display with the main
// window's margins for the frame, and made smaller where the area is
// smaller, its minimum with it (nullopt area: no display known).
CheckoutPlacement computeCheckoutPlacement (std::optional<juce::Rectangle<int>> userArea,
                                            std::optional<juce::Rectangle<int>> owner);
} // namespace kestrune::master
