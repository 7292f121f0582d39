#include <gtest/gtest.h>

#include <string>

#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "platform/StringConv.h"
#include "platform/URIUtility.h"
#include "platform/URL.h"
#include "tests/support/CaptureLogger.h"

namespace {

constexpr ResultCode kRefused = ControllerResult::kReturnUrlRefused;

TEST(SanitizeReturnUrl, AcceptsPagesOnOtherHosts) {
    const char* accepted[] = {
        "https://app.example/done",        "http://app.example:8080/path?x=1#frag",
        "https://APP.Example./done",       "https://user:pw@app.example/",
        "https://localhost.example/",      "https://notlocalhost/",
        "https://127.0.0.1.example/",      "http://128.0.0.1/",
        "http://[2001:db8::1]/",           "http://[::ffff:8.8.8.8]/",
        "https://app.example/a b?c=d e",   "https://app.example/%E2%82%AC/\xe2\x82\xac",
        "https://app.example/back\\slash", "http://app.example\\@localhost/x",
    };
    for (const char* url : accepted) {
        EXPECT_EQ(ExternalBrowserSSOController::sanitizeReturnUrl(url), 0) << url;
    }
}

TEST(SanitizeReturnUrl, RefusesEveryWayBackToThisMachine) {
    const char* refused[] = {
        // localhost by name
        "http://localhost/",
        "http://LOCALHOST/",
        "http://LocalHost:29786/",
        "http://localhost./",
        "http://a.localhost/",
        "http://x.y.LOCALHOST./",
        "http://%6c%6f%63%61%6c%68%6f%73%74/",
        // 127.0.0.0/8 in every notation a browser accepts
        "http://127.0.0.1/",
        "http://127.1/",
        "http://127.0.1/",
        "http://2130706433/",
        "http://0x7f.0.0.1/",
        "http://0x7f000001/",
        "http://0177.0.0.1/",
        "http://017700000001/",
        "http://127.255.255.254/",
        "http://%31%32%37.0.0.1/",
        "http://127.0.0.1./",
        "http://127。0。0。1/",
        // IPv6 loopback and the mapped forms of IPv4 loopback
        "http://[::1]/",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[0000::0001]:80/",
        "http://[::ffff:127.0.0.1]/",
        "http://[::ffff:7f00:1]/",
        "http://[::127.0.0.1]/",
        // unspecified addresses reach this machine as well
        "http://0.0.0.0/",
        "http://0/",
        "http://[::]/",
        "http://[::ffff:0.0.0.0]/",
        // userinfo and backslash tricks that end on a local host
        "http://app.example@127.0.0.1/",
        "http://a.example%5C@localhost/x",
        "  http://127.0.0.1/  ",
        "http://127.0.0.1\t/",
        "\x01http://localhost/",
        // other schemes
        "javascript:alert(1)",
        "data:text/html,<b>x</b>",
        "file:///etc/passwd",
        "ftp://app.example/",
        "HTTPX://app.example/",
    };
    CaptureLogger capture;
    for (const char* url : refused) {
        const ResultCode result = ExternalBrowserSSOController::sanitizeReturnUrl(url);
        EXPECT_NE(result, 0) << url;
    }
    // A refusal of a URL that parsed is the controller's own code, logged by nobody here.
    EXPECT_EQ(ExternalBrowserSSOController::sanitizeReturnUrl("http://127.1/"), kRefused);
    EXPECT_EQ(ExternalBrowserSSOController::sanitizeReturnUrl("javascript:alert(1)"), kRefused);
}

TEST(SanitizeReturnUrl, UnparsableUrlLogsTheParserCode) {
    CaptureLogger capture;
    const char* unparsable[] = {"http://",   "http://:80/",  "http://exa mple/",
                                "not a url", "http://[::1/", "http://256.256.256.256/"};
    for (const char* url : unparsable) {
        capture.clear();
        const ResultCode result = ExternalBrowserSSOController::sanitizeReturnUrl(url);
        EXPECT_NE(result, 0) << url;
        EXPECT_NE(result, kRefused) << url;
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << url;
        EXPECT_EQ(lines[0].rfind(
                      "E ExternalBrowserSSOController::sanitizeReturnUrl: URL::URL failed: 0x", 0),
                  0u)
            << lines[0];
    }
}

// What goes out in "Location" must lead the browser to the host that was checked, and can never
// split the response.
TEST(SanitizeReturnUrl, EscapedLocationKeepsTheCheckedHost) {
    const char* urls[] = {
        "http://evil.example\\@127.0.0.1/",
        "https://app.example/done?next=http://127.0.0.1/",
        "https://app.example/%0d%0aSet-Cookie:%20x=1",
        "https://app.example/\r\nSet-Cookie: x=1",
        "https://app.example/a%zzb",
        "https://app.example:443/x",
        "https://user@app.example/",
    };
    for (const char* url : urls) {
        if (ExternalBrowserSSOController::sanitizeReturnUrl(url) != 0) {
            continue;  // refused: nothing goes out
        }
        std::string location;
        CURIUtility::URIEncodeFullPath(url, location);
        for (const char c : location) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << location;
        }
        ResultCode a = 0;
        ResultCode b = 0;
        const URL original(a, NarrowToWide(url));
        const URL sent(b, NarrowToWide(location));
        ASSERT_EQ(b, 0) << location;
        EXPECT_EQ(sent.getHost(), original.getHost()) << location;
        EXPECT_EQ(sent.getPort(), original.getPort()) << location;
        EXPECT_EQ(sent.kind, original.kind) << location;
    }
    EXPECT_EQ(ExternalBrowserSSOController::sanitizeReturnUrl("http://evil.example\\@127.0.0.1/"),
              0);
}

}  // namespace
