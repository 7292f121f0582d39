#include "Common/Network/HttpServer/BurstMemoryRelease.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace {

// Opens count connections, then closes them all; the releases that made.
std::size_t ReleasesOfABurst(BurstMemoryRelease& memory, std::size_t count) {
    const std::size_t before = memory.releases();
    for (std::size_t i = 0; i < count; ++i) {
        memory.opened();
    }
    for (std::size_t i = 0; i < count; ++i) {
        memory.closed();
    }
    return memory.releases() - before;
}

}  // namespace

// A burst releases as its connections close: at each halving from its peak while that is at
// least kBurst, and once more when the last has closed. Fewer connections than kBurst at once
// release nothing, however many come and go.
TEST(BurstMemoryRelease, ReleasesAtEachHalvingOfABurstAndAtItsEnd) {
    const struct {
        std::size_t open;
        std::size_t releases;
    } cases[] = {
        {1, 0},
        {BurstMemoryRelease::kBurst - 1, 0},
        {BurstMemoryRelease::kBurst, 2},  // at 16 and at 0
        {1000, 6},                        // at 500, 250, 125, 62, 31 and 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open);
        BurstMemoryRelease memory;
        EXPECT_EQ(ReleasesOfABurst(memory, c.open), c.releases);
        // A second burst of the same size releases the same way.
        EXPECT_EQ(ReleasesOfABurst(memory, c.open), c.releases);
    }
}

TEST(BurstMemoryRelease, ManySmallRoundsReleaseNothing) {
    BurstMemoryRelease memory;
    for (int round = 0; round < 1000; ++round) {
        EXPECT_EQ(ReleasesOfABurst(memory, 3), 0U);
    }
}

// Connections that keep coming while others close: each release needs the count to have halved
// since the last one, so a steady level never releases again.
TEST(BurstMemoryRelease, ASteadyLevelReleasesOnceItHasHalved) {
    BurstMemoryRelease memory;
    for (int i = 0; i < 100; ++i) {
        memory.opened();
    }
    for (int i = 0; i < 50; ++i) {
        memory.closed();
    }
    EXPECT_EQ(memory.releases(), 1U);
    for (int i = 0; i < 1000; ++i) {
        memory.opened();
        memory.closed();
    }
    EXPECT_EQ(memory.releases(), 1U);
}
