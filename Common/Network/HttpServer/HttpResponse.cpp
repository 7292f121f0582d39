#include "Common/Network/HttpServer/HttpResponse.h"

#include <boost/beast/http/field.hpp>

namespace http = boost::beast::http;

HttpResponse::HttpResponse(std::uint32_t statusCode) : status(statusCode) {}

std::shared_ptr<http::response<http::string_body>> HttpResponse::buildMessage(
    const http::request<http::string_body>& request) const {
    auto message = std::make_shared<http::response<http::string_body>>();
    message->result(status);
    message->version(request.version());
    // Fields go on the wire in the order they are set.
    message->set("Content-Type", "text/html");
    message->set("X-Frame-Options", "DENY");
    if (!location.empty()) {
        message->set("Content-Security-Policy", "default-src 'none'");
        message->set("Location", location);
    }
    // On a fresh message this adds "Connection: close" only to a closing HTTP/1.1 answer and
    // "Connection: keep-alive" only to a kept HTTP/1.0 one.
    message->keep_alive(request.keep_alive());
    // The body is empty, so this sets "Content-Length: 0".
    message->prepare_payload();
    return message;
}
