/*
 * Passes audio through unchanged while each block also goes to the capture engine, and owns the
 * saved-state tree, import store, upload service and capture engine. The constructor puts the
 * import store in a cache folder under the home folder and trims it only when that folder exists.
 * The host's state calls touch the tree only inside withState. A restored state also drops the
 * page held for a reloaded editor.
 */
#include "PluginProcessor.h"
#include "PluginConfig.h"
#include "PluginLog.h"
#include "SavedState.h"

#if ! KESTRUNE_PLUGIN_NO_EDITOR
 #include "PluginEditor.h"
#endif

namespace kestrune
{

juce::File KestruneAudioProcessor::cacheFolderFor (const juce::File& profile)
{
    // No home folder gives an empty File, so the store gets no folder rather than a path relative
    // to the host's working folder.
    if (profile == juce::File())
        return {};

    return profile.getChildFile ("Library/Caches/Kestrune/imports");
}

KestruneAudioProcessor::KestruneAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      stateTree (createState()),
      cacheFolderUsable (plugin::profileFolder() != juce::File()),
      importStore (cacheFolderFor (plugin::profileFolder())),
      uploadService(),
      captureEngine (&importStore)
{
    logLine ("processor created, host=" + juce::String (juce::PluginHostType().getHostDescription())
             + " wrapper=" + juce::AudioProcessor::getWrapperTypeDescription (wrapperType));

    if (cacheFolderUsable)
        importStore.cleanup (1209600.0, 3600.0, 2147483648LL);
    else
        logLine ("no home folder: imports and captures are unavailable");
}

KestruneAudioProcessor::~KestruneAudioProcessor()
{
    logLine ("processor destroyed");
}

void KestruneAudioProcessor::prepareToPlay (double sampleRate, int)
{
    int channels = 0;

    if (auto* bus = getBus (true, 0))
        channels = bus->getNumberOfChannels();

    // A missing or empty input bus gives 0 channels, but the engine is always prepared with at
    // least one.
    captureEngine.prepare (sampleRate, juce::jmax (1, channels));
}

void KestruneAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    captureEngine.process (buffer, getPlayHead(), isNonRealtime());

    // Only output channels beyond the input count are cleared, and input audio stays as it came.
    // The layouts accepted below have equal counts, so normally nothing is cleared.
    for (int ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());
}

void KestruneAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Bypassed audio is left as it is, apart from outputs with no input; the engine only learns
    // that this block was skipped.
    captureEngine.noteBypassed();

    const int inputs = getMainBusNumInputChannels();

    for (int ch = inputs; ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());
}

juce::AudioProcessorEditor* KestruneAudioProcessor::createEditor()
{
   #if KESTRUNE_PLUGIN_NO_EDITOR
    return nullptr;
   #else
    return new KestruneAudioProcessorEditor (*this);
   #endif
}

void KestruneAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::String lastResult;

    withState ([&] (juce::ValueTree& tree)
    {
        writeState (tree, destData);
        // Read under the same lock as the write, so the logged length matches the bytes just
        // written.
        lastResult = getLastResult (tree);
    });

    logLine ("host asked for state: bytes=" + juce::String ((juce::int64) destData.getSize())
             + " lastResult bytes=" + juce::String (lastResult.length()));
}

void KestruneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    logLine ("host gave state: bytes=" + juce::String (sizeInBytes));
    withState ([&] (juce::ValueTree& tree)
    {
        restoreState (tree, data, sizeInBytes);
        // Cleared inside the same lock, so a page loaded after the restore never gets the screen
        // held from before it.
        pageInHand = juce::var();
    });
}

bool KestruneAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    // For example, mono in with mono out is accepted, while mono in with stereo out is refused.
    return in == out && (in == juce::AudioChannelSet::stereo() || in == juce::AudioChannelSet::mono());
}

} // namespace kestrune

