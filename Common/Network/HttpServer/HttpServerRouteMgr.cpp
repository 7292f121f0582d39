#include "Common/Network/HttpServer/HttpServerRouteMgr.h"

#include <sstream>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "Common/Network/HttpUtility.h"
#include "Common/Network/LogNames.h"

namespace http = boost::beast::http;

HttpServerRouteMgr& HttpServerRouteMgr::get(const std::string& pattern,
                                            const RouteHandler& handler) {
    routes[HttpMethod::Get].push_back(
        std::make_shared<HttpServerRoute>(HttpMethod::Get, pattern, handler));
    return *this;
}

HttpServerRouteMgr& HttpServerRouteMgr::onMiss(const RouteMissObserver& observer) {
    missObserver = observer;
    return *this;
}

bool HttpServerRouteMgr::miss(const http::request<http::string_body>& message) const {
    if (missObserver) {
        missObserver(message);
    }
    return false;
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
        return miss(message);
    }
    std::string target(message.target());

    // Path before the first "?", query up to a second "?"; anything after that is ignored.
    const std::size_t pathEnd = target.find('?');
    const bool hasQuery = pathEnd != std::string::npos;
    const std::string path = target.substr(0, pathEnd);

    for (const std::shared_ptr<HttpServerRoute>& route : candidates->second) {
        bool matched = false;
        std::string maskedPath;
        std::shared_ptr<boost::property_tree::ptree> pathParams =
            route->resolve(path, matched, maskedPath);
        if (!matched) {
            continue;
        }

        // Path parameters can carry secrets (the SSO token): the log shows them masked. The rest
        // of the target follows as received.
        maskedPath.append(target, path.size(), std::string::npos);
        LOG_INFO(HttpServerLogName::kRouteMgrResolve, "resolving path=%s to %s", maskedPath.c_str(),
                 route->toString().c_str());

        // The record's own trees start empty, which is what a target without a query gets.
        auto request = std::make_shared<HttpRequest>();
        request->session = session;
        request->requestNumber = session->currentRequestNumber();
        request->pathParams = std::move(pathParams);
        if (hasQuery) {
            const std::size_t queryEnd = target.find('?', pathEnd + 1);
            request->queryParams = HttpUtility::ParseUrlParams(
                target.substr(pathEnd + 1, queryEnd == std::string::npos ? std::string::npos
                                                                         : queryEnd - pathEnd - 1));
        }
        request->target = std::move(target);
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
    return miss(message);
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
