/*
 * Checks, byte for byte, what buildMessage() makes of a status, an optional location and the
 * request being answered. Each test builds a Beast request, passes it to an HttpResponse and turns
 * the returned message into text, so the order of the fields and the blank line at the end count
 * as much as the values. The request matters for its version and its "Connection" fields: they
 * decide the version in the status line, whether a "Connection" line is written, and what
 * keep_alive() and need_eof() report.
 */
#include "Common/Network/HttpServer/HttpResponse.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/write.hpp>

namespace http = boost::beast::http;

namespace {

// Version is Beast's number, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0. A null
// connection leaves the field out altogether, which is how the tests reach each version's default
// behaviour.
http::request<http::string_body> MakeRequest(unsigned version, const char* connection) {
    http::request<http::string_body> request(http::verb::get, "/", version);
    if (connection != nullptr) {
        request.set(http::field::connection, connection);
    }
    return request;
}

// Beast's stream operator serialises header and body in wire form, so a comparison with this text
// also catches a reordered, doubled or additional field.
std::string Wire(const http::response<http::string_body>& message) {
    std::ostringstream text;
    text << message;
    return text.str();
}

struct KeepAliveCase {
    unsigned version;
    const char* connection;  // request's "Connection" value, null for none
    const char* answer;      // expected "Connection" line, empty for none
    // Whether the connection stays open after the answer; need_eof() is expected to be the
    // opposite.
    bool keepAlive;
};

class HttpResponseKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

}  // namespace

TEST_P(HttpResponseKeepAlive, ConnectionFieldFollowsTheRequest) {
    const KeepAliveCase& c = GetParam();
    // The HttpResponse and the request are temporaries that end with this statement, so the
    // message read below has to stand without them.
    const auto message = HttpResponse(200).buildMessage(MakeRequest(c.version, c.connection));
    const std::string statusLine = c.version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    // The expected "Connection" line belongs between Cache-Control and Content-Length; an empty
    // answer adds nothing there.
    EXPECT_EQ(
        Wire(*message),
        statusLine +
            "Content-Type: text/html\r\n"
            "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n" +
            c.answer + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(message->keep_alive(), c.keepAlive);
    // Beast ties need_eof() to keep_alive() here because the message has a Content-Length. Without
    // a length, the end of the body would be the end of the connection, and need_eof() would be
    // true even for a kept one.
    EXPECT_EQ(message->need_eof(), !c.keepAlive);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpResponseKeepAlive,
    ::testing::Values(KeepAliveCase{11, nullptr, "", true},
                      KeepAliveCase{11, "keep-alive", "", true},
                      KeepAliveCase{11, "close", "Connection: close\r\n", false},
                      KeepAliveCase{11, "Upgrade, Close", "Connection: close\r\n", false},
                      KeepAliveCase{10, nullptr, "", false}, KeepAliveCase{10, "close", "", false},
                      KeepAliveCase{10, "keep-alive", "Connection: keep-alive\r\n", true},
                      KeepAliveCase{10, "foo, Keep-Alive", "Connection: keep-alive\r\n", true}));

// A response made with a status and no location is exactly its status line and the fixed fields:
// no Location field, and no Content-Security-Policy, whatever the status.
TEST(HttpResponse, StatusWithoutLocationWritesThatStatusLineAndNoLocationField) {
    const struct {
        unsigned status;
        const char* statusLine;
    } cases[] = {
        {200, "HTTP/1.1 200 OK\r\n"},
        {302, "HTTP/1.1 302 Found\r\n"},
        {404, "HTTP/1.1 404 Not Found\r\n"},
        {421, "HTTP/1.1 421 Misdirected Request\r\n"},
        {500, "HTTP/1.1 500 Internal Server Error\r\n"},
    };
    for (const auto& c : cases) {
        // Version 11 without a "Connection" field adds no such line, so the status line is the
        // only part that varies between the cases.
        EXPECT_EQ(Wire(*HttpResponse(c.status).buildMessage(MakeRequest(11, nullptr))),
                  std::string(c.statusLine) +
                      "Content-Type: text/html\r\nX-Frame-Options: DENY\r\nReferrer-Policy: "
                      "no-referrer\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n")
            << c.status;
    }
}

// Redirects and plain answers, byte for byte.
TEST(HttpResponse, RedirectToKeptHttp11Request) {
    // Setting a location adds two lines, Location and Content-Security-Policy; the same status 302
    // without one, in the table above, has neither.
    HttpResponse response(302);
    response.location = "https://example.test/done?x=1";
    EXPECT_EQ(Wire(*response.buildMessage(MakeRequest(11, nullptr))),
              "HTTP/1.1 302 Found\r\n"
              "Content-Type: text/html\r\n"
              "X-Frame-Options: DENY\r\n"
              "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: "
              "no-referrer\r\nCache-Control: no-store\r\n"
              "Location: https://example.test/done?x=1\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

// With no location, "Connection: close" directly follows the fixed fields, still ahead of
// Content-Length.
TEST(HttpResponse, NotFoundToClosingHttp11Request) {
    EXPECT_EQ(Wire(*HttpResponse(404).buildMessage(MakeRequest(11, "close"))),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/html\r\n"
              "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

TEST(HttpResponse, OkToHttp10RequestWithoutKeepAlive) {
    EXPECT_EQ(Wire(*HttpResponse(200).buildMessage(MakeRequest(10, nullptr))),
              "HTTP/1.0 200 OK\r\n"
              "Content-Type: text/html\r\n"
              "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

// Fixes the order when both optional fields are present, and shows that a relative location is
// written as given, not resolved to a full URL.
TEST(HttpResponse, RedirectToKeptHttp10RequestPutsConnectionAfterLocation) {
    HttpResponse response(302);
    response.location = "/next";
    EXPECT_EQ(Wire(*response.buildMessage(MakeRequest(10, "keep-alive"))),
              "HTTP/1.0 302 Found\r\n"
              "Content-Type: text/html\r\n"
              "X-Frame-Options: DENY\r\n"
              "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: "
              "no-referrer\r\nCache-Control: no-store\r\n"
              "Location: /next\r\n"
              "Connection: keep-alive\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

TEST(HttpResponse, LongLocationGoesOutUnchanged) {
    HttpResponse response(302);
    response.location = "https://example.test/" + std::string(1000, 'a');
    const std::string text = Wire(*response.buildMessage(MakeRequest(11, nullptr)));
    // The line breaks on both sides anchor the match, so a value of 1021 characters that was cut,
    // folded or extended would not be found.
    EXPECT_NE(text.find("\r\nLocation: " + response.location + "\r\n"), std::string::npos);
}

// Covers 100, 204 and 304 too, statuses that never have a body: they get the same zero length as
// the others.
TEST(HttpResponse, EveryStatusCarriesAZeroContentLengthAndNoBody) {
    for (const unsigned status : {100U, 200U, 204U, 304U, 400U, 500U}) {
        const auto message = HttpResponse(status).buildMessage(MakeRequest(11, nullptr));
        const std::string text = Wire(*message);
        EXPECT_EQ(message->result_int(), status);
        EXPECT_NE(text.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << text;
        // The search above could match in the middle of the text; this makes sure that the blank
        // line is also its end, with no body after it.
        EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << text;
        EXPECT_EQ(text.find("Server:"), std::string::npos);
        EXPECT_EQ(text.find("Date:"), std::string::npos);
    }
}

TEST(HttpResponse, RequestHeadersAndBodyAreNotEchoed) {
    auto request = MakeRequest(11, nullptr);
    request.set(http::field::location, "/from-request");
    request.set(http::field::cookie, "a=b");
    request.body() = "payload";
    // Gives the request a Content-Length of 7 for "payload", so a length copied from the request
    // would show up in the answer.
    request.prepare_payload();
    const std::string text = Wire(*HttpResponse(200).buildMessage(request));
    EXPECT_EQ(text,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: "
              "DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\n\r\n");
}

// A "Connection" list may be split over several field lines; every one of them counts, and
// "close" ends the connection in either version.
TEST(HttpResponse, EveryConnectionFieldLineCounts) {
    const struct {
        unsigned version;
        std::vector<const char*> lines;
        bool keepAlive;
    } cases[] = {
        {11, {"foo", "close"}, false},        {11, {"keep-alive", "TE, Close"}, false},
        {11, {"foo", "bar"}, true},           {10, {"foo", "keep-alive"}, true},
        {10, {"keep-alive", "close"}, false}, {10, {"foo", "bar"}, false},
    };
    for (const auto& c : cases) {
        auto request = MakeRequest(c.version, nullptr);
        for (const char* line : c.lines) {
            // insert() adds a further field line, where set() would replace the one before. For
            // version 10 with "foo" then "keep-alive", only a reading of the second line gives
            // true.
            request.insert(http::field::connection, line);
        }
        const auto message = HttpResponse(200).buildMessage(request);
        // The failure text uses lines[1], so each case needs at least two lines.
        EXPECT_EQ(message->keep_alive(), c.keepAlive) << c.version << " " << c.lines[1];
        EXPECT_EQ(message->need_eof(), !c.keepAlive) << c.version << " " << c.lines[1];
    }
}
