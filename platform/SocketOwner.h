#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// Who owns a TCP socket of this machine, as the kernel tells it: the user id of the process that
// made the socket (for an accepted connection, the user of its listening socket). Used to refuse
// a peer that belongs to another local user.
struct SocketOwner {
    bool known = false;
    std::uint32_t uid = 0;
    // Why the owner is unknown, a short text for the log; empty when it is known.
    std::string reason;

    static SocketOwner Known(std::uint32_t uid) { return SocketOwner{true, uid, {}}; }
    static SocketOwner Unknown(std::string why) { return SocketOwner{false, 0, std::move(why)}; }
};

// Finds the owner of the TCP socket whose own (local) endpoint is `local` and whose far end is
// `remote`. For a listening socket, `remote` is the unspecified address with port 0. An IPv4
// address mapped into IPv6 (::ffff:a.b.c.d) is looked up as the IPv4 address it stands for.
// Only a socket with exactly these endpoints counts; a socket in TIME_WAIT has no owner any more
// (the kernel reports 0 for it) and counts as unknown.
using SocketOwnerLookup = std::function<SocketOwner(const boost::asio::ip::tcp::endpoint& local,
                                                    const boost::asio::ip::tcp::endpoint& remote)>;

// The system's lookup: socket diagnostics (NETLINK_SOCK_DIAG, inet_diag, one exact query) first;
// when that finds no owner (unavailable, or no such socket, which is also its answer where the
// TCP part of it is missing), /proc/net/tcp and /proc/net/tcp6. A socket in TIME_WAIT is not
// looked for again. Safe to call from any thread.
SocketOwner LookUpSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote);

// The two sources on their own.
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
