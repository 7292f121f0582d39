#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Common/Network/HttpServer/HttpServerRoute.h"

namespace {

const RouteHandler kNoHandler = [](std::shared_ptr<HttpRequest>&) {};

bool Compiles(const std::string& expression) {
    try {
        const std::regex compiled(expression);
        static_cast<void>(compiled);
        return true;
    } catch (const std::regex_error&) {
        return false;
    }
}

// A route is refused at construction exactly when the expression it builds does not compile,
// whatever its literal segments do around the parameter groups: groups, quantifiers, braces,
// escapes, backreferences and bracket classes that reach into a parameter's text.
TEST(HttpServerRouteCheck, RefusedExactlyWhenTheExpressionIsInvalid) {
    const std::string p = "([a-zA-Z0-9_%]+)";
    const struct {
        const char* pattern;
        std::string expression;  // what the route builds from the pattern
    } cases[] = {
        {"/api/sso/:token", "/api/sso/" + p},
        {"/a(b/:x", "/a(b/" + p},
        {"/a(b/:x/c)", "/a(b/" + p + "/c)"},
        {"/:x/a)", "/" + p + "/a)"},
        {"/*/:x", "/*/" + p},
        {"/:x/+", "/" + p + "/+"},
        {"/a{2/:x", "/a{2/" + p},
        {"/a{2,/:x", "/a{2,/" + p},
        {"/:x/\\1", "/" + p + "/\\1"},
        {"/:x/\\2", "/" + p + "/\\2"},
        {"/:x/:y/\\2", "/" + p + "/" + p + "/\\2"},
        {"/a\\c/:x", "/a\\c/" + p},
        {"/a\\u00/:x", "/a\\u00/" + p},
        {"/(?:/[/:x/]", "/(?:/[/" + p + "/]"},
        {"/[/:x", "/[/" + p},
        {"/[/:x/]", "/[/" + p + "/]"},
        {"/[^/:x/]]", "/[^/" + p + "/]]"},
        {"/(?=/:x/)", "/(?=/" + p + "/)"},
        {"/:x/(?!", "/" + p + "/(?!"},
    };
    for (const auto& c : cases) {
        const bool valid = Compiles(c.expression);
        if (valid) {
            const HttpServerRoute route(HttpMethod::Get, c.pattern, kNoHandler);
            EXPECT_EQ(route.regex, c.expression) << c.pattern;
        } else {
            EXPECT_THROW(HttpServerRoute(HttpMethod::Get, c.pattern, kNoHandler), std::regex_error)
                << c.pattern;
        }
    }
}

}  // namespace
