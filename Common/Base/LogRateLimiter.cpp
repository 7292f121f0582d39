#include "Common/Base/LogRateLimiter.h"

bool LogRateLimiter::allow(std::uint64_t& leftOut, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (written && now - lastWritten < std::chrono::seconds(1)) {
        ++refused;
        leftOut = 0;
        return false;
    }
    written = true;
    lastWritten = now;
    leftOut = refused;
    refused = 0;
    return true;
}
