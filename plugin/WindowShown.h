#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrune
{

/** Whether the X server shows the peer's window: it and every window around it
    (a host's own included) are mapped. A component's own flags cannot tell
    when a host hides its window around the plug-in's. */
bool windowCanBeSeen (juce::ComponentPeer& peer);

} // namespace kestrune
