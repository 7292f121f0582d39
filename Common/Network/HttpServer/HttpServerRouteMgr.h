#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "Common/Network/HttpServer/HttpServerRoute.h"

class SessionBase;

// Sees a request that no route took, before the server answers it with 404. It only looks: the
// answer is the server's, and no HttpRequest is built for it (no query parsing).
using RouteMissObserver =
    std::function<void(const boost::beast::http::request<boost::beast::http::string_body>&)>;

// The route table of one server: GET routes in registration order. For each request it finds the
// first route that takes it, builds the HttpRequest and runs the handler.
class HttpServerRouteMgr {
public:
    // Registers a GET route. Duplicates are kept; the first registration keeps winning.
    HttpServerRouteMgr& get(const std::string& pattern, const RouteHandler& handler);
    // Sets the one observer of misses (an empty one removes it). It is not a route: the table and
    // its description do not list it.
    HttpServerRouteMgr& onMiss(const RouteMissObserver& observer);

    // True when a route took the session's current request and its handler has run; false when
    // no route fits, with nothing logged here and nothing run but the miss observer.
    bool resolve(std::shared_ptr<SessionBase>& session) const;

    // Every route's description followed by "\n", in method order, then registration order.
    std::string toString() const;

    // GET, PUT and POST map to their own values, every other method to Other.
    static HttpMethod toHttpMethod(boost::beast::http::verb verb);

private:
    bool miss(const boost::beast::http::request<boost::beast::http::string_body>& message) const;

    std::map<HttpMethod, std::list<std::shared_ptr<HttpServerRoute>>> routes;
    RouteMissObserver missObserver;
};
