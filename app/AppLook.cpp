#include "AppLook.h"

namespace kestrune::master
{
namespace
{
// The page's colours.
const juce::Colour background { 0xff07070e };
const juce::Colour surface { 0xff0e0e19 };
const juce::Colour line { 0x13ffffff };
const juce::Colour text { 0xfff2f0ff };
const juce::Colour primaryText { 0xff08060f };

const juce::Identifier primaryFlag { "kdPrimary" };

void markPrimary (juce::TextButton& button)
{
    button.getProperties().set (primaryFlag, true);
    button.setColour (juce::TextButton::textColourOffId, primaryText);
    button.setColour (juce::TextButton::textColourOnId, primaryText);
}
} // namespace

AppLook::AppLook()
{
    setColour (juce::AlertWindow::backgroundColourId, surface);
    setColour (juce::AlertWindow::textColourId, text);
    setColour (juce::AlertWindow::outlineColourId, line);
    setColour (juce::TextButton::buttonColourId, background);
    setColour (juce::TextButton::textColourOffId, text);
    setColour (juce::TextButton::textColourOnId, text);
    setColour (juce::ResizableWindow::backgroundColourId, background);
}

juce::AlertWindow* AppLook::createAlertWindow (const juce::String& title, const juce::String& message,
                                               const juce::String& button1, const juce::String& button2,
                                               const juce::String& button3, juce::MessageBoxIconType iconType,
                                               int numButtons, juce::Component* associatedComponent)
{
    auto* alert = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType,
                                                     numButtons, associatedComponent);

    alert->setLookAndFeel (this);

    // The first button is what the question proposes, as the page's primary button.
    for (auto* child : alert->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == button1)
            markPrimary (*button);

    return alert;
}

void AppLook::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                            juce::TextLayout& layout)
{
    // A window of its own under the desktop's title bar: square, edge to edge.
    juce::ignoreUnused (alert);
    g.fillAll (surface);

    layout.draw (g, textArea.toFloat().withTrimmedTop (4.0f));
}

void AppLook::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                    bool highlighted, bool down)
{
    const auto box = button.getLocalBounds().toFloat().reduced (0.5f);
    const bool primary = button.getProperties().getWithDefault (primaryFlag, false);

    if (primary)
    {
        juce::ColourGradient fill (juce::Colour (0xff8b6cff), box.getX(), box.getY(),
                                   juce::Colour (0xff8dcaff), box.getRight(), box.getBottom(), false);
        fill.addColour (0.55, juce::Colour (0xff6a7dff));
        g.setGradientFill (fill);
        g.fillRoundedRectangle (box, 8.0f);
        if (highlighted || down)
        {
            g.setColour (juce::Colours::white.withAlpha (down ? 0.18f : 0.1f));
            g.fillRoundedRectangle (box, 8.0f);
        }
    }
    else
    {
        g.setColour (highlighted || down ? surface.brighter (down ? 0.3f : 0.15f) : background);
        g.fillRoundedRectangle (box, 8.0f);
        g.setColour (juce::Colours::white.withAlpha (0.12f));
        g.drawRoundedRectangle (box, 8.0f, 1.0f);
    }

    // The keyboard's place must show at a glance: Return and Space press it.
    if (button.hasKeyboardFocus (false))
    {
        g.setColour (primary ? primaryText.withAlpha (0.75f) : text.withAlpha (0.85f));
        g.drawRoundedRectangle (box.reduced (3.0f), 6.0f, 1.5f);
    }
}

int AppLook::getAlertBoxWindowFlags()
{
    // The desktop's own title bar: the question is titled where every other
    // window is, can be moved by it, and its close button answers "Stay".
    return juce::ComponentPeer::windowAppearsOnTaskbar | juce::ComponentPeer::windowHasDropShadow
           | juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowHasCloseButton;
}

juce::Font AppLook::getAlertWindowTitleFont()
{
    return juce::Font (juce::FontOptions (19.0f, juce::Font::bold));
}

juce::Font AppLook::getAlertWindowMessageFont()
{
    return juce::Font (juce::FontOptions (15.0f));
}

juce::Font AppLook::getTextButtonFont (juce::TextButton&, int)
{
    return juce::Font (juce::FontOptions (15.0f, juce::Font::bold));
}
//==============================================================================
AppQuestion::AppQuestion (AppLook& look, const juce::String& title, const juce::String& message,
                          const juce::StringArray& answers, juce::Component* associatedComponent)
    : AlertWindow (title, message, juce::MessageBoxIconType::NoIcon, associatedComponent)
{
    setLookAndFeel (&look);

    // Modal for the window it asks about, and kept above it: a click on that
    // window (its page takes clicks in another process) must not bury it.
    if (associatedComponent != nullptr)
        setOwnerWindow (associatedComponent, true);

    // No shortcut keys, not even Escape on the last button: Escape reaches
    // the question itself, which cancels with 0.
    for (int i = 0; i < answers.size(); ++i)
        addButton (answers[i], i == answers.size() - 1 ? 0 : i + 1);

    setEscapeKeyCancels (true);

    if (auto* first = buttonFor (answers[0]))
        markPrimary (*first);

    // Its window is made only now, at the size of all it holds. The alert
    // makes one as it is built, before its look, its buttons and their room
    // are known, and that window was asked for one size after another while
    // a window manager took the requests in its own time: a report of an
    // earlier size (its text alone) could come back after the last, and the
    // window was held to that size, without its buttons. A window made at
    // its one size is never told another.
    removeFromDesktop();
    addToDesktop();
}

juce::TextButton* AppQuestion::buttonFor (const juce::String& answer) const
{
    for (int i = 0; i < getNumButtons(); ++i)
        if (auto* button = dynamic_cast<juce::TextButton*> (getButton (i)); button != nullptr && button->getButtonText() == answer)
            return button;
    return nullptr;
}

bool AppQuestion::keyPressed (const juce::KeyPress& key)
{
    // A focused button takes Return itself; Space presses it too, as in the
    // desktop's own dialogs. Neither answers anything without a focused button.
    if (key.isKeyCode (juce::KeyPress::spaceKey) || key.isKeyCode (juce::KeyPress::returnKey))
    {
        for (int i = 0; i < getNumButtons(); ++i)
            if (auto* button = getButton (i); button != nullptr && button->hasKeyboardFocus (false))
            {
                button->triggerClick();
                return true;
            }
        return true;
    }

    return AlertWindow::keyPressed (key);
}
} // namespace kestrune::master
