#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "Common/Base/SocketOwner.h"

// Admits only connections whose far end belongs to the server's own user: with a server on a
// shared machine, another local user could otherwise hand this user's programs data (an SSO
// token) or take it. The server's own user is the owner of its listening socket, found the same
// way as every peer's, so both owners come from the same source.
class HttpServerPeerCheck {
public:
    // An empty lookup means the system's.
    explicit HttpServerPeerCheck(SocketOwnerLookup ownerLookup);

    // The start-up self-check on a listening endpoint: when its owner cannot be told, the check
    // cannot work on this system and stays off, with one 'E' line. Returns whether it is on.
    bool calibrate(const boost::asio::ip::tcp::endpoint& listening);
    bool active() const { return on; }

    // True to keep the connection; false when its peer belongs to another user or its owner
    // cannot be found (a rate-limited 'E' line). Reads nothing from the connection.
    bool admit(const boost::asio::ip::tcp::socket& connection) const;

private:
    SocketOwnerLookup lookup;
    bool on = false;
    std::uint32_t ownUid = 0;
};
