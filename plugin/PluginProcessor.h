#pragma once

#include "CaptureEngine.h"
#include "UploadService.h"
#include "shared/ImportStore.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace kestrune
{

/** The plug-in's audio processor: passes audio through unchanged, hands every
    block to the capture engine and owns everything of the plug-in except its
    editor. */
class KestruneAudioProcessor final : public juce::AudioProcessor
{
public:
    KestruneAudioProcessor();
    ~KestruneAudioProcessor() override;

    const juce::String getName() const override { return "Kestrune"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    /** The saved-state tree is touched by the host's state calls on any thread
        and by the page bridge on the message thread: every access goes through
        this lock. */
    template <typename Fn>
    auto withState (Fn&& fn)
    {
        const juce::ScopedLock sl (stateLock);
        return fn (stateTree);
    }

    /** What the editor's page last said the person has in hand (the ready
        screen, a file, a file being analysed, the report), for a page loaded
        again by this same instance: after its helper process was lost, or
        its window closed and opened. Never saved in the project, and
        forgotten when the host gives a state: an instance restoring a
        project shows that project's report. */
    void holdPage (const juce::var& held)
    {
        const juce::ScopedLock sl (stateLock);
        pageInHand = held;
    }

    juce::var heldPage()
    {
        const juce::ScopedLock sl (stateLock);
        return pageInHand;
    }

    /** False when there is no usable home folder: imports and captures are then refused. */
    bool hasCacheFolder() const noexcept { return cacheFolderUsable; }

    static juce::File cacheFolderFor (const juce::File& profile);

private:
    juce::CriticalSection stateLock;
    juce::ValueTree stateTree;
    juce::var pageInHand;
    const bool cacheFolderUsable;

public:
    ImportStore importStore;
    UploadService uploadService;
    CaptureEngine captureEngine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessor)
};

} // namespace kestrune
