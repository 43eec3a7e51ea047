#pragma once

// A folder of the test's own on the PATH, holding a stand-in `xdg-open` (or
// another program named) that the test writes: first on the PATH, so that the
// program starts the stand-in rather than the desktop's own, or the whole
// PATH, so that no opener is found at all. The PATH and the folder are put back when it goes, even when
// an assertion ends the test early.

#include "app/ProcessTree.h"

#include "TestFolder.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <unistd.h>

namespace kestrune::test
{
struct OpenerOnPath
{
    enum class Place { first, alone };

    explicit OpenerOnPath (Place place = Place::first, const juce::String& name = "xdg-open")
        : opener (folder.getChildFile (name))
    {
        folder.createDirectory();
        const auto dir = folder.getFullPathName();
        ::setenv ("PATH", (place == Place::alone ? dir : dir + ":" + oldPath).toRawUTF8(), 1);
    }

    ~OpenerOnPath()
    {
        ::setenv ("PATH", oldPath.toRawUTF8(), 1);
        removeTestFolder (folder);
    }

    bool write (const juce::String& script) const
    {
        return opener.replaceWithText ("#!/bin/sh\n" + script + "\n", false, false, "\n") && opener.setExecutePermission (true);
    }

    // A stand-in that writes down each address it is asked to open, a line each.
    bool recordAddresses() const
    {
        return write ("printf '%s\\n' \"$@\" >> '" + record.getFullPathName() + "'");
    }

    // The addresses written down so far: whole lines only.
    juce::StringArray opened() const
    {
        const auto text = record.loadFileAsString();
        auto lines = juce::StringArray::fromLines (text.substring (0, text.lastIndexOf ("\n") + 1));
        lines.removeEmptyStrings();
        return lines;
    }

    // True while a stand-in that this process started is still running; once
    // none is, everything they were asked to open is written down. A process
    // just started may still be inside its exec: the program that started it
    // goes on from there, while its command line reads empty until the new
    // program's arguments are in place. Such a process may be a stand-in, so
    // it counts as one until its command line names what it is (an ended one,
    // a zombie, reads empty too and is not running).
    bool running() const
    {
        for (const auto& [pid, info] : kestrune::testing::descendantsOf (getpid()))
            if (juce::String (info.cmdline).contains (opener.getFullPathName())
                || (info.cmdline.empty() && info.state != 'Z' && info.state != 'X'))
                return true;
        return false;
    }

    juce::TemporaryFile holder;
    const juce::File folder = holder.getFile();
    const juce::File opener;
    const juce::File record = folder.getChildFile ("opened.txt");
    const juce::String oldPath = std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "";
};
} // namespace kestrune::test
