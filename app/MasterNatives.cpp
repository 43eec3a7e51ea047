// The page's native functions: each answers its completion exactly once with
// one JSON value (the file dialogs when they close; a quote only while the
// page host lives).

#include "MasterComponent.h"
#include "CheckoutWindow.h"

#include "FileReveal.h"
#include "session/ImportProbe.h"
#include "shared/DiagnosticLog.h"
#include "shared/ExternalLauncher.h"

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

// The audio `source` holds, decoded, as a WAV in `target` at the file's own
// rate and channels: 24-bit where the file holds no more than that, 32-bit
// float otherwise. Written beside it first, so a copy cut short by a full
// disk or a program ended midway is never taken for a whole one (the import
// cache's cleanup takes such a part away). "" when written, else why not.
juce::String writePlayableCopy (juce::AudioFormatManager& formats, const juce::File& source, const juce::File& target)
{
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (source));
    if (reader == nullptr)
        return messageNotAudio;

    const auto part = target.withFileExtension ("part");
    part.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (part);
    if (! stream->openedOk())
        return stream->getStatus().getErrorMessage();

    juce::WavAudioFormat wav;
    const int bits = reader->bitsPerSample <= 24 ? 24 : 32;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), reader->sampleRate, reader->numChannels, bits, {}, 0));
    if (writer == nullptr)
        return "no WAV writer for " + juce::String (reader->numChannels) + " channels at " + juce::String (reader->sampleRate) + " Hz";
    stream.release();   // the writer owns it now

    const bool written = writer->writeFromAudioReader (*reader, 0, -1);
    const bool flushed = writer->flush();
    writer.reset();
    if (! written || ! flushed || part.getSize() <= 44)
    {
        part.deleteFile();
        return "the copy could not be written in full to " + part.getParentDirectory().getFullPathName();
    }
    if (! part.moveFileTo (target))
    {
        part.deleteFile();
        return "the copy could not be moved to " + target.getFullPathName();
    }
    return {};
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
    juce::File file;
    juce::String name;
    {
        const juce::ScopedLock sl (imports.lock);
        const auto* entry = imports.find (id);
        if (entry == nullptr || ! entry->available)
            return done (Answer().set ("ok", false).set ("error", messageNotAudio));
        file = juce::File (entry->path);
        name = entry->name;
    }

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
    done (juce::var());
}

// How much audio an import holds, measured off the message thread:
// {duration, declaredDuration}, the second 0 unless the file is cut short.
void MasterComponent::importLength (const Args& args, Completion done)
{
    juce::File file;
    juce::String name;
    {
        const juce::ScopedLock sl (imports.lock);
        const auto* entry = imports.find (textArg (args, 0));
        if (entry == nullptr || ! entry->available)
            return done (Answer().set ("error", messageNotAudio));
        file = juce::File (entry->path);
        name = entry->name;
    }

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
// duration} when it is taken, {error} in the service's words when not, with
// the reason in the log.
void MasterComponent::checkImport (const Args& args, Completion done)
{
    juce::File file;
    juce::String name;
    {
        const juce::ScopedLock sl (imports.lock);
        const auto* entry = imports.find (textArg (args, 0));
        if (entry == nullptr || ! entry->available)
            return done (Answer().set ("error", messageNotAudio));
        file = juce::File (entry->path);
        name = entry->name;
    }

    std::weak_ptr<bool> weak = alive;
    executor.execute ([weak, file, name, done] {
        const auto check = kestrune::checkAudioFile (file, extensionOfName ("/" + name));
        if (check.taken())
            logLine ("import check: " + name + " taken: " + check.reason);
        else
            logLine ("import check: " + name + " refused: " + check.reason);

        const juce::var answer = check.taken() ? juce::var (Answer().set ("kind", check.kind)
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
// cannot read. The copy is decoded off the message thread into the import
// cache (which prunes it with the rest) and registered as an import of its
// own; the page keeps the original's id for everything else, so mastering,
// the probe and the service take the original. Answers {id} of the copy, or
// {error} in words a person can act on.
void MasterComponent::playableCopy (const Args& args, Completion done)
{
    const auto id = textArg (args, 0);
    juce::File file;
    juce::String name;
    juce::File target;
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
                return done (Answer().set ("id", made->second));
            playableCopies.erase (made);
        }
    }

    auto& waiting = copiesBeingWritten[id];
    waiting.push_back (std::move (done));
    if (waiting.size() > 1)
        return;

    const auto copyId = juce::Uuid().toString();
    target = imports.cacheFileFor (copyId, "wav");
    logLine ("playable copy: " + name + " is written as WAV for the page");

    std::weak_ptr<bool> weak = alive;
    executor.execute ([this, weak, formatsPtr = &formats, file, name, id, target] {
        // The formats live as long as the page host, which waits for the pool.
        const auto why = target.getFullPathName().isEmpty() ? juce::String ("no place for it in the import cache")
                                                            : writePlayableCopy (*formatsPtr, file, target);
        juce::MessageManager::callAsync ([this, weak, why, name, id, target] {
            if (auto flag = weak.lock(); flag == nullptr || ! *flag)
                return;
            juce::String copyId;
            if (why.isEmpty())
                copyId = imports.registerCaptured (target, name, "audio/wav");
            if (copyId.isNotEmpty())
                playableCopies[id] = copyId;
            else
                logLine ("playable copy: " + name + " could not be written: " + (why.isNotEmpty() ? why : "the import cache refused it"));

            auto waiters = std::move (copiesBeingWritten[id]);
            copiesBeingWritten.erase (id);
            for (auto& waiter : waiters)
            {
                if (copyId.isNotEmpty())
                    waiter (Answer().set ("id", copyId));
                else if (why == messageNotAudio)
                    waiter (Answer().set ("error", messageNotAudio));
                else
                    waiter (Answer().set ("error", "Kestrune Master could not make a copy of " + quoted (name) + " to play here: " + (why.isNotEmpty() ? why : "the import cache refused it")));
            }
        });
    });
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
