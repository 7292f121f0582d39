// Reads every input as a value of the log's environment setting TSM_LOG_VERBOSE and a message
// text from outside, logs the text at verbose level and checks what the log makes of both:
//
// - a verbose line is written exactly when the value is set, not empty and not "0" (an unset
//   variable, when the input holds no NUL, writes none);
// - the line's message is the text with every byte outside printable ASCII escaped: \r, \n,
//   \t, or \xHH in upper-case hex (control characters, DEL and every byte from 0x80 up); every
//   other byte stays as it is, so the whole formatted line is one line of printable ASCII.
//
// Input: the value, a NUL byte, the text (up to its first NUL, as a C string).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/Log/LogCalls.h"
#include "fuzz/FuzzCheck.h"

namespace {

MessageLog* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log = &InstallFuzzLog<MessageLog>("fuzz_log_settings");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    std::string text;
    bool on = false;
    if (nul == std::string::npos) {
        ::unsetenv("TSM_LOG_VERBOSE");
        text = input;
    } else {
        const std::string value = input.substr(0, nul);
        ::setenv("TSM_LOG_VERBOSE", value.c_str(), 1);
        on = !value.empty() && value != "0";
        text = input.substr(nul + 1);
        text.resize(std::min(text.find('\0'), text.size()));
    }
    g_log->messages.clear();
    LOG_VERBOSE("LLVMFuzzerTestOneInput", "%s", text.c_str());
    LOG_INFO("LLVMFuzzerTestOneInput", "started with command line of '%s'", text.c_str());
    const std::string expected = LogEscaped(text);
    Require(g_log->messages.size() == (on ? 2U : 1U),
            "a verbose line exactly when the setting is neither empty nor \"0\"");
    if (on) {
        Require(g_log->messages.front() == expected, "the verbose line is the escaped text");
    }
    Require(g_log->messages.back() == "started with command line of '" + expected + "'",
            "the text reaches the line escaped");
    LogRecord record;
    record.message = g_log->messages.back();
    const std::string line = FormatLogLine(record);
    for (const char c : line) {
        const auto b = static_cast<unsigned char>(c);
        Require(b >= 0x20 && b < 0x7F, "the formatted line is printable ASCII");
    }
    return 0;
}
