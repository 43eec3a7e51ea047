#pragma once

// What the stand-in site holds of a master's payment pages, read from its
// data folder: the tests count payments where the site records them.

#include <juce_core/juce_core.h>

#include <utility>

namespace kestrune::test
{
// Checkout sessions the stand-in holds for a master, and how many of them are paid.
inline std::pair<int, int> checkoutSessionsIn (const juce::File& dataFolder, const juce::String& objectKey)
{
    int all = 0, paid = 0;
    for (const auto& f : dataFolder.getChildFile ("sessions").findChildFiles (juce::File::findFiles, false, "*.json"))
    {
        const auto record = juce::JSON::parse (f);
        if (record["objectKey"].toString() != objectKey)
            continue;
        ++all;
        paid += record["status"].toString() == "paid" ? 1 : 0;
    }
    return { all, paid };
}
} // namespace kestrune::test
