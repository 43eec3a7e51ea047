/*
 * Keeps a per-user folder of audio files keyed by 32-digit lower-case hexadecimal ids, with a map
 * of entries that say which file serves each id and whether a complete copy lies in the folder.
 * Files arrive three ways: registered where they lie and then copied in on the one-thread pool
 * through ensureCached and copyToCache; streamed as Base64 chunks from importBegin to importEnd
 * into a ".part" file that is renamed on success; or registered as a finished capture already in
 * the folder. resolve rebuilds an entry for an id saved by an earlier run. cleanup, reserve and
 * release keep the folder within age and size limits while sparing files that entries, running
 * imports or open reservations hold.
 */
#include "ImportStore.h"

#include "DiagnosticLog.h"

#include <algorithm>
#include <vector>

namespace kestrune
{

namespace
{
    juce::String newId()
    {
        return juce::Uuid().toString();   // 32 lower-case hexadecimal digits
    }

    /** Values of the Base64 characters by byte: 64 for "=", -1 outside the
        alphabet. Every byte of a multi-byte UTF-8 character is outside it. */
    struct Base64Table
    {
        signed char value[256];

        Base64Table() noexcept
        {
            std::fill (std::begin (value), std::end (value), (signed char) -1);
            for (int c = 'A'; c <= 'Z'; ++c) value[c] = (signed char) (c - 'A');
            for (int c = 'a'; c <= 'z'; ++c) value[c] = (signed char) (c - 'a' + 26);
            for (int c = '0'; c <= '9'; ++c) value[c] = (signed char) (c - '0' + 52);
            value[(int) '+'] = 62;
            value[(int) '/'] = 63;
            value[(int) '='] = 64;
        }
    };

    /** Decodes the text group by group into `out` (which it clears first).
        Returns false at the first character that is not allowed where it
        stands, or when the text ends inside a group; `out` then holds the bytes
        of the groups before it. A chunk of 4 MiB of file data went through a
        per-character walk and a per-byte callback before, which held the whole
        import back; a table and one pass over the UTF-8 bytes keep it at
        memory speed. */
    bool decodeBase64 (const juce::String& text, std::vector<juce::uint8>& out)
    {
        // A function-local static, so the table is built once, on the first call, and the language
        // makes that first build thread-safe.
        static const Base64Table table;
        const auto* p = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());
        const auto size = text.getNumBytesAsUTF8();
        out.clear();
        // Room for the most bytes the text can give: three per whole group of four characters. A
        // tail of one to three characters gets no room and is never decoded; 10 bytes of text
        // reserve 6, the loop takes two groups and stops with at at 8, and the result is false
        // because 8 is not 10.
        out.resize (size / 4 * 3);

        auto* dst = out.data();
        size_t at = 0;
        bool ok = true;

        for (; at + 4 <= size; at += 4)
        {
            const int v0 = table.value[p[at]], v1 = table.value[p[at + 1]];
            const int v2 = table.value[p[at + 2]], v3 = table.value[p[at + 3]];

            // Any character outside the alphabet has the sign bit; "=" is the only value above 63.
            if (((v0 | v1 | v2 | v3) & ~63) == 0)
            {
                // Packs the four 6-bit values into 24 bits, first character highest, then splits
                // them into three bytes from the top.
                const auto bits = ((unsigned) v0 << 18) | ((unsigned) v1 << 12) | ((unsigned) v2 << 6) | (unsigned) v3;
                dst[0] = (juce::uint8) (bits >> 16);
                dst[1] = (juce::uint8) (bits >> 8);
                dst[2] = (juce::uint8) bits;
                dst += 3;
                continue;
            }

            // Here some value is negative or is the "=" marker; an unknown byte anywhere, or "="
            // in first or second place, stops decoding with out holding only the earlier groups.
            if (v0 < 0 || v1 < 0 || v2 < 0 || v3 < 0 || v0 == 64 || v1 == 64)
            {
                ok = false;
                break;
            }

            // A padded group: "=" in third place yields one byte, in fourth place
            // only two, whatever stands after it inside the group.
            const bool pad3 = v2 == 64, pad4 = v3 == 64;
            // A padded place counts as zero, so its bits add nothing to the bytes still written.
            const int b2 = pad3 ? 0 : v2;
            const int b3 = pad4 ? 0 : v3;
            *dst++ = (juce::uint8) ((v0 << 2) | (v1 >> 4));
            if (! pad3)
                *dst++ = (juce::uint8) (((v1 & 15) << 4) | (b2 >> 2));
            if (! pad3 && ! pad4)
                *dst++ = (juce::uint8) (((b2 & 3) << 6) | b3);
        }

        // Trims to what was really written, which is less than reserved after padded groups or an
        // early stop.
        out.resize ((size_t) (dst - out.data()));
        // True only when every character fell into a whole group and no group was refused; empty
        // text gives true with no bytes.
        return ok && at == size;
    }

    juce::String extensionWithDot (const juce::File& f)
    {
        const auto name = f.getFileName();
        const int dot = name.lastIndexOfChar ('.');
        // Keeps the dot and uses only the last one, so a name without a dot gives an empty string.
        return dot < 0 ? juce::String() : name.substring (dot);
    }

    juce::String nameWithoutExtension (const juce::File& f)
    {
        const auto name = f.getFileName();
        const int dot = name.lastIndexOfChar ('.');
        return dot < 0 ? name : name.substring (0, dot);
    }

    bool isPlainExtension (const juce::String& ext)
    {
        // One to five lower-case letters or digits, which keeps separators, dots and upper-case
        // letters out of any cache file name built from it.
        return ext.length() >= 1 && ext.length() <= 5 && ext.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789");
    }
}

//==============================================================================
ImportStore::ImportStore (const juce::File& folder)
    : directory (folder),
      pool (juce::ThreadPoolOptions{}.withThreadName ("KestruneImportCache").withNumberOfThreads (1))
{
    directory.createDirectory();
}

ImportStore::~ImportStore()
{
    // Queued copies capture this and touch the folder and maps, so they get up to ten seconds to
    // finish before teardown.
    waitForPendingCopies();

    const juce::ScopedLock sl (lock);

    // Each unfinished chunked import has its stream closed before its ".part" file is deleted.
    for (auto& [id, import] : pending)
    {
        import.stream.reset();
        cacheFileFor (id, "part").deleteFile();
    }

    pending.clear();
}

void ImportStore::waitForPendingCopies()
{
    const auto start = juce::Time::getMillisecondCounter();

    // Polls every 10 ms while the pool still holds jobs and gives up after 10000 ms.
    while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < start + 10000)
        juce::Thread::sleep (10);
}

bool ImportStore::isValidId (const juce::String& id)
{
    return id.length() == 32 && id.containsOnly ("0123456789abcdef");
}

juce::File ImportStore::defaultDirectory()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Caches/Kestrune/imports");
}

juce::File ImportStore::cacheFileFor (const juce::String& id, const juce::String& extension) const
{
    // Both parts are checked so that the name can never hold a separator or "..".
    if (! isValidId (id) || ! isPlainExtension (extension))
        return {};

    return directory.getChildFile (id + "." + extension);
}

juce::String ImportStore::extensionFor (const juce::String& name, const juce::String& mime)
{
    // The name is made legal and its extension lower-cased, so a name ending ".WAV" gives "wav";
    // an extension over five characters or with other characters falls through to the MIME type,
    // and "bin" ends the chain.
    const auto legal = juce::File::createLegalFileName (name);
    const int dot = legal.lastIndexOfChar ('.');

    if (dot >= 0)
    {
        const auto ext = legal.substring (dot + 1).toLowerCase();
        if (isPlainExtension (ext))
            return ext;
    }

    if (mime == "audio/wav" || mime == "audio/x-wav") return "wav";
    if (mime == "audio/flac")                         return "flac";
    if (mime == "audio/mpeg")                         return "mp3";
    return "bin";
}

juce::String ImportStore::mimeTypeForFile (const juce::File& file)
{
    const auto ext = extensionWithDot (file).toLowerCase();

    if (ext == ".wav" || ext == ".wave") return "audio/wav";
    if (ext == ".flac")                  return "audio/flac";
    if (ext == ".mp3")                   return "audio/mpeg";
    if (ext == ".aif" || ext == ".aiff") return "audio/aiff";
    if (ext == ".ogg" || ext == ".oga")  return "audio/ogg";
    if (ext == ".opus")                  return "audio/ogg";
    if (ext == ".m4a" || ext == ".mp4")  return "audio/mp4";
    if (ext == ".aac")                   return "audio/aac";
    if (ext == ".webm")                  return "audio/webm";
    if (ext == ".caf")                   return "audio/x-caf";
    return "application/octet-stream";
}

//==============================================================================
juce::String ImportStore::registerExisting (const juce::File& file)
{
    const juce::ScopedLock sl (lock);

    // The entry points at the file where it lies, so cachedPath stays empty until copyToCache
    // runs; a negative size is held as 0.
    Entry e;
    e.id = newId();
    e.path = file.getFullPathName();
    e.name = file.getFileName();
    e.mime = mimeTypeForFile (file);
    e.size = juce::jmax ((juce::int64) 0, file.getSize());
    e.available = true;
    e.cached = false;

    entries[e.id] = e;
    logLine ("import registerExisting id=" + e.id + " name=" + e.name + " bytes=" + juce::String (e.size));
    return e.id;
}

juce::String ImportStore::registerCaptured (const juce::File& file, const juce::String& name, const juce::String& mime)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile() || ! file.isAChildOf (directory))
    {
        logLine ("registerCaptured rejected: not a file in the cache dir: " + file.getFullPathName());
        return {};
    }

    const juce::ScopedLock sl (lock);

    // The stem becomes the id when it has the store's form and no entry uses it yet; otherwise a
    // fresh id is made and the file keeps its own name.
    auto id = nameWithoutExtension (file);
    if (! isValidId (id) || entries.count (id) > 0)
        id = newId();

    Entry e;
    e.id = id;
    e.path = file.getFullPathName();
    e.cachedPath = e.path;
    e.name = name;
    e.mime = mime;
    e.size = file.getSize();
    e.available = true;
    e.cached = true;

    entries[id] = e;
    logLine ("import registerCaptured id=" + id + " name=" + name + " bytes=" + juce::String (e.size));
    return id;
}

juce::File ImportStore::findCachedFile (const juce::String& id) const
{
    if (! isValidId (id))
        return {};

    // The pattern matches any extension, ".part" included, so each hit is checked again below; the
    // first file that passes is returned.
    for (const auto& f : directory.findChildFiles (juce::File::findFiles, false, id + ".*"))
    {
        if (nameWithoutExtension (f) != id || extensionWithDot (f) == ".part" || f.getSize() <= 0)
            continue;

        // Only files that the store itself could have written count.
        if (cacheFileFor (id, f.getFileExtension().substring (1)) != f)
            continue;

        return f;
    }

    return {};
}

std::optional<ImportStore::Entry> ImportStore::resolve (const juce::String& id, const juce::String& originalPath,
                                                        const juce::String& name, const juce::String& mime)
{
    // The id comes from a saved project: anything but the store's own form could
    // name a file outside the folder, so it resolves to nothing.
    if (! isValidId (id))
    {
        logLine ("import not resolvable id=" + id + " path=" + originalPath);
        return std::nullopt;
    }

    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (id);

        if (it != entries.end())
        {
            // A copy taken under the lock, so later map changes cannot touch what the caller gets;
            // an entry whose file has gone falls through to the folder, then to the original.
            auto copy = it->second;
            if (copy.available && copy.path.isNotEmpty() && juce::File (copy.path).existsAsFile())
                return copy;
        }
    }

    const auto cached = findCachedFile (id);

    if (cached != juce::File() && cached.existsAsFile())
    {
        const juce::ScopedLock sl (lock);

        Entry e;
        e.id = id;
        e.path = cached.getFullPathName();
        e.cachedPath = e.path;
        // A name and type saved with the project come first; the file's own name and its
        // extension's type fill in when they are empty.
        e.name = name.isNotEmpty() ? name : cached.getFileName();
        e.mime = mime.isNotEmpty() ? mime : mimeTypeForFile (cached);
        e.size = cached.getSize();
        e.available = true;
        e.cached = true;

        entries[id] = e;
        logLine ("import resolved from cache id=" + id + " bytes=" + juce::String (e.size));
        return e;
    }

    // Last resort: the original, only at an absolute path and only with a size from 1 byte to
    // maxFileBytes.
    if (originalPath.isNotEmpty() && juce::File::isAbsolutePath (originalPath))
    {
        const juce::File original (originalPath);
        const auto size = original.getSize();

        if (original.getFullPathName().isNotEmpty() && original.existsAsFile() && size >= 1 && size <= maxFileBytes)
        {
            Entry e;
            e.id = id;
            e.path = original.getFullPathName();
            e.name = name.isNotEmpty() ? name : original.getFileName();
            e.mime = mime.isNotEmpty() ? mime : mimeTypeForFile (original);
            e.size = size;
            e.available = true;
            e.cached = false;

            {
                const juce::ScopedLock sl (lock);
                entries[id] = e;
            }

            // Queues a fresh copy into the folder; the entry is returned before that copy
            // finishes.
            ensureCached (id);
            logLine ("import resolved from original id=" + id + " path=" + originalPath + " (caching again)");
            return e;
        }
    }

    logLine ("import not resolvable id=" + id + " path=" + originalPath);
    return std::nullopt;
}

ImportStore::Entry* ImportStore::find (const juce::String& id)
{
    const juce::ScopedLock sl (lock);
    auto it = entries.find (id);
    // The pointer survives other ids being added, as map nodes do not move, but not dropRunOnly
    // erasing this id.
    return it == entries.end() ? nullptr : &it->second;
}

//==============================================================================
juce::String ImportStore::importBegin (const juce::String& name, juce::int64 size, const juce::String& mime)
{
    // One unsigned comparison refuses sizes below 1 and above maxFileBytes: 0 minus 1 becomes the
    // largest unsigned value, while 104857600 gives 104857599, which is not greater and passes.
    if ((juce::uint64) (size - 1) > (juce::uint64) (maxFileBytes - 1))
    {
        logLine ("import begin rejected, size=" + juce::String (size));
        return {};
    }

    const juce::ScopedLock sl (lock);

    Entry e;
    e.id = newId();
    e.name = juce::File::createLegalFileName (name);
    e.mime = mime;

    const auto ext = extensionFor (e.name, mime);
    e.path = cacheFileFor (e.id, ext).getFullPathName();
    e.cachedPath = e.path;
    e.size = size;

    const auto part = cacheFileFor (e.id, "part");
    // Bytes go to "<id>.part" through a 16 KiB buffer, so a half-written import never carries the
    // final name that findCachedFile accepts.
    auto stream = std::make_unique<juce::FileOutputStream> (part, 16384);

    if (stream->failedToOpen())
    {
        logLine ("import begin: could not open " + part.getFullPathName());
        stream.reset();
        return {};
    }

    // The entry stays unavailable until importEnd succeeds.
    pending[e.id] = PendingImport { std::move (stream), 0 };
    entries[e.id] = e;
    logLine ("import begin id=" + e.id + " name=" + name + " bytes=" + juce::String (size));
    return e.id;
}

bool ImportStore::importChunk (const juce::String& id, const juce::String& base64Text)
{
    const juce::ScopedLock sl (lock);

    auto it = pending.find (id);
    auto entry = entries.find (id);
    if (it == pending.end() || entry == entries.end())
        return false;

    auto& import = it->second;

    // A chunk that would take the file past its declared size is refused whole,
    // before anything of it is written.
    std::vector<juce::uint8> bytes;
    const bool wellFormed = decodeBase64 (base64Text, bytes);
    const auto incoming = (juce::int64) bytes.size();

    // Example: declared 1000 bytes with 900 written; a chunk decoding to 150 bytes makes 1050 and
    // is refused, leaving written at 900.
    if (import.written + incoming > entry->second.size)
    {
        logLine ("import chunk refused id=" + id + ": more than the declared " + juce::String (entry->second.size) + " bytes");
        return false;
    }

    // The groups before a bad character stay written.
    if (! bytes.empty() && ! import.stream->write (bytes.data(), bytes.size()))
        return false;

    import.written += incoming;
    // A malformed chunk returns false although its leading groups were written and counted, so
    // written still matches the stream.
    return wellFormed;
}

bool ImportStore::importEnd (const juce::String& id, juce::String& error)
{
    const juce::ScopedLock sl (lock);

    auto it = pending.find (id);
    auto entryIt = entries.find (id);

    if (it == pending.end() || entryIt == entries.end())
    {
        error = "unknown import";
        return false;
    }

    // Resetting flushes and closes the ".part" file before its size is read; the pending record
    // goes whatever the outcome, so a failed import cannot be continued.
    it->second.stream.reset();
    pending.erase (it);

    auto& entry = entryIt->second;
    const auto part = cacheFileFor (id, "part");
    const auto actual = part.getSize();

    if (actual != entry.size)
    {
        error = "size mismatch, expected " + juce::String (entry.size) + " got " + juce::String (actual);
        part.deleteFile();
        logLine ("import end FAILED id=" + id + " " + error);
        return false;
    }

    const juce::File finalFile (entry.cachedPath);

    // The rename into "<id>.<extension>", fixed at importBegin, is what makes the entry available.
    if (! finalFile.isAChildOf (directory) || ! part.moveFileTo (finalFile))
    {
        error = "could not finalise cache file";
        part.deleteFile();
        return false;
    }

    entry.available = true;
    entry.cached = true;
    logLine ("import end id=" + id + " bytes=" + juce::String (actual) + " cached=" + finalFile.getFileName());
    return true;
}

bool ImportStore::ensureCached (const juce::String& id)
{
    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (id);

        if (it == entries.end() || ! isValidId (id))
            return false;

        if (it->second.cached)
            return true;
    }

    // The copy runs later on the pool's single thread, one copy at a time; true here means only
    // queued, and the copy's own result is not passed back.
    pool.addJob ([this, id] { copyToCache (id); });
    return true;
}

bool ImportStore::copyToCache (const juce::String& id)
{
    juce::String originalPath;
    juce::File finalFile;

    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (id);

        // Fields are copied out under the lock so the file copy below runs without holding it.
        if (it == entries.end() || ! it->second.available)
            return false;

        if (it->second.cached)
            return true;

        originalPath = it->second.path;
        finalFile = cacheFileFor (id, extensionFor (it->second.name, it->second.mime));
    }

    if (finalFile == juce::File())
        return false;   // not an id of the store's own form

    const juce::File original (originalPath);

    if (originalPath.isEmpty() || ! original.existsAsFile())
    {
        logLine ("import cache copy failed, original missing: " + originalPath);
        return false;
    }

    const auto part = cacheFileFor (id, "part");
    // A part left by an earlier attempt goes first, so the size check compares only this copy.
    part.deleteFile();
    const auto start = juce::Time::getMillisecondCounterHiRes();

    if (! original.copyFileTo (part) || part.getSize() != original.getSize() || ! part.moveFileTo (finalFile))
    {
        part.deleteFile();
        logLine ("import cache copy FAILED id=" + id);
        return false;
    }

    {
        // The entry may have been dropped while the copy ran; the file then stays on disk unheld,
        // for cleanup to take.
        const juce::ScopedLock sl (lock);
        auto it = entries.find (id);

        if (it != entries.end())
        {
            it->second.cachedPath = finalFile.getFullPathName();
            it->second.cached = true;
        }
    }

    logLine ("import cached id=" + id + " bytes=" + juce::String (finalFile.getSize())
             + " ms=" + juce::String (juce::Time::getMillisecondCounterHiRes() - start));
    return true;
}

//==============================================================================
ImportStore::CleanupResult ImportStore::cleanup()
{
    return cleanup (defaultMaxAgeSeconds, defaultMaxPartAgeSeconds, defaultMaxTotalBytes);
}

ImportStore::CleanupResult ImportStore::cleanup (double maxAgeSeconds, double maxPartAgeSeconds, juce::int64 maxTotalBytes)
{
    struct Record
    {
        juce::File file;
        juce::int64 time;
        juce::int64 size;
    };

    CleanupResult result;
    const auto now = juce::Time::currentTimeMillis();
    std::vector<Record> records;

    // Each file directly in the folder is judged by reservation, then as a run-only leftover, then
    // by age; survivors go to the size pass.
    for (const auto& f : directory.findChildFiles (juce::File::findFiles, false, "*"))
    {
        const bool isPart = extensionWithDot (f) == ".part";
        const auto time = f.getLastModificationTime().toMilliseconds();
        const auto size = f.getSize();

        bool running, runOnlyLeftOver;
        {
            const juce::ScopedLock sl (lock);
            // A file being written for a reservation counts as its reservation.
            if (reservations.count (nameWithoutExtension (f)) > 0)
                continue;
            running = pending.count (nameWithoutExtension (f)) > 0;
            const auto held = entries.find (nameWithoutExtension (f));
            // A ".copy" file is a leftover unless an entry's cachedPath names that exact file.
            runOnlyLeftOver = extensionWithDot (f) == juce::String (".") + runOnlyExtension
                              && (held == entries.end() || held->second.cachedPath != f.getFullPathName());
        }

        if (runOnlyLeftOver && f.deleteFile())
        {
            ++result.deleted;
            continue;
        }

        if (! running)
        {
            // Age in seconds since the last change; age alone decides, whether or not an entry
            // holds the file, and ".part" files get the shorter limit.
            const double age = (double) (now - time) * 0.001;

            if (age > (isPart ? maxPartAgeSeconds : maxAgeSeconds) && f.deleteFile())
            {
                ++result.deleted;
                continue;
            }
        }

        records.push_back ({ f, time, size });
    }

    juce::int64 total = 0;
    for (auto& r : records)
        total += r.size;

    // Oldest first, so the size pass takes the oldest unheld files first.
    std::stable_sort (records.begin(), records.end(), [] (const Record& a, const Record& b) { return a.time < b.time; });

    // Files being written (a copy under way) count with what they will be.
    juce::int64 reserved = 0;
    {
        const juce::ScopedLock sl (lock);
        for (const auto& [id, bytes] : reservations)
            reserved += bytes;
    }
    // With the 2 GiB default and 500 MiB reserved, files are deleted until at most 1.5 GiB remain.
    maxTotalBytes -= reserved;

    for (auto& r : records)
    {
        if (total <= maxTotalBytes)
            break;

        // Held files are never deleted here, so the loop can end with total still above the
        // budget.
        bool held = false;
        {
            const juce::ScopedLock sl (lock);
            const auto path = r.file.getFullPathName();

            for (auto& [id, e] : entries)
                if (e.cachedPath == path)
                    held = true;
        }

        if (! held && r.file.deleteFile())
        {
            ++result.deleted;
            total -= r.size;
            r.size = 0;
        }
    }

    // An empty file that stays counts as neither deleted nor kept.
    for (auto& r : records)
        if (r.size > 0)
            ++result.kept;

    result.bytes = total;
    logLine ("import cache cleanup: deleted=" + juce::String (result.deleted) + " kept=" + juce::String (result.kept)
             + " bytes=" + juce::String (result.bytes));
    return result;
}

bool ImportStore::reserve (const juce::String& id, juce::int64 bytes, juce::int64 maxTotalBytes)
{
    // One reservation at a time is weighed against the folder, so two copies
    // starting together cannot both count on the same free room.
    const juce::ScopedLock one (weighing);

    // A file larger than the whole budget can never fit, so it is refused before anything is
    // deleted.
    if (! isValidId (id) || bytes < 0 || bytes > maxTotalBytes)
        return false;

    // Cleanup subtracts every open reservation too: with 2 GiB, 300 MiB asked and 200 MiB
    // reserved, it keeps at most 1548 MiB; if held files still fill 1600 MiB, 1600 + 200 + 300
    // passes 2048 and this fails.
    const auto left = cleanup (defaultMaxAgeSeconds, defaultMaxPartAgeSeconds, maxTotalBytes - bytes);
    const juce::ScopedLock sl (lock);
    juce::int64 reserved = 0;
    for (const auto& [other, held] : reservations)
        reserved += held;
    if (left.bytes + reserved + bytes > maxTotalBytes)
        return false;
    // Reserving an id again replaces its old amount.
    reservations[id] = bytes;
    return true;
}

void ImportStore::release (const juce::String& id)
{
    const juce::ScopedLock sl (lock);
    reservations.erase (id);
}

void ImportStore::dropRunOnly (const juce::String& id)
{
    juce::File file;
    {
        const juce::ScopedLock sl (lock);
        // The entry is forgotten whatever its file; the file is deleted outside the lock, only
        // below the folder and with the run-only extension.
        const auto it = entries.find (id);
        if (it == entries.end())
            return;
        file = juce::File (it->second.cachedPath);
        entries.erase (it);
    }
    if (file.getFullPathName().isNotEmpty() && file.isAChildOf (directory)
        && file.getFileExtension() == juce::String (".") + runOnlyExtension)
        file.deleteFile();
}

} // namespace kestrune
