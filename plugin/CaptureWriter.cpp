/*
 * Passes audio from the audio thread to disk through an `AbstractFifo` that indexes frames in an
 * `AudioBuffer`. `write` copies a whole block in, or refuses it when it does not fit. The
 * `TimeSliceThread` calls `useTimeSlice`, which drains every ready frame into the format writer.
 * `close` removes the writer from that thread, drains the rest and frees the writer to complete
 * the file. It returns, and keeps, whether every disk write succeeded.
 */
#include "CaptureWriter.h"

namespace kestrune
{

CaptureWriter::CaptureWriter (std::unique_ptr<juce::AudioFormatWriter> w,
                              juce::TimeSliceThread& t,
                              int fifoSamples,
                              int numChannels)
    : writer (std::move (w)),
      thread (t),
      channels (juce::jmax (1, numChannels)),
      fifo (juce::jmax (2, fifoSamples)),
      buffer (channels, juce::jmax (2, fifoSamples)),
      readPointers ((size_t) channels, nullptr)
{
    buffer.clear();
    thread.addTimeSliceClient (this);
}

CaptureWriter::~CaptureWriter()
{
    close();
}

bool CaptureWriter::write (const float* const* channelData, int numSamples) noexcept
{
    if (numSamples <= 0)
        return true;

    // A block is taken whole or not at all, so the file never holds part of a block.
    if (fifo.getFreeSpace() < numSamples)
        return false;

    int start1, size1, start2, size2;
    // Two ranges cover a write that wraps past the end of the buffer.
    fifo.prepareToWrite (numSamples, start1, size1, start2, size2);

    for (int ch = 0; ch < channels; ++ch)
    {
        if (size1 > 0)
            buffer.copyFrom (ch, start1, channelData[ch], size1);

        if (size2 > 0)
            buffer.copyFrom (ch, start2, channelData[ch] + size1, size2);
    }

    fifo.finishedWrite (size1 + size2);
    return true;
}

void CaptureWriter::drain()
{
    for (;;)
    {
        const auto ready = fifo.getNumReady();

        if (ready <= 0 || writer == nullptr)
            return;

        int start1, size1, start2, size2;
        fifo.prepareToRead (ready, start1, size1, start2, size2);

        auto writeRange = [this] (int start, int size)
        {
            if (size <= 0)
                return;

            for (int ch = 0; ch < channels; ++ch)
                readPointers[(size_t) ch] = buffer.getReadPointer (ch, start);

            if (! writer->writeFromFloatArrays (readPointers.data(), channels, size))
                writeFailed = true;
        };

        writeRange (start1, size1);
        writeRange (start2, size2);
        // Frames are consumed even when the disk write failed, so the FIFO keeps moving and
        // `writeFailed` records the loss.
        fifo.finishedRead (size1 + size2);
    }
}

int CaptureWriter::useTimeSlice()
{
    drain();
    // Asks the thread to call again after about 5 ms.
    return 5;
}

bool CaptureWriter::close()
{
    // Repeated calls, including the one from the destructor, return the first result.
    if (closed)
        return closeResult;

    closed = true;
    // Waits for a drain in progress on the writer thread to return.
    thread.removeTimeSliceClient (this);
    // Runs on the calling thread once the writer thread no longer drains.
    drain();

    if (writer != nullptr)
    {
        writer.reset(); // completes the header and closes the stream
    }

    closeResult = ! writeFailed.load();
    return closeResult;
}

} // namespace kestrune
