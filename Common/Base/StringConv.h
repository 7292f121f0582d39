#pragma once

#include <string>

// Linux: narrow text is UTF-8; wide text holds one code point per wchar_t (UTF-32). Invalid UTF-8
// sequences become U+FFFD; unpaired surrogates and values beyond U+10FFFF in wide text are
// written as U+FFFD too.
// Windows: narrow text is UTF-8 and wide text UTF-16, with the same replacements. The narrow text
// the helper converts is UTF-8 whatever the system's code page (the agent's JSON, URLs, the
// token), so the conversions are UTF-8 even where the ANSI code page is not: the executable's
// manifest makes it UTF-8 on Windows 10 1903 and later, older systems ignore that.
// Neither conversion fails.
std::wstring NarrowToWide(const std::string& text);
std::string WideToNarrow(const std::wstring& text);

// The code page that the system gives narrow text in this process when it is not UTF-8, the
// code page of the conversions above: Windows' ANSI code page on a system that ignored the
// manifest. 0 when the two agree (always on Linux).
unsigned NarrowCodePageIfNotUtf8();

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text);
