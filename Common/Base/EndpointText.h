#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

// "127.0.0.1:29786", "[::1]:29786": an endpoint as the log and the documents write it, an IPv6
// address in brackets so that its colons stay apart from the port's (as in a URL's authority).
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);
