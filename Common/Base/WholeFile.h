#pragma once

#include <cstddef>
#include <string>

// Reading one file whole, as bytes: also a file whose size is not known before it is read (the
// tables under /proc report 0).

enum class WholeFileResult {
    kRead,
    kCannotOpen,
    kCannotRead,  // opened, but reading failed (on Linux a folder opens but cannot be read)
};

// The whole file at path into text, which is left empty unless the result is kRead. The path is
// narrow text (StringConv.h); the file is not inherited by programs this process starts.
WholeFileResult ReadWholeFile(const std::string& path, std::string& text);

// The system's side of ReadWholeFile (WholeFile-posix.cpp, WholeFile-win32.cpp): a file opened
// for reading as bytes, not inherited by programs this process starts (-1 when it cannot be
// opened); up to size bytes of it (0 at its end, -1 on failure); and its closing.
namespace whole_file_os {

int OpenForReading(const std::string& path);
long ReadChunk(int fd, char* buffer, std::size_t size);
void Close(int fd);

}  // namespace whole_file_os
