/*
 * Keeps one reference-counted object holding a path computed from the environment; a global mutex
 * guards both pointer and count.
 */
#include "platform/StoragePath.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_storageMutex;
CStoragePath* g_storage = nullptr;
}  // namespace

CStoragePath::CStoragePath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // An unset, empty or relative value falls through to HOME.
    if (state != nullptr && *state == '/') {
        path = std::string(state) + "/tsm_webhelper";
        return;
    }
    const char* home = std::getenv("HOME");
    path = std::string(home != nullptr ? home : "") + "/.local/state/tsm_webhelper";
}

CStoragePath::~CStoragePath() = default;

ResultCode CStoragePath::CreateSingletonInstance(CStoragePath*& instance) {
    std::lock_guard<std::mutex> lock(g_storageMutex);
    if (g_storage == nullptr) {
        g_storage = new CStoragePath();
    }
    ++g_storage->references;
    instance = g_storage;
    return RuntimeResult::kSuccess;
}

void CStoragePath::releaseInstance() {
    std::lock_guard<std::mutex> lock(g_storageMutex);
    // The pointer is compared first, so the count is read only when this is the current singleton.
    if (this != g_storage || references == 0) {
        return;
    }
    if (--references == 0) {
        delete g_storage;
        // Clearing the pointer lets a later create build a new object, which reads the environment
        // again.
        g_storage = nullptr;
    }
}
