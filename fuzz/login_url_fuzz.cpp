// Reads every input as a login URL from the agent and follows it the way the controller does
// before the browser starts: WhatwgUrl::replaceHostWithAscii gives the URL the browser gets, and
// IsLaunchableUrl decides whether the launch goes ahead.
//
// Properties:
// - A URL is launchable exactly when it holds no control character (C0 or DEL) and the WHATWG
//   parser reads it as an absolute http or https URL.
// - The ASCII-host form is empty exactly when the URL is not such a URL; otherwise it parses to
//   the same href, its host is written in ASCII, a second replacement leaves it as it is, it is
//   launchable when the URL is, and it differs from the URL in one stretch only: the host,
//   which it then spells as the parser serialises it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Base/LaunchableUrl.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"
#include "fuzz/FuzzCheck.h"

namespace {

bool HasControl(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            return true;
        }
    }
    return false;
}

bool IsWeb(const WhatwgUrl& url) {
    return url.isValid() &&
           (url.getKind() == WhatwgUrl::Kind::kHttp || url.getKind() == WhatwgUrl::Kind::kHttps);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InstallFuzzLog<NullLog>("fuzz_login_url");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const WhatwgUrl parsed(NarrowToWide(url));
    const bool web = IsWeb(parsed);
    const bool launchable = IsLaunchableUrl(url);
    Require(launchable == (!HasControl(url) && web),
            "launchable exactly when free of control characters and an http(s) URL");

    const std::string ascii = WhatwgUrl::replaceHostWithAscii(url);
    Require(ascii.empty() == !web, "the ASCII-host form exists exactly for an http(s) URL");
    if (ascii.empty()) {
        return 0;
    }
    const WhatwgUrl again(NarrowToWide(ascii));
    Require(IsWeb(again) && again.getHref() == parsed.getHref(),
            "the ASCII-host form parses to the same URL");
    Require(WhatwgUrl::replaceHostWithAscii(ascii) == ascii,
            "a second replacement changes nothing");
    // Tabs and newlines inside a host are dropped with it, so only one way holds; the controller
    // therefore judges the agent's URL, not this form.
    Require(!launchable || IsLaunchableUrl(ascii),
            "the ASCII-host form of a launchable URL is launchable");

    // The one stretch in which the two texts differ.
    std::size_t front = 0;
    while (front < url.size() && front < ascii.size() && url[front] == ascii[front]) {
        ++front;
    }
    std::size_t back = 0;
    while (back < url.size() - front && back < ascii.size() - front &&
           url[url.size() - 1 - back] == ascii[ascii.size() - 1 - back]) {
        ++back;
    }
    const std::string written = ascii.substr(front, ascii.size() - front - back);
    for (const char c : written) {
        Require(static_cast<unsigned char>(c) < 0x80, "the replaced host is ASCII");
    }
    if (ascii != url) {
        const std::string host = WideToNarrow(parsed.getHost());
        Require(host.find(written) != std::string::npos,
                "what changed is a part of the host's ASCII form");
    }
    return 0;
}
