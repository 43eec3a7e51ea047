#pragma once

#include "CaptureWriter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune
{

class ImportStore;

/** Records the host's playback into a 24-bit WAV file in the import cache.

    Three threads: the audio thread only flags, counts and copies blocks into the
    writer's lock-free FIFO; the writer thread drains the FIFO into the file; the
    message thread arms, watches the engine from a 50 ms timer, finishes takes
    and reports status and results. */
class CaptureEngine final : private juce::Timer
{
public:
    enum State : int { standby = 0, armed = 1, capturing = 2, finishing = 3 };

    enum StopReason : int { none = 0, configChanged = 1, bypassed = 2, offlineRender = 3, channelLayout = 4 };

    struct Status
    {
        int state = standby;
        double seconds = 0.0;
        juce::int64 samples = 0;
        int dropped = 0;
        double sampleRate = 0.0;
        int channels = 0;
        bool looping = false;
        bool playing = false;
        juce::String warning;
    };

    struct Result
    {
        bool ok = false;
        juce::String error;
        juce::String importId;
        juce::File file;
        juce::String name;
        double seconds = 0.0;
        juce::int64 samples = 0;
        double sampleRate = 0.0;
        int channels = 0;
        int dropped = 0;
        bool limitReached = false;
    };

    /** Tuning of a take; values at or below zero (minSeconds: below zero) keep the defaults. */
    struct Limits
    {
        juce::int64 maxBytes = 0;
        double fifoSeconds = 0.0;
        double minSeconds = -1.0;
    };

    explicit CaptureEngine (ImportStore* store);
    CaptureEngine (ImportStore* store, Limits limits);
    ~CaptureEngine() override;

    //==============================================================================
    // Host's thread.
    void prepare (double sampleRate, int numChannels);

    // Audio thread: touch only atomics and the writer's FIFO.
    void process (const juce::AudioBuffer<float>& block, juce::AudioPlayHead* playHead, bool nonRealtime) noexcept;
    void noteBypassed() noexcept;

    //==============================================================================
    // Message thread.
    bool arm (juce::String& error);
    void cancel();
    Status makeStatus() const;
    void publishStatus (bool force);
    std::optional<Result> takePendingResult();

    std::function<void (const Status&)> onStatus;
    std::function<void (const Result&)> onResult;

    static juce::String makeCaptureName();
    static juce::String stopReasonMessage (int reason);

    /** Whether a finished capture file reads back as the take: a 24-bit WAV of
        this rate and channel count whose header and data on disk both hold
        every one of the samples. */
    static bool readsBackWhole (const juce::File& file, juce::int64 samples, double sampleRate, int channels);

    /** Runs one timer step at once (tests drive the engine without waiting). */
    void tick();

    State getState() const noexcept { return (State) state.load(); }

private:
    void timerCallback() override { tick(); }
    void finish();
    void releaseWriter();
    void setStopped (int reason) noexcept;

    ImportStore* store;

    std::atomic<double> hostSampleRate { 0.0 };
    std::atomic<int> hostChannels { 0 };
    std::atomic<int> configGeneration { 0 };
    std::atomic<int> state { standby };
    std::atomic<CaptureWriter*> activeWriter { nullptr };
    std::atomic<bool> inWrite { false };
    std::atomic<bool> stopped { false };
    std::atomic<bool> cancelled { false };
    std::atomic<bool> firstBlockSeen { false };
    std::atomic<bool> lastPlaying { false };
    std::atomic<bool> playing { false };
    std::atomic<bool> looping { false };
    std::atomic<bool> offlineSeen { false };
    std::atomic<bool> bypassSeen { false };
    std::atomic<int> armedGeneration { 0 };
    std::atomic<int> armedChannels { 0 };
    std::atomic<juce::int64> samplesWritten { 0 };
    std::atomic<juce::int64> maxSamples { 1 };
    std::atomic<int> droppedBlocks { 0 };
    std::atomic<juce::int64> blocksSeen { 0 };
    std::atomic<int> stopReason { none };

    juce::TimeSliceThread writerThread { "KestruneCaptureWriter" };
    std::unique_ptr<CaptureWriter> writer;
    juce::File captureFile;
    double captureSampleRate = 0.0;
    int captureChannels = 0;
    juce::int64 lastSeenBlocks = 0;
    juce::uint32 lastActivityMs = 0;

    juce::uint32 lastStatusMs = 0;
    Status lastStatus;
    std::optional<Result> pendingResult;

    const juce::int64 maxBytes;
    const double fifoSeconds;
    const double minSeconds;
    bool suppressResult = false;

    JUCE_DECLARE_NON_COPYABLE (CaptureEngine)
};

} // namespace kestrune
