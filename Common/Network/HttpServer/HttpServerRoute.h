#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The server's HTTP methods. The values are fixed: they show as numbers in a route's description
// and order the route manager's table.
enum class HttpMethod : std::int32_t { Other = 0, Get = 1, Put = 2, Post = 3 };

class HttpRequest;

// Runs a request that a route took; answers through HttpRequest::respond, now or later.
using RouteHandler = std::function<void(std::shared_ptr<HttpRequest>&)>;

// One registered route: a method, a path pattern such as "/api/sso/:token" whose ":" segments
// name parameters, the expression text built from it, the parameter names in order, and the
// handler. Immutable once built, so it may be resolved from several threads at once.
class HttpServerRoute {
public:
    // The standard library's matcher recurses once per character of the path, so a long enough
    // path overflows the stack. Longer paths than this never match any route (nor get masked);
    // every build measured stays far below its overflow point at this length, and it is half of
    // the 8192 bytes that a request header may hold.
    static constexpr std::size_t kMaxPathLength = 4096;

    HttpServerRoute(HttpMethod method, const std::string& pattern, const RouteHandler& handler);

    // Matches the whole undecoded path; on a match sets matched and returns the URI-decoded
    // parameters by name (an empty tree for a route without parameters). No match, or a path
    // longer than kMaxPathLength: an empty pointer and matched false.
    std::shared_ptr<boost::property_tree::ptree> resolve(const std::string& path,
                                                         bool& matched) const;

    // "[route] raw=<raw> method=<number> regex=<regex> params=<count>", no line end.
    std::string toString() const;

    // The path with the text matched by every parameter segment replaced by "***"; used so
    // that the route manager's log line never shows a parameter value (the SSO token).
    // Returns the path unchanged when it does not match.
    std::string maskParams(const std::string& path) const;

    const HttpMethod method;
    const std::string raw;
    std::string regex;
    std::vector<std::string> params;
    const RouteHandler handler;

private:
    void buildRegex();
};
