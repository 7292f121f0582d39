#include "Common/Network/HttpServer/HttpServerRoute.h"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstddef>
#include <regex>
#include <utility>

#include "Common/Log/LogCalls.h"
#include "Common/Network/LogNames.h"
#include "platform/URIUtility.h"

namespace {

// What a parameter segment matches in a request path: one or more letters, digits, "_" or "%".
// The "%" lets an escaped character (even an escaped "/") be captured as its escape.
constexpr const char* kParamExpression = "([a-zA-Z0-9_%]+)";

// ECMAScript syntax, run by libstdc++'s breadth-first (polynomial) executor: the default
// depth-first one recurses once per character and overflows the stack on a path of a few
// thousand characters (at about 3,000 on a 1 MiB stack), which a legal request line can hold.
std::regex CompileExpression(const std::string& text) {
#if defined(__GLIBCXX__)
    return std::regex(text, std::regex::ECMAScript | std::regex_constants::__polynomial);
#else
    return std::regex(text, std::regex::ECMAScript);
#endif
}

// The path with the spans of every capture group of match replaced by "***".
std::string MaskedPath(const std::string& path, const std::smatch& match) {
    // Every group is masked, not only the first params.size(): a group inside a literal segment
    // would shift the pairing, and a wider mask never shows a value. Groups may nest, so their
    // spans are merged before the text is rebuilt.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t i = 1; i < match.size(); ++i) {
        if (match[i].matched && match[i].length() > 0) {
            const auto begin = static_cast<std::size_t>(match[i].first - path.begin());
            const auto end = static_cast<std::size_t>(match[i].second - path.begin());
            spans.emplace_back(begin, end);
        }
    }
    if (spans.empty()) {
        return path;
    }
    std::sort(spans.begin(), spans.end());

    std::string masked;
    std::size_t copied = 0;  // path[0, copied) has been written or masked
    for (const auto& [begin, end] : spans) {
        if (end <= copied) {
            continue;  // inside a span already masked
        }
        if (begin >= copied) {
            masked.append(path, copied, begin - copied);
            masked += "***";
        }
        copied = end;
    }
    masked.append(path, copied, std::string::npos);
    return masked;
}

}  // namespace

HttpServerRoute::HttpServerRoute(HttpMethod routeMethod, const std::string& pattern,
                                 const RouteHandler& routeHandler)
    : method(routeMethod), raw(pattern), handler(routeHandler) {
    buildRegex();
    // Compile once here, and throw the library's regex_error for a pattern whose literal
    // segments are no valid expression: that fails the registration at start-up instead of every
    // request for the route. Nothing compiled is kept; resolve compiles its own. (This first
    // compile also fills the locale's lazily built character tables before any thread resolves.)
    const std::regex check = CompileExpression(regex);
    static_cast<void>(check);
    description = "[route] raw=" + raw +
                  " method=" + std::to_string(static_cast<std::uint32_t>(method)) +
                  " regex=" + regex + " params=" + std::to_string(params.size());
}

void HttpServerRoute::buildRegex() {
    std::vector<std::string> pieces;
    boost::split(pieces, raw, boost::is_any_of("/"));
    std::vector<std::string> segments;
    for (const std::string& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        if (piece.front() == ':') {
            params.push_back(piece.substr(1));
            segments.emplace_back(kParamExpression);
            continue;
        }
        // Literal segments are copied unescaped: their characters keep their expression meaning.
        segments.push_back(piece);
    }
    regex = "/" + boost::algorithm::join(segments, "/");
}

std::shared_ptr<boost::property_tree::ptree> HttpServerRoute::resolve(const std::string& path,
                                                                      bool& matched) const {
    return resolveInto(path, matched, nullptr);
}

std::shared_ptr<boost::property_tree::ptree> HttpServerRoute::resolve(
    const std::string& path, bool& matched, std::string& maskedPath) const {
    return resolveInto(path, matched, &maskedPath);
}

std::shared_ptr<boost::property_tree::ptree> HttpServerRoute::resolveInto(
    const std::string& path, bool& matched, std::string* maskedPath) const {
    matched = false;
    if (path.size() > kMaxPathLength) {
        // Reported without the path itself, which may carry a secret.
        LOG_ERROR(HttpServerLogName::kRouteResolve, "path of %u characters is too long to match %s",
                  static_cast<unsigned>(path.size()), raw.c_str());
        return nullptr;
    }
    const std::regex expression = CompileExpression(regex);
    std::smatch match;
    if (!std::regex_match(path, match, expression)) {
        return nullptr;
    }
    // Group i+1 belongs to name i; without enough groups the pairing would be wrong.
    if (match.size() < params.size() + 1) {
        LOG_ERROR(HttpServerLogName::kRouteResolve, "ERROR: param size mismatch");
        return nullptr;
    }

    matched = true;
    if (maskedPath != nullptr) {
        *maskedPath = MaskedPath(path, match);
    }
    auto tree = std::make_shared<boost::property_tree::ptree>();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::string text = match[i + 1].str();
        std::string decoded;
        const ResultCode result = CURIUtility::URIDecode(text, decoded);
        if (result != 0) {
            // Names the parameter, never its text: the value may be a secret (the SSO token).
            LOG_RETURN_CODE_MSG(HttpServerLogName::kRouteResolve, "CURIUtility::URIDecode", result,
                                "failed to decode: %s", params[i].c_str());
            decoded = text;
        }
        // The name is a path with "." as separator; a later parameter of the same name wins.
        tree->put(params[i], decoded);
    }
    return tree;
}

std::string HttpServerRoute::maskParams(const std::string& path) const {
    if (path.size() > kMaxPathLength) {
        return path;  // resolve never matches it either
    }
    const std::regex expression = CompileExpression(regex);
    std::smatch match;
    if (!std::regex_match(path, match, expression)) {
        return path;
    }
    return MaskedPath(path, match);
}
