#include "platform/BrowserApi.h"

#include "Common/Base/StringConv.h"
#include "platform/URL.h"

// Control characters are refused before parsing: the URL parser would strip some of them, and a
// launcher could read others as the end of its argument.
bool BrowserApiIsLaunchableUrl(const std::string& url) {
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    ResultCode result = 0;
    const URL parsed(result, NarrowToWide(url));
    return result == 0 &&
           (parsed.getKind() == URL::Kind::kHttp || parsed.getKind() == URL::Kind::kHttps);
}
