#include "Common/Network/HttpServer/HttpServerRouteMgr.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;
namespace http = boost::beast::http;
using boost::property_tree::ptree;

namespace {

// What a handler saw of one request.
struct Seen {
    // The name passed to recorder, not the pattern, which lets a test tell two registrations of
    // the same pattern apart.
    std::string route;
    std::string target;
    // Held by value, so the record stays readable after the request is gone.
    ptree pathParams;
    ptree queryParams;
    std::string location;
    bool hasSession = false;
};

// The route's own description as it appears in the log and in toString; method=1 is the numeric
// value of HttpMethod::Get.
const char* const kSsoRoute =
    "[route] raw=/api/sso/:token method=1 regex=/api/sso/([a-zA-Z0-9_%]+) params=1";
const char* const kHealthRoute = "[route] raw=/health method=1 regex=/health params=0";

// Members are destroyed in reverse order, so the server goes before the io_context it uses, and
// the logger goes last.
class RouteMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpServerConfig config;
        config.httpPorts = {0};
        ResultCode result = -1;
        server = std::make_shared<HttpServer>(config, io, result);
        // /health is registered twice on purpose: the recorded name shows which of the two
        // handlers ran.
        server->routeMgr.get("/api/sso/:token", recorder("sso"))
            .get("/health", recorder("health"))
            .get("/health", recorder("second health"));
        ASSERT_EQ(server->start(), 0);
        // Port 0 asks the system for a free port, so the real number is known only after start()
        // has succeeded.
        port = server->boundPorts().at(0);
        // The listener's own line; the tests look at what the routes log.
        log.clear();
    }

    RouteHandler recorder(const std::string& name) {
        return [this, name](std::shared_ptr<HttpRequest>& request) {
            // Both trees are dereferenced unchecked, so this relies on the manager setting them
            // even for a route without parameters or a request without a query.
            seen.push_back(Seen{name, request->target, *request->pathParams, *request->queryParams,
                                request->location, request->session != nullptr});
            // Answering after recording means seen is already filled when the client has its
            // status line.
            request->respond(std::make_shared<HttpResponse>(200U));
        };
    }

    // Sends one request and returns the status line of its answer.
    std::string statusOf(const std::string& request) {
        Client client(io);
        // A failure at any step yields a text no status line equals, so the caller's comparison
        // fails and shows it.
        if (!client.connect(port) || !client.send(request) || !client.readHeads(1)) {
            return "<no answer>";
        }
        return client.received().substr(0, client.received().find("\r\n"));
    }

    CaptureLogger log;
    boost::asio::io_context io;
    std::shared_ptr<HttpServer> server;
    std::uint16_t port = 0;
    std::vector<Seen> seen;
};

}  // namespace

TEST_F(RouteMgrTest, HealthRequestGetsEmptyRecordFieldsAndOneLogLine) {
    EXPECT_EQ(statusOf("GET /health HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].route, "health");
    EXPECT_EQ(seen[0].target, "/health");
    EXPECT_TRUE(seen[0].pathParams.empty());
    EXPECT_TRUE(seen[0].queryParams.empty());
    EXPECT_TRUE(seen[0].location.empty());
    EXPECT_TRUE(seen[0].hasSession);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I HttpServerRouteMgr::resolve: resolving "
                                                    "path=/health to " +
                                                    std::string(kHealthRoute)});
}

TEST_F(RouteMgrTest, TokenRequestFillsParametersAndNeverLogsTheToken) {
    const std::string token = "Secr3tT0kenValue";
    EXPECT_EQ(statusOf("GET /api/sso/" + token + "?return=%2Fdone HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].route, "sso");
    EXPECT_EQ(seen[0].target, "/api/sso/" + token + "?return=%2Fdone");
    EXPECT_EQ(seen[0].pathParams.get<std::string>("token"), token);
    EXPECT_EQ(seen[0].queryParams.get<std::string>("return"), "/done");
    // Only the parameter's text is replaced by ***; the query is logged undecoded, hence %2F here
    // but "/" in queryParams.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I HttpServerRouteMgr::resolve: resolving "
                                                    "path=/api/sso/***?return=%2Fdone to " +
                                                    std::string(kSsoRoute)});
    EXPECT_EQ(log.countContaining(token), 0U);
}

// The route is matched before decoding, so %2F passes as part of one segment and becomes "/" only
// in the stored value.
TEST_F(RouteMgrTest, EscapedTokenIsDecodedButNeitherFormIsLogged) {
    EXPECT_EQ(statusOf("GET /api/sso/abc%2Fdef HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].pathParams.get<std::string>("token"), "abc/def");
    // The two halves are searched separately because "abc%2Fdef" and "abc/def" share no longer
    // text than these.
    EXPECT_EQ(log.countContaining("abc"), 0U);
    EXPECT_EQ(log.countContaining("def"), 0U);
}

struct QueryCase {
    const char* target;
    std::vector<std::pair<std::string, std::string>> query;
    std::size_t errorLines;
};

class RouteMgrQuery : public RouteMgrTest, public ::testing::WithParamInterface<QueryCase> {};

// The query's 'E' lines pass a once-a-second limiter that every server of the process shares: a
// case that expects one waits until an earlier case's line is a second old.
void WaitOutQueryLineLimit() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

TEST_P(RouteMgrQuery, QueryIsTheTextBetweenTheFirstAndSecondQuestionMark) {
    const QueryCase& c = GetParam();
    if (c.errorLines != 0) {
        WaitOutQueryLineLimit();
    }
    EXPECT_EQ(statusOf(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].queryParams.size(), c.query.size());
    for (const auto& [name, value] : c.query) {
        EXPECT_EQ(seen[0].queryParams.get<std::string>(name, "<missing>"), value) << name;
    }
    std::size_t errors = 0;
    for (const LogRecord& record : log.records()) {
        errors += record.importance == 'E' ? 1U : 0U;
    }
    EXPECT_EQ(errors, c.errorLines);
}

// "/health?" has a question mark but no text after it, which costs one error line yet still
// reaches the handler.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteMgrQuery,
    ::testing::Values(QueryCase{"/health?x=1", {{"x", "1"}}, 0}, QueryCase{"/health?", {}, 1},
                      QueryCase{"/health?a=1&b=%20", {{"a", "1"}, {"b", " "}}, 0},
                      QueryCase{"/api/sso/tok?return=a?b=c", {{"return", "a"}}, 0}));

TEST_F(RouteMgrTest, EmptyQueryIsLoggedByTheParserAndLeavesNoParameters) {
    WaitOutQueryLineLimit();
    EXPECT_EQ(statusOf("GET /health? HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    EXPECT_TRUE(log.has('E', "HttpUtility::ParseUrlParams", "bad url param: "));
    EXPECT_TRUE(log.has('I', "HttpServerRouteMgr::resolve",
                        "resolving path=/health? to " + std::string(kHealthRoute)));
}

// Field names ignore case, so both lines are the same field; the first value wins and its %20
// stays undecoded.
TEST_F(RouteMgrTest, LocationIsTheFirstLocationFieldUnchanged) {
    EXPECT_EQ(statusOf("GET /health HTTP/1.1\r\nLocation: https://a.test/x?y=%20\r\n"
                       "location: /second\r\n\r\n"),
              "HTTP/1.1 200 OK");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].location, "https://a.test/x?y=%20");
}

TEST_F(RouteMgrTest, FirstRegistrationOfAPatternKeepsWinning) {
    EXPECT_EQ(statusOf("GET /health HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusOf("GET /health HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].route, "health");
    EXPECT_EQ(seen[1].route, "health");
    // Both /health routes stay listed, in order of registration, although the second is not
    // reached.
    EXPECT_EQ(server->toString(),
              std::string(kSsoRoute) + "\n" + kHealthRoute + "\n" + kHealthRoute + "\n");
}

// The misses cover a wrong method, an empty token, a character outside the token's class, wrong
// case, a trailing slash and a doubled slash.
TEST_F(RouteMgrTest, MissesRunNoHandlerAndLogNothing) {
    for (const char* request :
         {"HEAD /health HTTP/1.1\r\n\r\n", "POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
          "GET /api/sso/ HTTP/1.1\r\n\r\n", "GET /api/sso/a-b HTTP/1.1\r\n\r\n",
          "GET /API/sso/abc HTTP/1.1\r\n\r\n", "GET /api/sso/abc/ HTTP/1.1\r\n\r\n",
          "GET //health HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(statusOf(request), "HTTP/1.1 404 Not Found") << request;
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(log.records().empty());
}

// The miss observer sees each request no route took (any method), before the 404, and none that
// a route took; it is no route, so the table does not list it.
TEST_F(RouteMgrTest, MissObserverSeesMissesOnlyAndIsNoRoute) {
    std::vector<std::string> missed;
    server->routeMgr.onMiss([&](const http::request<http::string_body>& message) {
        missed.push_back(std::string(message.method_string()) + " " +
                         std::string(message.target()));
    });
    EXPECT_EQ(statusOf("GET /api/sso/a-b?return=x&junk HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found");
    EXPECT_EQ(statusOf("GET /health HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusOf("POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
              "HTTP/1.1 404 Not Found");
    EXPECT_EQ(statusOf("GET /api/sso/tok HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusOf("GET /api/sso/ HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missed, (std::vector<std::string>{"GET /api/sso/a-b?return=x&junk", "POST /health",
                                                "GET /api/sso/"}));
    EXPECT_EQ(seen.size(), 2U);
    // The misses built no request: the query of the first was not parsed.
    EXPECT_EQ(log.countContaining("bad url param"), 0U);
    EXPECT_EQ(server->toString(),
              std::string(kSsoRoute) + "\n" + kHealthRoute + "\n" + kHealthRoute + "\n");

    server->routeMgr.onMiss(nullptr);
    EXPECT_EQ(statusOf("GET /nothing HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missed.size(), 3U);
}

TEST_F(RouteMgrTest, HandlerMayKeepTheRequestAndAnswerLater) {
    std::shared_ptr<HttpRequest> kept;
    // This route is added while the server is already running, and the next request still finds
    // it.
    server->routeMgr.get("/later", [&](std::shared_ptr<HttpRequest>& request) { kept = request; });
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /later HTTP/1.1\r\n\r\n"));
    // Drives the io_context until the handler has stored the request; no answer has been sent at
    // this point.
    ASSERT_TRUE(RunUntil(io, [&] { return kept != nullptr; }));
    auto response = std::make_shared<HttpResponse>(302U);
    response->location = "/elsewhere";
    kept->respond(response);
    // The second call must send nothing and only log, which the exact comparison of the received
    // bytes and the count of one confirm.
    kept->respond(response);
    kept.reset();
    ASSERT_TRUE(client.readHeads(1));
    EXPECT_EQ(client.received(), Redirect11("/elsewhere"));
    EXPECT_EQ(log.countContaining("HTTP response already written!"), 1U);
}

// HEAD maps to Other rather than Get, which is why HEAD /health gets a 404 above.
TEST(RouteMgr, MethodConversion) {
    EXPECT_EQ(HttpServerRouteMgr::toHttpMethod(http::verb::get), HttpMethod::Get);
    EXPECT_EQ(HttpServerRouteMgr::toHttpMethod(http::verb::put), HttpMethod::Put);
    EXPECT_EQ(HttpServerRouteMgr::toHttpMethod(http::verb::post), HttpMethod::Post);
    for (const http::verb other : {http::verb::head, http::verb::delete_, http::verb::options,
                                   http::verb::patch, http::verb::unknown}) {
        EXPECT_EQ(HttpServerRouteMgr::toHttpMethod(other), HttpMethod::Other);
    }
}

TEST(RouteMgr, EmptyManagerDescribesNothing) {
    EXPECT_EQ(HttpServerRouteMgr().toString(), "");
}
