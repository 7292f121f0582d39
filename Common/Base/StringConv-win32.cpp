#include <windows.h>

#include <climits>
#include <cstdint>

#include "Common/Base/StringConv.h"
#include "Common/Base/Utf8.h"

// Narrow text is UTF-8 and wide text UTF-16. The conversions name CP_UTF8 instead of the ANSI
// code page: the executable's application manifest makes the two the same (Windows 10 1903 and
// later), and on a system that ignores the manifest the text converted here is UTF-8 all the
// same. Neither conversion fails: ill-formed text is replaced as on Linux (one U+FFFD per
// maximal ill-formed subpart; U+FFFD for an unpaired surrogate), by this file's own code, as the
// system's replacement differs between Windows versions and Wine.

namespace {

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
    const DWORD flags = MB_ERR_INVALID_CHARS;
    const int inLength = static_cast<int>(text.size());
    const int outLength = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), inLength, nullptr, 0);
    if (outLength <= 0) {
        return DecodeUtf8Replacing(text);
    }
    std::wstring out(static_cast<std::size_t>(outLength), L'\0');
    const int written =
        ::MultiByteToWideChar(CP_UTF8, flags, text.data(), inLength, out.data(), outLength);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0U);
    return out;
}

std::string WideToNarrow(const std::wstring& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const DWORD flags = WC_ERR_INVALID_CHARS;
    const int inLength = static_cast<int>(text.size());
    const int outLength =
        ::WideCharToMultiByte(CP_UTF8, flags, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (outLength <= 0) {
        return EncodeUtf8Replacing(text);
    }
    std::string out(static_cast<std::size_t>(outLength), '\0');
    const int written = ::WideCharToMultiByte(CP_UTF8, flags, text.data(), inLength, out.data(),
                                              outLength, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0U);
    return out;
}

unsigned NarrowCodePageIfNotUtf8() {
    const UINT codePage = ::GetACP();
    return codePage == CP_UTF8 ? 0U : static_cast<unsigned>(codePage);
}
