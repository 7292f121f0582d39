/*
 * Collects a file into a string through the platform_os calls, closing the descriptor on both the
 * read-error and the success path.
 */
#include "platform/FileUtility.h"

#include <utility>

#include "platform/PlatformOs.h"

FileUtility::FileUtility(std::string filePath) : path(std::move(filePath)) {}

FileUtility::~FileUtility() = default;

std::string FileUtility::readString(ResultCode& result) const {
    const int fd = platform_os::OpenFileForReading(path);
    if (fd < 0) {
        result = RuntimeResult::kFileOpen;
        return {};
    }
    std::string data;
    char chunk[16384];
    for (;;) {
        const long n = platform_os::ReadFileChunk(fd, chunk, sizeof chunk);
        if (n < 0) {  // on Linux a folder opens but cannot be read (EISDIR)
            platform_os::CloseFile(fd);
            result = RuntimeResult::kFileRead;
            return {};
        }
        // Zero means end of file, a short chunk does not: 20000 bytes may arrive as 16384, then
        // 3616, then 0.
        if (n == 0) {
            break;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    platform_os::CloseFile(fd);
    result = RuntimeResult::kSuccess;
    return data;
}
