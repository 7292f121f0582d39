#include "Common/Base/StringConv.h"

#include "Common/Base/Utf8.h"

// Narrow text is UTF-8 here and wide text UTF-32: one code point per wchar_t.
static_assert(sizeof(wchar_t) >= 4, "wide text holds one code point per wchar_t");

std::wstring NarrowToWide(const std::string& text) {
    return platform_utf8::WideFromUtf8(text);
}

std::string WideToNarrow(const std::wstring& text) {
    return platform_utf8::Utf8FromWide(text);
}

unsigned NarrowCodePageIfNotUtf8() {
    return 0;
}
