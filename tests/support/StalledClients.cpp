#include "tests/support/StalledClients.h"

#include <sys/socket.h>

#include <unistd.h>
#include <cerrno>

#include "tests/support/RawHttp.h"

StalledClients::StalledClients(std::uint16_t port, std::size_t count) : clients(count) {
    for (Client& client : clients) {
        client.fd = RawHttp::Connect(port, true);
        if (client.fd >= 0) {
            ++made;
        }
    }
}

StalledClients::~StalledClients() {
    for (const Client& client : clients) {
        if (client.fd >= 0) {
            ::close(client.fd);
        }
    }
}

std::string StalledClients::stalledRequest(const std::string& head, std::size_t bodySize) {
    std::string bytes;
    bytes.reserve(head.size() + bodySize - 1);
    bytes.append(head).append(bodySize - 1, 'b');
    return bytes;
}

bool StalledClients::sendSome(const std::string& bytes) {
    bool progress = false;
    for (Client& client : clients) {
        if (client.fd < 0 || client.sent == bytes.size()) {
            continue;
        }
        const ssize_t n =
            ::send(client.fd, bytes.data() + client.sent, bytes.size() - client.sent, MSG_NOSIGNAL);
        if (n > 0) {
            progress = true;
            client.sent += static_cast<std::size_t>(n);
            done += client.sent == bytes.size() ? 1U : 0U;
        }
    }
    return progress;
}

std::size_t StalledClients::collectClosed() {
    for (Client& client : clients) {
        char chunk[256];
        if (client.fd < 0 || client.closed) {
            continue;
        }
        // A server that closes with bytes of ours unread resets the connection instead.
        const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            client.closed = true;
            ++closedCount;
        }
    }
    return closedCount;
}
