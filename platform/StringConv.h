#pragma once

#include <string>

// Narrow text is UTF-8 on this platform; wide text holds one code point per wchar_t.
// Invalid UTF-8 sequences become U+FFFD; unpaired surrogates and values beyond U+10FFFF in wide
// text are written as U+FFFD too. Neither conversion fails.
std::wstring NarrowToWide(const std::string& text);
std::string WideToNarrow(const std::wstring& text);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text);
