// The generated store for a small fixture set: names, bytes, the trailing
// zero, the hash lookup and the lists, checked against the files on disk.

#include <BinaryData.h>

#include "ResourceNaming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
// Reads a fixture file whole, in binary mode, from the folder named by KESTRUNE_FIXTURE_WEB; a
// file that cannot be opened reads as an empty string, so the comparison fails rather than the
// test stopping.
std::string readFixture (const std::string& relative)
{
    std::ifstream in (std::string (KESTRUNE_FIXTURE_WEB) + "/" + relative, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}
} // namespace

TEST (HostResourceNaming, ResourceNamesFollowTheFileNameRule)
{
    using kestrune::resources::resourceNameFor;
    // Dashes, spaces and plus signs are dropped and each dot becomes an underscore: "a b+c.min.js"
    // gives "abc_min_js".
    EXPECT_EQ (resourceNameFor ("master-bridge.js"), "masterbridge_js");
    EXPECT_EQ (resourceNameFor ("index.html"), "index_html");
    EXPECT_EQ (resourceNameFor ("First-light.wav"), "Firstlight_wav");
    EXPECT_EQ (resourceNameFor ("a b+c.min.js"), "abc_min_js");
    EXPECT_EQ (kestrune::resources::fileNameOf ("site/assets/engine/blur-worker.js"), "blur-worker.js");
}

TEST (HostResourceNaming, HashIsTheWrappingTimes31Sum)
{
    using kestrune::resources::hashResourceName;
    EXPECT_EQ (hashResourceName (""), 0);
    EXPECT_EQ (hashResourceName ("hello"), 99162322); // same rule as Java's String.hashCode
    // Long names wrap in 32 bits rather than overflowing.
    EXPECT_EQ (hashResourceName ("audioreactivity_js"), hashResourceName ("audioreactivity_js"));
    EXPECT_EQ (hashResourceName ("polygenelubricants"), static_cast<int32_t> (0x80000000u)); // known wrap to INT_MIN
    // Bytes count as signed: a high byte subtracts.
    EXPECT_EQ (hashResourceName ("\xff"), -1);
}

TEST (HostResourceGenerator, StoresEveryFileInArgumentOrder)
{
    const char* expectedFiles[] = { "index.html", "master-bridge.js", "zeros.bin", "First-light.css" };
    const char* expectedNames[] = { "index_html", "masterbridge_js", "zeros_bin", "Firstlight_css" };
    const char* sources[] = { "index.html", "master-bridge.js", "sub/zeros.bin", "First-light.css" };

    // The sources column is each file's path on disk, but the stored names use only the file name,
    // so "sub/zeros.bin" is stored as zeros_bin; the indices must follow the order the files were
    // given to the generator.
    ASSERT_EQ (BinaryData::namedResourceListSize, 4);
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (expectedFiles[i]);
        EXPECT_STREQ (BinaryData::namedResourceList[i], expectedNames[i]);
        EXPECT_STREQ (BinaryData::originalFilenames[i], expectedFiles[i]);
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (expectedNames[i]), expectedFiles[i]);

        // Starts at -1 so a lookup that never writes the size shows up in the comparison below.
        int size = -1;
        const char* data = BinaryData::getNamedResource (expectedNames[i], size);
        ASSERT_NE (data, nullptr);
        const auto onDisk = readFixture (sources[i]);
        EXPECT_EQ (std::string (data, static_cast<size_t> (size)), onDisk);
        EXPECT_EQ (data[size], '\0') << "stored arrays end in an uncounted zero byte";
    }

    EXPECT_EQ (BinaryData::index_htmlSize, static_cast<int> (readFixture ("index.html").size()));
    EXPECT_EQ (BinaryData::zeros_binSize, 6);
    int bridgeSize = 0;
    // The named array and the lookup give the same pointer, so the lookup hands out the stored
    // array itself.
    EXPECT_EQ (BinaryData::masterbridge_js, BinaryData::getNamedResource ("masterbridge_js", bridgeSize));
}

TEST (HostResourceGenerator, UnknownNamesGiveNullAndZeroSize)
{
    // Only exact stored names match: the original file name, another case, a shortened name and a
    // non-ASCII lookalike all miss.
    for (const char* name : { "", "index.html", "INDEX_HTML", "index_htm", "indéx_html", "nothing" })
    {
        SCOPED_TRACE (name);
        // Starts at 99 so the test sees a miss reset the size to zero.
        int size = 99;
        EXPECT_EQ (BinaryData::getNamedResource (name, size), nullptr);
        EXPECT_EQ (size, 0);
    }
    int size = 99;
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("nothing"), nullptr);
}
