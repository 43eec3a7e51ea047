#include "SavedState.h"
#include "PluginLog.h"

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

void restoreState (juce::ValueTree& state, const void* data, int sizeInBytes)
{
    juce::ValueTree read;

    if (data != nullptr && sizeInBytes > 0)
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
