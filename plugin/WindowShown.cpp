// Xlib's names (Status, None, Bool...) are macros: kept to this file.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "WindowShown.h"

namespace kestrune
{

bool windowCanBeSeen (juce::ComponentPeer& peer)
{
   #if JUCE_LINUX || JUCE_BSD
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();

    if (display == nullptr)
        return false;

    XWindowAttributes attributes {};
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xGetWindowAttributes (display, (::Window) peer.getNativeHandle(), &attributes) != 0
        && attributes.map_state == IsViewable;
   #else
    return peer.isShowing();
   #endif
}

} // namespace kestrune
