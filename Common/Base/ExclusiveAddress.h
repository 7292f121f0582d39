#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Asks for exclusive use of the address an open acceptor is about to bind, so that no other
// socket can bind the same port while it is held. Throws boost::system::system_error on failure.
//
// Windows: SO_EXCLUSIVEADDRUSE (SO_REUSEADDR is never set: there it would let another socket
// take the port over). Linux has no exclusive-address option and needs none: it refuses a bind
// while another socket listens on the port; SO_REUSEADDR is set instead, so that a restarted
// server binds at once while connections of its previous run linger in TIME_WAIT. SO_REUSEPORT
// is never set, as it would let a second listener share the port.
void SetExclusiveAddressUse(boost::asio::ip::tcp::acceptor& acceptor);

// Stops a listening acceptor listening while its address stays bound to it: connections to the
// address are refused, and no other socket, of any user, with or without an address-reuse option,
// can bind it until the acceptor listens again (ListenOnHeldAddress) or is closed. Cancel the
// acceptor's pending accept first. On failure the acceptor may be closed (see below); the caller
// must then open and bind it afresh.
//
// Linux: connect() with AF_UNSPEC disconnects the listening socket (its queued connections are
// reset) and leaves the port bound; then SO_REUSEADDR is cleared. A bound socket without it
// conflicts with every later bind of the address, SO_REUSEADDR or not; one that kept it would
// let another socket with SO_REUSEADDR bind beside it, and listen.
// Windows: a listening socket cannot stop listening, so the acceptor is closed and opened again,
// with SO_EXCLUSIVEADDRUSE (and IPV6_V6ONLY for IPv6), bound to the same endpoint and not
// listening: that refuses connections and every other bind of the address. The bind fails while
// connections accepted by the closed socket are still open or in TIME_WAIT with an exclusive
// address; the acceptor then stays closed.
boost::system::error_code HoldAddressWithoutListening(boost::asio::ip::tcp::acceptor& acceptor);

// Makes an acceptor held by HoldAddressWithoutListening listen again with the largest backlog,
// SO_REUSEADDR set again on Linux (without it the listen fails while connections of the port
// linger in TIME_WAIT).
boost::system::error_code ListenOnHeldAddress(boost::asio::ip::tcp::acceptor& acceptor);
