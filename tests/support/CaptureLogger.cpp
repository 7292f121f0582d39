/*
 * Collects log records in memory under a mutex, so that threads may log while a test queries. The
 * queries work on a copy taken by records(), which keeps the lock short and lets them run without
 * holding it.
 */
#include "tests/support/CaptureLogger.h"

#include <thread>

// log is the last member declared, so the mutex and the list exist before it receives this, and it
// is destroyed before them.
CaptureLogger::CaptureLogger() : log(result, "tsm_webhelper", this) {}

CaptureLogger::~CaptureLogger() = default;

void CaptureLogger::Write(const LogRecord& record) {
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back(record);
}

std::vector<LogRecord> CaptureLogger::records() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

std::vector<std::string> CaptureLogger::lines() const {
    std::vector<std::string> out;
    // The mutex is not recursive, so it must not be held here: records() locks it itself.
    for (const auto& r : records()) {
        out.push_back(std::string(1, r.importance) + " " + r.function + ": " + r.message);
    }
    return out;
}

bool CaptureLogger::has(char importance, const std::string& function,
                        const std::string& message) const {
    for (const auto& r : records()) {
        if (r.importance == importance && r.function == function && r.message == message) {
            return true;
        }
    }
    return false;
}

size_t CaptureLogger::countContaining(const std::string& text) const {
    size_t n = 0;
    for (const auto& r : records()) {
        if (r.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool CaptureLogger::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (countContaining(text) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look catches a record that arrived during the final sleep, and gives a zero timeout
    // one check.
    return countContaining(text) > 0;
}

void CaptureLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    kept.clear();
}
