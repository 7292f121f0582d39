#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Parses a URL by the WHATWG URL Standard's rules for the special schemes http and https:
// tabs and newlines removed, leading/trailing C0 controls and spaces trimmed, backslash read as
// slash, userinfo, IPv4 numbers in every form the standard accepts, IPv6 literals. A host name is
// percent-decoded and brought to its ASCII form by UTS #46 processing (ICU) with the settings
// browsers use: nontransitional, Bidi and joiner rules checked, hyphen, length and STD3 rules
// not; "xn--" labels are decoded and validated. A name that fails this, is empty, or holds a
// code point that no domain may hold, is a parse failure. Any other scheme parses with kind
// Kind::kOther: its text after the scheme is kept as the path and the host is empty. A failed
// parse leaves every component empty, kind Kind::kOther and isValid() false.
class WhatwgUrl {
public:
    enum class Kind : std::int32_t { kHttp = 0, kHttps = 1, kOther = 2 };

    // Without a base: a relative reference ("//h/x", "/x", "x", "?q", "#f", "") fails.
    explicit WhatwgUrl(const std::wstring& url);
    // Against a base, as a browser resolves a link or a Location on the page at base: relative
    // references, and "http:x", "http:/x" or "http:\x" when base has that same scheme, take what
    // they lack from base. A base that is not an http(s) URL (kind kOther, or one that failed to
    // parse) counts as no base.
    WhatwgUrl(const std::wstring& url, const WhatwgUrl& base);
    ~WhatwgUrl();

    // True when the text parsed as a URL.
    bool isValid() const { return valid; }
    Kind getKind() const { return kind; }
    // The standard's serialisations: host in its ASCII form ("xn--" labels), lower case; IPv4
    // dotted decimal; IPv6 in brackets.
    std::wstring getHost() const { return components.host; }
    std::wstring getScheme() const { return components.scheme; }  // without ':'
    std::wstring getUsername() const { return components.username; }
    std::wstring getPassword() const { return components.password; }
    std::wstring getPort() const { return components.port; }  // empty for the scheme's default port
    std::wstring getPath() const { return components.path; }
    std::wstring getQuery() const { return components.query; }  // without '?'; empty when none
    // Without '#'; empty when none.
    std::wstring getFragment() const { return components.fragment; }
    bool hasQuery() const { return components.queryPresent; }
    bool hasFragment() const { return components.fragmentPresent; }
    // The whole URL as the standard serialises it (its href).
    std::wstring getHref() const;

    // url (UTF-8) with its host written in ASCII: a host written with non-ASCII characters or
    // percent-escapes is replaced by its ASCII form, getHost(); every other byte, and a host
    // already written in plain ASCII (letter case and IPv4 notation included), stays as given,
    // ill-formed UTF-8 and escapes too, so that nothing else is re-encoded (a signed query stays
    // signed). Empty when url is not an http(s) URL that parses without a base.
    static std::string replaceHostWithAscii(const std::string& url);

private:
    // Everything but the kind, serialised (see the getters).
    struct Components {
        std::wstring scheme;
        std::wstring username;
        std::wstring password;
        std::wstring host;
        std::wstring port;
        std::wstring path;
        std::wstring query;
        std::wstring fragment;
        bool queryPresent = false;
        bool fragmentPresent = false;
    };
    // The state machine that reads the text into components (WhatwgUrl.cpp; the host in
    // WhatwgUrlHost.cpp).
    class Parser;

    void parse(const std::wstring& url, const WhatwgUrl* base);
    bool isWeb() const { return kind == Kind::kHttp || kind == Kind::kHttps; }

    bool valid = false;
    Kind kind = Kind::kOther;
    Components components;
    // Where the host's text stands in the text given, when it was read from there: [begin, stop).
    std::size_t hostBegin = std::wstring::npos;
    std::size_t hostStop = std::wstring::npos;
};
