#include "Common/Base/SocketOwner.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>

#include "Common/Base/SocketOwnerInternal.h"
#include "tests/support/OtherUser.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

std::string ReadFixture(const std::string& name) {
    const char* root = std::getenv("PROJECT_SOURCE_DIR");
    EXPECT_NE(root, nullptr) << "PROJECT_SOURCE_DIR is not set; run this test through ctest";
    std::ifstream in(std::string(root ? root : ".") + "/tests/data/proc/" + name);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

tcp::endpoint At(const char* address, unsigned short port) {
    return tcp::endpoint(make_address(address), port);
}

struct TextCase {
    const char* table;
    const char* local;
    unsigned short localPort;
    const char* remote;
    unsigned short remotePort;
    bool known;
    std::uint32_t uid;
    const char* reason;  // expected reason when unknown
};

// The tables as the kernel writes them on this machine's byte order (little-endian): a listener,
// both ends of a connection of two users, a socket in TIME_WAIT, damaged lines, a dual-stack
// socket with mapped addresses, an IPv6 connection and a link-local one.
const TextCase kTextCases[] = {
    {"net_tcp.txt", "127.0.0.1", 29818, "0.0.0.0", 0, true, 1000, ""},
    {"net_tcp.txt", "127.0.0.1", 58286, "127.0.0.1", 29818, true, 65534, ""},
    {"net_tcp.txt", "127.0.0.1", 29818, "127.0.0.1", 58286, true, 1000, ""},
    {"net_tcp.txt", "127.0.0.1", 50000, "127.0.0.1", 29818, false, 0,
     "the socket is closed (TIME_WAIT)"},
    {"net_tcp.txt", "127.0.0.1", 50001, "127.0.0.1", 29818, true, 1000, ""},
    // The line with a bad digit is no socket; the lines after damaged ones are still read.
    {"net_tcp.txt", "127.0.0.1", 50002, "127.0.0.1", 29818, false, 0, "no such socket"},
    {"net_tcp.txt", "192.168.1.1", 8080, "192.168.1.2", 54321, true, 123, ""},
    // A listener of the local endpoint never stands in for a connection that is not there.
    {"net_tcp.txt", "127.0.0.1", 29818, "127.0.0.1", 1, false, 0, "no such socket"},
    // Wrong way round: the remote endpoint of one socket is not its local one.
    {"net_tcp.txt", "127.0.0.1", 29818, "127.0.0.1", 50001, false, 0, "no such socket"},
    {"net_tcp6.txt", "::", 57039, "::", 0, true, 1000, ""},
    {"net_tcp6.txt", "::ffff:127.0.0.1", 57039, "::ffff:127.0.0.1", 56100, true, 1000, ""},
    {"net_tcp6.txt", "127.0.0.1", 57039, "127.0.0.1", 56100, true, 1000, ""},
    {"net_tcp6.txt", "::1", 42000, "::1", 57039, true, 4242, ""},
    {"net_tcp6.txt", "fe80::5254:ff:feb5:a1c8", 22, "fe80::5254:ff:ffb5:a1c8", 49153, true, 77, ""},
    {"net_tcp6.txt", "::1", 57039, "::1", 42000, false, 0, "no such socket"},
};

TEST(SocketOwnerText, FindsExactlyTheSocketWithTheseEndpoints) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.local + ":" + std::to_string(c.localPort) +
                     " -> " + c.remote + ":" + std::to_string(c.remotePort));
        const SocketOwner owner = FindSocketOwnerInProcNetText(
            ReadFixture(c.table), At(c.local, c.localPort), At(c.remote, c.remotePort));
        EXPECT_EQ(owner.known, c.known);
        if (c.known) {
            EXPECT_EQ(owner.uid, c.uid);
            EXPECT_EQ(owner.reason, "");
        } else {
            EXPECT_EQ(owner.reason, c.reason);
        }
    }
}

TEST(SocketOwnerText, EmptyOrHeadOnlyTextHasNoSocket) {
    for (const std::string& text : {std::string(), ReadFixture("net_tcp.txt").substr(0, 100)}) {
        const SocketOwner owner =
            FindSocketOwnerInProcNetText(text, At("127.0.0.1", 29818), At("0.0.0.0", 0));
        EXPECT_FALSE(owner.known);
        EXPECT_EQ(owner.reason, "no such socket");
    }
}

// The listeners in the way of a bind: the wanted address itself, 0.0.0.0 for IPv4, [::] for both
// families (a dual-stack socket), the mapped form of an IPv4 address; never another address of
// the family, a connection, another port or a line cut short.
TEST(SocketOwnerText, ListenersInTheWayOfABind) {
    struct Case {
        const char* table;
        const char* address;
        unsigned short port;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> listeners;  // uid, inode
    };
    const Case cases[] = {
        {"net_tcp_listeners.txt", "127.0.0.1", 29786, {{1000, 5001}, {0, 5002}}},
        {"net_tcp_listeners.txt", "127.0.0.2", 29786, {{0, 5002}, {7, 5003}}},
        {"net_tcp_listeners.txt", "127.0.0.1", 29787, {{1000, 5005}}},
        {"net_tcp_listeners.txt", "127.0.0.1", 29788, {}},
        {"net_tcp_listeners.txt", "::1", 29786, {}},
        {"net_tcp6_listeners.txt", "127.0.0.1", 29786, {{65534, 6001}, {9, 6003}}},
        {"net_tcp6_listeners.txt", "::1", 29786, {{65534, 6001}, {5, 6002}}},
        {"net_tcp6_listeners.txt", "::", 29786, {{65534, 6001}, {5, 6002}, {9, 6003}}},
        {"net_tcp.txt", "127.0.0.1", 29818, {{1000, 241148}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.address + ":" + std::to_string(c.port));
        std::vector<std::pair<std::uint32_t, std::uint64_t>> found;
        for (const ListeningSocketEntry& entry :
             FindListenersInProcNetText(ReadFixture(c.table), At(c.address, c.port))) {
            found.emplace_back(entry.uid, entry.inode);
        }
        EXPECT_EQ(found, c.listeners);
    }
    EXPECT_TRUE(FindListenersInProcNetText("", At("127.0.0.1", 29786)).empty());
}

// uid and inode are plain decimal as the kernel prints them: a sign, white space inside the field
// or a value past the field's range is no number (strtoull would take the first two and read the
// last as its largest value).
TEST(SocketOwnerText, DecimalFieldsAreDigitsOnly) {
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const auto line = [](const std::string& uid, const std::string& inode) {
        return "   0: 0100007F:747A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
               uid + " 0 " + inode + "\n";
    };
    struct Case {
        std::string uid;
        std::string inode;
        bool read;  // both fields read as numbers
    };
    const Case cases[] = {
        {"1000", "5001", true},
        {"4294967295", "18446744073709551615", true},
        {"+1000", "5001", false},
        {"\t1000", "5001", false},
        {"1000", "+5001", false},
        {"4294967296", "5001", false},
        {"1000", "18446744073709551616", false},
        {"1000", "99999999999999999999999", false},
        {"-0", "5001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("uid '" + c.uid + "' inode '" + c.inode + "'");
        const std::string text = head + line(c.uid, c.inode);
        const SocketOwner owner =
            FindSocketOwnerInProcNetText(text, At("127.0.0.1", 29818), At("0.0.0.0", 0));
        const bool uidRead = c.read || c.uid == "1000";
        EXPECT_EQ(owner.known, uidRead);
        if (!uidRead) {
            EXPECT_EQ(owner.reason, "unreadable owner in the socket table");
        }
        const std::vector<ListeningSocketEntry> listeners =
            FindListenersInProcNetText(text, At("127.0.0.1", 29818));
        EXPECT_EQ(listeners.size(), c.read ? 1U : 0U);
    }
}

// The system's tables list a listener of this process, in the right table for its family.
TEST(SocketOwnerText, ListenersOfTheSystemIncludeOurOwn) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, At("127.0.0.1", 0));
    const std::vector<ListeningSocketEntry> found =
        FindListenersInProcNet(At("127.0.0.1", acceptor.local_endpoint().port()));
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].uid, static_cast<std::uint32_t>(::geteuid()));
    EXPECT_NE(found[0].inode, 0U);
}

// Every way of looking up, against sockets of this process on loopback.
struct Source {
    const char* name;
    SocketOwnerLookup lookup;
};

const Source kSources[] = {
    {"diag", LookUpSocketOwnerByDiag},
    {"proc", LookUpSocketOwnerInProcNet},
    {"system", LookUpSocketOwner},
};

class LiveSockets : public ::testing::Test {
protected:
    boost::asio::io_context io;
};

TEST_F(LiveSockets, OwnSocketsBelongToThisUserInEveryFamily) {
    const auto me = static_cast<std::uint32_t>(::geteuid());
    // IPv4, IPv6, and an IPv4 client of a dual-stack IPv6 listener (mapped addresses there).
    struct Family {
        const char* listen;
        const char* connect;
    };
    for (const Family family :
         {Family{"127.0.0.1", "127.0.0.1"}, Family{"::1", "::1"}, Family{"::", "127.0.0.1"}}) {
        SCOPED_TRACE(family.listen);
        boost::system::error_code error;
        tcp::acceptor acceptor(io);
        const tcp::endpoint where(make_address(family.listen), 0);
        acceptor.open(where.protocol(), error);
        if (!error && where.address().is_v6()) {
            acceptor.set_option(boost::asio::ip::v6_only(false), error);
        }
        acceptor.bind(where, error);
        if (error) {
            GTEST_SKIP() << "no " << family.listen << " on loopback: " << error.message();
        }
        acceptor.listen();
        tcp::socket client(io);
        client.connect(
            tcp::endpoint(make_address(family.connect), acceptor.local_endpoint().port()));
        tcp::socket accepted = acceptor.accept();
        for (const Source& source : kSources) {
            SCOPED_TRACE(source.name);
            for (const SocketOwner& owner :
                 {OwnSocketOwner(acceptor, source.lookup), PeerSocketOwner(accepted, source.lookup),
                  PeerSocketOwner(client, source.lookup), OwnSocketOwner(client, source.lookup)}) {
                EXPECT_TRUE(owner.known) << owner.reason;
                EXPECT_EQ(owner.uid, me);
            }
        }
    }
}

TEST_F(LiveSockets, AClientOfAnotherUserIsSeenAsThatUser) {
    const std::string why = other_user::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    tcp::acceptor acceptor(io, At("127.0.0.1", 0));
    other_user::Child child;
    const std::string nothing;
    ASSERT_TRUE(other_user::StartClient(child, acceptor.local_endpoint().port(), nothing));
    ASSERT_NE(child.readPort(5s), 0);
    tcp::socket accepted = acceptor.accept();
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.name);
        const SocketOwner peer = PeerSocketOwner(accepted, source.lookup);
        EXPECT_TRUE(peer.known) << peer.reason;
        EXPECT_EQ(peer.uid, other_user::kNobody);
        // The accepted end is the listener's user's, whoever connected.
        const SocketOwner own = OwnSocketOwner(accepted, source.lookup);
        EXPECT_TRUE(own.known) << own.reason;
        EXPECT_EQ(own.uid, static_cast<std::uint32_t>(::geteuid()));
    }
    accepted.close();
    EXPECT_EQ(child.wait(5s), 0);
}

TEST_F(LiveSockets, AConnectionThatIsNotThereHasNoOwnerEvenBesideAListener) {
    tcp::acceptor acceptor(io, At("127.0.0.1", 0));
    // Port 1 on loopback: nothing connects from there.
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.name);
        const SocketOwner owner = source.lookup(acceptor.local_endpoint(), At("127.0.0.1", 1));
        EXPECT_FALSE(owner.known);
        EXPECT_EQ(owner.reason, "no such socket");
    }
}

TEST_F(LiveSockets, ASocketInTimeWaitHasNoOwner) {
    tcp::acceptor acceptor(io, At("127.0.0.1", 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const tcp::endpoint clientEnd = client.local_endpoint();
    const tcp::endpoint serverEnd = accepted.local_endpoint();
    // The client closes first, so its end goes to TIME_WAIT once the server has closed too.
    client.close();
    char byte = 0;
    boost::system::error_code error;
    boost::asio::read(accepted, boost::asio::buffer(&byte, 1), error);
    accepted.close();
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.name);
        SocketOwner owner;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        do {
            owner = source.lookup(clientEnd, serverEnd);
            if (owner.reason == "the socket is closed (TIME_WAIT)") {
                break;
            }
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_FALSE(owner.known);
        EXPECT_EQ(owner.reason, "the socket is closed (TIME_WAIT)");
    }
}

}  // namespace
