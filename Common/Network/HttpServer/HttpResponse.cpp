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
    // The library's own names of these fields are written exactly so; naming them by their enum
    // spares the lookup of each name.
    message->set(http::field::content_type, "text/html");
    message->set(http::field::x_frame_options, "DENY");
    if (!location.empty()) {
        message->set("Content-Security-Policy", "default-src 'none'");
        message->set(http::field::location, location);
    }
    // On a fresh message this adds "Connection: close" only to a closing HTTP/1.1 answer and
    // "Connection: keep-alive" only to a kept HTTP/1.0 one.
    message->keep_alive(request.keep_alive());
    // The body is empty, so this sets "Content-Length: 0".
    message->prepare_payload();
    return message;
}
