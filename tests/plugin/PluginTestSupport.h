#pragma once

#include <juce_events/juce_events.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "../PostedCalls.h"
#include "../TestFolder.h"

#include <cstdlib>
#include <functional>
#include <memory>

namespace kestrune::test
{

/** A throw-away home folder for one test: HOME and the XDG folders point into
    it while it lives, so per-user files (cache, log, settings) never touch the
    real ones. */
struct TempHome
{
    TempHome()
        : root (juce::File::createTempFile ("kestrune-plugin-home"))
    {
        root.createDirectory();
        remember ("HOME", root.getFullPathName());
        remember ("XDG_CONFIG_HOME", root.getChildFile (".config").getFullPathName());
        remember ("XDG_DATA_HOME", root.getChildFile (".local/share").getFullPathName());
        remember ("XDG_CACHE_HOME", root.getChildFile (".cache").getFullPathName());
        remember ("XDG_RUNTIME_DIR", makeRuntimeFolder (root.getChildFile ("run")).getFullPathName());
        // No session bus: nothing a test shows reaches the desktop's file manager.
        remember ("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root.getChildFile ("no-session-bus").getFullPathName());
    }

    ~TempHome()
    {
        for (auto& [name, value, had] : saved)
        {
            if (had)
                setenv (name.toRawUTF8(), value.toRawUTF8(), 1);
            else
                unsetenv (name.toRawUTF8());
        }

        removeTestFolder (root);
    }

    juce::File cacheFolder() const { return root.getChildFile ("Library/Caches/Kestrune/imports"); }
    juce::File logFile() const     { return root.getChildFile ("Library/Logs/Kestrune/spike.log"); }
    juce::String log() const       { return logFile().loadFileAsString(); }

    void remember (const juce::String& name, const juce::String& value)
    {
        const char* old = std::getenv (name.toRawUTF8());
        saved.push_back ({ name, old != nullptr ? juce::String (old) : juce::String(), old != nullptr });
        setenv (name.toRawUTF8(), value.toRawUTF8(), 1);
    }

    juce::File root;

    struct Saved { juce::String name, value; bool had; };
    std::vector<Saved> saved;
};

/** Runs every message posted to the message thread so far. */
inline void drainMessages()
{
    for (const auto done = postedCallsDone(); ! done();)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

/** How often the text holds the part. */
inline int countOf (const juce::String& text, const juce::String& part)
{
    int count = 0;

    for (int at = text.indexOf (part); at >= 0; at = text.indexOf (at + part.length(), part))
        ++count;

    return count;
}

/** A play head whose transport the test switches. */
struct TestPlayHead final : juce::AudioPlayHead
{
    std::atomic<bool> playing { false };
    std::atomic<bool> looping { false };
    std::atomic<bool> hasPosition { true };

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition.load())
            return {};

        PositionInfo info;
        info.setIsPlaying (playing.load());
        info.setIsLooping (looping.load());
        return info;
    }
};

/** A deterministic test signal: every sample differs, within +-0.9. */
inline float testSample (int channel, juce::int64 frame)
{
    const auto x = (juce::uint32) ((frame * 2654435761u) ^ (juce::uint32) (channel * 40503));
    return ((float) (x % 2000001u) / 1000000.0f - 1.0f) * 0.9f;
}

inline void fillBlock (juce::AudioBuffer<float>& buffer, juce::int64 startFrame)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, testSample (ch, startFrame + i));
}

} // namespace kestrune::test
