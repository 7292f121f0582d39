/*
 * Each close decides, under the mutex shared with opens, whether the count has fallen far enough
 * to release heap memory.
 */
#include "Common/Network/HttpServer/BurstMemoryRelease.h"

#include <algorithm>

#include "Common/Base/FreeMemory.h"

void BurstMemoryRelease::opened() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++open;
    peak = std::max(peak, open);
    inBurst = inBurst || peak >= kBurst;
}

void BurstMemoryRelease::closed() {
    const std::lock_guard<std::mutex> lock(mutex);
    // An unmatched close must not wrap the unsigned count.
    if (open > 0) {
        --open;
    }
    // When 100 connections close, this lets 50, 25 and 0 through; at 12 the peak is 25, below
    // kBurst.
    if (!inBurst || (open > 0 && (peak < kBurst || open > peak / 2))) {
        return;
    }
    peak = open;
    inBurst = open > 0;
    ++released;
    // Under the lock: two releases at once would only walk the heap twice.
    ReleaseFreeMemory();
}

std::size_t BurstMemoryRelease::releases() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return released;
}
