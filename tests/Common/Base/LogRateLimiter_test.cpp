#include "Common/Base/LogRateLimiter.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(LogRateLimiter, OneLineASecondWithTheCountOfThoseLeftOut) {
    LogRateLimiter limiter;
    const auto t0 = LogRateLimiter::Clock::time_point{} + 100s;
    std::uint64_t leftOut = 99;
    ASSERT_TRUE(limiter.allow(leftOut, t0));
    EXPECT_EQ(leftOut, 0U);
    EXPECT_FALSE(limiter.allow(leftOut, t0));
    EXPECT_FALSE(limiter.allow(leftOut, t0 + 999ms));
    EXPECT_FALSE(limiter.allow(leftOut, t0 + 500ms));
    ASSERT_TRUE(limiter.allow(leftOut, t0 + 1s));
    EXPECT_EQ(leftOut, 3U);
    // The count starts again after each line that is let through.
    ASSERT_TRUE(limiter.allow(leftOut, t0 + 3s));
    EXPECT_EQ(leftOut, 0U);
}
