/*
 * Keeps the service's state as JSON record files under one root folder, in per-kind subfolders,
 * plus a settings file. open must run first: it makes the folders, clears tmp, and loads or fills
 * in settings.json, which supplies the signing key, price, lifetimes and discount codes that the
 * other methods read. Records are written through writeRecord's temp-file-and-rename path and read
 * through lookUpRecord, which lookUp and findRecord wrap with id checks and expiry. Ids come from
 * newKey and are checked by isKey. sign and verify compute an HMAC-SHA256 over the stored key, and
 * prune deletes expired records together with their companion files.
 */
#include "Store.h"

#include <juce_cryptography/juce_cryptography.h>

#include <chrono>
#include <ctime>
#include <random>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::service
{

// Whole seconds since the Unix epoch by the system clock; records compare their expiresAtEpoch
// against this value.
std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds> (
        std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats epoch seconds as UTC ISO-8601 text, e.g. 0 gives "1970-01-01T00:00:00Z"; the
// 20-character result fits the 32-byte buffer.
std::string isoTime (std::int64_t seconds)
{
    const std::time_t t = (std::time_t) seconds;
    std::tm tm {};
    gmtime_r (&t, &tm);
    char text[32];
    std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

namespace
{
// Returns two lower-case hex digits per byte requested, the same alphabet that isKey accepts.
std::string randomHex (size_t bytes)
{
    static const char* digits = "0123456789abcdef";
    std::random_device device;   // the kernel's random source
    std::string out;
    out.reserve (bytes * 2);
    for (size_t i = 0; i < bytes; ++i)
    {
        // Only the low eight bits of each draw are used; e.g. 0xa7 becomes "a7".
        const auto b = (unsigned) device() & 0xffu;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

juce::MemoryBlock sha256 (const juce::MemoryBlock& data)
{
    return juce::SHA256 (data).getRawData();
}

// Computes HMAC-SHA256 by hand: a key longer than the 64-byte block is hashed first, then
// zero-padded to the block, and the result is 64 lower-case hex characters.
std::string hmacSha256Hex (const std::string& key, const std::string& message)
{
    constexpr size_t blockSize = 64;
    juce::MemoryBlock k (key.data(), key.size());
    if (k.getSize() > blockSize)
        k = sha256 (k);
    k.ensureSize (blockSize, true);

    juce::MemoryBlock inner, outer;
    // Builds the inner and outer padded keys one byte at a time by XOR with the two HMAC pad
    // bytes.
    for (size_t i = 0; i < blockSize; ++i)
    {
        const auto b = (unsigned char) k[i];
        const unsigned char ip = b ^ 0x36, op = b ^ 0x5c;
        inner.append (&ip, 1);
        outer.append (&op, 1);
    }
    inner.append (message.data(), message.size());
    // The outer hash covers the outer padded key followed by the 32-byte inner digest.
    outer.append (sha256 (inner).getData(), 32);
    return juce::String::toHexString (sha256 (outer).getData(), 32, 0).toStdString();
}

std::vector<DiscountCode> defaultCodes()
{
    return { { "FREEMASTER", true, 0 }, { "SAVE20", false, 20 }, { "HALFOFF", false, 50 } };
}

// Upper-cases byte by byte; the unsigned char cast keeps toupper defined for bytes above 127.
std::string upper (std::string s)
{
    for (auto& c : s)
        c = (char) std::toupper ((unsigned char) c);
    return s;
}
} // namespace

Store::Store (juce::File root) : rootFolder (std::move (root)) {}

// Returns an empty string on success and a message otherwise; it must run before the other
// methods, since the signing key and codes they rely on are loaded here.
std::string Store::open()
{
    for (const char* name : { "uploads", "masters", "previews", "orders", "sessions", "outbox", "tickets", "tmp" })
        if (! folder (name).createDirectory())
            return "Cannot create " + folder (name).getFullPathName().toStdString();

    // Leftovers of an interrupted request.
    for (const auto& f : folder ("tmp").findChildFiles (juce::File::findFiles, false))
        f.deleteFile();

    const auto file = rootFolder.getChildFile ("settings.json");
    nlohmann::json s = nlohmann::json::object();
    if (file.existsAsFile())
    {
        // Parsing without exceptions turns bad text into a discarded value, which the object check
        // then rejects, so a corrupt file stops startup instead of being overwritten.
        s = nlohmann::json::parse (file.loadFileAsString().toStdString(), nullptr, false);
        if (! s.is_object())
            return "settings.json is not a JSON object";
    }

    bool changed = false;
    // A key that is missing, is not a string or has fewer than 32 characters is replaced by 64
    // fresh hex characters and saved, after which every earlier signature fails verify.
    if (! s.contains ("signingKey") || ! s["signingKey"].is_string() || s["signingKey"].get<std::string>().size() < 32)
    {
        s["signingKey"] = randomHex (32);
        changed = true;
    }
    // Defaults are written only when the key is absent entirely; an existing empty or malformed
    // list stays as it is and yields no codes.
    if (! s.contains ("discountCodes"))
    {
        auto codes = nlohmann::json::array();
        for (const auto& c : defaultCodes())
            codes.push_back (c.free ? nlohmann::json { { "code", c.code }, { "free", true } }
                                    : nlohmann::json { { "code", c.code }, { "percentOff", c.percentOff } });
        s["discountCodes"] = codes;
        changed = true;
    }
    // Missing numeric settings get their defaults written back, so the file shows these values as
    // used.
    for (auto [key, value] : { std::pair<const char*, std::int64_t> { "priceCents", 900 },
                               { "masterTtlSeconds", 86400 }, { "linkTtlSeconds", 3600 } })
        if (! s.contains (key))
        {
            s[key] = value;
            changed = true;
        }

    settingsValue.signingKey = s["signingKey"].get<std::string>();
    settingsValue.priceCents = s.value ("priceCents", 900);
    // Lifetimes below one second are raised to one, so a zero or negative setting never reaches
    // the records.
    settingsValue.masterTtlSeconds = std::max<std::int64_t> (1, s.value ("masterTtlSeconds", (std::int64_t) 86400));
    settingsValue.linkTtlSeconds = std::max<std::int64_t> (1, s.value ("linkTtlSeconds", (std::int64_t) 3600));
    // The audio settings are read but never written; when absent they keep the values
    // settingsValue already holds.
    settingsValue.audioMemoryBytes = std::max<std::int64_t> (1, s.value ("audioMemoryBytes", settingsValue.audioMemoryBytes));
    settingsValue.audioQueueLength = std::max (0, s.value ("audioQueueLength", settingsValue.audioQueueLength));
    settingsValue.audioWaitSeconds = std::max (0, s.value ("audioWaitSeconds", settingsValue.audioWaitSeconds));
    settingsValue.discountCodes.clear();
    if (s["discountCodes"].is_array())
        for (const auto& c : s["discountCodes"])
        {
            // Entries that are not objects or lack a string code are skipped silently.
            if (! c.is_object() || ! c.contains ("code") || ! c["code"].is_string())
                continue;
            DiscountCode code;
            code.code = upper (c["code"].get<std::string>());
            code.free = c.value ("free", false);
            // percentOff is clamped to 0..100, and 100 counts as free; e.g. 150 becomes 100 and
            // the code becomes free.
            code.percentOff = std::clamp (c.value ("percentOff", 0), 0, 100);
            if (code.percentOff == 100)
                code.free = true;
            // A code with an empty name or no discount is dropped; duplicates are kept, and
            // findCode returns the first match.
            if (! code.code.empty() && (code.free || code.percentOff > 0))
                settingsValue.discountCodes.push_back (code);
        }

    // Written owner-only, as every record is: the signing key is a secret.
    if (changed && ! writeRecord (file, s))
        return "Cannot write " + file.getFullPathName().toStdString();
    return {};
}

// The prefix followed by 32 hex characters drawn from 16 random bytes.
std::string Store::newKey (const std::string& prefix)
{
    return prefix + randomHex (16);
}

// Accepts only the exact prefix followed by exactly 32 lower-case hex digits, e.g. "rec-" plus 32
// digits makes 36 characters; this also keeps ids free of path separators before they become file
// names.
bool Store::isKey (const std::string& text, const std::string& prefix)
{
    if (text.size() != prefix.size() + 32 || text.compare (0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < text.size(); ++i)
    {
        const char c = text[i];
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool Store::writeRecord (const juce::File& file, const nlohmann::json& value) const
{
    // The new record is written whole beside the data, forced to disk and
    // renamed over the old one: a reader (or a crash) meets the old record or
    // the new one, never none. The temporary folder is on the same file
    // system, so the rename is one step.
    const auto temp = folder ("tmp").getChildFile (newKey ("rec-") + ".json");
    const auto text = value.dump (2);

    // O_EXCL fails rather than reuse an existing temp name, and mode 0600 makes the file
    // owner-only before any data is in it.
    const int fd = ::open (temp.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    bool ok = true;
    // Loops because write may store only part of the text; an interrupted call is retried, and a
    // zero or failed write ends the loop with failure.
    for (size_t done = 0; ok && done < text.size();)
    {
        const auto n = ::write (fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? (size_t) n : 0;
    }
    // fsync and close run even after a failed write, so the descriptor is always released; ok
    // stays false if any step failed.
    ok = ::fsync (fd) == 0 && ok;
    ok = ::close (fd) == 0 && ok;

    // On any failure the temp file is removed and the old record, if there is one, is left
    // untouched.
    if (! ok || std::rename (temp.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
    {
        temp.deleteFile();
        return false;
    }

    // Syncing the parent folder makes the rename itself durable; a failure here is ignored because
    // the new record is already in place.
    if (const int dir = ::open (file.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0)
    {
        ::fsync (dir);
        ::close (dir);
    }
    return true;
}

// Distinguishes three outcomes: no file (the default-constructed Lookup), a file that cannot be
// read or is not a JSON object (unreadable, with a reason), and a parsed record.
Store::Lookup Store::lookUpRecord (const juce::File& file) const
{
    Lookup found;
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        // Only a name that is not there is no record; a folder or a file that
        // refuses to be opened holds one that cannot be read.
        if (errno != ENOENT)
        {
            found.kind = Lookup::unreadable;
            found.why = std::strerror (errno);
        }
        return found;
    }

    std::string text;
    char buffer[16384];
    // Reads until end of file and retries interrupted reads; a read error marks the lookup
    // unreadable.
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            found.kind = Lookup::unreadable;
            found.why = std::strerror (errno);
            break;
        }
        if (n == 0)
            break;
        text.append (buffer, (size_t) n);
    }
    ::close (fd);

    if (found.kind == Lookup::unreadable)
        return found;

    auto v = nlohmann::json::parse (text, nullptr, false);
    if (! v.is_object())
    {
        found.kind = Lookup::unreadable;
        found.why = "not a JSON object";
        return found;
    }

    found.kind = Lookup::found;
    found.record = std::move (v);
    return found;
}

// Collapses missing and unreadable into nullopt, for callers that need not tell them apart.
std::optional<nlohmann::json> Store::readRecord (const juce::File& file) const
{
    auto found = lookUpRecord (file);
    if (found.kind != Lookup::found)
        return std::nullopt;
    return std::move (found.record);
}

// A malformed id returns the default Lookup without touching the disk. A found record whose
// expiresAtEpoch is absent or not later than now also counts as missing, while unreadable records
// pass through unchanged.
Store::Lookup Store::lookUp (const char* folderName, const std::string& id, const std::string& prefix) const
{
    if (! isKey (id, prefix))
        return {};
    auto found = lookUpRecord (folder (folderName).getChildFile (id + ".json"));
    if (found.kind == Lookup::found && found.record.value ("expiresAtEpoch", (std::int64_t) 0) <= nowSeconds())
        return {};
    return found;
}

std::optional<nlohmann::json> Store::findRecord (const char* folderName, const std::string& id, const std::string& prefix) const
{
    auto found = lookUp (folderName, id, prefix);
    if (found.kind != Lookup::found)
        return std::nullopt;
    return std::move (found.record);
}

std::string Store::sign (const std::string& message) const
{
    return hmacSha256Hex (settingsValue.signingKey, message);
}

// Compares every character instead of stopping at the first mismatch, so the time spent does not
// depend on where the signatures differ; a signature of a different length fails at once.
bool Store::verify (const std::string& message, const std::string& signature) const
{
    const auto expected = sign (message);
    if (signature.size() != expected.size())
        return false;
    unsigned diff = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= (unsigned) (expected[i] ^ signature[i]);
    return diff == 0;
}

// Matching ignores surrounding whitespace and case, e.g. " save20 " finds SAVE20.
std::optional<DiscountCode> Store::findCode (const std::string& code) const
{
    const auto wanted = upper (juce::String (code).trim().toStdString());
    for (const auto& c : settingsValue.discountCodes)
        if (c.code == wanted)
            return c;
    return std::nullopt;
}

// Returns the number of files deleted, not the number of records.
int Store::prune (std::int64_t now) const
{
    int removed = 0;
    auto expired = [&] (const juce::File& meta)
    {
        auto rec = readRecord (meta);
        // A sidecar that is missing or unreadable never counts as expired, so its files stay; one
        // without expiresAtEpoch reads as 0 and is removed.
        return rec.has_value() && rec->value ("expiresAtEpoch", (std::int64_t) 0) <= now;
    };

    // Uploads and masters carry a sidecar record with their expiry; the
    // master's preview goes with it. Orders and sessions expire with theirs.
    for (const char* name : { "uploads", "masters", "orders", "sessions" })
        for (const auto& meta : folder (name).findChildFiles (juce::File::findFiles, false, "*.json"))
        {
            if (! expired (meta))
                continue;
            const auto key = meta.getFileNameWithoutExtension();
            // Deletes every file sharing the record's name, the .json sidecar included; if
            // deleting the sidecar fails, the next pass finds the record again.
            for (const auto& f : folder (name).findChildFiles (juce::File::findFiles, false, key + ".*"))
                removed += (f.existsAsFile() && f.deleteFile()) ? 1 : 0;
            // Previews live in their own folder under the master's key, so they are removed
            // separately.
            if (juce::String (name) == "masters")
                { const auto p = folder ("previews").getChildFile (key + ".mp3"); removed += (p.existsAsFile() && p.deleteFile()) ? 1 : 0; }
        }
    return removed;
}

} // namespace kestrune::service
