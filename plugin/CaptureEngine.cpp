/*
 * Records the host's playback into a WAV file through a state machine held in the atomic `state`:
 * standby, then armed, then capturing, then finishing, then back to standby. On the audio thread,
 * `process` and `noteBypassed` move an armed take to capturing on a rising play edge and flag a
 * running take as finishing through `setStopped`. On the message thread, `arm` opens the file and
 * the writer. The 50 ms `tick` re-arms after a config change and completes a take. `finish` closes
 * the writer, checks the file, registers it with the store and hands the result to `onResult` or
 * `pendingResult`. The `activeWriter` and `inWrite` pair keeps the writer alive while the audio
 * thread is inside it.
 */
#include "CaptureEngine.h"
#include "PluginLog.h"
#include "shared/HeldAudioLength.h"
#include "shared/ImportStore.h"

namespace kestrune
{

namespace
{
    // The default cap on a take's file size, 100 × 1024 × 1024 bytes; `arm` turns it into
    // `maxSamples`.
    constexpr juce::int64 defaultMaxBytes = 104857600;
    constexpr double defaultFifoSeconds = 10.0;
    constexpr double defaultMinSeconds = 5.0;
    // Subtracted from the byte cap so the WAV header fits within it.
    constexpr juce::int64 headerRoom = 4096;
    // Matches the 24-bit writer that `arm` creates and that `readsBackWhole` requires.
    constexpr int bytesPerSample = 3;

    const char* const incompleteFileText = "The capture could not be written completely. Check the free disk space and try again.";
}

CaptureEngine::CaptureEngine (ImportStore* s) : CaptureEngine (s, Limits()) {}

CaptureEngine::CaptureEngine (ImportStore* s, Limits limits)
    : store (s),
      maxBytes (limits.maxBytes),
      fifoSeconds (limits.fifoSeconds),
      minSeconds (limits.minSeconds)
{
    // Each timer step runs `tick` through `timerCallback`.
    startTimer (50);
}

CaptureEngine::~CaptureEngine()
{
    stopTimer();
    // Marks any open take as cancelled, so the `finish` below reports it as cancelled and deletes
    // its file.
    cancelled = true;

    if (state.load() != standby)
    {
        state = finishing;
        finish();
    }

    writerThread.stopThread (2000);
}

//==============================================================================
void CaptureEngine::prepare (double sampleRate, int numChannels)
{
    // Repeated calls with the same rate and channel count leave `configGeneration` alone, so only
    // a real change disturbs an armed or running take.
    const bool same = juce::approximatelyEqual (sampleRate, hostSampleRate.load())
                      && numChannels == hostChannels.load();

    hostSampleRate = sampleRate;
    hostChannels = numChannels;

    if (same)
        return;

    // Compared with `armedGeneration`: an armed take is re-armed by `tick`, and a running one
    // stops with `configChanged`.
    ++configGeneration;
    logLine ("capture prepare: rate=" + juce::String (sampleRate) + " channels=" + juce::String (numChannels));
}

//==============================================================================
void CaptureEngine::setStopped (int reason) noexcept
{
    // Only a running take may be ended here: a cancel or finish that the message
    // thread made in the meantime must not be overwritten.
    int expected = capturing;

    // The compare-and-swap only succeeds from capturing. It also makes exactly one caller win when
    // several stop conditions fire at once.
    if (state.compare_exchange_strong (expected, finishing))
    {
        // Passing `none` leaves the reason that `arm` cleared, so a transport stop or the size
        // limit ends the take without an error.
        if (reason != none)
            stopReason = reason;

        stopped = true;
    }
}

void CaptureEngine::process (const juce::AudioBuffer<float>& block, juce::AudioPlayHead* playHead, bool nonRealtime) noexcept
{
    // Counted in every state; `tick` uses the count to refresh `lastActivityMs` for the "No audio"
    // warning.
    ++blocksSeen;

    auto current = state.load();

    if (current == standby || current == finishing)
        return;

    bool isPlaying = false, isLooping = false;

    if (playHead != nullptr)
    {
        if (const auto position = playHead->getPosition())
        {
            isPlaying = position->getIsPlaying();
            isLooping = position->getIsLooping();
        }
    }

    playing = isPlaying;
    looping = isLooping;

    if (current == armed)
    {
        // A bounce never starts a take. Recording `lastPlaying` here means playback already
        // running during the bounce is not seen as a new start edge later.
        if (nonRealtime)
        {
            offlineSeen = true;
            lastPlaying = isPlaying;
            firstBlockSeen = true;
            return;
        }

        // The first block after arming only records the transport state. If the host is already
        // playing, capture waits for a stop and a new Play, so every take begins at a Play press.
        if (! firstBlockSeen.load())
        {
            firstBlockSeen = true;
            lastPlaying = isPlaying;
            return;
        }

        const bool wasPlaying = lastPlaying.exchange (isPlaying);

        // A take starts only on a false-to-true play edge under the armed config. After a config
        // change this returns, and `tick` re-arms.
        if (! (isPlaying && ! wasPlaying && configGeneration.load() == armedGeneration.load()))
            return;

        int expected = armed;

        // Fails if the message thread cancelled or finished the take since `state` was read; the
        // block is then ignored.
        if (! state.compare_exchange_strong (expected, capturing))
            return;
    }
    else // capturing
    {
        // A transport stop is the normal end of a take.
        if (! isPlaying)
        {
            setStopped (none);
            return;
        }

        if (nonRealtime)
        {
            setStopped (offlineRender);
            return;
        }
    }

    if (configGeneration.load() != armedGeneration.load())
    {
        setStopped (configChanged);
        return;
    }

    const int channelsNeeded = armedChannels.load();

    // The writer copies one pointer per armed channel, so a block with fewer channels stops the
    // take instead of being written. Extra channels are ignored.
    if (block.getNumChannels() < channelsNeeded)
    {
        setStopped (channelLayout);
        return;
    }

    const int numSamples = block.getNumSamples();

    // Raised before `activeWriter` is read. `releaseWriter` clears `activeWriter` and then waits
    // for this flag, so a writer it has taken away is never freed mid-write.
    inWrite = true;

    // Only the take that is still running may receive this block: if the
    // message thread finished it and armed a new one since this block began,
    // the new take's writer must not see audio from before its start.
    auto* w = state.load() == capturing ? activeWriter.load() : nullptr;

    if (w != nullptr)
    {
        // `write` refuses a block that does not fit the FIFO. Each refusal counts as a dropped
        // block, which makes `finish` report an error.
        if (w->write (block.getArrayOfReadPointers(), numSamples))
            samplesWritten += numSamples;
        else
            ++droppedBlocks;
    }

    inWrite = false;

    // Reaching the size cap ends the take without a reason, so `finish` can still succeed and sets
    // `limitReached`.
    if (samplesWritten.load() >= maxSamples.load())
        setStopped (none);
}

void CaptureEngine::noteBypassed() noexcept
{
    ++blocksSeen;

    const auto current = state.load();

    // While armed, bypass only raises a status warning; during capture it ends the take.
    if (current == armed)
        bypassSeen = true;
    else if (current == capturing)
        setStopped (bypassed);
}

//==============================================================================
bool CaptureEngine::arm (juce::String& error)
{
    // Only one take at a time.
    if (state.load() != standby)
    {
        error = "Capture is already active";
        return false;
    }

    const double rate = hostSampleRate.load();
    const int channels = hostChannels.load();

    // Both values stay zero until the host has called `prepare`.
    if (rate <= 0.0 || channels <= 0)
    {
        error = "The host has not started the audio engine yet. Press Play once, then try again.";
        return false;
    }

    // Without a usable home folder there is no cache folder: a relative path
    // would land in whatever folder the host runs in.
    const auto folder = store != nullptr ? store->directory : juce::File();

    if (folder.getFullPathName().isEmpty() || ! juce::File::isAbsolutePath (folder.getFullPathName()))
    {
        error = "Could not create the capture file";
        return false;
    }

    // A fresh UUID name per take, so an earlier file is never overwritten.
    auto file = folder.getChildFile (juce::Uuid().toString() + ".wav");
    folder.createDirectory();

    auto stream = std::make_unique<juce::FileOutputStream> (file, 16384);

    if (! stream->openedOk())
    {
        stream.reset();
        file.deleteFile();
        error = "Could not create the capture file";
        return false;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> wavWriter (wav.createWriterFor (stream.get(), rate, (unsigned int) channels, 24, {}, 0));

    if (wavWriter == nullptr)
    {
        // On failure the stream is still owned here, so it is freed before the file is deleted.
        stream.reset();
        file.deleteFile();
        error = "Could not create the WAV writer";
        return false;
    }

    stream.release(); // now owned by the WAV writer

    const double seconds = fifoSeconds > 0.0 ? fifoSeconds : defaultFifoSeconds;
    // One FIFO slot is one frame across all channels. For example, 48 kHz × 10 s gives 480000
    // frames; the floor is 4096.
    const int fifoSamples = juce::jmax (4096, (int) (rate * seconds));

    // The thread is started once and serves every later take.
    if (! writerThread.isThreadRunning())
        writerThread.startThread();

    if (writer != nullptr)
        writer->close();

    writer = std::make_unique<CaptureWriter> (std::move (wavWriter), writerThread, fifoSamples, channels);

    const juce::int64 limit = maxBytes > 0 ? maxBytes : defaultMaxBytes;
    // With 2 channels the default gives (104857600 − 4096) / 6 = 17475584 samples, about 364 s at
    // 48 kHz.
    maxSamples = juce::jmax ((juce::int64) 1, (limit - headerRoom) / (bytesPerSample * channels));

    captureFile = file;
    captureSampleRate = rate;
    captureChannels = channels;
    // Every per-take field is reset before `state` becomes armed, so the audio thread never sees a
    // stale flag from the last take.
    samplesWritten = 0;
    droppedBlocks = 0;
    stopReason = none;
    stopped = false;
    cancelled = false;
    firstBlockSeen = false;
    lastPlaying = false;
    offlineSeen = false;
    bypassSeen = false;
    armedChannels = channels;
    armedGeneration = configGeneration.load();
    lastSeenBlocks = blocksSeen.load();
    // Starts the 2-second wait before the "No audio" warning from the moment of arming.
    lastActivityMs = juce::Time::getMillisecondCounter();

    // Published before `state` so that capturing never meets a null writer from this take.
    activeWriter = writer.get();
    state = armed;

    logLine ("capture armed: file=" + file.getFileName()
             + " rate=" + juce::String (rate)
             + " channels=" + juce::String (channels)
             + " fifoSamples=" + juce::String (fifoSamples)
             + " maxSeconds=" + juce::String ((double) maxSamples.load() / rate, 1));

    publishStatus (true);
    return true;
}

void CaptureEngine::cancel()
{
    // Cancelling an idle engine is a no-op.
    if (state.load() == standby)
        return;

    cancelled = true;
    // Setting finishing first makes `process` ignore blocks and `setStopped` fail from here on.
    state = finishing;
    finish();
}

//==============================================================================
void CaptureEngine::tick()
{
    const auto current = state.load();

    if (current == standby)
        return;

    const auto seen = blocksSeen.load();

    if (seen != lastSeenBlocks)
    {
        lastSeenBlocks = seen;
        lastActivityMs = juce::Time::getMillisecondCounter();
    }

    // Drops the armed take silently, because `suppressResult` keeps `finish` from delivering a
    // result. `cancelled` makes `finish` delete its file. A new take is then armed with the host's
    // new config.
    if (current == armed && configGeneration.load() != armedGeneration.load())
    {
        logLine ("capture re-arming after config change");
        cancelled = true;
        state = finishing;
        suppressResult = true;
        finish();
        suppressResult = false;

        juce::String error;

        if (! arm (error))
            logLine ("capture re-arm failed: " + error);

        return;
    }

    // Finishing was set by the audio thread through `setStopped`; this completes the take on the
    // message thread.
    if (current == finishing)
    {
        finish();
        return;
    }

    if (stopped.load())
    {
        // The audio thread already moved the state; this only covers a take that
        // is flagged while the state still reads capturing.
        state = finishing;
        finish();
        return;
    }

    // `publishStatus` throttles these periodic updates to every 250 ms unless something shown has
    // changed.
    publishStatus (false);
}

void CaptureEngine::releaseWriter()
{
    activeWriter = nullptr;

    // Waits about 200 ms in 1 ms sleeps, then yields until the audio thread leaves `write`.
    for (int i = 0; i < 200 && inWrite.load(); ++i)
        juce::Thread::sleep (1);

    // A write is a bounded copy, so this ends; the writer must never be freed
    // while the audio thread may still be inside it.
    if (inWrite.load())
    {
        logLine ("capture finish: audio thread still writing, waiting");

        while (inWrite.load())
            juce::Thread::yield();
    }
}

void CaptureEngine::finish()
{
    releaseWriter();

    bool written = true;

    if (writer != nullptr)
    {
        // `close` drains what is left in the FIFO, completes the header, and returns false if any
        // disk write failed.
        written = writer->close();
        writer.reset();
    }

    Result result;
    result.file = captureFile;
    result.samples = samplesWritten.load();
    result.sampleRate = captureSampleRate;
    result.channels = captureChannels;
    result.seconds = result.sampleRate > 0.0 ? (double) result.samples / result.sampleRate : 0.0;
    result.dropped = droppedBlocks.load();
    result.limitReached = result.samples >= maxSamples.load();

    // A `minSeconds` of zero accepts any length; only a negative value falls back to the 5-second
    // default.
    const double minimum = minSeconds >= 0.0 ? minSeconds : defaultMinSeconds;

    // The first matching check sets the error: cancellation, then stop reason, drops, length, an
    // empty file and an incomplete read-back.
    if (cancelled.load())
        result.error = "Capture cancelled";
    else if (stopReason.load() != none)
        result.error = stopReasonMessage (stopReason.load());
    else if (result.dropped > 0)
        result.error = "Audio was dropped during capture (" + juce::String (result.dropped) + " blocks). Try again.";
    else if (result.seconds < minimum)
        result.error = "Too short: play at least " + juce::String ((int) minimum) + " seconds.";
    else if (! result.file.existsAsFile() || result.file.getSize() < 1024)
        result.error = "The capture file is empty";
    else
    {
        // A full disk shows up as short writes: only a file that reads back
        // with every frame, the rate and the channel count counts.
        if (! written || ! readsBackWhole (result.file, result.samples, result.sampleRate, result.channels))
            result.error = incompleteFileText;
    }

    if (result.error.isEmpty())
    {
        // An empty import id from the store, or a missing store, counts as failure.
        result.name = makeCaptureName();
        result.importId = store != nullptr ? store->registerCaptured (result.file, result.name, "audio/wav") : juce::String();
        result.ok = result.importId.isNotEmpty();

        if (! result.ok)
            result.error = "Could not register the capture";
    }

    // A failed take never leaves its file behind in the cache.
    if (! result.ok && result.file != juce::File())
        result.file.deleteFile();

    juce::String line ("capture finished: ok=" + juce::String (result.ok ? "yes" : "no")
                       + " seconds=" + juce::String (result.seconds, 2)
                       + " samples=" + juce::String (result.samples)
                       + " dropped=" + juce::String (result.dropped)
                       + " limit=" + (result.limitReached ? "yes" : "no"));

    if (result.error.isNotEmpty())
        line << " error=" << result.error;

    if (result.ok)
        line << " id=" << result.importId << " bytes=" << juce::String (juce::jmax ((juce::int64) 0, result.file.getSize()));

    logLine (line);

    // Cleared before standby, so `makeStatus` falls back to the host's rate and channels.
    captureFile = juce::File();
    captureSampleRate = 0.0;
    captureChannels = 0;
    stopped = false;
    state = standby;

    publishStatus (true);

    // Without an `onResult` handler, the result waits for `takePendingResult`.
    if (! suppressResult)
    {
        if (onResult)
            onResult (result);
        else
            pendingResult = result;
    }
}

bool CaptureEngine::readsBackWhole (const juce::File& file, juce::int64 samples, double sampleRate, int channels)
{
    juce::WavAudioFormat wav;
    // Passing `true` hands the stream to the reader, which deletes it if opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    // The header alone is not enough: a write that the stream buffered and
    // then lost still leaves a header that counts it.
    return reader != nullptr
           && reader->lengthInSamples == samples
           && heldLengthInSamples (file, *reader) == samples
           && juce::approximatelyEqual (reader->sampleRate, sampleRate)
           && (int) reader->numChannels == channels
           && reader->bitsPerSample == 24;
}

//==============================================================================
CaptureEngine::Status CaptureEngine::makeStatus() const
{
    Status s;
    s.state = state.load();
    s.samples = samplesWritten.load();
    s.dropped = droppedBlocks.load();
    // Between takes, the host's current config is shown instead.
    s.sampleRate = captureSampleRate > 0.0 ? captureSampleRate : hostSampleRate.load();
    s.channels = captureChannels > 0 ? captureChannels : hostChannels.load();
    s.seconds = s.sampleRate > 0.0 ? (double) s.samples / s.sampleRate : 0.0;
    s.looping = looping.load();
    s.playing = playing.load();

    if (s.state == armed)
    {
        // When several warnings apply, only the first in this order is shown.
        if (offlineSeen.load())
            s.warning = "Capture works during normal playback, not while bouncing.";
        else if (bypassSeen.load())
            s.warning = "Kestrune is bypassed in the host. Turn bypass off.";
        else if (firstBlockSeen.load() && lastPlaying.load())
            s.warning = "Stop playback, then press Play to capture from the start.";
        else if (juce::Time::getMillisecondCounter() - lastActivityMs > 2000u)
            s.warning = "No audio from the host. Is Kestrune on an active output?";
    }
    else if (s.state == capturing && s.looping)
    {
        s.warning = "Cycle is on: the loop is captured as it plays.";
    }

    return s;
}

void CaptureEngine::publishStatus (bool force)
{
    const auto status = makeStatus();
    const auto now = juce::Time::getMillisecondCounter();

    // Seconds and samples are left out, so progress goes out at most every 250 ms.
    const bool changed = status.state != lastStatus.state
                         || status.warning != lastStatus.warning
                         || status.looping != lastStatus.looping
                         || status.dropped != lastStatus.dropped;

    if (force || changed || now - lastStatusMs >= 250u)
    {
        lastStatus = status;
        lastStatusMs = now;

        if (onStatus)
            onStatus (status);
    }
}

std::optional<CaptureEngine::Result> CaptureEngine::takePendingResult()
{
    auto result = std::move (pendingResult);
    // Each result can be taken only once.
    pendingResult.reset();
    return result;
}

juce::String CaptureEngine::makeCaptureName()
{
    return "DAW capture " + juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H.%M.%S") + ".wav";
}

juce::String CaptureEngine::stopReasonMessage (int reason)
{
    switch (reason)
    {
        case configChanged: return "The host changed sample rate or channels during capture. Press Play again.";
        case bypassed:      return "Kestrune was bypassed in the host during capture. Turn bypass off and press Play again.";
        case offlineRender: return "Capture works during normal playback, not while bouncing.";
        case channelLayout: return "Unexpected channel layout from the host.";
        // `none` and unknown reasons give an empty message.
        default:            return {};
    }
}

} // namespace kestrune
