#pragma once

#include <cstdint>

#include "platform/BrowserMessages.h"
#include "platform/JsonIpcClient.h"
#include "platform/ResultCode.h"

namespace BrowserIpcResult {
// A client instance already exists; only one is allowed per process.
inline constexpr ResultCode kAlreadyInitialized = MakeResultCode(0xFEDB0008U);
// The browser result could not be serialised (its cookie value is not valid UTF-8).
inline constexpr ResultCode kResultNotSerializable = MakeResultCode(0xFEDB000AU);
}  // namespace BrowserIpcResult

// What users see of the browser IPC client.
class IBrowserIpcClient {
public:
    // Hands the result to the channel as message id 0. 0 only means it was queued; delivery is
    // reported later through OnBrowserResultSendComplete or OnBrowserResultSendError.
    virtual ResultCode SendBrowserResult(CBrowserResult& result) = 0;
    virtual ~IBrowserIpcClient() = default;
};

// The receiver of the client's callbacks. Every call arrives on the channel's own thread.
class IBrowserIpcClientCB {
public:
    // A valid browser operation; the object lives only for the duration of the call.
    virtual void OnReceivedBrowserOperation(const IBrowserOperationV2& operation) = 0;
    // A browser operation message arrived but was empty or could not be decoded.
    virtual void OnReceivedInvalidBrowserOperation() = 0;
    virtual void OnBrowserResultSendComplete() = 0;
    virtual void OnBrowserResultSendError() = 0;
    // The channel failed while receiving; nothing more will be received.
    virtual void OnIpcReceiveError() = 0;
    virtual ~IBrowserIpcClientCB() = default;
};

// The helper's end of the agent's JSON IPC channel: one process-wide instance that delivers the
// agent's browser operations to one receiver and sends browser results.
class CBrowserIpcClient : public IBrowserIpcClient, private CJsonIpcClient {
public:
    // receiver must not be null and must outlive the client. result: 0, or the channel's code.
    // Receiving starts as the last step, so no callback arrives before the object is complete.
    CBrowserIpcClient(std::uint16_t port, IBrowserIpcClientCB* receiver, ResultCode& result);
    // Closes the channel first: no callback runs once destruction has begun.
    ~CBrowserIpcClient() override;

    // Creates the single instance; kAlreadyInitialized while one exists. Registration and release
    // happen on one thread (they are not locked).
    static ResultCode createSingletonInstance(std::uint16_t port, IBrowserIpcClientCB* receiver,
                                              CBrowserIpcClient*& out);
    // Gives back the instance (deleted when its count reaches 0); any other client is deleted
    // at once.
    static void releaseSingletonInstance(IBrowserIpcClient* client);

    ResultCode SendBrowserResult(CBrowserResult& result) override;

protected:
    // The channel's callbacks, on its thread.
    void OnMsgReceived(std::uint32_t id, const std::uint8_t* data, std::uint32_t length) override;
    void OnIpcSendComplete(std::uint32_t id) override;
    void OnIpcSendError(std::uint32_t id) override;
    void OnIpcReceiveError() override;

private:
    IBrowserIpcClientCB* const receiver;

    static CBrowserIpcClient* instance;
    static std::uint32_t referenceCount;
};

// Creates the process's browser IPC client connected to the agent's port, with receiver as its
// callback receiver. False (and client null) when it cannot be created.
bool RegisterBrowserIpcClient(std::uint16_t port, IBrowserIpcClientCB* receiver,
                              IBrowserIpcClient*& client);
// Releases a client obtained from RegisterBrowserIpcClient.
void UnregisterBrowserIpcClient(IBrowserIpcClient* client);
