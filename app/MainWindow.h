#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrune::master
{
class MasterComponent;

class MainWindow final : public juce::DocumentWindow
{
public:
    MainWindow();
    ~MainWindow() override;

    void closeButtonPressed() override;

    MasterComponent* getMasterComponent() const noexcept { return content; }

private:
    MasterComponent* content = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace kestrune::master
