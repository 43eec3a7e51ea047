#include "SavedState.h"
#include "PluginLog.h"

#include <cstring>
#include <limits>

namespace kestrune
{

namespace ids
{
    static const juce::Identifier type           { "KestruneState" };
    static const juce::Identifier version        { "version" };
    static const juce::Identifier lastResult     { "lastResult" };
    static const juce::Identifier lastTrackName  { "lastTrackName" };
    static const juce::Identifier lastImportId   { "lastImportId" };
    static const juce::Identifier lastSourcePath { "lastSourcePath" };
    static const juce::Identifier lastSourceMime { "lastSourceMime" };
    static const juce::Identifier lastResultAt   { "lastResultAt" };
}

juce::ValueTree createState()
{
    juce::ValueTree tree (ids::type);
    tree.setProperty (ids::version, 1, nullptr);
    return tree;
}

static juce::String textOf (const juce::ValueTree& state, const juce::Identifier& id)
{
    if (! state.isValid())
        return {};

    return state.getProperty (id).toString();
}

juce::String getLastResult (const juce::ValueTree& s)     { return textOf (s, ids::lastResult); }
juce::String getLastTrackName (const juce::ValueTree& s)  { return textOf (s, ids::lastTrackName); }
juce::String getLastImportId (const juce::ValueTree& s)   { return textOf (s, ids::lastImportId); }
juce::String getLastSourcePath (const juce::ValueTree& s) { return textOf (s, ids::lastSourcePath); }
juce::String getLastSourceMime (const juce::ValueTree& s) { return textOf (s, ids::lastSourceMime); }

void saveLastResult (juce::ValueTree& state,
                     const juce::String& resultJson,
                     const juce::String& trackName,
                     const juce::String& importId,
                     const juce::String& sourcePath,
                     const juce::String& sourceMime)
{
    state.setProperty (ids::lastResult, resultJson, nullptr);
    state.setProperty (ids::lastTrackName, trackName, nullptr);
    state.setProperty (ids::lastImportId, importId, nullptr);
    state.setProperty (ids::lastSourcePath, sourcePath, nullptr);
    state.setProperty (ids::lastSourceMime, sourceMime, nullptr);
    state.setProperty (ids::lastResultAt, juce::Time::getCurrentTime().toISO8601 (true), nullptr);
}

void writeState (const juce::ValueTree& state, juce::MemoryBlock& destination)
{
    juce::MemoryOutputStream out (destination, false);
    state.writeToStream (out);
    // The stream trims the block to what was written when it goes out of scope.
}

namespace
{
/** Walks JUCE's binary value-tree form without building anything and answers
    whether one whole tree lies at the start of the bytes: every string ends,
    every count and length fits in what is left, every value has the size its
    kind needs. JUCE's own reader stops quietly where the data ends and hands
    back the tree read so far, so a cut blob would otherwise replace the saved
    result with a piece of it. */
class WholeTreeCheck
{
public:
    WholeTreeCheck (const void* bytes, size_t numBytes)
        : data (static_cast<const juce::uint8*> (bytes)), end (numBytes) {}

    bool holdsWholeTree() { return tree(); }

private:
    // The kinds of stored value, by the marker byte JUCE writes before each.
    enum Marker : juce::uint8
    {
        intValue = 1, boolTrue = 2, boolFalse = 3, doubleValue = 4, stringValue = 5,
        int64Value = 6, arrayValue = 7, binaryValue = 8, undefinedValue = 9
    };

    bool tree()
    {
        int numProperties = 0, numChildren = 0;

        if (! nonEmptyString() || ! count (numProperties))
            return false;

        for (int i = 0; i < numProperties; ++i)
            if (! nonEmptyString() || ! value())
                return false;

        if (! count (numChildren))
            return false;

        for (int i = 0; i < numChildren; ++i)
            if (! tree())
                return false;

        return true;
    }

    bool value()
    {
        int numBytes = 0;

        if (! count (numBytes) || (size_t) numBytes > end - pos)
            return false;

        if (numBytes == 0)
            return true;   // a void value

        const auto valueEnd = pos + (size_t) numBytes;

        switch (data[pos++])
        {
            case intValue:                    return numBytes == 5 && skipTo (valueEnd);
            case int64Value: case doubleValue: return numBytes == 9 && skipTo (valueEnd);
            case boolTrue: case boolFalse:
            case undefinedValue:              return numBytes == 1;
            case stringValue:
            case binaryValue:                 return skipTo (valueEnd);
            case arrayValue:
            {
                // The array's own length must hold exactly its elements.
                const auto outer = end;
                end = valueEnd;
                int numElements = 0;
                bool ok = count (numElements);

                for (int i = 0; ok && i < numElements; ++i)
                    ok = value();

                ok = ok && pos == valueEnd;
                end = outer;
                return ok;
            }
            default:                          return false;
        }
    }

    bool nonEmptyString()
    {
        const auto* terminator = std::memchr (data + pos, 0, end - pos);

        if (terminator == nullptr || terminator == data + pos)
            return false;

        pos = (size_t) (static_cast<const juce::uint8*> (terminator) - data) + 1;
        return true;
    }

    /** A compressed int as JUCE writes it, which here is never negative. */
    bool count (int& result)
    {
        if (pos >= end)
            return false;

        const auto head = data[pos++];
        const size_t numBytes = head & 0x7f;

        if (numBytes > 4 || numBytes > end - pos || (head & 0x80) != 0)
            return false;

        juce::uint32 v = 0;

        for (size_t i = 0; i < numBytes; ++i)
            v |= (juce::uint32) data[pos + i] << (8 * i);

        pos += numBytes;

        if (v > (juce::uint32) std::numeric_limits<int>::max())
            return false;

        result = (int) v;
        return true;
    }

    bool skipTo (size_t newPos)
    {
        pos = newPos;
        return true;
    }

    const juce::uint8* const data;
    size_t end;
    size_t pos = 0;
};
} // namespace

void restoreState (juce::ValueTree& state, const void* data, int sizeInBytes)
{
    juce::ValueTree read;

    // Checked whole before anything is read: a cut or damaged blob leaves the
    // current tree as it is.
    if (data != nullptr && sizeInBytes > 0 && WholeTreeCheck (data, (size_t) sizeInBytes).holdsWholeTree())
    {
        juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);
        read = juce::ValueTree::readFromStream (in);
    }

    if (read.isValid() && read.hasType (ids::type))
    {
        state = read;
        logLine ("state restored, lastResult bytes=" + juce::String (getLastResult (state).length())
                 + " importId=" + getLastImportId (state)
                 + " sourcePath=" + getLastSourcePath (state));
        return;
    }

    logLine ("state NOT restored: data not recognised (bytes=" + juce::String (sizeInBytes)
             + ", valid=" + (read.isValid() ? "yes" : "no")
             + ", type=" + (read.isValid() ? read.getType().toString() : juce::String()) + ")");
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Kestrune";
    options.filenameSuffix = "settings";
    options.folderName = "Kestrune";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File settingsFile()
{
   #if JUCE_LINUX || JUCE_BSD
    // JUCE would put the folder straight into the home folder here; the
    // per-user configuration folder is where such settings live on Linux.
    const auto base = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);

    if (base.getFullPathName().isNotEmpty())
        return base.getChildFile ("Kestrune").getChildFile ("Kestrune.settings");
   #endif

    return settingsOptions().getDefaultFile();
}

juce::String getInstallId()
{
    juce::PropertiesFile settings (settingsFile(), settingsOptions());
    auto id = settings.getValue ("installId");

    if (id.isEmpty())
    {
        id = juce::Uuid().toString();
        settings.setValue ("installId", id);
        settings.saveIfNeeded();
    }

    return id;
}

} // namespace kestrune
