#pragma once

// The source tree that the documents tests read: its root, and a file of it whole.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace source_tree {

// PROJECT_SOURCE_DIR, which ctest sets; the working folder without it.
inline std::filesystem::path Root() {
    const char* source = std::getenv("PROJECT_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".");
}

inline std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace source_tree
