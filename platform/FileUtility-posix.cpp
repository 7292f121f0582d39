/*
 * Thin POSIX calls behind whole-file reading; failures come back as negative values.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformOs.h"

namespace platform_os {

int OpenFileForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

long ReadFileChunk(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        // A signal can interrupt read before any byte arrives; only that failure is retried.
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

void CloseFile(int fd) {
    ::close(fd);
}

}  // namespace platform_os
