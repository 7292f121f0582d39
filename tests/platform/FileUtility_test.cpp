/*
 * Checks that a file comes back byte for byte, with a result code that tells failure from an empty
 * file, and that the storage path singleton is shared between callers.
 */
#include "platform/FileUtility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/StoragePath.h"

namespace {

std::string TempPath(const char* name) {
    return "/tmp/fileutility_" + std::to_string(::getpid()) + "_" + name;
}

TEST(FileUtility, ReadsWholeFileAsBytes) {
    const std::string path = TempPath("bytes");
    // The explicit length keeps the embedded NUL. The 19 bytes are the 18 spelled out plus the
    // literal's own terminator, so the file holds two zero bytes.
    std::string bytes("line1\r\nline2\0tail\xff", 19);
    bytes += std::string(100000, 'x');
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    ResultCode result = -1;
    EXPECT_EQ(FileUtility(path).readString(result), bytes);
    EXPECT_EQ(result, 0);
    std::remove(path.c_str());
}

TEST(FileUtility, ReportsWhatCannotBeRead) {
    ResultCode result = 0;
    EXPECT_EQ(FileUtility(TempPath("missing")).readString(result), "");
    EXPECT_EQ(result, RuntimeResult::kFileOpen);
    result = 0;
    // A directory may open for reading and fail later, so the exact code is left open.
    EXPECT_EQ(FileUtility("/tmp").readString(result), "");
    EXPECT_NE(result, 0);
    const std::string empty = TempPath("empty");
    { std::ofstream out(empty); }
    result = -1;
    EXPECT_EQ(FileUtility(empty).readString(result), "");
    EXPECT_EQ(result, 0);
    std::remove(empty.c_str());
}

TEST(StoragePath, SingletonIsSharedAndReleased) {
    CStoragePath* first = nullptr;
    CStoragePath* second = nullptr;
    ASSERT_EQ(CStoragePath::CreateSingletonInstance(first), 0);
    ASSERT_EQ(CStoragePath::CreateSingletonInstance(second), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_NE(first->GetPath().find("tsm_webhelper"), std::string::npos);
    // One release for each successful create; after both, creating must work again.
    second->releaseInstance();
    first->releaseInstance();
    CStoragePath* third = nullptr;
    ASSERT_EQ(CStoragePath::CreateSingletonInstance(third), 0);
    ASSERT_NE(third, nullptr);
    third->releaseInstance();
}

}  // namespace
