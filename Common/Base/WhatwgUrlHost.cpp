#include "Common/Base/WhatwgUrlHost.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Base/AsciiText.h"
#include "Common/Base/StringConv.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

namespace {

using platform_ascii::EqualsIgnoreCase;
using platform_ascii::HexValue;
using platform_ascii::IsDigit;
using platform_ascii::kLowerHexDigits;
using platform_ascii::ToLower;

// ---- IPv4 -------------------------------------------------------------------------------

// Large enough that any value above 2^32 stays above it: longer digit strings saturate here
// instead of overflowing.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// One part of an IPv4 address: decimal, octal with a leading "0", hex with "0x"; "0x" alone is 0.
std::optional<std::uint64_t> ParseIPv4Number(std::wstring part) {
    if (part.empty()) {
        return std::nullopt;
    }
    std::uint64_t radix = 10;
    if (part.size() >= 2 && part[0] == L'0' && ToLower(part[1]) == L'x') {
        radix = 16;
        part.erase(0, 2);
    } else if (part.size() >= 2 && part[0] == L'0') {
        radix = 8;
        part.erase(0, 1);
    }
    std::uint64_t value = 0;
    for (wchar_t c : part) {
        const int digit = HexValue(c);
        if (digit < 0 || static_cast<std::uint64_t>(digit) >= radix) {
            return std::nullopt;
        }
        value = value * radix + static_cast<std::uint64_t>(digit);
        if (value > kNumberCap) {
            value = kNumberCap;
        }
    }
    return value;
}

std::vector<std::wstring> SplitOnDots(const std::wstring& text) {
    std::vector<std::wstring> parts(1);
    for (wchar_t c : text) {
        if (c == L'.') {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

// A host whose last label is a number is an IPv4 address (and fails as a host if it is not a
// valid one), so "foo.0x1" is no domain name.
bool EndsInANumber(const std::wstring& host) {
    std::vector<std::wstring> parts = SplitOnDots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::wstring& last = parts.back();
    bool allDigits = !last.empty();
    for (wchar_t c : last) {
        allDigits = allDigits && IsDigit(c);
    }
    return allDigits || ParseIPv4Number(last).has_value();
}

std::optional<std::wstring> ParseIPv4(const std::wstring& host) {
    std::vector<std::wstring> parts = SplitOnDots(host);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const std::wstring& part : parts) {
        const auto number = ParseIPv4Number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    // Every part but the last is one byte; the last fills the bytes that remain.
    std::uint64_t address = numbers.back();
    if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
        address += numbers[i] << (8 * (3 - i));
    }
    std::wstring out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_wstring((address >> shift) & 0xFFU);
        if (shift != 0) {
            out.push_back(L'.');
        }
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------------------

// Reads the text between the brackets of an IPv6 literal: up to eight hex pieces separated by
// ":", at most one "::" standing for a run of zero pieces, and an IPv4 address in dotted decimal
// in place of the last two pieces.
class IPv6Reader {
public:
    explicit IPv6Reader(const std::wstring& text) : input(text) {}

    // The eight pieces, or nothing when the text is no IPv6 address.
    std::optional<std::array<std::uint16_t, 8>> read();

private:
    bool more() const { return p < input.size(); }
    bool readLeadingCompression();
    bool readPieces();
    unsigned readHexDigits();
    bool readPieceEnd();
    bool readEmbeddedIPv4();
    std::optional<unsigned> readDecimalByte();
    bool expandCompression();

    const std::wstring& input;
    std::size_t p = 0;
    std::array<std::uint16_t, 8> address{};
    std::size_t pieceIndex = 0;
    std::optional<std::size_t> compress;
};

std::optional<std::array<std::uint16_t, 8>> IPv6Reader::read() {
    if (!readLeadingCompression() || !readPieces() || !expandCompression()) {
        return std::nullopt;
    }
    return address;
}

// A leading ":" must be the start of "::".
bool IPv6Reader::readLeadingCompression() {
    if (!more() || input[p] != L':') {
        return true;
    }
    if (p + 1 >= input.size() || input[p + 1] != L':') {
        return false;
    }
    p += 2;
    compress = ++pieceIndex;
    return true;
}

bool IPv6Reader::readPieces() {
    while (more()) {
        if (pieceIndex == 8) {
            return false;
        }
        if (input[p] == L':') {
            if (compress) {
                return false;  // a second "::"
            }
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        const std::size_t start = p;
        const unsigned value = readHexDigits();
        if (more() && input[p] == L'.') {
            // An embedded IPv4 address fills the last two pieces.
            if (p == start || pieceIndex > 6) {
                return false;
            }
            p = start;
            return readEmbeddedIPv4();
        }
        if (!readPieceEnd()) {
            return false;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    return true;
}

// Up to four hex digits.
unsigned IPv6Reader::readHexDigits() {
    unsigned value = 0;
    for (std::size_t length = 0; length < 4 && more() && HexValue(input[p]) >= 0; ++length) {
        value = value * 16 + static_cast<unsigned>(HexValue(input[p]));
        ++p;
    }
    return value;
}

// A piece ends at the end of the text or at a ":" that another piece follows.
bool IPv6Reader::readPieceEnd() {
    if (more() && input[p] == L':') {
        ++p;
        return more();
    }
    return !more();
}

// Four decimal numbers separated by "." up to the end of the text.
bool IPv6Reader::readEmbeddedIPv4() {
    int numbersSeen = 0;
    while (more()) {
        if (numbersSeen > 0) {
            if (input[p] != L'.' || numbersSeen >= 4) {
                return false;
            }
            ++p;
        }
        const auto number = readDecimalByte();
        if (!number) {
            return false;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100U + *number);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) {
            ++pieceIndex;
        }
    }
    return numbersSeen == 4;
}

// A decimal number from 0 to 255 without leading zeros.
std::optional<unsigned> IPv6Reader::readDecimalByte() {
    if (!more() || !IsDigit(input[p])) {
        return std::nullopt;
    }
    std::optional<unsigned> number;
    while (more() && IsDigit(input[p])) {
        const auto digit = static_cast<unsigned>(input[p] - L'0');
        if (!number) {
            number = digit;
        } else if (*number == 0) {
            return std::nullopt;  // no leading zeros
        } else {
            number = *number * 10 + digit;
        }
        if (*number > 255) {
            return std::nullopt;
        }
        ++p;
    }
    return number;
}

// The pieces read after "::" move to the end; the ones they leave become zeros. Without "::" all
// eight pieces must have been given.
bool IPv6Reader::expandCompression() {
    if (!compress) {
        return pieceIndex == 8;
    }
    std::size_t swaps = pieceIndex - *compress;
    std::size_t index = 7;
    while (index != 0 && swaps > 0) {
        std::swap(address[index], address[*compress + swaps - 1]);
        --index;
        --swaps;
    }
    return true;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::wstring SerializeIPv6(const std::array<std::uint16_t, 8>& address) {
    std::optional<std::size_t> compress;
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestLength = j - i;
            compress = i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::wstring out = L"[";
    bool ignoreZero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignoreZero && address[i] == 0) {
            continue;
        }
        ignoreZero = false;
        if (compress && *compress == i) {
            out += (i == 0) ? L"::" : L":";
            ignoreZero = true;
            continue;
        }
        std::wstring piece;
        unsigned value = address[i];
        do {
            piece.insert(piece.begin(), static_cast<wchar_t>(kLowerHexDigits[value & 0xFU]));
            value >>= 4;
        } while (value != 0);
        out += piece;
        if (i != 7) {
            out.push_back(L':');
        }
    }
    out.push_back(L']');
    return out;
}

// ---- Hosts ------------------------------------------------------------------------------

bool IsForbiddenDomainCodePoint(wchar_t c) {
    if (c <= 0x20 || c == 0x7F) {
        return true;
    }
    for (const wchar_t* p = L"#%/:<>?@[\\]^|"; *p != L'\0'; ++p) {
        if (*p == c) {
            return true;
        }
    }
    return false;
}

// One UTS #46 processor for the process, opened on first use and never closed: ICU allows
// concurrent use of one UIDNA object once it is open, and keeping it to the end spares threads
// that still parse at exit from a closed one. Null when ICU cannot open it (its data is
// missing); every name that needs it then fails to parse.
const UIDNA* SharedUts46() {
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// The error bits that stand for checks browsers leave off: hyphens at the start, at the end or
// in the third and fourth place of a label, and the DNS limits on empty and long labels and
// names. ICU has no options to skip these checks, so their results are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Whether a label starting at `at` of domain is in the "xn--" form.
bool IsAceLabelAt(const std::string& domain, std::size_t at) {
    return (at == 0 || domain[at - 1] == '.') &&
           EqualsIgnoreCase(std::string_view(domain).substr(at, 4), std::string_view("xn--"));
}

// A name in UTF-8 to its ASCII form: UTS #46 mapping, normalisation and validation with
// nontransitional processing, the Bidi and joiner rules on, the hyphen and DNS length rules and
// the STD3 rules off (the browsers' settings). Labels already in the "xn--" form are decoded and
// validated the same way. An ASCII name without such a label comes out lower-cased and unchanged
// otherwise, which is what the processing gives for it, without calling ICU.
std::optional<std::string> DomainToAscii(const std::string& domain) {
    bool ascii = true;
    bool aceLabel = false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        ascii = ascii && static_cast<unsigned char>(domain[i]) < 0x80;
        aceLabel = aceLabel || IsAceLabelAt(domain, i);
    }
    if (ascii && !aceLabel) {
        std::string lower = domain;
        for (char& c : lower) {
            c = ToLower(c);
        }
        return lower;
    }
    // Bytes that are no UTF-8 decode to U+FFFD, which no name may hold.
    const UIDNA* idna = SharedUts46();
    if (idna == nullptr || !IsValidUtf8(domain) ||
        domain.size() > static_cast<std::size_t>(INT32_MAX / 4 - 64)) {
        return std::nullopt;
    }
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info{};
        info.size = static_cast<std::int16_t>(sizeof(UIDNAInfo));
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || length < 0 || (info.errors & ~kIgnoredIdnaErrors) != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

}  // namespace

namespace whatwg_url {

std::optional<std::wstring> ParseHost(const std::wstring& input) {
    if (!input.empty() && input.front() == L'[') {
        if (input.back() != L']') {
            return std::nullopt;
        }
        const auto address = IPv6Reader(input.substr(1, input.size() - 2)).read();
        if (!address) {
            return std::nullopt;
        }
        return SerializeIPv6(*address);
    }
    // Percent-decoding works on the UTF-8 bytes of the host; what it gives is read as UTF-8.
    const std::string bytes = WideToNarrow(input);
    std::string decoded;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size() && HexValue(bytes[i + 1]) >= 0 &&
            HexValue(bytes[i + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(HexValue(bytes[i + 1]) * 16 + HexValue(bytes[i + 2])));
            i += 2;
        } else {
            decoded.push_back(bytes[i]);
        }
    }
    const auto ascii = DomainToAscii(decoded);
    if (!ascii || ascii->empty()) {
        return std::nullopt;
    }
    std::wstring domain;
    for (const char c : *ascii) {
        const auto b = static_cast<unsigned char>(c);
        if (b > 0x7F || IsForbiddenDomainCodePoint(static_cast<wchar_t>(b))) {
            return std::nullopt;
        }
        domain.push_back(static_cast<wchar_t>(b));
    }
    if (EndsInANumber(domain)) {
        return ParseIPv4(domain);
    }
    return domain;
}

}  // namespace whatwg_url
