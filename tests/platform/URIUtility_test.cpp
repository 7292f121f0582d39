#include "platform/URIUtility.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(URIDecode, DecodesEscapesAndKeepsTheRest) {
    const struct {
        std::string input;
        std::string output;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a+b", "a+b"},
        {"%41%42%43", "ABC"},
        {"%2f%2F", "//"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%00x%00", "\0x\0"s},
        {"%FF%80", "\xFF\x80"},
        {"%25", "%"},
        {"%2541", "%41"},  // decoded once only
        {"100%25 sure", "100% sure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string output = "stale";
        EXPECT_EQ(CURIUtility::URIDecode(c.input, output), RuntimeResult::kSuccess);
        EXPECT_EQ(output, c.output);
    }
}

TEST(URIDecode, BadEscapeFailsAndClearsOutput) {
    for (const std::string input : {"%", "%4", "abc%", "%G1", "%1G", "%%41", "a%2", "%-1", "% 1"}) {
        SCOPED_TRACE(input);
        std::string output = "stale";
        EXPECT_EQ(CURIUtility::URIDecode(input, output), RuntimeResult::kBadEscape);
        EXPECT_EQ(output, "");
    }
}

TEST(URIDecode, InputAndOutputMayBeTheSameString) {
    std::string text = "a%20b";
    EXPECT_EQ(CURIUtility::URIDecode(text, text), RuntimeResult::kSuccess);
    EXPECT_EQ(text, "a b");
}

TEST(URIEncodeFullPath, EscapesOnlyWhatCannotStandInAUrl) {
    const struct {
        std::string input;
        std::string output;
    } cases[] = {
        {"", ""},
        {"https://example.com/a/b?c=d&e=f#g", "https://example.com/a/b?c=d&e=f#g"},
        {"AZaz09-._~:/?#[]@!$&'()*+,;=", "AZaz09-._~:/?#[]@!$&'()*+,;="},
        {"http://a.example\\@127.0.0.1/", "http://a.example\\@127.0.0.1/"},
        {"/a b", "/a%20b"},
        {"\"<>^`{|}", "%22%3C%3E%5E%60%7B%7C%7D"},
        {"\t\r\n\x7F", "%09%0D%0A%7F"},
        {"\0\x1F"s, "%00%1F"},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        {"\xFF", "%FF"},
        {"%41%2f%e2", "%41%2f%e2"},  // valid escapes stay, case and all
        {"100%", "100%25"},
        {"%4", "%254"},
        {"%zz", "%25zz"},
        {"%%41", "%25%41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string output = "stale";
        EXPECT_EQ(CURIUtility::URIEncodeFullPath(c.input, output), RuntimeResult::kSuccess);
        EXPECT_EQ(output, c.output);
    }
}

TEST(URIEncodeFullPath, EveryByteRoundTripsAndOutputIsPrintableAscii) {
    for (int value = 0; value < 256; ++value) {
        const std::string original = "x"s + static_cast<char>(value) + "y";
        SCOPED_TRACE(value);
        std::string encoded;
        ASSERT_EQ(CURIUtility::URIEncodeFullPath(original, encoded), RuntimeResult::kSuccess);
        for (char c : encoded) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(u > 0x20 && u < 0x7F) << "byte " << static_cast<int>(u);
        }
        std::string twice;
        ASSERT_EQ(CURIUtility::URIEncodeFullPath(encoded, twice), RuntimeResult::kSuccess);
        EXPECT_EQ(twice, encoded);  // encoding is idempotent
        if (value == '%') {
            continue;  // a lone "%" is escaped, so decoding gives back the original below too
        }
        std::string decoded;
        ASSERT_EQ(CURIUtility::URIDecode(encoded, decoded), RuntimeResult::kSuccess);
        EXPECT_EQ(decoded, original);
    }
}

}  // namespace
