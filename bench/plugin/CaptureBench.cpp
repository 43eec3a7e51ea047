// processBlock cost per 512-frame stereo block while a capture runs, next to
// a plain copy of the same block (the anchor), as a ratio from one run.

#include "PluginProcessor.h"
#include "PluginTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using Clock = std::chrono::steady_clock;

int main()
{
    // The home folder is swapped for a temporary one for the whole run.
    kestrune::test::TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;

    // The run times 60 batches of 100 blocks each, 6000 blocks in all.
    constexpr int blockSize = 512, batches = 60, perBatch = 100;
    kestrune::KestruneAudioProcessor processor;
    kestrune::test::TestPlayHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (48000.0, blockSize);

    juce::String error;
    // If arming fails, the run stops with the engine's message and exit code 1, and nothing is
    // timed.
    if (! processor.captureEngine.arm (error))
    {
        std::printf ("cannot arm: %s\n", error.toRawUTF8());
        return 1;
    }

    juce::AudioBuffer<float> block (2, blockSize), copy (2, blockSize);
    juce::MidiBuffer midi;
    // Counts samples, not blocks, so each call to fillBlock continues the signal where the last
    // one stopped. After the loop it stands at 3,072,000, which is 64 s at 48 kHz.
    juce::int64 frame = 0;
    kestrune::test::fillBlock (block, 0);

    processor.processBlock (block, midi);   // first block after arming only notes the transport
    // Playing starts only after the stopped block, so every timed block is processed with the
    // transport running.
    head.playing = true;

    std::vector<double> captureNs, copyNs;

    for (int b = 0; b < batches; ++b)
    {
        for (int i = 0; i < perBatch; ++i, frame += blockSize)
        {
            kestrune::test::fillBlock (block, frame);

            const auto t0 = Clock::now();
            processor.processBlock (block, midi);
            const auto t1 = Clock::now();

            // The anchor copies the block processBlock just wrote, so both timings touch the same
            // data.
            for (int ch = 0; ch < 2; ++ch)
                copy.copyFrom (ch, 0, block, ch, 0, blockSize);

            const auto t2 = Clock::now();
            // The samples are stored after both clock readings, so vector growth is counted in
            // neither timing.
            captureNs.push_back (std::chrono::duration<double, std::nano> (t1 - t0).count());
            copyNs.push_back (std::chrono::duration<double, std::nano> (t2 - t1).count());
        }

        // Let the writer thread keep up, as it does in real time.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (15);
    }

    // Both figures are read while the transport still plays, before the stop below changes them.
    const bool stillCapturing = processor.captureEngine.getState() == kestrune::CaptureEngine::capturing;
    const int dropped = processor.captureEngine.makeStatus().dropped;
    head.playing = false;
    // One stopped block and a tick let the engine see the transport stop. The play head is
    // detached before it goes out of scope.
    processor.processBlock (block, midi);
    processor.captureEngine.tick();
    processor.setPlayHead (nullptr);

    // The vector is sorted as a copy. With 6000 samples the median is element 3000, the upper of
    // the middle pair.
    auto median = [] (std::vector<double> v) { std::sort (v.begin(), v.end()); return v[v.size() / 2]; };
    const double captureMedian = median (captureNs), copyMedian = median (copyNs);

    std::printf ("processBlock while capturing: %.0f ns per 512-frame stereo block (median of %zu)\n", captureMedian, captureNs.size());
    std::printf ("plain copy of the same block:  %.0f ns (anchor)\n", copyMedian);
    std::printf ("ratio capture/copy: %.2f   (capturing throughout: %s, dropped blocks: %d, real-time budget at 48 kHz: %.0f ns)\n",
                 captureMedian / copyMedian, stillCapturing ? "yes" : "no", dropped, 512.0 / 48000.0 * 1e9);
    // The exit code depends only on the capture running throughout with no dropped blocks. The
    // ratio is reported but not checked.
    return stillCapturing && dropped == 0 ? 0 : 1;
}
