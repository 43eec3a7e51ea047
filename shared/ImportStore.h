#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <optional>

namespace kestrune
{

/** The per-user store of audio files the page works on. Every file has an import
    id (32 lower-case hexadecimal digits); files the store creates lie directly in
    its folder and are named by their id. Ids that come from outside (the page, a
    saved project) are accepted only in that form, so no path built from an id can
    leave the folder. */
class ImportStore
{
public:
    struct Entry
    {
        juce::String id;
        juce::String path;        // the file served for this id
        juce::String cachedPath;  // complete copy inside the folder, "" when none
        juce::String name;        // display name
        juce::String mime;
        juce::int64 size = 0;     // declared size while a chunked import runs, else the file size
        bool available = false;
        bool cached = false;
    };

    struct CleanupResult
    {
        int deleted = 0;
        int kept = 0;
        juce::int64 bytes = 0;
    };

    static constexpr juce::int64 maxFileBytes = 104857600;            // 100 MiB
    static constexpr double defaultMaxAgeSeconds = 1209600.0;          // 14 days
    static constexpr double defaultMaxPartAgeSeconds = 3600.0;         // 1 hour
    static constexpr juce::int64 defaultMaxTotalBytes = 2147483648LL;  // 2 GiB

    explicit ImportStore (const juce::File& folder);
    ~ImportStore();

    //==============================================================================
    /** Registers a file where it lies; the caller has checked that it is acceptable. */
    juce::String registerExisting (const juce::File& file);

    /** Registers a finished capture file lying in the store's folder; "" when refused. */
    juce::String registerCaptured (const juce::File& file, const juce::String& name, const juce::String& mime);

    /** Finds a usable file for an id remembered from an earlier run. */
    std::optional<Entry> resolve (const juce::String& id, const juce::String& originalPath,
                                  const juce::String& name, const juce::String& mime);

    /** The entry inside the map, or null. Valid only while the caller holds `lock`. */
    Entry* find (const juce::String& id);

    /** The plug-in's folder below the user's home folder. */
    static juce::File defaultDirectory();

    /** True for the store's own id form: exactly 32 lower-case hexadecimal digits. */
    static bool isValidId (const juce::String& id);

    //==============================================================================
    // Chunked import: importBegin once, importChunk in order, importEnd once.
    juce::String importBegin (const juce::String& name, juce::int64 size, const juce::String& mime);
    bool importChunk (const juce::String& id, const juce::String& base64Text);
    bool importEnd (const juce::String& id, juce::String& error);

    /** Queues a copy of a registered original into the folder; false for an unknown id. */
    bool ensureCached (const juce::String& id);

    /** The copy itself; runs on the store's own thread. */
    bool copyToCache (const juce::String& id);

    /** `<folder>/<id>.<extension>`; a default File when the id or extension is not of the store's form. */
    juce::File cacheFileFor (const juce::String& id, const juce::String& extension) const;

    static juce::String extensionFor (const juce::String& name, const juce::String& mime);
    static juce::String mimeTypeForFile (const juce::File& file);

    //==============================================================================
    CleanupResult cleanup (double maxAgeSeconds, double maxPartAgeSeconds, juce::int64 maxTotalBytes);
    CleanupResult cleanup();

    /** Makes room for a file of `bytes` that is about to be written into the
        folder as `id` (any extension), within `maxTotalBytes` for the folder
        with every reservation still open: files no entry holds go first,
        oldest first. True when the room is there; the bytes then count in
        full, and the files of `id` are left alone, until `release`. */
    bool reserve (const juce::String& id, juce::int64 bytes, juce::int64 maxTotalBytes = defaultMaxTotalBytes);
    void release (const juce::String& id);

    /** The extension of files the program writes for a run only (a playable
        copy of another import): no entry of a later run refers to one, so
        every cleanup takes away those no entry holds. */
    static constexpr const char* runOnlyExtension = "copy";

    /** Forgets an entry written for the run only, and deletes its file. */
    void dropRunOnly (const juce::String& id);

    //==============================================================================
    const juce::File directory;
    std::map<juce::String, Entry> entries;

    struct PendingImport
    {
        std::unique_ptr<juce::FileOutputStream> stream;
        juce::int64 written = 0;
    };
    std::map<juce::String, PendingImport> pending;

    /** Guards both maps and every entry. Owners hold it while they read an entry. */
    juce::CriticalSection lock;

private:
    juce::ThreadPool pool;
    std::map<juce::String, juce::int64> reservations;   // guarded by `lock`
    juce::CriticalSection weighing;

    juce::File findCachedFile (const juce::String& id) const;
    void waitForPendingCopies();

    JUCE_DECLARE_NON_COPYABLE (ImportStore)
};

} // namespace kestrune
