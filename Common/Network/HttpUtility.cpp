#include "Common/Network/HttpUtility.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <vector>

#include "platform/AppLog.h"
#include "platform/URIUtility.h"

std::shared_ptr<boost::property_tree::ptree> HttpUtility::ParseUrlParams(const std::string& query) {
    auto tree = std::make_shared<boost::property_tree::ptree>();
    // Separators are not compressed: "a&&b", a leading or trailing "&" and the empty query each
    // give an empty piece, which is reported like any other malformed pair.
    std::vector<std::string> pieces;
    boost::split(pieces, query, boost::is_any_of("&"));
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        boost::split(parts, piece, boost::is_any_of("="));
        if (parts.size() != 2) {
            LOG_ERROR("HttpUtility::ParseUrlParams", "bad url param: %s", piece.c_str());
            continue;
        }
        std::string decoded;
        const ResultCode result = CURIUtility::URIDecode(parts[1], decoded);
        if (result != RuntimeResult::kSuccess) {
            LOG_RETURN_CODE("HttpUtility::ParseUrlParams", "CURIUtility::URIDecode", result);
            continue;
        }
        // The name stays undecoded and is a path: "x.y" makes child y of child x, and the empty
        // name sets the value of the root.
        tree->put(parts[0], decoded);
    }
    return tree;
}
