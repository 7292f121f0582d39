#pragma once

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

// Helpers of the embedded server that need no state.
class HttpUtility {
public:
    // Turns the query of a request-target (the text after "?", without it) into a tree that maps
    // each name, "." separating nested children, to its URI-decoded value. A later pair of the
    // same name replaces the value. Malformed pairs and values that do not decode are logged and
    // skipped. Never returns null.
    static std::shared_ptr<boost::property_tree::ptree> ParseUrlParams(const std::string& query);
};
