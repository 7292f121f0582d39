#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Common/Base/SocketOwnerInternal.h"

// The matching behind the Windows lookup: the system's TCP table with owning process ids, each
// process's token user SID numbered by SocketOwnerUserNumber. Fake tables here; Wine reports
// process id 0 for every row, so the real one says nothing there.
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

tcp::endpoint At(const char* address, unsigned short port) {
    return tcp::endpoint(make_address(address), port);
}

const tcp::endpoint kListening = At("127.0.0.1", 29786);
const tcp::endpoint kNoFarEnd = At("0.0.0.0", 0);
const tcp::endpoint kAccepted = At("127.0.0.1", 29786);
const tcp::endpoint kBrowser = At("127.0.0.1", 50001);

// Processes and the SIDs of their users; a process missing here cannot be opened.
const std::map<std::uint32_t, std::string> kProcessUsers = {
    {100, "S-1-5-21-1-2-3-1001"},  // the helper
    {200, "S-1-5-21-1-2-3-1001"},  // the same user's browser
    {300, "S-1-5-21-1-2-3-1002"},  // another user's program
    {400, "S-1-5-18"},             // a service as LocalSystem
};

SocketOwner FakeUser(std::uint32_t processId) {
    const auto it = kProcessUsers.find(processId);
    if (it == kProcessUsers.end()) {
        return SocketOwner::unknown("OpenProcess failed (error 5)");
    }
    return SocketOwner::ofUser(SocketOwnerUserNumber(it->second));
}

TcpTableRow Row(tcp::endpoint local, tcp::endpoint remote, std::uint32_t processId,
                bool timeWait = false) {
    return TcpTableRow{local, remote, timeWait, processId};
}

const std::vector<TcpTableRow> kTable = {
    Row(kListening, kNoFarEnd, 100),
    Row(kAccepted, kBrowser, 100),
    Row(kBrowser, kAccepted, 200),
    Row(At("127.0.0.1", 50002), kAccepted, 300),
    Row(At("::1", 50003), At("::1", 29786), 400),
    Row(At("127.0.0.1", 50004), kAccepted, 300, true),
    Row(At("127.0.0.1", 50005), kAccepted, 0),
    Row(At("127.0.0.1", 50006), kAccepted, 999),
};

SocketOwner Find(const tcp::endpoint& local, const tcp::endpoint& remote) {
    return FindSocketOwnerInTcpTable(kTable, local, remote, FakeUser);
}

TEST(SocketOwnerTable, FindsTheRowWithExactlyTheseEndpoints) {
    const SocketOwner helper = Find(kListening, kNoFarEnd);
    const SocketOwner browser = Find(kBrowser, kAccepted);
    const SocketOwner other = Find(At("127.0.0.1", 50002), kAccepted);
    ASSERT_TRUE(helper.known);
    ASSERT_TRUE(browser.known);
    ASSERT_TRUE(other.known);
    // The same SID gives the same number through different processes; another SID another one.
    EXPECT_EQ(browser.uid, helper.uid);
    EXPECT_NE(other.uid, helper.uid);
    // The accepted connection's own row is the helper's, not its peer's.
    EXPECT_EQ(Find(kAccepted, kBrowser).uid, helper.uid);
    // A local endpoint alone is not enough: the far end must fit too.
    const SocketOwner wrongFarEnd = Find(kBrowser, At("127.0.0.1", 29787));
    EXPECT_FALSE(wrongFarEnd.known);
    EXPECT_EQ(wrongFarEnd.reason, "no such socket");
}

TEST(SocketOwnerTable, MappedAndPlainIPv4CompareEqual) {
    const SocketOwner mapped = Find(At("::ffff:127.0.0.1", 50001), At("::ffff:127.0.0.1", 29786));
    ASSERT_TRUE(mapped.known);
    EXPECT_EQ(mapped.uid, Find(kBrowser, kAccepted).uid);
    EXPECT_TRUE(Find(At("::1", 50003), At("::1", 29786)).known);
    EXPECT_FALSE(Find(At("127.0.0.1", 50003), At("127.0.0.1", 29786)).known);
}

TEST(SocketOwnerTable, RowsWithoutATellableOwnerAreUnknown) {
    struct Case {
        unsigned short port;
        const char* reason;
    };
    for (const Case& c :
         {Case{50004, "the socket is closed (TIME_WAIT)"},
          Case{50005, "the system reports no owning process (process id 0)"},
          Case{50006, "OpenProcess failed (error 5)"}, Case{50099, "no such socket"}}) {
        const SocketOwner owner = Find(At("127.0.0.1", c.port), kAccepted);
        EXPECT_FALSE(owner.known) << c.port;
        EXPECT_EQ(owner.reason, c.reason) << c.port;
    }
}

// What Wine reports: every row with process id 0, the helper's own listener included, so the
// start-up self-check finds the check unavailable.
TEST(SocketOwnerTable, AWineTableTellsNoOwner) {
    std::vector<TcpTableRow> wine = kTable;
    for (TcpTableRow& row : wine) {
        row.processId = 0;
    }
    const SocketOwner own = FindSocketOwnerInTcpTable(wine, kListening, kNoFarEnd, FakeUser);
    EXPECT_FALSE(own.known);
    EXPECT_EQ(own.reason, "the system reports no owning process (process id 0)");
}

TEST(SocketOwnerTable, LocalSystemIsNumberedAsRoot) {
    EXPECT_EQ(SocketOwnerUserNumber(kLocalSystemSid), 0U);
    EXPECT_EQ(Find(At("::1", 50003), At("::1", 29786)).uid, 0U);
    const std::uint32_t a = SocketOwnerUserNumber("S-1-5-21-9-9-9-500");
    const std::uint32_t b = SocketOwnerUserNumber("S-1-5-21-9-9-9-501");
    EXPECT_GE(a, kFirstUserNumber);
    EXPECT_GE(b, kFirstUserNumber);
    EXPECT_NE(a, b);
    EXPECT_EQ(SocketOwnerUserNumber("S-1-5-21-9-9-9-500"), a);
}

}  // namespace
