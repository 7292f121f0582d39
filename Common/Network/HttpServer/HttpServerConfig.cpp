/*
 * Gives the settings a loopback default, memberwise copying and port lists returned by value.
 */
#include "Common/Network/HttpServer/HttpServerConfig.h"

// Loopback, so other machines cannot connect until the owner sets another address.
HttpServerConfig::HttpServerConfig() : address("127.0.0.1") {}

HttpServerConfig::HttpServerConfig(const HttpServerConfig& other) = default;

HttpServerConfig& HttpServerConfig::operator=(const HttpServerConfig& other) = default;

HttpServerConfig::~HttpServerConfig() = default;

std::vector<std::uint16_t> HttpServerConfig::getHttpPorts() const {
    return httpPorts;
}

std::vector<std::uint16_t> HttpServerConfig::getHttpsPorts() const {
    return httpsPorts;
}
