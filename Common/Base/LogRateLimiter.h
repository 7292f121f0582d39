#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

// Lets at most one line of a kind through per second and counts the others, so that lines which a
// web page or another local process can trigger at will cannot flood the log. One object per kind
// of line; safe to share between threads.
class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // True when a line may be written now. `leftOut` is then the number of lines of this kind that
    // were refused since the last one let through (0 when none was).
    bool allow(std::uint64_t& leftOut, Clock::time_point now = Clock::now());

private:
    std::mutex mutex;
    bool written = false;
    Clock::time_point lastWritten{};
    std::uint64_t refused = 0;
};

// A count for a log line's %u, the only unsigned conversion the log formats use; a count beyond
// its range shows as the largest value.
constexpr unsigned LogCount(std::uint64_t count) {
    return count > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                        : static_cast<unsigned>(count);
}

// LOG_ERROR through a limiter; a line that follows refused ones ends with how many were left out.
// The caller's file includes the logging header (platform/AppLog.h) that defines LOG_ERROR (and
// LOG_RETURN_CODE and LOG_RETURN_CODE_MSG, for the macros below); this one does not, so that the
// limiter itself needs nothing of the runtime library. The local's name (zv..._) is one no caller
// uses, as in LOG_VERBOSE.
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
