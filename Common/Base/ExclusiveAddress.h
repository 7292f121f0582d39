#pragma once

#include <boost/asio/ip/tcp.hpp>

// Asks for exclusive use of the address an open acceptor is about to bind, so that no other
// socket can bind the same port while it is held. Throws boost::system::system_error on failure.
//
// Windows: SO_EXCLUSIVEADDRUSE (SO_REUSEADDR is never set: there it would let another socket
// take the port over). Linux has no exclusive-address option and needs none: it refuses a bind
// while another socket listens on the port; SO_REUSEADDR is set instead, so that a restarted
// server binds at once while connections of its previous run linger in TIME_WAIT. SO_REUSEPORT
// is never set, as it would let a second listener share the port.
void SetExclusiveAddressUse(boost::asio::ip::tcp::acceptor& acceptor);
