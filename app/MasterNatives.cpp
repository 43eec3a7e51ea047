// The page's native functions: each answers its completion exactly once with
// one JSON value (the file dialogs when they close; a quote only while the
// page host lives).

#include "MasterComponent.h"
#include "CheckoutWindow.h"

#include "FileReveal.h"
#include "session/ImportProbe.h"
#include "shared/AudioLimits.h"
#include "shared/DiagnosticLog.h"
#include "shared/ExternalLauncher.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrune::master
{
namespace
{
using Args = juce::Array<juce::var>;

struct Answer
{
    juce::DynamicObject::Ptr object { new juce::DynamicObject() };

    Answer& set (const char* key, const juce::var& value)
    {
        object->setProperty (key, value);
        return *this;
    }
    operator juce::var() const { return juce::var (object.get()); }
};

juce::String textArg (const Args& args, int index, const juce::String& fallback = {})
{
    return index < args.size() ? args[index].toString() : fallback;
}

// The extension of the last path element: the text after its last dot, lower-cased.
juce::String extensionOf (const juce::String& path)
{
    const auto name = path.fromLastOccurrenceOf ("/", false, false);
    const auto dot = name.lastIndexOfChar ('.');
    return dot >= 0 ? name.substring (dot + 1).toLowerCase() : juce::String();
}

// The open dialog offers every kind that the program reads, and only those.
juce::String audioFilter()
{
    return "*." + kestrune::audioFileExtensions().joinIntoString (";*.");
}

juce::String quoted (const juce::String& name)
{
    return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c")) + name + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9d"));
}

// A file read through a token: once the token is set, the file seems to
// end, so a decoder counting or reading it stops at its next read, however
// long the file.
class InputUntilCancelled final : public juce::InputStream
{
public:
    InputUntilCancelled (std::unique_ptr<juce::InputStream> source, CancelToken token)
        : in (std::move (source)), cancel (std::move (token)) {}

    juce::int64 getTotalLength() override { return in->getTotalLength(); }
    bool isExhausted() override { return isCancelled (cancel) || in->isExhausted(); }
    int read (void* dest, int bytes) override { return isCancelled (cancel) ? 0 : in->read (dest, bytes); }
    juce::int64 getPosition() override { return in->getPosition(); }
    bool setPosition (juce::int64 position) override { return in->setPosition (position); }

private:
    std::unique_ptr<juce::InputStream> in;
    CancelToken cancel;
};

juce::String sizeInWords (juce::int64 bytes)
{
    const bool gib = bytes >= (juce::int64) 1 << 30;
    const auto tenths = std::ceil ((double) bytes / (double) ((juce::int64) 1 << (gib ? 30 : 20)) * 10.0);
    return juce::String (tenths / 10.0, 1) + (gib ? " GiB" : " MiB");
}

// What became of a copy: written (the part file, to be put in place by the
// message thread), refused in words for the person, or failed (why, for the
// log and the person). `dropped` when its token was set on the way.
struct CopyOutcome
{
    juce::String refusal;
    juce::String failure;
    juce::String logReason;
    bool dropped = false;
};

// The WAV sample size that holds the source's samples as they are: 16-bit
// stays 16-bit, 24-bit 24, and anything wider or decoded to float is
// written as 32-bit float.
int copyBitsFor (const juce::AudioFormatReader& reader)
{
    return reader.bitsPerSample <= 16 ? 16 : reader.bitsPerSample <= 24 ? 24 : 32;
}

// The audio `source` holds, decoded, as a WAV in `part` at the file's own
// rate and channels and sample size. The person's own file is checked as
// itself first (its size in its own bytes, its kind by its content, its
// channels, rate and length), and the copy is begun only once it passes and the import cache
// has room for the whole copy (held as `copyId` until the caller releases
// it). Written beside its place, so a copy cut short is never taken for a
// whole one; a copy dropped on the way leaves no file.
CopyOutcome writePlayableCopy (ImportStore& imports, const juce::File& source,
                               const juce::String& name, const juce::String& copyId, const juce::File& part,
                               const CancelToken& cancel)
{
    CopyOutcome outcome;
    const auto refuse = [&] (const juce::String& words, const juce::String& why) {
        outcome.refusal = words;
        outcome.logReason = why;
        return outcome;
    };
    const auto dropped = [&] {
        part.deleteFile();
        outcome.dropped = true;
        return outcome;
    };

    // The person's own file as itself, by the limits the service keeps too.
    auto check = checkAudioFile (source, extensionOfName (name), [&cancel] (std::unique_ptr<juce::InputStream> in) {
        return std::unique_ptr<juce::InputStream> (std::make_unique<InputUntilCancelled> (std::move (in), cancel));
    });
    if (isCancelled (cancel))
        return dropped();
    if (! check.taken())
        return refuse (check.refusal == AudioRefusal::tooLarge ? messageTooLargeFile (name, check.bytes) : check.words, check.reason);
    std::unique_ptr<juce::AudioFormatReader> reader (std::move (check.reader));

    // The first two channels, which are measured and mastered: the view reads no more.
    const int channels = juce::jmin (2, (int) reader->numChannels);
    const int bits = copyBitsFor (*reader);
    const auto frameBytes = (juce::int64) channels * bits / 8;
    // The header, with room for every chunk the writer adds.
    const auto copyBytes = reader->lengthInSamples * frameBytes + 4096;
    if (! imports.reserve (copyId, copyBytes))
        return refuse (quoted (name) + " is too long to play here at its rate and channels: its copy would take "
                           + sizeInWords (copyBytes) + ", and the import cache keeps up to "
                           + sizeInWords (ImportStore::defaultMaxTotalBytes) + ".",
                       "its copy would take " + juce::String (copyBytes) + " bytes, more than the import cache has room for");

    part.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (part);
    if (! stream->openedOk())
    {
        outcome.failure = stream->getStatus().getErrorMessage();
        return outcome;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), reader->sampleRate, (unsigned int) channels, bits, {}, 0));
    if (writer == nullptr)
    {
        stream.reset();
        part.deleteFile();
        outcome.failure = "no WAV writer for " + juce::String (channels) + " channels at " + juce::String (reader->sampleRate) + " Hz";
        return outcome;
    }
    stream.release();   // the writer owns it now

    // Block by block with pointers for every channel (a writer's own
    // reading loop keeps a fixed number of them), so that a copy no longer
    // wanted stops within a block.
    constexpr int blockSamples = 16384;
    juce::AudioBuffer<float> block (channels, blockSamples);
    std::vector<int> whole (bits == 32 ? 0 : (size_t) channels * blockSamples);
    std::vector<const int*> pointers ((size_t) channels + 1, nullptr);
    bool written = true;

    for (juce::int64 at = 0; at < reader->lengthInSamples && written; at += blockSamples)
    {
        if (isCancelled (cancel))
        {
            writer.reset();
            return dropped();
        }

        const int n = (int) juce::jmin ((juce::int64) blockSamples, reader->lengthInSamples - at);
        if (! reader->read (&block, 0, n, at, true, true))
        {
            written = false;
            break;
        }

        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* samples = block.getReadPointer (ch);
            if (bits == 32)
            {
                pointers[(size_t) ch] = reinterpret_cast<const int*> (samples);
                continue;
            }
            // Left-justified 32-bit, rounded, as the writer takes them: a
            // 16-bit sample comes back as itself.
            auto* out = whole.data() + (size_t) ch * blockSamples;
            for (int i = 0; i < n; ++i)
            {
                const double x = samples[i];
                out[i] = x <= -1.0 ? std::numeric_limits<int>::min()
                       : x >= 1.0  ? std::numeric_limits<int>::max()
                                   : juce::roundToInt (std::numeric_limits<int>::max() * x);
            }
            pointers[(size_t) ch] = out;
        }
        written = writer->write (pointers.data(), n);
    }

    const bool flushed = writer->flush();
    writer.reset();
    if (isCancelled (cancel))
        return dropped();
    if (! written || ! flushed || part.getSize() <= 44)
    {
        part.deleteFile();
        outcome.failure = "the copy could not be written in full to " + part.getParentDirectory().getFullPathName();
    }
    return outcome;
}
} // namespace

juce::File MasterComponent::withWavExtension (const juce::File& chosen)
{
    if (chosen.getFileExtension().equalsIgnoreCase (".wav"))
        return chosen;
    return chosen.withFileExtension ("wav");
}

juce::File MasterComponent::freeFileFor (const juce::File& folder, const juce::String& name)
{
    const auto suggested = folder.getChildFile (name);
    const auto stem = suggested.getFileNameWithoutExtension();
    const auto extension = suggested.getFileExtension();

    auto candidate = suggested;
    for (int n = 2; candidate.exists() && n < 10000; ++n)
        candidate = folder.getChildFile (stem + " (" + juce::String (n) + ")" + extension);

    // Past that many the dialog's own question about replacing stands guard.
    return candidate.exists() ? suggested : candidate;
}

// However the page came to be loaded (at start, after a reload, in a new
// browser process), it learns what the session holds: the session's own
// track under `track`, in every state that holds one, and a file handed over
// by the system under `open`, once. The two are told apart by their ids, so a
// new file is never shown with the master of the old one.
void MasterComponent::getState (const Args&, Completion done)
{
    auto describe = [this] (const juce::String& id) -> juce::var {
        const juce::ScopedLock sl (imports.lock);
        if (const auto* entry = imports.find (id))
            return Answer().set ("id", entry->id).set ("name", entry->name).set ("mime", entry->mime);
        return {};
    };

    const auto open = pendingOpenId.isNotEmpty() ? describe (pendingOpenId) : juce::var();
    pendingOpenId.clear();

    const auto trackId = sessionTrackImport();
    done (Answer()
              .set ("session", session.toVar())
              .set ("track", trackId.isNotEmpty() ? describe (trackId) : juce::var())
              .set ("open", open));
}

juce::String MasterComponent::sessionTrackImport()
{
    const bool holdsTrack = session.hasTrack || session.state == MasterSession::reading;
    if (! holdsTrack || trackImportId.isEmpty())
        return {};

    const juce::ScopedLock sl (imports.lock);
    const auto* entry = imports.find (trackImportId);
    if (entry == nullptr || ! entry->available || ! juce::File (entry->path).existsAsFile())
        return {};
    if (session.hasTrack && juce::File (entry->path) != session.track.file)
        return {};
    return trackImportId;
}

void MasterComponent::pickFile (const Args&, Completion done)
{
    showDialog ({ false, "Choose your mix", {}, audioFilter() }, [this, done] (const juce::File& file) {
        if (file.getFullPathName().isEmpty())
            return done (Answer().set ("cancelled", true));

        // A path typed into the dialog closes it whether or not it names a file.
        if (! file.existsAsFile())
        {
            logLine (notThereLogLine (file));
            return done (Answer().set ("error", messageNotThere (file)));
        }

        if (! isAcceptedAudioFile (extensionOf (file.getFullPathName())))
            return done (Answer().set ("error", messageNotAudio));

        const auto size = file.getSize();
        if (size > maxImportBytes)
            return done (Answer().set ("error", messageTooLargeFile (file.getFileName(), size)));

        const auto id = imports.registerExisting (file);
        done (Answer().set ("id", id).set ("name", file.getFileName()).set ("size", size).set ("mime", mimeTypeForAudio (file)));
    });
}

void MasterComponent::importBegin (const Args& args, Completion done)
{
    const auto name = textArg (args, 0, "import.wav");
    const auto size = args.size() > 1 ? static_cast<juce::int64> (args[1]) : juce::int64 { 0 };
    const auto mime = textArg (args, 2, "audio/wav");

    if (! isAcceptedAudioFile (extensionOf ("/" + name)))
        return done (Answer().set ("error", messageNotAudio));

    const auto id = imports.importBegin (name, size, mime);
    if (id.isEmpty())
        return done (Answer().set ("error", messageTooLarge));
    done (Answer().set ("id", id));
}

void MasterComponent::importChunk (const Args& args, Completion done)
{
    const bool ok = args.size() >= 2 && imports.importChunk (args[0].toString(), args[1].toString());
    done (Answer().set ("ok", ok));
}

void MasterComponent::importEnd (const Args& args, Completion done)
{
    const auto id = textArg (args, 0);
    juce::String error;
    if (id.isNotEmpty() && imports.importEnd (id, error))
        return done (Answer().set ("ok", true));
    done (Answer().set ("ok", false).set ("error", error));
}

bool MasterComponent::refusedForPaidMaster (const juce::String& what)
{
    if (! session.currentMasterPaidAndUnsaved())
        return false;

    logLine (what + " refused in " + MasterSession::stateName (session.state) + ": the paid master is not saved yet");
    return true;
}

void MasterComponent::useImport (const Args& args, Completion done)
{
    if (refusedForPaidMaster ("new track"))
        return done (Answer().set ("ok", false).set ("error", messageKeepPaid));

    const auto id = textArg (args, 0);
    const auto import = availableImport (id);
    if (! import)
        return done (Answer().set ("ok", false).set ("error", messageNotAudio));
    const auto& [file, name] = *import;

    const bool current = session.hasTrack && session.track.file == file
                         && (session.state == MasterSession::loaded || session.state == MasterSession::ready);
    if (! current)
        session.loadFile (file, name);
    trackImportId = id;

    done (Answer().set ("ok", true).set ("reloaded", ! current));
}

void MasterComponent::setSettings (const Args& args, Completion done)
{
    if (! args.isEmpty())
        session.setSettings (settingsFromVar (args[0]));
    done (settingsToVar (session.settings));
}

void MasterComponent::start (const Args&, Completion done)
{
    if (refusedForPaidMaster ("new master"))
    {
        // The state as it is, with the reason where a failed start puts it.
        auto answer = session.toVar();
        answer.getDynamicObject()->setProperty ("error", messageKeepPaid);
        return done (answer);
    }

    session.startMaster();
    done (session.toVar());
}

void MasterComponent::cancel (const Args&, Completion done)
{
    session.cancel();
    done (juce::var());
}

void MasterComponent::reset (const Args&, Completion done)
{
    if (refusedForPaidMaster ("reset"))
        return done (Answer().set ("ok", false).set ("error", messageKeepPaid));

    session.reset();
    dropPlayableCopies ({});
    done (juce::var());
}

// An import's file and name, when the store holds it and it is available.
std::optional<std::pair<juce::File, juce::String>> MasterComponent::availableImport (const juce::String& id)
{
    const juce::ScopedLock sl (imports.lock);
    const auto* entry = imports.find (id);
    if (entry == nullptr || ! entry->available)
        return std::nullopt;
    return std::make_pair (juce::File (entry->path), entry->name);
}

// How much audio an import holds, measured off the message thread:
// {duration, declaredDuration}, the second 0 unless the file is cut short.
void MasterComponent::importLength (const Args& args, Completion done)
{
    const auto import = availableImport (textArg (args, 0));
    if (! import)
        return done (Answer().set ("error", messageNotAudio));
    const auto file = import->first;
    const auto name = import->second;

    std::weak_ptr<bool> weak = alive;
    executor.execute ([weak, formatsPtr = &formats, file, name, done] {
        // The formats live as long as the page host, which waits for the pool.
        const auto held = measureHeldAudio (*formatsPtr, file);
        if (held && held->declaredSeconds > 0)
            logLine ("import length: " + name + " holds " + juce::String (held->seconds, 2) + " s of audio, its header says "
                     + juce::String (held->declaredSeconds, 2) + " s");

        juce::MessageManager::callAsync ([weak, held, done] {
            if (auto flag = weak.lock(); flag == nullptr || ! *flag)
                return;
            if (held && held->seconds > maxTrackSeconds)
                done (Answer().set ("error", messageTooLong));
            else if (held)
                done (Answer().set ("duration", held->seconds).set ("declaredDuration", held->declaredSeconds));
            else
                done (Answer().set ("error", messageNotAudio));
        });
    });
}

// The import's file checked as itself, off the message thread: {kind,
// channels, duration} when it is taken, {error} in the service's words when not, with
// the reason in the log.
void MasterComponent::checkImport (const Args& args, Completion done)
{
    const auto import = availableImport (textArg (args, 0));
    if (! import)
        return done (Answer().set ("error", messageNotAudio));
    const auto file = import->first;
    const auto name = import->second;

    std::weak_ptr<bool> weak = alive;
    executor.execute ([weak, file, name, done] {
        const auto check = kestrune::checkAudioFile (file, extensionOfName ("/" + name));
        if (check.taken())
            logLine ("import check: " + name + " taken: " + check.reason);
        else
            logLine ("import check: " + name + " refused: " + check.reason);

        const juce::var answer = check.taken() ? juce::var (Answer().set ("kind", check.kind)
                                                                  .set ("channels", (int) check.reader->numChannels)
                                                                  .set ("duration", (double) check.reader->lengthInSamples / check.reader->sampleRate))
                                               : juce::var (Answer().set ("error", check.words));
        juce::MessageManager::callAsync ([weak, answer, done] {
            if (auto flag = weak.lock(); flag == nullptr || ! *flag)
                return;
            done (answer);
        });
    });
}

// A copy of an import that the browser view can read, for the page's own
// analysis and player: the page asks for it only for a file its view
// cannot read. The file is checked as itself first; the copy is decoded off
// the message thread into the import cache and registered as an import of
// its own, for this run only; the page keeps the original's id for
// everything else, so mastering, the probe and the service take the
// original. One file is the page's at a time: asking for a copy drops the
// copies of every other file. Answers {id, sourceBytes} of the copy, or
// {error} in words a person can act on.
void MasterComponent::playableCopy (const Args& args, Completion done)
{
    const auto id = textArg (args, 0);
    dropPlayableCopies (id);

    juce::File file;
    juce::String name;
    {
        const juce::ScopedLock sl (imports.lock);
        const auto* entry = imports.find (id);
        if (entry == nullptr || ! entry->available)
            return done (Answer().set ("error", messageNotAudio));
        file = juce::File (entry->path);
        name = entry->name;

        if (const auto made = playableCopies.find (id); made != playableCopies.end())
        {
            if (const auto* copy = imports.find (made->second); copy != nullptr && copy->available && juce::File (copy->path).existsAsFile())
                return done (Answer().set ("id", made->second).set ("sourceBytes", file.getSize()));
            playableCopies.erase (made);
        }
    }

    if (auto running = copyJobs.find (id); running != copyJobs.end())
        return running->second.waiters.push_back (std::move (done));

    const auto copyId = juce::Uuid().toString();
    const auto target = imports.cacheFileFor (copyId, ImportStore::runOnlyExtension);
    const auto part = imports.cacheFileFor (copyId, "part");
    auto& job = copyJobs[id];
    job.cancel = makeCancelToken();
    job.waiters.push_back (std::move (done));
    runningCopies.push_back ({ job.cancel, std::make_shared<juce::WaitableEvent> (true), part, copyId });
    logLine ("playable copy: " + name + " is written as WAV for the page");

    std::weak_ptr<bool> weak = alive;
    executor.execute ([this, weak, file, name, id, copyId, target, part,
                       cancel = job.cancel, finished = runningCopies.back().finished] {
        // The import cache outlives every copy: the page host drops its
        // copies and waits for them before it goes.
        const auto outcome = target.getFullPathName().isEmpty()
                                 ? CopyOutcome { {}, "no place for it in the import cache", {}, false }
                                 : writePlayableCopy (imports, file, name, copyId, part, cancel);
        finished->signal();

        juce::MessageManager::callAsync ([this, weak, outcome, file, name, id, copyId, target, part, cancel] {
            if (auto flag = weak.lock(); flag == nullptr || ! *flag)
                return;
            copyEnded (cancel);

            const auto job = copyJobs.find (id);
            const bool wanted = job != copyJobs.end() && job->second.cancel == cancel && ! isCancelled (cancel);
            if (! wanted || outcome.dropped)
            {
                part.deleteFile();
                imports.release (copyId);
                logLine ("playable copy: " + name + " dropped: no longer the page's file");
                return;
            }

            auto waiters = std::move (job->second.waiters);
            copyJobs.erase (job);

            juce::String copyImport, failure = outcome.failure;
            if (outcome.refusal.isEmpty() && failure.isEmpty())
            {
                if (part.moveFileTo (target))
                    copyImport = imports.registerCaptured (target, name, "audio/wav");
                if (copyImport.isEmpty())
                {
                    part.deleteFile();
                    target.deleteFile();
                    failure = "the import cache refused it";
                }
            }
            imports.release (copyId);

            if (copyImport.isNotEmpty())
                playableCopies[id] = copyImport;
            else if (outcome.refusal.isNotEmpty())
                logLine ("playable copy: " + name + " refused before any copy: " + outcome.logReason);
            else
                logLine ("playable copy: " + name + " could not be written: " + failure);

            const auto sourceBytes = juce::File (file).getSize();
            for (auto& waiter : waiters)
            {
                if (copyImport.isNotEmpty())
                    waiter (Answer().set ("id", copyImport).set ("sourceBytes", sourceBytes));
                else if (outcome.refusal.isNotEmpty())
                    waiter (Answer().set ("error", outcome.refusal));
                else
                    waiter (Answer().set ("error", "Kestrune Master could not make a copy of " + quoted (name) + " to play here: " + failure));
            }
        });
    });
}

void MasterComponent::dropCopies (const Args& args, Completion done)
{
    dropPlayableCopies (textArg (args, 0));
    done (juce::var());
}

// Every copy but that of `keep` is no longer the page's: those being
// written stop at their next block and leave nothing, those written go.
void MasterComponent::dropPlayableCopies (const juce::String& keep)
{
    for (auto it = copyJobs.begin(); it != copyJobs.end();)
    {
        if (it->first == keep)
        {
            ++it;
            continue;
        }
        it->second.cancel->store (true);
        auto waiters = std::move (it->second.waiters);
        it = copyJobs.erase (it);
        for (auto& waiter : waiters)
            waiter (Answer().set ("error", "Another file was taken.").set ("dropped", true));
    }

    for (auto it = playableCopies.begin(); it != playableCopies.end();)
    {
        if (it->first == keep)
        {
            ++it;
            continue;
        }
        imports.dropRunOnly (it->second);
        it = playableCopies.erase (it);
    }
}

void MasterComponent::copyEnded (const CancelToken& cancel)
{
    runningCopies.erase (std::remove_if (runningCopies.begin(), runningCopies.end(),
                                         [&] (const RunningCopy& copy) { return copy.cancel == cancel; }),
                         runningCopies.end());
}

void MasterComponent::quote (const Args& args, Completion done)
{
    const auto code = textArg (args, 0).trim();
    if (code.isEmpty())
        return done (Answer().set ("amount", 9.0).set ("free", false).set ("code", juce::String()).set ("label", juce::String()));

    std::weak_ptr<bool> weak = alive;
    executor.execute ([weak, apiPtr = &api, code, done, cancelToken = quoteCancel] {
        // The client lives as long as the page host, which waits for the pool
        // before it goes; the cancel token makes that wait short.
        auto result = apiPtr->validateDiscount (code, cancelToken);

        juce::MessageManager::callAsync ([weak, result = std::move (result), done] {
            if (auto flag = weak.lock(); flag == nullptr || ! *flag)
                return;

            if (result.value.has_value())
                done (Answer()
                          .set ("amount", result.value->finalCents / 100.0)
                          .set ("free", result.value->free)
                          .set ("code", result.value->code)
                          .set ("label", result.value->label));
            else
                done (Answer().set ("error", result.error));
        });
    });
}

void MasterComponent::checkout (const Args& args, Completion done)
{
    session.startCheckout (textArg (args, 0));
    done (session.toVar());
}

void MasterComponent::checkoutInBrowser (const Args&, Completion done)
{
    const auto url = session.payment.checkoutUrl;
    if (url.isNotEmpty())
    {
        // The payment page is https; the stand-in service on this machine is plain http.
        LaunchSchemes schemes;
        schemes.httpLoopback = true;
        if (kestrune::openExternal (url, schemes))
        {
            session.setCheckoutInBrowser();
            closeCheckoutWindowSoon();
        }
        else
        {
            // Nothing opened anywhere: the checkout window stays, in front.
            session.checkoutBrowserFailed();
            if (checkoutWindow != nullptr)
                checkoutWindow->toFront (true);
        }
    }
    done (juce::var());
}

void MasterComponent::checkoutVerify (const Args&, Completion done)
{
    session.verifyPayment (true);
    done (juce::var());
}

// Without an argument: the session's own master. With an object key (or
// when only a master kept apart is there to save, as when the close
// question's "Save master" is answered): that kept master.
void MasterComponent::download (const Args& args, Completion done)
{
    saveMaster (textArg (args, 0), [done] (SaveStart outcome) {
        if (outcome == SaveStart::started)
            done (Answer().set ("ok", true));
        else if (outcome == SaveStart::cancelled)
            done (Answer().set ("cancelled", true));
        else if (outcome == SaveStart::unavailable)
            done (Answer().set ("ok", false).set ("unavailable", true));
        else
            done (Answer().set ("ok", false));
    });
}

void MasterComponent::saveMaster (juce::String key, std::function<void (SaveStart)> done)
{
    const auto ownMasterPaid = [this] {
        return session.state == MasterSession::paid || session.state == MasterSession::delivered;
    };

    if (key.isEmpty() && ! ownMasterPaid())
        key = session.firstUnsavedKept();

    if (key.isNotEmpty() && ! (ownMasterPaid() && key == session.master.objectKey))
    {
        const auto* kept = session.findKept (key);
        if (kept == nullptr || kept->downloading || kept->gone)
            return done (SaveStart::refused);

        // The service is asked first: a master it no longer has, or a
        // service that cannot be reached, is said without a save dialog.
        std::weak_ptr<bool> weak = alive;
        return session.checkKept (key, [this, weak, key, done = std::move (done)] (bool available) mutable {
            if (auto flag = weak.lock(); flag == nullptr || ! *flag)
                return;
            const auto* stillKept = session.findKept (key);
            if (! available || stillKept == nullptr)
                return done (SaveStart::unavailable);

            chooseMasterTarget (MasterSession::suggestedFileNameFor (stillKept->trackName), std::move (done),
                                [this, key] (const juce::File& target) {
                                    // It may have been saved or let go while the dialog was open.
                                    const auto* keptNow = session.findKept (key);
                                    if (keptNow == nullptr || keptNow->downloading || keptNow->gone)
                                        return false;
                                    session.downloadKept (key, target);
                                    return true;
                                });
        });
    }

    if (! ownMasterPaid())
        return done (SaveStart::refused);

    // The session's own master is asked about first too: nobody picks a
    // file name for a master that cannot come.
    std::weak_ptr<bool> weak = alive;
    session.checkMaster ([this, weak, ownMasterPaid, done = std::move (done)] (bool available) mutable {
        if (auto flag = weak.lock(); flag == nullptr || ! *flag)
            return;
        if (! available || ! ownMasterPaid())
            return done (SaveStart::unavailable);

        chooseMasterTarget (session.suggestedFileName(), std::move (done), [this, ownMasterPaid] (const juce::File& target) {
            // The session may have moved on while the dialog was open.
            if (! ownMasterPaid())
                return false;
            session.download (target);
            return true;
        });
    });
}

void MasterComponent::chooseMasterTarget (const juce::String& suggestedName, std::function<void (SaveStart)> done,
                                          std::function<bool (const juce::File&)> saveTo)
{
    showDialog ({ true, "Save your master", freeFileFor (saveFolder(), suggestedName), "*.wav" },
                [this, done, saveTo] (const juce::File& chosen) {
                    if (chosen.getFullPathName().isEmpty())
                        return done (SaveStart::cancelled);

                    const auto target = withWavExtension (chosen);
                    auto save = [done, target, saveTo] {
                        done (saveTo (target) ? SaveStart::started : SaveStart::refused);
                    };

                    // The dialog asked about the name the user typed; a different
                    // file that already exists under the stored name needs its own question.
                    if (target != chosen && target.exists())
                    {
                        std::weak_ptr<bool> weak = alive;
                        return confirm (target.getFileName() + " already exists. Do you want to replace it?",
                                        [weak, done, save] (bool replace) {
                                            if (auto flag = weak.lock(); flag == nullptr || ! *flag)
                                                return;
                                            if (replace)
                                                save();
                                            else
                                                done (SaveStart::cancelled);
                                        });
                    }
                    save();
                });
}

void MasterComponent::reveal (const Args&, Completion done)
{
    const auto saved = session.delivery.savedFile;
    const bool exists = saved.getFullPathName().isNotEmpty() && saved.existsAsFile();
    if (exists)
        showFileInFileManager (saved);
    done (Answer().set ("ok", exists));
}

void MasterComponent::openExternal (const Args& args, Completion done)
{
    if (! args.isEmpty())
    {
        const auto url = args[0].toString();
        const auto scheme = url.upToFirstOccurrenceOf (":", false, false);
        if (url.containsChar (':') && (scheme == "https" || scheme == "mailto"))
        {
            LaunchSchemes schemes;
            schemes.mailto = true;
            kestrune::openExternal (url, schemes);
        }
    }
    done (juce::var());
}

void MasterComponent::log (const Args& args, Completion done)
{
    if (! args.isEmpty())
        logLine ("[js] " + args[0].toString());
    done (juce::var());
}
} // namespace kestrune::master
