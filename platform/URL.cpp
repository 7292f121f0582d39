/*
 * Hands the url to WhatwgUrl and keeps only the kind and host of its parse.
 */
#include "platform/URL.h"

#include "Common/Base/WhatwgUrl.h"

URL::URL(ResultCode& result, const std::wstring& url) {
    const WhatwgUrl parsed(url);
    if (!parsed.isValid()) {
        // Returning here leaves the members at their initialisers, kOther and an empty host.
        result = RuntimeResult::kUrlParse;
        return;
    }
    switch (parsed.getKind()) {
        case WhatwgUrl::Kind::kHttp:
            kind = Kind::kHttp;
            break;
        case WhatwgUrl::Kind::kHttps:
            kind = Kind::kHttps;
            break;
        case WhatwgUrl::Kind::kOther:
            kind = Kind::kOther;
            break;
    }
    host = parsed.getHost();
    result = RuntimeResult::kSuccess;
}

URL::~URL() = default;
