#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

// How a handler answers: a status and an optional redirect target. Every response goes out with an
// empty body and the fixed header set of buildMessage.
class HttpResponse {
public:
    explicit HttpResponse(std::uint32_t statusCode);

    // The wire message answering request: status line in the request's version, "Content-Type",
    // "X-Frame-Options", for a redirect "Content-Security-Policy", then "Referrer-Policy" and
    // "Cache-Control", for a redirect "Location", "Connection" as the request's keep-alive needs
    // it (every "Connection" line of the request counts), "Content-Length: 0". No "Server" or
    // "Date" field.
    std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> buildMessage(
        const boost::beast::http::request<boost::beast::http::string_body>& request) const;

    std::uint32_t status;
    // Redirect target, sent unchanged; empty means no redirect. The handler supplies a finished,
    // escaped URL of at most 65533 characters.
    std::string location;
};
