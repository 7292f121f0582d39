#pragma once

// The helper's logging shorthands: each expands into a call of the runtime library's logging
// interface (CAppLog) with the caller's file and line. The function argument names the operation
// that writes the line: a constant of the layer's LogNames.h (one per operation, so that each
// name is written once).

#include <cstdint>

#include "Common/Base/LogRateLimiter.h"
#include "Common/Base/PathText.h"
#include "platform/AppLog.h"

#define LOG_ERROR(function, ...) \
    CAppLog::LogDebugMessage(function, __FILE__, __LINE__, Logging::kError, __VA_ARGS__)
#define LOG_INFO(function, ...) \
    CAppLog::LogDebugMessage(function, __FILE__, __LINE__, Logging::kInfo, __VA_ARGS__)
#define LOG_RETURN_CODE(function, operation, code)                                   \
    CAppLog::LogReturnCode(function, __FILE__, __LINE__, Logging::kError, operation, \
                           static_cast<unsigned>(code), nullptr, nullptr)
#define LOG_RETURN_CODE_MSG(function, operation, code, ...)                          \
    CAppLog::LogReturnCode(function, __FILE__, __LINE__, Logging::kError, operation, \
                           static_cast<unsigned>(code), nullptr, __VA_ARGS__)
// Verbose lines are written in two steps: ask whether verbose logging is on, then write. The
// macro's local stands in the caller's scope, where the arguments are evaluated: its name
// (zv..._) is one no caller uses, so that it cannot hide a caller's variable passed as an
// argument.
#define LOG_VERBOSE(function, ...)                                                                 \
    do {                                                                                           \
        const char* zvVerbose_ = CAppLog::IsLogVerboseMessage(CUST_LOG_COMPONENT, CUST_LOG_LEVEL); \
        if (zvVerbose_ != nullptr && *zvVerbose_ != '\0') {                                        \
            CAppLog::LogVerboseMessage(function, PathBaseName(__FILE__), __LINE__, Logging::kInfo, \
                                       zvVerbose_, CUST_LOG_LEVEL, __VA_ARGS__);                   \
        }                                                                                          \
    } while (false)

// LOG_ERROR through a limiter; a line that follows refused ones ends with how many were left out.
// The local's name (zv..._) is one no caller uses, as in LOG_VERBOSE.
#define LOG_ERROR_LIMITED(limiter, function, format, ...)                                    \
    do {                                                                                     \
        std::uint64_t zvLeftOut_ = 0;                                                        \
        if ((limiter).allow(zvLeftOut_)) {                                                   \
            if (zvLeftOut_ == 0) {                                                           \
                LOG_ERROR(function, format __VA_OPT__(, ) __VA_ARGS__);                      \
            } else {                                                                         \
                LOG_ERROR(function,                                                          \
                          format " (%u more like this left out)" __VA_OPT__(, ) __VA_ARGS__, \
                          LogCount(zvLeftOut_));                                             \
            }                                                                                \
        }                                                                                    \
    } while (false)

// LOG_RETURN_CODE through a limiter, the same way: after refused lines, the line ends with how
// many were left out ("... failed: 0x...: N more like this left out").
#define LOG_RETURN_CODE_LIMITED(limiter, function, operation, code)                          \
    do {                                                                                     \
        std::uint64_t zvLeftOut_ = 0;                                                        \
        if ((limiter).allow(zvLeftOut_)) {                                                   \
            if (zvLeftOut_ == 0) {                                                           \
                LOG_RETURN_CODE(function, operation, code);                                  \
            } else {                                                                         \
                LOG_RETURN_CODE_MSG(function, operation, code, "%u more like this left out", \
                                    LogCount(zvLeftOut_));                                   \
            }                                                                                \
        }                                                                                    \
    } while (false)

// LOG_RETURN_CODE_MSG through a limiter: after refused lines, the formatted text ends with
// " (N more like this left out)", as LOG_ERROR_LIMITED's lines do.
#define LOG_RETURN_CODE_MSG_LIMITED(limiter, function, operation, code, format, ...)               \
    do {                                                                                           \
        std::uint64_t zvLeftOut_ = 0;                                                              \
        if ((limiter).allow(zvLeftOut_)) {                                                         \
            if (zvLeftOut_ == 0) {                                                                 \
                LOG_RETURN_CODE_MSG(function, operation, code, format __VA_OPT__(, ) __VA_ARGS__); \
            } else {                                                                               \
                LOG_RETURN_CODE_MSG(function, operation, code,                                     \
                                    format " (%u more like this left out)" __VA_OPT__(, )          \
                                        __VA_ARGS__,                                               \
                                    LogCount(zvLeftOut_));                                         \
            }                                                                                      \
        }                                                                                          \
    } while (false)
