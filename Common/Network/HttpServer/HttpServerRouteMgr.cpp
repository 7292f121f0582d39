#include "Common/Network/HttpServer/HttpServerRouteMgr.h"

#include <sstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "Common/Network/HttpUtility.h"
#include "platform/AppLog.h"

namespace http = boost::beast::http;

HttpServerRouteMgr& HttpServerRouteMgr::get(const std::string& pattern,
                                            const RouteHandler& handler) {
    routes[HttpMethod::Get].push_back(
        std::make_shared<HttpServerRoute>(HttpMethod::Get, pattern, handler));
    return *this;
}

HttpMethod HttpServerRouteMgr::toHttpMethod(http::verb verb) {
    switch (verb) {
        case http::verb::get:
            return HttpMethod::Get;
        case http::verb::put:
            return HttpMethod::Put;
        case http::verb::post:
            return HttpMethod::Post;
        default:
            return HttpMethod::Other;
    }
}

bool HttpServerRouteMgr::resolve(std::shared_ptr<SessionBase>& session) const {
    const http::request<http::string_body>& message = session->currentRequest();
    const auto candidates = routes.find(toHttpMethod(message.method()));
    if (candidates == routes.end() || candidates->second.empty()) {
        return false;
    }
    const std::string target(message.target());

    // Path before the first "?", query up to a second "?"; anything after that is ignored.
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, target, boost::algorithm::is_any_of("?"));
    const std::string& path = pieces[0];
    const bool hasQuery = pieces.size() > 1;

    for (const std::shared_ptr<HttpServerRoute>& route : candidates->second) {
        bool matched = false;
        std::shared_ptr<boost::property_tree::ptree> pathParams = route->resolve(path, matched);
        if (!matched) {
            continue;
        }

        // Path parameters can carry secrets (the SSO token): the log shows them masked. The rest
        // of the target follows as received.
        const std::string logged = route->maskParams(path) + target.substr(path.size());
        LOG_INFO("HttpServerRouteMgr::resolve", "resolving path=%s to %s", logged.c_str(),
                 route->toString().c_str());

        auto request = std::make_shared<HttpRequest>();
        request->target = target;
        request->session = session;
        request->pathParams = pathParams;
        request->queryParams = hasQuery ? HttpUtility::ParseUrlParams(pieces[1])
                                        : std::make_shared<boost::property_tree::ptree>();
        // The first "Location" field in the order the request carried them.
        for (const auto& field : message) {
            if (field.name() == http::field::location) {
                request->location = std::string(field.value());
                break;
            }
        }
        route->handler(request);
        return true;
    }
    return false;
}

std::string HttpServerRouteMgr::toString() const {
    std::ostringstream text;
    for (const auto& [method, methodRoutes] : routes) {
        for (const std::shared_ptr<HttpServerRoute>& route : methodRoutes) {
            text << route->toString() << "\n";
        }
    }
    return text.str();
}
