#pragma once

#include <cstdlib>

// Sets (value not null) or removes (null) a variable of this process's environment, the way the
// C runtime's getenv then sees it. On Windows an empty value removes the variable, which the
// programs here read as unset.
inline void SetTestEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}
