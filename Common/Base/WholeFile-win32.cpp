#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "Common/Base/StringConv.h"
#include "Common/Base/WholeFile.h"

namespace whole_file_os {

// Binary mode, or the C runtime would turn "\r\n" into "\n" and stop at a Ctrl-Z byte; not
// inherited by programs this process starts. The path is narrow text in the ANSI code page.
int OpenForReading(const std::string& path) {
    return ::_wopen(NarrowToWide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

long ReadChunk(int fd, char* buffer, std::size_t size) {
    return ::_read(fd, buffer, static_cast<unsigned>(size));
}

void Close(int fd) {
    ::_close(fd);
}

}  // namespace whole_file_os
