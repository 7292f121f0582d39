// Resolves and masks every input as a path against the helper's two routes, checking each result
// against what the path itself says it must be.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Network/HttpServer/HttpServerRoute.h"
#include "fuzz/FuzzCheck.h"
#include "platform/URIUtility.h"

namespace {

// The captured token is cut off by this prefix's length, so both texts must stay in step with the
// pattern "/api/sso/:token" given to the route below.
const std::string kSsoPrefix = "/api/sso/";
const std::string kSsoMasked = "/api/sso/***";

// Null until LLVMFuzzerInitialize sets it. CheckSso and CheckHealth each empty its messages first,
// so their log checks count only what their own calls wrote.
MessageLog* g_log = nullptr;

// '%' is let through because the route captures the token before it is decoded: "a%2Fb" passes
// here, "a/b" does not.
bool IsParamChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '%';
}

// Upper case only, so a result code logged with lower-case digits fails the line check.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// "CURIUtility::URIDecode failed: 0x<8 hex digits>: failed to decode: token" and nothing else.
bool IsDecodeFailureLine(const std::string& message) {
    const std::string head = "CURIUtility::URIDecode failed: 0x";
    const std::string tail = ": failed to decode: token";
    // The exact length, 33 + 8 + 25 = 66 characters, comes first: it keeps the later offsets in
    // range and leaves no room for token text.
    if (message.size() != head.size() + 8 + tail.size() || message.compare(0, head.size(), head) ||
        message.compare(head.size() + 8, tail.size(), tail)) {
        return false;
    }
    for (std::size_t i = head.size(); i < head.size() + 8; ++i) {
        if (!IsHex(message[i])) {
            return false;
        }
    }
    return true;
}

// A path the route does not match: no tree, the path back unmasked, at most the length line.
void CheckNoMatch(const HttpServerRoute& route, const std::string& path,
                  const std::shared_ptr<boost::property_tree::ptree>& tree,
                  const std::string& masked) {
    Require(tree == nullptr, "no match returns an empty pointer");
    Require(masked == path, "maskParams returns a path that does not match unchanged");
    // Both resolve and maskParams have run on the path by now, yet just one line may be there. A
    // path of exactly kMaxPathLength falls in the other branch and must log nothing.
    if (path.size() > HttpServerRoute::kMaxPathLength) {
        Require(g_log->messages.size() == 1 &&
                    g_log->messages[0] == "path of " + std::to_string(path.size()) +
                                              " characters is too long to match " + route.raw,
                "an overlong path logs its length only");
    } else {
        Require(g_log->messages.empty(), "a path that does not match logs nothing");
    }
}

void CheckSso(const HttpServerRoute& route, const std::string& path) {
    g_log->messages.clear();
    bool matched = false;
    const auto tree = route.resolve(path, matched);
    // Called before the log is looked at, so the message checks cover masking as well as
    // resolving.
    const std::string masked = route.maskParams(path);
    if (!matched) {
        CheckNoMatch(route, path, tree, masked);
        return;
    }
    Require(tree != nullptr, "a match returns a tree");
    // compare also gives non-zero for a path shorter than the prefix, so passing this check means
    // the substr below starts in range.
    Require(path.size() <= HttpServerRoute::kMaxPathLength &&
                path.compare(0, kSsoPrefix.size(), kSsoPrefix) == 0,
            "a matched path is /api/sso/ and the token, within the length bound");
    const std::string captured = path.substr(kSsoPrefix.size());
    Require(!captured.empty(), "the token has at least one character");
    for (const char c : captured) {
        Require(IsParamChar(c), "the token is made of letters, digits, _ and %");
    }
    Require(captured.find('/') == std::string::npos, "the captured token never holds a /");

    std::string decoded;
    // Decoding the captured text here gives the expected value: "a%2Fb" must arrive as "a/b",
    // while a token that fails to decode must arrive as captured.
    const bool decodes = CURIUtility::URIDecode(captured, decoded) == RuntimeResult::kSuccess;
    const std::string& expected = decodes ? decoded : captured;
    // The size is tested before begin() is dereferenced, as an empty tree has no first child.
    Require(tree->data().empty() && tree->size() == 1 && tree->begin()->first == "token" &&
                tree->begin()->second.empty(),
            "the tree holds token and nothing else");
    const std::string& value = tree->begin()->second.data();
    Require(value == expected, "token holds the decoded text, or the captured text undecoded");
    Require(value.find('/') == std::string::npos || captured.find("%2F") != std::string::npos ||
                captured.find("%2f") != std::string::npos,
            "a / in the token comes only from an escaped /");

    Require(masked == kSsoMasked, "maskParams of a token path is /api/sso/***");
    // Text that the fixed parts of the route hold anyway (e.g. "/api") shows in every masked
    // path and reveals nothing.
    for (const std::string* text : {&captured, &value}) {
        // Texts under four characters, such as "sso", can occur in the masked path by chance. For
        // "%2Fapi" the decoded "/api" is skipped as part of the fixed text, but the captured form
        // is still searched for.
        if (text->size() >= 4 && *text != "***" && kSsoMasked.find(*text) == std::string::npos) {
            Require(masked.find(*text) == std::string::npos, "maskParams never shows the token");
        }
    }
    if (decodes) {
        Require(g_log->messages.empty(), "a token that decodes logs nothing");
    } else {
        Require(g_log->messages.size() == 1 && IsDecodeFailureLine(g_log->messages[0]),
                "a token that does not decode logs one fixed line that names the parameter");
    }
}

// Checks the match in both directions: "/health" must match and nothing else may, so "/health/"
// has to come back as no match. A match gives an empty tree, which differs from the null pointer
// of a non-match.
void CheckHealth(const HttpServerRoute& route, const std::string& path) {
    g_log->messages.clear();
    bool matched = false;
    const auto tree = route.resolve(path, matched);
    const std::string masked = route.maskParams(path);
    if (!matched) {
        Require(path != "/health", "/health matches");
        CheckNoMatch(route, path, tree, masked);
        return;
    }
    Require(path == "/health", "only /health matches");
    Require(tree != nullptr && tree->empty() && tree->data().empty(),
            "/health gives an empty tree");
    Require(masked == path, "/health is its own masked form");
    Require(g_log->messages.empty(), "/health logs nothing");
}

}  // namespace

// libFuzzer calls this once before the first input, which the checks rely on because they use
// g_log without a null test.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log = &InstallFuzzLog<MessageLog>("fuzz_route_resolve");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The routes are built on the first input and reused, so resolving must not depend on earlier
    // paths. The handler does nothing, since only resolve and maskParams are exercised.
    static const RouteHandler handler = [](std::shared_ptr<HttpRequest>&) {};
    static const HttpServerRoute sso(HttpMethod::Get, "/api/sso/:token", handler);
    static const HttpServerRoute health(HttpMethod::Get, "/health", handler);
    // The explicit size keeps NUL bytes inside the path and lets an empty input through as an
    // empty path.
    const std::string path(reinterpret_cast<const char*>(data), size);
    // Every path goes to both routes, so a match for one also tests the other's refusal.
    CheckSso(sso, path);
    CheckHealth(health, path);
    return 0;
}
