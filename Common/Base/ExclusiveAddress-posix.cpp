#include "Common/Base/ExclusiveAddress.h"

void SetExclusiveAddressUse(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
}
