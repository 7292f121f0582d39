// Parses every input after its first byte as a query and checks the tree and the log lines
// against a plain re-reading of the query: pieces at "&", name and value at the one "=", later
// names winning; one line for the malformed pieces (the first and how many more) and one for the
// values that do not decode (the first code and how many more), each through a limiter of its own.
//
// The first byte b sets the two limiters up as a stream of earlier queries would have left them:
// b % 3 the one of the malformed pieces, b / 3 % 3 the one of the undecodable values, each
//   0  no line of its kind before: the line is written;
//   1  a line of its kind was just written: this one is left out, and counted;
//   2  a line was written long ago and n = b / 9 + 1 were left out since: the line is written,
//      saying that n more like it were left out.
// The limiters are given time points of their own (an hour from now, an hour ago), so that the
// query's line, asked with the clock's now, falls inside or outside the limiter's second for
// certain.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common/Base/LogRateLimiter.h"
#include "Common/Network/HttpUtility.h"
#include "fuzz/FuzzCheck.h"
#include "platform/URIUtility.h"

namespace {

using Tree = boost::property_tree::ptree;

MessageLog* g_log = nullptr;

using namespace std::chrono_literals;

enum class Before { kNothing, kJustWritten, kLeftOut };

// Puts the limiter into the state `before`, with `leftOut` lines left out in the last case.
void SetUp(LogRateLimiter& limiter, Before before, unsigned leftOut) {
    std::uint64_t ignored = 0;
    const LogRateLimiter::Clock::time_point now = LogRateLimiter::Clock::now();
    if (before == Before::kJustWritten) {
        limiter.allow(ignored, now + 1h);  // now is inside that line's second
    } else if (before == Before::kLeftOut) {
        limiter.allow(ignored, now - 1h);
        for (unsigned i = 0; i < leftOut; ++i) {
            Require(!limiter.allow(ignored, now - 1h), "the limiter refuses inside its second");
        }
    }
}

// The lines the limiter left out since the last it let through, asked an hour from now, when
// every second it measures has passed.
std::uint64_t LeftOutSince(LogRateLimiter& limiter) {
    std::uint64_t leftOut = 0;
    Require(limiter.allow(leftOut, LogRateLimiter::Clock::now() + 2h),
            "the limiter lets a line through once its second has passed");
    return leftOut;
}

// What the limiter has left out after the query: its line when it was refused, the earlier ones
// when the query had no line of its kind (a line let through resets the count).
std::uint64_t LeftOutAfter(Before before, bool hadLine, unsigned leftOut) {
    if (before == Before::kJustWritten) {
        return hadLine ? 1U : 0U;
    }
    return before == Before::kLeftOut && !hadLine ? leftOut : 0U;
}

// The tail of a line through a limiter that had left `leftOut` out before it.
std::string LeftOutTail(Before before, unsigned leftOut) {
    return before == Before::kLeftOut ? " (" + std::to_string(leftOut) + " more like this left out)"
                                      : std::string();
}

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) {
            return parts;
        }
        begin = end + 1;
    }
}

// Log lines hold the piece escaped; only printable pieces are compared as text.
bool IsPrintable(const std::string& text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E || c == '\\') {
            return false;
        }
    }
    return true;
}

// Number of nodes below the root, counted without recursion (names may nest thousands deep).
std::size_t CountNodes(const Tree& root) {
    std::size_t count = 0;
    std::vector<const Tree*> pending{&root};
    while (!pending.empty()) {
        const Tree* node = pending.back();
        pending.pop_back();
        for (const auto& child : *node) {
            ++count;
            pending.push_back(&child.second);
        }
    }
    return count;
}

// The node at name's path, its keys split at "." (the tree's own lookup skips a last empty key).
const Tree* Find(const Tree& root, const std::string& name) {
    if (name.empty()) {
        return &root;
    }
    const Tree* node = &root;
    for (const std::string& key : SplitAt(name, '.')) {
        const auto found = node->find(key);
        if (found == node->not_found()) {
            return nullptr;
        }
        node = &found->second;
    }
    return node;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log = &InstallFuzzLog<MessageLog>("fuzz_parse_url_params");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return -1;
    }
    const auto badBefore = static_cast<Before>(data[0] % 3);
    const auto undecodableBefore = static_cast<Before>(data[0] / 3 % 3);
    const unsigned leftOut = data[0] / 9U + 1U;
    const std::string query(reinterpret_cast<const char*>(data + 1), size - 1);

    std::map<std::string, std::string> expected;  // name -> value, later pairs winning
    std::vector<std::string> bad;                 // the pieces that are no name=value pair
    std::vector<ResultCode> undecodable;          // the decoder's codes for values it refused
    for (const std::string& piece : SplitAt(query, '&')) {
        const std::vector<std::string> parts = SplitAt(piece, '=');
        if (parts.size() != 2) {
            bad.push_back(piece);
            continue;
        }
        std::string decoded;
        const ResultCode result = CURIUtility::URIDecode(parts[1], decoded);
        if (result != RuntimeResult::kSuccess) {
            undecodable.push_back(result);
            continue;
        }
        expected[parts[0]] = decoded;
    }

    LogRateLimiter badLimiter;
    LogRateLimiter undecodableLimiter;
    SetUp(badLimiter, badBefore, leftOut);
    SetUp(undecodableLimiter, undecodableBefore, leftOut);
    g_log->messages.clear();
    const auto tree = HttpUtility::ParseUrlParams(query, badLimiter, undecodableLimiter);
    Require(tree != nullptr, "the tree is never null");

    // A line is left out exactly when its limiter had just let one through; then it is counted.
    const bool badShown = !bad.empty() && badBefore != Before::kJustWritten;
    const bool undecodableShown = !undecodable.empty() && undecodableBefore != Before::kJustWritten;
    Require(LeftOutSince(badLimiter) == LeftOutAfter(badBefore, !bad.empty(), leftOut),
            "the lines of malformed pieces left out are counted");
    Require(LeftOutSince(undecodableLimiter) ==
                LeftOutAfter(undecodableBefore, !undecodable.empty(), leftOut),
            "the lines of undecodable values left out are counted");
    const auto& messages = g_log->messages;
    Require(messages.size() == (badShown ? 1U : 0U) + (undecodableShown ? 1U : 0U),
            "one line for the malformed pieces and one for the undecodable values, when any and "
            "when their limiters let them through");
    std::size_t line = 0;
    if (badShown) {
        // The line shows the piece's first 64 bytes, and "..." when it was longer.
        std::string text =
            "bad url param: " + bad.front().substr(0, 64) + (bad.front().size() > 64 ? "..." : "");
        if (bad.size() > 1) {
            text += " (" + std::to_string(bad.size() - 1) + " more in this request)";
        }
        text += LeftOutTail(badBefore, leftOut);
        if (IsPrintable(bad.front())) {
            Require(messages[line] == text,
                    "the line names the first malformed piece and the rest");
        } else {
            const std::string tail = LeftOutTail(badBefore, leftOut);
            Require(messages[line].rfind("bad url param: ", 0) == 0 &&
                        messages[line].size() >= tail.size() &&
                        messages[line].compare(messages[line].size() - tail.size(), tail.size(),
                                               tail) == 0,
                    "an unprintable piece's line says what was left out before it");
        }
        ++line;
    }
    if (undecodableShown) {
        char text[64];
        std::snprintf(text, sizeof text, "CURIUtility::URIDecode failed: 0x%08X",
                      static_cast<unsigned>(undecodable.front()));
        std::string expectedLine = text;
        const std::string more = std::to_string(undecodable.size() - 1) + " more in this request";
        const std::string before = std::to_string(leftOut) + " more like this left out";
        const bool earlier = undecodableBefore == Before::kLeftOut;
        if (undecodable.size() > 1 && earlier) {
            expectedLine += ": " + more + " (" + before + ")";
        } else if (undecodable.size() > 1) {
            expectedLine += ": " + more;
        } else if (earlier) {
            expectedLine += ": " + before;
        }
        Require(messages[line] == expectedLine,
                "the line names the decoder's first code and how many more");
    }

    // Every accepted name holds its last value at its "." path, and the tree holds no node that
    // is not on the path of an accepted name.
    std::set<std::string> prefixes;
    for (const auto& [name, value] : expected) {
        const Tree* node = Find(*tree, name);
        Require(node != nullptr && node->data() == value, "each name holds its last decoded value");
        if (name.empty()) {
            continue;
        }
        for (std::size_t dot = name.find('.'); dot != std::string::npos;
             dot = name.find('.', dot + 1)) {
            prefixes.insert(name.substr(0, dot));
        }
        prefixes.insert(name);
    }
    Require(expected.count("") != 0 || tree->data().empty(), "the root holds only the empty name");
    Require(CountNodes(*tree) == prefixes.size(), "no node beyond the accepted names' paths");
    return 0;
}
