#include "ExternalBrowserHelper/ReturnUrlPolicy.h"

#include <string_view>

#include "Common/Base/AsciiText.h"
#include "Common/Base/LocalNames.h"
#include "Common/Base/NumericAddress.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"
#include "platform/IPAddr.h"
#include "platform/ResultCode.h"
#include "platform/URIUtility.h"

namespace {

// Names that lead to this machine (or, for "_gateway", its router) without any DNS server being
// asked, each with every name below it: "localhost" (RFC 6761), "localhost.localdomain" (which
// nss-myhostname and systemd-resolved map to loopback), and the names systemd-resolved answers
// from its own state: "_gateway" (the default routers), "_outbound" (the addresses this machine
// sends from), "_localdnsstub" and "_localdnsproxy" (its own listeners on 127.0.0.53 and
// 127.0.0.54). Letter case is free, and a fully qualified name's trailing dot changes nothing.
constexpr std::wstring_view kLocallyAnsweredNames[] = {
    L"localhost", L"localhost.localdomain", L"_gateway",
    L"_outbound", L"_localdnsstub",         L"_localdnsproxy",
};

bool IsLocallyAnsweredName(std::wstring_view host) {
    if (!host.empty() && host.back() == L'.') {
        host.remove_suffix(1);
    }
    for (const std::wstring_view name : kLocallyAnsweredNames) {
        if (platform_ascii::EqualsIgnoreCase(host, name)) {
            return true;
        }
        // A name below it: at least one character and a dot before the name.
        if (host.size() > name.size() + 1) {
            const std::size_t at = host.size() - name.size();
            if (host[at - 1] == L'.' && platform_ascii::EqualsIgnoreCase(host.substr(at), name)) {
                return true;
            }
        }
    }
    return false;
}

// True when url holds a backslash before its first "?" or "#".
bool HasBackslashBeforeQuery(const std::string& url) {
    return url.find('\\') < url.find_first_of("?#");
}

// True when url holds an "@" between its first "//" and the next "/", "?" or "#".
bool HasAtInAuthority(const std::string& url) {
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

ReturnUrlPolicy::ReturnUrlPolicy(const LocalNames& names) : localNames(names) {}

ReturnUrlPolicy::Refusal ReturnUrlPolicy::refusalOf(const std::string& url,
                                                    const std::string& pageUrl) const {
    const WhatwgUrl parsed(NarrowToWide(url));
    if (!parsed.isValid()) {
        return Refusal::kUnparsable;
    }
    if (!IsHttpOrHttps(parsed)) {
        return Refusal::kScheme;
    }
    // Where browsers and other clients part ways: a backslash is a "/" to a browser and a plain
    // character to curl and every RFC 3986 parser, so "http://a.example\@127.0.0.1/" goes to
    // a.example in one and to 127.0.0.1 in the other. Userinfo in the authority has no use in a
    // return page and is what such forms hide behind.
    if (HasBackslashBeforeQuery(url)) {
        return Refusal::kBackslash;
    }
    if (HasAtInAuthority(url) || !parsed.getUsername().empty() || !parsed.getPassword().empty()) {
        return Refusal::kUserName;
    }
    if (const Refusal refusal = thisMachineRefusal(parsed); refusal != Refusal::kNone) {
        return refusal;
    }
    return readsTheSameOnThePage(url, parsed, pageUrl) ? Refusal::kNone
                                                       : Refusal::kReadsDifferently;
}

bool ReturnUrlPolicy::accepts(const std::string& url, const std::string& pageUrl) const {
    return refusalOf(url, pageUrl) == Refusal::kNone;
}

const char* ReturnUrlPolicy::describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::kNone:
            return "it is not refused";
        case Refusal::kUnparsable:
            return "it is not a URL";
        case Refusal::kScheme:
            return "its scheme is not http or https";
        case Refusal::kBackslash:
            return "it holds a backslash before its query, which browsers read as '/' and other "
                   "clients do not";
        case Refusal::kUserName:
            return "it holds a user name or password (an '@' before its host)";
        case Refusal::kLoopbackAddress:
            return "its host is a loopback or unspecified address";
        case Refusal::kLocalName:
            return "its host is a name of this machine, or one its resolver answers itself";
        case Refusal::kLocalAddress:
            return "its host is one of this machine's addresses";
        case Refusal::kReadsDifferently:
            return "it reads differently on the page that gets the redirect (against the "
                   "helper's own URL, or once escaped)";
    }
    return "an unknown rule";
}

std::string ReturnUrlPolicy::locationFor(const std::string& returnUrl) {
    const std::string asciiHostUrl = WhatwgUrl::replaceHostWithAscii(returnUrl);
    std::string location;
    CURIUtility::URIEncodeFullPath(asciiHostUrl.empty() ? returnUrl : asciiHostUrl, location);
    return location;
}

ReturnUrlPolicy::Refusal ReturnUrlPolicy::thisMachineRefusal(const WhatwgUrl& parsed) const {
    const std::wstring host = parsed.getHost();
    if (IsLocallyAnsweredName(host)) {
        return Refusal::kLocalName;
    }
    // Loopback in every notation (the parser gives IPv4 as dotted decimal and IPv6 compressed in
    // brackets), and the unspecified addresses, which a browser connects to this machine with.
    const std::string narrowHost = WideToNarrow(host);
    ResultCode addressResult = 0;
    const CIPAddr address(addressResult, narrowHost.c_str());
    if ((addressResult == 0 && address.IsLoopbackAddress()) ||
        numeric_address::IsUnspecifiedAddressText(narrowHost)) {
        return Refusal::kLoopbackAddress;
    }
    // The machine's own names and addresses lead back here as well.
    if (!localNames.contains(narrowHost)) {
        return Refusal::kNone;
    }
    return addressResult == 0 ? Refusal::kLocalAddress : Refusal::kLocalName;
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
