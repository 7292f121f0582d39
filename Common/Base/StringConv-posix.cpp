#include <cstdint>

#include "Common/Base/StringConv.h"
#include "Common/Base/Utf8.h"

// Narrow text is UTF-8 here and wide text UTF-32: one code point per wchar_t.
static_assert(sizeof(wchar_t) >= 4, "wide text holds one code point per wchar_t");

using platform_utf8::AppendUtf8;
using platform_utf8::IsHighSurrogate;
using platform_utf8::IsLowSurrogate;
using platform_utf8::kReplacement;

std::wstring NarrowToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    platform_utf8::Utf8Decoder decoder;
    decoder.decode(
        text, [&out](char32_t cp) { out.push_back(static_cast<wchar_t>(cp)); },
        [&out] { out.push_back(static_cast<wchar_t>(kReplacement)); });
    return out;
}

std::string WideToNarrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // wchar_t may be signed: negative values are out of range like those above U+10FFFF.
        const auto v = static_cast<std::uint32_t>(text[i]);
        if (IsHighSurrogate(v) && i + 1 < text.size() &&
            IsLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
            // Text that came from a UTF-16 source may still carry a surrogate pair.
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

unsigned NarrowCodePageIfNotUtf8() {
    return 0;
}
