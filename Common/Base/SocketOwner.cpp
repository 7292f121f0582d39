/*
 * Turns a TCP endpoint pair into the user that owns the socket. The peer and own queries read
 * endpoints from a live socket and pass them to the caller's lookup, or to the system's when that
 * is empty. The table search does the matching for lookups that have rows, and leaves naming the
 * user to a callback. Failures come back as unknown owners with a reason, and the only state kept
 * between calls is the SID numbering.
 */
#include "Common/Base/SocketOwner.h"

#include <map>
#include <mutex>

#include "Common/Base/SocketOwnerInternal.h"

using boost::asio::ip::tcp;

boost::asio::ip::address PlainAddress(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

namespace {

tcp::endpoint Plain(const tcp::endpoint& endpoint) {
    return tcp::endpoint(PlainAddress(endpoint.address()), endpoint.port());
}

}  // namespace

SocketOwner FindSocketOwnerInTcpTable(const std::vector<TcpTableRow>& rows,
                                      const tcp::endpoint& local, const tcp::endpoint& remote,
                                      const ProcessUserLookup& userOfProcess) {
    const tcp::endpoint wantLocal = Plain(local);
    const tcp::endpoint wantRemote = Plain(remote);
    for (const TcpTableRow& row : rows) {
        if (Plain(row.local) != wantLocal || Plain(row.remote) != wantRemote) {
            continue;
        }
        // Tested before the process id, which can also be 0 here, so that the reason names the
        // real cause.
        if (row.timeWait) {
            return SocketOwner::unknown("the socket is closed (TIME_WAIT)");
        }
        if (row.processId == 0) {
            return SocketOwner::unknown("the system reports no owning process (process id 0)");
        }
        return userOfProcess(row.processId);
    }
    return SocketOwner::unknown("no such socket");
}

std::uint32_t SocketOwnerUserNumber(const std::string& sid) {
    if (sid == kLocalSystemSid) {
        return 0;
    }
    static std::mutex mutex;
    static std::map<std::string, std::uint32_t> numbers;
    // Held until the return, because the map is shared by all threads.
    const std::lock_guard<std::mutex> lock(mutex);
    // A new SID gets the map's size before insertion plus kFirstUserNumber: the first gets
    // kFirstUserNumber, the second one more. For a repeated SID emplace changes nothing and yields
    // the old entry. Entries must never be erased, or a number could be given out twice.
    const auto [it, added] =
        numbers.emplace(sid, static_cast<std::uint32_t>(numbers.size() + kFirstUserNumber));
    static_cast<void>(added);
    return it->second;
}

SocketOwner PeerSocketOwner(const tcp::socket& socket, const SocketOwnerLookup& lookup) {
    boost::system::error_code error;
    const tcp::endpoint local = socket.local_endpoint(error);
    if (error) {
        return SocketOwner::unknown("no local endpoint: " + error.message());
    }
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        return SocketOwner::unknown("no remote endpoint: " + error.message());
    }
    // The ends are swapped: if this socket is port 5000 connected to port 40000, the lookup seeks
    // local 40000, remote 5000.
    return lookup ? lookup(remote, local) : LookUpSocketOwner(remote, local);
}

namespace {

tcp::endpoint NoFarEnd(const tcp::endpoint& local) {
    return tcp::endpoint(local.address().is_v4()
                             ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                             : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
                         0);
}

}  // namespace

SocketOwner OwnSocketOwner(const tcp::socket& socket, const SocketOwnerLookup& lookup) {
    boost::system::error_code error;
    const tcp::endpoint local = socket.local_endpoint(error);
    if (error) {
        return SocketOwner::unknown("no local endpoint: " + error.message());
    }
    tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        // Without a peer the socket is looked up as a listening one.
        remote = NoFarEnd(local);
    }
    return lookup ? lookup(local, remote) : LookUpSocketOwner(local, remote);
}

SocketOwner OwnSocketOwner(const tcp::acceptor& acceptor, const SocketOwnerLookup& lookup) {
    boost::system::error_code error;
    const tcp::endpoint local = acceptor.local_endpoint(error);
    if (error) {
        return SocketOwner::unknown("no local endpoint: " + error.message());
    }
    return lookup ? lookup(local, NoFarEnd(local)) : LookUpSocketOwner(local, NoFarEnd(local));
}
