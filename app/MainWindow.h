#pragma once

#include "MasterComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrune::master
{

class MainWindow final : public juce::DocumentWindow
{
public:
    /** `quit` ends the program when the user chose to quit (the
        application's quit when not given). */
    explicit MainWindow (MasterComponent::Options options = {}, std::function<void()> quit = {});
    ~MainWindow() override;

    void closeButtonPressed() override;

    MasterComponent* getMasterComponent() const noexcept { return content; }

private:
    MasterComponent* content = nullptr;
    std::function<void()> quit;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace kestrune::master
