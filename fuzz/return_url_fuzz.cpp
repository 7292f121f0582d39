// Parses every input as a return URL and checks ExternalBrowserSSOController::sanitizeReturnUrl
// against it:
//
// - A URL that does not parse is refused with the parser's own code.
// - An accepted URL is http or https, and its host, as URL reports it, names no part of this
//   machine: not "localhost" or a name below it (any case, one trailing dot), no IPv4 address in
//   127.0.0.0/8 or 0.0.0.0, not [::1] or [::], and no IPv4-mapped or -compatible form of those.
//   This is read twice, by the platform's CIPAddr and by a separate reading of the dotted and
//   bracketed text (fuzz/LocalHost.h), and the two readings must agree.
// - The escaped URL that the browser would get holds no control character, space or non-ASCII
//   byte and parses to the same kind, host and port. For an accepted URL the same holds for
//   what the browser gets in Location: the URL with its host replaced by the ASCII form,
//   escaped.
// - Host names in any Unicode spelling are read in their ASCII form (UTS #46), so both readings
//   see the name a browser would look up.
// - An accepted URL reads the same against the token route's page as alone, has no backslash
//   before its query and no userinfo, and is none of the (fixed, for the fuzzer) machine's own
//   names and addresses.
// - A refusal has a reason: another scheme, a local host, one of the machine's own names, a
//   reading that depends on the page, a backslash or userinfo, or an escaped form that moves the
//   host.
// - For http(s) URLs: the host is never empty and holds no control character, and the URL's
//   serialisation parses again to the same serialisation.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LocalHost.h"
#include "platform/IPAddr.h"
#include "platform/LocalNames.h"
#include "platform/StringConv.h"
#include "platform/URIUtility.h"
#include "platform/URL.h"

namespace {

bool IsWeb(const URL& url) {
    return url.getKind() == URL::Kind::kHttp || url.getKind() == URL::Kind::kHttps;
}

bool HasControlOrSpace(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) {
            return true;
        }
    }
    return false;
}

bool OnlyUrlBytes(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) {
            return false;
        }
    }
    return true;
}

// Both readings of the host; they must agree on every address form.
bool HostIsLocal(const std::string& host) {
    const localhost_check::Reading reading = localhost_check::Read(host);
    Require(!reading.malformedIp, "a bracketed host is always a well-formed IPv6 address");
    ResultCode addressResult = 0;
    const CIPAddr address(addressResult, host.c_str());
    const bool isAddress = addressResult == 0;
    Require(isAddress == reading.isAddress,
            "CIPAddr and the dotted/bracketed reading agree on what is an address");
    if (isAddress) {
        Require((address.IsLoopbackAddress() || address.IsUnspecifiedAddress()) == reading.local,
                "CIPAddr and the dotted/bracketed reading agree on local addresses");
    }
    return reading.local;
}

const std::string kPage = "http://127.0.0.1:29786/api/sso/Tk?return=x";

const CLocalNames& OwnNames() {
    static const CLocalNames names([] {
        LocalNameSources sources;
        sources.hostName = [] { return std::string("fuzzhost.example"); };
        sources.interfaceAddresses = [] {
            return std::vector<std::string>{"192.0.2.7", "2001:db8::7"};
        };
        return sources;
    }());
    return names;
}

// A backslash before the query or fragment, or an "@" in the text's authority.
bool ReadersSplit(const std::string& url, const URL& parsed) {
    const std::size_t end = url.find_first_of("?#");
    const std::size_t slashes = url.find("//");
    const bool at = slashes != std::string::npos &&
                    url.find('@', slashes + 2) < url.find_first_of("/?#", slashes + 2);
    return url.find('\\') < end || at || !parsed.getUsername().empty() ||
           !parsed.getPassword().empty();
}

// An http(s) URL's host and serialisations; true when its host names this machine.
bool CheckWebUrl(const std::string& url, const URL& parsed) {
    const std::string host = WideToNarrow(parsed.getHost());
    Require(!host.empty() && !HasControlOrSpace(host),
            "an http(s) host is never empty and holds no control character or space");
    ResultCode againResult = 0;
    const URL again(againResult, parsed.getHref());
    Require(againResult == 0 && again.getHref() == parsed.getHref(),
            "an http(s) URL's serialisation parses to itself");
    const std::string asciiHostUrl = URL::replaceHostWithAscii(url);
    ResultCode replacedResult = 0;
    const URL replaced(replacedResult, NarrowToWide(asciiHostUrl));
    Require(replacedResult == 0 && replaced.getHref() == parsed.getHref(),
            "the URL with its host replaced by the ASCII form is the same URL");
    return HostIsLocal(host) || OwnNames().Contains(host);
}

// Where an accepted URL sends the browser: sent is its escape read against the page.
void CheckAcceptedLocation(const std::string& url, const URL& parsed, const URL& sent) {
    Require(!HostIsLocal(WideToNarrow(sent.getHost())) &&
                !OwnNames().Contains(WideToNarrow(sent.getHost())),
            "the escaped form of an accepted URL never names this machine");
    std::string location;
    CURIUtility::URIEncodeFullPath(URL::replaceHostWithAscii(url), location);
    Require(OnlyUrlBytes(location), "the Location holds no control, space or non-ASCII byte");
    ResultCode locationResult = 0;
    const URL redirected(locationResult, NarrowToWide(location));
    Require(locationResult == 0 && redirected.getKind() == parsed.getKind() &&
                redirected.getHost() == parsed.getHost() &&
                redirected.getPort() == parsed.getPort(),
            "the Location of an accepted URL has the same kind, host and port");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static NullLog log;
    static long result = 0;
    static CAppLog appLog(result, "fuzz_return_url", &log);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    ResultCode parseResult = 0;
    const URL parsed(parseResult, NarrowToWide(url));
    const ResultCode verdict =
        ExternalBrowserSSOController::sanitizeReturnUrl(url, kPage, OwnNames());

    if (parseResult != 0) {
        Require(verdict == parseResult,
                "a URL that does not parse is refused with the parser's code");
        return 0;
    }
    Require(IsWeb(parsed) || parsed.getKind() == URL::Kind::kOther, "kind is 0, 1 or 2");
    const bool web = IsWeb(parsed);
    const bool local = web && CheckWebUrl(url, parsed);

    std::string escaped;
    CURIUtility::URIEncodeFullPath(url, escaped);
    Require(OnlyUrlBytes(escaped), "the escaped URL holds no control, space or non-ASCII byte");
    ResultCode pageResult = 0;
    const URL page(pageResult, NarrowToWide(kPage));
    ResultCode resolvedResult = 0;
    const URL resolved(resolvedResult, NarrowToWide(url), page);
    const bool pageDependent = resolvedResult != 0 || resolved.getHref() != parsed.getHref();
    const bool split = ReadersSplit(url, parsed);
    // What the browser gets: the escape of the URL with its host in the ASCII form (the escape
    // of the URL as given can differ for a host that holds a character the parser drops, such as
    // a CR, beside a non-ASCII one).
    const std::string asciiHost = URL::replaceHostWithAscii(url);
    std::string sentText;
    CURIUtility::URIEncodeFullPath(asciiHost.empty() ? url : asciiHost, sentText);
    ResultCode sentResult = 0;
    const URL sent(sentResult, NarrowToWide(sentText), page);
    const bool sameTarget = sentResult == 0 && sent.getKind() == parsed.getKind() &&
                            sent.getHost() == parsed.getHost() &&
                            sent.getPort() == parsed.getPort();

    if (verdict == 0) {
        Require(web, "only http and https URLs are accepted");
        Require(!local, "an accepted URL's host never names this machine");
        Require(!pageDependent, "an accepted URL reads the same against the page as alone");
        Require(!split, "an accepted URL has no backslash before its query and no userinfo");
        Require(sameTarget, "the escaped form of an accepted URL has the same kind, host and port");
        CheckAcceptedLocation(url, parsed, sent);
        return 0;
    }
    Require(verdict == ControllerResult::kReturnUrlRefused,
            "a URL that parses is either accepted or refused with 0xFF020002");
    Require(!web || local || pageDependent || split || !sameTarget,
            "a refused http(s) URL is local, reads differently against the page, splits readers "
            "or its escaped form moves it");
    return 0;
}
