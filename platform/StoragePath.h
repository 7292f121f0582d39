#pragma once

#include <string>

#include "platform/ResultCode.h"

// The process's storage location singleton. The helper takes it at start and gives it back at
// the end; it keeps no state there.
class CStoragePath {
public:
    // Fills instance with the singleton, creating it on first use; every call must be matched by
    // one releaseInstance(). Returns 0.
    static ResultCode CreateSingletonInstance(CStoragePath*& instance);
    void releaseInstance();

    // $XDG_STATE_HOME/tsm_webhelper, or ~/.local/state/tsm_webhelper. Nothing creates it.
    const std::string& GetPath() const { return path; }

private:
    CStoragePath();
    ~CStoragePath();
    std::string path;
    unsigned references = 0;
};
