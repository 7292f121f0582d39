// The channel's peer rule with owners from an injected lookup: which owners of the agent's end
// are accepted, what is logged, and that the rule steps aside where owners cannot be told.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/JsonIpcClient.h"
#include "platform/JsonIpcClientInternal.h"
#include "tests/support/CaptureLogger.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using Status = AgentChannel::Status;

class RuleClient : public CJsonIpcClient {
public:
    RuleClient(std::uint16_t port, const JsonIpcConnectOptions& options, ResultCode& result)
        : CJsonIpcClient(port, options, result) {}
    ~RuleClient() override { Close(); }
    using CJsonIpcClient::SendMsg;

protected:
    void OnMsgReceived(std::uint32_t, const std::uint8_t*, std::uint32_t) override {}
    void OnIpcSendComplete(std::uint32_t) override {}
    void OnIpcSendError(std::uint32_t) override {}
    void OnIpcReceiveError() override {}
};

struct Asked {
    tcp::endpoint local;
    tcp::endpoint remote;
};

// Owners by endpoint: the client's own socket (its local end is an ephemeral port) and the agent's
// end (its local end is the agent's port).
struct Owners {
    SocketOwner own;
    SocketOwner agent;
};

struct RuleCase {
    const char* name;
    Owners owners;
    ResultCode result;
    const char* line;  // the 'E' line expected, "" for none
};

const RuleCase kCases[] = {
    {"same user", {SocketOwner::ofUser(1000), SocketOwner::ofUser(1000)}, 0, ""},
    {"root agent", {SocketOwner::ofUser(1000), SocketOwner::ofUser(0)}, 0, ""},
    {"other user",
     {SocketOwner::ofUser(1000), SocketOwner::ofUser(1001)},
     RuntimeResult::kPeerRefused,
     "E CJsonIpcClient::CJsonIpcClient: Refused the channel: the agent's end belongs to uid 1001, "
     "not to this user (uid 1000) or root"},
    {"agent end unknown",
     {SocketOwner::ofUser(1000), SocketOwner::unknown("no such socket")},
     RuntimeResult::kPeerRefused,
     "E CJsonIpcClient::CJsonIpcClient: Refused the channel: owner of the agent's end unknown "
     "(no such socket)"},
    {"own end unknown",
     {SocketOwner::unknown("socket diagnostics unavailable"), SocketOwner::ofUser(1001)},
     0,
     "E CJsonIpcClient::CJsonIpcClient: Owner of the channel's own socket unknown (socket "
     "diagnostics unavailable): the agent's end is not checked"},
};

TEST(JsonIpcPeerRule, TheAgentsEndMustBeThisUsersOrRoots) {
    for (const RuleCase& c : kCases) {
        SCOPED_TRACE(c.name);
        CaptureLogger log;
        boost::system::error_code error;
        AgentChannel agent(error);
        ASSERT_FALSE(error);
        std::mutex mutex;
        std::vector<Asked> asked;
        JsonIpcConnectOptions options;  // the owner check as every client makes it
        options.connectTimeout = 2s;
        options.lookup = [&, port = agent.port()](const tcp::endpoint& local,
                                                  const tcp::endpoint& remote) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back({local, remote});
            return local.port() == port ? c.owners.agent : c.owners.own;
        };
        ResultCode result = -1;
        RuleClient client(agent.port(), options, result);
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(agent.accept(2s), Status::kOk);
        if (c.line[0] == '\0') {
            EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        }
        // The client's own end first, then the agent's, each by its own endpoints.
        ASSERT_GE(asked.size(), 1U);
        EXPECT_NE(asked[0].local.port(), agent.port());
        EXPECT_EQ(asked[0].remote.port(), agent.port());
        if (c.owners.own.known) {
            ASSERT_EQ(asked.size(), 2U);
            EXPECT_EQ(asked[1].local, asked[0].remote);
            EXPECT_EQ(asked[1].remote, asked[0].local);
        } else {
            EXPECT_EQ(asked.size(), 1U);
        }

        AgentChannel::Frame frame;
        if (result == 0) {
            client.SendMsg(0, "hello");
            ASSERT_EQ(agent.readFrame(frame, 2s), Status::kOk);
            EXPECT_EQ(frame.payload, "hello");
        } else {
            // Refused: the connection is closed at once, and nothing is sent on it.
            EXPECT_EQ(agent.readFrame(frame, 2s), Status::kClosed);
        }
    }
}

}  // namespace
