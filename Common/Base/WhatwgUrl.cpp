#include "Common/Base/WhatwgUrl.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/Base/AsciiText.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrlHost.h"

namespace {

using platform_ascii::EqualsIgnoreCase;
using platform_ascii::IsAlpha;
using platform_ascii::IsDigit;
using platform_ascii::kUpperHexDigits;
using platform_ascii::ToLower;
using whatwg_url::ParseHost;

// Which characters a URL component writes as %XX (besides controls and non-ASCII, which every
// component escapes).
enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool NeedsEncoding(EncodeSet set, char32_t c) {
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    const auto in = [c](const char* chars) {
        for (const char* p = chars; *p != '\0'; ++p) {
            if (static_cast<char32_t>(*p) == c) {
                return true;
            }
        }
        return false;
    };
    switch (set) {
        case EncodeSet::kFragment:
            return in(" \"<>`");
        case EncodeSet::kQuery:
            return in(" \"#<>");
        case EncodeSet::kSpecialQuery:
            return in(" \"#<>'");
        case EncodeSet::kPath:
            return in(" \"#<>?^`{}");
        case EncodeSet::kUserinfo:
            return in(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

// Used only where wide text is UTF-16.
[[maybe_unused]] bool IsHighSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
[[maybe_unused]] bool IsLowSurrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends c, percent-encoded as its UTF-8 bytes when the set asks for it. With UTF-16 wide text
// (Windows) a character beyond U+FFFF comes as two calls, high then low surrogate: the high one
// waits at the end of out until the low one arrives and the pair is encoded as one character.
// The parser's input holds only whole pairs, and both halves always go to the same component.
void AppendEncoded(std::wstring& out, wchar_t c, EncodeSet set) {
    if (!NeedsEncoding(set, static_cast<char32_t>(c))) {
        out.push_back(c);
        return;
    }
    std::wstring character(1, c);
    if constexpr (sizeof(wchar_t) == 2) {
        if (IsHighSurrogate(c)) {
            out.push_back(c);
            return;
        }
        if (IsLowSurrogate(c) && !out.empty() && IsHighSurrogate(out.back())) {
            character.insert(character.begin(), out.back());
            out.pop_back();
        }
    }
    for (char byte : WideToNarrow(character)) {
        const auto b = static_cast<unsigned char>(byte);
        out.push_back(L'%');
        out.push_back(static_cast<wchar_t>(kUpperHexDigits[b >> 4]));
        out.push_back(static_cast<wchar_t>(kUpperHexDigits[b & 0x0FU]));
    }
}

bool IsSlash(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// ---- Paths ------------------------------------------------------------------------------

bool IsSingleDot(const std::wstring& s) {
    return s == L"." || EqualsIgnoreCase(std::wstring_view(s), std::wstring_view(L"%2e"));
}

bool IsDoubleDot(const std::wstring& s) {
    const std::wstring_view text(s);
    return text == L".." || EqualsIgnoreCase(text, std::wstring_view(L".%2e")) ||
           EqualsIgnoreCase(text, std::wstring_view(L"%2e.")) ||
           EqualsIgnoreCase(text, std::wstring_view(L"%2e%2e"));
}

std::vector<std::wstring> PathSegments(const std::wstring& path) {
    // A serialised http(s) path is "/" followed by its segments joined with "/"; a literal "/"
    // never stands inside a segment, so the split gives the segments back.
    std::vector<std::wstring> segments;
    if (path.empty()) {
        return segments;
    }
    segments.emplace_back();
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == L'/') {
            segments.emplace_back();
        } else {
            segments.back().push_back(path[i]);
        }
    }
    return segments;
}

// What run() and next() give past the end of the input. Never compared with: the parser tests for
// the end by position, as with 16-bit wchar_t (Windows) every value can be a character of the
// input.
constexpr wchar_t kOutsideInput = L'\0';

// The input as the parser reads it: a Unicode scalar value per element (surrogates and
// out-of-range values become U+FFFD), leading and trailing C0 controls and spaces trimmed, every
// tab and newline removed. origin[i] is the index in url of the input's character i.
std::wstring Preprocess(const std::wstring& url, std::vector<std::size_t>& origin) {
    const std::wstring normalised = NarrowToWide(WideToNarrow(url));
    std::size_t first = 0;
    std::size_t last = normalised.size();
    while (first < last && normalised[first] <= 0x20) {
        ++first;
    }
    while (last > first && normalised[last - 1] <= 0x20) {
        --last;
    }
    std::wstring input;
    origin.clear();
    for (std::size_t i = first; i < last; ++i) {
        const wchar_t c = normalised[i];
        if (c != L'\t' && c != L'\n' && c != L'\r') {
            input.push_back(c);
            origin.push_back(i);
        }
    }
    return input;
}

// Where the ASCII character number `count` (from 0) of text stands, or text.size() when it has
// fewer.
std::size_t NthAsciiByte(const std::string& text, std::size_t count) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x80 && count-- == 0) {
            return i;
        }
    }
    return text.size();
}

// ---- The parser -------------------------------------------------------------------------

// The serialised port: empty for the scheme's default port, nothing when it exceeds 65535.
std::optional<std::wstring> SerializePort(const std::wstring& digits, const std::wstring& scheme) {
    std::uint64_t value = 0;
    for (wchar_t d : digits) {
        value = value * 10 + static_cast<std::uint64_t>(d - L'0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    const std::uint64_t defaultPort = (scheme == L"http") ? 80 : 443;
    return (value == defaultPort) ? std::wstring() : std::to_wstring(value);
}

}  // namespace

// The URL Standard's basic URL parser, its states limited to what http and https need, one
// member function per state. Other schemes stop at their ":" and keep the rest as their path.
// A state reads the character at position p (kOutsideInput past the end); it may move p back so
// that the next state reads that character again, or forward past a character it has read.
class WhatwgUrl::Parser {
public:
    // base: an http(s) URL to resolve against, or null. The components go to out.
    Parser(const std::wstring& text, const WhatwgUrl* baseUrl, Components& out)
        : input(text), base(baseUrl), parts(out) {}

    // False when the input is no URL (or a relative reference with no base).
    bool run();
    // Where the host's text stands in the input, [hostStart, hostEnd), when it was read from
    // there; both -1 when it was not.
    std::ptrdiff_t hostStart() const { return hostTextStart; }
    std::ptrdiff_t hostEnd() const { return hostTextEnd; }

private:
    enum class State {
        kSchemeStart,
        kScheme,
        kNoScheme,
        kSpecialRelativeOrAuthority,
        kRelative,
        kRelativeSlash,
        kSpecialAuthoritySlashes,
        kSpecialAuthorityIgnoreSlashes,
        kAuthority,
        kHost,
        kPort,
        kPathStart,
        kPath,
        kQuery,
        kFragment,
    };
    enum class Step { kNext, kDone, kFail };

    Step step(wchar_t c);
    Step schemeStartState(wchar_t c);
    Step schemeState(wchar_t c);
    Step noSchemeState();
    Step specialRelativeOrAuthorityState(wchar_t c);
    Step relativeState(wchar_t c);
    Step relativeSlashState(wchar_t c);
    Step specialAuthoritySlashesState(wchar_t c);
    Step specialAuthorityIgnoreSlashesState(wchar_t c);
    Step authorityState(wchar_t c);
    Step hostState(wchar_t c);
    Step portState(wchar_t c);
    Step pathStartState(wchar_t c);
    Step pathState(wchar_t c);
    Step queryState(wchar_t c);
    Step fragmentState(wchar_t c);

    wchar_t next() const;
    bool isSegmentEnd(wchar_t c) const { return atEnd || IsSlash(c) || c == L'?' || c == L'#'; }
    void appendUserinfo();
    Step endHost(wchar_t c);
    void endSegment(bool slash);
    bool beginQueryOrFragment(wchar_t c);
    void beginFragment();
    void copyAuthorityFromBase();
    void shortenPath();
    void finish();

    const std::wstring& input;
    const WhatwgUrl* base;
    Components& parts;
    std::ptrdiff_t hostTextStart = -1;
    std::ptrdiff_t hostTextEnd = -1;
    State state = State::kSchemeStart;
    std::ptrdiff_t p = 0;
    bool atEnd = false;
    std::wstring buffer;
    bool atSignSeen = false;
    bool insideBrackets = false;
    bool passwordTokenSeen = false;
    std::vector<std::wstring> segments;
};

bool WhatwgUrl::Parser::run() {
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    for (p = 0;; ++p) {
        atEnd = p >= size;
        const Step result = step(atEnd ? kOutsideInput : input[static_cast<std::size_t>(p)]);
        if (result == Step::kFail) {
            return false;
        }
        if (result == Step::kDone) {
            return true;
        }
        if (p >= size) {
            break;
        }
    }
    finish();
    return true;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::step(wchar_t c) {
    switch (state) {
        case State::kSchemeStart:
            return schemeStartState(c);
        case State::kScheme:
            return schemeState(c);
        case State::kNoScheme:
            return noSchemeState();
        case State::kSpecialRelativeOrAuthority:
            return specialRelativeOrAuthorityState(c);
        case State::kRelative:
            return relativeState(c);
        case State::kRelativeSlash:
            return relativeSlashState(c);
        case State::kSpecialAuthoritySlashes:
            return specialAuthoritySlashesState(c);
        case State::kSpecialAuthorityIgnoreSlashes:
            return specialAuthorityIgnoreSlashesState(c);
        case State::kAuthority:
            return authorityState(c);
        case State::kHost:
            return hostState(c);
        case State::kPort:
            return portState(c);
        case State::kPathStart:
            return pathStartState(c);
        case State::kPath:
            return pathState(c);
        case State::kQuery:
            return queryState(c);
        case State::kFragment:
            return fragmentState(c);
    }
    return Step::kFail;
}

wchar_t WhatwgUrl::Parser::next() const {
    const auto i = static_cast<std::size_t>(p + 1);
    return i < input.size() ? input[i] : kOutsideInput;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::schemeStartState(wchar_t c) {
    if (IsAlpha(c)) {
        buffer.push_back(ToLower(c));
        state = State::kScheme;
    } else {
        state = State::kNoScheme;
        --p;
    }
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::schemeState(wchar_t c) {
    if (IsAlpha(c) || IsDigit(c) || c == L'+' || c == L'-' || c == L'.') {
        buffer.push_back(ToLower(c));
        return Step::kNext;
    }
    if (c != L':') {
        // No scheme after all: read the input again from its start as a relative reference.
        buffer.clear();
        state = State::kNoScheme;
        p = -1;
        return Step::kNext;
    }
    if (buffer != L"http" && buffer != L"https") {
        // Other schemes are kept simple: everything after the scheme is the path.
        parts.scheme = buffer;
        parts.path = input.substr(static_cast<std::size_t>(p + 1));
        return Step::kDone;
    }
    parts.scheme = buffer;
    buffer.clear();
    state = (base != nullptr && base->components.scheme == parts.scheme)
                ? State::kSpecialRelativeOrAuthority
                : State::kSpecialAuthoritySlashes;
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::noSchemeState() {
    if (base == nullptr) {
        return Step::kFail;  // a relative reference with no base to resolve it against
    }
    state = State::kRelative;
    --p;
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::specialRelativeOrAuthorityState(wchar_t c) {
    if (c == L'/' && next() == L'/') {
        state = State::kSpecialAuthorityIgnoreSlashes;
        ++p;
    } else {
        state = State::kRelative;
        --p;
    }
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::relativeState(wchar_t c) {
    parts.scheme = base->components.scheme;
    hostTextStart = hostTextEnd = -1;
    if (IsSlash(c)) {
        state = State::kRelativeSlash;
        return Step::kNext;
    }
    copyAuthorityFromBase();
    segments = PathSegments(base->components.path);
    parts.queryPresent = base->components.queryPresent;
    parts.query = base->components.query;
    if (!beginQueryOrFragment(c) && !atEnd) {
        parts.queryPresent = false;
        parts.query.clear();
        shortenPath();
        state = State::kPath;
        --p;
    }
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::relativeSlashState(wchar_t c) {
    if (IsSlash(c)) {
        state = State::kSpecialAuthorityIgnoreSlashes;
    } else {
        copyAuthorityFromBase();
        state = State::kPath;
        --p;
    }
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::specialAuthoritySlashesState(wchar_t c) {
    state = State::kSpecialAuthorityIgnoreSlashes;
    if (c == L'/' && next() == L'/') {
        ++p;
    } else {
        --p;
    }
    return Step::kNext;
}

// Any run of "/" and "\" may come before the authority.
WhatwgUrl::Parser::Step WhatwgUrl::Parser::specialAuthorityIgnoreSlashesState(wchar_t c) {
    if (!IsSlash(c)) {
        state = State::kAuthority;
        --p;
    }
    return Step::kNext;
}

// Collects the authority up to its end; at each "@" what came before it is userinfo. At the end
// the host is read again from its first character.
WhatwgUrl::Parser::Step WhatwgUrl::Parser::authorityState(wchar_t c) {
    if (c == L'@') {
        appendUserinfo();
        return Step::kNext;
    }
    if (!isSegmentEnd(c)) {
        buffer.push_back(c);
        return Step::kNext;
    }
    if (atSignSeen && buffer.empty()) {
        return Step::kFail;  // credentials without a host
    }
    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
    buffer.clear();
    hostTextStart = p + 1;
    state = State::kHost;
    return Step::kNext;
}

// Userinfo ends at the last "@"; an earlier one is part of it. The first ":" separates the
// password.
void WhatwgUrl::Parser::appendUserinfo() {
    if (atSignSeen) {
        buffer.insert(0, L"%40");
    }
    atSignSeen = true;
    for (wchar_t b : buffer) {
        if (b == L':' && !passwordTokenSeen) {
            passwordTokenSeen = true;
            continue;
        }
        AppendEncoded(passwordTokenSeen ? parts.password : parts.username, b, EncodeSet::kUserinfo);
    }
    buffer.clear();
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::hostState(wchar_t c) {
    if ((c == L':' && !insideBrackets) || isSegmentEnd(c)) {
        return endHost(c);
    }
    if (c == L'[') {
        insideBrackets = true;
    } else if (c == L']') {
        insideBrackets = false;
    }
    buffer.push_back(c);
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::endHost(wchar_t c) {
    if (buffer.empty()) {
        return Step::kFail;
    }
    auto hostText = ParseHost(buffer);
    if (!hostText) {
        return Step::kFail;
    }
    parts.host = std::move(*hostText);
    hostTextEnd = p;
    buffer.clear();
    if (c == L':') {
        state = State::kPort;
    } else {
        state = State::kPathStart;
        --p;
    }
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::portState(wchar_t c) {
    if (IsDigit(c)) {
        buffer.push_back(c);
        return Step::kNext;
    }
    if (!isSegmentEnd(c)) {
        return Step::kFail;
    }
    if (!buffer.empty()) {
        auto port = SerializePort(buffer, parts.scheme);
        if (!port) {
            return Step::kFail;
        }
        parts.port = std::move(*port);
        buffer.clear();
    }
    state = State::kPathStart;
    --p;
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::pathStartState(wchar_t c) {
    state = State::kPath;
    if (!IsSlash(c)) {
        --p;
    }
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::pathState(wchar_t c) {
    if (!isSegmentEnd(c)) {
        AppendEncoded(buffer, c, EncodeSet::kPath);
        return Step::kNext;
    }
    endSegment(IsSlash(c));
    beginQueryOrFragment(c);
    return Step::kNext;
}

// Segments are separated by "/" or "\"; "." and ".." are resolved.
void WhatwgUrl::Parser::endSegment(bool slash) {
    if (IsDoubleDot(buffer)) {
        shortenPath();
        if (!slash) {
            segments.emplace_back();
        }
    } else if (IsSingleDot(buffer)) {
        if (!slash) {
            segments.emplace_back();
        }
    } else {
        segments.push_back(buffer);
    }
    buffer.clear();
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::queryState(wchar_t c) {
    if (c == L'#') {
        beginFragment();
    } else if (!atEnd) {
        AppendEncoded(parts.query, c, EncodeSet::kSpecialQuery);
    }
    return Step::kNext;
}

WhatwgUrl::Parser::Step WhatwgUrl::Parser::fragmentState(wchar_t c) {
    if (!atEnd) {
        AppendEncoded(parts.fragment, c, EncodeSet::kFragment);
    }
    return Step::kNext;
}

// A "?" starts the query and a "#" the fragment; false for any other character.
bool WhatwgUrl::Parser::beginQueryOrFragment(wchar_t c) {
    if (c == L'?') {
        parts.queryPresent = true;
        parts.query.clear();
        state = State::kQuery;
        return true;
    }
    if (c == L'#') {
        beginFragment();
        return true;
    }
    return false;
}

void WhatwgUrl::Parser::beginFragment() {
    parts.fragmentPresent = true;
    parts.fragment.clear();
    state = State::kFragment;
}

void WhatwgUrl::Parser::copyAuthorityFromBase() {
    parts.username = base->components.username;
    parts.password = base->components.password;
    parts.host = base->components.host;
    parts.port = base->components.port;
}

void WhatwgUrl::Parser::shortenPath() {
    if (!segments.empty()) {
        segments.pop_back();
    }
}

// An http(s) URL read to its end: the segments joined to its path.
void WhatwgUrl::Parser::finish() {
    parts.path.clear();
    for (const std::wstring& segment : segments) {
        parts.path += L"/" + segment;
    }
}

WhatwgUrl::WhatwgUrl(const std::wstring& url) {
    parse(url, nullptr);
}

WhatwgUrl::WhatwgUrl(const std::wstring& url, const WhatwgUrl& base) {
    parse(url, base.isWeb() ? &base : nullptr);
}

void WhatwgUrl::parse(const std::wstring& url, const WhatwgUrl* base) {
    std::vector<std::size_t> origin;
    const std::wstring input = Preprocess(url, origin);
    Components parsed;
    Parser parser(input, base, parsed);
    if (!parser.run()) {
        return;
    }
    kind = parsed.scheme == L"http"    ? Kind::kHttp
           : parsed.scheme == L"https" ? Kind::kHttps
                                       : Kind::kOther;
    components = std::move(parsed);
    if (parser.hostStart() >= 0 && parser.hostEnd() > parser.hostStart()) {
        hostBegin = origin[static_cast<std::size_t>(parser.hostStart())];
        hostStop = origin[static_cast<std::size_t>(parser.hostEnd() - 1)] + 1;
    }
    valid = true;
}

std::string WhatwgUrl::replaceHostWithAscii(const std::string& url) {
    const std::wstring wide = NarrowToWide(url);
    const WhatwgUrl parsed(wide);
    if (!parsed.isValid() || !parsed.isWeb() || parsed.hostBegin == std::wstring::npos) {
        return std::string();
    }
    // The host's place in the wide text gives its place in the bytes by the ASCII characters
    // around it: every ASCII byte stands for itself, and every other code point (U+FFFD for an
    // ill-formed sequence too) is written with bytes of 0x80 and above only. The host follows an
    // ASCII character (a slash, ":" or "@") and ends before one or at the end of the text.
    bool plainAscii = true;
    for (std::size_t i = parsed.hostBegin; i < parsed.hostStop; ++i) {
        plainAscii = plainAscii && wide[i] < 0x80 && wide[i] != L'%';
    }
    if (plainAscii) {
        return url;
    }
    const auto asciiBefore = [&wide](std::size_t end) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < end; ++i) {
            count += wide[i] < 0x80 ? 1U : 0U;
        }
        return count;
    };
    if (parsed.hostBegin == 0 || wide[parsed.hostBegin - 1] >= 0x80 ||
        (parsed.hostStop < wide.size() && wide[parsed.hostStop] >= 0x80)) {
        return std::string();
    }
    const std::size_t byteBegin = NthAsciiByte(url, asciiBefore(parsed.hostBegin) - 1) + 1;
    const std::size_t byteEnd = parsed.hostStop == wide.size()
                                    ? url.size()
                                    : NthAsciiByte(url, asciiBefore(parsed.hostStop));
    if (byteBegin > byteEnd || byteEnd > url.size()) {
        return std::string();
    }
    return url.substr(0, byteBegin) + WideToNarrow(parsed.components.host) + url.substr(byteEnd);
}

WhatwgUrl::~WhatwgUrl() = default;

std::wstring WhatwgUrl::getHref() const {
    const Components& c = components;
    std::wstring href = c.scheme + L":";
    if (isWeb()) {
        href += L"//";
        if (!c.username.empty() || !c.password.empty()) {
            href += c.username;
            if (!c.password.empty()) {
                href += L":" + c.password;
            }
            href += L"@";
        }
        href += c.host;
        if (!c.port.empty()) {
            href += L":" + c.port;
        }
    }
    href += c.path;
    if (c.queryPresent) {
        href += L"?" + c.query;
    }
    if (c.fragmentPresent) {
        href += L"#" + c.fragment;
    }
    return href;
}
