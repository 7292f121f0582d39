// Which login URLs the browser launch opens, and so which ones the controller brings to an ASCII
// host first.

#include "Common/Base/LaunchableUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LaunchableUrl, OnlyAbsoluteHttpUrlsWithoutControlCharacters) {
    struct Case {
        std::string url;
        bool launchable;
    };
    const Case cases[] = {
        {"https://login.example/start?x=1#f", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://LOGIN.EXAMPLE", true},
        {"https://b\xC3\xBC"
         "cher.example/",
         true},  // a host the launch gets in its ASCII form
        {"https://[::1]/", true},
        {"http:\\\\login.example\\x", true},  // backslashes read as slashes
        {"", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hi", false},
        {"--help", false},
        {"login.example/start", false},
        {"//login.example/start", false},
        {"http://", false},
        {"https://xn--/", false},
        // The parser would drop a tab or newline; the launch refuses them before it reads.
        {"http://login.example/\nsecond", false},
        {"https://login.ex\tample/", false},
        {"https://login.example/\x1b[0m", false},
        {"https://login.example/\x7F", false},
        {" https://login.example/", true},  // outer spaces are trimmed, as a browser does
        {std::string("https://login.example/\0x", 24), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLaunchableUrl(c.url), c.launchable) << c.url;
    }
}

}  // namespace
