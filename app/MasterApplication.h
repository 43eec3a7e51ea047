#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrune::master
{
class MainWindow;
class InstanceHandover;

class MasterApplication final : public juce::JUCEApplication
{
public:
    MasterApplication();
    ~MasterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    void openFileFromCommandLine (const juce::String& commandLine);

private:
    std::unique_ptr<MainWindow> mainWindow;
};

juce::JUCEApplicationBase* createApplication();
} // namespace kestrune::master
