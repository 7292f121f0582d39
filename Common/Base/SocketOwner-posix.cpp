#include "Common/Base/SocketOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "Common/Base/AsciiText.h"
#include "Common/Base/SocketOwnerInternal.h"
#include "Common/Base/WholeFile.h"

namespace {

using boost::asio::ip::tcp;

// An endpoint in one form for every comparison: the address as 16 bytes (IPv4 mapped into
// IPv6), the port, and whether it is an IPv4 address (mapped or not).
struct Key {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool v4 = false;

    bool operator==(const Key&) const = default;
};

Key KeyOf(const tcp::endpoint& endpoint) {
    Key key;
    key.port = endpoint.port();
    const boost::asio::ip::address address = PlainAddress(endpoint.address());
    if (address.is_v4()) {
        key.v4 = true;
        key.address = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                          .to_bytes();
    } else {
        key.address = address.to_v6().to_bytes();
    }
    return key;
}

// 16 bytes in network order from the kernel's four 32-bit words (each already in network order).
Key KeyFromDiag(std::uint8_t family, const __be32 words[4], __be16 port) {
    Key key;
    key.port = ntohs(port);
    if (family == AF_INET) {
        key.v4 = true;
        key.address[10] = 0xFF;
        key.address[11] = 0xFF;
        std::memcpy(key.address.data() + 12, &words[0], 4);
        return key;
    }
    std::memcpy(key.address.data(), words, 16);
    static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    key.v4 = std::memcmp(key.address.data(), kMappedPrefix, 12) == 0;
    return key;
}

std::string ErrnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// How long one netlink answer may take; the kernel answers an exact query at once.
constexpr long kDiagReplyTimeoutUs = 500000;

// The one netlink socket of the process, opened on first use and kept: a look-up then needs no
// descriptor of its own, so a process that is out of descriptors can still check the
// connections it has accepted (and pays no socket() and close() per connection). Queries are
// serialised; a socket that failed is closed and opened again by the next query.
class DiagSocket {
public:
    // Runs query(fd) under the lock with an open socket; Unknown when none can be opened.
    template <class Query>
    SocketOwner use(const Query& query) {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd < 0) {
            fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (fd < 0) {
                return SocketOwner::unknown(ErrnoText("socket diagnostics unavailable", errno));
            }
            timeval timeout{0, kDiagReplyTimeoutUs};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
        bool broken = false;
        SocketOwner owner = query(fd, broken);
        if (broken) {
            ::close(fd);
            fd = -1;
        }
        return owner;
    }

private:
    std::mutex mutex;
    int fd = -1;
};

// Never destroyed: threads may still look up while the process exits.
DiagSocket& Diag() {
    static DiagSocket* const socket = new DiagSocket;
    return *socket;
}

std::atomic<std::uint32_t> g_sequence{1};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

SocketOwner Query(int fd, bool& broken, const DiagRequest& message, const tcp::endpoint& local,
                  const tcp::endpoint& remote);

// Netlink messages start on 4-byte boundaries.
constexpr std::size_t Align(std::size_t length) {
    return (length + 3U) & ~std::size_t{3U};
}

}  // namespace

SocketOwner LookUpSocketOwnerByDiag(const tcp::endpoint& local, const tcp::endpoint& remote) {
    const Key localKey = KeyOf(local);
    const Key remoteKey = KeyOf(remote);
    // A listening socket has no far end: its remote key is the unspecified address of its own
    // family.
    const bool v4 = localKey.v4 && (remoteKey.v4 || remote.address().is_unspecified());

    DiagRequest message{};
    const std::uint32_t sequence = g_sequence.fetch_add(1, std::memory_order_relaxed);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: one exact look-up by the four-tuple, not a walk over every socket.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(localKey.port);
    message.request.id.idiag_dport = htons(remoteKey.port);
    if (v4) {
        std::memcpy(&message.request.id.idiag_src[0], localKey.address.data() + 12, 4);
        if (!remote.address().is_unspecified()) {
            std::memcpy(&message.request.id.idiag_dst[0], remoteKey.address.data() + 12, 4);
        }
    } else {
        std::memcpy(message.request.id.idiag_src, localKey.address.data(), 16);
        std::memcpy(message.request.id.idiag_dst, remoteKey.address.data(), 16);
    }
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    return Diag().use(
        [&](int fd, bool& broken) { return Query(fd, broken, message, local, remote); });
}

namespace {

bool SendQuery(int fd, const DiagRequest& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

// The owner that one answer of the kernel names for the endpoints asked about.
SocketOwner JudgeDiagAnswer(const inet_diag_msg& found, const tcp::endpoint& local,
                            const tcp::endpoint& remote) {
    // The kernel falls back to a listening socket of the local endpoint when no connection has
    // these endpoints; only an exact match is the socket asked for.
    const Key localKey = KeyOf(local);
    const Key foundLocal =
        KeyFromDiag(found.idiag_family, found.id.idiag_src, found.id.idiag_sport);
    const Key foundRemote =
        KeyFromDiag(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport);
    const bool remoteMatches = remote.address().is_unspecified()
                                   ? (foundRemote.port == 0 && found.idiag_state == TCP_LISTEN)
                                   : foundRemote == KeyOf(remote);
    if (!(foundLocal.address == localKey.address && foundLocal.port == localKey.port) ||
        !remoteMatches) {
        return SocketOwner::unknown("no such socket");
    }
    if (found.idiag_state == TCP_TIME_WAIT) {
        return SocketOwner::unknown("the socket is closed (TIME_WAIT)");
    }
    return SocketOwner::ofUser(found.idiag_uid);
}

// The owner named by the first message of one datagram that answers this query (by sequence
// number); nothing when none of them does. Messages of other kinds are passed over.
std::optional<SocketOwner> JudgeDiagReply(const char* reply, std::size_t received,
                                          std::uint32_t sequence, const tcp::endpoint& local,
                                          const tcp::endpoint& remote) {
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
        nlmsghdr header{};
        std::memcpy(&header, reply + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > received) {
            break;
        }
        const char* payload = reply + offset + Align(sizeof(nlmsghdr));
        const std::size_t payloadLength = header.nlmsg_len - Align(sizeof(nlmsghdr));
        offset += Align(header.nlmsg_len);
        if (header.nlmsg_seq != sequence) {
            continue;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (payloadLength < sizeof(nlmsgerr)) {
                return SocketOwner::unknown("malformed answer from socket diagnostics");
            }
            nlmsgerr error{};
            std::memcpy(&error, payload, sizeof error);
            if (error.error == -ENOENT) {
                return SocketOwner::unknown("no such socket");
            }
            return SocketOwner::unknown(ErrnoText("socket diagnostics failed", -error.error));
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg)) {
            continue;
        }
        inet_diag_msg found{};
        std::memcpy(&found, payload, sizeof found);
        return JudgeDiagAnswer(found, local, remote);
    }
    return std::nullopt;
}

SocketOwner Query(int fd, bool& broken, const DiagRequest& message, const tcp::endpoint& local,
                  const tcp::endpoint& remote) {
    if (!SendQuery(fd, message)) {
        broken = true;
        return SocketOwner::unknown(ErrnoText("socket diagnostics refused the query", errno));
    }
    alignas(nlmsghdr) char reply[8192];
    // Answers to earlier queries that came after their time are passed over.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t length = ::recv(fd, reply, sizeof reply, 0);
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            broken = errno != EAGAIN && errno != EWOULDBLOCK;
            return SocketOwner::unknown(ErrnoText("no answer from socket diagnostics", errno));
        }
        if (std::optional<SocketOwner> owner = JudgeDiagReply(
                reply, static_cast<std::size_t>(length), message.header.nlmsg_seq, local, remote)) {
            return *owner;
        }
    }
    return SocketOwner::unknown("no answer from socket diagnostics");
}

}  // namespace

namespace {

// The value of a run of at most 8 hexadecimal digits, as /proc/net prints them; false for
// anything else, a longer run included, whose value would not fit.
bool ParseHexDigits(std::string_view digits, std::uint32_t& value) {
    if (digits.size() > 8) {
        return false;
    }
    value = 0;
    for (const char c : digits) {
        const int digit = platform_ascii::HexValue(c);
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

// One hexadecimal address of /proc/net/tcp or tcp6: 32-bit words printed from memory in the
// machine's byte order, so each word goes back into memory as it was.
bool ParseProcAddress(std::string_view text, Key& key) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32) || text.size() != colon + 5) {
        return false;
    }
    std::array<std::uint8_t, 16> bytes{};
    const std::size_t words = colon / 8;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!ParseHexDigits(text.substr(i * 8, 8), word)) {
            return false;
        }
        std::memcpy(bytes.data() + (words == 1 ? 12 : i * 4), &word, 4);
    }
    std::uint32_t port = 0;
    if (!ParseHexDigits(text.substr(colon + 1), port)) {
        return false;
    }
    if (words == 1) {
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
    }
    static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    key.address = bytes;
    key.port = static_cast<std::uint16_t>(port);
    key.v4 = std::memcmp(bytes.data(), kMappedPrefix, 12) == 0;
    return true;
}

// The whole of a /proc file (whose size is not known before it is read).
bool ReadWhole(const char* path, std::string& text) {
    return ReadWholeFile(path, text) == WholeFileResult::kRead;
}

// TCP states as /proc/net/tcp numbers them, in two hexadecimal digits.
constexpr std::uint32_t kProcTimeWait = 0x06;
constexpr std::uint32_t kProcListen = 0x0A;
constexpr std::uint32_t kProcUnreadableState = ~0U;

std::uint32_t ProcState(std::string_view field) {
    std::uint32_t state = 0;
    return ParseHexDigits(field, state) ? state : kProcUnreadableState;
}

// The columns of a /proc/net/tcp line that are read: sl, local_address, rem_address, st,
// tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout, inode.
constexpr std::size_t kProcUidField = 7;
constexpr std::size_t kProcInodeField = 9;
constexpr std::size_t kProcFields = 10;

// Calls `line` with the leading fields of every line after the column heads; `count` is how many
// of them the line has (at most kProcFields).
template <class LineFunction>
void ForEachProcNetLine(const std::string& text, LineFunction line) {
    const std::string_view all(text);
    std::size_t next = all.find('\n');
    while (next != std::string_view::npos) {
        const std::size_t start = next + 1;
        next = all.find('\n', start);
        const std::string_view row = all.substr(
            start, next == std::string_view::npos ? std::string_view::npos : next - start);
        std::string_view fields[kProcFields];
        std::size_t count = 0;
        for (std::size_t at = 0; count < kProcFields;) {
            at = row.find_first_not_of(' ', at);
            if (at == std::string_view::npos) {
                break;
            }
            const std::size_t end = std::min(row.find(' ', at), row.size());
            fields[count++] = row.substr(at, end - at);
            at = end;
        }
        if (!line(fields, count)) {
            return;
        }
    }
}

// A decimal field as the kernel prints it: digits only, at most max. (strtoull would also take a
// sign and leading white space, and read a value past its range as its largest one.)
bool ParseProcDecimal(std::string_view field, unsigned long long max, unsigned long long& value) {
    if (field.empty()) {
        return false;
    }
    value = 0;
    for (const char c : field) {
        if (!platform_ascii::IsDigit(c)) {
            return false;
        }
        const auto digit = static_cast<unsigned long long>(c - '0');
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

SocketOwner FindSocketOwnerInProcNetText(const std::string& text, const tcp::endpoint& local,
                                         const tcp::endpoint& remote) {
    const Key localKey = KeyOf(local);
    const Key remoteKey = KeyOf(remote);
    const bool listening = remote.address().is_unspecified() && remote.port() == 0;
    std::optional<SocketOwner> found;
    ForEachProcNetLine(text, [&](const std::string_view* fields, std::size_t count) {
        if (count < kProcUidField + 1) {
            return true;
        }
        Key foundLocal;
        if (!ParseProcAddress(fields[1], foundLocal) || foundLocal.address != localKey.address ||
            foundLocal.port != localKey.port) {
            return true;
        }
        Key foundRemote;
        if (!ParseProcAddress(fields[2], foundRemote)) {
            return true;
        }
        const std::uint32_t state = ProcState(fields[3]);
        if (listening ? (state != kProcListen || foundRemote.port != 0)
                      : !(foundRemote.address == remoteKey.address &&
                          foundRemote.port == remoteKey.port)) {
            return true;
        }
        if (state == kProcTimeWait) {
            found = SocketOwner::unknown("the socket is closed (TIME_WAIT)");
            return false;
        }
        unsigned long long uid = 0;
        found = ParseProcDecimal(fields[kProcUidField], 0xFFFFFFFFULL, uid)
                    ? SocketOwner::ofUser(static_cast<std::uint32_t>(uid))
                    : SocketOwner::unknown("unreadable owner in the socket table");
        return false;
    });
    return found ? *found : SocketOwner::unknown("no such socket");
}

std::vector<ListeningSocketEntry> FindListenersInProcNetText(const std::string& text,
                                                             const tcp::endpoint& wanted) {
    const Key wantedKey = KeyOf(wanted);
    const Key anyV4 = KeyOf(tcp::endpoint(boost::asio::ip::address_v4::any(), wanted.port()));
    const Key anyV6 = KeyOf(tcp::endpoint(boost::asio::ip::address_v6::any(), wanted.port()));
    const bool wantsAny = wanted.address().is_unspecified();
    std::vector<ListeningSocketEntry> listeners;
    ForEachProcNetLine(text, [&](const std::string_view* fields, std::size_t count) {
        Key found;
        if (count < kProcFields || !ParseProcAddress(fields[1], found) ||
            found.port != wanted.port() || ProcState(fields[3]) != kProcListen) {
            return true;
        }
        // The wildcard addresses hold every address of their family ([::] the IPv4 ones too,
        // unless the socket is IPv6-only, which the table does not tell).
        const bool inTheWay =
            wantsAny || found == wantedKey || found == anyV6 || (found == anyV4 && wantedKey.v4);
        unsigned long long uid = 0;
        unsigned long long inode = 0;
        if (inTheWay && ParseProcDecimal(fields[kProcUidField], 0xFFFFFFFFULL, uid) &&
            ParseProcDecimal(fields[kProcInodeField], ~0ULL, inode)) {
            listeners.push_back({static_cast<std::uint32_t>(uid), inode});
        }
        return true;
    });
    return listeners;
}

std::vector<ListeningSocketEntry> FindListenersInProcNet(const tcp::endpoint& wanted) {
    std::vector<ListeningSocketEntry> listeners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        if (ReadWhole(table, text)) {
            const std::vector<ListeningSocketEntry> found =
                FindListenersInProcNetText(text, wanted);
            listeners.insert(listeners.end(), found.begin(), found.end());
        }
    }
    return listeners;
}

SocketOwner LookUpSocketOwnerInProcNet(const tcp::endpoint& local, const tcp::endpoint& remote) {
    const Key localKey = KeyOf(local);
    // An IPv4 connection can be held by an IPv4 socket (tcp) or by a dual-stack IPv6 one (tcp6,
    // mapped addresses); an IPv6 one only by an IPv6 socket.
    const char* const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    std::string why = "no such socket";
    bool readAny = false;
    for (const char* table : tables) {
        if (!localKey.v4 && std::strcmp(table, "/proc/net/tcp") == 0) {
            continue;
        }
        std::string text;
        if (!ReadWhole(table, text)) {
            continue;
        }
        readAny = true;
        SocketOwner owner = FindSocketOwnerInProcNetText(text, local, remote);
        if (owner.known || owner.reason != "no such socket") {
            return owner;
        }
    }
    if (!readAny) {
        why = "no socket table in /proc/net";
    }
    return SocketOwner::unknown(why);
}

SocketOwner LookUpSocketOwner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    SocketOwner owner = LookUpSocketOwnerByDiag(local, remote);
    if (owner.known || owner.reason == "the socket is closed (TIME_WAIT)") {
        return owner;
    }
    // Without the TCP part of socket diagnostics (a kernel module that cannot be loaded here)
    // the kernel answers as for a socket that is not there, so the tables are asked in that case
    // too.
    SocketOwner fallback = LookUpSocketOwnerInProcNet(local, remote);
    if (!fallback.known && fallback.reason != owner.reason &&
        fallback.reason != "the socket is closed (TIME_WAIT)") {
        fallback.reason = owner.reason + "; " + fallback.reason;
    }
    return fallback;
}
