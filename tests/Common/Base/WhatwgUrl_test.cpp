#include "Common/Base/WhatwgUrl.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "Common/Base/StringConv.h"

namespace {

struct Parsed {
    bool valid;
    std::string scheme, username, password, host, port, path, query, fragment, href;
    bool hasQuery, hasFragment;
    WhatwgUrl::Kind kind;
};

Parsed Describe(const WhatwgUrl& url) {
    return {url.isValid(),
            WideToNarrow(url.getScheme()),
            WideToNarrow(url.getUsername()),
            WideToNarrow(url.getPassword()),
            WideToNarrow(url.getHost()),
            WideToNarrow(url.getPort()),
            WideToNarrow(url.getPath()),
            WideToNarrow(url.getQuery()),
            WideToNarrow(url.getFragment()),
            WideToNarrow(url.getHref()),
            url.hasQuery(),
            url.hasFragment(),
            url.getKind()};
}

Parsed Parse(const std::string& text) {
    return Describe(WhatwgUrl(NarrowToWide(text)));
}

Parsed ParseAgainst(const std::string& text, const std::string& baseText) {
    const WhatwgUrl base(NarrowToWide(baseText));
    return Describe(WhatwgUrl(NarrowToWide(text), base));
}

// ---- Hosts ------------------------------------------------------------------------------

struct HostCase {
    const char* input;
    const char* host;  // nullptr: the parse fails
};

void ExpectHosts(std::initializer_list<HostCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Parsed p = Parse(c.input);
        if (c.host == nullptr) {
            EXPECT_FALSE(p.valid);
            EXPECT_EQ(p.host, "");
            EXPECT_EQ(p.kind, WhatwgUrl::Kind::kOther);
        } else {
            EXPECT_TRUE(p.valid);
            EXPECT_EQ(p.host, c.host);
        }
    }
}

// Every way a browser lets a URL name this machine, and near misses.
TEST(WhatwgUrl, LoopbackNotationsSerialiseToTheCanonicalHost) {
    ExpectHosts({
        {"http://127.0.0.1/", "127.0.0.1"},
        {"http://127.1/", "127.0.0.1"},
        {"http://127.0.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://0x7f000001/", "127.0.0.1"},
        {"http://0x7f.0.0.1/", "127.0.0.1"},
        {"http://0X7F.1/", "127.0.0.1"},
        {"http://0177.0.0.1/", "127.0.0.1"},
        {"http://017700000001/", "127.0.0.1"},
        {"http://0177.0x0.0.01/", "127.0.0.1"},
        {"http://127.0.0.1./", "127.0.0.1"},
        {"http://127.000.000.001/", "127.0.0.1"},
        {"http://%31%32%37.0.0.1/", "127.0.0.1"},
        {"http://%31%32%37%2e1/", "127.0.0.1"},
        {"http://127.0.0.1:29786/", "127.0.0.1"},
        {"http://0x/", "0.0.0.0"},
        {"http://0/", "0.0.0.0"},
        {"http://0.0.0.0/", "0.0.0.0"},
        {"http://[::1]/", "[::1]"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://[0000:0000:0000:0000:0000:0000:0000:0001]/", "[::1]"},
        {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
        {"http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
        {"http://[::127.0.0.1]/", "[::7f00:1]"},
        {"http://[::]/", "[::]"},
        {"http://[::0:0]/", "[::]"},
        {"http://localhost/", "localhost"},
        {"http://LOCALHOST/", "localhost"},
        {"http://LocalHost:80/", "localhost"},
        {"http://%6c%6F%63alhost/", "localhost"},
        {"http://localhost./", "localhost."},
        {"http://x.localhost/", "x.localhost"},
        {"http://evil.example\\@127.0.0.1/", "evil.example"},
        {"http://evil.example%5C@127.0.0.1/", "127.0.0.1"},
        {"http://a@b@127.0.0.1/", "127.0.0.1"},
        {"http:\\\\127.1\\x", "127.0.0.1"},
        {"http:127.1", "127.0.0.1"},
        {"http:/\\/\\127.1", "127.0.0.1"},
        {"  \t http://127.1\n/ \x01", "127.0.0.1"},
        {"http://127.\t0.0.1/", "127.0.0.1"},
        {"http:///x", "x"},
    });
}

TEST(WhatwgUrl, IPv4NumbersOutOfRangeOrNotNumbersFail) {
    ExpectHosts({
        {"http://4294967295/", "255.255.255.255"},
        {"http://4294967296/", nullptr},
        {"http://127.16777216/", nullptr},
        {"http://127.0.65536/", nullptr},
        {"http://256.0.0.1/", nullptr},
        {"http://0x100000000/", nullptr},
        {"http://99999999999999999999999/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://08.0.0.1/", nullptr},
        {"http://0x7g.0.0.1/", nullptr},
        {"http://127..0.1/", nullptr},
        {"http://foo.127/", nullptr},
        {"http://foo.0x/", nullptr},
        {"http://127.0.0.1.a/", "127.0.0.1.a"},
        {"http://1.2.3.09a/", "1.2.3.09a"},
    });
}

TEST(WhatwgUrl, InvalidIPv6LiteralsFail) {
    ExpectHosts({
        {"http://[::1/", nullptr},
        {"http://[::1]x/", nullptr},
        {"http://[:::1]/", nullptr},
        {"http://[1::2::3]/", nullptr},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        {"http://[::127.0.0.1.]/", nullptr},
        {"http://[::127.0.0.01]/", nullptr},
        {"http://[::1.2.3]/", nullptr},
        {"http://[::256.0.0.1]/", nullptr},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
        {"http://[::1%25lo]/", nullptr},
    });
}

TEST(WhatwgUrl, HostsThatCannotBeFail) {
    ExpectHosts({
        {"http:///", nullptr},
        {"http://", nullptr},
        {"http://user@/", nullptr},
        {"http://:80/", nullptr},
        {"http://a b/", nullptr},
        {"http://a%20b/", nullptr},
        {"http://a%00b/", nullptr},
        {"http://a<b/", nullptr},
        {"http://a^b/", nullptr},
        {"http://a|b/", nullptr},
        {"http://a%/", nullptr},
        {"http://a%2fb/", nullptr},
        {"http://a%25b/", nullptr},
        {"http://a\x7f"
         "b/",
         nullptr},
    });
}

// Internationalised names come out in their ASCII form, and a Unicode spelling of a local name or
// address is that name or address.
TEST(WhatwgUrl, InternationalisedHostsComeOutInTheirAsciiForm) {
    ExpectHosts({
        {"http://ex\xC3\xA4mple.com/", "xn--exmple-cua.com"},
        {"http://EX\xC3\x84MPLE.com/", "xn--exmple-cua.com"},
        {"http://ex%C3%A4mple.com/", "xn--exmple-cua.com"},
        {"http://xn--exmple-cua.com/", "xn--exmple-cua.com"},
        {"http://XN--EXMPLE-CUA.com/", "xn--exmple-cua.com"},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "127.0.0.1"},  // full-width digits
        {"http://127\xE3\x80\x82"
         "0.0.1/",
         "127.0.0.1"},  // ideographic full stop
        {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
         "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/",
         "localhost"},                               // full-width
        {"http://local\xC2\xADhost/", "localhost"},  // soft hyphen
        {"http://local%C2%ADhost/", "localhost"},
        {"http://LOCAL\xE2\x80\x8Bhost./", "localhost."},  // zero-width space
        {"http://\xE2\x84\xAA.example/", "k.example"},     // Kelvin sign
        {"http://fa\xC3\x9F.de/", "xn--fa-hia.de"},        // nontransitional: sharp s is kept
        {"http://-x\xC3\xA4-.a--b.example/", "xn---x--rla.a--b.example"},  // hyphens allowed
        {"http://a..b/", "a..b"},                                          // empty labels allowed
        {"http://xn--a/", nullptr},                                        // invalid Punycode
        {"http://xn--/", nullptr},
        {"http://xn--ls8h%3d/", nullptr},
        {"http://\xE2\x80\x8C/", nullptr},  // joiner out of context
        {"http://\xD9\x8A"
         "a/",
         nullptr},                          // Bidi rule
        {"http://\xEF\xBF\xBD/", nullptr},  // replacement character
        {"http://%FF.example/", nullptr},   // decodes to no UTF-8
        {"http://%C3.example/", nullptr},
        {"http://\xC2\xAD/", nullptr},  // maps to nothing at all
        {"http://a\xEF\xBC\x85"
         "41.com/",
         nullptr},                              // full-width "%" is "%"
        {"http://\xE2\x91\xA0.com/", "1.com"},  // circled digit one
        {"http://a\xEF\xBC\x8F"
         "b/",
         nullptr},  // full-width solidus maps to "/"
        {"http://a.b\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBC\x97\xEF\xBC\xA6/",
         nullptr},  // ends in a number that is no IPv4
        {"http://axn--b/", "axn--b"},
    });
}

// ---- Other components -------------------------------------------------------------------

// What a URL that parses gives; kind, scheme and host are checked where given.
struct ComponentCase {
    const char* input;
    const char* href;
    const char* username = "";
    const char* password = "";
    const char* port = "";
    const char* path = "/";
    std::optional<WhatwgUrl::Kind> kind = std::nullopt;
    const char* scheme = nullptr;
    const char* host = nullptr;
};

void ExpectComponents(std::initializer_list<ComponentCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Parsed p = Parse(c.input);
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(p.href, c.href);
        EXPECT_EQ(p.username, c.username);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        if (c.kind) {
            EXPECT_EQ(p.kind, *c.kind);
        }
        if (c.scheme != nullptr) {
            EXPECT_EQ(p.scheme, c.scheme);
        }
        if (c.host != nullptr) {
            EXPECT_EQ(p.host, c.host);
        }
    }
}

TEST(WhatwgUrl, SerialisesEveryComponent) {
    ExpectComponents({
        {.input = "HTTPS://u:p@Example.COM:443/a/../b/./c?q=1#f",
         .href = "https://u:p@example.com/b/c?q=1#f",
         .username = "u",
         .password = "p",
         .path = "/b/c"},
        {.input = "http://example.com:8080", .href = "http://example.com:8080/", .port = "8080"},
        {.input = "http://example.com:0080/", .href = "http://example.com/"},
        {.input = "https://example.com:80/", .href = "https://example.com:80/", .port = "80"},
        {.input = "http://example.com:/", .href = "http://example.com/"},
        {.input = "http://example.com:00000000000000000000443/",
         .href = "http://example.com:443/",
         .port = "443"},
        {.input = "http://a:b:c@h/",
         .href = "http://a:b%3Ac@h/",
         .username = "a",
         .password = "b%3Ac"},
        {.input = "http://a@b:c@h/",
         .href = "http://a%40b:c@h/",
         .username = "a%40b",
         .password = "c"},
        {.input = "http://:pw@h/", .href = "http://:pw@h/", .password = "pw"},
        {.input = "http://user:@h/", .href = "http://user@h/", .username = "user"},
        {.input = "http://@h/", .href = "http://h/"},
        {.input = "http://u r;=[]|^`{}%zz@h/",
         .href = "http://u%20r%3B%3D%5B%5D%7C%5E%60%7B%7D%zz@h/",
         .username = "u%20r%3B%3D%5B%5D%7C%5E%60%7B%7D%zz"},
        {.input = "http://h/a b\"<>^`{}|%7e\xC3\xA9",
         .href = "http://h/a%20b%22%3C%3E%5E%60%7B%7D|%7e%C3%A9",
         .path = "/a%20b%22%3C%3E%5E%60%7B%7D|%7e%C3%A9"},
        {.input = "http://h\\a\\b", .href = "http://h/a/b", .path = "/a/b"},
        {.input = "http://h/a/%2e%2E/b/%2e", .href = "http://h/b/", .path = "/b/"},
        {.input = "http://h/../../..", .href = "http://h/"},
        {.input = "http://h/a/..?x", .href = "http://h/?x"},
        {.input = "http://h/a/.#x", .href = "http://h/a/#x", .path = "/a/"},
        {.input = "http://h/...", .href = "http://h/...", .path = "/..."},
        {.input = "http://h?q' \"<>`#f' \"<>`",
         .href = "http://h/?q%27%20%22%3C%3E`#f'%20%22%3C%3E%60"},
        {.input = "http://h/?#", .href = "http://h/?#"},
        {.input = "http://h/#a#b?c", .href = "http://h/#a#b?c"},
    });
}

TEST(WhatwgUrl, QueryAndFragmentPresenceIsKept) {
    const Parsed none = Parse("http://h/p");
    EXPECT_FALSE(none.hasQuery || none.hasFragment);
    const Parsed empty = Parse("http://h/p?#");
    EXPECT_TRUE(empty.hasQuery && empty.hasFragment);
    EXPECT_EQ(empty.query + empty.fragment, "");
    const Parsed both = Parse("http://h/p?a=1&b#c");
    EXPECT_EQ(both.query, "a=1&b");
    EXPECT_EQ(both.fragment, "c");
}

TEST(WhatwgUrl, PortsOutOfRangeOrNotNumbersFail) {
    for (const char* input :
         {"http://h:65536/", "http://h:99999999999999999999/", "http://h:8a/", "http://h:-1/",
          "http://h: 80/", "http://h:80:80/", "http://[::1]:x/"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(Parse(input).valid);
    }
    EXPECT_EQ(Parse("http://h:65535/").port, "65535");
    EXPECT_EQ(Parse("http://[::1]:29786/").port, "29786");
}

// Any other scheme keeps its text after the ":" as its path and has no host.
TEST(WhatwgUrl, KindTellsHttpFromHttpsFromTheRest) {
    const struct {
        const char* input;
        WhatwgUrl::Kind kind;
        const char* scheme;
        const char* path;
        const char* href;
    } cases[] = {
        {"http://h/", WhatwgUrl::Kind::kHttp, "http", "/", "http://h/"},
        {"HTTPS://h/", WhatwgUrl::Kind::kHttps, "https", "/", "https://h/"},
        {"javascript:alert(1)", WhatwgUrl::Kind::kOther, "javascript", "alert(1)",
         "javascript:alert(1)"},
        {"FILE:///etc/passwd", WhatwgUrl::Kind::kOther, "file", "///etc/passwd",
         "file:///etc/passwd"},
        {"ftp://127.0.0.1/x?y#z", WhatwgUrl::Kind::kOther, "ftp", "//127.0.0.1/x?y#z",
         "ftp://127.0.0.1/x?y#z"},
        {"mailto:a@b", WhatwgUrl::Kind::kOther, "mailto", "a@b", "mailto:a@b"},
        {"web+x.y-z:", WhatwgUrl::Kind::kOther, "web+x.y-z", "", "web+x.y-z:"},
    };
    for (const auto& c : cases) {
        ExpectComponents({{.input = c.input,
                           .href = c.href,
                           .path = c.path,
                           .kind = c.kind,
                           .scheme = c.scheme,
                           .host = c.kind == WhatwgUrl::Kind::kOther ? "" : nullptr}});
    }
}

TEST(WhatwgUrl, RelativeReferencesAndBadSchemesFail) {
    for (const char* input : {"", " ", "//example.com/", "/path", "example.com", "?q", "#f",
                              "1http://h/", "ht tp://h/", "http//h/", ":http://h/", "\xC3\xA9:x"}) {
        SCOPED_TRACE(input);
        const Parsed p = Parse(input);
        EXPECT_FALSE(p.valid);
        EXPECT_EQ(p.kind, WhatwgUrl::Kind::kOther);
    }
}

// A Location is resolved against the page it arrives on; these are the forms that a check
// without a base reads differently from a browser.
TEST(WhatwgUrl, ParseAgainstABaseResolvesAsABrowserDoes) {
    const char* page = "http://127.0.0.1:29786/api/sso/tok?return=x#frag";
    const struct {
        const char* input;
        const char* base;
        const char* href;  // nullptr: the parse fails
    } cases[] = {
        {"http:/health", page, "http://127.0.0.1:29786/health"},
        {"http:app.example", page, "http://127.0.0.1:29786/api/sso/app.example"},
        {"http:\\x", page, "http://127.0.0.1:29786/x"},
        {"HTTP:\\\\x\\y", page, "http://x/y"},
        {"http:/api/sso/other?return=y", page, "http://127.0.0.1:29786/api/sso/other?return=y"},
        {"http:", page, "http://127.0.0.1:29786/api/sso/tok?return=x"},
        {"https:/x", page, "https://x/"},
        {"https:x", page, "https://x/"},
        {"https:", page, nullptr},
        {"//evil.example/p", page, "http://evil.example/p"},
        {"\\\\evil.example", "https://a.example/", "https://evil.example/"},
        {"///evil.example/../p", page, "http://evil.example/p"},
        {"/x/../y", page, "http://127.0.0.1:29786/y"},
        {"x", page, "http://127.0.0.1:29786/api/sso/x"},
        {"../../..", page, "http://127.0.0.1:29786/"},
        {"?q", page, "http://127.0.0.1:29786/api/sso/tok?q"},
        {"#f", page, "http://127.0.0.1:29786/api/sso/tok?return=x#f"},
        {"", page, "http://127.0.0.1:29786/api/sso/tok?return=x"},
        {" \t\n", page, "http://127.0.0.1:29786/api/sso/tok?return=x"},
        {"/p", "https://u:pw@h.example:8443/a", "https://u:pw@h.example:8443/p"},
        {"//h2/p", "https://u:pw@h.example:8443/a", "https://h2/p"},
        {"1http://h/", page, "http://127.0.0.1:29786/api/sso/1http://h/"},
        {"https://other.example/", page, "https://other.example/"},
        {"javascript:alert(1)", page, "javascript:alert(1)"},
        {"//", page, nullptr},
        {"//user@/", page, nullptr},
        {"//h:99999/", page, nullptr},
        // A base that is no http(s) URL is no base.
        {"/x", "mailto:a@b", nullptr},
        {"/x", "not a url", nullptr},
        {"http:/x", "ftp://f/", "http://x/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " against " + c.base);
        const Parsed p = ParseAgainst(c.input, c.base);
        if (c.href == nullptr) {
            EXPECT_FALSE(p.valid);
            EXPECT_EQ(p.kind, WhatwgUrl::Kind::kOther);
            EXPECT_EQ(p.host, "");
        } else {
            ASSERT_TRUE(p.valid);
            EXPECT_EQ(p.href, c.href);
            // The result is a URL of its own: parsing its serialisation without a base gives it
            // back.
            EXPECT_EQ(Parse(p.href).href, p.href);
        }
    }
    // The same forms without a base read the text after the scheme as the host.
    EXPECT_EQ(Parse("http:/health").href, "http://health/");
    EXPECT_EQ(Parse("http:app.example").href, "http://app.example/");
}

// Only the text of a host written with non-ASCII characters or escapes changes; what a
// re-serialisation would touch (escapes, letter case, characters a browser would escape,
// ill-formed UTF-8, spacing) stays byte for byte.
TEST(WhatwgUrl, replaceHostWithAsciiKeepsEveryOtherByte) {
    const struct {
        const char* input;
        const char* output;  // "" for no http(s) URL
    } cases[] = {
        {"https://b\xC3\xBC"
         "cher.example/login?sig=a%2Fb+c&x=%zz&u=\xC3\xA9#f%20 g",
         "https://xn--bcher-kva.example/login?sig=a%2Fb+c&x=%zz&u=\xC3\xA9#f%20 g"},
        {"HTTPS://u:p\xFF@B\xC3\x9C"
         "CHER.example:8443\\a/../b?q=\xFE",
         "HTTPS://u:p\xFF@xn--bcher-kva.example:8443\\a/../b?q=\xFE"},
        {"http:b%C3%BCcher.example", "http:xn--bcher-kva.example"},
        {" http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
         "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94\t:1/\xFF ",
         " http://localhost\t:1/\xFF "},
        {"http://b\xC3\xBC\tcher.example/", "http://xn--bcher-kva.example/"},
        {"http://xn--bcher-kva.example/p", "http://xn--bcher-kva.example/p"},
        {"http://%C3%BC.Example", "http://xn--tda.example"},
        {"http://%41pp.example", "http://app.example"},
        // A host in plain ASCII stays as it was written.
        {"http://Example.COM/Path?Q", "http://Example.COM/Path?Q"},
        {"http://XN--TDA/", "http://XN--TDA/"},
        {"http://0x7f.1/", "http://0x7f.1/"},
        {"http://[0:0::1]/", "http://[0:0::1]/"},
        {"http://a\tb.example/", "http://a\tb.example/"},
        {"http://a@b@\xC3\xBC/x", "http://a@b@xn--tda/x"},
        {"http://\xC3\xBC", "http://xn--tda"},
        {"http://\xC3\xBC?q", "http://xn--tda?q"},
        {"http://\xC3\xBC#\xC3\xBC", "http://xn--tda#\xC3\xBC"},
        {"http://xn--a/", ""},
        {"//\xC3\xBC/", ""},
        {"mailto:\xC3\xBC@\xC3\xBC", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string replaced = WhatwgUrl::replaceHostWithAscii(c.input);
        EXPECT_EQ(replaced, c.output);
        if (!replaced.empty()) {
            // The result is the same URL.
            EXPECT_EQ(Parse(replaced).href, Parse(c.input).href);
        }
    }
}

TEST(WhatwgUrl, WideInputThatIsNoUnicodeTextIsReadAsReplacementCharacters) {
    std::wstring text = L"http://h/";
    text.push_back(static_cast<wchar_t>(0xD800));
    // Beyond U+10FFFF with 32-bit wchar_t; with UTF-16 (Windows), a second unpaired high
    // surrogate (U+DBFF, which the first one does not pair with).
    text.push_back(static_cast<wchar_t>(sizeof(wchar_t) >= 4 ? 0x110000 : 0xDBFF));
    const WhatwgUrl url(text);
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.getPath(), L"/%EF%BF%BD%EF%BF%BD");
}

// ---- Web platform tests -----------------------------------------------------------------

// Entries whose input has another scheme and that the standard refuses: this parser keeps the
// text after any scheme but http and https as an opaque path and does not read its authority, so
// they parse here (as kind kOther).
const std::map<std::string, std::string>& OtherSchemeSkips() {
    static const std::map<std::string, std::string> skips = {
        {"non-special://f:999999/c", "the port of a non-special URL is not read"},
    };
    return skips;
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Str(const boost::json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return (v != nullptr && v->is_string()) ? std::string(v->as_string()) : std::string();
}

// The input as the parser sees it: leading and trailing controls and spaces trimmed, tabs and
// newlines removed. Only used to pick the entries that concern this parser.
std::string Preprocessed(const std::string& input) {
    std::size_t first = 0;
    std::size_t last = input.size();
    while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) {
        --last;
    }
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') {
            out.push_back(input[i]);
        }
    }
    return out;
}

// The scheme of text in lower case, or "" when it does not start with one followed by ":".
std::string LowerScheme(const std::string& text) {
    std::string scheme;
    for (char c : text) {
        if (c == ':') {
            return scheme;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return "";
        }
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return "";
}

bool IsWebScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https";
}

// A JSON array from the vendored web-platform-tests data; a null value (and a test failure)
// when it cannot be read.
boost::json::value LoadTestData(const char* name) {
    const char* root = std::getenv("PROJECT_SOURCE_DIR");
    if (root == nullptr) {
        ADD_FAILURE() << "PROJECT_SOURCE_DIR is not set; run this test through ctest";
        return nullptr;
    }
    const std::string path = std::string(root) + "/tests/data/wpt/" + name;
    const auto text = ReadFile(path);
    if (!text) {
        ADD_FAILURE() << "cannot read the URL test data at " << path;
        return nullptr;
    }
    boost::system::error_code ec;  // boost::json::error_code is gone from Boost 1.88
    boost::json::value data = boost::json::parse(*text, ec);
    if (ec || !data.is_array()) {
        ADD_FAILURE() << path << ": not a JSON array " << ec.message();
        return nullptr;
    }
    return data;
}

using SkipList = std::map<std::string, std::string>;

// Calls check with every entry of a web-platform-tests data file (the strings between the
// entries are comments).
void ForEachEntry(const char* name, const std::function<void(const boost::json::object&)>& check) {
    const boost::json::value data = LoadTestData(name);
    ASSERT_TRUE(data.is_array());
    for (const auto& entry : data.as_array()) {
        if (entry.is_object()) {
            check(entry.as_object());
        }
    }
}

// A skip whose entry has left the data is stale.
void ExpectEverySkipSeen(const SkipList& skips, const std::map<std::string, bool>& seen) {
    for (const auto& [input, reason] : skips) {
        EXPECT_TRUE(seen.count(input) != 0) << "skip entry not in the data: " << input;
    }
}

// An http(s) URL that parsed, against every component the entry gives.
void ExpectWebUrlAgrees(const Parsed& p, const boost::json::object& o) {
    const std::string search = p.query.empty() ? "" : "?" + p.query;
    const std::string hash = p.fragment.empty() ? "" : "#" + p.fragment;
    const std::string hostAndPort = p.port.empty() ? p.host : p.host + ":" + p.port;
    EXPECT_EQ(p.scheme + ":", Str(o, "protocol"));
    EXPECT_EQ(p.host, Str(o, "hostname"));
    EXPECT_EQ(hostAndPort, Str(o, "host"));
    EXPECT_EQ(p.port, Str(o, "port"));
    EXPECT_EQ(p.username, Str(o, "username"));
    EXPECT_EQ(p.password, Str(o, "password"));
    EXPECT_EQ(p.path, Str(o, "pathname"));
    EXPECT_EQ(search, Str(o, "search"));
    EXPECT_EQ(hash, Str(o, "hash"));
    EXPECT_EQ(p.href, Str(o, "href"));
    EXPECT_EQ(p.kind, p.scheme == "http" ? WhatwgUrl::Kind::kHttp : WhatwgUrl::Kind::kHttps);
    if (o.contains("origin")) {
        EXPECT_EQ(p.scheme + "://" + hostAndPort, Str(o, "origin"));
    }
}

struct UrlTestCounts {
    int checked = 0;
    int expectedFailures = 0;
    int withBase = 0;
    int otherScheme = 0;
    int skipped = 0;
    std::map<std::string, bool> skipSeen;
};

// One entry of urltestdata.json that concerns this parser.
void CheckUrlTestEntry(const boost::json::object& o, const std::string& input,
                       const std::string* baseText, bool webBase, UrlTestCounts& counts) {
    SCOPED_TRACE("input: " + input + (baseText != nullptr ? " base: " + *baseText : ""));
    // A base of another scheme is passed too: this parser then reads the input as if it had no
    // base, which for an http(s) input is what the standard does.
    const Parsed p = baseText != nullptr ? ParseAgainst(input, *baseText) : Parse(input);
    if (OtherSchemeSkips().count(input) != 0) {
        ++counts.skipped;
        counts.skipSeen[input] = true;
        EXPECT_EQ(p.kind, WhatwgUrl::Kind::kOther);
        return;
    }
    ++counts.checked;
    counts.withBase += webBase ? 1 : 0;
    if (o.contains("failure")) {
        ++counts.expectedFailures;
        EXPECT_FALSE(p.valid) << "parsed to " << p.href;
        return;
    }
    if (!p.valid) {
        ADD_FAILURE() << "parse failed, expected " << Str(o, "href");
        return;
    }
    if (!IsWebScheme(p.scheme)) {
        // Another scheme: only the scheme is read.
        ++counts.otherScheme;
        EXPECT_EQ(p.kind, WhatwgUrl::Kind::kOther);
        EXPECT_EQ(p.scheme + ":", Str(o, "protocol"));
        EXPECT_EQ(p.host, "");
        return;
    }
    ExpectWebUrlAgrees(p, o);
}

// Every entry with an http(s) input, and every entry with an http(s) base (whatever its input),
// parsed against its base as the data gives it.
TEST(WhatwgUrl, AgreesWithWebPlatformTests) {
    UrlTestCounts counts;
    ForEachEntry("urltestdata.json", [&counts](const boost::json::object& o) {
        const std::string input = Str(o, "input");
        const auto* baseValue = o.if_contains("base");
        const bool hasBase = baseValue != nullptr && baseValue->is_string();
        const std::string baseText = hasBase ? std::string(baseValue->as_string()) : "";
        const bool webBase = hasBase && IsWebScheme(LowerScheme(Preprocessed(baseText)));
        if (IsWebScheme(LowerScheme(Preprocessed(input))) || webBase) {
            CheckUrlTestEntry(o, input, hasBase ? &baseText : nullptr, webBase, counts);
        }
    });
    ExpectEverySkipSeen(OtherSchemeSkips(), counts.skipSeen);
    std::printf(
        "urltestdata: %d entries checked (%d expected failures, %d against an http(s) base, %d of "
        "another scheme), %d skipped\n",
        counts.checked, counts.expectedFailures, counts.withBase, counts.otherScheme,
        counts.skipped);
    EXPECT_GT(counts.checked, 300);
}

// Entries of toascii.json where Debian 12's ICU 72 gives another answer than the data, which
// follows a later revision of UTS #46; each is checked to give ICU's answer here.
const std::map<std::string, std::string>& ToAsciiSkips() {
    static const std::map<std::string, std::string> skips = {
        {"1.\xD9\x8A",
         "ICU 72 applies the Bidi rule to the all-digit label \"1\" of a name with an Arabic "
         "label and refuses it; UTS #46 revision 31 (Unicode 15.1) and the data expect "
         "1.xn--mhb"},
    };
    return skips;
}

// The host to-ASCII cases, read as browsers run them: "https://" + input + "/x", whose host is
// the expected output, or which fails where the output is null.
TEST(WhatwgUrl, HostsAgreeWithWebPlatformToAsciiTests) {
    int checked = 0;
    std::map<std::string, bool> skipSeen;
    ForEachEntry("toascii.json", [&](const boost::json::object& o) {
        const std::string input = Str(o, "input");
        const auto* output = o.if_contains("output");
        ASSERT_NE(output, nullptr) << input;
        SCOPED_TRACE("input: " + input);
        const Parsed p = Parse("https://" + input + "/x");
        if (ToAsciiSkips().count(input) != 0) {
            skipSeen[input] = true;
            EXPECT_FALSE(p.valid) << "a skipped entry parses now";
            return;
        }
        ++checked;
        if (output->is_null()) {
            EXPECT_FALSE(p.valid) << "parsed to " << p.host;
        } else {
            EXPECT_TRUE(p.valid);
            EXPECT_EQ(p.host, std::string(output->as_string()));
            EXPECT_EQ(p.path, "/x");
        }
    });
    ExpectEverySkipSeen(ToAsciiSkips(), skipSeen);
    std::printf("toascii: %d entries checked, %zu skipped\n", checked, skipSeen.size());
}

}  // namespace
