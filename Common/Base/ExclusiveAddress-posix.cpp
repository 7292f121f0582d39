/*
 * Moves a bound acceptor between listening and merely holding its port, with SO_REUSEADDR on for
 * bind and listen and off while held.
 */
#include "Common/Base/ExclusiveAddress.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/socket_base.hpp>

void SetExclusiveAddressUse(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
}

boost::system::error_code HoldAddressWithoutListening(boost::asio::ip::tcp::acceptor& acceptor) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    // A failure here returns before the option is changed, so the socket keeps SO_REUSEADDR.
    if (::connect(acceptor.native_handle(), &unspecified, sizeof unspecified) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    boost::system::error_code error;
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(false), error);
    return error;
}

boost::system::error_code ListenOnHeldAddress(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code error;
    // Must precede listen(); if it fails, the acceptor is left bound and not listening.
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (error) {
        return error;
    }
    acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    return error;
}
