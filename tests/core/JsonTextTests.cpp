// JSON strings as the natives read a page's calls: a string that is one plain
// run is taken whole, anything else (escapes, text outside ASCII, control
// characters, a missing closing quote) the long way, and both must give the
// same text as before.

#include "TestSupport.h"

namespace
{
// The value of `json`, read as the one element of a list (the parser's
// strict entry wants a list or an object); "<error>" when it does not parse.
juce::var parsed (const char* json)
{
    juce::var result;
    const auto ok = juce::JSON::parse ("[" + juce::String::fromUTF8 (json) + "]", result);
    return ok.wasOk() && result.size() == 1 ? result[0] : juce::var ("<error>");
}
} // namespace

TEST (JsonText, StringsReadTheSameWhetherPlainOrNot)
{
    struct Row { const char* json; const char* text; };
    const Row rows[] = {
        { R"("QUJDRA==")", "QUJDRA==" },
        { R"("")", "" },
        { R"("ab\"cd")", "ab\"cd" },
        { R"("a\\b\/c\n")", "a\\b/c\n" },
        { R"("x\u00e5y")", "x\xc3\xa5y" },
        { "\"Bl\xc3\xa5 mix \xe2\x80\x93 1.wav\"", "Bl\xc3\xa5 mix \xe2\x80\x93 1.wav" },
        { "\"\xf0\x9f\x98\x80 end\"", "\xf0\x9f\x98\x80 end" },
        { "\"tab\there\"", "tab\there" },
        { "'single \"quoted\"'", "single \"quoted\"" },
    };

    for (const auto& row : rows)
    {
        const auto value = parsed (row.json);
        EXPECT_TRUE (value.isString()) << row.json;
        EXPECT_EQ (value.toString(), juce::String::fromUTF8 (row.text)) << row.json;
    }

    // The text goes on after a plain string: its neighbours are read as well.
    const auto call = parsed (R"({"name":"master_importChunk","params":["0123abcd","QUJD",""],"resultId":7})");
    EXPECT_EQ (call["name"].toString(), "master_importChunk");
    ASSERT_TRUE (call["params"].isArray());
    EXPECT_EQ (call["params"].size(), 3);
    EXPECT_EQ (call["params"][1].toString(), "QUJD");
    EXPECT_EQ (call["params"][2].toString(), "");
    EXPECT_EQ ((int) call["resultId"], 7);

    // A string without its closing quote is an error, plain or not.
    for (const auto* broken : { R"("abc)", R"(["abc)", R"("ab\"c)" })
        EXPECT_EQ (parsed (broken).toString(), "<error>") << broken;
}

TEST (JsonText, AChunkOfBase64SurvivesTheRoundTrip)
{
    juce::MemoryBlock bytes (4 * 1024 * 1024 + 2);
    juce::Random rng (3);
    rng.fillBitsRandomly (bytes.getData(), bytes.getSize());
    const auto text = juce::Base64::toBase64 (bytes.getData(), bytes.getSize());

    juce::Array<juce::var> params;
    params.add ("id", text);
    const auto json = juce::JSON::toString (juce::var (params), true);
    const auto back = juce::JSON::parse (json);

    ASSERT_TRUE (back.isArray());
    EXPECT_EQ (back[1].toString(), text);
}

KESTRUNE_TEST_MAIN
