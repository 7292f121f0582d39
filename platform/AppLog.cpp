#include "platform/AppLog.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Guards the installed log and the write of each line, so lines never interleave.
std::mutex g_logMutex;
bool g_installed = false;
std::string g_application = "unknown";
ILogger* g_logger = nullptr;

std::string VFormat(const char* format, va_list args) {
    if (format == nullptr) {
        return {};
    }
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        return "<format error>";
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        return std::string(small, static_cast<size_t>(needed));
    }
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(needed));
    return out;
}

// Escapes every control character (C0 and DEL) so that no field can end or forge a line.
std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                static const char kHex[] = "0123456789ABCDEF";
                out += "\\x";
                out.push_back(kHex[u >> 4]);
                out.push_back(kHex[u & 0xF]);
            }
        }
    }
    return out;
}

std::string UtcNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  ts.tv_nsec / 1000000);
    return text;
}

void WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a missing log sink changes no behaviour
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Emit(const char* function, const char* file, unsigned line,
          Logging::DebugImportance importance, const std::string& message) {
    LogRecord record;
    record.time = UtcNow();
    record.processId = static_cast<long>(::getpid());
    record.threadId = static_cast<long>(::syscall(SYS_gettid));
    record.importance = static_cast<char>(importance);
    record.function = Escape(function != nullptr ? function : "");
    record.file = Escape(LogFileBaseName(file != nullptr ? file : ""));
    record.line = line;
    record.message = Escape(message);

    std::lock_guard<std::mutex> lock(g_logMutex);
    record.application = Escape(g_application);
    WriteAll(STDERR_FILENO, FormatLogLine(record) + "\n");
    if (g_logger != nullptr) {
        g_logger->Write(record);
    }
}

}  // namespace

const char* LogFileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

std::string FormatLogLine(const LogRecord& record) {
    std::string line;
    line.reserve(96 + record.function.size() + record.message.size());
    line += record.time;
    line += ' ';
    line += record.application;
    line += '[';
    line += std::to_string(record.processId);
    line += ':';
    line += std::to_string(record.threadId);
    line += "] ";
    line += record.importance;
    line += ' ';
    line += record.function;
    line += " (";
    line += record.file;
    line += ':';
    line += std::to_string(record.line);
    line += "): ";
    line += record.message;
    return line;
}

CAppLog::CAppLog(long& result, const char* applicationName, ILogger* logger) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_installed) {
        result = RuntimeResult::kAlreadyExists;
        installed_ = false;
        return;
    }
    g_installed = true;
    installed_ = true;
    g_application = applicationName != nullptr ? applicationName : "";
    g_logger = logger;
    result = 0;
}

CAppLog::~CAppLog() {
    if (!installed_) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_installed = false;
    g_logger = nullptr;
}

void CAppLog::LogDebugMessage(const char* function, const char* file, unsigned line,
                              Logging::DebugImportance importance, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = VFormat(format, args);
    va_end(args);
    Emit(function, file, line, importance, message);
}

void CAppLog::LogReturnCode(const char* function, const char* file, unsigned line,
                            Logging::DebugImportance importance, const char* operation,
                            unsigned code, const char* text, const char* format, ...) {
    char head[32];
    std::snprintf(head, sizeof head, " failed: 0x%08X", code);
    std::string message = operation != nullptr ? operation : "";
    message += head;
    if (text != nullptr && *text != '\0') {
        message += ": ";
        message += text;
    }
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::string extra = VFormat(format, args);
        va_end(args);
        if (!extra.empty()) {
            message += ": ";
            message += extra;
        }
    }
    Emit(function, file, line, importance, message);
}

const char* CAppLog::IsLogVerboseMessage(int component, int level) {
    if (component != CUST_LOG_COMPONENT || level != CUST_LOG_LEVEL) {
        return "";
    }
    const char* value = std::getenv("TSM_LOG_VERBOSE");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) {
        return "";
    }
    return "verbose";
}

void CAppLog::LogVerboseMessage(const char* function, const char* file, unsigned line,
                                Logging::DebugImportance importance, const char* verboseText,
                                int /*level*/, const char* format, ...) {
    if (verboseText == nullptr || *verboseText == '\0') {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string message = VFormat(format, args);
    va_end(args);
    Emit(function, file, line, importance, message);
}
