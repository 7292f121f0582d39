#include "ExternalBrowserHelper/ReturnUrlPolicy.h"

#include <string_view>

#include "Common/Base/AsciiText.h"
#include "Common/Base/LocalNames.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"
#include "platform/IPAddr.h"
#include "platform/ResultCode.h"
#include "platform/URIUtility.h"

namespace {

// "localhost" and every name below it reach this machine, whatever the letter case and with or
// without the trailing dot of a fully qualified name.
bool IsLocalhostName(std::wstring_view host) {
    if (!host.empty() && host.back() == L'.') {
        host.remove_suffix(1);
    }
    constexpr std::wstring_view kName = L"localhost";
    constexpr std::wstring_view kSuffix = L".localhost";
    return platform_ascii::EqualsIgnoreCase(host, kName) ||
           (host.size() > kSuffix.size() &&
            platform_ascii::EqualsIgnoreCase(host.substr(host.size() - kSuffix.size()), kSuffix));
}

// True when url holds a backslash before its first "?" or "#", or an "@" between its first "//"
// and the next "/", "?" or "#".
bool HasSplitReading(const std::string& url) {
    const std::size_t end = url.find_first_of("?#");
    if (url.find('\\') < end) {
        return true;
    }
    const std::size_t slashes = url.find("//");
    if (slashes == std::string::npos) {
        return false;
    }
    const std::size_t authorityEnd = url.find_first_of("/?#", slashes + 2);
    return url.find('@', slashes + 2) < authorityEnd;
}

bool IsHttpOrHttps(const WhatwgUrl& url) {
    return url.getKind() == WhatwgUrl::Kind::kHttp || url.getKind() == WhatwgUrl::Kind::kHttps;
}

}  // namespace

ReturnUrlPolicy::ReturnUrlPolicy(const CLocalNames& names) : localNames(names) {}

bool ReturnUrlPolicy::accepts(const std::string& url, const std::string& pageUrl) const {
    const WhatwgUrl parsed(NarrowToWide(url));
    if (!parsed.isValid()) {
        return false;
    }
    // Where browsers and other clients part ways: a backslash is a "/" to a browser and a plain
    // character to curl and every RFC 3986 parser, so "http://a.example\@127.0.0.1/" goes to
    // a.example in one and to 127.0.0.1 in the other. Userinfo in the authority has no use in a
    // return page and is what such forms hide behind.
    if (HasSplitReading(url) || !parsed.getUsername().empty() || !parsed.getPassword().empty()) {
        return false;
    }
    if (leadsToThisMachine(parsed) || !IsHttpOrHttps(parsed)) {
        return false;
    }
    return readsTheSameOnThePage(url, parsed, pageUrl);
}

std::string ReturnUrlPolicy::locationFor(const std::string& returnUrl) {
    const std::string asciiHostUrl = WhatwgUrl::replaceHostWithAscii(returnUrl);
    std::string location;
    CURIUtility::URIEncodeFullPath(asciiHostUrl.empty() ? returnUrl : asciiHostUrl, location);
    return location;
}

bool ReturnUrlPolicy::leadsToThisMachine(const WhatwgUrl& parsed) const {
    const std::wstring host = parsed.getHost();
    if (IsLocalhostName(host)) {
        return true;
    }
    // Loopback in every notation (the parser gives IPv4 as dotted decimal and IPv6 compressed in
    // brackets), and the unspecified addresses, which a browser connects to this machine with.
    ResultCode addressResult = 0;
    const CIPAddr address(addressResult, WideToNarrow(host).c_str());
    if (addressResult == 0 && (address.IsLoopbackAddress() || address.IsUnspecifiedAddress())) {
        return true;
    }
    // The machine's own names and addresses lead back here as well.
    return localNames.Contains(WideToNarrow(host));
}

bool ReturnUrlPolicy::readsTheSameOnThePage(const std::string& url, const WhatwgUrl& parsed,
                                            const std::string& pageUrl) {
    // A browser reads "Location" against the page it is on: "http:/health", "http:app.example"
    // or "http:\\x" then name a place on that page's host (this server), while read alone they
    // name another host. A URL must mean the same either way.
    const WhatwgUrl page(NarrowToWide(pageUrl));
    if (!page.isValid() || !IsHttpOrHttps(page)) {
        return false;
    }
    const WhatwgUrl resolved(NarrowToWide(url), page);
    if (!resolved.isValid() || resolved.getHref() != parsed.getHref()) {
        return false;
    }
    // The escaped text is what the browser gets: read against the same page, it must lead to the
    // scheme, host and port that were checked.
    const WhatwgUrl sent(NarrowToWide(locationFor(url)), page);
    return sent.isValid() && sent.getKind() == parsed.getKind() &&
           sent.getHost() == parsed.getHost() && sent.getPort() == parsed.getPort();
}
