#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// Who owns a TCP socket of this machine, as the kernel tells it: the user id of the process that
// made the socket (for an accepted connection, the user of its listening socket). Used to refuse
// a peer that belongs to another local user.
//
// Windows has no user ids: there `uid` is a number this process gives each user's security
// identifier (SID) of a process token, by SocketOwnerUserNumber: equal numbers mean the same SID.
struct SocketOwner {
    bool known = false;
    std::uint32_t uid = 0;
    // Why the owner is unknown, a short text for the log; empty when it is known.
    std::string reason;

    static SocketOwner ofUser(std::uint32_t uid) { return SocketOwner{true, uid, {}}; }
    static SocketOwner unknown(std::string why) { return SocketOwner{false, 0, std::move(why)}; }
};

// Finds the owner of the TCP socket whose own (local) endpoint is `local` and whose far end is
// `remote`. For a listening socket, `remote` is the unspecified address with port 0. An IPv4
// address mapped into IPv6 (::ffff:a.b.c.d) is looked up as the IPv4 address it stands for.
// Only a socket with exactly these endpoints counts; a socket in TIME_WAIT has no owner any more
// (the kernel reports 0 for it) and counts as unknown.
using SocketOwnerLookup = std::function<SocketOwner(const boost::asio::ip::tcp::endpoint& local,
                                                    const boost::asio::ip::tcp::endpoint& remote)>;

// Linux: the system's lookup is socket diagnostics (NETLINK_SOCK_DIAG, inet_diag, one exact query)
// first; when that finds no owner (unavailable, or no such socket, which is also its answer where
// the TCP part of it is missing), /proc/net/tcp and /proc/net/tcp6. A socket in TIME_WAIT is not
// looked for again. Safe to call from any thread.
SocketOwner LookUpSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote);

// Windows: the system's lookup reads the TCP tables with their owning process ids
// (GetExtendedTcpTable, IPv4 and IPv6) and takes the user SID of that process's token. It first
// checks, once per process, that the table names this process as the owner of a listening
// socket and of a connection accepted on it that it makes for the test; when not (Wine reports
// process id 0 for every listening and accepted socket), no owner is ever known.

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

// The owner of the far end of a connected socket: the lookup asked for the socket whose local
// endpoint is this one's remote endpoint and the other way round. An empty lookup means the
// system's.
SocketOwner PeerSocketOwner(const boost::asio::ip::tcp::socket& socket,
                            const SocketOwnerLookup& lookup = {});

// The owner of this socket itself (listening or connected), by the same lookup.
SocketOwner OwnSocketOwner(const boost::asio::ip::tcp::socket& socket,
                           const SocketOwnerLookup& lookup = {});
SocketOwner OwnSocketOwner(const boost::asio::ip::tcp::acceptor& acceptor,
                           const SocketOwnerLookup& lookup = {});
