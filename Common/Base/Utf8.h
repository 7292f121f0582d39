#pragma once

// UTF-8 decoding and encoding shared by the text conversions. Not for use outside platform/.

#include <cstdint>
#include <string>

namespace platform_utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Incremental UTF-8 decoder. Each ill-formed sequence is reported as one error at the point
// where it stops being a possible prefix of a well-formed sequence (the "maximal subpart"
// rule), so a stray byte costs exactly one U+FFFD and the byte that broke a sequence is read
// again as the start of the next one.
class Utf8Decoder {
public:
    template <typename OnCodePoint, typename OnError>
    void decode(const std::string& text, OnCodePoint&& onCodePoint, OnError&& onError) {
        std::size_t i = 0;
        while (i < text.size()) {
            const auto byte = static_cast<std::uint8_t>(text[i]);
            if (needed == 0) {
                ++i;
                if (byte <= 0x7F) {
                    onCodePoint(static_cast<char32_t>(byte));
                } else if (byte >= 0xC2 && byte <= 0xDF) {
                    needed = 1;
                    codePoint = static_cast<char32_t>(byte & 0x1FU);
                } else if (byte >= 0xE0 && byte <= 0xEF) {
                    if (byte == 0xE0) {
                        lower = 0xA0;  // shorter forms are overlong
                    } else if (byte == 0xED) {
                        upper = 0x9F;  // U+D800..U+DFFF are surrogates
                    }
                    needed = 2;
                    codePoint = static_cast<char32_t>(byte & 0x0FU);
                } else if (byte >= 0xF0 && byte <= 0xF4) {
                    if (byte == 0xF0) {
                        lower = 0x90;  // overlong
                    } else if (byte == 0xF4) {
                        upper = 0x8F;  // beyond U+10FFFF
                    }
                    needed = 3;
                    codePoint = static_cast<char32_t>(byte & 0x07U);
                } else {
                    onError();
                }
                continue;
            }
            if (byte < lower || byte > upper) {
                reset();
                onError();
                continue;  // read this byte again as a lead byte
            }
            ++i;
            lower = 0x80;
            upper = 0xBF;
            codePoint = (codePoint << 6) | static_cast<char32_t>(byte & 0x3FU);
            if (++seen == needed) {
                onCodePoint(codePoint);
                reset();
            }
        }
        if (needed != 0) {
            reset();
            onError();  // truncated at the end of the text
        }
    }

private:
    void reset() {
        codePoint = 0;
        needed = 0;
        seen = 0;
        lower = 0x80;
        upper = 0xBF;
    }

    char32_t codePoint = 0;
    int needed = 0;
    int seen = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
};

inline void AppendUtf8(std::string& out, char32_t cp) {
    const auto put = [&out](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
    const auto v = static_cast<std::uint32_t>(cp);
    if (v < 0x80) {
        put(v);
    } else if (v < 0x800) {
        put(0xC0U | (v >> 6));
        put(0x80U | (v & 0x3FU));
    } else if (v < 0x10000) {
        put(0xE0U | (v >> 12));
        put(0x80U | ((v >> 6) & 0x3FU));
        put(0x80U | (v & 0x3FU));
    } else {
        put(0xF0U | (v >> 18));
        put(0x80U | ((v >> 12) & 0x3FU));
        put(0x80U | ((v >> 6) & 0x3FU));
        put(0x80U | (v & 0x3FU));
    }
}

inline bool IsHighSurrogate(std::uint32_t v) {
    return v >= 0xD800 && v <= 0xDBFF;
}
inline bool IsLowSurrogate(std::uint32_t v) {
    return v >= 0xDC00 && v <= 0xDFFF;
}

}  // namespace platform_utf8
