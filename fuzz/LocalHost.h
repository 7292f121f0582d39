#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// A second, separate reading of the host text that URL::getHost reports: does it name this
// machine? The forms are the serialised ones (lower-case names, dotted-decimal IPv4, bracketed and
// compressed IPv6), read here without the platform's address parser, so that the fuzzers can
// compare the two readings.

namespace localhost_check {

inline char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerCase(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out.push_back(Lower(c));
    }
    return out;
}

// "localhost", any name below it, either with one trailing dot.
inline bool IsLocalhostName(const std::string& host) {
    std::string name = LowerCase(host);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    const std::string suffix = ".localhost";
    return name == "localhost" ||
           (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Four decimal numbers 0..255 without leading zeros, separated by dots.
inline std::optional<std::array<std::uint8_t, 4>> DottedQuad(const std::string& text) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (part < 4) {
        const std::size_t begin = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) {
            return std::nullopt;
        }
        bytes[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return bytes;
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = Lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Groups of one to four hex digits separated by ":", at most one "::" standing for one or more
// zero groups, eight groups in all. (The serialised form never carries a dotted IPv4 tail.)
inline std::optional<std::array<std::uint8_t, 16>> Ipv6Text(const std::string& text) {
    std::array<std::uint16_t, 8> groups{};
    std::array<std::uint16_t, 8> head{};
    std::array<std::uint16_t, 8> tail{};
    std::size_t headCount = 0;
    std::size_t tailCount = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (text.compare(0, 2, "::") == 0) {
        compressed = true;
        i = 2;
    }
    while (i < text.size()) {
        unsigned value = 0;
        std::size_t digits = 0;
        while (i < text.size() && HexDigit(text[i]) >= 0 && digits < 4) {
            value = value * 16 + static_cast<unsigned>(HexDigit(text[i]));
            ++i;
            ++digits;
        }
        if (digits == 0 || headCount + tailCount == 8) {
            return std::nullopt;
        }
        (compressed ? tail[tailCount++] : head[headCount++]) = static_cast<std::uint16_t>(value);
        if (i == text.size()) {
            break;
        }
        if (text[i] != ':') {
            return std::nullopt;
        }
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (compressed) {
                return std::nullopt;
            }
            compressed = true;
            ++i;
        } else if (i == text.size()) {
            return std::nullopt;  // a single trailing ":"
        }
    }
    const std::size_t total = headCount + tailCount;
    if ((compressed && total > 7) || (!compressed && total != 8)) {
        return std::nullopt;
    }
    for (std::size_t g = 0; g < headCount; ++g) {
        groups[g] = head[g];
    }
    for (std::size_t g = 0; g < tailCount; ++g) {
        groups[8 - tailCount + g] = tail[g];
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t g = 0; g < 8; ++g) {
        bytes[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
        bytes[2 * g + 1] = static_cast<std::uint8_t>(groups[g] & 0xFFU);
    }
    return bytes;
}

inline bool AllZero(const std::array<std::uint8_t, 16>& b, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// What a host text says about its address form.
struct Reading {
    bool isAddress = false;    // dotted quad or bracketed IPv6 that parsed
    bool malformedIp = false;  // bracketed text that is not IPv6
    bool local = false;        // names this machine (by name or address)
};

inline Reading Read(const std::string& host) {
    Reading reading;
    if (IsLocalhostName(host)) {
        reading.local = true;
        return reading;
    }
    if (const auto quad = DottedQuad(host)) {
        const auto& q = *quad;
        reading.isAddress = true;
        reading.local = q[0] == 127 || (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0);
        return reading;
    }
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') {
            reading.malformedIp = true;
            return reading;
        }
        const auto v6 = Ipv6Text(host.substr(1, host.size() - 2));
        if (!v6) {
            reading.malformedIp = true;
            return reading;
        }
        const auto& b = *v6;
        reading.isAddress = true;
        const bool loopback = AllZero(b, 0, 15) && b[15] == 1;
        const bool unspecified = AllZero(b, 0, 16);
        const bool compatible = AllZero(b, 0, 12);
        const bool mapped = AllZero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF;
        const bool v4Loopback = (compatible || mapped) && b[12] == 127;
        const bool v4Unspecified = mapped && AllZero(b, 12, 16);
        reading.local = loopback || unspecified || v4Loopback || v4Unspecified;
    }
    return reading;
}

}  // namespace localhost_check
