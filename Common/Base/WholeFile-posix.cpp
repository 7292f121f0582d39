/*
 * POSIX calls behind ReadWholeFile: open, read and close on a file descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Common/Base/WholeFile.h"

namespace whole_file_os {

int OpenForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

long ReadChunk(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        // A read interrupted by a signal before any data came is repeated.
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

void Close(int fd) {
    ::close(fd);
}

}  // namespace whole_file_os
