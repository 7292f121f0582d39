#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/beast/http/verb.hpp>

#include "Common/Network/HttpServer/HttpServerRoute.h"

class SessionBase;

// The route table of one server: GET routes in registration order. For each request it finds the
// first route that takes it, builds the HttpRequest and runs the handler.
class HttpServerRouteMgr {
public:
    // Registers a GET route. Duplicates are kept; the first registration keeps winning.
    HttpServerRouteMgr& get(const std::string& pattern, const RouteHandler& handler);

    // True when a route took the session's current request and its handler has run; false, with
    // nothing run and nothing logged, when no route fits.
    bool resolve(std::shared_ptr<SessionBase>& session) const;

    // Every route's description followed by "\n", in method order, then registration order.
    std::string toString() const;

    // GET, PUT and POST map to their own values, every other method to Other.
    static HttpMethod toHttpMethod(boost::beast::http::verb verb);

private:
    std::map<HttpMethod, std::list<std::shared_ptr<HttpServerRoute>>> routes;
};
