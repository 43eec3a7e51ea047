/*
 * Pure helpers for starting the app and placing its windows: one picks a file path out of a
 * command line, and two turn a display's user area into window sizes and limits. None of them
 * reads the desktop, so callers pass in what they found there.
 */
#include "AppRules.h"

namespace kestrune::master
{
// Both this and File::isAbsolutePath must agree, so a token such as "C:x" is kept on Linux only if
// JUCE also calls it absolute there.
static bool looksAbsolute (const juce::String& token)
{
    // A backslash or a drive colon as on Windows, and "/" as on Linux.
    return token.startsWithChar ('\\')
        || token.startsWithChar ('/')
        || (token.isNotEmpty() && token.length() > 1 && token[1] == ':');
}

juce::File findFileInCommandLine (const juce::String& commandLine)
{
    juce::StringArray tokens;
    // The quote character keeps a quoted path with spaces as one token; unquoted() then strips
    // those quotes.
    tokens.addTokens (commandLine, " \n\r\t", "\"");

    for (auto token : tokens)
    {
        token = token.unquoted();
        if (! looksAbsolute (token) || ! juce::File::isAbsolutePath (token))
            continue;

        const juce::File file (token);
        if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
            continue;

        return file;
    }
    return {};
}

// Example: a 1920x1040 area gives 1440x900 with minimum 1240x760, while a 1280x720 area gives
// 1240x668 and a minimum equal to that size, since a minimum never exceeds the size.
WindowGeometry computeWindowGeometry (std::optional<juce::Rectangle<int>> mainUserArea)
{
    const auto area = mainUserArea.value_or (juce::Rectangle<int> (0, 0, 1440, 928));

    WindowGeometry g;
    g.width = juce::jmin (area.getWidth() - 40, 1440);
    g.height = juce::jmin (area.getHeight() - 52, 900);
    g.minWidth = juce::jmin (g.width, 1240);
    g.minHeight = juce::jmin (g.height, 760);
    return g;
}

CheckoutPlacement computeCheckoutPlacement (std::optional<juce::Rectangle<int>> userArea,
                                            std::optional<juce::Rectangle<int>> owner)
{
    // The main window's margins: room for the frame the window manager puts
    // around the inside, so that the whole window stays in the work area.
    constexpr int sideMargin = 20, endMargin = 26;

    CheckoutPlacement p;
    const auto width = userArea ? juce::jmin (560, userArea->getWidth() - 2 * sideMargin) : 560;
    const auto height = userArea ? juce::jmin (780, userArea->getHeight() - 2 * endMargin) : 780;
    // With neither rectangle, the centre (300, 416) puts the 560x780 window at (20, 26), inside
    // the margins.
    const auto centre = owner ? owner->getCentre()
                              : userArea ? userArea->getCentre() : juce::Point<int> (sideMargin + 280, endMargin + 390);
    p.bounds = juce::Rectangle<int> (width, height).withCentre (centre);
    // The size already fits the reduced area, so this only moves the window back inside it.
    if (userArea)
        p.bounds = p.bounds.constrainedWithin (userArea->reduced (sideMargin, endMargin));
    // Example: a 728 px high area gives height 676 and minimum height 560.
    p.minWidth = juce::jmin (480, p.bounds.getWidth());
    p.minHeight = juce::jmin (560, p.bounds.getHeight());
    return p;
}
} // namespace kestrune::master
