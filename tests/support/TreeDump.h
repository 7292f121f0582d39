#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

// A property tree as text, for exact comparisons in tests: "data" for a leaf,
// "data"{key=...,key=...} with children, in order.
inline std::string DumpTree(const boost::property_tree::ptree& tree) {
    std::string out = "\"" + tree.data() + "\"";
    if (tree.empty()) {
        return out;
    }
    out += "{";
    bool first = true;
    for (const auto& [key, child] : tree) {
        out += (first ? "" : ",") + key + "=" + DumpTree(child);
        first = false;
    }
    return out + "}";
}
