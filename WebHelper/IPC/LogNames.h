#pragma once

// The operation names that the browser IPC client's log lines carry, each written once.
// docs/troubleshooting.md quotes them, so they change only together with it.
namespace BrowserIpcLogName {
inline constexpr char kRegisterBrowserIpcClient[] = "RegisterBrowserIpcClient";
inline constexpr char kUnregisterBrowserIpcClient[] = "UnregisterBrowserIpcClient";
inline constexpr char kCreateSingletonInstance[] = "CBrowserIpcClient::createSingletonInstance";
inline constexpr char kConstructor[] = "CBrowserIpcClient::CBrowserIpcClient";
inline constexpr char kOnMsgReceived[] = "CBrowserIpcClient::OnMsgReceived";
inline constexpr char kOnIpcSendComplete[] = "CBrowserIpcClient::OnIpcSendComplete";
inline constexpr char kOnIpcSendError[] = "CBrowserIpcClient::OnIpcSendError";
}  // namespace BrowserIpcLogName
