#include "platform/URIUtility.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "Common/Base/AsciiText.h"

namespace {

using platform_ascii::HexValue;

bool IsEscapeAt(const std::string& text, std::size_t i) {
    return text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
           HexValue(text[i + 2]) >= 0;
}

// Characters that may stand in a URL as they are: the unreserved and reserved sets of RFC 3986,
// plus the backslash. A browser reads "\" as "/" in http(s) URLs, so escaping it would change
// where the authority ends ("http://a.example\@b.example/" is a.example to a browser, its escaped
// form would be b.example).
bool KeptAsIs(unsigned char c) {
    static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=\\";
    if (platform_ascii::IsAlpha(c) || platform_ascii::IsDigit(c)) {
        return true;
    }
    return c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Both functions build the result in a local string, so input and output may be the same object.
ResultCode CURIUtility::URIDecode(const std::string& input, std::string& output) {
    std::string decoded;
    decoded.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] != '%') {
            decoded.push_back(input[i]);
            continue;
        }
        if (!IsEscapeAt(input, i)) {
            output.clear();
            return RuntimeResult::kBadEscape;
        }
        decoded.push_back(static_cast<char>(HexValue(input[i + 1]) * 16 + HexValue(input[i + 2])));
        i += 2;
    }
    output = std::move(decoded);
    return RuntimeResult::kSuccess;
}

ResultCode CURIUtility::URIEncodeFullPath(const std::string& input, std::string& output) {
    std::string encoded;
    encoded.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (KeptAsIs(c) || IsEscapeAt(input, i)) {
            encoded.push_back(input[i]);
            continue;
        }
        encoded.push_back('%');
        encoded.push_back(platform_ascii::kUpperHexDigits[c >> 4]);
        encoded.push_back(platform_ascii::kUpperHexDigits[c & 0x0FU]);
    }
    output = std::move(encoded);
    return RuntimeResult::kSuccess;
}
