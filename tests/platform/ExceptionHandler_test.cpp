#include "platform/ExceptionHandler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/AppLog.h"
#include "platform/ExceptionHandlerInternal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <csignal>
#endif

namespace {

// Two functions of this program; only the linker knows how far apart they are.
[[gnu::noinline]] int FirstProbe(int x) {
    return x * 3 + 1;
}
[[gnu::noinline]] int SecondProbe(int x) {
    return x * 5 + 2;
}

const void* CodeAddress(int (*function)(int)) {
    return reinterpret_cast<const void*>(function);
}

struct Described {
    std::string module;
    std::uintptr_t offset = 0;
};

// Splits "<module>+0x<hex>"; a text of another form fails the test.
Described Split(const std::string& text) {
    Described result;
    const auto plus = text.rfind("+0x");
    if (plus == std::string::npos || plus == 0 || plus + 3 == text.size()) {
        ADD_FAILURE() << "not <module>+0x<offset>: \"" << text << "\"";
        return result;
    }
    result.module = text.substr(0, plus);
    std::size_t used = 0;
    result.offset = static_cast<std::uintptr_t>(std::stoull(text.substr(plus + 3), &used, 16));
    EXPECT_EQ(used, text.size() - plus - 3) << text;
    return result;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// This program's file name, found without the code under test.
std::string ProgramName() {
#ifdef _WIN32
    char path[MAX_PATH * 3] = {};
    wchar_t wide[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, wide, MAX_PATH);
    ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), path,
                          static_cast<int>(sizeof path) - 1, nullptr, nullptr);
    return BaseName(path);
#else
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? BaseName(std::string(path, static_cast<std::size_t>(length))) : "";
#endif
}

TEST(DescribeCodeAddress, NamesThisProgramAndTheOffsetFromWhereItIsLoaded) {
    const Described first = Split(platform_os::DescribeCodeAddress(CodeAddress(FirstProbe)));
    const Described second = Split(platform_os::DescribeCodeAddress(CodeAddress(SecondProbe)));
    EXPECT_EQ(first.module, ProgramName());
    EXPECT_EQ(second.module, ProgramName());
    // Offsets from one base: they differ exactly as the addresses do, and lie inside a program.
    EXPECT_EQ(second.offset - first.offset,
              reinterpret_cast<std::uintptr_t>(CodeAddress(SecondProbe)) -
                  reinterpret_cast<std::uintptr_t>(CodeAddress(FirstProbe)));
    for (const Described& d : {first, second}) {
        EXPECT_GT(d.offset, 0u);
        EXPECT_LT(d.offset, std::uintptr_t{256} << 20);
    }
    EXPECT_EQ(FirstProbe(1) + SecondProbe(1), 11);
}

TEST(DescribeCodeAddress, AnAddressInASystemLibraryNamesThatLibrary) {
#ifdef _WIN32
    const auto* base = reinterpret_cast<const char*>(::GetModuleHandleW(L"kernel32.dll"));
    ASSERT_NE(base, nullptr);
    const Described d = Split(platform_os::DescribeCodeAddress(base + 0x1010));
    std::string lower = d.module;
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    EXPECT_EQ(lower, "kernel32.dll");
    EXPECT_EQ(d.offset, 0x1010u);
#else
    void (*terminate)() noexcept = &std::terminate;
    const Described d =
        Split(platform_os::DescribeCodeAddress(reinterpret_cast<const void*>(terminate)));
    EXPECT_EQ(d.module.rfind("libstdc++.so", 0), 0u) << d.module;
    EXPECT_GT(d.offset, 0u);
#endif
}

TEST(DescribeCodeAddress, AnAddressOfNoModuleIsEmpty) {
    EXPECT_EQ(platform_os::DescribeCodeAddress(nullptr), "");
    // The lowest page is never mapped.
    EXPECT_EQ(platform_os::DescribeCodeAddress(reinterpret_cast<const void*>(std::uintptr_t{16})),
              "");
}

// The faults of the helper as its parent sees them: the handler's line on standard error, and
// the exit status that the system reports.
void RunWithHandler(void (*fault)()) {
    long result = 0;
    CAppLog log(result, "tsm_webhelper", nullptr);
    CExceptionHandlerEx handler;
    fault();
}

void TerminateWithException() {
    try {
        throw std::runtime_error("disk on fire");
    } catch (...) {
        std::terminate();
    }
}

using ExceptionHandlerDeathTest = ::testing::Test;

TEST_F(ExceptionHandlerDeathTest, AnUncaughtExceptionIsLoggedAndTheProcessAborts) {
#ifdef _WIN32
    // The C runtime's abort ends the process with status 3.
    EXPECT_EXIT(RunWithHandler(TerminateWithException), ::testing::ExitedWithCode(3),
                "E CExceptionHandlerEx \\(ExceptionHandler\\.cpp:\\d+\\): Uncaught exception "
                "\\(.*\\): disk on fire");
#else
    EXPECT_EXIT(RunWithHandler(TerminateWithException), ::testing::KilledBySignal(SIGABRT),
                "E CExceptionHandlerEx \\(ExceptionHandler\\.cpp:[0-9]+\\): Uncaught exception "
                "\\(.*\\): disk on fire");
#endif
}

#ifdef _WIN32
// A write to a page that may not be touched. (Not through a null pointer: Wine run as root maps
// the lowest page, and such a write then succeeds.)
void WriteToForbiddenPage() {
    int* volatile target =
        static_cast<int*>(::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    if (target != nullptr) {
        *target = 1;
    }
}

TEST_F(ExceptionHandlerDeathTest, AnAccessViolationIsLoggedWithModuleAndOffset) {
    // The process ends with the exception's code as its status.
    EXPECT_EXIT(RunWithHandler(WriteToForbiddenPage),
                ::testing::ExitedWithCode(static_cast<int>(0xC0000005u)),
                "E CExceptionHandlerEx \\(ExceptionHandler-win32\\.cpp:\\d+\\): Unhandled "
                "exception 0xC0000005 at \\w+\\.exe\\+0x\\w+ \\(address ");
}
#endif

}  // namespace
