#pragma once

#include <string_view>

// The part of a path after its last slash or backslash (the whole path when there is none): the
// source file a log line names, whichever system's separators the compiler wrote into __FILE__.
inline const char* PathBaseName(const char* path) {
    const std::string_view text(path);
    const std::size_t separator = text.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path + separator + 1;
}
