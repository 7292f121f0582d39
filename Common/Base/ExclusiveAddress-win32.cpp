#include "Common/Base/ExclusiveAddress.h"

#include <winsock2.h>

#include <boost/asio/detail/socket_option.hpp>

void SetExclusiveAddressUse(boost::asio::ip::tcp::acceptor& acceptor) {
    using ExclusiveAddressUse =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(ExclusiveAddressUse(true));
}
