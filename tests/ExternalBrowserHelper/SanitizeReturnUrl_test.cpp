#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>

#include "Common/Base/LocalNames.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"
#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "ExternalBrowserHelper/ReturnUrlPolicy.h"
#include "tests/support/CaptureLogger.h"
#include "tests/support/LocalNamesFixture.h"

namespace {

constexpr ResultCode kRefused = ControllerResult::kReturnUrlRefused;
// The page that gets the redirect: the token route, as the browser asked for it.
const std::string kPage = "http://127.0.0.1:29786/api/sso/Tk1?return=x";

// The check as the token route runs it, on the fixture machine.
ResultCode Check(const std::string& url, const std::string& page = kPage) {
    static const LocalNames names(FixtureLocalNameSources());
    return ExternalBrowserSSOController::sanitizeReturnUrl(url, page, names);
}

// Checks every URL against the token route's page and expects the same code for each.
void ExpectForEach(std::initializer_list<const char*> urls, ResultCode expected) {
    CaptureLogger capture;  // refusals log the rule; only the codes matter here
    for (const char* url : urls) {
        EXPECT_EQ(Check(url), expected) << url;
    }
}

TEST(SanitizeReturnUrl, AcceptsPagesOnOtherHosts) {
    ExpectForEach(
        {
            "https://app.example/done",
            "http://app.example:8080/path?x=1#frag",
            "https://APP.Example./done",
            "https://localhost.example/",
            "https://notlocalhost/",
            "https://127.0.0.1.example/",
            "http://128.0.0.1/",
            "http://[2001:db8::1]/",
            "http://[::ffff:8.8.8.8]/",
            "https://app.example/a b?c=d e",
            "https://app.example/%E2%82%AC/\xe2\x82\xac",
            // a backslash or "@" past the host's end, in the path, query or fragment
            "https://app.example/p@q",
            "https://app.example/?next=a\\b&u=a@b",
            "https://app.example/x#a\\b@c",
            // another scheme than the page's reads the same with or without it
            "https:/app.example/x",
            "https:app.example",
            // names and addresses of other machines, next to this one's
            "http://fileserver.corp.example/",
            "http://corp.example/",
            "http://192.0.2.8/",
        },
        0);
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
        "http://app.example\\@localhost/x",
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
        EXPECT_NE(Check(url), 0) << url;
    }
    // A refusal of a URL that parsed is the controller's own code, logged by nobody here.
    EXPECT_EQ(Check("http://127.1/"), kRefused);
    EXPECT_EQ(Check("javascript:alert(1)"), kRefused);
}

// A browser resolves "Location" against the page it is on; read alone, these name another host
// ("http:/health" is http://health/), but the browser goes back to this server.
TEST(SanitizeReturnUrl, RefusesWhatTheBrowserReadsAsAPlaceOnThisServer) {
    ExpectForEach(
        {
            "http:/health",
            "http:app.example",
            "http:\\x",
            "http:/api/sso/Other?return=https://app.example/",
            "http:/\\app.example/",
            "HTTP:app.example/done",
            "http:\t/app.example",
        },
        kRefused);
    // Against an https page the same holds for "https:", and not for "http:".
    const std::string securePage = "https://portal.example/api/sso/Tk1";
    EXPECT_EQ(Check("https:/app.example/x", securePage), kRefused);
    EXPECT_EQ(Check("https:app.example", securePage), kRefused);
    EXPECT_EQ(Check("http:/app.example/x", securePage), 0);
    // A page that is no http(s) URL cannot be judged: refused.
    EXPECT_EQ(Check("https://app.example/", "not a url"), kRefused);
    EXPECT_EQ(Check("https://app.example/", "file:///x"), kRefused);
    // Relative references do not parse alone: the parser's code, as for any unparsable URL.
    CaptureLogger capture;
    for (const char* url : {"/health", "//app.example/", "?return=x", "#x"}) {
        const ResultCode result = Check(url);
        EXPECT_NE(result, 0) << url;
        EXPECT_NE(result, kRefused) << url;
    }
}

// A backslash before the query, or an "@" in the authority: Chromium and curl (RFC 3986) go to
// different hosts, or userinfo hides the real host from a reader.
TEST(SanitizeReturnUrl, RefusesBackslashesAndUserinfoThatReadersSplitOn) {
    ExpectForEach(
        {
            "http://app.example:8080\\@127.0.0.1:8080/x",
            "http://app.example\\@other.example/x",
            "https://app.example\\x/",
            "https://app.example/back\\slash",
            "https://app.example/a\\b?c",
            "https://user:pw@app.example/",
            "https://user@app.example/",
            "https://@app.example/",
            "https://a%40b@app.example/",
            "https:user@app.example/",
            "https:/\t/user@app.example/",
        },
        kRefused);
}

// The machine's own names and addresses lead back to it as surely as localhost does.
TEST(SanitizeReturnUrl, RefusesTheMachinesOwnNamesAndAddresses) {
    ExpectForEach(
        {
            "http://box.corp.example/",
            "https://BOX/done",
            "http://box./",
            "http://ip6-localhost:29786/",
            "http://ip6-loopback/",
            "http://blocked.example/",
            "http://dev.test/",
            "http://192.0.2.7/",
            "http://3221225991/",
            "http://0xc0.0.2.7/",
            "http://[2001:db8::7]:8080/",
            "http://[::ffff:192.0.2.7]/",
            "http://[fe80::1]/",
            "http://%62ox/",
        },
        kRefused);
}

// Names that reach this machine, or its router, through the local resolver alone
// (nss-myhostname, systemd-resolved), with every name below them; names that merely look alike
// lead elsewhere.
TEST(SanitizeReturnUrl, RefusesNamesTheLocalResolverAnswersItself) {
    ExpectForEach(
        {
            "http://localhost.localdomain/",
            "http://LOCALHOST.LocalDomain./done",
            "http://localhost.localdomain:29786/health",
            "http://a.localhost.localdomain/",
            "http://x.Y.localhost.localdomain./",
            "http://_gateway/",
            "http://_GATEWAY./",
            "http://router._gateway/",
            "http://_outbound/",
            "http://a._Outbound./",
            "http://_localdnsstub/",
            "http://_localdnsstub:53/",
            "http://x._localdnsstub/",
            "http://_localdnsproxy/",
            "http://%5Fgateway/",
        },
        kRefused);
    ExpectForEach(
        {
            "http://localdomain/",
            "http://localhost.localdomain.example/",
            "http://localhostxlocaldomain/",
            "http://xlocalhost.localdomain/",
            "http://gateway/",
            "http://_gateway.example/",
            "http://x_gateway/",
            "http://outbound.example/",
            "http://_localdnsstubs/",
        },
        0);
}

// Every refusal names its rule, in the order the rules are tried: the scheme first, then how the
// URL is written, then where its host leads, then how the page reads it.
TEST(SanitizeReturnUrl, NamesTheRuleThatRefusedEachUrl) {
    using Refusal = ReturnUrlPolicy::Refusal;
    const struct {
        const char* url;
        Refusal refusal;
    } cases[] = {
        {"https://app.example/done", Refusal::kNone},
        {"javascript:alert(1)", Refusal::kScheme},
        {"ftp://127.0.0.1/", Refusal::kScheme},
        {"file:///etc/passwd", Refusal::kScheme},
        {"http://app.example\\@localhost/x", Refusal::kBackslash},
        {"https://app.example/back\\slash", Refusal::kBackslash},
        {"https://user:pw@app.example/", Refusal::kUserName},
        {"https://@app.example/", Refusal::kUserName},
        {"http://app.example@127.0.0.1/", Refusal::kUserName},
        {"http://127.0.0.1/", Refusal::kLoopbackAddress},
        {"http://2130706433/", Refusal::kLoopbackAddress},
        {"http://[::1]/", Refusal::kLoopbackAddress},
        {"http://[::ffff:127.0.0.1]/", Refusal::kLoopbackAddress},
        {"http://0.0.0.0/", Refusal::kLoopbackAddress},
        {"http://[::]/", Refusal::kLoopbackAddress},
        {"http://localhost/", Refusal::kLocalName},
        {"http://a.localhost./", Refusal::kLocalName},
        {"http://localhost.localdomain/", Refusal::kLocalName},
        {"http://_gateway/", Refusal::kLocalName},
        {"http://box.corp.example/", Refusal::kLocalName},
        {"http://BOX/", Refusal::kLocalName},
        {"http://ip6-localhost/", Refusal::kLocalName},
        {"http://192.0.2.7/", Refusal::kLocalAddress},
        {"http://0xc0.0.2.7/", Refusal::kLocalAddress},
        {"http://[2001:db8::7]:8080/", Refusal::kLocalAddress},
        {"http://[::ffff:192.0.2.7]/", Refusal::kLocalAddress},
        {"http:/health", Refusal::kReadsDifferently},
        {"http:app.example", Refusal::kReadsDifferently},
        {"not a url", Refusal::kUnparsable},
        {"http://[::1/", Refusal::kUnparsable},
    };
    const LocalNames names(FixtureLocalNameSources());
    const ReturnUrlPolicy policy(names);
    for (const auto& c : cases) {
        EXPECT_EQ(policy.refusalOf(c.url, kPage), c.refusal) << c.url;
        EXPECT_EQ(policy.accepts(c.url, kPage), c.refusal == Refusal::kNone) << c.url;
    }
    // Each rule reads differently in the log.
    const Refusal all[] = {Refusal::kUnparsable,   Refusal::kScheme,          Refusal::kBackslash,
                           Refusal::kUserName,     Refusal::kLoopbackAddress, Refusal::kLocalName,
                           Refusal::kLocalAddress, Refusal::kReadsDifferently};
    std::set<std::string> texts;
    for (const Refusal refusal : all) {
        texts.insert(ReturnUrlPolicy::describe(refusal));
    }
    EXPECT_EQ(texts.size(), std::size(all));
    // The troubleshooting guide explains each of them.
    const char* root = std::getenv("PROJECT_SOURCE_DIR");
    std::ifstream guide(std::string(root != nullptr ? root : ".") + "/docs/troubleshooting.md");
    ASSERT_TRUE(guide.good());
    const std::string text((std::istreambuf_iterator<char>(guide)),
                           std::istreambuf_iterator<char>());
    for (const std::string& phrase : texts) {
        EXPECT_NE(text.find("Return URL refused: " + phrase), std::string::npos) << phrase;
    }
}

// The refusal's 'I' line names the rule and the host, escaped, before the caller logs the code;
// an accepted URL logs nothing.
TEST(SanitizeReturnUrl, RefusalLogsOneLineWithTheRuleAndTheEscapedHost) {
    CaptureLogger capture;
    EXPECT_EQ(Check("https://app.example/done"), 0);
    EXPECT_TRUE(capture.lines().empty());
    const struct {
        const char* url;
        const char* line;
    } cases[] = {
        {"http://LocalHost.LocalDomain./x?t=secret",
         "I ExternalBrowserSSOController::sanitizeReturnUrl: Return URL refused: its host is a "
         "name of this machine, or one its resolver answers itself (host "
         "'localhost.localdomain.')"},
        {"http://127.1/?t=secret",
         "I ExternalBrowserSSOController::sanitizeReturnUrl: Return URL refused: its host is a "
         "loopback or unspecified address (host '127.0.0.1')"},
        {"http://192.0.2.7/?t=secret",
         "I ExternalBrowserSSOController::sanitizeReturnUrl: Return URL refused: its host is one "
         "of this machine's addresses (host '192.0.2.7')"},
        {"javascript:alert('secret')",
         "I ExternalBrowserSSOController::sanitizeReturnUrl: Return URL refused: its scheme is "
         "not http or https"},
        {"https://secret@app.example/",
         "I ExternalBrowserSSOController::sanitizeReturnUrl: Return URL refused: it holds a user "
         "name or password (an '@' before its host) (host 'app.example')"},
    };
    for (const auto& c : cases) {
        capture.clear();
        EXPECT_EQ(Check(c.url), kRefused) << c.url;
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1U) << c.url;
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
    }
    // A Unicode spelling of a refused name is logged in the ASCII form that was judged.
    capture.clear();
    EXPECT_EQ(Check("http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c"
                    "host.localdomain/"),
              kRefused);
    ASSERT_EQ(capture.lines().size(), 1U);
    EXPECT_NE(capture.lines()[0].find("(host 'localhost.localdomain')"), std::string::npos)
        << capture.lines()[0];
}

TEST(SanitizeReturnUrl, UnparsableUrlLogsTheParserCode) {
    CaptureLogger capture;
    const char* unparsable[] = {"http://",   "http://:80/",  "http://exa mple/",
                                "not a url", "http://[::1/", "http://256.256.256.256/"};
    for (const char* url : unparsable) {
        capture.clear();
        const ResultCode result = Check(url);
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

// What goes out in "Location" (ReturnUrlPolicy::locationFor) must lead the browser to the host that
// was checked, and can never split the response.
TEST(SanitizeReturnUrl, EscapedLocationKeepsTheCheckedHost) {
    const char* urls[] = {
        "https://app.example/done?next=http://127.0.0.1/",
        "https://app.example/%0d%0aSet-Cookie:%20x=1",
        "https://app.example/\r\nSet-Cookie: x=1",
        "https://app.example/a%zzb",
        "https://app.example:443/x",
        "https://user@app.example/",
        "https://b\xc3\xbc"
        "cher.example/caf\xc3\xa9",
    };
    for (const char* url : urls) {
        if (Check(url) != 0) {
            continue;  // refused: nothing goes out
        }
        const std::string location = ReturnUrlPolicy::locationFor(url);
        for (const char c : location) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_FALSE(byte < 0x20 || byte >= 0x7F) << location;
        }
        const WhatwgUrl original(NarrowToWide(url));
        const WhatwgUrl page(NarrowToWide(kPage));
        const WhatwgUrl sent(NarrowToWide(location), page);
        ASSERT_TRUE(sent.isValid()) << location;
        EXPECT_EQ(sent.getHost(), original.getHost()) << location;
        EXPECT_EQ(sent.getPort(), original.getPort()) << location;
        EXPECT_EQ(sent.getKind(), original.getKind()) << location;
    }
    // Read against the page, the escaped form of each of these leads to the checked host.
    EXPECT_EQ(Check("https://app.example/%0d%0aSet-Cookie:%20x=1"), 0);
    EXPECT_EQ(Check("https://app.example/a%zzb"), 0);
    // A name written in Unicode goes out in its ASCII form, the rest escaped as it came.
    const std::string unicodeHost =
        "https://b\xc3\xbc"
        "cher.example/caf\xc3\xa9";
    EXPECT_EQ(Check(unicodeHost), 0);
    EXPECT_EQ(ReturnUrlPolicy::locationFor(unicodeHost), "https://xn--bcher-kva.example/caf%C3%A9");
}

}  // namespace
