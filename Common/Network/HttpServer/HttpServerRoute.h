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
    // Expressions are matched with the standard library's breadth-first executor, whose stack
    // use does not grow with the path, so every path a request line can carry (its header is
    // limited to 8192 bytes) matches as the pattern says. Longer paths than this, which no
    // request can bring, never match any route (nor get masked): a bound on the work per call.
    static constexpr std::size_t kMaxPathLength = 65536;

    HttpServerRoute(HttpMethod method, const std::string& pattern, const RouteHandler& handler);

    // Matches the whole undecoded path; on a match sets matched and returns the URI-decoded
    // parameters by name (an empty tree for a route without parameters). No match, or a path
    // longer than kMaxPathLength: an empty pointer and matched false.
    std::shared_ptr<boost::property_tree::ptree> resolve(const std::string& path,
                                                         bool& matched) const;
    // The same, and on a match also the path as maskParams() gives it, taken from the one match
    // (the route manager logs it; a second match would compile the expression again).
    std::shared_ptr<boost::property_tree::ptree> resolve(const std::string& path, bool& matched,
                                                         std::string& maskedPath) const;

    // "[route] raw=<raw> method=<number> regex=<regex> params=<count>", no line end. Made once by
    // the constructor: the route never changes.
    const std::string& toString() const { return description; }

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
    std::shared_ptr<boost::property_tree::ptree> resolveInto(const std::string& path, bool& matched,
                                                             std::string* maskedPath) const;

    std::string description;
};
