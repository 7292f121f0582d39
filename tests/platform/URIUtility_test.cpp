/*
 * Runs the URL escaping functions over tables of input and expected output, then over each byte
 * value, and last against the URL parser. The first tests fix what decoding and encoding do to
 * single strings, with failure and in-place use included. The host test joins the two sides: it
 * escapes a text, parses both the text and its escaped form, and compares result codes and hosts.
 * Expected results sit beside their inputs, and SCOPED_TRACE names the input when a check in the
 * loop fails.
 */
#include "platform/URIUtility.h"

#include <gtest/gtest.h>

#include <string>

#include "Common/Base/StringConv.h"
#include "platform/URL.h"

namespace {

using namespace std::string_literals;

TEST(URIDecode, DecodesEscapesAndKeepsTheRest) {
    // A "+" stays a plus sign: only percent escapes are decoded. The fields are std::string
    // because "%00x%00" yields three bytes with NULs at both ends, which a C string comparison
    // would cut to nothing.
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
        // The old content must be replaced, not appended to, even by the empty input, whose output
        // has to become "".
        std::string output = "stale";
        EXPECT_EQ(CURIUtility::URIDecode(c.input, output), RuntimeResult::kSuccess);
        EXPECT_EQ(output, c.output);
    }
}

TEST(URIDecode, BadEscapeFailsAndClearsOutput) {
    // "abc%" fails only after three good characters, yet the output must still come back empty,
    // with no partial text. "%-1" and "% 1" catch a decoder built on a number parser such as
    // strtol, which would accept a sign or a blank before the digit.
    for (const std::string input : {"%", "%4", "abc%", "%G1", "%1G", "%%41", "a%2", "%-1", "% 1"}) {
        SCOPED_TRACE(input);
        std::string output = "stale";
        EXPECT_EQ(CURIUtility::URIDecode(input, output), RuntimeResult::kBadEscape);
        EXPECT_EQ(output, "");
    }
}

// With one string in both roles, clearing the output before the input has been read would lose the
// text.
TEST(URIDecode, InputAndOutputMayBeTheSameString) {
    std::string text = "a%20b";
    EXPECT_EQ(CURIUtility::URIDecode(text, text), RuntimeResult::kSuccess);
    EXPECT_EQ(text, "a b");
}

TEST(URIEncodeFullPath, EscapesOnlyWhatCannotStandInAUrl) {
    // A "%" stays only when two hex digits follow it, otherwise it becomes "%25". So in "%%41" the
    // first percent sign, followed by "%4", is escaped, while "%41" stays, which gives "%25%41".
    // The backslash is left raw on purpose: the parser ends the host at it, and as "%5C" it would
    // turn the text before "@" into user information.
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
        // Neither "x" nor "y" is a hex digit, so the byte under test can't form an escape with its
        // neighbours: for "%" the text is "x%y", which encodes to "x%25y".
        const std::string original = "x"s + static_cast<char>(value) + "y";
        SCOPED_TRACE(value);
        std::string encoded;
        ASSERT_EQ(CURIUtility::URIEncodeFullPath(original, encoded), RuntimeResult::kSuccess);
        for (char c : encoded) {
            // Where char is signed, a byte such as 0xC3 would be negative; the cast makes the
            // failure message show it as 195.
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

// There is no value for a refused original whose escaped form parses: escaping must not make a bad
// URL usable.
enum class Outcome {
    kSameHost,        // both parse, to the same host
    kBothRefused,     // the parser refuses the original, and its escaped form as well
    kEscapedRefused,  // the original holds characters the parser drops (tab, newline, leading
                      // or trailing space); escaped they stay and the parse fails
};

// The result has to be read before the host: a refused URL has an empty host, so two refusals
// would compare as equal hosts.
struct Parsed {
    ResultCode result;
    std::wstring host;
};

Parsed ParseUrl(const std::string& text) {
    ResultCode result = RuntimeResult::kSuccess;
    const URL url(result, NarrowToWide(text));
    return {result, url.getHost()};
}

// A browser that follows the escaped URL must reach the host the original names: escaping may
// make a URL unparsable, but never move it to another host.
TEST(URIEncodeFullPath, EscapingNeverMovesTheHost) {
    const struct {
        std::string input;
        Outcome outcome;
    } cases[] = {
        {"http://evil.example\\@127.0.0.1/", Outcome::kSameHost},
        {"http://evil.example%5C@127.0.0.1/", Outcome::kSameHost},
        {"http://evil.example%5c%40127.0.0.1/", Outcome::kBothRefused},
        {"http://127.0.0.1\\@evil.example/", Outcome::kSameHost},
        {"http:\\\\evil.example\\x", Outcome::kSameHost},
        {"http://a.example@127.0.0.1/", Outcome::kSameHost},
        {"http://a.example:80@127.0.0.1/", Outcome::kSameHost},
        {"http://u:p w@a.example/", Outcome::kSameHost},
        {"http://u%40v@a.example/", Outcome::kSameHost},
        {"http://a.example/\\@127.0.0.1", Outcome::kSameHost},
        {"http://a.example#@127.0.0.1/", Outcome::kSameHost},
        {"http://a.example?@127.0.0.1/", Outcome::kSameHost},
        {"http://a.example/?r=http://127.0.0.1/#x", Outcome::kSameHost},
        {"http://%31%32%37.0.0.1/", Outcome::kSameHost},
        {"http://0x7f.1/", Outcome::kSameHost},
        {"http://[::ffff:127.0.0.1]:29786/", Outcome::kSameHost},
        {"HTTPS://A.EXAMPLE:443/", Outcome::kSameHost},
        {"http://a{b}.example/", Outcome::kSameHost},
        {"http://a\"b`.example/", Outcome::kSameHost},
        {"http://a.example/caf\xC3\xA9?q=\xC3\xA9#\xC3\xA9", Outcome::kSameHost},
        {"http://a.example/<script>\"'`^{|}", Outcome::kSameHost},
        {"http://a.example/%zz%", Outcome::kSameHost},
        {"http://a.example/\x01\x1F\x7F\xFF", Outcome::kSameHost},
        {"http://a.example/\n\r\t", Outcome::kSameHost},
        {"http://a.example/ x ", Outcome::kSameHost},
        {"http://a b.example/", Outcome::kBothRefused},
        {"http://a^b.example/", Outcome::kBothRefused},
        {"http://a|b.example/", Outcome::kBothRefused},
        {"http://a<b>.example/", Outcome::kBothRefused},
        {"http://a%.example/", Outcome::kBothRefused},
        {"http://a\x01.example/", Outcome::kBothRefused},
        {"http://a\x7F.example/", Outcome::kBothRefused},
        {"http://ex\xC3\xA4mple.example/", Outcome::kSameHost},
        {"http://[::1/", Outcome::kBothRefused},
        {"//a.example/", Outcome::kBothRefused},
        {"http://a.exa\tmple/", Outcome::kEscapedRefused},
        {"http://127.0.0.1\n.evil.example/", Outcome::kEscapedRefused},
        {" http://a.example/", Outcome::kEscapedRefused},
        {"\x01http://a.example/", Outcome::kEscapedRefused},
        {"h\ttp://a.example/", Outcome::kEscapedRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string escaped;
        ASSERT_EQ(CURIUtility::URIEncodeFullPath(c.input, escaped), RuntimeResult::kSuccess);
        const Parsed original = ParseUrl(c.input);
        const Parsed after = ParseUrl(escaped);
        switch (c.outcome) {
            case Outcome::kSameHost:
                // Both parses must succeed before the hosts mean anything, hence ASSERT, which
                // ends the test here; the host check itself lets the remaining cases run.
                ASSERT_EQ(original.result, RuntimeResult::kSuccess);
                ASSERT_EQ(after.result, RuntimeResult::kSuccess) << escaped;
                EXPECT_EQ(after.host, original.host) << escaped;
                break;
            case Outcome::kBothRefused:
                EXPECT_NE(original.result, RuntimeResult::kSuccess);
                EXPECT_NE(after.result, RuntimeResult::kSuccess) << escaped;
                break;
            case Outcome::kEscapedRefused:
                // The original has to parse, since otherwise the case would belong to kBothRefused
                // and show nothing about escaping.
                EXPECT_EQ(original.result, RuntimeResult::kSuccess);
                EXPECT_NE(after.result, RuntimeResult::kSuccess) << escaped;
                break;
        }
    }
}

}  // namespace
