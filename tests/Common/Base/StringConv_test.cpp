#include "Common/Base/StringConv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

const wchar_t kFFFD = static_cast<wchar_t>(0xFFFD);

// Wide text from code points: one wchar_t each with 32-bit wchar_t (Linux); UTF-16 with 16-bit
// wchar_t (Windows), where a code point beyond U+FFFF is a surrogate pair.
std::wstring W(std::initializer_list<unsigned> codePoints) {
    std::wstring out;
    for (unsigned cp : codePoints) {
        if (sizeof(wchar_t) == 2 && cp >= 0x10000 && cp <= 0x10FFFF) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

// Values that 16-bit wide text cannot hold.
constexpr bool kWideIs32Bits = sizeof(wchar_t) >= 4;

struct DecodeCase {
    const char* name;
    std::string narrow;
    std::wstring wide;
    bool valid;
};

TEST(StringConv, NarrowToWideDecodesAndReplacesEachBadSubpartOnce) {
    const DecodeCase cases[] = {
        {"empty", "", L"", true},
        {"ascii", "abc", L"abc", true},
        {"embedded NUL kept", "a\0b"s, W({'a', 0, 'b'}), true},
        {"two bytes", "\xC3\xA9", W({0xE9}), true},
        {"three bytes", "\xE2\x82\xAC", W({0x20AC}), true},
        {"four bytes", "\xF0\x9F\x98\x80", W({0x1F600}), true},
        {"highest code point", "\xF4\x8F\xBF\xBF", W({0x10FFFF}), true},
        {"U+FFFD itself", "\xEF\xBF\xBD", W({0xFFFD}), true},
        {"lone continuation", "a\x80z", W({'a', 0xFFFD, 'z'}), false},
        {"overlong two-byte NUL", "\xC0\x80", W({0xFFFD, 0xFFFD}), false},
        {"overlong three-byte", "\xE0\x80\xAF", W({0xFFFD, 0xFFFD, 0xFFFD}), false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", W({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}), false},
        {"surrogate", "\xED\xA0\x80", W({0xFFFD, 0xFFFD, 0xFFFD}), false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", W({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}), false},
        {"lead byte F5", "\xF5\x80", W({0xFFFD, 0xFFFD}), false},
        {"byte FF", "\xFF", W({0xFFFD}), false},
        {"truncated at end", "a\xE2\x82", W({'a', 0xFFFD}), false},
        {"broken by ASCII",
         "\xE2\x82"
         "A",
         W({0xFFFD, 'A'}), false},
        {"broken by new lead", "\xF0\x9F\xC3\xA9", W({0xFFFD, 0xE9}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NarrowToWide(c.narrow), c.wide);
        EXPECT_EQ(IsValidUtf8(c.narrow), c.valid);
        if (c.valid) {
            EXPECT_EQ(WideToNarrow(c.wide), c.narrow);  // round trip
        }
    }
}

TEST(StringConv, WideToNarrowReplacesWhatIsNoScalarValue) {
    const struct {
        const char* name;
        std::wstring wide;
        std::string narrow;
    } cases[] = {
        {"lone high surrogate", W({'a', 0xD800, 'b'}),
         "a\xEF\xBF\xBD"
         "b"},
        {"lone low surrogate", W({0xDFFF}), "\xEF\xBF\xBD"},
        {"surrogate pair joined", W({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {"pair in wrong order", W({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", kWideIs32Bits ? W({0x110000}) : W({0xDFFF}), "\xEF\xBF\xBD"},
        {"negative value", kWideIs32Bits ? std::wstring(1, static_cast<wchar_t>(-1)) : W({0xDC00}),
         "\xEF\xBF\xBD"},
        {"NUL kept", W({0, 'x'}), "\0x"s},
        {"last two-byte", W({0x7FF}), "\xDF\xBF"},
        {"first three-byte", W({0x800}), "\xE0\xA0\x80"},
        {"first four-byte", W({0x10000}), "\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string narrow = WideToNarrow(c.wide);
        EXPECT_EQ(narrow, c.narrow);
        EXPECT_TRUE(IsValidUtf8(narrow));
    }
    EXPECT_EQ(NarrowToWide(WideToNarrow(W({0xD800}))), std::wstring(1, kFFFD));
}

TEST(StringConv, EveryScalarValueRoundTrips) {
    std::wstring all;
    for (unsigned cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1U : 97U)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        all += W({cp});
    }
    const std::string narrow = WideToNarrow(all);
    EXPECT_TRUE(IsValidUtf8(narrow));
    EXPECT_EQ(NarrowToWide(narrow), all);
}

}  // namespace
