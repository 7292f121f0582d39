/*
 * Claims a port exclusively and, to hold it without listening, replaces the acceptor's socket with
 * a fresh one bound to the same endpoint.
 */
#include "Common/Base/ExclusiveAddress.h"

#include <winsock2.h>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace {

using ExclusiveAddressUse =
    boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

}  // namespace

void SetExclusiveAddressUse(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(ExclusiveAddressUse(true));
}

boost::system::error_code HoldAddressWithoutListening(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code error;
    // Read before close(), since a closed acceptor has no local endpoint left to bind again.
    const boost::asio::ip::tcp::endpoint endpoint = acceptor.local_endpoint(error);
    if (error) {
        return error;
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptor.open(endpoint.protocol(), error);
    // The new socket starts with default options, so they are set again, and before bind(), where
    // they take effect.
    if (!error) {
        acceptor.set_option(ExclusiveAddressUse(true), error);
    }
    if (!error && endpoint.address().is_v6()) {
        acceptor.set_option(boost::asio::ip::v6_only(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    // A half-prepared socket is not kept; close() reports into ignored, so the caller still gets
    // the first error.
    if (error) {
        acceptor.close(ignored);
    }
    return error;
}

boost::system::error_code ListenOnHeldAddress(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code error;
    acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    return error;
}
