// Percent-decodes and escapes every input, and checks both against a plain reading of the text:
//
// URIDecode(x) succeeds exactly when every "%" in x starts an escape of two hex digits; it then
// gives x with each escape replaced by its byte (so two characters shorter per "%"), and it clears
// the output on failure. It decodes in place as well as into another string.
//
// URIEncodeFullPath(x) keeps each byte that may stand in a URL (letters, digits,
// -._~:/?#[]@!$&'()*+,;= and the backslash) and each valid escape, and writes every other byte as
// an upper-case %XX. So its output holds no control character, no space, no byte >= 0x80 and no
// "%" that starts no escape; escaping it again changes nothing; and decoding it always succeeds
// and gives x with its valid escapes decoded and everything else unchanged, which is x itself
// whenever x holds no valid escape.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/URIUtility.h"

namespace {

// The reference reads hex digits and writes escapes with the C library, not with the helpers the
// code under test shares, so that a fault in those shows here.
bool EscapeAt(const std::string& text, std::size_t i) {
    return text[i] == '%' && i + 2 < text.size() &&
           std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0;
}

char EscapedByte(const std::string& text, std::size_t i) {
    return static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
}

std::string UpperEscape(unsigned char c) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned>(c));
    return escape;
}

bool MayStandInUrl(unsigned char c) {
    static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=\\";
    return std::isalnum(c) != 0 ||
           (c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

// Valid escapes become their byte; every other character, a lone "%" included, stays.
std::string DecodeValidEscapes(const std::string& text, bool& hadEscape) {
    std::string out;
    hadEscape = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (EscapeAt(text, i)) {
            out.push_back(EscapedByte(text, i));
            hadEscape = true;
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void CheckDecode(const std::string& input) {
    std::size_t percents = 0;
    bool allEscapesValid = true;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%') {
            ++percents;
            allEscapesValid = allEscapesValid && EscapeAt(input, i);
        }
    }
    // A valid escape's hex digits are never "%", so percents counts escapes exactly when all of
    // them are valid.
    std::string output = "not cleared";
    const ResultCode result = CURIUtility::URIDecode(input, output);
    Require((result == RuntimeResult::kSuccess) == allEscapesValid,
            "URIDecode succeeds exactly when every % starts a valid escape");
    if (result != RuntimeResult::kSuccess) {
        Require(result == RuntimeResult::kBadEscape, "a failed decode reports kBadEscape");
        Require(output.empty(), "a failed decode clears the output");
    } else {
        bool hadEscape = false;
        Require(output == DecodeValidEscapes(input, hadEscape),
                "URIDecode replaces each escape by its byte and keeps every other byte");
        Require(output.size() == input.size() - 2 * percents, "each escape shrinks by two");
    }
    std::string inPlace = input;
    const ResultCode again = CURIUtility::URIDecode(inPlace, inPlace);
    Require(again == result && inPlace == output, "URIDecode in place gives the same result");
}

void CheckEncode(const std::string& input) {
    std::string output = "replaced";
    const ResultCode result = CURIUtility::URIEncodeFullPath(input, output);
    Require(result == RuntimeResult::kSuccess, "URIEncodeFullPath always succeeds");

    // Walk input and output side by side: each input byte is either copied or written as %XX.
    std::size_t o = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        const bool kept = MayStandInUrl(c) || EscapeAt(input, i);
        if (kept) {
            Require(o < output.size() && output[o] == input[i], "a URL character is kept as is");
            ++o;
        } else {
            Require(o + 2 < output.size() && output.compare(o, 3, UpperEscape(c)) == 0,
                    "every other byte becomes upper-case %XX");
            o += 3;
        }
    }
    Require(o == output.size(), "nothing is added beyond the bytes of the input");

    for (std::size_t i = 0; i < output.size(); ++i) {
        const auto c = static_cast<unsigned char>(output[i]);
        Require(c > 0x20 && c < 0x7F, "the escaped text holds no control, space or non-ASCII byte");
        Require(c != '%' || EscapeAt(output, i), "every % of the escaped text starts an escape");
    }

    std::string twice;
    CURIUtility::URIEncodeFullPath(output, twice);
    Require(twice == output, "escaping the escaped text changes nothing");

    std::string decoded;
    Require(CURIUtility::URIDecode(output, decoded) == RuntimeResult::kSuccess,
            "the escaped text always decodes");
    bool hadEscape = false;
    const std::string expected = DecodeValidEscapes(input, hadEscape);
    Require(decoded == expected, "decoding the escaped text decodes only the input's escapes");
    Require(hadEscape || decoded == input, "without a valid escape the input comes back whole");

    std::string inPlace = input;
    CURIUtility::URIEncodeFullPath(inPlace, inPlace);
    Require(inPlace == output, "URIEncodeFullPath in place gives the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckDecode(input);
    CheckEncode(input);
    return 0;
}
