#include "Common/Network/HttpUtility.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstddef>
#include <vector>

#include "platform/AppLog.h"
#include "platform/URIUtility.h"

namespace {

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

}  // namespace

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
        PutAtPath(*tree, parts[0], decoded);
    }
    return tree;
}
