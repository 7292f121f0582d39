/*
 * Connects the agent's JSON IPC channel to one receiver and keeps the process to a single client.
 * Registration builds the client, whose constructor opens the channel and then starts receiving;
 * from there incoming messages are checked, decoded and passed to the receiver, while results
 * travel the other way as serialised text. Send outcomes come back later as separate callbacks.
 * The static pointer and count change together on creation and release, so a new client can be
 * registered only after the previous one was released.
 */
#include "WebHelper/IPC/BrowserIPCClient.h"

#include <string>

#include "Common/Log/LogCalls.h"
#include "WebHelper/IPC/LogNames.h"

CBrowserIpcClient* CBrowserIpcClient::instance = nullptr;
std::uint32_t CBrowserIpcClient::referenceCount = 0;

bool RegisterBrowserIpcClient(std::uint16_t port, IBrowserIpcClientCB* receiver,
                              IBrowserIpcClient*& client) {
    client = nullptr;
    CBrowserIpcClient* created = nullptr;
    const ResultCode result = CBrowserIpcClient::createSingletonInstance(port, receiver, created);
    if (result != 0) {
        LOG_RETURN_CODE(BrowserIpcLogName::kRegisterBrowserIpcClient,
                        BrowserIpcLogName::kCreateSingletonInstance, result);
        return false;
    }
    client = created;
    return true;
}

void UnregisterBrowserIpcClient(IBrowserIpcClient* client) {
    // Null has to stop here. With no instance, null would equal the static pointer in the release,
    // and the count would wrap from 0 to 4294967295, so every later registration would get
    // kAlreadyInitialized.
    if (client == nullptr) {
        LOG_ERROR(BrowserIpcLogName::kUnregisterBrowserIpcClient, "Invalid parameter");
        return;
    }
    CBrowserIpcClient::releaseSingletonInstance(client);
}

ResultCode CBrowserIpcClient::createSingletonInstance(std::uint16_t port,
                                                      IBrowserIpcClientCB* receiver,
                                                      CBrowserIpcClient*& out) {
    out = nullptr;
    if (instance != nullptr || referenceCount != 0) {
        LOG_ERROR(BrowserIpcLogName::kCreateSingletonInstance,
                  "CBrowserIpcClient instance already initialized");
        return BrowserIpcResult::kAlreadyInitialized;
    }
    ResultCode result = 0;
    out = new CBrowserIpcClient(port, receiver, result);
    // The constructor reports failure through result, so a failed object still exists and must be
    // deleted. The statics are untouched at this point, which lets a later call try again.
    if (result != 0) {
        LOG_RETURN_CODE(BrowserIpcLogName::kCreateSingletonInstance, "CBrowserIpcClient", result);
        delete out;
        out = nullptr;
        return result;
    }
    instance = out;
    referenceCount = 1;
    return 0;
}

void CBrowserIpcClient::releaseSingletonInstance(IBrowserIpcClient* client) {
    if (client == instance) {
        --referenceCount;
        if (referenceCount != 0) {
            return;
        }
        // Creation sets the count to 1, so one release brings it to 0 and reaches this line.
        instance = nullptr;
    }
    delete client;
}

CBrowserIpcClient::CBrowserIpcClient(std::uint16_t port, IBrowserIpcClientCB* callbackReceiver,
                                     ResultCode& result)
    : CJsonIpcClient(port, result), receiver(callbackReceiver) {
    if (result != 0) {
        LOG_RETURN_CODE(BrowserIpcLogName::kConstructor, "CJsonIpcClient", result);
        return;
    }
    StartReceiving();
}

CBrowserIpcClient::~CBrowserIpcClient() {
    // Closing here, not in the base destructor, matters because this class's overrides and
    // receiver still exist while the channel shuts down.
    Close();
}

ResultCode CBrowserIpcClient::SendBrowserResult(CBrowserResult& result) {
    std::string payload;
    // A result that fails to serialise is never sent, so no completion or error callback follows
    // it.
    if (!result.Serialize(payload)) {
        return BrowserIpcResult::kResultNotSerializable;
    }
    SendMsg(JSON_IPC_FROM_CLIENT_MSG, payload);
    return 0;
}

void CBrowserIpcClient::OnMsgReceived(std::uint32_t id, const std::uint8_t* data,
                                      std::uint32_t length) {
    // A message with another id is logged and dropped without telling the receiver.
    if (id != 0) {
        LOG_ERROR(BrowserIpcLogName::kOnMsgReceived, "Unexpected message [id %u]", id);
        return;
    }
    if (data == nullptr || length == 0) {
        LOG_ERROR(BrowserIpcLogName::kOnMsgReceived, "Invalid browser operation message");
        receiver->OnReceivedInvalidBrowserOperation();
        return;
    }
    // The length is passed explicitly, so the bytes need no terminating zero.
    const std::string payload(reinterpret_cast<const char*>(data), length);
    CBrowserOperation operation;
    if (!operation.Deserialize(payload)) {
        LOG_ERROR(BrowserIpcLogName::kOnMsgReceived,
                  "Failed to deserialize browser operation message");
        receiver->OnReceivedInvalidBrowserOperation();
        return;
    }
    receiver->OnReceivedBrowserOperation(operation);
}

void CBrowserIpcClient::OnIpcSendComplete(std::uint32_t id) {
    if (id != 0) {
        LOG_ERROR(BrowserIpcLogName::kOnIpcSendComplete, "Unexpected message ID %u", id);
        return;
    }
    receiver->OnBrowserResultSendComplete();
}

void CBrowserIpcClient::OnIpcSendError(std::uint32_t id) {
    if (id != 0) {
        LOG_ERROR(BrowserIpcLogName::kOnIpcSendError, "Unexpected message ID %u", id);
        return;
    }
    receiver->OnBrowserResultSendError();
}

void CBrowserIpcClient::OnIpcReceiveError() {
    receiver->OnIpcReceiveError();
}
