#include "platform/URL.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/StringConv.h"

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

void AppendEncoded(std::wstring& out, wchar_t c, EncodeSet set) {
    if (!NeedsEncoding(set, static_cast<char32_t>(c))) {
        out.push_back(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char byte : WideToNarrow(std::wstring(1, c))) {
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

// Parses the host of an http(s) URL into its serialised form. Names that need IDNA processing
// (non-ASCII after percent-decoding, or a label already in the "xn--" form, which stands for
// non-ASCII text) are refused: this parser carries no IDNA tables.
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
    std::wstring domain;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const wchar_t c = input[i];
        if (c > 0x7F) {
            return std::nullopt;
        }
        if (c == L'%' && i + 2 < input.size() && HexValue(input[i + 1]) >= 0 &&
            HexValue(input[i + 2]) >= 0) {
            const int byte = HexValue(input[i + 1]) * 16 + HexValue(input[i + 2]);
            if (byte > 0x7F) {
                return std::nullopt;
            }
            domain.push_back(ToLower(static_cast<wchar_t>(byte)));
            i += 2;
        } else {
            domain.push_back(ToLower(c));
        }
    }
    if (domain.empty()) {
        return std::nullopt;
    }
    for (wchar_t c : domain) {
        if (IsForbiddenDomainCodePoint(c)) {
            return std::nullopt;
        }
    }
    for (const std::wstring& label : SplitOnDots(domain)) {
        if (label.compare(0, 4, L"xn--") == 0) {
            return std::nullopt;
        }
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

}  // namespace

URL::URL(ResultCode& result, const std::wstring& url) {
    result = RuntimeResult::kUrlParse;

    // Work on Unicode scalar values: surrogates and out-of-range values become U+FFFD.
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
    for (std::size_t i = first; i < last; ++i) {
        const wchar_t c = normalised[i];
        if (c != L'\t' && c != L'\n' && c != L'\r') {
            input.push_back(c);
        }
    }

    // Scheme: a letter, then letters, digits, "+", "-" or "."; then ":". Without one the input
    // is a relative reference, which has no base to resolve against.
    if (input.empty() || !IsAsciiAlpha(input[0])) {
        return;
    }
    std::wstring parsedScheme;
    std::size_t p = 0;
    while (p < input.size() && (IsAsciiAlpha(input[p]) || IsAsciiDigit(input[p]) ||
                                input[p] == L'+' || input[p] == L'-' || input[p] == L'.')) {
        parsedScheme.push_back(ToLower(input[p]));
        ++p;
    }
    if (p >= input.size() || input[p] != L':') {
        return;
    }
    ++p;

    if (parsedScheme != L"http" && parsedScheme != L"https") {
        // Other schemes are kept simple: everything after the scheme is the path.
        scheme = parsedScheme;
        path = input.substr(p);
        kind = kOther;
        result = RuntimeResult::kSuccess;
        return;
    }

    // Any run of "/" and "\" may follow the scheme.
    while (p < input.size() && IsSlash(input[p])) {
        ++p;
    }
    std::size_t authorityEnd = p;
    while (authorityEnd < input.size() && !IsSlash(input[authorityEnd]) &&
           input[authorityEnd] != L'?' && input[authorityEnd] != L'#') {
        ++authorityEnd;
    }
    const std::wstring authority = input.substr(p, authorityEnd - p);

    // Userinfo ends at the last "@"; the first ":" in it separates the password.
    std::wstring hostAndPort = authority;
    std::wstring user;
    std::wstring pass;
    const std::size_t at = authority.rfind(L'@');
    if (at != std::wstring::npos) {
        bool inPassword = false;
        for (std::size_t i = 0; i < at; ++i) {
            if (authority[i] == L':' && !inPassword) {
                inPassword = true;
                continue;
            }
            AppendEncoded(inPassword ? pass : user, authority[i], EncodeSet::kUserinfo);
        }
        hostAndPort = authority.substr(at + 1);
        if (hostAndPort.empty()) {
            return;  // credentials without a host
        }
    }

    // A ":" outside brackets starts the port.
    std::size_t colon = std::wstring::npos;
    bool insideBrackets = false;
    for (std::size_t i = 0; i < hostAndPort.size(); ++i) {
        if (hostAndPort[i] == L'[') {
            insideBrackets = true;
        } else if (hostAndPort[i] == L']') {
            insideBrackets = false;
        } else if (hostAndPort[i] == L':' && !insideBrackets) {
            colon = i;
            break;
        }
    }
    const std::wstring hostText = hostAndPort.substr(0, colon);
    if (hostText.empty()) {
        return;
    }
    const auto parsedHost = ParseHost(hostText);
    if (!parsedHost) {
        return;
    }
    std::wstring parsedPort;
    if (colon != std::wstring::npos) {
        std::uint64_t value = 0;
        const std::wstring digits = hostAndPort.substr(colon + 1);
        for (wchar_t c : digits) {
            if (!IsAsciiDigit(c)) {
                return;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - L'0');
            if (value > 65535) {
                return;
            }
        }
        const std::uint64_t defaultPort = (parsedScheme == L"http") ? 80 : 443;
        if (!digits.empty() && value != defaultPort) {
            parsedPort = std::to_wstring(value);
        }
    }

    // Path: segments separated by "/" or "\", with "." and ".." resolved.
    p = authorityEnd;
    if (p < input.size() && IsSlash(input[p])) {
        ++p;
    }
    std::vector<std::wstring> segments;
    std::wstring buffer;
    for (;; ++p) {
        const bool atEnd = p >= input.size();
        const wchar_t c = atEnd ? L'\0' : input[p];
        if (!atEnd && !IsSlash(c) && c != L'?' && c != L'#') {
            AppendEncoded(buffer, c, EncodeSet::kPath);
            continue;
        }
        const bool slash = !atEnd && IsSlash(c);
        if (IsDoubleDot(buffer)) {
            if (!segments.empty()) {
                segments.pop_back();
            }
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
        if (!slash) {
            break;
        }
    }
    std::wstring parsedPath;
    for (const std::wstring& segment : segments) {
        parsedPath += L"/" + segment;
    }

    std::wstring parsedQuery;
    if (p < input.size() && input[p] == L'?') {
        queryPresent = true;
        for (++p; p < input.size() && input[p] != L'#'; ++p) {
            AppendEncoded(parsedQuery, input[p], EncodeSet::kSpecialQuery);
        }
    }
    std::wstring parsedFragment;
    if (p < input.size() && input[p] == L'#') {
        fragmentPresent = true;
        for (++p; p < input.size(); ++p) {
            AppendEncoded(parsedFragment, input[p], EncodeSet::kFragment);
        }
    }

    kind = (parsedScheme == L"http") ? kHttp : kHttps;
    scheme = parsedScheme;
    username = user;
    password = pass;
    host = *parsedHost;
    port = parsedPort;
    path = parsedPath;
    query = parsedQuery;
    fragment = parsedFragment;
    result = RuntimeResult::kSuccess;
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
