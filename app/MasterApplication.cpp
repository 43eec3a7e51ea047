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
   #if JUCE_WINDOWS
    openFileFromCommandLine (commandLine);
   #else
    // Here the arguments come as a list; the joined text that JUCE makes of
    // them loses a file name holding a double quote when it is split again.
    juce::ignoreUnused (commandLine);
    openFileFromArguments (getCommandLineParameterArray());
   #endif
    startInstanceHandover();
    startQuittingOnSignals();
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
    // A quit the system asks for (a signal, the desktop session ending) is
    // not asked about; the log keeps what it cost.
    if (mainWindow != nullptr)
        if (auto* host = mainWindow->getMasterComponent())
            host->noteQuitting ("quit requested by the system");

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

void MasterApplication::openFileFromArguments (const juce::StringArray& arguments)
{
    for (const auto& arg : arguments)
    {
        // Absolute only: a relative name meant the sender's working folder.
        if (! arg.startsWithChar ('/') || ! juce::File::isAbsolutePath (arg))
            continue;

        const juce::File file (arg);
        if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
            continue;

        if (mainWindow != nullptr)
            if (auto* host = mainWindow->getMasterComponent())
                host->openFile (file);
        return;
    }
}

juce::JUCEApplicationBase* createApplication()
{
    return new MasterApplication();
}
} // namespace kestrune::master
