#pragma once

#include <chrono>
#include <cstddef>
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
    // The lingering close of a plain connection: once its sending side is shut down, the peer's
    // further bytes are read and dropped for at most this long before the socket closes. Short:
    // on loopback the peer's bytes and its end of stream arrive at once, and a peer that keeps its
    // side open must not hold a session for long.
    std::chrono::milliseconds lingeringClose{std::chrono::seconds(1)};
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
    // Further numeric addresses served beside `address`: every port gets one listener per address,
    // `address` first, with the same routes and rules. An IPv6 listener takes IPv6 connections only
    // (IPV6_V6ONLY), so "::1" beside "127.0.0.1" holds the IPv6 loopback and nothing else. One of
    // these that the machine does not have (no IPv6 at all, or the address on no interface) is
    // passed over with one 'I' line; any other failure fails the start as for `address`.
    std::vector<std::string> additionalAddresses;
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
    // empty 421 and the connection is closed. An HTTP/1.1 request without Host gets an empty 400
    // and the connection is closed (HTTP/1.1 requires the field); an HTTP/1.0 one is answered.
    // Empty: any Host, and none.
    std::vector<std::string> allowedHosts;

    // Deadlines of every connection the server accepts.
    SessionDeadlines deadlines;

    // ---- Memory ----
    // The largest request body read; a request that announces or sends more is not answered and
    // its connection is closed ("read failed: body limit exceeded"). A string body is reserved
    // at its announced length before any of it arrives, so this is also what one connection can
    // make the server hold.
    static constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;
    std::uint64_t bodyLimit = kDefaultBodyLimit;
    // Give freed memory back to the system after a burst of connections has ended (the allocator
    // keeps it otherwise, and the process stays at its largest size). Off by default: it acts on
    // the whole process's heap.
    bool releaseMemoryAfterBursts = false;
};
