#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Common/Base/PortHolderInternal.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Who holds a port, from a TCP table that names each socket's owning process (Windows): a fake
// table here, and on Windows the system's own for a listener of this process.
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Kind = PortHolder::Kind;

tcp::endpoint At(const char* address, unsigned short port) {
    return tcp::endpoint(make_address(address), port);
}

TcpTableRow Listening(const char* address, unsigned short port, std::uint32_t processId) {
    const bool v6 = make_address(address).is_v6();
    return TcpTableRow{At(address, port), At(v6 ? "::" : "0.0.0.0", 0), false, processId};
}

constexpr std::uint32_t kOwnUser = 1000;

TEST(PortHolderTable, FindsTheListenerInTheWayAndItsProcess) {
    TcpTableRow closed = Listening("127.0.0.1", 5050, 55);
    closed.timeWait = true;
    const std::vector<TcpTableRow> rows = {
        // A connection on the port, which does not stand in the way of a bind.
        {At("127.0.0.1", 29786), At("127.0.0.1", 50000), false, 11},
        Listening("127.0.0.1", 8080, 0),  // Wine: no owner of a listening socket
        Listening("0.0.0.0", 9090, 22),
        Listening("::", 7070, 33),
        Listening("127.0.0.2", 6060, 44),
        closed,
        Listening("::ffff:127.0.0.1", 4040, 66),
        Listening("127.0.0.1", 3030, 77),  // a process that has ended
        Listening("127.0.0.1", 2020, 88),  // another user's
        Listening("127.0.0.1", 1010, 99),
        // A row that names no holder, and a later one for the same port that does.
        Listening("0.0.0.0", 8181, 0),
        Listening("::", 8181, 22),
        Listening("127.0.0.1", 8282, 77),
        Listening("::ffff:127.0.0.1", 8282, 33),
    };
    const std::map<std::uint32_t, ProcessFacts> processes = {
        {22, {"python.exe", SocketOwner::ofUser(kOwnUser)}},
        {33, {"node.exe", SocketOwner::ofUser(kOwnUser)}},
        {44, {"httpd.exe", SocketOwner::ofUser(kOwnUser)}},
        {66, {"ExternalBrowserHelper.exe", SocketOwner::ofUser(kOwnUser)}},
        {88, {"ExternalBrowserHelper.exe", SocketOwner::ofUser(1001)}},
        // A name whose user cannot be told is still this machine's process with that name.
        {99, {"bad\x01name\xC3\xA9.exe", SocketOwner::unknown("access denied")}},
    };
    std::vector<std::uint32_t> asked;
    const auto lookUp = [&processes, &asked](std::uint32_t processId) {
        asked.push_back(processId);
        const auto it = processes.find(processId);
        return it != processes.end() ? it->second : ProcessFacts{};
    };
    const struct {
        tcp::endpoint wanted;
        Kind kind;
        long pid;
        const char* name;
        std::uint32_t uid;
    } cases[] = {
        {At("127.0.0.1", 29786), Kind::kNotTold, 0, "", 0},
        {At("127.0.0.1", 8080), Kind::kNotFound, 0, "", 0},
        {At("127.0.0.1", 9090), Kind::kProcess, 22, "python.exe", 0},
        {At("::1", 9090), Kind::kProcess, 22, "python.exe", 0},
        {At("127.0.0.1", 7070), Kind::kProcess, 33, "node.exe", 0},
        {At("127.0.0.1", 6060), Kind::kNotTold, 0, "", 0},
        {At("0.0.0.0", 6060), Kind::kProcess, 44, "httpd.exe", 0},
        {At("127.0.0.1", 5050), Kind::kNotTold, 0, "", 0},
        {At("127.0.0.1", 4040), Kind::kProcess, 66, "ExternalBrowserHelper.exe", 0},
        {At("127.0.0.1", 3030), Kind::kNotFound, 0, "", 0},
        {At("127.0.0.1", 2020), Kind::kOtherUser, 88, "ExternalBrowserHelper.exe", 1001},
        {At("127.0.0.1", 1010), Kind::kProcess, 99, "bad?name??.exe", 0},
        {At("127.0.0.1", 1111), Kind::kNotTold, 0, "", 0},
        {At("127.0.0.1", 8181), Kind::kProcess, 22, "python.exe", 0},
        {At("127.0.0.1", 8282), Kind::kProcess, 33, "node.exe", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted.address().to_string() + ":" + std::to_string(c.wanted.port()));
        const PortHolder holder = FindPortHolderInTcpTable(rows, c.wanted, kOwnUser, lookUp);
        EXPECT_EQ(holder.kind, c.kind);
        EXPECT_EQ(holder.pid, c.pid);
        EXPECT_EQ(holder.name, c.name);
        EXPECT_EQ(holder.uid, c.uid);
    }
    // Process id 0 is never looked up, nor the processes of rows that are not in the way.
    for (const std::uint32_t processId : asked) {
        EXPECT_NE(processId, 0u);
        EXPECT_NE(processId, 11u);
        EXPECT_NE(processId, 55u);
    }
}

#ifdef _WIN32
// The system's table for a port this process listens on. Windows names this process, by its
// image's file name; Wine names process id 0 for every listening socket, and then the holder
// cannot be found. Which of the two the table says is read here first.
TEST(PortHolderTable, TheSystemsTableForAListenerOfThisProcess) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, At("127.0.0.1", 0));
    const tcp::endpoint endpoint = acceptor.local_endpoint();
    std::vector<TcpTableRow> rows;
    ASSERT_TRUE(ReadTcpTableRows(rows));
    long tableProcess = -1;
    for (const TcpTableRow& row : rows) {
        if (row.local == endpoint && row.remote.port() == 0) {
            tableProcess = static_cast<long>(row.processId);
        }
    }
    ASSERT_NE(tableProcess, -1) << "the table has no row for the listener";
    const PortHolder holder = FindPortHolder(endpoint);
    if (tableProcess == 0) {
        RecordProperty("table", "process id 0 (Wine)");
        EXPECT_EQ(holder.kind, Kind::kNotFound);
    } else {
        EXPECT_EQ(tableProcess, static_cast<long>(::GetCurrentProcessId()));
        wchar_t path[MAX_PATH] = {};
        const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring name(path, length);
        name.erase(0, name.find_last_of(L"\\/") + 1);
        EXPECT_EQ(holder.kind, Kind::kProcess);
        EXPECT_EQ(holder.pid, tableProcess);
        EXPECT_EQ(holder.name, std::string(name.begin(), name.end()));
    }
    acceptor.close();
    EXPECT_EQ(FindPortHolder(endpoint).kind, Kind::kNotTold) << "closed";
}
#endif

}  // namespace
