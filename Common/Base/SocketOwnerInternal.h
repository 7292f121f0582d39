#pragma once

// The pieces of the socket-owner look-up that its own files share (SocketOwner.cpp,
// SocketOwner-posix.cpp, SocketOwner-win32.cpp) and that the port holder builds on, each system's
// sources on their own, and what tests, fuzz targets and the benchmark reach of them. Not for the
// helper's layers: they use SocketOwner.h.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Common/Base/SocketOwner.h"

// An address with IPv4 mapped into IPv6 (::ffff:a.b.c.d) as the IPv4 address it stands for, so
// that both spellings compare equal; any other address as it is.
boost::asio::ip::address PlainAddress(const boost::asio::ip::address& address);

#ifndef _WIN32
// The two Linux sources on their own.
SocketOwner LookUpSocketOwnerByDiag(const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& remote);
SocketOwner LookUpSocketOwnerInProcNet(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& remote);

// Finds the socket in the text of /proc/net/tcp or /proc/net/tcp6 (the machine's own byte order,
// as the kernel writes it). `reason` of an unknown owner says "no such socket" when no line fits.
SocketOwner FindSocketOwnerInProcNetText(const std::string& text,
                                         const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remote);

// A listening socket of /proc/net/tcp or tcp6 that stands in the way of a bind to `wanted`: one
// on the same port whose address is the wanted one (IPv4 also in its mapped IPv6 form), or an
// unspecified address on either side (0.0.0.0, or [::], whose dual-stack listener takes IPv4
// connections too). `inode` names the socket in /proc/<pid>/fd ("socket:[inode]").
struct ListeningSocketEntry {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};
std::vector<ListeningSocketEntry> FindListenersInProcNetText(
    const std::string& text, const boost::asio::ip::tcp::endpoint& wanted);
// The same in /proc/net/tcp and /proc/net/tcp6 (those that can be read), in that order.
std::vector<ListeningSocketEntry> FindListenersInProcNet(
    const boost::asio::ip::tcp::endpoint& wanted);
#endif

// One row of a TCP table that names each socket's owning process.
struct TcpTableRow {
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;  // unspecified address, port 0, for a listening socket
    bool timeWait = false;
    std::uint32_t processId = 0;
};

// The user of a running process, or why it cannot be told.
using ProcessUserLookup = std::function<SocketOwner(std::uint32_t processId)>;

#ifdef _WIN32
// The system's TCP tables (GetExtendedTcpTable, IPv4 then IPv6) with each socket's owning
// process; false when neither can be read.
bool ReadTcpTableRows(std::vector<TcpTableRow>& rows);
// The user of a running process: its token's user SID, or the process list's when this user may
// not open the token.
SocketOwner LookUpProcessUser(std::uint32_t processId);
#endif

// Finds the row with exactly these endpoints (IPv4-mapped IPv6 and IPv4 spellings compare equal)
// and asks userOfProcess for its process's user. Unknown when no row fits ("no such socket"),
// when the socket is in TIME_WAIT, and when the row names process id 0 (the system's idle
// process, and what Wine reports for every socket).
SocketOwner FindSocketOwnerInTcpTable(const std::vector<TcpTableRow>& rows,
                                      const boost::asio::ip::tcp::endpoint& local,
                                      const boost::asio::ip::tcp::endpoint& remote,
                                      const ProcessUserLookup& userOfProcess);

// The LocalSystem account, the one a Windows service such as the VPN agent runs as. It gets the
// number 0, the number of root: the rules that accept root's sockets accept it.
inline constexpr const char* kLocalSystemSid = "S-1-5-18";
// The first number given to any other SID.
inline constexpr std::uint32_t kFirstUserNumber = 1000;

// The number for a SID in its text form ("S-1-5-21-..."): 0 for LocalSystem, otherwise the same
// number for the same text for the life of the process, a different one for each other text.
// Safe to call from any thread.
std::uint32_t SocketOwnerUserNumber(const std::string& sid);
