#include <windows.h>

#include <climits>
#include <cstdint>

#include "Common/Base/StringConv.h"
#include "Common/Base/Utf8.h"

// Narrow text is in the process's ANSI code page and wide text is UTF-16, as everywhere on
// Windows. The executable's application manifest makes UTF-8 the ANSI code page (Windows 10 1903
// and later), so URLs, tokens and internationalised hosts pass through the conversions unchanged.
// Neither conversion fails. With UTF-8 as the code page, ill-formed text is replaced as on Linux
// (one U+FFFD per maximal ill-formed subpart; U+FFFD for an unpaired surrogate), by this file's
// own code: the system's replacement differs between Windows versions and Wine. With another
// code page (a system older than Windows 10 1903, which ignores the manifest) what it cannot
// hold becomes its default character, the system's own replacement.

namespace {

bool CodePageIsUtf8() {
    return ::GetACP() == CP_UTF8;
}

std::wstring DecodeUtf8Replacing(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto put = [&out](char32_t cp) {
        if (cp >= 0x10000) {
            const auto v = static_cast<std::uint32_t>(cp) - 0x10000U;
            out.push_back(static_cast<wchar_t>(0xD800U + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00U + (v & 0x3FFU)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    };
    platform_utf8::Utf8Decoder decoder;
    decoder.decode(text, put, [&put] { put(platform_utf8::kReplacement); });
    return out;
}

std::string EncodeUtf8Replacing(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto v = static_cast<std::uint32_t>(text[i]);
        if (platform_utf8::IsHighSurrogate(v) && i + 1 < text.size() &&
            platform_utf8::IsLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            platform_utf8::AppendUtf8(
                out, static_cast<char32_t>(0x10000U + ((v - 0xD800U) << 10) + (low - 0xDC00U)));
            ++i;
        } else if (platform_utf8::IsHighSurrogate(v) || platform_utf8::IsLowSurrogate(v)) {
            platform_utf8::AppendUtf8(out, platform_utf8::kReplacement);
        } else {
            platform_utf8::AppendUtf8(out, static_cast<char32_t>(v));
        }
    }
    return out;
}

}  // namespace

std::wstring NarrowToWide(const std::string& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const bool utf8 = CodePageIsUtf8();
    const DWORD flags = utf8 ? MB_ERR_INVALID_CHARS : 0;
    const int inLength = static_cast<int>(text.size());
    const int outLength = ::MultiByteToWideChar(CP_ACP, flags, text.data(), inLength, nullptr, 0);
    if (outLength <= 0) {
        return utf8 ? DecodeUtf8Replacing(text) : std::wstring();
    }
    std::wstring out(static_cast<std::size_t>(outLength), L'\0');
    const int written =
        ::MultiByteToWideChar(CP_ACP, flags, text.data(), inLength, out.data(), outLength);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0U);
    return out;
}

std::string WideToNarrow(const std::wstring& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const bool utf8 = CodePageIsUtf8();
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : 0;
    const int inLength = static_cast<int>(text.size());
    const int outLength =
        ::WideCharToMultiByte(CP_ACP, flags, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (outLength <= 0) {
        return utf8 ? EncodeUtf8Replacing(text) : std::string();
    }
    std::string out(static_cast<std::size_t>(outLength), '\0');
    const int written = ::WideCharToMultiByte(CP_ACP, flags, text.data(), inLength, out.data(),
                                              outLength, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0U);
    return out;
}
