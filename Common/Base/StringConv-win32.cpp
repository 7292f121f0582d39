#include <windows.h>

#include <climits>

#include "Common/Base/StringConv.h"
#include "Common/Base/Utf8.h"

// Narrow text is UTF-8 and wide text UTF-16. The conversions name CP_UTF8 instead of the ANSI
// code page: the executable's application manifest makes the two the same (Windows 10 1903 and
// later), and on a system that ignores the manifest the text converted here is UTF-8 all the
// same. Neither conversion fails: ill-formed text is replaced as on Linux (one U+FFFD per
// maximal ill-formed subpart; U+FFFD for an unpaired surrogate), by the code the Linux
// conversions use (Utf8.h), as the system's replacement differs between Windows versions and
// Wine.

std::wstring NarrowToWide(const std::string& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const DWORD flags = MB_ERR_INVALID_CHARS;
    const int inLength = static_cast<int>(text.size());
    const int outLength = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), inLength, nullptr, 0);
    if (outLength <= 0) {
        return platform_utf8::WideFromUtf8(text);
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
        return platform_utf8::Utf8FromWide(text);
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
