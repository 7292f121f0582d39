// Reads every input as the text of /proc/net/tcp or /proc/net/tcp6 and checks the two readers of
// the socket tables, FindSocketOwnerInProcNetText (the peer check's owner look-up) and
// FindListenersInProcNetText (the port holder's line), against a second reading made here:
//
//   the first line holds the column heads; every other line is fields separated by spaces: sl,
//   local and remote address, state, queues, timer, retransmits, uid, timeout, inode. An
//   address is 8 (IPv4) or 32 (IPv6) hexadecimal digits, ':', and the port in 4; each group of 8
//   digits is a 32-bit word as it lies in memory. The state is hexadecimal (06 TIME_WAIT,
//   0A LISTEN); uid and inode are plain decimal, as the kernel prints them.
//
// Input: one byte that picks the endpoints to look for, then the text. The endpoints come from a
// line of the text itself (so that the fuzzer finds matches), in the IPv4 or the mapped IPv6
// spelling, as a connection or as a listener, or are fixed ones when no line has an address.
//
// Properties: both readers give exactly what the second reading gives; the owner look-up names
// a reason whenever the owner is unknown.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Common/Base/SocketOwnerInternal.h"
#include "fuzz/FuzzCheck.h"

namespace {

using boost::asio::ip::tcp;
using Bytes = std::array<std::uint8_t, 16>;

struct Address {
    Bytes bytes{};
    std::uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsMapped(const Bytes& bytes) {
    return std::memcmp(bytes.data(), kMapped, 12) == 0;
}

std::optional<std::uint32_t> Hex(const std::string& text) {
    if (text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

std::optional<unsigned long long> Decimal(const std::string& text, unsigned long long max) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<unsigned long long>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Address> ReadAddress(const std::string& text) {
    const std::size_t words = text.size() == 13 ? 1 : text.size() == 37 ? 4 : 0;
    if (words == 0 || text[words * 8] != ':') {
        return std::nullopt;
    }
    Address address;
    for (std::size_t i = 0; i < words; ++i) {
        const std::optional<std::uint32_t> word = Hex(text.substr(i * 8, 8));
        if (!word) {
            return std::nullopt;
        }
        std::memcpy(address.bytes.data() + (words == 1 ? 12 : i * 4), &*word, 4);
    }
    if (words == 1) {
        address.bytes[10] = 0xFF;
        address.bytes[11] = 0xFF;
    }
    const std::optional<std::uint32_t> port = Hex(text.substr(words * 8 + 1));
    if (!port) {
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(*port);
    return address;
}

std::vector<std::vector<std::string>> Lines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::size_t at = text.find('\n');
    while (at != std::string::npos) {
        const std::size_t start = at + 1;
        at = text.find('\n', start);
        const std::string line =
            text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        std::vector<std::string> fields;
        std::string field;
        for (const char c : line + ' ') {
            if (c != ' ') {
                field += c;
            } else if (!field.empty()) {
                fields.push_back(field);
                field.clear();
            }
        }
        lines.push_back(fields);
    }
    return lines;
}

Address Of(const tcp::endpoint& endpoint) {
    Address address;
    address.port = endpoint.port();
    boost::asio::ip::address ip = endpoint.address();
    if (ip.is_v4()) {
        ip = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4());
    }
    address.bytes = ip.to_v6().to_bytes();
    return address;
}

tcp::endpoint EndpointOf(const Address& address, bool v4Spelling) {
    const boost::asio::ip::address_v6 v6(address.bytes);
    if (v4Spelling && IsMapped(address.bytes)) {
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), address.port};
    }
    return {v6, address.port};
}

SocketOwner ExpectedOwner(const std::vector<std::vector<std::string>>& lines,
                          const tcp::endpoint& local, const tcp::endpoint& remote) {
    const bool listening = remote.address().is_unspecified() && remote.port() == 0;
    for (const std::vector<std::string>& fields : lines) {
        if (fields.size() < 8) {
            continue;
        }
        const std::optional<Address> foundLocal = ReadAddress(fields[1]);
        const std::optional<Address> foundRemote = ReadAddress(fields[2]);
        if (!foundLocal || !(*foundLocal == Of(local)) || !foundRemote) {
            continue;
        }
        const std::optional<std::uint32_t> state = Hex(fields[3]);
        const bool fits =
            listening ? state == 0x0AU && foundRemote->port == 0 : *foundRemote == Of(remote);
        if (!fits) {
            continue;
        }
        if (state == 0x06U) {
            return SocketOwner::unknown("the socket is closed (TIME_WAIT)");
        }
        const std::optional<unsigned long long> uid = Decimal(fields[7], 0xFFFFFFFFULL);
        return uid ? SocketOwner::ofUser(static_cast<std::uint32_t>(*uid))
                   : SocketOwner::unknown("unreadable owner in the socket table");
    }
    return SocketOwner::unknown("no such socket");
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> ExpectedListeners(
    const std::vector<std::vector<std::string>>& lines, const tcp::endpoint& wanted) {
    const Address want = Of(wanted);
    const bool wantsAny = wanted.address().is_unspecified();
    std::vector<std::pair<std::uint32_t, std::uint64_t>> listeners;
    for (const std::vector<std::string>& fields : lines) {
        if (fields.size() < 10) {
            continue;
        }
        const std::optional<Address> found = ReadAddress(fields[1]);
        if (!found || found->port != wanted.port() || Hex(fields[3]) != 0x0AU) {
            continue;
        }
        Bytes anyV4{};
        std::memcpy(anyV4.data(), kMapped, 12);
        const bool unspecifiedV6 = found->bytes == Bytes{};
        const bool unspecifiedV4 = found->bytes == anyV4;
        if (!(wantsAny || *found == want || unspecifiedV6 ||
              (unspecifiedV4 && IsMapped(want.bytes)))) {
            continue;
        }
        const std::optional<unsigned long long> uid = Decimal(fields[7], 0xFFFFFFFFULL);
        const std::optional<unsigned long long> inode = Decimal(fields[9], ~0ULL);
        if (uid && inode) {
            listeners.emplace_back(static_cast<std::uint32_t>(*uid), *inode);
        }
    }
    return listeners;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return -1;
    }
    const std::uint8_t pick = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::vector<std::string>> lines = Lines(text);

    // The endpoints: those of the line the low bits pick, among the lines with addresses.
    std::vector<std::pair<Address, Address>> candidates;
    for (const std::vector<std::string>& fields : lines) {
        if (fields.size() >= 3) {
            const std::optional<Address> local = ReadAddress(fields[1]);
            const std::optional<Address> remote = ReadAddress(fields[2]);
            if (local && remote) {
                candidates.emplace_back(*local, *remote);
            }
        }
    }
    const bool v4Spelling = (pick & 0x10) != 0;
    const bool asListener = (pick & 0x20) != 0;
    const bool anyWanted = (pick & 0x40) != 0;
    tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 29786);
    tcp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"), 40000);
    if (!candidates.empty()) {
        const auto& chosen = candidates[(pick & 0x0F) % candidates.size()];
        local = EndpointOf(chosen.first, v4Spelling);
        remote = EndpointOf(chosen.second, v4Spelling);
    }
    if (asListener) {
        remote = tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    }
    const SocketOwner owner = FindSocketOwnerInProcNetText(text, local, remote);
    const SocketOwner expected = ExpectedOwner(lines, local, remote);
    Require(owner.known == expected.known && owner.uid == expected.uid &&
                owner.reason == expected.reason,
            "the owner is the one of the first line with exactly these endpoints");
    Require(owner.known == owner.reason.empty(), "an unknown owner comes with a reason");

    tcp::endpoint wanted = local;
    if (anyWanted) {
        wanted =
            tcp::endpoint(v4Spelling ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                     : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
                          local.port());
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> found;
    for (const ListeningSocketEntry& entry : FindListenersInProcNetText(text, wanted)) {
        found.emplace_back(entry.uid, entry.inode);
    }
    Require(found == ExpectedListeners(lines, wanted),
            "the listeners in the way are those of the lines that hold them");
    return 0;
}
