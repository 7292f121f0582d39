#pragma once

#include <string>

#include "platform/ResultCode.h"

class CURIUtility {
public:
    // Percent-decoding. Every "%XX" with two hex digits becomes that byte; a "%" not followed by
    // two hex digits is a failure (RuntimeResult::kBadEscape, output cleared). "+" stays "+".
    static ResultCode URIDecode(const std::string& input, std::string& output);

    // Escapes a whole URL for a Location header: characters that may stand in a URL and valid
    // %XX escapes stay as they are; everything else (control characters, space, non-ASCII bytes, a
    // "%" that starts no valid escape, and the characters not allowed in a URL) becomes %XX.
    // The output never contains a control character. Returns 0.
    static ResultCode URIEncodeFullPath(const std::string& input, std::string& output);
};
