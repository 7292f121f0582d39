#pragma once

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

#include "Common/Base/LogRateLimiter.h"

// Helpers of the embedded server that need no state.
class HttpUtility {
public:
    // Turns the query of a request-target (the text after "?", without it) into a tree that maps
    // each name, "." separating nested children, to its URI-decoded value. A later pair of the
    // same name replaces the value. Malformed pairs and values that do not decode are skipped;
    // each kind is logged once per query at most (its first piece, and how many more the query
    // held), and no more than once a second: the query comes from any web page or local process,
    // and one 8 KiB target holds thousands of pieces. Never returns null.
    static std::shared_ptr<boost::property_tree::ptree> ParseUrlParams(const std::string& query);

    // The same, with the limiters of the two kinds of line given: badPieces for pieces that are
    // not one name=value pair, undecodable for values that do not decode.
    static std::shared_ptr<boost::property_tree::ptree> ParseUrlParams(const std::string& query,
                                                                       LogRateLimiter& badPieces,
                                                                       LogRateLimiter& undecodable);
};
