#pragma once

#include <cstdint>

// Result codes are signed 32-bit values, 0 for success. The high word names the component that
// reports the code; the values of the runtime library itself start with 0xFE0A.
using ResultCode = std::int32_t;

constexpr ResultCode MakeResultCode(std::uint32_t value) {
    return static_cast<ResultCode>(value);
}

namespace RuntimeResult {
inline constexpr ResultCode kSuccess = 0;
inline constexpr ResultCode kInvalidArgument = MakeResultCode(0xFE0A0001U);
inline constexpr ResultCode kConnectFailed = MakeResultCode(0xFE0A0002U);
inline constexpr ResultCode kTimeout = MakeResultCode(0xFE0A0003U);
inline constexpr ResultCode kFileOpen = MakeResultCode(0xFE0A0004U);
inline constexpr ResultCode kFileRead = MakeResultCode(0xFE0A0005U);
inline constexpr ResultCode kUrlParse = MakeResultCode(0xFE0A0006U);
inline constexpr ResultCode kNotAnAddress = MakeResultCode(0xFE0A0007U);
inline constexpr ResultCode kBadEscape = MakeResultCode(0xFE0A0008U);
inline constexpr ResultCode kLaunchRefused = MakeResultCode(0xFE0A0009U);
inline constexpr ResultCode kLaunchFailed = MakeResultCode(0xFE0A000AU);
inline constexpr ResultCode kAlreadyExists = MakeResultCode(0xFE0A000BU);
// The far end of a local connection belongs to a user who may not use it.
inline constexpr ResultCode kPeerRefused = MakeResultCode(0xFE0A000CU);
// A started child process cannot be waited for, so whether it succeeded is not known.
inline constexpr ResultCode kChildWaitFailed = MakeResultCode(0xFE0A000DU);
// A socket option that a connection needs cannot be set on it.
inline constexpr ResultCode kSocketOptionFailed = MakeResultCode(0xFE0A000EU);
}  // namespace RuntimeResult
