/*
 * Reads a file into a string chunk by chunk until a read gives 0 bytes, so its size is not needed
 * beforehand.
 */
#include "Common/Base/WholeFile.h"

WholeFileResult ReadWholeFile(const std::string& path, std::string& text) {
    text.clear();
    const int fd = whole_file_os::OpenForReading(path);
    if (fd < 0) {
        return WholeFileResult::kCannotOpen;
    }
    char chunk[16384];
    for (;;) {
        const long n = whole_file_os::ReadChunk(fd, chunk, sizeof chunk);
        if (n < 0) {
            whole_file_os::Close(fd);
            // Chunks appended before the failure are dropped, so no partial text remains.
            text.clear();
            return WholeFileResult::kCannotRead;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    whole_file_os::Close(fd);
    return WholeFileResult::kRead;
}
