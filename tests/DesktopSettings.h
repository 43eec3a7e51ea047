#pragma once

// A desktop's settings as a settings daemon publishes them to every program
// on its display (XSETTINGS), served by xsettingsd on the display in
// DISPLAY: GNOME's at 200 % are Gdk/WindowScalingFactor 2 and Xft/DPI 196608
// (192 dpi, in 1024ths), with Gdk/UnscaledDPI 98304 beside them. Made after
// the display and before the program under test connects to it; ends only
// the daemon it started.

#include "RequiredProgram.h"
#include "TestFolder.h"
#include "TestLimit.h"

#include <juce_core/juce_core.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune::test
{
class DesktopSettings
{
public:
    /** One setting a line, as xsettingsd reads them: `Gdk/WindowScalingFactor 2`. */
    explicit DesktopSettings (const juce::StringArray& settings)
    {
        if ((missing = missingProgram ("xsettingsd", "xsettingsd")).isNotEmpty())
            return;
        const auto* name = std::getenv ("DISPLAY");
        display = name != nullptr ? XOpenDisplay (name) : nullptr;
        if (display == nullptr)
            return;

        config.getParentDirectory().createDirectory();
        config.replaceWithText (settings.joinIntoString ("\n") + "\n");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        const auto path = config.getFullPathName().toStdString();
        const char* args[] = { "xsettingsd", "-c", path.c_str(), nullptr };
        if (posix_spawnp (&daemon, "xsettingsd", &actions, nullptr, const_cast<char**> (args), environ) != 0)
            daemon = 0;
        posix_spawn_file_actions_destroy (&actions);

        // Serving once it owns the screen's settings selection: a program
        // that connects before then finds no settings at all.
        const auto selection = XInternAtom (display, ("_XSETTINGS_S" + std::to_string (DefaultScreen (display))).c_str(), False);
        const auto until = waitDeadline();
        while (daemon != 0 && ! (serving = XGetSelectionOwner (display, selection) != None) && TestClock::now() < until)
            juce::Thread::sleep (20);
    }

    ~DesktopSettings()
    {
        if (daemon > 0)
        {
            ::kill (daemon, SIGTERM);
            ::waitpid (daemon, nullptr, 0);
        }
        if (display != nullptr)
            XCloseDisplay (display);
        removeTestFolder (folder);
    }

    /** Empty when the settings are served; else why not. */
    juce::String error() const
    {
        if (missing.isNotEmpty())
            return missing;
        return serving ? juce::String() : juce::String ("xsettingsd did not take the display's settings");
    }

    /** GNOME's at 200 %, with or without the resolution it keeps for unscaled text. */
    static juce::StringArray gnomeAtScale2 (bool withUnscaledDpi)
    {
        juce::StringArray s { "Gdk/WindowScalingFactor 2", "Xft/DPI 196608" };
        if (withUnscaledDpi)
            s.add ("Gdk/UnscaledDPI 98304");
        return s;
    }

private:
    const juce::File folder = juce::File::createTempFile ("kestrune-xsettings");
    const juce::File config = folder.getChildFile ("xsettingsd.conf");
    juce::String missing;
    Display* display = nullptr;
    pid_t daemon = 0;
    bool serving = false;
};
} // namespace kestrune::test
