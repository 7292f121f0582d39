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
