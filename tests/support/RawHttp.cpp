#include "tests/support/RawHttp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RawHttp {

namespace {

// A connected socket to the loopback address of the family, or -1 with errno set.
int ConnectLoopback(std::uint16_t port, bool nonBlocking, bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    address6.sin6_addr = in6addr_loopback;
    const int connected =
        ipv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
             : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (connected != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (nonBlocking) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

std::string ExchangeOn(int fd, const std::string& request, std::chrono::milliseconds timeout);

}  // namespace

int Connect(std::uint16_t port, bool nonBlocking) {
    return ConnectLoopback(port, nonBlocking, false);
}

int ConnectV6(std::uint16_t port, bool nonBlocking) {
    return ConnectLoopback(port, nonBlocking, true);
}

int ConnectError(std::uint16_t port, bool ipv6) {
    const int fd = ConnectLoopback(port, false, ipv6);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

std::string Exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout) {
    return ExchangeOn(Connect(port), request, timeout);
}

std::string ExchangeV6(std::uint16_t port, const std::string& request,
                       std::chrono::milliseconds timeout) {
    return ExchangeOn(ConnectV6(port), request, timeout);
}

bool CanConnectV6(std::uint16_t port) {
    return ConnectError(port, true) == 0;
}

namespace {

std::string ExchangeOn(int fd, const std::string& request, std::chrono::milliseconds timeout) {
    if (fd < 0) {
        return {};
    }
    size_t written = 0;
    while (written < request.size()) {
        const ssize_t n =
            ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        // Once a complete head is in, wait only briefly for anything that might follow.
        const bool haveHead = received.find("\r\n\r\n") != std::string::npos;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (haveHead && wait > std::chrono::milliseconds(150)) {
            wait = std::chrono::milliseconds(150);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            if (haveHead) {
                break;
            }
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return received;
}

}  // namespace

bool CanConnect(std::uint16_t port) {
    const int fd = Connect(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace RawHttp
