#pragma once

#include <string>

// Linux: narrow text is UTF-8; wide text holds one code point per wchar_t (UTF-32). Invalid UTF-8
// sequences become U+FFFD; unpaired surrogates and values beyond U+10FFFF in wide text are
// written as U+FFFD too.
// Windows: narrow text is in the ANSI code page, which the executable's manifest makes UTF-8;
// wide text is UTF-16. The system's conversions replace what they cannot convert.
// Neither conversion fails.
std::wstring NarrowToWide(const std::string& text);
std::string WideToNarrow(const std::wstring& text);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text);
