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

#include "Common/Base/LocalNames.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"
#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LocalHost.h"
#include "platform/IPAddr.h"
#include "platform/URIUtility.h"

namespace {

bool IsWeb(const WhatwgUrl& url) {
    return url.getKind() == WhatwgUrl::Kind::kHttp || url.getKind() == WhatwgUrl::Kind::kHttps;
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

const LocalNames& OwnNames() {
    static const LocalNames names([] {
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
bool ReadersSplit(const std::string& url, const WhatwgUrl& parsed) {
    const std::size_t end = url.find_first_of("?#");
    const std::size_t slashes = url.find("//");
    const bool at = slashes != std::string::npos &&
                    url.find('@', slashes + 2) < url.find_first_of("/?#", slashes + 2);
    return url.find('\\') < end || at || !parsed.getUsername().empty() ||
           !parsed.getPassword().empty();
}

// An http(s) URL's host and serialisations; true when its host names this machine.
bool CheckWebUrl(const std::string& url, const WhatwgUrl& parsed) {
    const std::string host = WideToNarrow(parsed.getHost());
    Require(!host.empty() && !HasControlOrSpace(host),
            "an http(s) host is never empty and holds no control character or space");
    const WhatwgUrl again(parsed.getHref());
    Require(again.isValid() && again.getHref() == parsed.getHref(),
            "an http(s) URL's serialisation parses to itself");
    const std::string asciiHostUrl = WhatwgUrl::replaceHostWithAscii(url);
    const WhatwgUrl replaced(NarrowToWide(asciiHostUrl));
    Require(replaced.isValid() && replaced.getHref() == parsed.getHref(),
            "the URL with its host replaced by the ASCII form is the same URL");
    return HostIsLocal(host) || OwnNames().contains(host);
}

// Where an accepted URL sends the browser: sent is its escape read against the page.
void CheckAcceptedLocation(const std::string& url, const WhatwgUrl& parsed, const WhatwgUrl& sent) {
    Require(!HostIsLocal(WideToNarrow(sent.getHost())) &&
                !OwnNames().contains(WideToNarrow(sent.getHost())),
            "the escaped form of an accepted URL never names this machine");
    std::string location;
    CURIUtility::URIEncodeFullPath(WhatwgUrl::replaceHostWithAscii(url), location);
    Require(OnlyUrlBytes(location), "the Location holds no control, space or non-ASCII byte");
    const WhatwgUrl redirected(NarrowToWide(location));
    Require(redirected.isValid() && redirected.getKind() == parsed.getKind() &&
                redirected.getHost() == parsed.getHost() &&
                redirected.getPort() == parsed.getPort(),
            "the Location of an accepted URL has the same kind, host and port");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InstallFuzzLog<NullLog>("fuzz_return_url");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const WhatwgUrl parsed(NarrowToWide(url));
    const ResultCode verdict =
        ExternalBrowserSSOController::sanitizeReturnUrl(url, kPage, OwnNames());

    if (!parsed.isValid()) {
        Require(verdict == RuntimeResult::kUrlParse,
                "a URL that does not parse is refused with the parser's code");
        return 0;
    }
    Require(IsWeb(parsed) || parsed.getKind() == WhatwgUrl::Kind::kOther, "kind is 0, 1 or 2");
    const bool web = IsWeb(parsed);
    const bool local = web && CheckWebUrl(url, parsed);

    std::string escaped;
    CURIUtility::URIEncodeFullPath(url, escaped);
    Require(OnlyUrlBytes(escaped), "the escaped URL holds no control, space or non-ASCII byte");
    const WhatwgUrl page(NarrowToWide(kPage));
    const WhatwgUrl resolved(NarrowToWide(url), page);
    const bool pageDependent = !resolved.isValid() || resolved.getHref() != parsed.getHref();
    const bool split = ReadersSplit(url, parsed);
    // What the browser gets: the escape of the URL with its host in the ASCII form (the escape
    // of the URL as given can differ for a host that holds a character the parser drops, such as
    // a CR, beside a non-ASCII one).
    const std::string asciiHost = WhatwgUrl::replaceHostWithAscii(url);
    std::string sentText;
    CURIUtility::URIEncodeFullPath(asciiHost.empty() ? url : asciiHost, sentText);
    const WhatwgUrl sent(NarrowToWide(sentText), page);
    const bool sameTarget = sent.isValid() && sent.getKind() == parsed.getKind() &&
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
