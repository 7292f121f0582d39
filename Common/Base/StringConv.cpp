/*
 * Checks UTF-8 by running the shared decoder and noting only its errors; empty text passes.
 */
#include "Common/Base/StringConv.h"

#include "Common/Base/Utf8.h"

bool IsValidUtf8(const std::string& text) {
    bool valid = true;
    platform_utf8::Utf8Decoder decoder;
    decoder.decode(
        text, [](char32_t) {}, [&valid] { valid = false; });
    return valid;
}
