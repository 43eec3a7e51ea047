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

    // The command-line rule over arguments as the system gave them, one name
    // each: the first that names an existing file by an absolute path opens.
    void openFileFromArguments (const juce::StringArray& arguments);

private:
    std::unique_ptr<MainWindow> mainWindow;
};

juce::JUCEApplicationBase* createApplication();

// Given by the program's entry point, started once the window is up: quit the
// normal way (window closed, closing log line, instance socket removed) on
// SIGTERM or SIGINT. No-op in a process that did not prepare for it.
void startQuittingOnSignals();
} // namespace kestrune::master
