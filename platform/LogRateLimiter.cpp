/*
 * Lets one log line through per second and hands it the count of those refused since the last one.
 */
#include "platform/LogRateLimiter.h"

bool CLogRateLimiter::Allow(std::uint64_t& leftOut, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (written_ && now - lastWritten_ < std::chrono::seconds(1)) {
        ++refused_;
        leftOut = 0;
        return false;
    }
    written_ = true;
    lastWritten_ = now;
    leftOut = refused_;
    refused_ = 0;
    return true;
}
