#pragma once

#include <chrono>

#include "Common/Base/SocketOwner.h"
#include "platform/JsonIpcClient.h"

// How a CJsonIpcClient connects: what the public constructor uses, and what the library's own
// tests change through the protected constructor (a shorter time-out, owners from a fixture).
// Not part of the interface the helper uses.
struct JsonIpcConnectOptions {
    // The longest the constructor waits for the connection (values above kJsonIpcConnectTimeout
    // are capped).
    std::chrono::milliseconds connectTimeout = kJsonIpcConnectTimeout;
    // The agent's end must belong to this process's user or to root, as the kernel tells the
    // owners; any other owner, or one that cannot be found, fails the connection with
    // RuntimeResult::kPeerRefused. When the system cannot tell even the owner of this process's
    // own end (no socket diagnostics and no /proc), the check cannot work there and is left out,
    // with an 'E' line.
    bool checkPeerOwner = true;
    // How socket owners are found; empty means the system's lookup.
    SocketOwnerLookup lookup;
};
