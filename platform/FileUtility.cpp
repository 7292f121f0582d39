#include "platform/FileUtility.h"

#include <fstream>
#include <iterator>

FileUtility::FileUtility(std::string filePath) : path(std::move(filePath)) {}

FileUtility::~FileUtility() = default;

std::string FileUtility::readString(ResultCode& result) const {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        result = RuntimeResult::kFileOpen;
        return {};
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A folder opens on Linux but cannot be read: badbit is set, not just eofbit.
    if (in.bad()) {
        result = RuntimeResult::kFileRead;
        return {};
    }
    result = RuntimeResult::kSuccess;
    return data;
}
