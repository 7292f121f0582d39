#include "platform/FileUtility.h"

#include <utility>

#include "Common/Base/WholeFile.h"

FileUtility::FileUtility(std::string filePath) : path(std::move(filePath)) {}

FileUtility::~FileUtility() = default;

std::string FileUtility::readString(ResultCode& result) const {
    std::string data;
    switch (ReadWholeFile(path, data)) {
        case WholeFileResult::kRead:
            result = RuntimeResult::kSuccess;
            break;
        case WholeFileResult::kCannotOpen:
            result = RuntimeResult::kFileOpen;
            break;
        case WholeFileResult::kCannotRead:
            result = RuntimeResult::kFileRead;
            break;
    }
    return data;
}
