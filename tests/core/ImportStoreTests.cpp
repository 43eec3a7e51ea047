// The import cache: registration, lookup, chunked import, cache copy and pruning.

#include "TestSupport.h"

#include "shared/ImportStore.h"

#include <unistd.h>

using kestrune::ImportStore;
using kestrune::test::TempDir;

namespace
{
// Each test gets a fresh temporary directory with the store's folder "cache" inside it. The
// members are built in the order they are declared, so folder comes from tmp and the store from
// folder. The store is held by unique_ptr so that a test can destroy it with reset() partway
// through and then check what is left on disk.
struct Store : public ::testing::Test
{
    TempDir tmp;
    juce::File folder = tmp / "cache";
    std::unique_ptr<ImportStore> store = std::make_unique<ImportStore> (folder);

    // Writes an empty file, then truncate extends it to size bytes without writing them. A file of
    // maxFileBytes therefore costs almost no time or disk space.
    juce::File makeFile (const juce::File& f, juce::int64 size)
    {
        f.getParentDirectory().createDirectory();
        f.replaceWithText ("");
        ::truncate (f.getFullPathName().toRawUTF8(), (off_t) size);
        return f;
    }

    // Lists the names directly inside dir, files and folders, without recursing, in a
    // case-sensitive sort. Two listings compare equal only when they hold the same entries.
    juce::StringArray namesIn (const juce::File& dir) const
    {
        juce::StringArray names;
        for (auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }

    // Encodes the string's UTF-8 bytes as Base64, the text importChunk takes. For example, "ABC"
    // gives "QUJD", as the decoding table below uses.
    static juce::String b64 (const juce::String& raw)
    {
        return juce::Base64::toBase64 (raw.toRawUTF8(), raw.getNumBytesAsUTF8());
    }
};
} // namespace

// Registering the same file twice gives two valid ids and two separate entries; nothing is merged
// by path. The name, the mime type (taken from the extension) and the size 123 come from the file.
// The entry is available but not yet cached.
TEST_F (Store, RegisterExistingGivesFreshIdsAndFindWorksUnderTheLock)
{
    auto f = makeFile (tmp / "song.flac", 123);
    const auto a = store->registerExisting (f);
    const auto b = store->registerExisting (f);

    EXPECT_TRUE (ImportStore::isValidId (a));
    EXPECT_NE (a, b);

    // The lock is held to the end of the test. It covers the find and every read through the
    // returned pointer, because find is read under the store's lock.
    const juce::ScopedLock sl (store->lock);
    auto* e = store->find (a);
    ASSERT_NE (e, nullptr);
    EXPECT_EQ (e->path, f.getFullPathName());
    EXPECT_EQ (e->name, "song.flac");
    EXPECT_EQ (e->mime, "audio/flac");
    EXPECT_EQ (e->size, 123);
    EXPECT_TRUE (e->available);
    EXPECT_FALSE (e->cached);
    EXPECT_EQ (store->entries.size(), 2u);
}

TEST_F (Store, HostileIdsReachNothingOutsideTheFolder)
{
    // Victims and a valid original beside the cache folder.
    auto victim = makeFile (tmp / "x.wav", 10);
    auto original = makeFile (tmp / "orig.wav", 10);
    const auto before = namesIn (tmp.dir);

    // Besides path tricks, separators and the empty string, the list has near-misses of a
    // 32-character lowercase hex id: uppercase, 31 and 33 characters, a leading "../", a trailing
    // "/" or "..", and a percent-encoded form.
    const char* hostile[] = { "../x", "..", "../../etc/passwd", "/etc/passwd", "a/b", "x", "", "..\\x",
                              "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                              "0123456789abcdef0123456789abcdef0", "../0123456789abcdef0123456789abcd",
                              "0123456789abcdef0123456789abcde/", "%2e%2e%2fx", "0123456789abcdef0123456789abcd.." };

    for (auto* id : hostile)
    {
        SCOPED_TRACE (id);
        // resolve gets an original that exists and is valid, so any refusal comes from the id
        // alone and not from a missing file.
        EXPECT_FALSE (store->resolve (id, original.getFullPathName(), "x.wav", "audio/wav").has_value());
        EXPECT_EQ (store->find (id), nullptr);
        EXPECT_FALSE (store->importChunk (id, "QUJD"));
        juce::String error;
        EXPECT_FALSE (store->importEnd (id, error));
        // A hostile id gets the same "unknown import" text as an id that never began.
        EXPECT_EQ (error, "unknown import");
        EXPECT_FALSE (store->ensureCached (id));
        EXPECT_FALSE (store->copyToCache (id));
        // cacheFileFor returns a default File with an empty path instead of a path built from the
        // id.
        EXPECT_EQ (store->cacheFileFor (id, "wav"), juce::File());
    }

    store.reset();   // waits for any copy
    // The listing beside the cache folder must match the snapshot exactly: nothing was created,
    // renamed or removed there.
    EXPECT_EQ (namesIn (tmp.dir), before);
    EXPECT_TRUE (namesIn (folder).isEmpty());
    // The victim keeps its 10 bytes, so nothing wrote into it or truncated it.
    EXPECT_EQ (victim.getSize(), 10);
}

TEST_F (Store, RegisterCapturedOnlyFromTheFolderAndKeepsAHexNameAsId)
{
    // Uuid's string is 32 hex digits, so a file named after it has a stem that registerCaptured
    // keeps as its id.
    const auto hex = juce::Uuid().toString();
    auto inside = makeFile (folder.getChildFile (hex + ".wav"), 100);
    EXPECT_EQ (store->registerCaptured (inside, "Capture", "audio/wav"), hex);

    // Files outside the folder are refused with an empty id. So are the folder itself and a file
    // that does not exist.
    auto again = makeFile ((tmp / "other").getChildFile ("x"), 1);   // outside
    EXPECT_EQ (store->registerCaptured (again, "n", "audio/wav"), "");
    EXPECT_EQ (store->registerCaptured (folder, "n", "audio/wav"), "");
    EXPECT_EQ (store->registerCaptured (folder.getChildFile ("missing.wav"), "n", "audio/wav"), "");

    // A file in a subfolder is accepted, but its stem is already taken by the first capture, so
    // the store gives it a new valid id.
    auto same = makeFile ((folder.getChildFile ("sub")).getChildFile (hex + ".wav"), 5);
    const auto second = store->registerCaptured (same, "n", "audio/wav");
    EXPECT_TRUE (ImportStore::isValidId (second));
    EXPECT_NE (second, hex) << "a taken id gives a fresh one";

    // A stem that is not a valid id still registers; the store makes up a valid id for it instead.
    auto oddName = makeFile (folder.getChildFile ("..hidden.wav"), 5);
    const auto odd = store->registerCaptured (oddName, "n", "audio/wav");
    EXPECT_TRUE (ImportStore::isValidId (odd)) << odd;

    // The refusal of the outside file must appear in the temporary log together with its full
    // path.
    const auto log = kestrune::test::useTempLog().loadFileAsString();
    EXPECT_TRUE (log.contains ("registerCaptured rejected: not a file in the cache dir: " + again.getFullPathName()));
}

TEST_F (Store, ResolveFallsThroughEntryCacheAndOriginal)
{
    const auto id = juce::Uuid().toString();

    // No entry, no cache file, no original.
    EXPECT_FALSE (store->resolve (id, "", "", "").has_value());
    // A failed resolve writes the id to the log.
    EXPECT_TRUE (kestrune::test::useTempLog().loadFileAsString().contains ("import not resolvable id=" + id));

    // An empty cache file and a partial file do not count: the original is used and copied again.
    makeFile (folder.getChildFile (id + ".wav"), 0);
    // A zero-byte ".wav" and a ".part" file are not taken as a cache copy. resolve falls through
    // to the original and starts a fresh copy in the background.
    makeFile (folder.getChildFile (id + ".part"), 50);
    auto original = makeFile (tmp / "take.wav", 64);

    // The name and mime arguments are empty, so both come from the original: "take.wav" gives
    // "take.wav" and "audio/wav".
    auto e = store->resolve (id, original.getFullPathName(), "", "");
    ASSERT_TRUE (e.has_value());
    EXPECT_EQ (e->path, original.getFullPathName());
    EXPECT_EQ (e->name, "take.wav");
    EXPECT_EQ (e->mime, "audio/wav");
    EXPECT_FALSE (e->cached);

    // The copy runs on the store's thread; wait for it under the lock.
    bool cached = false;
    // Polls up to 500 times at 10 ms, about 5 s in all. The lock is taken only for each read, so
    // the copy thread can update the entry between polls. The entry exists, because the resolve
    // above succeeded.
    for (int i = 0; i < 500 && ! cached; ++i)
    {
        {
            const juce::ScopedLock sl (store->lock);
            cached = store->find (id)->cached;
        }
        juce::Thread::sleep (10);
    }
    ASSERT_TRUE (cached);
    // The copy has replaced the empty ".wav" with all 64 bytes, and its ".part" file is gone.
    EXPECT_EQ (folder.getChildFile (id + ".wav").getSize(), 64);
    EXPECT_FALSE (folder.getChildFile (id + ".part").exists());

    // The entry's file is deleted: resolve finds the cache copy instead.
    original.deleteFile();
    // With the original deleted, resolve finds the cache copy. A name passed to resolve replaces
    // the stored name.
    auto again = store->resolve (id, original.getFullPathName(), "Shown", "");
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (again->path, folder.getChildFile (id + ".wav").getFullPathName());
    EXPECT_TRUE (again->cached);
    EXPECT_EQ (again->name, "Shown");
}

TEST_F (Store, ResolveOriginalSizeBounds)
{
    // The bounds: exactly maxFileBytes is accepted, one byte more is refused, and an empty file is
    // refused too.
    auto exact = makeFile (tmp / "exact.wav", ImportStore::maxFileBytes);
    auto over = makeFile (tmp / "over.wav", ImportStore::maxFileBytes + 1);
    auto empty = makeFile (tmp / "empty.wav", 0);

    EXPECT_TRUE (store->resolve (juce::Uuid().toString(), exact.getFullPathName(), "", "").has_value());
    EXPECT_FALSE (store->resolve (juce::Uuid().toString(), over.getFullPathName(), "", "").has_value());
    EXPECT_FALSE (store->resolve (juce::Uuid().toString(), empty.getFullPathName(), "", "").has_value());
}

TEST_F (Store, ImportBeginSizeBoundsAndNaming)
{
    // A size of zero, a negative size or one over the maximum is refused with an empty id. The
    // refusal is logged with its size.
    EXPECT_EQ (store->importBegin ("a.wav", 0, "audio/wav"), "");
    EXPECT_EQ (store->importBegin ("a.wav", -5, "audio/wav"), "");
    EXPECT_EQ (store->importBegin ("a.wav", ImportStore::maxFileBytes + 1, "audio/wav"), "");
    EXPECT_TRUE (kestrune::test::useTempLog().loadFileAsString().contains ("import begin rejected, size=0"));

    // An accepted import creates id.part at once. The entry's path is already the final id.wav,
    // but it stays unavailable until the import ends. ':' and '?' are dropped from the name.
    const auto id = store->importBegin ("Mix:Final?.WAV", ImportStore::maxFileBytes, "audio/wav");
    ASSERT_TRUE (ImportStore::isValidId (id));
    EXPECT_TRUE (folder.getChildFile (id + ".part").existsAsFile());

    const juce::ScopedLock sl (store->lock);
    auto* e = store->find (id);
    EXPECT_EQ (e->name, "MixFinal.WAV");
    EXPECT_EQ (e->path, folder.getChildFile (id + ".wav").getFullPathName());
    EXPECT_EQ (e->size, ImportStore::maxFileBytes);
    EXPECT_FALSE (e->available);
}

TEST (ImportNaming, ExtensionForAndMimeTypeForFile)
{
    // Each row is name, mime and the expected extension. The name's extension wins when it is
    // usable, in lowercase ("a.mp3" with audio/wav gives mp3). A six-letter extension, an empty
    // one or one with '-' is not used. The mime type is used next, and "bin" is the result when
    // neither gives an extension.
    const std::tuple<const char*, const char*, const char*> table[] = {
        { "Song.WAV", "", "wav" },       { "song", "audio/x-wav", "wav" }, { "song.abcdef", "audio/flac", "flac" },
        { "a.m4a", "", "m4a" },          { "song", "audio/ogg", "bin" },   { "song", "audio/mpeg", "mp3" },
        { "a.b/../x", "audio/wav", "x" }, { "a.w-v", "", "bin" },        { "x.", "audio/wav", "wav" },
        { "a.mp3", "audio/wav", "mp3" },
    };

    for (auto [name, mime, ext] : table)
        EXPECT_EQ (ImportStore::extensionFor (name, mime), ext) << name << " " << mime;

    // The extension is matched regardless of case. A file with no extension gives
    // application/octet-stream, even when a folder on its path has one.
    EXPECT_EQ (ImportStore::mimeTypeForFile (juce::File ("/x/a.WAVE")), "audio/wav");
    EXPECT_EQ (ImportStore::mimeTypeForFile (juce::File ("/x/a.oga")), "audio/ogg");
    EXPECT_EQ (ImportStore::mimeTypeForFile (juce::File ("/x/a.aif")), "audio/aiff");
    EXPECT_EQ (ImportStore::mimeTypeForFile (juce::File ("/x/a")), "application/octet-stream");
    EXPECT_EQ (ImportStore::mimeTypeForFile (juce::File ("/x.wav/a")), "application/octet-stream");
}

TEST_F (Store, Base64ChunkDecoding)
{
    // chunks are fed in order, and lastOk is the expected result of the last one. bytes is what a
    // complete import holds afterwards. A refused chunk can still have written the groups decoded
    // before its bad character, as with "QUJD\n" keeping "ABC".
    struct Case { std::vector<const char*> chunks; bool lastOk; std::string bytes; };
    const Case table[] = {
        { { "QUJD" }, true, "ABC" },
        { { "QUI=" }, true, "AB" },
        { { "QQ==" }, true, "A" },
        { { "QQ==QUJD" }, true, "AABC" },                  // padding inside one chunk
        { { "QQ==", "QUI=", "" }, true, "AAB" },          // padding between chunks, empty chunk
        { { "QQ=A" }, true, "A" },                         // "=" in third place yields one byte
        { { "QUJ" }, false, "" },                          // ends inside a group
        { { "QUJD\n" }, false, "ABC" },                    // line break: bytes before it stay
        { { "QUJDQ-I_" }, false, "ABC" },                  // URL-safe alphabet refused
        { { "Q=JD" }, false, "" },                         // "=" in second place
        { { "QUJD QUJD" }, false, "ABC" },                 // white space
        { { "QUJD\xc3\xa9QUJD" }, false, "ABC" },          // non-ASCII character
        { { "QUJDQQ" }, false, "ABC" },                    // ends inside a later group
        { { "QUJD=QUJ" }, false, "ABC" },                  // "=" opening a group
        { { "QUJDQU\x80D" }, false, "ABC" },               // a stray byte inside a group
    };

    for (auto& c : table)
    {
        // Ten bytes are declared so that no case can complete: at most four decoded bytes ever
        // arrive.
        const auto id = store->importBegin ("a.wav", 10, "audio/wav");
        bool ok = true;
        for (auto* chunk : c.chunks)
            ok = store->importChunk (id, juce::String::fromUTF8 (chunk));

        EXPECT_EQ (ok, c.lastOk) << c.chunks.front();

        juce::String error;
        store->importEnd (id, error);   // closes the partial file
        const auto cacheFile = folder.getChildFile (id + ".wav");
        const auto partFile = folder.getChildFile (id + ".part");
        // Whether the chunks were accepted or refused, an incomplete end removes the ".part" file
        // and creates no ".wav".
        EXPECT_FALSE (partFile.exists());
        EXPECT_FALSE (cacheFile.exists()) << "10 bytes were declared";
    }

    // The written bytes themselves, checked through a successful import.
    for (auto& c : table)
    {
        // Cases that decode nothing are skipped, because importBegin refuses a size of zero.
        if (c.bytes.empty())
            continue;

        // The declared size is exactly the expected byte count. For "QUJD\n" that is 3: the
        // refused chunk has still written "ABC", so importEnd succeeds.
        const auto id = store->importBegin ("a.wav", (juce::int64) c.bytes.size(), "audio/wav");
        for (auto* chunk : c.chunks)
            store->importChunk (id, juce::String::fromUTF8 (chunk));

        juce::String error;
        ASSERT_TRUE (store->importEnd (id, error)) << c.chunks.front() << ": " << error;
        juce::MemoryBlock data;
        folder.getChildFile (id + ".wav").loadFileAsData (data);
        EXPECT_EQ (data.toString().toStdString(), c.bytes) << c.chunks.front();
    }
}

TEST_F (Store, ImportEndChecksTheCountAndAChunkCannotPassTheDeclaredSize)
{
    const juce::String payload ("0123456789");

    // One byte fewer than declared.
    auto id = store->importBegin ("a.wav", 11, "audio/wav");
    ASSERT_TRUE (store->importChunk (id, b64 (payload)));
    juce::String error;
    EXPECT_FALSE (store->importEnd (id, error));
    EXPECT_EQ (error, "size mismatch, expected 11 got 10");
    EXPECT_FALSE (folder.getChildFile (id + ".part").exists());
    {
        const juce::ScopedLock sl (store->lock);
        EXPECT_FALSE (store->find (id)->available);
    }

    // A chunk that would go past the declared size is refused whole.
    id = store->importBegin ("a.wav", 10, "audio/wav");
    ASSERT_TRUE (store->importChunk (id, b64 ("0123456")));
    EXPECT_FALSE (store->importChunk (id, b64 ("7890")));
    EXPECT_TRUE (store->importChunk (id, b64 ("789")));
    EXPECT_FALSE (store->importChunk (id, "QQ=="));
    EXPECT_TRUE (store->importEnd (id, error)) << error;
    EXPECT_EQ (folder.getChildFile (id + ".wav").loadFileAsString(), payload);

    // A second end for the same id, and ensureCached of an import queues nothing.
    EXPECT_FALSE (store->importEnd (id, error));
    EXPECT_EQ (error, "unknown import");
    EXPECT_TRUE (store->ensureCached (id));
    {
        const juce::ScopedLock sl (store->lock);
        auto* e = store->find (id);
        EXPECT_TRUE (e->available && e->cached);
        EXPECT_EQ (e->path, e->cachedPath);
    }
}

TEST_F (Store, AWhole100MiBImportInPageSizedChunks)
{
    // 25 chunks of 4 MiB of file data, each Base64-encoded on its own as the page does.
    const int chunkBytes = 4 * 1024 * 1024;
    juce::MemoryBlock chunk ((size_t) chunkBytes);
    // The byte value changes from one byte to the next, so data written in the wrong place would
    // show up as a difference in the tail.
    for (size_t i = 0; i < chunk.getSize(); ++i)
        chunk[i] = (char) (i * 7 + 3);
    const auto text = juce::Base64::toBase64 (chunk.getData(), chunk.getSize());

    const auto id = store->importBegin ("big.wav", ImportStore::maxFileBytes, "audio/wav");
    ASSERT_TRUE (ImportStore::isValidId (id));

    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE (store->importChunk (id, text)) << i;

    EXPECT_FALSE (store->importChunk (id, "QQ==")) << "one byte more than declared";

    juce::String error;
    ASSERT_TRUE (store->importEnd (id, error)) << error;
    const auto file = folder.getChildFile (id + ".wav");
    EXPECT_EQ (file.getSize(), ImportStore::maxFileBytes);

    juce::FileInputStream in (file);
    juce::MemoryBlock tail;
    // Reads the last chunkBytes of the file, the data from the 25th chunk.
    in.setPosition (ImportStore::maxFileBytes - chunkBytes);
    in.readIntoMemoryBlock (tail);
    EXPECT_EQ (tail, chunk);
}

TEST_F (Store, DestroyingTheStoreMidImportRemovesThePartialFile)
{
    const auto id = store->importBegin ("a.flac", 100, "audio/flac");
    ASSERT_TRUE (store->importChunk (id, b64 ("abc")));
    const auto part = folder.getChildFile (id + ".part");
    EXPECT_TRUE (part.existsAsFile());

    // Destroying the store while an import is open deletes that import's ".part" file.
    store.reset();
    EXPECT_FALSE (part.exists());
}

TEST_F (Store, PruningByAge)
{
    const auto now = juce::Time::getCurrentTime();
    auto aged = [&] (const juce::String& name, double hours)
    {
        auto f = makeFile (folder.getChildFile (name), 10);
        f.setLastModificationTime (now - juce::RelativeTime::hours (hours));
        return f;
    };

    // Under the default limits, a ".part" file goes somewhere between half an hour and two hours
    // of age, and a complete file between 13 and 15 days. "f.PART" is matched case-sensitively, so
    // it is a complete file.
    auto oldPart = aged ("a.part", 2);
    auto youngComplete = aged ("b.wav", 2);
    auto youngPart = aged ("c.part", 0.5);
    auto keep13 = aged ("d.wav", 13 * 24);
    auto drop15 = aged ("e.wav", 15 * 24);
    auto upperPart = aged ("f.PART", 2);          // not a partial file: ages with the long limit
    auto emptyYoung = makeFile (folder.getChildFile ("g.wav"), 0);

    // A running import's partial file is never aged.
    const auto running = store->importBegin ("r.wav", 5, "audio/wav");
    folder.getChildFile (running + ".part").setLastModificationTime (now - juce::RelativeTime::hours (5));

    auto r = store->cleanup();
    // Deleted: a.part and e.wav. Kept: four files of 10 bytes each, 40 bytes in all. The empty
    // g.wav and the running import's part file are not among them.
    EXPECT_EQ (r.deleted, 2);
    EXPECT_FALSE (oldPart.exists());
    EXPECT_FALSE (drop15.exists());
    EXPECT_TRUE (youngComplete.exists() && youngPart.exists() && keep13.exists() && upperPart.exists());
    EXPECT_TRUE (emptyYoung.exists());
    EXPECT_TRUE (folder.getChildFile (running + ".part").exists());
    EXPECT_EQ (r.kept, 4) << "empty files are not counted";
    EXPECT_EQ (r.bytes, 40);
}

TEST_F (Store, PruningByTotalSizeOldestFirstSparingCachedEntries)
{
    const auto now = juce::Time::getCurrentTime();
    auto sized = [&] (const juce::String& name, juce::int64 size, int minutesAgo)
    {
        auto f = makeFile (folder.getChildFile (name), size);
        f.setLastModificationTime (now - juce::RelativeTime::minutes (minutesAgo));
        return f;
    };

    auto a = sized ("a.wav", 1000, 30);
    auto b = sized ("b.wav", 1000, 20);
    auto c = sized ("c.wav", 1000, 10);

    // The age limits are a day and an hour, with a total of 2000 bytes. The three 1000-byte files
    // make 3000, so the oldest, a (30 minutes old), goes and 2000 remain.
    auto r = store->cleanup (3600.0 * 24, 3600.0, 2000);
    EXPECT_EQ (r.deleted, 1);
    EXPECT_FALSE (a.exists());
    EXPECT_TRUE (b.exists() && c.exists());
    EXPECT_EQ (r.kept, 2);
    EXPECT_EQ (r.bytes, 2000);

    // A file that an entry holds as its cache copy is spared; the next oldest goes.
    const auto hex = juce::Uuid().toString();
    auto captured = sized (hex + ".wav", 1000, 60);
    ASSERT_EQ (store->registerCaptured (captured, "cap", "audio/wav"), hex);
    // The time is set again after registering, so the captured file is certainly the oldest when
    // cleanup runs. It is spared, so b (20 minutes old) goes, leaving the captured file and c at
    // 2000 bytes.
    captured.setLastModificationTime (now - juce::RelativeTime::minutes (60));

    r = store->cleanup (3600.0 * 24, 3600.0, 2000);
    EXPECT_TRUE (captured.exists());
    EXPECT_FALSE (b.exists());
    EXPECT_TRUE (c.exists());
    EXPECT_EQ (r.bytes, 2000);

    // An empty folder.
    TempDir other;
    // A store over a folder with nothing in it reports no files and no bytes.
    ImportStore emptyStore (other / "c");
    auto e = emptyStore.cleanup();
    EXPECT_EQ (e.deleted + e.kept, 0);
    EXPECT_EQ (e.bytes, 0);
}

// A file being written into the folder (a playable copy) counts with its
// whole size from its start, so the folder's limit holds while it is
// written, and it is never pruned meanwhile; a file written for one run only
// is kept while an entry holds it, and goes with the next cleanup once none
// does (after a restart none does).
TEST_F (Store, AFileBeingWrittenCountsInTheLimitAndARunsOwnFileGoesWithItsEntry)
{
    const auto now = juce::Time::getCurrentTime();
    auto old = makeFile (folder.getChildFile ("old.wav"), 1000);
    old.setLastModificationTime (now - juce::RelativeTime::minutes (30));

    const auto first = juce::Uuid().toString(), second = juce::Uuid().toString();
    // 1000 bytes in old.wav plus 1500 reserved would exceed 2000, so old.wav, which no entry
    // holds, is deleted to make room.
    ASSERT_TRUE (store->reserve (first, 1500, 2000));
    EXPECT_FALSE (old.exists()) << "the oldest file no entry holds makes room";
    auto growing = makeFile (folder.getChildFile (first + ".part"), 700);
    growing.setLastModificationTime (now - juce::RelativeTime::hours (3));

    // The first reservation counts its full 1500 bytes, not the 700 written so far. 1500 + 600
    // exceeds 2000, while 1500 + 500 fits exactly.
    EXPECT_FALSE (store->reserve (second, 600, 2000)) << "1500 held for the first copy, whatever of it is written yet";
    EXPECT_TRUE (store->reserve (second, 500, 2000));
    EXPECT_TRUE (growing.exists()) << "a file being written is neither aged nor pruned";
    // Held files count toward nothing in cleanup's report. The three-hour-old part file stays
    // because it is reserved.
    EXPECT_EQ (store->cleanup (3600.0 * 24, 3600.0, 2000).bytes, 0);

    store->release (first);
    store->release (second);
    // Once both are released, 700 unheld bytes plus 1900 would exceed 2000, so the part file is
    // pruned to make room.
    EXPECT_TRUE (store->reserve (second, 1900, 2000) && ! growing.exists()) << "released, the part file is the folder's like any";
    store->release (second);

    // A copy for this run: registered, it is kept; dropped, it goes.
    const auto copyId = juce::Uuid().toString();
    // A file with the run-only extension survives cleanup while an entry holds it. dropRunOnly
    // deletes both the file and the entry.
    auto copy = makeFile (store->cacheFileFor (copyId, ImportStore::runOnlyExtension), 100);
    ASSERT_EQ (store->registerCaptured (copy, "Take.caf", "audio/wav"), copyId);
    EXPECT_EQ (store->cleanup().deleted, 0);
    EXPECT_TRUE (copy.exists());
    store->dropRunOnly (copyId);
    EXPECT_FALSE (copy.exists());
    EXPECT_EQ (store->find (copyId), nullptr);

    // One left by an earlier run, however young, goes at the next start.
    const auto leftId = juce::Uuid().toString();
    auto left = makeFile (store->cacheFileFor (leftId, ImportStore::runOnlyExtension), 100);
    auto kept = makeFile (folder.getChildFile (juce::Uuid().toString() + ".wav"), 100);
    store.reset();
    // A new store on the same folder sees the run-only file with no entry, and its cleanup deletes
    // it. The ordinary ".wav" of the same age stays, so exactly one file is deleted.
    ImportStore next (folder);
    EXPECT_EQ (next.cleanup().deleted, 1);
    EXPECT_FALSE (left.exists());
    EXPECT_TRUE (kept.exists());
}

TEST_F (Store, ConcurrentCacheCopiesAndLookups)
{
    // Copies run on the store's thread while the owner reads entries under the lock.
    std::vector<juce::String> ids;
    for (int i = 0; i < 8; ++i)
    {
        // Eight originals of 4096 to 32768 bytes. Each resolve starts a background copy, so
        // several copies are in flight while the lookups below run.
        auto f = makeFile (tmp / ("o" + juce::String (i) + ".wav"), 4096 * (i + 1));
        const auto id = juce::Uuid().toString();
        ASSERT_TRUE (store->resolve (id, f.getFullPathName(), "", "").has_value());
        ids.push_back (id);
    }

    int cachedCount = 0;
    // Up to 1000 rounds of 5 ms each count the cached entries under the lock. The loop stops early
    // once all eight are cached.
    for (int round = 0; round < 1000 && cachedCount < 8; ++round)
    {
        cachedCount = 0;
        {
            const juce::ScopedLock sl (store->lock);
            for (auto& id : ids)
                if (auto* e = store->find (id); e != nullptr && e->cached)
                    ++cachedCount;
        }
        juce::Thread::sleep (5);
    }

    EXPECT_EQ (cachedCount, 8);
    // Destroying the store here means its copy thread has finished before the temporary directory
    // is removed.
    store.reset();
}

KESTRUNE_TEST_MAIN
