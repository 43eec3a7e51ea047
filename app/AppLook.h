#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrune::master
{
/** The program's own look for what JUCE draws itself (its questions): the
    page's dark surface, light text, and its violet-to-blue primary button. */
class AppLook final : public juce::LookAndFeel_V4
{
public:
    AppLook();

    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    void drawAlertBox (juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                       juce::TextLayout&) override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& background,
                               bool highlighted, bool down) override;

    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    int getAlertWindowButtonHeight() override { return 40; }
    int getAlertBoxWindowFlags() override;
};

/** A question the program asks in its own look, with answers that only a
    deliberate choice gives. Its buttons have no shortcut keys: JUCE's own
    alerts answer to the first letter of a button's name, so a stray key
    could quit. Escape gives the last answer, which must be the one that
    changes nothing. Return and Space press the button that has the keyboard
    focus, which starts on the first answer: that one must never destroy
    anything. Answers, in order, give 1, 2, … to the modal callback; the last
    gives 0, as a close of the question's window does. The question's window
    belongs to the window of `associatedComponent`: a dialog modal for it,
    kept above it by a window manager, with its title in its title bar. */
class AppQuestion final : public juce::AlertWindow
{
public:
    AppQuestion (AppLook& look, const juce::String& title, const juce::String& message,
                 const juce::StringArray& answers, juce::Component* associatedComponent);

    /** The button that gives `answer`, or nullptr. */
    juce::TextButton* buttonFor (const juce::String& answer) const;

    bool keyPressed (const juce::KeyPress& key) override;
};
} // namespace kestrune::master
