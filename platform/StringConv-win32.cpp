#include <windows.h>

#include <climits>

#include "platform/StringConv.h"

// Narrow text is in the process's ANSI code page and wide text is UTF-16, as everywhere on
// Windows. The executable's application manifest makes UTF-8 the ANSI code page (Windows 10 1903
// and later), so URLs, tokens and internationalised hosts pass through the conversions unchanged.
// Neither conversion fails: text the code page cannot hold becomes U+FFFD (or its default
// character), the system's own replacement.

std::wstring NarrowToWide(const std::string& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int inLength = static_cast<int>(text.size());
    const int outLength = ::MultiByteToWideChar(CP_ACP, 0, text.data(), inLength, nullptr, 0);
    if (outLength <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(outLength), L'\0');
    const int written =
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), inLength, out.data(), outLength);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0U);
    return out;
}

std::string WideToNarrow(const std::wstring& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int inLength = static_cast<int>(text.size());
    const int outLength =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (outLength <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(outLength), '\0');
    const int written = ::WideCharToMultiByte(CP_ACP, 0, text.data(), inLength, out.data(),
                                              outLength, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0U);
    return out;
}
