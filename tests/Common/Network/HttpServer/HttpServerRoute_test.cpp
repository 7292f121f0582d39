#include "Common/Network/HttpServer/HttpServerRoute.h"

#include <gtest/gtest.h>

#include "tests/support/TreeDump.h"

#include <pthread.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

namespace {

using Tree = boost::property_tree::ptree;

// Construction needs a handler, but resolve and maskParams are called directly here, so it has
// nothing to do.
const RouteHandler kNoHandler = [](std::shared_ptr<HttpRequest>&) {};

using RouteThroughServer = http_server_fixture::ServerFixture;

std::string Dump(const Tree& tree) {
    return DumpTree(tree);
}

// Empty segments are dropped and the rest joined with a leading slash, so "api//sso/" becomes
// "/api/sso" and "" becomes "/". A segment starting with a colon becomes a group, and its name is
// all that follows that first colon: ":a::b" gives "a::b", and ":" gives an empty name. Repeated
// names are kept, one per group and in order, and literal text such as "c.d" enters the expression
// unescaped.
TEST(HttpServerRoute, PatternsBuildExpressionsAndNames) {
    const struct {
        std::string raw;
        std::string regex;
        std::vector<std::string> params;
    } cases[] = {
        {"/api/sso/:token", "/api/sso/([a-zA-Z0-9_%]+)", {"token"}},
        {"/health", "/health", {}},
        {"/", "/", {}},
        {"", "/", {}},
        {"api//sso/", "/api/sso", {}},
        {"/a/:x/b/:y", "/a/([a-zA-Z0-9_%]+)/b/([a-zA-Z0-9_%]+)", {"x", "y"}},
        {"/:", "/([a-zA-Z0-9_%]+)", {""}},
        {"/a/:x/b/:x", "/a/([a-zA-Z0-9_%]+)/b/([a-zA-Z0-9_%]+)", {"x", "x"}},
        {"/:a.b", "/([a-zA-Z0-9_%]+)", {"a.b"}},
        {"//:a::b//c.d/", "/([a-zA-Z0-9_%]+)/c.d", {"a::b"}},
    };
    for (const auto& c : cases) {
        const HttpServerRoute route(HttpMethod::Get, c.raw, kNoHandler);
        // raw keeps the pattern as it was passed in, before any slashes are dropped or added.
        EXPECT_EQ(route.raw, c.raw);
        EXPECT_EQ(route.regex, c.regex) << c.raw;
        EXPECT_EQ(route.params, c.params) << c.raw;
        EXPECT_EQ(route.method, HttpMethod::Get);
    }
}

// The cases pin the numeric values of HttpMethod (Other 0, Get 1, Put 2, Post 3), so reordering
// that enum changes the output. They also show that raw may be blank while regex is "/".
TEST(HttpServerRoute, ToStringDescribesRouteWithoutLineEnd) {
    EXPECT_EQ(HttpServerRoute(HttpMethod::Get, "/health", kNoHandler).toString(),
              "[route] raw=/health method=1 regex=/health params=0");
    EXPECT_EQ(HttpServerRoute(HttpMethod::Get, "/api/sso/:token", kNoHandler).toString(),
              "[route] raw=/api/sso/:token method=1 regex=/api/sso/([a-zA-Z0-9_%]+) params=1");
    EXPECT_EQ(HttpServerRoute(HttpMethod::Post, "/a/:x/:y", kNoHandler).toString(),
              "[route] raw=/a/:x/:y method=3 regex=/a/([a-zA-Z0-9_%]+)/([a-zA-Z0-9_%]+) params=2");
    EXPECT_EQ(HttpServerRoute(HttpMethod::Other, "x", kNoHandler).toString(),
              "[route] raw=x method=0 regex=/x params=0");
    EXPECT_EQ(HttpServerRoute(HttpMethod::Put, "", kNoHandler).toString(),
              "[route] raw= method=2 regex=/ params=0");
}

// Through a running server: each request runs the handler of the route its path selects, with
// the request it took, and no other handler.
TEST_F(RouteThroughServer, EachRouteRunsItsOwnHandlerForTheRequestItTakes) {
    auto server = makeServer(http_server_fixture::PlainConfig());
    std::vector<std::string> ran;
    server->routeMgr
        .get("/a/:x",
             [&ran](std::shared_ptr<HttpRequest>& request) {
                 ran.push_back("a " + request->pathParams->get<std::string>("x"));
                 request->respond(std::make_shared<HttpResponse>(200U));
             })
        .get("/b", [&ran](std::shared_ptr<HttpRequest>& request) {
            ran.push_back("b " + request->target);
            request->respond(std::make_shared<HttpResponse>(404U));
        });
    ASSERT_EQ(server->start(), 0);
    const std::uint16_t port = server->boundPorts().at(0);
    EXPECT_EQ(exchange(port, "GET /b?q=1 HTTP/1.1\r\n\r\n"), http_server_fixture::kNotFound11);
    EXPECT_EQ(exchange(port, "GET /a/one HTTP/1.1\r\n\r\n"), http_server_fixture::kOk11);
    EXPECT_EQ(ran, (std::vector<std::string>{"b /b?q=1", "a one"}));
    EXPECT_EQ(healthCalls, 0);
}

// The method selects the routes by its value: a GET route's handler runs for GET alone; PUT and
// POST (methods of their own) and DELETE (an Other) on its path run nothing and get the 404.
TEST_F(RouteThroughServer, OnlyARequestOfTheRoutesMethodRunsItsHandler) {
    auto server = makeServer(http_server_fixture::PlainConfig());
    ASSERT_EQ(server->start(), 0);
    const std::uint16_t port = server->boundPorts().at(0);
    const struct {
        const char* request;
        const std::string& answer;
        int calls;
    } cases[] = {
        {"PUT /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", http_server_fixture::kNotFound11, 0},
        {"POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", http_server_fixture::kNotFound11, 0},
        {"DELETE /health HTTP/1.1\r\n\r\n", http_server_fixture::kNotFound11, 0},
        {"GET /health HTTP/1.1\r\n\r\n", http_server_fixture::kOk11, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(port, c.request), c.answer) << c.request;
        EXPECT_EQ(healthCalls, c.calls) << c.request;
    }
}

// Full, case-sensitive matches on the undecoded path; "tree" is the dump of the parameters.
TEST(HttpServerRoute, ResolveMatchesWholePathAndDecodesParameters) {
    // The odd trees follow from how property_tree reads a name as a path. In "a.b" the dot
    // separates levels, so the value lands in b below a; an empty name addresses the root, so "/:"
    // puts "abc" there; and a repeated name is overwritten, so x ends as "two".
    const struct {
        std::string pattern;
        std::string path;
        bool matched;
        std::string tree;  // unused when not matched
    } cases[] = {
        {"/api/sso/:token", "/api/sso/abcXYZ0189", true, R"(""{token="abcXYZ0189"})"},
        {"/api/sso/:token", "/api/sso/ab%2Fcd", true, R"(""{token="ab/cd"})"},
        {"/api/sso/:token", "/api/sso/%41_%62", true, R"(""{token="A_b"})"},
        {"/api/sso/:token", "/api/sso/a%20b", true, R"(""{token="a b"})"},
        {"/api/sso/:token", "/api/sso/ab-cd", false, ""},
        {"/api/sso/:token", "/api/sso/ab.cd", false, ""},
        {"/api/sso/:token", "/api/sso/ab~cd", false, ""},
        {"/api/sso/:token", "/api/sso/ab+cd", false, ""},
        {"/api/sso/:token", "/api/sso/ab/cd", false, ""},
        {"/api/sso/:token", "/api/sso/", false, ""},
        {"/api/sso/:token", "/api/sso", false, ""},
        {"/api/sso/:token", "/api/sso/abc/", false, ""},
        {"/api/sso/:token", "/API/sso/abc", false, ""},
        {"/api/sso/:token", "/api/sso/abc?return=x", false, ""},
        {"/api/sso/:token", "//api/sso/abc", false, ""},
        {"/api/sso/:token", "/x/api/sso/abc", false, ""},
        {"/api/sso/:token", "http://127.0.0.1:29786/api/sso/abc", false, ""},
        {"/health", "/health", true, R"("")"},
        {"/health", "/health/", false, ""},
        {"/health", "//health", false, ""},
        {"/health", "/Health", false, ""},
        {"/health", "/healthz", false, ""},
        {"/health", "", false, ""},
        {"/", "/", true, R"("")"},
        {"", "/", true, R"("")"},
        {"api//sso/", "/api/sso", true, R"("")"},
        {"api//sso/", "/api//sso", false, ""},
        {"api//sso/", "/api/sso/", false, ""},
        // A literal's "%73" stands for itself, and its "." for any character.
        {"/api/sso", "/api/%73so", false, ""},
        {"/file.txt", "/fileXtxt", true, R"("")"},
        {"/a/:x/b/:y", "/a/1/b/%32", true, R"(""{x="1",y="2"})"},
        {"/a/:x/b/:x", "/a/one/b/two", true, R"(""{x="two"})"},
        {"/:a.b", "/v%41", true, R"(""{a=""{b="vA"}})"},
        {"/:", "/abc", true, R"("abc")"},
    };
    for (const auto& c : cases) {
        // Created before the route, so lines logged during construction would be caught too, and
        // fresh for each case.
        CaptureLogger capture;
        const HttpServerRoute route(HttpMethod::Get, c.pattern, kNoHandler);
        // Starts as the opposite of the expected result, so the case passes only if resolve writes
        // the flag itself.
        bool matched = !c.matched;
        const auto tree = route.resolve(c.path, matched);
        EXPECT_EQ(matched, c.matched) << c.pattern << " " << c.path;
        // A match returns a tree even when the route has no parameters, as for /health, and a miss
        // returns null; callers can tell the two apart by either result.
        if (c.matched) {
            ASSERT_NE(tree, nullptr) << c.path;
            EXPECT_EQ(Dump(*tree), c.tree) << c.pattern << " " << c.path;
        } else {
            EXPECT_EQ(tree, nullptr) << c.pattern << " " << c.path;
        }
        // An ordinary miss is silent, just like a match.
        EXPECT_TRUE(capture.records().empty()) << c.path;
    }
}

TEST(HttpServerRoute, DecodedBytesAreKeptAsTheyAre) {
    const HttpServerRoute route(HttpMethod::Get, "/api/sso/:token", kNoHandler);
    bool matched = false;
    const auto tree = route.resolve("/api/sso/a%00b%FF", matched);
    ASSERT_TRUE(matched);
    // The length is given because the text holds a zero byte, where a plain literal would end
    // after "a". The four bytes are a, 0, b and 0xFF; the last is not valid UTF-8 and is still
    // kept.
    EXPECT_EQ(tree->get<std::string>("token"), std::string("a\0b\xFF", 4));
}

// A captured text that does not decode keeps its undecoded form; the log line names the
// parameter, and never shows the text, which for the SSO route is the token.
TEST(HttpServerRoute, UndecodableParameterKeepsTextAndLogsOnlyItsName) {
    // The paths fail in different ways: digits that are not hexadecimal, a lone percent sign at
    // the end, one digit too few, and a percent sign followed by another. They still match,
    // because the group's class admits any "%".
    const char* const paths[] = {"/api/sso/SECRETtoken%zz", "/api/sso/SECRETtoken%", "/api/sso/%4",
                                 "/api/sso/SECRET%%41"};
    for (const char* path : paths) {
        CaptureLogger capture;
        const HttpServerRoute route(HttpMethod::Get, "/api/sso/:token", kNoHandler);
        bool matched = false;
        const auto tree = route.resolve(path, matched);
        ASSERT_TRUE(matched) << path;
        ASSERT_NE(tree, nullptr);
        // Cutting off the fixed prefix leaves the text the group captured, which is also the value
        // expected in the tree.
        const std::string captured = std::string(path).substr(std::string("/api/sso/").size());
        EXPECT_EQ(Dump(*tree), R"(""{token=")" + captured + R"("})");
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{"E HttpServerRoute::resolve: CURIUtility::URIDecode "
                                            "failed: 0xFE0A0008: failed to decode: token"}));
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        // The compared lines hold no file name, so it is read from the record.
        EXPECT_EQ(records[0].file, "HttpServerRoute.cpp");
        EXPECT_EQ(records[0].message.find(captured), std::string::npos);
    }
}

// Both groups of /a/:x/b/:x are decoded in turn: the first one's failure is logged, and the
// second one's value is what stays.
TEST(HttpServerRoute, RepeatedNameDecodesBothAndKeepsTheLater) {
    CaptureLogger capture;
    const HttpServerRoute route(HttpMethod::Get, "/a/:x/b/:x", kNoHandler);
    bool matched = false;
    // The first group yields "bad%zz" undecoded plus one error line; the second decodes %32 to "2"
    // and replaces it under the same name.
    const auto tree = route.resolve("/a/bad%zz/b/%32", matched);
    ASSERT_TRUE(matched);
    EXPECT_EQ(Dump(*tree), R"(""{x="2"})");
    EXPECT_EQ(capture.countContaining("failed to decode: x"), 1u);
    EXPECT_EQ(capture.records().size(), 1u);
}

// "(?:/[" in literal segments swallows the parameter's group into a class: no group is left
// for the one name, so the pairing guard refuses the match.
TEST(HttpServerRoute, FewerGroupsThanNamesIsNoMatch) {
    CaptureLogger capture;
    const HttpServerRoute route(HttpMethod::Get, "/(?:/[/:x/]", kNoHandler);
    // The first "[" opens a class that runs to the "]" of the parameter's own class, so the "(" in
    // between is an ordinary character. The ")" after the "+" then closes "(?:", and "/]" is
    // literal. On "//abc/]" the non-capturing group takes "/abc", so the expression matches with
    // no captures for one name.
    ASSERT_EQ(route.regex, "/(?:/[/([a-zA-Z0-9_%]+)/]");
    // Set to true first, so that the check below shows resolve clearing it.
    bool matched = true;
    EXPECT_EQ(route.resolve("//abc/]", matched), nullptr);
    EXPECT_FALSE(matched);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"E HttpServerRoute::resolve: ERROR: param size mismatch"}));
}

// The exception leaves the constructor, so no route object with an unusable expression can exist.
// The cases leave a group, a class or a brace open, or end in a single backslash.
TEST(HttpServerRoute, InvalidPatternIsRefusedAtConstruction) {
    for (const char* pattern : {"/a(b", "/[", "/(", "/a{2", "/:x/\\"}) {
        EXPECT_THROW(HttpServerRoute(HttpMethod::Get, pattern, kNoHandler), std::regex_error)
            << pattern;
    }
}

// The longest token a request line can carry still matches, on a small stack too: the matcher's
// stack use does not grow with the path.
TEST(HttpServerRoute, TokenAsLongAsARequestLineCanHoldMatches) {
    const HttpServerRoute route(HttpMethod::Get, "/api/sso/:token", kNoHandler);
    const std::string token(8180, 'T');
    // A thread function takes one pointer, so the arguments and the results travel together in
    // this struct. The new thread writes tree and matched, and this one reads them only after the
    // join, so no lock is needed.
    struct Call {
        const HttpServerRoute* route;
        std::string path;
        std::shared_ptr<boost::property_tree::ptree> tree;
        bool matched = false;
    } call{&route, "/api/sso/" + token, nullptr, false};
    // A thread with a 512 KiB stack, where a per-character recursion would overflow.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The size must be set on initialised attributes before the thread is created; it has no
    // effect on a thread that already runs.
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t thread;
    // The lambda captures nothing, because only then does it convert to the plain function pointer
    // pthread_create expects.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* c = static_cast<Call*>(arg);
                      c->tree = c->route->resolve(c->path, c->matched);
                      return nullptr;
                  },
                  &call),
              0);
    // Must come before any use of the results, and before this function returns, since call lives
    // on its stack.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    const auto& tree = call.tree;
    ASSERT_TRUE(call.matched);
    EXPECT_EQ(tree->get<std::string>("token"), token);
}

// Paths up to the bound match (this also runs the matcher at full length in every build),
// longer ones never reach the matcher and only their length is logged.
TEST(HttpServerRoute, OverlongPathIsNoMatch) {
    const HttpServerRoute route(HttpMethod::Get, "/api/sso/:token", kNoHandler);
    const std::string prefix = "/api/sso/";
    // Nine is the length of the prefix, so the whole path is exactly kMaxPathLength characters
    // long: the bound itself is still allowed.
    const std::string longest = prefix + std::string(HttpServerRoute::kMaxPathLength - 9, 'T');
    {
        // The block ends this logger's life before the loop below creates its own.
        CaptureLogger capture;
        bool matched = false;
        const auto tree = route.resolve(longest, matched);
        ASSERT_TRUE(matched);
        EXPECT_EQ(tree->get<std::string>("token").size(), HttpServerRoute::kMaxPathLength - 9);
        EXPECT_EQ(route.maskParams(longest), "/api/sso/***");
        EXPECT_TRUE(capture.records().empty());
    }
    // One character above the bound shows where the limit lies, and twice the bound shows the same
    // result well beyond it.
    for (const std::size_t size :
         {HttpServerRoute::kMaxPathLength + 1, 2 * HttpServerRoute::kMaxPathLength}) {
        CaptureLogger capture;
        // Subtracting the prefix makes size the length of the whole path, which is the number the
        // log line reports.
        const std::string path = prefix + std::string(size - prefix.size(), 'T');
        bool matched = true;
        EXPECT_EQ(route.resolve(path, matched), nullptr);
        EXPECT_FALSE(matched);
        // maskParams treats an overlong path like any other that does not match and returns it
        // unchanged.
        EXPECT_EQ(route.maskParams(path), path);
        // The line names the route by its raw pattern and gives the length, but no part of the
        // path's own text.
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{"E HttpServerRoute::resolve: path of " +
                                            std::to_string(size) +
                                            " characters is too long to match /api/sso/:token"}));
    }
}

TEST(HttpServerRoute, MaskParamsHidesEveryParameterText) {
    const struct {
        std::string pattern;
        std::string path;
        std::string masked;
    } cases[] = {
        {"/api/sso/:token", "/api/sso/SECRETtoken1", "/api/sso/***"},
        {"/api/sso/:token", "/api/sso/ab%2Fcd", "/api/sso/***"},
        {"/api/sso/:token", "/api/sso/bad%zz", "/api/sso/***"},
        {"/api/sso/:token", "/api/sso/ab-cd", "/api/sso/ab-cd"},
        {"/api/sso/:token", "/api/sso/abc/", "/api/sso/abc/"},
        {"/health", "/health", "/health"},
        {"/a/:x/b/:y", "/a/1/b/22", "/a/***/b/***"},
        {"/:", "/abc", "/***"},
        // Groups of literal segments are masked as well, nested ones once.
        {"/(v1|v2)/:x", "/v2/tok", "/***/***"},
        {"/((a)b)/:x", "/ab/tok", "/***/***"},
        {"/a(b)?c/:x", "/ac/tok", "/ac/***"},
    };
    for (const auto& c : cases) {
        CaptureLogger capture;
        const HttpServerRoute route(HttpMethod::Get, c.pattern, kNoHandler);
        EXPECT_EQ(route.maskParams(c.path), c.masked) << c.pattern << " " << c.path;
        // Masking does not decode, so even "bad%zz" is hidden without the error line that resolve
        // would log for it.
        EXPECT_TRUE(capture.records().empty());
    }
}

}  // namespace
