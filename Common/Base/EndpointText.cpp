/*
 * Formats address and port as one string, choosing brackets by the address family rather than by
 * searching for colons.
 */
#include "Common/Base/EndpointText.h"

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}
