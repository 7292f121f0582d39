#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

// Who owns a TCP socket of this machine, as the kernel tells it: the user id of the process that
// made the socket (for an accepted connection, the user of its listening socket). Used to refuse
// a peer that belongs to another local user.
//
// Windows has no user ids: there `uid` is a number this process gives each user's security
// identifier (SID) of a process token: equal numbers mean the same SID, and the LocalSystem
// account (a service's, such as the VPN agent's) gets 0, the number of root.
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
// Windows: the system's lookup reads the TCP tables with their owning process ids
// (GetExtendedTcpTable, IPv4 and IPv6) and takes the user SID of that process's token. It first
// checks, once per process, that the table names this process as the owner of a listening
// socket and of a connection accepted on it that it makes for the test; when not (Wine reports
// process id 0 for every listening and accepted socket), no owner is ever known.
SocketOwner LookUpSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote);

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
