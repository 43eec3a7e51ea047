#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <vector>

namespace kestrune
{

/** Hands audio from the audio thread to a file writer on a background thread.

    JUCE's ThreadedWriter wakes its thread through a mutex-guarded event on every
    write, which the audio thread must not touch. Here the audio thread only
    copies into a lock-free FIFO (JUCE's AbstractFifo over a buffer sized up
    front); the writer thread polls the FIFO as a time-slice client and drains
    it into the format writer. */
class CaptureWriter final : private juce::TimeSliceClient
{
public:
    CaptureWriter (std::unique_ptr<juce::AudioFormatWriter> writer,
                   juce::TimeSliceThread& thread,
                   int fifoSamples,
                   int numChannels);

    /** Closes the file when close() has not been called. */
    ~CaptureWriter() override;

    /** Audio thread: copies the first numChannels channels of the block into the
        FIFO, or refuses the whole block when it does not fit. Never blocks,
        allocates or touches the file. */
    bool write (const float* const* channelData, int numSamples) noexcept;

    /** Message thread: stops the background draining, writes out what is left,
        completes the header and closes the file. Answers false when any part of
        the audio could not be written. Calling it twice is harmless. */
    bool close();

private:
    int useTimeSlice() override;
    void drain();

    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::TimeSliceThread& thread;
    const int channels;
    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> buffer;
    std::vector<const float*> readPointers;
    std::atomic<bool> writeFailed { false };
    bool closed = false;
    bool closeResult = true;

    JUCE_DECLARE_NON_COPYABLE (CaptureWriter)
};

} // namespace kestrune
