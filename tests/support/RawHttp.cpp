#include "tests/support/RawHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RawHttp {

int Connect(std::uint16_t port, bool nonBlocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    if (nonBlocking) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

std::string Exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout) {
    const int fd = Connect(port);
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

bool CanConnect(std::uint16_t port) {
    const int fd = Connect(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace RawHttp
