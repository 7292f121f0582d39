#pragma once

// Processes of another local user, for the tests of the peer-user rules: a child forked from the
// test drops to the user "nobody" (uid and gid 65534) and then plays a client or a listener on
// loopback. Needs root; OtherUserUnavailable() says why not. The children make only plain system
// calls, end by themselves within their time limit, and report through a pipe.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace other_user {

inline constexpr std::uint32_t kNobody = 65534;

// Empty when this process can start children of another user, else the reason for the skip.
inline std::string OtherUserUnavailable() {
    return ::geteuid() == 0 ? std::string()
                            : "needs root to start a process of the user nobody (uid 65534)";
}

// A child of the user nobody. Its pipe carries what it reports; it is killed when the object goes
// and has not ended.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (fromChild >= 0) {
            ::close(fromChild);
        }
        if (toChild >= 0) {
            ::close(toChild);
        }
    }

    // Up to `size` bytes that the child reported, waiting at most timeout for the first.
    std::string read(std::size_t size, std::chrono::milliseconds timeout) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fromChild, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char chunk[4096];
            const ssize_t n = ::read(fromChild, chunk, std::min(sizeof chunk, size - bytes.size()));
            if (n <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    // The port the child reported first (2 bytes, network order), or 0.
    std::uint16_t readPort(std::chrono::milliseconds timeout) {
        const std::string bytes = read(2, timeout);
        if (bytes.size() != 2) {
            return 0;
        }
        return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                          static_cast<unsigned char>(bytes[1]));
    }
    // Tells the child to finish (it waits for the end of its control pipe).
    void release() {
        if (toChild >= 0) {
            ::close(toChild);
            toChild = -1;
        }
    }
    // The exit code once the child has ended within the time.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid > 0) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            ::usleep(2000);
        }
        return std::nullopt;
    }

    pid_t pid = -1;
    int fromChild = -1;
    int toChild = -1;

    // Forks; the child drops to nobody, runs body(report, control) and exits 0 (3 when it
    // cannot drop). Ended by SIGALRM after `seconds`.
    template <class Body>
    bool start(unsigned seconds, const Body& body) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) != 0) {
            return false;
        }
        if (::pipe2(down, O_CLOEXEC) != 0) {
            ::close(up[0]);
            ::close(up[1]);
            return false;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            ::alarm(seconds);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(3);
            }
            body(up[1], down[0]);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild = up[0];
        toChild = down[1];
        return pid > 0;
    }
};

inline void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

inline void ReportPort(int report, std::uint16_t port) {
    const char bytes[2] = {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    WriteAll(report, bytes, 2);
}

// The loopback address of one family with a port, ready for bind() or connect().
struct Loopback {
    Loopback(bool ipv6, std::uint16_t port) : v6(ipv6) {
        if (v6) {
            address6.sin6_family = AF_INET6;
            address6.sin6_port = htons(port);
            address6.sin6_addr = in6addr_loopback;
        } else {
            address4.sin_family = AF_INET;
            address4.sin_port = htons(port);
            address4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
    }
    int family() const { return v6 ? AF_INET6 : AF_INET; }
    sockaddr* get() {
        return v6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address4);
    }
    socklen_t size() const { return v6 ? sizeof address6 : sizeof address4; }
    std::uint16_t port() const { return ntohs(v6 ? address6.sin6_port : address4.sin_port); }

    bool v6;
    sockaddr_in address4{};
    sockaddr_in6 address6{};
};

// A client of the user nobody: connects to 127.0.0.1:port (or [::1]:port), reports its own port,
// sends request, then reports every byte it receives until the server closes the connection (or
// the child's time is up). `request` must outlive start (the child has its own copy of the
// memory).
inline bool StartClient(Child& child, std::uint16_t port, const std::string& request,
                        unsigned seconds = 10, bool ipv6 = false) {
    const char* data = request.data();
    const std::size_t size = request.size();
    return child.start(seconds, [port, data, size, ipv6](int report, int /*control*/) {
        Loopback address(ipv6, port);
        const int fd = ::socket(address.family(), SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, address.get(), address.size()) != 0) {
            ::_exit(4);
        }
        Loopback own(ipv6, 0);
        socklen_t length = own.size();
        ::getsockname(fd, own.get(), &length);
        ReportPort(report, own.port());
        if (size > 0) {
            ::send(fd, data, size, MSG_NOSIGNAL);
        }
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            WriteAll(report, chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
}

// A listener of the user nobody on 127.0.0.1 at a port the system picks: reports the port,
// accepts one connection and holds it until the test releases the child.
inline bool StartListener(Child& child, unsigned seconds = 15) {
    return child.start(seconds, [](int report, int control) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(4);
        }
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ReportPort(report, ntohs(address.sin_port));
        const int connection = ::accept(fd, nullptr, nullptr);
        char byte = 0;
        // Holds the connection until the test closes the control pipe.
        while (::read(control, &byte, 1) > 0) {
        }
        if (connection >= 0) {
            ::close(connection);
        }
        ::close(fd);
    });
}

// A listener of the user nobody on [::1]:port, IPv6 only, as a program that wants the
// connections browsers make to "localhost" first: reports 1 once it listens (0 when it could not
// bind), then holds the socket until the test releases the child.
inline bool StartIpv6Listener(Child& child, std::uint16_t port, unsigned seconds = 15) {
    return child.start(seconds, [port](int report, int control) {
        Loopback address(true, port);
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int on = 1;
        const bool listening =
            fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
            ::bind(fd, address.get(), address.size()) == 0 && ::listen(fd, 4) == 0;
        const char byte = listening ? 1 : 0;
        WriteAll(report, &byte, 1);
        char ignored = 0;
        while (::read(control, &ignored, 1) > 0) {
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
}

// The ways another user may try to take a loopback port, each on a fresh socket: the address
// family, with or without SO_REUSEADDR, and whether it then listens.
struct TakeAttempt {
    bool ipv6;
    bool reuseAddress;
    bool listen;
};
inline constexpr TakeAttempt kTakeAttempts[] = {
    {false, false, false}, {false, true, false}, {false, false, true}, {false, true, true},
    {true, false, false},  {true, true, false},  {true, false, true},  {true, true, true},
};
inline constexpr std::size_t kTakeAttemptCount = sizeof kTakeAttempts / sizeof kTakeAttempts[0];

// A child of the user nobody that makes every attempt of kTakeAttempts on port, one after the
// other (each socket closed before the next), and reports one byte per attempt: 0 when the port
// was taken, else the errno of the step that failed (capped at 255).
inline bool StartPortTaker(Child& child, std::uint16_t port, unsigned seconds = 10) {
    return child.start(seconds, [port](int report, int /*control*/) {
        for (const TakeAttempt& attempt : kTakeAttempts) {
            Loopback address(attempt.ipv6, port);
            const int fd = ::socket(address.family(), SOCK_STREAM, 0);
            const int on = 1;
            int error = 0;
            if (fd < 0) {
                error = errno;
            } else if (attempt.ipv6 &&
                       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
                error = errno;
            } else if (attempt.reuseAddress &&
                       ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
                error = errno;
            } else if (::bind(fd, address.get(), address.size()) != 0) {
                error = errno;
            } else if (attempt.listen && ::listen(fd, 4) != 0) {
                error = errno;
            }
            if (fd >= 0) {
                ::close(fd);
            }
            const char byte = static_cast<char>(error > 255 ? 255 : error);
            WriteAll(report, &byte, 1);
        }
    });
}

}  // namespace other_user
