#pragma once

// The operating-system parts of the shared platform code. Each group is implemented twice, in
// <file>-posix.cpp and <file>-win32.cpp beside the shared <file>.cpp; the build takes the pair
// member of the system it builds for. Not for use outside platform/.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform_os {

// AppLog: the ids a log line carries and the sink of its text.
long ProcessId();
long ThreadId();
// Writes the whole buffer to standard error, in as few calls as the system allows; a missing or
// broken sink is ignored.
void WriteToStandardError(const char* data, std::size_t size);
// Has the three functions run around every fork (before it, then in the parent and in the child);
// whether they were registered. Where processes are not forked, nothing to do.
bool HandleFork(void (*prepare)(), void (*parent)(), void (*child)());

// ExceptionHandler: what the process-wide handler sets up besides the terminate handler, and
// takes back.
void InstallFaultHandlers();
void RemoveFaultHandlers();
// Where a code address lies: "<module file name>+0x<offset from the module's load address>", the
// same for every run of the same build whatever address-space randomisation did, and what a
// symboliser takes with the module's preferred base. Empty when no loaded module holds it.
std::string DescribeCodeAddress(const void* address);

// FileUtility: a file opened for reading as bytes, not inherited by programs this process
// starts (-1 when it cannot be opened); up to size bytes of it (0 at its end, -1 on failure);
// and its closing.
int OpenFileForReading(const std::string& path);
long ReadFileChunk(int fd, char* buffer, std::size_t size);
void CloseFile(int fd);

}  // namespace platform_os
