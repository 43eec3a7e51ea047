#pragma once

// The service's data folder: settings, stored uploads, masters, previews,
// orders, checkout sessions, the mail outbox, tickets and beacons.
//
// Every file name below the data folder is built by the service from a key
// it generated itself (hexadecimal digits with a fixed prefix); keys that
// arrive in requests are checked against that shape before they are used,
// so no request can name a path outside the folder.

#include <juce_core/juce_core.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::service
{

struct DiscountCode
{
    std::string code;        // upper case
    bool free = false;
    int percentOff = 0;      // 1..100 when not free
};

struct Settings
{
    std::string signingKey;              // hex, generated on first run
    int priceCents = 900;
    std::int64_t masterTtlSeconds = 86400;
    std::int64_t linkTtlSeconds = 3600;
    std::vector<DiscountCode> discountCodes;
    // The audio work's memory budget (see AudioBudget.h): what all decodes,
    // analyses and masters at once may hold, how many requests may wait
    // for room and for how long.
    std::int64_t audioMemoryBytes = std::int64_t (6) << 30;
    int audioQueueLength = 8;
    int audioWaitSeconds = 120;
};

class Store
{
public:
    explicit Store (juce::File root);

    // Creates the folders and loads settings.json, writing it with a fresh
    // signing key and the default discount table when it is missing.
    // Answers an error text on failure.
    std::string open();

    const Settings& settings() const { return settingsValue; }
    const juce::File& root() const { return rootFolder; }

    juce::File folder (const char* name) const { return rootFolder.getChildFile (name); }

    // Random keys: 32 lower-case hex digits, optionally after a prefix.
    static std::string newKey (const std::string& prefix = {});
    static bool isKey (const std::string& text, const std::string& prefix = {});

    // JSON records, one file per record, owner-only. A write replaces the
    // record in one step (a temporary file forced to disk, renamed over it),
    // so a record is never missing while it is rewritten.
    bool writeRecord (const juce::File& file, const nlohmann::json& value) const;
    std::optional<nlohmann::json> readRecord (const juce::File& file) const;

    // What looking for a record found: the record; none (never made, or let
    // go at its expiry); or one that is there but cannot be read (damaged,
    // refused by the file system). Only "none" tells that an item is gone.
    struct Lookup
    {
        enum Kind { found, none, unreadable };
        Kind kind = none;
        nlohmann::json record;
        std::string why;   // for an unreadable record
    };
    Lookup lookUpRecord (const juce::File& file) const;

    // The record named by an id from a request: the id must have the shape
    // of a key with the prefix, and the record must not have expired.
    std::optional<nlohmann::json> findRecord (const char* folderName, const std::string& id,
                                              const std::string& prefix = {}) const;
    // The same, telling a record that is not there (or has expired) from one
    // that cannot be read.
    Lookup lookUp (const char* folderName, const std::string& id, const std::string& prefix = {}) const;

    // Signatures for download addresses (HMAC-SHA256 with the signing key).
    std::string sign (const std::string& message) const;
    bool verify (const std::string& message, const std::string& signature) const;

    std::optional<DiscountCode> findCode (const std::string& code) const;

    // Deletes every stored item whose expiry has passed. Answers the number
    // of files removed.
    int prune (std::int64_t nowSeconds) const;

    // Serialises the read-modify-write of orders and checkout sessions.
    std::mutex& recordLock() const { return recordMutex; }

private:
    juce::File rootFolder;
    Settings settingsValue;
    mutable std::mutex recordMutex;
};

std::int64_t nowSeconds();
std::string isoTime (std::int64_t seconds);

} // namespace kestrune::service
