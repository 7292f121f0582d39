#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/FileUtility.h"
#include "platform/StringConv.h"

FileUtility::FileUtility(std::string filePath) : path(std::move(filePath)) {}

FileUtility::~FileUtility() = default;

// Binary mode, or the C runtime would turn "\r\n" into "\n" and stop at a Ctrl-Z byte; not
// inherited by programs this process starts. The path is narrow text in the ANSI code page.
std::string FileUtility::readString(ResultCode& result) const {
    const int fd = ::_wopen(NarrowToWide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        result = RuntimeResult::kFileOpen;
        return {};
    }
    std::string data;
    char chunk[16384];
    for (;;) {
        const int n = ::_read(fd, chunk, sizeof chunk);
        if (n < 0) {
            ::_close(fd);
            result = RuntimeResult::kFileRead;
            return {};
        }
        if (n == 0) {
            break;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
    ::_close(fd);
    result = RuntimeResult::kSuccess;
    return data;
}
