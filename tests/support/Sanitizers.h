#pragma once

// True in a build with AddressSanitizer or ThreadSanitizer. Code runs several times slower there,
// freed memory waits in quarantine before it is given back, and the sanitizers' run-time needs
// descriptors of its own for some checks: tests that bound time, memory or descriptors adjust
// or skip.
inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
