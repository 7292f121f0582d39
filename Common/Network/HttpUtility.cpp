#include "Common/Network/HttpUtility.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Base/AsciiText.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/LogNames.h"
#include "platform/URIUtility.h"

namespace {

// How much of a malformed query piece its log line shows.
constexpr std::size_t kPieceShown = 64;

using Tree = boost::property_tree::ptree;

// Stores value at the path that name makes, "." separating the keys. The property tree's put
// cannot take a path whose last key is empty (a name that ends in "."): for a new path it fails
// an assertion, and for an existing parent it sets the parent instead. Such names are walked key
// by key here, so "a." always stands for the child "" of the child "a", as "a..b" already does
// in the middle of a path.
void PutAtPath(Tree& tree, const std::string& name, const std::string& value) {
    if (name.empty() || name.back() != '.') {
        tree.put(name, value);
        return;
    }
    Tree* node = &tree;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = name.find('.', begin);
        const std::string key = name.substr(begin, dot - begin);
        const auto found = node->find(key);
        node = found == node->not_found() ? &node->push_back(Tree::value_type(key, Tree()))->second
                                          : &found->second;
        if (dot == std::string::npos) {
            break;
        }
        begin = dot + 1;
    }
    node->data() = value;
}

// One line for all the pieces of a query that are not a name=value pair: the first (its first
// kPieceShown bytes: a page chooses the piece, up to the whole request line), then how many more
// there were. A step of ParseUrlParams, under whose name it logs.
void LogBadPieces(LogRateLimiter& limiter, const std::string& first, std::uint64_t count) {
    const std::string shown = platform_ascii::PrintablePrefix(first, kPieceShown);
    if (count == 1) {
        LOG_ERROR_LIMITED(limiter, HttpServerLogName::kParseUrlParams, "bad url param: %s",
                          shown.c_str());
    } else {
        LOG_ERROR_LIMITED(limiter, HttpServerLogName::kParseUrlParams,
                          "bad url param: %s (%u more in this request)", shown.c_str(),
                          LogCount(count - 1));
    }
}

// One line for all the values of a query that do not decode: the first one's code, then how many
// more there were. A step of ParseUrlParams, under whose name it logs.
void LogUndecodable(LogRateLimiter& limiter, ResultCode first, std::uint64_t count) {
    if (count == 1) {
        LOG_RETURN_CODE_LIMITED(limiter, HttpServerLogName::kParseUrlParams,
                                "CURIUtility::URIDecode", first);
    } else {
        LOG_RETURN_CODE_MSG_LIMITED(limiter, HttpServerLogName::kParseUrlParams,
                                    "CURIUtility::URIDecode", first, "%u more in this request",
                                    LogCount(count - 1));
    }
}

}  // namespace

std::shared_ptr<boost::property_tree::ptree> HttpUtility::ParseUrlParams(const std::string& query) {
    static LogRateLimiter badPieces;
    static LogRateLimiter undecodable;
    return ParseUrlParams(query, badPieces, undecodable);
}

std::shared_ptr<boost::property_tree::ptree> HttpUtility::ParseUrlParams(
    const std::string& query, LogRateLimiter& badPieces, LogRateLimiter& undecodable) {
    auto tree = std::make_shared<boost::property_tree::ptree>();
    // Separators are not compressed: "a&&b", a leading or trailing "&" and the empty query each
    // give an empty piece, which is reported like any other malformed pair.
    std::vector<std::string> pieces;
    boost::split(pieces, query, boost::is_any_of("&"));
    std::uint64_t badCount = 0;
    const std::string* firstBad = nullptr;
    std::uint64_t undecodableCount = 0;
    ResultCode firstUndecodable = 0;
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        boost::split(parts, piece, boost::is_any_of("="));
        if (parts.size() != 2) {
            if (badCount++ == 0) {
                firstBad = &piece;
            }
            continue;
        }
        std::string decoded;
        const ResultCode result = CURIUtility::URIDecode(parts[1], decoded);
        if (result != 0) {
            if (undecodableCount++ == 0) {
                firstUndecodable = result;
            }
            continue;
        }
        // The name stays undecoded and is a path: "x.y" makes child y of child x, and the empty
        // name sets the value of the root.
        PutAtPath(*tree, parts[0], decoded);
    }
    if (badCount != 0) {
        LogBadPieces(badPieces, *firstBad, badCount);
    }
    if (undecodableCount != 0) {
        LogUndecodable(undecodable, firstUndecodable, undecodableCount);
    }
    return tree;
}
