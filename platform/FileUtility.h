#pragma once

#include <string>

#include "platform/ResultCode.h"

// Reads one file whole, as bytes.
class FileUtility {
public:
    explicit FileUtility(std::string path);
    ~FileUtility();

    // The whole file. result is 0, RuntimeResult::kFileOpen when the file cannot be opened, or
    // kFileRead when reading fails; the text is empty on failure.
    std::string readString(ResultCode& result) const;

private:
    std::string path;
};
