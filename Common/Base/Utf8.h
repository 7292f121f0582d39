#pragma once

// UTF-8 decoding and encoding shared by the text conversions (StringConv.cpp and its -posix and
// -win32 files).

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

// One code point appended to wide text: as it is where wchar_t holds every code point (UTF-32,
// Linux), as a surrogate pair above U+FFFF where it holds UTF-16 units (Windows).
inline void AppendWide(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) < 4) {
        if (cp >= 0x10000) {
            const auto v = static_cast<std::uint32_t>(cp) - 0x10000U;
            out.push_back(static_cast<wchar_t>(0xD800U + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00U + (v & 0x3FFU)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

// UTF-8 as wide text, each maximal ill-formed subpart as one U+FFFD.
inline std::wstring WideFromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    Utf8Decoder decoder;
    decoder.decode(
        text, [&out](char32_t cp) { AppendWide(out, cp); },
        [&out] { AppendWide(out, kReplacement); });
    return out;
}

// Wide text as UTF-8. A surrogate pair becomes the code point it stands for (text that came from
// a UTF-16 source may carry one even where wchar_t is UTF-32); an unpaired surrogate, and a value
// beyond U+10FFFF (a negative one where wchar_t is signed), becomes U+FFFD.
inline std::string Utf8FromWide(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto v = static_cast<std::uint32_t>(text[i]);
        if (IsHighSurrogate(v) && i + 1 < text.size() &&
            IsLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            AppendUtf8(out,
                       static_cast<char32_t>(0x10000U + ((v - 0xD800U) << 10) + (low - 0xDC00U)));
            ++i;
        } else if (IsHighSurrogate(v) || IsLowSurrogate(v) || v > 0x10FFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, static_cast<char32_t>(v));
        }
    }
    return out;
}

}  // namespace platform_utf8
