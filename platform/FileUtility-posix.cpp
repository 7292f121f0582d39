#include "platform/FileUtility.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

FileUtility::FileUtility(std::string filePath) : path(std::move(filePath)) {}

FileUtility::~FileUtility() = default;

std::string FileUtility::readString(ResultCode& result) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result = RuntimeResult::kFileOpen;
        return {};
    }
    std::string data;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {  // a folder opens but cannot be read (EISDIR)
            ::close(fd);
            result = RuntimeResult::kFileRead;
            return {};
        }
        if (n == 0) {
            break;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    result = RuntimeResult::kSuccess;
    return data;
}
