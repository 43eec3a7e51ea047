#include "InstanceHandover.h"
#include "MasterApplication.h"
#include "shared/WebHelperChild.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <csignal>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

// JUCE's own single-instance rule is switched off in our build: on Linux it
// locks one file for every user and hands the command line to nobody. The
// per-user handover below takes its place and runs before JUCE starts, so a
// second launch never builds a window.

namespace
{
kestrune::master::InstanceHandover* handover = nullptr;

// SIGTERM and SIGINT (a logout, `kill`, Ctrl-C) end the program through its
// normal quit. The handler only writes a byte to this pipe; the message loop
// watches the other end. The handler is installed before JUCE starts, so a
// signal that comes during start-up waits in the pipe instead of killing the
// program halfway.
int quitPipe[2] = { -1, -1 };

extern "C" void onQuitSignal (int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write (quitPipe[1], &byte, 1);
    errno = savedErrno;
}

void installQuitHandlers()
{
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
}

void catchQuitSignals()
{
    if (::pipe2 (quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        quitPipe[0] = quitPipe[1] = -1;
        return;
    }

    installQuitHandlers();
}
} // namespace

namespace kestrune::master
{
void startInstanceHandover()
{
    if (handover != nullptr)
        handover->startListening ([] (const juce::StringArray& arguments)
        {
            juce::MessageManager::callAsync ([arguments]
            {
                if (auto* app = dynamic_cast<MasterApplication*> (juce::JUCEApplicationBase::getInstance()))
                    app->openFileFromArguments (arguments);
            });
        });
}

void startQuittingOnSignals()
{
    if (quitPipe[0] < 0)
        return;

    // JUCE puts its own SIGINT handler in place while it starts; that one only
    // sets a flag the message loop looks at when something else wakes it.
    installQuitHandlers();

    juce::LinuxEventLoop::registerFdCallback (quitPipe[0], [] (int fd)
    {
        char bytes[16];
        while (::read (fd, bytes, sizeof (bytes)) > 0) {}

        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });
}
} // namespace kestrune::master

int main (int argc, char* argv[])
{
    if (kestrune::isWebHelperChild (argc, argv))
        return kestrune::runWebHelperChild (argc, argv);

    auto instance = std::make_unique<kestrune::master::InstanceHandover> ("Kestrune Master");
    if (! instance->becomePrimary())
    {
        if (instance->sendToPrimary (kestrune::master::InstanceHandover::argumentsOf (argc, argv)))
            return 0;

        std::cerr << "Kestrune Master is already running but did not take this launch's files." << std::endl;
        return 1;
    }
    handover = instance.get();

    catchQuitSignals();

    juce::JUCEApplicationBase::createInstance = &kestrune::master::createApplication;
    const int rc = juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
    handover = nullptr;
    return rc;
}
