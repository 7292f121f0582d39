#include "Common/Base/LaunchableUrl.h"

#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"

// Control characters are refused before parsing: the URL parser would strip some of them, and a
// launcher could read others as the end of its argument.
bool IsLaunchableUrl(const std::string& url) {
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    const WhatwgUrl parsed(NarrowToWide(url));
    return parsed.isValid() && (parsed.getKind() == WhatwgUrl::Kind::kHttp ||
                                parsed.getKind() == WhatwgUrl::Kind::kHttps);
}
