#include "NamedViews.h"

#include "PluginLog.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace kestrune
{
namespace
{
    juce::String quoted (const juce::String& name)
    {
        return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c")) + name + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9d"));
    }

    std::string utf8 (const juce::String& s) { return s.toStdString(); }

    // A folder held open, reached without following a symbolic link at its
    // last step: everything below is done relative to it, so swapping the
    // folder for a link afterwards changes nothing.
    struct OpenFolder
    {
        explicit OpenFolder (const juce::File& folder)
            : fd (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
              error (fd < 0 ? errno : 0)
        {
        }

        ~OpenFolder()
        {
            if (fd >= 0)
                ::close (fd);
        }

        const int fd;
        const int error;

        JUCE_DECLARE_NON_COPYABLE (OpenFolder)
    };

    // The records' lock: one maker or cleaner at a time, across instances and hosts.
    struct RecordsLock
    {
        explicit RecordsLock (int recordsFd)
            : fd (::openat (recordsFd, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
        {
            if (fd < 0)
                return;

            int r;
            while ((r = ::flock (fd, LOCK_EX)) != 0 && errno == EINTR) {}
            held = r == 0;
        }

        ~RecordsLock()
        {
            if (fd >= 0)
                ::close (fd);   // lets go of the lock
        }

        const int fd;
        bool held = false;

        JUCE_DECLARE_NON_COPYABLE (RecordsLock)
    };

    // What tells one file (or symbolic link) from another: a name can be given
    // to another file at any moment, and a freed inode number can come back.
    struct Identity
    {
        bool known = false;
        int error = 0;
        juce::uint32 mode = 0;
        juce::uint64 device = 0, inode = 0;
        juce::int64 size = 0, modifiedNs = 0, bornNs = 0;   // bornNs 0: the disk does not say
    };

    Identity identityAt (int dirFd, const std::string& name, bool followLink)
    {
        Identity id;
        struct statx sx {};

        if (::statx (dirFd, name.c_str(), (followLink ? 0 : AT_SYMLINK_NOFOLLOW) | AT_STATX_SYNC_AS_STAT,
                     STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        {
            id.error = errno;
            return id;
        }

        id.known = true;
        id.mode = sx.stx_mode;
        id.device = (juce::uint64) makedev (sx.stx_dev_major, sx.stx_dev_minor);
        id.inode = sx.stx_ino;
        id.size = (juce::int64) sx.stx_size;
        id.modifiedNs = (juce::int64) sx.stx_mtime.tv_sec * 1000000000 + sx.stx_mtime.tv_nsec;
        id.bornNs = (sx.stx_mask & STATX_BTIME) != 0 ? (juce::int64) sx.stx_btime.tv_sec * 1000000000 + sx.stx_btime.tv_nsec : 0;
        return id;
    }

    bool linkPointsTo (int dirFd, const std::string& name, const juce::String& target)
    {
        std::vector<char> buffer (4097);
        const auto n = ::readlinkat (dirFd, name.c_str(), buffer.data(), buffer.size());
        return n > 0 && (size_t) n < buffer.size() && juce::String::fromUTF8 (buffer.data(), (int) n) == target;
    }

    //==============================================================================
    // One name this plug-in made in the folder.
    struct Made
    {
        juce::String name;
        bool symbolic = false;
        juce::String target;               // what a symbolic link points to
        Identity link;                     // the name as made (the link itself, not followed)
        juce::String cached;               // the cache file it stands for
        juce::uint64 cachedDevice = 0, cachedInode = 0;

        juce::var toVar() const
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("name", name);
            o->setProperty ("kind", symbolic ? "symbolic" : "hard");
            o->setProperty ("target", target);
            o->setProperty ("device", juce::String (link.device));
            o->setProperty ("inode", juce::String (link.inode));
            o->setProperty ("size", juce::String (link.size));
            o->setProperty ("modified", juce::String (link.modifiedNs));
            o->setProperty ("born", juce::String (link.bornNs));
            o->setProperty ("cached", cached);
            o->setProperty ("cachedDevice", juce::String (cachedDevice));
            o->setProperty ("cachedInode", juce::String (cachedInode));
            return juce::var (o);
        }

        static std::optional<Made> fromText (const juce::String& text)
        {
            const auto v = juce::JSON::parse (text);
            if (! v.isObject() || v["name"].toString().isEmpty() || v["cached"].toString().isEmpty())
                return std::nullopt;

            auto number = [&] (const char* key) { return (juce::uint64) v[key].toString().getLargeIntValue(); };

            Made m;
            m.name = v["name"].toString();
            m.symbolic = v["kind"].toString() == "symbolic";
            m.target = v["target"].toString();
            m.link.known = true;
            m.link.device = number ("device");
            m.link.inode = number ("inode");
            m.link.size = (juce::int64) number ("size");
            m.link.modifiedNs = (juce::int64) number ("modified");
            m.link.bornNs = (juce::int64) number ("born");
            m.cached = v["cached"].toString();
            m.cachedDevice = number ("cachedDevice");
            m.cachedInode = number ("cachedInode");

            if (m.link.inode == 0 || (m.symbolic && m.target.isEmpty()))
                return std::nullopt;

            return m;
        }

        // Whether what is found under a name is still the link that was made.
        bool isStill (int folderFd, const std::string& as) const
        {
            const auto now = identityAt (folderFd, as, false);

            if (! now.known || (symbolic ? ! S_ISLNK (now.mode) : ! S_ISREG (now.mode)))
                return false;

            if (now.device != link.device || now.inode != link.inode || now.size != link.size || now.modifiedNs != link.modifiedNs)
                return false;

            if (now.bornNs != 0 && link.bornNs != 0 && now.bornNs != link.bornNs)
                return false;

            return ! symbolic || linkPointsTo (folderFd, as, target);
        }

        // Only a sure answer counts: a cache file that cannot be looked at
        // for another reason (no permission, a disk error) is not gone.
        bool cachedFileIsGone() const
        {
            const auto now = identityAt (AT_FDCWD, utf8 (cached), true);

            if (! now.known)
                return now.error == ENOENT || now.error == ENOTDIR;

            return now.device != cachedDevice || now.inode != cachedInode;
        }
    };

    juce::String recordNameFor (const juce::String& name)
    {
        return juce::SHA256 (name.toUTF8()).toHexString() + ".made";
    }

    bool writeAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto n = ::write (fd, data, size);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                return false;

            data += n;
            size -= (size_t) n;
        }

        return true;
    }

    // Written beside its place under a name of its own, then renamed over it:
    // a reader finds the old record or the new one, never half of one.
    bool writeRecord (int recordsFd, const Made& made)
    {
        const auto finalName = utf8 (recordNameFor (made.name));
        const auto partial = finalName + ".partial-" + utf8 (juce::Uuid().toDashedString());
        const auto text = juce::JSON::toString (made.toVar(), true).toStdString() + "\n";

        const int fd = ::openat (recordsFd, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);

        if (fd < 0)
            return false;

        const bool written = writeAll (fd, text.data(), text.size()) && ::fsync (fd) == 0;
        const bool closed = ::close (fd) == 0;

        if (! written || ! closed || ::renameat (recordsFd, partial.c_str(), recordsFd, finalName.c_str()) != 0)
        {
            ::unlinkat (recordsFd, partial.c_str(), 0);
            return false;
        }

        ::fsync (recordsFd);
        return true;
    }

    juce::String readText (int dirFd, const std::string& name)
    {
        const int fd = ::openat (dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

        if (fd < 0)
            return {};

        juce::MemoryOutputStream out;
        char buffer[4096];

        for (;;)
        {
            const auto n = ::read (fd, buffer, sizeof (buffer));

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0 || out.getDataSize() > 65536)
                break;

            out.write (buffer, (size_t) n);
        }

        ::close (fd);
        return out.toUTF8();
    }

    std::vector<std::string> entriesOf (int dirFd)
    {
        std::vector<std::string> names;
        const int copy = ::dup (dirFd);

        if (copy < 0)
            return names;

        if (auto* dir = ::fdopendir (copy))
        {
            ::rewinddir (dir);

            while (auto* e = ::readdir (dir))
            {
                const std::string n (e->d_name);

                if (n != "." && n != "..")
                    names.push_back (n);
            }

            ::closedir (dir);
        }
        else
        {
            ::close (copy);
        }

        return names;
    }

    //==============================================================================
    // Puts a file that was moved aside back under its name. Should the name
    // have been given to something else meanwhile, the file is kept under a
    // free name beside it: whatever happens, nothing of a person's is lost.
    void putBack (int folderFd, const std::string& aside, const juce::String& name)
    {
        auto moveTo = [&] (const juce::String& to) -> int
        {
            const auto target = utf8 (to);

            if (::renameat2 (folderFd, aside.c_str(), folderFd, target.c_str(), RENAME_NOREPLACE) == 0)
                return 0;

            if (errno != EINVAL && errno != ENOSYS)
                return errno;

            // A disk that cannot rename without replacing: a second name,
            // which is never given over an existing one, then the first goes.
            if (::linkat (folderFd, aside.c_str(), folderFd, target.c_str(), 0) != 0)
                return errno;

            ::unlinkat (folderFd, aside.c_str(), 0);
            return 0;
        };

        if (moveTo (name) == 0)
            return;

        const auto dot = name.lastIndexOfChar ('.');
        const auto stem = dot > 0 ? name.substring (0, dot) : name;
        const auto extension = dot > 0 ? name.substring (dot) : juce::String();

        for (int n = 1; n <= 50; ++n)
        {
            const auto kept = stem + " (kept" + (n == 1 ? juce::String() : " " + juce::String (n)) + ")" + extension;

            if (moveTo (kept) == 0)
            {
                logLine ("analysed mixes: " + quoted (name) + " was taken meanwhile; the file it held is kept as " + quoted (kept));
                return;
            }
        }

        logLine ("analysed mixes: could not put " + quoted (name) + " back; it is kept as " + juce::String (aside));
    }

    enum class Removal { removed, notTheSame, gone, failed };

    // The name is first moved aside (atomically), then what was moved is
    // checked: so a file given the name between a check and a removal can
    // never be the one removed.
    Removal removeIfStill (int folderFd, const Made& made)
    {
        const auto aside = ".kestrune-removing-" + utf8 (juce::Uuid().toString());
        const auto name = utf8 (made.name);

        if (::renameat (folderFd, name.c_str(), folderFd, aside.c_str()) != 0)
            return errno == ENOENT ? Removal::gone : Removal::failed;

        if (made.isStill (folderFd, aside) && ::unlinkat (folderFd, aside.c_str(), 0) == 0)
            return Removal::removed;

        const bool same = made.isStill (folderFd, aside);
        putBack (folderFd, aside, made.name);
        return same ? Removal::failed : Removal::notTheSame;
    }

    // Every recorded name: removed when it is still the link that was made
    // and its cache file is gone, forgotten when it no longer is that link.
    void removeLeftovers (int folderFd, int recordsFd)
    {
        for (const auto& entry : entriesOf (recordsFd))
        {
            // A record left half-written by a writer that stopped: no writer
            // runs without the lock, which is held here.
            if (entry.find (".partial-") != std::string::npos)
            {
                ::unlinkat (recordsFd, entry.c_str(), 0);
                continue;
            }

            if (entry.size() < 5 || entry.compare (entry.size() - 5, 5, ".made") != 0)
                continue;

            const auto made = Made::fromText (readText (recordsFd, entry));

            if (! made.has_value() || recordNameFor (made->name) != juce::String (entry))
            {
                logLine ("analysed mixes: a record that cannot be read was dropped (" + juce::String (entry) + ")");
                ::unlinkat (recordsFd, entry.c_str(), 0);
                continue;
            }

            const auto name = utf8 (made->name);

            if (! made->isStill (folderFd, name))
            {
                if (identityAt (folderFd, name, false).known)
                    logLine ("analysed mixes: " + quoted (made->name) + " is no longer the link made for the analysed file; left alone");

                ::unlinkat (recordsFd, entry.c_str(), 0);
                continue;
            }

            if (! made->cachedFileIsGone())
                continue;

            switch (removeIfStill (folderFd, *made))
            {
                case Removal::removed:
                    logLine ("analysed mixes: removed " + quoted (made->name) + ", its cached file is gone");
                    ::unlinkat (recordsFd, entry.c_str(), 0);
                    break;

                case Removal::notTheSame:
                    logLine ("analysed mixes: " + quoted (made->name) + " was replaced just now; left alone");
                    ::unlinkat (recordsFd, entry.c_str(), 0);
                    break;

                case Removal::gone:
                    ::unlinkat (recordsFd, entry.c_str(), 0);
                    break;

                case Removal::failed:
                    logLine ("analysed mixes: could not remove " + quoted (made->name) + "; kept, to be tried again");
                    break;
            }
        }
    }

    // The name a person gave the file (or the page gave a take), as a plain
    // file name: no separators, not hidden, ending in the file's extension.
    juce::String plainName (const juce::String& name, const juce::String& extension)
    {
        auto n = juce::File::createLegalFileName (name.removeCharacters ("\r\n\t").trim())
                     .trimCharactersAtStart (". ").trim();

        if (n.isEmpty())
            return {};

        if (extension.isNotEmpty() && ! n.endsWithIgnoreCase (extension))
            n += extension;

        return n;
    }
}

juce::File namedViewOf (const juce::File& cached, const juce::String& name, const juce::File& folder, const juce::File& records)
{
    const auto extension = cached.getFileExtension();
    const auto wanted = plainName (name, extension);

    if (wanted.isEmpty() || wanted == cached.getFileName() || ! cached.existsAsFile())
        return cached;

    // A folder that is a symbolic link leads somewhere this plug-in does not
    // keep: names made there would land among another folder's files, and
    // cleaning there would act on them. The file is shown where it lies.
    if (folder.isSymbolicLink())
    {
        logLine ("analysed mixes: " + folder.getFullPathName() + " is a symbolic link; showing the cached file itself");
        return cached;
    }

    // Another instance may make either folder at the same moment.
    for (const auto& f : { folder, records })
        if (! f.createDirectory() && ! f.isDirectory())
            return cached;

    const OpenFolder shown (folder), made (records);

    if (shown.fd < 0 || made.fd < 0)
    {
        const auto error = shown.fd < 0 ? shown.error : made.error;
        logLine ("analysed mixes: " + (shown.fd < 0 ? folder : records).getFullPathName()
                 + (error == ELOOP || error == ENOTDIR ? " is not a folder of its own" : " cannot be opened: " + juce::String (std::strerror (error)))
                 + "; showing the cached file itself");
        return cached;
    }

    // What cannot be recorded is not made: a name made without a record
    // could never be told from a person's file again.
    const RecordsLock lock (made.fd);

    if (! lock.held)
    {
        logLine ("analysed mixes: the records in " + records.getFullPathName() + " cannot be locked; showing the cached file itself");
        return cached;
    }

    removeLeftovers (shown.fd, made.fd);

    const auto cachedPath = cached.getFullPathName();
    const auto cachedId = identityAt (AT_FDCWD, utf8 (cachedPath), true);

    if (! cachedId.known)
        return cached;

    const auto stem = wanted.dropLastCharacters (extension.length());

    for (int n = 1; n <= 50; ++n)
    {
        const auto candidate = n == 1 ? wanted : stem + " (" + juce::String (n) + ")" + extension;
        const auto c = utf8 (candidate);

        // Already shown under this name (made earlier, by this or another instance).
        const auto there = identityAt (shown.fd, c, true);

        if (there.known && there.device == cachedId.device && there.inode == cachedId.inode)
            return folder.getChildFile (candidate);

        if (there.known || identityAt (shown.fd, c, false).known)
            continue;

        Made record;
        record.name = candidate;
        record.cached = cachedPath;
        record.cachedDevice = cachedId.device;
        record.cachedInode = cachedId.inode;

        if (::linkat (AT_FDCWD, cachedPath.toRawUTF8(), shown.fd, c.c_str(), 0) != 0)
        {
            if (errno == EEXIST)
                continue;

            if (::symlinkat (cachedPath.toRawUTF8(), shown.fd, c.c_str()) != 0)
            {
                if (errno == EEXIST)
                    continue;

                break;
            }

            record.symbolic = true;
            record.target = cachedPath;
        }

        record.link = identityAt (shown.fd, c, false);

        if (! record.link.known || ! writeRecord (made.fd, record))
        {
            logLine ("analysed mixes: " + quoted (candidate) + " could not be recorded; not made");

            if (record.link.known)
                removeIfStill (shown.fd, record);

            return cached;
        }

        logLine ("analysed mixes: made " + quoted (candidate) + (record.symbolic ? " (a symbolic link)" : "") + " for " + cached.getFileName());
        return folder.getChildFile (candidate);
    }

    return cached;
}

juce::File cachedFileFromNamedView (const juce::File& cacheFolder, const juce::String& stem,
                                    const juce::File& folder, const juce::File& records)
{
    // Nothing is made here that was not there: without both folders no name
    // was ever recorded, and a folder that is a symbolic link was never written through.
    if (stem.isEmpty() || folder.isSymbolicLink() || ! folder.isDirectory() || ! records.isDirectory())
        return {};

    const OpenFolder shown (folder), made (records);

    if (shown.fd < 0 || made.fd < 0)
        return {};

    // Held so that no instance removes or makes a name while it is looked at.
    const RecordsLock lock (made.fd);

    if (! lock.held)
    {
        logLine ("analysed mixes: the records in " + records.getFullPathName() + " cannot be locked; the cached file is not looked for there");
        return {};
    }

    for (const auto& entry : entriesOf (made.fd))
    {
        if (entry.size() < 5 || entry.compare (entry.size() - 5, 5, ".made") != 0)
            continue;

        const auto record = Made::fromText (readText (made.fd, entry));

        if (! record.has_value() || recordNameFor (record->name) != juce::String (entry))
            continue;

        const juce::File cached (record->cached);

        if (cached.getParentDirectory() != cacheFolder || cached.getFileNameWithoutExtension() != stem)
            continue;

        // Only a hard link of that very cache file holds what the cache had;
        // a symbolic link pointed at the file that is gone.
        if (record->symbolic || record->cachedDevice != record->link.device || record->cachedInode != record->link.inode)
            continue;

        const auto name = utf8 (record->name);

        if (! record->isStill (shown.fd, name))
        {
            logLine ("analysed mixes: " + quoted (record->name) + " is no longer the file made for " + cached.getFileName()
                     + "; not used for it");
            continue;
        }

        if (! record->cachedFileIsGone())
            continue;

        const auto path = utf8 (record->cached);

        if (::linkat (shown.fd, name.c_str(), AT_FDCWD, path.c_str(), 0) != 0)
        {
            logLine ("analysed mixes: could not put " + quoted (record->name) + " back as " + cached.getFileName()
                     + ": " + juce::String (std::strerror (errno)));
            continue;
        }

        // The name could have been given to another file between the look
        // and the link: what was linked is checked, and taken back unless it
        // is the file made.
        const auto linked = identityAt (AT_FDCWD, path, false);

        if (! linked.known || ! S_ISREG (linked.mode) || linked.device != record->link.device || linked.inode != record->link.inode
            || linked.size != record->link.size || linked.modifiedNs != record->link.modifiedNs)
        {
            ::unlink (path.c_str());
            logLine ("analysed mixes: " + quoted (record->name) + " changed while it was put back; not used for " + cached.getFileName());
            continue;
        }

        logLine ("analysed mixes: " + cached.getFileName() + " was gone from the cache; put back from " + quoted (record->name));
        return cached;
    }

    return {};
}

} // namespace kestrune
