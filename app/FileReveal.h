#pragma once

#include <juce_core/juce_core.h>

namespace kestrune::master
{
/** Shows a file selected in the file manager when the desktop offers that
    (the freedesktop FileManager1 service), else opens the folder that holds
    it. Returns at once; the work runs on a thread of its own. */
void showFileInFileManager (const juce::File& file);
} // namespace kestrune::master
