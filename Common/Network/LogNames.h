#pragma once

// The operation names that the embedded server's log lines carry, each written once.
// docs/troubleshooting.md quotes them, so they change only together with it. A helper that logs
// for one of these operations uses its name, not its own.
namespace HttpServerLogName {
inline constexpr char kStart[] = "HttpServer::start";
inline constexpr char kStop[] = "HttpServer::stop";
inline constexpr char kSuspend[] = "HttpServer::suspend";
inline constexpr char kResume[] = "HttpServer::resume";
inline constexpr char kHandleRequest[] = "HttpServer::handleRequest";
inline constexpr char kLoadSSLContext[] = "HttpServer::loadSSLContext";
inline constexpr char kListenerConstructor[] = "HttpServerListener::HttpServerListener";
inline constexpr char kListenerHandleAccept[] = "HttpServerListener::handleAccept";
inline constexpr char kListenerSuspend[] = "HttpServerListener::suspend";
inline constexpr char kListenerResume[] = "HttpServerListener::resume";
inline constexpr char kListenerClose[] = "HttpServerListener::close";
inline constexpr char kPeerCheckCalibrate[] = "HttpServerPeerCheck::calibrate";
inline constexpr char kPeerCheckAdmit[] = "HttpServerPeerCheck::admit";
inline constexpr char kSessionOnReadComplete[] = "SessionBase::onReadComplete";
inline constexpr char kSessionHandleRequest[] = "SessionBase::handleRequest";
inline constexpr char kSessionWriteResponse[] = "SessionBase::writeResponse";
inline constexpr char kSessionOnWriteComplete[] = "SessionBase::onWriteComplete";
inline constexpr char kSessionOnShutdownComplete[] = "SessionBase::onShutdownComplete";
inline constexpr char kSessionOnHandshakeComplete[] = "SessionHttps::onHandshakeComplete";
inline constexpr char kRouteResolve[] = "HttpServerRoute::resolve";
inline constexpr char kRouteMgrResolve[] = "HttpServerRouteMgr::resolve";
inline constexpr char kParseUrlParams[] = "HttpUtility::ParseUrlParams";
}  // namespace HttpServerLogName
