#include "platform/URL.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/StringConv.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

namespace {

// Which characters a URL component writes as %XX (besides controls and non-ASCII, which every
// component escapes).
enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool NeedsEncoding(EncodeSet set, char32_t c) {
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    const auto in = [c](const char* chars) {
        for (const char* p = chars; *p != '\0'; ++p) {
            if (static_cast<char32_t>(*p) == c) {
                return true;
            }
        }
        return false;
    };
    switch (set) {
        case EncodeSet::kFragment:
            return in(" \"<>`");
        case EncodeSet::kQuery:
            return in(" \"#<>");
        case EncodeSet::kSpecialQuery:
            return in(" \"#<>'");
        case EncodeSet::kPath:
            return in(" \"#<>?^`{}");
        case EncodeSet::kUserinfo:
            return in(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

// Used only where wide text is UTF-16.
[[maybe_unused]] bool IsHighSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
[[maybe_unused]] bool IsLowSurrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends c, percent-encoded as its UTF-8 bytes when the set asks for it. With UTF-16 wide text
// (Windows) a character beyond U+FFFF comes as two calls, high then low surrogate: the high one
// waits at the end of out until the low one arrives and the pair is encoded as one character.
// The parser's input holds only whole pairs, and both halves always go to the same component.
void AppendEncoded(std::wstring& out, wchar_t c, EncodeSet set) {
    if (!NeedsEncoding(set, static_cast<char32_t>(c))) {
        out.push_back(c);
        return;
    }
    std::wstring character(1, c);
    if constexpr (sizeof(wchar_t) == 2) {
        if (IsHighSurrogate(c)) {
            out.push_back(c);
            return;
        }
        if (IsLowSurrogate(c) && !out.empty() && IsHighSurrogate(out.back())) {
            character.insert(character.begin(), out.back());
            out.pop_back();
        }
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char byte : WideToNarrow(character)) {
        const auto b = static_cast<unsigned char>(byte);
        out.push_back(L'%');
        out.push_back(static_cast<wchar_t>(kHex[b >> 4]));
        out.push_back(static_cast<wchar_t>(kHex[b & 0x0FU]));
    }
}

bool IsAsciiAlpha(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}
bool IsAsciiDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}
wchar_t ToLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

int HexValue(wchar_t c) {
    if (IsAsciiDigit(c)) {
        return c - L'0';
    }
    const wchar_t lower = ToLower(c);
    if (lower >= L'a' && lower <= L'f') {
        return lower - L'a' + 10;
    }
    return -1;
}

bool IsSlash(wchar_t c) {
    return c == L'/' || c == L'\\';
}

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
        allDigits = allDigits && IsAsciiDigit(c);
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

std::optional<std::array<std::uint16_t, 8>> ParseIPv6(const std::wstring& input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t pieceIndex = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&input](std::size_t i) { return i < input.size() ? input[i] : L'\0'; };
    const std::size_t end = input.size();

    if (at(p) == L':') {
        if (at(p + 1) != L':') {
            return std::nullopt;
        }
        p += 2;
        compress = ++pieceIndex;
    }
    while (p < end) {
        if (pieceIndex == 8) {
            return std::nullopt;
        }
        if (input[p] == L':') {
            if (compress) {
                return std::nullopt;  // a second "::"
            }
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < end && HexValue(input[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(HexValue(input[p]));
            ++p;
            ++length;
        }
        if (p < end && input[p] == L'.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || pieceIndex > 6) {
                return std::nullopt;
            }
            p -= length;
            int numbersSeen = 0;
            while (p < end) {
                if (numbersSeen > 0) {
                    if (input[p] != L'.' || numbersSeen >= 4) {
                        return std::nullopt;
                    }
                    ++p;
                }
                if (p >= end || !IsAsciiDigit(input[p])) {
                    return std::nullopt;
                }
                std::optional<unsigned> piece;
                while (p < end && IsAsciiDigit(input[p])) {
                    const auto digit = static_cast<unsigned>(input[p] - L'0');
                    if (!piece) {
                        piece = digit;
                    } else if (*piece == 0) {
                        return std::nullopt;  // no leading zeros
                    } else {
                        piece = *piece * 10 + digit;
                    }
                    if (*piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[pieceIndex] =
                    static_cast<std::uint16_t>(address[pieceIndex] * 0x100U + *piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) {
                    ++pieceIndex;
                }
            }
            if (numbersSeen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (p < end && input[p] == L':') {
            ++p;
            if (p >= end) {
                return std::nullopt;
            }
        } else if (p < end) {
            return std::nullopt;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    if (compress) {
        std::size_t swaps = pieceIndex - *compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[pieceIndex], address[*compress + swaps - 1]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }
    return address;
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
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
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
            piece.insert(piece.begin(), kHex[value & 0xFU]);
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

bool IsAsciiCaseInsensitivePrefix(const std::string& text, std::size_t at, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
        if (at + i >= text.size()) {
            return false;
        }
        char c = text[at + i];
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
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
        if ((i == 0 || domain[i - 1] == '.') && IsAsciiCaseInsensitivePrefix(domain, i, "xn--")) {
            aceLabel = true;
        }
    }
    if (ascii && !aceLabel) {
        std::string lower = domain;
        for (char& c : lower) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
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

// Parses the host of an http(s) URL into its serialised form: an IPv6 literal in brackets, or
// the percent-decoded text as a domain name in its ASCII form, which is read as an IPv4 address
// when its last label is a number.
std::optional<std::wstring> ParseHost(const std::wstring& input) {
    if (!input.empty() && input.front() == L'[') {
        if (input.back() != L']') {
            return std::nullopt;
        }
        const auto address = ParseIPv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return SerializeIPv6(*address);
    }
    // Percent-decoding works on the UTF-8 bytes of the host; what it gives is read as UTF-8.
    const std::string bytes = WideToNarrow(input);
    std::string decoded;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size() &&
            HexValue(static_cast<wchar_t>(bytes[i + 1])) >= 0 &&
            HexValue(static_cast<wchar_t>(bytes[i + 2])) >= 0) {
            decoded.push_back(static_cast<char>(HexValue(static_cast<wchar_t>(bytes[i + 1])) * 16 +
                                                HexValue(static_cast<wchar_t>(bytes[i + 2]))));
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

// ---- Paths ------------------------------------------------------------------------------

bool EqualsIgnoreCase(const std::wstring& text, const wchar_t* lowerCase) {
    std::size_t i = 0;
    for (; lowerCase[i] != L'\0'; ++i) {
        if (i >= text.size() || ToLower(text[i]) != lowerCase[i]) {
            return false;
        }
    }
    return i == text.size();
}

bool IsSingleDot(const std::wstring& s) {
    return s == L"." || EqualsIgnoreCase(s, L"%2e");
}

bool IsDoubleDot(const std::wstring& s) {
    return s == L".." || EqualsIgnoreCase(s, L".%2e") || EqualsIgnoreCase(s, L"%2e.") ||
           EqualsIgnoreCase(s, L"%2e%2e");
}

std::vector<std::wstring> PathSegments(const std::wstring& path) {
    // A serialised http(s) path is "/" followed by its segments joined with "/"; a literal "/"
    // never stands inside a segment, so the split gives the segments back.
    std::vector<std::wstring> segments;
    if (path.empty()) {
        return segments;
    }
    segments.emplace_back();
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == L'/') {
            segments.emplace_back();
        } else {
            segments.back().push_back(path[i]);
        }
    }
    return segments;
}

// What at() gives outside the input. Never compared with: the parser tests for the end by position,
// as with 16-bit wchar_t (Windows) every value can be a character of the input.
constexpr wchar_t kOutsideInput = L'\0';

// The input as the parser reads it: a Unicode scalar value per element (surrogates and
// out-of-range values become U+FFFD), leading and trailing C0 controls and spaces trimmed, every
// tab and newline removed. origin[i] is the index in url of the input's character i.
std::wstring Preprocess(const std::wstring& url, std::vector<std::size_t>& origin) {
    const std::wstring normalised = NarrowToWide(WideToNarrow(url));
    std::size_t first = 0;
    std::size_t last = normalised.size();
    while (first < last && normalised[first] <= 0x20) {
        ++first;
    }
    while (last > first && normalised[last - 1] <= 0x20) {
        --last;
    }
    std::wstring input;
    origin.clear();
    for (std::size_t i = first; i < last; ++i) {
        const wchar_t c = normalised[i];
        if (c != L'\t' && c != L'\n' && c != L'\r') {
            input.push_back(c);
            origin.push_back(i);
        }
    }
    return input;
}

// Where the ASCII character number `count` (from 0) of text stands, or text.size() when it has
// fewer.
std::size_t NthAsciiByte(const std::string& text, std::size_t count) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x80 && count-- == 0) {
            return i;
        }
    }
    return text.size();
}

}  // namespace

URL::URL(ResultCode& result, const std::wstring& url) {
    parse(result, url, nullptr);
}

URL::URL(ResultCode& result, const std::wstring& url, const URL& base) {
    const bool usable = base.kind == kHttp || base.kind == kHttps;
    parse(result, url, usable ? &base : nullptr);
}

// The URL Standard's basic URL parser, its states limited to what http and https need. Other
// schemes stop at their ":" and keep the rest as their path.
void URL::parse(ResultCode& result, const std::wstring& url, const URL* base) {
    result = RuntimeResult::kUrlParse;
    std::vector<std::size_t> origin;
    const std::wstring input = Preprocess(url, origin);
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    const auto at = [&input, size](std::ptrdiff_t i) {
        return (i >= 0 && i < size) ? input[static_cast<std::size_t>(i)] : kOutsideInput;
    };

    enum class State {
        kSchemeStart,
        kScheme,
        kNoScheme,
        kSpecialRelativeOrAuthority,
        kRelative,
        kRelativeSlash,
        kSpecialAuthoritySlashes,
        kSpecialAuthorityIgnoreSlashes,
        kAuthority,
        kHost,
        kPort,
        kPathStart,
        kPath,
        kQuery,
        kFragment,
    };
    State state = State::kSchemeStart;
    std::wstring buffer;
    bool atSignSeen = false;
    bool insideBrackets = false;
    bool passwordTokenSeen = false;
    std::ptrdiff_t hostStart = -1;  // the host's text in input, when it comes from there
    std::ptrdiff_t hostEnd = -1;

    std::wstring parsedScheme;
    std::wstring user;
    std::wstring pass;
    std::wstring parsedHost;
    std::wstring parsedPort;
    std::vector<std::wstring> segments;
    std::optional<std::wstring> parsedQuery;
    std::optional<std::wstring> parsedFragment;

    const auto copyAuthorityFromBase = [&] {
        user = base->username;
        pass = base->password;
        parsedHost = base->host;
        parsedPort = base->port;
    };
    const auto shortenPath = [&segments] {
        if (!segments.empty()) {
            segments.pop_back();
        }
    };
    const auto isSegmentEnd = [](bool end, wchar_t c) {
        return end || IsSlash(c) || c == L'?' || c == L'#';
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const bool end = p >= size;
        const wchar_t c = at(p);
        switch (state) {
            case State::kSchemeStart:
                if (IsAsciiAlpha(c)) {
                    buffer.push_back(ToLower(c));
                    state = State::kScheme;
                } else {
                    state = State::kNoScheme;
                    --p;
                }
                break;
            case State::kScheme:
                if (IsAsciiAlpha(c) || IsAsciiDigit(c) || c == L'+' || c == L'-' || c == L'.') {
                    buffer.push_back(ToLower(c));
                } else if (c == L':') {
                    if (buffer != L"http" && buffer != L"https") {
                        // Other schemes are kept simple: everything after the scheme is the path.
                        scheme = buffer;
                        path = input.substr(static_cast<std::size_t>(p + 1));
                        kind = kOther;
                        result = RuntimeResult::kSuccess;
                        return;
                    }
                    parsedScheme = buffer;
                    buffer.clear();
                    state = (base != nullptr && base->scheme == parsedScheme)
                                ? State::kSpecialRelativeOrAuthority
                                : State::kSpecialAuthoritySlashes;
                } else {
                    // No scheme after all: read the input again from its start as a relative
                    // reference.
                    buffer.clear();
                    state = State::kNoScheme;
                    p = -1;
                }
                break;
            case State::kNoScheme:
                if (base == nullptr) {
                    return;  // a relative reference with no base to resolve it against
                }
                state = State::kRelative;
                --p;
                break;
            case State::kSpecialRelativeOrAuthority:
                if (c == L'/' && at(p + 1) == L'/') {
                    state = State::kSpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::kRelative;
                    --p;
                }
                break;
            case State::kRelative:
                parsedScheme = base->scheme;
                hostStart = hostEnd = -1;
                if (IsSlash(c)) {
                    state = State::kRelativeSlash;
                } else {
                    copyAuthorityFromBase();
                    segments = PathSegments(base->path);
                    if (base->queryPresent) {
                        parsedQuery = base->query;
                    }
                    if (c == L'?') {
                        parsedQuery = std::wstring();
                        state = State::kQuery;
                    } else if (c == L'#') {
                        parsedFragment = std::wstring();
                        state = State::kFragment;
                    } else if (!end) {
                        parsedQuery.reset();
                        shortenPath();
                        state = State::kPath;
                        --p;
                    }
                }
                break;
            case State::kRelativeSlash:
                if (IsSlash(c)) {
                    state = State::kSpecialAuthorityIgnoreSlashes;
                } else {
                    copyAuthorityFromBase();
                    state = State::kPath;
                    --p;
                }
                break;
            case State::kSpecialAuthoritySlashes:
                state = State::kSpecialAuthorityIgnoreSlashes;
                if (c == L'/' && at(p + 1) == L'/') {
                    ++p;
                } else {
                    --p;
                }
                break;
            case State::kSpecialAuthorityIgnoreSlashes:
                // Any run of "/" and "\" may come before the authority.
                if (!IsSlash(c)) {
                    state = State::kAuthority;
                    --p;
                }
                break;
            case State::kAuthority:
                if (c == L'@') {
                    // Userinfo ends at the last "@"; an earlier one is part of it. The first ":"
                    // separates the password.
                    if (atSignSeen) {
                        buffer.insert(0, L"%40");
                    }
                    atSignSeen = true;
                    for (wchar_t b : buffer) {
                        if (b == L':' && !passwordTokenSeen) {
                            passwordTokenSeen = true;
                            continue;
                        }
                        AppendEncoded(passwordTokenSeen ? pass : user, b, EncodeSet::kUserinfo);
                    }
                    buffer.clear();
                } else if (isSegmentEnd(end, c)) {
                    if (atSignSeen && buffer.empty()) {
                        return;  // credentials without a host
                    }
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    hostStart = p + 1;
                    state = State::kHost;
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::kHost:
                if ((c == L':' && !insideBrackets) || isSegmentEnd(end, c)) {
                    if (buffer.empty()) {
                        return;
                    }
                    const auto hostText = ParseHost(buffer);
                    if (!hostText) {
                        return;
                    }
                    parsedHost = *hostText;
                    hostEnd = p;
                    buffer.clear();
                    if (c == L':') {
                        state = State::kPort;
                    } else {
                        state = State::kPathStart;
                        --p;
                    }
                } else {
                    if (c == L'[') {
                        insideBrackets = true;
                    } else if (c == L']') {
                        insideBrackets = false;
                    }
                    buffer.push_back(c);
                }
                break;
            case State::kPort:
                if (IsAsciiDigit(c)) {
                    buffer.push_back(c);
                } else if (isSegmentEnd(end, c)) {
                    if (!buffer.empty()) {
                        std::uint64_t value = 0;
                        for (wchar_t d : buffer) {
                            value = value * 10 + static_cast<std::uint64_t>(d - L'0');
                            if (value > 65535) {
                                return;
                            }
                        }
                        const std::uint64_t defaultPort = (parsedScheme == L"http") ? 80 : 443;
                        parsedPort =
                            (value == defaultPort) ? std::wstring() : std::to_wstring(value);
                        buffer.clear();
                    }
                    state = State::kPathStart;
                    --p;
                } else {
                    return;
                }
                break;
            case State::kPathStart:
                state = State::kPath;
                if (!IsSlash(c)) {
                    --p;
                }
                break;
            case State::kPath:
                if (isSegmentEnd(end, c)) {
                    // Segments are separated by "/" or "\"; "." and ".." are resolved.
                    const bool slash = IsSlash(c);
                    if (IsDoubleDot(buffer)) {
                        shortenPath();
                        if (!slash) {
                            segments.emplace_back();
                        }
                    } else if (IsSingleDot(buffer)) {
                        if (!slash) {
                            segments.emplace_back();
                        }
                    } else {
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == L'?') {
                        parsedQuery = std::wstring();
                        state = State::kQuery;
                    } else if (c == L'#') {
                        parsedFragment = std::wstring();
                        state = State::kFragment;
                    }
                } else {
                    AppendEncoded(buffer, c, EncodeSet::kPath);
                }
                break;
            case State::kQuery:
                if (c == L'#') {
                    parsedFragment = std::wstring();
                    state = State::kFragment;
                } else if (!end) {
                    AppendEncoded(*parsedQuery, c, EncodeSet::kSpecialQuery);
                }
                break;
            case State::kFragment:
                if (!end) {
                    AppendEncoded(*parsedFragment, c, EncodeSet::kFragment);
                }
                break;
        }
        if (p >= size) {
            break;
        }
    }

    kind = (parsedScheme == L"http") ? kHttp : kHttps;
    scheme = parsedScheme;
    username = user;
    password = pass;
    host = parsedHost;
    port = parsedPort;
    path.clear();
    for (const std::wstring& segment : segments) {
        path += L"/" + segment;
    }
    queryPresent = parsedQuery.has_value();
    query = parsedQuery.value_or(std::wstring());
    fragmentPresent = parsedFragment.has_value();
    fragment = parsedFragment.value_or(std::wstring());
    if (hostStart >= 0 && hostEnd > hostStart) {
        hostBegin = origin[static_cast<std::size_t>(hostStart)];
        hostStop = origin[static_cast<std::size_t>(hostEnd - 1)] + 1;
    }
    result = RuntimeResult::kSuccess;
}

std::string URL::ReplaceHostWithAscii(const std::string& url) {
    const std::wstring wide = NarrowToWide(url);
    ResultCode result = RuntimeResult::kUrlParse;
    const URL parsed(result, wide);
    if (result != RuntimeResult::kSuccess || (parsed.kind != kHttp && parsed.kind != kHttps) ||
        parsed.hostBegin == std::wstring::npos) {
        return std::string();
    }
    // The host's place in the wide text gives its place in the bytes by the ASCII characters
    // around it: every ASCII byte stands for itself, and every other code point (U+FFFD for an
    // ill-formed sequence too) is written with bytes of 0x80 and above only. The host follows an
    // ASCII character (a slash, ":" or "@") and ends before one or at the end of the text.
    bool plainAscii = true;
    for (std::size_t i = parsed.hostBegin; i < parsed.hostStop; ++i) {
        plainAscii = plainAscii && wide[i] < 0x80 && wide[i] != L'%';
    }
    if (plainAscii) {
        return url;
    }
    const auto asciiBefore = [&wide](std::size_t end) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < end; ++i) {
            count += wide[i] < 0x80 ? 1U : 0U;
        }
        return count;
    };
    if (parsed.hostBegin == 0 || wide[parsed.hostBegin - 1] >= 0x80 ||
        (parsed.hostStop < wide.size() && wide[parsed.hostStop] >= 0x80)) {
        return std::string();
    }
    const std::size_t byteBegin = NthAsciiByte(url, asciiBefore(parsed.hostBegin) - 1) + 1;
    const std::size_t byteEnd = parsed.hostStop == wide.size()
                                    ? url.size()
                                    : NthAsciiByte(url, asciiBefore(parsed.hostStop));
    if (byteBegin > byteEnd || byteEnd > url.size()) {
        return std::string();
    }
    return url.substr(0, byteBegin) + WideToNarrow(parsed.host) + url.substr(byteEnd);
}

URL::~URL() = default;

std::wstring URL::getHref() const {
    std::wstring href = scheme + L":";
    if (kind == kHttp || kind == kHttps) {
        href += L"//";
        if (!username.empty() || !password.empty()) {
            href += username;
            if (!password.empty()) {
                href += L":" + password;
            }
            href += L"@";
        }
        href += host;
        if (!port.empty()) {
            href += L":" + port;
        }
    }
    href += path;
    if (queryPresent) {
        href += L"?" + query;
    }
    if (fragmentPresent) {
        href += L"#" + fragment;
    }
    return href;
}
