#include "ExternalBrowserHelper/ReturnUrlPolicy.h"

#include <string_view>

#include "platform/AsciiText.h"
#include "platform/IPAddr.h"
#include "platform/LocalNames.h"
#include "platform/ResultCode.h"
#include "platform/StringConv.h"
#include "platform/URIUtility.h"
#include "platform/URL.h"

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

bool IsHttpOrHttps(const URL& url) {
    return url.getKind() == URL::Kind::kHttp || url.getKind() == URL::Kind::kHttps;
}

}  // namespace

ReturnUrlPolicy::ReturnUrlPolicy(const CLocalNames& names) : localNames(names) {}

bool ReturnUrlPolicy::accepts(const std::string& url, const URL& parsed,
                              const std::string& pageUrl) const {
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
    const std::string asciiHostUrl = URL::replaceHostWithAscii(returnUrl);
    std::string location;
    CURIUtility::URIEncodeFullPath(asciiHostUrl.empty() ? returnUrl : asciiHostUrl, location);
    return location;
}

bool ReturnUrlPolicy::leadsToThisMachine(const URL& parsed) const {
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

bool ReturnUrlPolicy::readsTheSameOnThePage(const std::string& url, const URL& parsed,
                                            const std::string& pageUrl) {
    // A browser reads "Location" against the page it is on: "http:/health", "http:app.example"
    // or "http:\\x" then name a place on that page's host (this server), while read alone they
    // name another host. A URL must mean the same either way.
    ResultCode pageResult = 0;
    const URL page(pageResult, NarrowToWide(pageUrl));
    if (pageResult != 0 || !IsHttpOrHttps(page)) {
        return false;
    }
    ResultCode resolvedResult = 0;
    const URL resolved(resolvedResult, NarrowToWide(url), page);
    if (resolvedResult != 0 || resolved.getHref() != parsed.getHref()) {
        return false;
    }
    // The escaped text is what the browser gets: read against the same page, it must lead to the
    // scheme, host and port that were checked.
    ResultCode escapedResult = 0;
    const URL sent(escapedResult, NarrowToWide(locationFor(url)), page);
    return escapedResult == 0 && sent.getKind() == parsed.getKind() &&
           sent.getHost() == parsed.getHost() && sent.getPort() == parsed.getPort();
}
