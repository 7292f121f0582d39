#include "Common/Base/PortHolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Common/Base/PortHolderInternal.h"

namespace {

using boost::asio::ip::tcp;

// A /proc of four processes: 100 (sshd, socket 999), 200 (python3, socket 5001 beside a pipe of
// the same number), 300 (a name with a control character, socket 6001), 400 (no fd folder), and
// a folder that is no process but holds socket 7777.
std::string FixtureProc() {
    const char* root = std::getenv("PROJECT_SOURCE_DIR");
    EXPECT_NE(root, nullptr) << "PROJECT_SOURCE_DIR is not set; run this test through ctest";
    return std::string(root ? root : ".") + "/tests/data/port_holder/proc";
}

}  // namespace

TEST(PortHolder, FindsTheProcessOrSaysWhoseSocketItIs) {
    using Kind = PortHolder::Kind;
    struct Case {
        const char* what;
        std::vector<ListeningSocketEntry> listeners;
        Kind kind;
        std::uint32_t uid;
        long pid;
        const char* name;
    };
    const Case cases[] = {
        {"nothing in the way", {}, Kind::kNotTold, 0, 0, ""},
        {"this user's process", {{1000, 5001}}, Kind::kProcess, 0, 200, "python3"},
        {"another user's process we may read", {{0, 999}}, Kind::kProcess, 0, 100, "sshd"},
        {"the second listener is found",
         {{1000, 4444}, {0, 6001}},
         Kind::kProcess,
         0,
         300,
         "bad?name"},
        {"another user's socket, no process seen", {{1001, 4444}}, Kind::kOtherUser, 1001, 0, ""},
        {"this user's socket, no process seen",
         {{1000, 4444}},
         Kind::kThisUserNotFound,
         1000,
         0,
         ""},
        {"another user's socket beside this user's",
         {{1000, 4444}, {0, 4445}},
         Kind::kOtherUser,
         0,
         0,
         ""},
        {"a folder that is no process does not count",
         {{1000, 7777}},
         Kind::kThisUserNotFound,
         1000,
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PortHolder holder = FindPortHolderAmong(c.listeners, FixtureProc(), 1000);
        EXPECT_EQ(holder.kind, c.kind);
        EXPECT_EQ(holder.uid, c.uid);
        EXPECT_EQ(holder.pid, c.pid);
        EXPECT_EQ(holder.name, c.name);
    }
}

TEST(PortHolder, WithoutAProcFolderOnlyTheOwnerIsTold) {
    const PortHolder holder = FindPortHolderAmong({{42, 5001}}, FixtureProc() + "/missing", 1000);
    EXPECT_EQ(holder.kind, PortHolder::Kind::kOtherUser);
    EXPECT_EQ(holder.uid, 42U);
}

// The system's answer for a port this process listens on: this process, by its kernel name.
TEST(PortHolder, TheSystemNamesThisProcessForItsOwnListener) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const PortHolder holder = FindPortHolder(acceptor.local_endpoint());
    EXPECT_EQ(holder.kind, PortHolder::Kind::kProcess);
    EXPECT_EQ(holder.pid, static_cast<long>(::getpid()));
    EXPECT_EQ(holder.name, std::string(program_invocation_short_name).substr(0, 15));

    const tcp::endpoint endpoint = acceptor.local_endpoint();
    acceptor.close();
    EXPECT_EQ(FindPortHolder(endpoint).kind, PortHolder::Kind::kNotTold) << "closed";
}
