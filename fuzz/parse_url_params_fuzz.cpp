// Parses every input as a query and checks the tree and the log lines against a plain
// re-reading of the query: pieces at "&", name and value at the one "=", later names winning;
// one line for the malformed pieces (the first and how many more) and one for the values that
// do not decode (the first code and how many more), each through a limiter of its own.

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
    static MessageLog log;
    static long result = 0;
    static CAppLog appLog(result, "fuzz_parse_url_params", &log);
    g_log = &log;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string query(reinterpret_cast<const char*>(data), size);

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

    // Fresh limiters: every query gets its lines, at most one of each kind.
    LogRateLimiter badLimiter;
    LogRateLimiter undecodableLimiter;
    g_log->messages.clear();
    const auto tree = HttpUtility::ParseUrlParams(query, badLimiter, undecodableLimiter);
    Require(tree != nullptr, "the tree is never null");

    const auto& messages = g_log->messages;
    Require(messages.size() == (bad.empty() ? 0U : 1U) + (undecodable.empty() ? 0U : 1U),
            "one line for the malformed pieces and one for the undecodable values, when any");
    std::size_t line = 0;
    if (!bad.empty()) {
        // The line shows the piece's first 64 bytes, and "..." when it was longer.
        std::string text =
            "bad url param: " + bad.front().substr(0, 64) + (bad.front().size() > 64 ? "..." : "");
        if (bad.size() > 1) {
            text += " (" + std::to_string(bad.size() - 1) + " more in this request)";
        }
        if (IsPrintable(bad.front())) {
            Require(messages[line] == text,
                    "the line names the first malformed piece and the rest");
        } else {
            Require(messages[line].rfind("bad url param: ", 0) == 0, "unprintable pieces are bad");
        }
        ++line;
    }
    if (!undecodable.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "CURIUtility::URIDecode failed: 0x%08X",
                      static_cast<unsigned>(undecodable.front()));
        std::string expectedLine = text;
        if (undecodable.size() > 1) {
            expectedLine += ": " + std::to_string(undecodable.size() - 1) + " more in this request";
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
