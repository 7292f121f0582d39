#pragma once

#include <cstddef>
#include <mutex>

// Counts the open connections of a server and gives freed memory back to the system as a burst of
// them ends. A burst begins when kBurst connections are open at once; from then on the heap's free
// memory is released each time the count has fallen to half of its value at the last release
// (while that was at least kBurst), and once more when the last connection has closed, which ends
// the burst. A thousand connections that close release six times, not a thousand. Shared by the
// server and its sessions, which may outlive it; safe to use from any thread.
class BurstMemoryRelease {
public:
    // Below this many open connections nothing is released: what they freed is small.
    static constexpr std::size_t kBurst = 32;

    void opened();
    void closed();

    // How many releases have run; for tests.
    std::size_t releases() const;

private:
    mutable std::mutex mutex;
    std::size_t open = 0;
    // The highest count since the last release.
    std::size_t peak = 0;
    bool inBurst = false;
    std::size_t released = 0;
};
