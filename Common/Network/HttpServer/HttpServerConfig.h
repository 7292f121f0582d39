#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Base/SocketOwner.h"

// How long each step of a connection may take. A step that runs out closes the connection.
struct SessionDeadlines {
    // From the moment a session waits for a request (the first, or the next on a kept-alive
    // connection) until that request is completely read.
    std::chrono::milliseconds requestRead{std::chrono::seconds(30)};
    // The TLS handshake, and the TLS shutdown waiting for the peer's close notification.
    std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
    std::chrono::milliseconds tlsShutdown{std::chrono::seconds(10)};
    // Writing one response (a client that never reads).
    std::chrono::milliseconds responseWrite{std::chrono::seconds(30)};
};

// Where the embedded server listens and with which TLS material. A plain value: the server takes a
// copy at construction, so later changes to the caller's record never reach a running server.
// Nothing is checked here; a bad address or unreadable file shows only when the server starts.
class HttpServerConfig {
public:
    HttpServerConfig();
    HttpServerConfig(const HttpServerConfig& other);
    HttpServerConfig& operator=(const HttpServerConfig& other);
    ~HttpServerConfig();

    // Copies, so that the server's start iterates over lists nobody else can change meanwhile.
    std::vector<std::uint16_t> getHttpPorts() const;
    std::vector<std::uint16_t> getHttpsPorts() const;

    // Numeric IPv4 or IPv6 address every listener binds to; never resolved as a host name.
    std::string address;
    // One listener per entry, in list order; a duplicate gets a listener (and a bind failure) of
    // its own.
    std::vector<std::uint16_t> httpPorts;
    std::vector<std::uint16_t> httpsPorts;
    // PEM certificate chain and unencrypted PEM private key; read only when httpsPorts is not
    // empty.
    std::string certificateFile;
    std::string privateKeyFile;

    // ---- Who may talk to the server (off or empty by default) ----
    // Serve only peers of the server's own user: every accepted connection whose far end belongs
    // to another user, or whose owner cannot be found, is closed before anything is read from it.
    // The server's own user is the owner of its listening socket; when the system cannot tell
    // that owner, the check is off for the server's run (one 'E' line says so).
    bool sameUserPeersOnly = false;
    // How socket owners are found; empty means the system's lookup.
    SocketOwnerLookup socketOwnerLookup;
    // The Host header values the server answers, compared without regard to letter case; a
    // request with one Host field of any other value, or with several Host fields, gets an
    // empty 421 and the connection is closed. A request without Host is answered. Empty: any
    // Host.
    std::vector<std::string> allowedHosts;

    // Deadlines of every connection the server accepts.
    SessionDeadlines deadlines;
};
