#include "InstanceHandover.h"
#include "MasterApplication.h"
#include "shared/WebHelperChild.h"

#include <juce_gui_basics/juce_gui_basics.h>

// JUCE's own single-instance rule is switched off in our build: on Linux it
// locks one file for every user and hands the command line to nobody. The
// per-user handover below takes its place and runs before JUCE starts, so a
// second launch never builds a window.

namespace
{
kestrune::master::InstanceHandover* handover = nullptr;
}

namespace kestrune::master
{
void startInstanceHandover()
{
    if (handover != nullptr)
        handover->startListening ([] (const juce::String& commandLine)
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->anotherInstanceStarted (commandLine);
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
        instance->sendToPrimary (kestrune::master::InstanceHandover::joinArguments (argc, argv));
        return 0;
    }
    handover = instance.get();

    juce::JUCEApplicationBase::createInstance = &kestrune::master::createApplication;
    const int rc = juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
    handover = nullptr;
    return rc;
}
