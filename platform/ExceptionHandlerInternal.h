#pragma once

// The operating-system side of CExceptionHandlerEx (ExceptionHandler-posix.cpp,
// ExceptionHandler-win32.cpp) and what the library's own tests reach of it. Not part of the
// interface the helper imports.

#include <string>

namespace platform_os {

// What the process-wide handler sets up besides the terminate handler, and takes back.
void InstallFaultHandlers();
void RemoveFaultHandlers();
// Where a code address lies: "<module file name>+0x<offset from the module's load address>", the
// same for every run of the same build whatever address-space randomisation did, and what a
// symboliser takes with the module's preferred base. Empty when no loaded module holds it.
std::string DescribeCodeAddress(const void* address);

}  // namespace platform_os
