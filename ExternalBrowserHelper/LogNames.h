#pragma once

// The operation names that the entry point's and the controller's log lines carry, each written
// once. docs/troubleshooting.md quotes them, so they change only together with it. A helper that
// logs for one of these operations uses its name, not its own.
namespace HelperLogName {
inline constexpr char kMain[] = "main";
inline constexpr char kControllerConstructor[] =
    "ExternalBrowserSSOController::ExternalBrowserSSOController";
inline constexpr char kRun[] = "ExternalBrowserSSOController::run";
inline constexpr char kHandleTerminate[] = "ExternalBrowserSSOController::handleTerminate";
inline constexpr char kSendBrowserResult[] = "ExternalBrowserSSOController::sendBrowserResult";
inline constexpr char kOnReceivedBrowserOperation[] =
    "ExternalBrowserSSOController::OnReceivedBrowserOperation";
inline constexpr char kOnReceivedInvalidBrowserOperation[] =
    "ExternalBrowserSSOController::OnReceivedInvalidBrowserOperation";
inline constexpr char kOnBrowserResultSendComplete[] =
    "ExternalBrowserSSOController::OnBrowserResultSendComplete";
inline constexpr char kOnBrowserResultSendError[] =
    "ExternalBrowserSSOController::OnBrowserResultSendError";
inline constexpr char kOnIpcReceiveError[] = "ExternalBrowserSSOController::OnIpcReceiveError";
inline constexpr char kStartHttpServer[] = "ExternalBrowserSSOController::startHttpServer";
inline constexpr char kSuspendHttpServer[] = "ExternalBrowserSSOController::suspendHttpServer";
inline constexpr char kStopHttpServer[] = "ExternalBrowserSSOController::stopHttpServer";
inline constexpr char kHandleSSOTokenRequest[] =
    "ExternalBrowserSSOController::handleSSOTokenRequest";
inline constexpr char kSanitizeReturnUrl[] = "ExternalBrowserSSOController::sanitizeReturnUrl";
inline constexpr char kHandleTokenRouteMiss[] = "HandleTokenRouteMiss";
}  // namespace HelperLogName
