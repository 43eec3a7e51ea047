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
};
} // namespace kestrune::master
