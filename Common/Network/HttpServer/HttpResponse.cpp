#include "Common/Network/HttpServer/HttpResponse.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace http = boost::beast::http;

namespace {

// Whether the connection stays open after answering request. Every "Connection" field line
// counts: a list may be split over several lines. "close" anywhere ends the connection; otherwise
// HTTP/1.1 keeps it, and HTTP/1.0 only when "keep-alive" is listed.
bool KeepsConnection(const http::request<http::string_body>& request) {
    bool close = false;
    bool keepAlive = false;
    const auto lines = request.equal_range(http::field::connection);
    for (auto line = lines.first; line != lines.second; ++line) {
        http::token_list tokens{line->value()};
        close = close || tokens.exists("close");
        keepAlive = keepAlive || tokens.exists("keep-alive");
    }
    if (close) {
        return false;
    }
    return request.version() >= 11 || keepAlive;
}

}  // namespace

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
    }
    // The page the browser leaves names no address of ours (a redirect target must not learn the
    // token path), and no answer is kept in any cache.
    message->set("Referrer-Policy", "no-referrer");
    message->set(http::field::cache_control, "no-store");
    if (!location.empty()) {
        message->set(http::field::location, location);
    }
    // On a fresh message this adds "Connection: close" only to a closing HTTP/1.1 answer and
    // "Connection: keep-alive" only to a kept HTTP/1.0 one.
    message->keep_alive(KeepsConnection(request));
    // The body is empty, so this sets "Content-Length: 0".
    message->prepare_payload();
    return message;
}
