#pragma once

#include <string>

#include "platform/ResultCode.h"

class FileUtility {
public:
    FileUtility();
    ~FileUtility();

    // Reads the whole file as bytes. RuntimeResult::kFileOpen when it cannot be opened,
    // kFileRead when reading fails; contents is cleared on failure.
    ResultCode readString(const std::string& path, std::string& contents) const;
};
