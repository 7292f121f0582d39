#include "platform/URL.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/StringConv.h"

namespace {

struct Parsed {
    ResultCode result;
    std::string scheme, username, password, host, port, path, query, fragment, href;
    bool hasQuery, hasFragment;
    std::int32_t kind;
};

Parsed Parse(const std::string& text) {
    ResultCode result = RuntimeResult::kSuccess;
    const URL url(result, NarrowToWide(text));
    return {result,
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
            url.kind};
}

// ---- Hosts ------------------------------------------------------------------------------

struct HostCase {
    const char* input;
    const char* host;  // nullptr: the parse fails
};

// Every way a browser lets a URL name this machine, and near misses.
TEST(URL, LoopbackNotationsSerialiseToTheCanonicalHost) {
    const HostCase cases[] = {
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
        // IPv4 numbers out of range, or not numbers at all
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
        // IPv6 literals that are not valid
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
        // Hosts that cannot be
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
        // Non-ASCII names would need IDNA processing and are refused
        {"http://ex\xC3\xA4mple.com/", nullptr},
        {"http://ex%C3%A4mple.com/", nullptr},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", nullptr},  // full-width digits
        {"http://local\xC2\xADhost/", nullptr},                           // soft hyphen
        {"http://xn--exmple-cua.com/", nullptr},
        {"http://a.XN--b/", nullptr},
        {"http://axn--b/", "axn--b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Parsed p = Parse(c.input);
        if (c.host == nullptr) {
            EXPECT_EQ(p.result, RuntimeResult::kUrlParse);
            EXPECT_EQ(p.host, "");
            EXPECT_EQ(p.kind, URL::kOther);
        } else {
            EXPECT_EQ(p.result, RuntimeResult::kSuccess);
            EXPECT_EQ(p.host, c.host);
        }
    }
}

// ---- Other components -------------------------------------------------------------------

TEST(URL, SerialisesEveryComponent) {
    const struct {
        const char* input;
        const char* href;
        const char* username;
        const char* password;
        const char* port;
        const char* path;
    } cases[] = {
        {"HTTPS://u:p@Example.COM:443/a/../b/./c?q=1#f", "https://u:p@example.com/b/c?q=1#f", "u",
         "p", "", "/b/c"},
        {"http://example.com:8080", "http://example.com:8080/", "", "", "8080", "/"},
        {"http://example.com:0080/", "http://example.com/", "", "", "", "/"},
        {"https://example.com:80/", "https://example.com:80/", "", "", "80", "/"},
        {"http://example.com:/", "http://example.com/", "", "", "", "/"},
        {"http://example.com:00000000000000000000443/", "http://example.com:443/", "", "", "443",
         "/"},
        {"http://a:b:c@h/", "http://a:b%3Ac@h/", "a", "b%3Ac", "", "/"},
        {"http://a@b:c@h/", "http://a%40b:c@h/", "a%40b", "c", "", "/"},
        {"http://:pw@h/", "http://:pw@h/", "", "pw", "", "/"},
        {"http://user:@h/", "http://user@h/", "user", "", "", "/"},
        {"http://@h/", "http://h/", "", "", "", "/"},
        {"http://u r;=[]|^`{}%zz@h/", "http://u%20r%3B%3D%5B%5D%7C%5E%60%7B%7D%zz@h/",
         "u%20r%3B%3D%5B%5D%7C%5E%60%7B%7D%zz", "", "", "/"},
        {"http://h/a b\"<>^`{}|%7e\xC3\xA9", "http://h/a%20b%22%3C%3E%5E%60%7B%7D|%7e%C3%A9", "",
         "", "", "/a%20b%22%3C%3E%5E%60%7B%7D|%7e%C3%A9"},
        {"http://h\\a\\b", "http://h/a/b", "", "", "", "/a/b"},
        {"http://h/a/%2e%2E/b/%2e", "http://h/b/", "", "", "", "/b/"},
        {"http://h/../../..", "http://h/", "", "", "", "/"},
        {"http://h/a/..?x", "http://h/?x", "", "", "", "/"},
        {"http://h/a/.#x", "http://h/a/#x", "", "", "", "/a/"},
        {"http://h/...", "http://h/...", "", "", "", "/..."},
        {"http://h?q' \"<>`#f' \"<>`", "http://h/?q%27%20%22%3C%3E`#f'%20%22%3C%3E%60", "", "", "",
         "/"},
        {"http://h/?#", "http://h/?#", "", "", "", "/"},
        {"http://h/#a#b?c", "http://h/#a#b?c", "", "", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Parsed p = Parse(c.input);
        ASSERT_EQ(p.result, RuntimeResult::kSuccess);
        EXPECT_EQ(p.href, c.href);
        EXPECT_EQ(p.username, c.username);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
    }
}

TEST(URL, QueryAndFragmentPresenceIsKept) {
    const Parsed none = Parse("http://h/p");
    EXPECT_FALSE(none.hasQuery || none.hasFragment);
    const Parsed empty = Parse("http://h/p?#");
    EXPECT_TRUE(empty.hasQuery && empty.hasFragment);
    EXPECT_EQ(empty.query + empty.fragment, "");
    const Parsed both = Parse("http://h/p?a=1&b#c");
    EXPECT_EQ(both.query, "a=1&b");
    EXPECT_EQ(both.fragment, "c");
}

TEST(URL, PortsOutOfRangeOrNotNumbersFail) {
    for (const char* input :
         {"http://h:65536/", "http://h:99999999999999999999/", "http://h:8a/", "http://h:-1/",
          "http://h: 80/", "http://h:80:80/", "http://[::1]:x/"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(Parse(input).result, RuntimeResult::kUrlParse);
    }
    EXPECT_EQ(Parse("http://h:65535/").port, "65535");
    EXPECT_EQ(Parse("http://[::1]:29786/").port, "29786");
}

TEST(URL, KindTellsHttpFromHttpsFromTheRest) {
    const struct {
        const char* input;
        std::int32_t kind;
        const char* scheme;
        const char* path;
        const char* href;
    } cases[] = {
        {"http://h/", URL::kHttp, "http", "/", "http://h/"},
        {"HTTPS://h/", URL::kHttps, "https", "/", "https://h/"},
        {"javascript:alert(1)", URL::kOther, "javascript", "alert(1)", "javascript:alert(1)"},
        {"FILE:///etc/passwd", URL::kOther, "file", "///etc/passwd", "file:///etc/passwd"},
        {"ftp://127.0.0.1/x?y#z", URL::kOther, "ftp", "//127.0.0.1/x?y#z", "ftp://127.0.0.1/x?y#z"},
        {"mailto:a@b", URL::kOther, "mailto", "a@b", "mailto:a@b"},
        {"web+x.y-z:", URL::kOther, "web+x.y-z", "", "web+x.y-z:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Parsed p = Parse(c.input);
        ASSERT_EQ(p.result, RuntimeResult::kSuccess);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.href, c.href);
        if (c.kind == URL::kOther) {
            EXPECT_EQ(p.host, "");
        }
    }
}

TEST(URL, RelativeReferencesAndBadSchemesFail) {
    for (const char* input : {"", " ", "//example.com/", "/path", "example.com", "?q", "#f",
                              "1http://h/", "ht tp://h/", "http//h/", ":http://h/", "\xC3\xA9:x"}) {
        SCOPED_TRACE(input);
        const Parsed p = Parse(input);
        EXPECT_EQ(p.result, RuntimeResult::kUrlParse);
        EXPECT_EQ(p.kind, URL::kOther);
    }
}

TEST(URL, WideInputThatIsNoUnicodeTextIsReadAsReplacementCharacters) {
    std::wstring text = L"http://h/";
    text.push_back(static_cast<wchar_t>(0xD800));
    text.push_back(static_cast<wchar_t>(0x110000));
    ResultCode result = RuntimeResult::kUrlParse;
    const URL url(result, text);
    ASSERT_EQ(result, RuntimeResult::kSuccess);
    EXPECT_EQ(url.getPath(), L"/%EF%BF%BD%EF%BF%BD");
}

// ---- Web platform tests -----------------------------------------------------------------

// Entries of urltestdata.json with an http(s) input that this parser deliberately answers
// differently, each with the reason. All of them need IDNA processing of a non-ASCII host, which
// this parser refuses; the test checks that they do fail here.
const std::map<std::string, std::string>& KnownSkips() {
    static const std::map<std::string, std::string> skips = {
        {"http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com",
         "IDNA maps U+200B, U+2060 and U+FEFF to nothing (googoo.com)"},
        {"http://www.foo\xE3\x80\x82"
         "bar.com",
         "IDNA maps the ideographic full stop U+3002 to '.'"},
        {"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", "IDNA maps full-width letters to ASCII (go.com)"},
        {"http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD",
         "non-ASCII name, punycode xn--6qqa088eba"},
        {"https://fa\xC3\x9F.ExAmPlE/", "non-ASCII name, punycode xn--fa-hia.example"},
        {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90"
         "\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
         "IDNA maps full-width digits and dots to the IPv4 address 192.168.0.1"},
        {"https://%e2%98%83", "percent-encoded non-ASCII name (U+2603), punycode xn--n3h"},
        {"https://a%C2%ADb/", "IDNA maps the percent-encoded soft hyphen U+00AD to nothing (ab)"},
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

TEST(URL, AgreesWithWebPlatformTests) {
    const char* root = std::getenv("PROJECT_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "PROJECT_SOURCE_DIR is not set; run this test through ctest";
    const std::string path = std::string(root) + "/tests/data/wpt/urltestdata.json";
    const auto text = ReadFile(path);
    ASSERT_TRUE(text.has_value()) << "cannot read the URL test data at " << path;
    boost::system::error_code ec;  // boost::json::error_code is gone from Boost 1.88
    const boost::json::value data = boost::json::parse(*text, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
    ASSERT_TRUE(data.is_array());

    int checked = 0, expectedFailures = 0, baseDependent = 0, skipped = 0;
    std::map<std::string, bool> skipSeen;
    for (const auto& entry : data.as_array()) {
        if (!entry.is_object()) {
            continue;  // a comment
        }
        const auto& o = entry.as_object();
        const std::string input = Str(o, "input");
        const std::string pre = Preprocessed(input);
        const std::string scheme = LowerScheme(pre);
        if (scheme != "http" && scheme != "https") {
            continue;  // not an http(s) URL
        }
        // Without a base, or with two slashes after the scheme, the base plays no part. A base
        // with another scheme plays none either: an http(s) input then reads its own authority.
        const auto* base = o.if_contains("base");
        bool independent = base == nullptr || base->is_null();
        if (!independent && pre.size() >= scheme.size() + 3) {
            const char first = pre[scheme.size() + 1];
            const char second = pre[scheme.size() + 2];
            independent = (first == '/' || first == '\\') && (second == '/' || second == '\\');
        }
        if (!independent && base->is_string()) {
            independent = LowerScheme(std::string(base->as_string())) != scheme;
        }
        if (!independent) {
            ++baseDependent;
            continue;
        }
        const bool failure = o.contains("failure");
        SCOPED_TRACE("input: " + input);
        const Parsed p = Parse(input);
        if (KnownSkips().count(input) != 0) {
            ++skipped;
            skipSeen[input] = true;
            EXPECT_EQ(p.result, RuntimeResult::kUrlParse) << "a skipped entry parses now";
            continue;
        }
        ++checked;
        if (failure) {
            ++expectedFailures;
            EXPECT_EQ(p.result, RuntimeResult::kUrlParse) << "parsed to " << p.href;
            continue;
        }
        if (p.result != RuntimeResult::kSuccess) {
            ADD_FAILURE() << "parse failed, expected " << Str(o, "href");
            continue;
        }
        const std::string search = p.query.empty() ? "" : "?" + p.query;
        const std::string hash = p.fragment.empty() ? "" : "#" + p.fragment;
        EXPECT_EQ(p.scheme + ":", Str(o, "protocol"));
        EXPECT_EQ(p.host, Str(o, "hostname"));
        EXPECT_EQ(p.port.empty() ? p.host : p.host + ":" + p.port, Str(o, "host"));
        EXPECT_EQ(p.port, Str(o, "port"));
        EXPECT_EQ(p.username, Str(o, "username"));
        EXPECT_EQ(p.password, Str(o, "password"));
        EXPECT_EQ(p.path, Str(o, "pathname"));
        EXPECT_EQ(search, Str(o, "search"));
        EXPECT_EQ(hash, Str(o, "hash"));
        EXPECT_EQ(p.href, Str(o, "href"));
        EXPECT_EQ(p.kind, p.scheme == "http" ? URL::kHttp : URL::kHttps);
        if (o.contains("origin")) {
            EXPECT_EQ(p.scheme + "://" + (p.port.empty() ? p.host : p.host + ":" + p.port),
                      Str(o, "origin"));
        }
    }
    for (const auto& [input, reason] : KnownSkips()) {
        EXPECT_TRUE(skipSeen.count(input) != 0) << "skip entry not in the data: " << input;
    }
    std::printf(
        "urltestdata: %d http(s) entries checked (%d of them expected failures), %d skipped, "
        "%d depend on their base\n",
        checked, expectedFailures, skipped, baseDependent);
    EXPECT_GT(checked, 300);
}

}  // namespace
