#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Many non-blocking loopback connections that each send the same bytes as fast as the server
// takes them and then hold still, for the tests of a server's read deadline. The connections
// close with the object.
class StalledClients {
public:
    // Connects count clients to 127.0.0.1:port.
    StalledClients(std::uint16_t port, std::size_t count);
    ~StalledClients();
    StalledClients(const StalledClients&) = delete;
    StalledClients& operator=(const StalledClients&) = delete;

    // A request head and all but the last byte of the body it announces, made in place: freeing
    // a large block would make the allocator keep later ones of that size rather than give them
    // back, and a figure of resident size would show the allocator.
    static std::string stalledRequest(const std::string& head, std::size_t bodySize);

    // Whether every connection was made.
    bool connected() const { return made == clients.size(); }
    std::size_t size() const { return clients.size(); }
    // One pass of sending the rest of bytes on every connection; whether any byte went out.
    bool sendSome(const std::string& bytes);
    // The connections that have sent all the bytes.
    std::size_t sentAll() const { return done; }
    // One pass of reading on every connection the server has not closed; the number it has
    // closed (or reset) so far.
    std::size_t collectClosed();

private:
    struct Client {
        int fd = -1;
        std::size_t sent = 0;
        bool closed = false;
    };
    std::vector<Client> clients;
    std::size_t made = 0;
    std::size_t done = 0;
    std::size_t closedCount = 0;
};
