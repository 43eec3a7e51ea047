#include "MasterApplication.h"

#include "AppRules.h"
#include "InstanceHandover.h"
#include "MainWindow.h"
#include "MasterComponent.h"

namespace kestrune::master
{
MasterApplication::MasterApplication() = default;

MasterApplication::~MasterApplication()
{
    mainWindow.reset();
}

const juce::String MasterApplication::getApplicationName()    { return "Kestrune Master"; }
const juce::String MasterApplication::getApplicationVersion() { return "0.1.0"; }
bool MasterApplication::moreThanOneInstanceAllowed()          { return false; }

void MasterApplication::initialise (const juce::String& commandLine)
{
    mainWindow = std::make_unique<MainWindow>();
    openFileFromCommandLine (commandLine);
    startInstanceHandover();
}

void MasterApplication::shutdown()
{
    mainWindow.reset();
}

void MasterApplication::anotherInstanceStarted (const juce::String& commandLine)
{
    openFileFromCommandLine (commandLine);
}

void MasterApplication::systemRequestedQuit()
{
    quit();
}

void MasterApplication::openFileFromCommandLine (const juce::String& commandLine)
{
    const auto file = findFileInCommandLine (commandLine);
    if (file == juce::File())
        return;

    if (mainWindow != nullptr)
        if (auto* host = mainWindow->getMasterComponent())
            host->openFile (file);
}

juce::JUCEApplicationBase* createApplication()
{
    return new MasterApplication();
}
} // namespace kestrune::master
