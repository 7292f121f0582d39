#pragma once

// ASCII-only character tests and hexadecimal digits, for any character type. URLs, HTTP fields
// and /proc tables are defined over ASCII, so these never depend on the locale (unlike
// <cctype>) and leave every non-ASCII character unchanged. Not for use outside platform/ and
// the programs that link it.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform_ascii {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
constexpr char kLowerHexDigits[] = "0123456789abcdef";

template <typename Char>
constexpr bool IsAlpha(Char c) {
    return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}

template <typename Char>
constexpr bool IsDigit(Char c) {
    return c >= Char('0') && c <= Char('9');
}

template <typename Char>
constexpr Char ToLower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// The value of one hexadecimal digit of either case, or -1.
template <typename Char>
constexpr int HexValue(Char c) {
    if (IsDigit(c)) {
        return static_cast<int>(c - Char('0'));
    }
    const Char lower = ToLower(c);
    if (lower >= Char('a') && lower <= Char('f')) {
        return static_cast<int>(lower - Char('a')) + 10;
    }
    return -1;
}

template <typename Char>
constexpr bool EqualsIgnoreCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLower(a[i]) != ToLower(b[i])) {
            return false;
        }
    }
    return true;
}

// At most max bytes of value for a log line, each outside printable ASCII as \xHH, and "..." when
// value was longer.
inline std::string PrintablePrefix(std::string_view value, std::size_t max) {
    std::string text;
    for (const char c : value.substr(0, max)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            text.push_back(c);
        } else {
            const char escaped[4] = {'\\', 'x', kUpperHexDigits[byte >> 4],
                                     kUpperHexDigits[byte & 0x0F]};
            text.append(escaped, sizeof escaped);
        }
    }
    if (value.size() > max) {
        text += "...";
    }
    return text;
}

}  // namespace platform_ascii
