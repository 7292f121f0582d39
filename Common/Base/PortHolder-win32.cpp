#include "Common/Base/PortHolder.h"

PortHolder FindPortHolder(const boost::asio::ip::tcp::endpoint& /*wanted*/) {
    return PortHolder();
}
