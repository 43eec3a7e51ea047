#include "AppRules.h"

namespace kestrune::master
{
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
} // namespace kestrune::master
