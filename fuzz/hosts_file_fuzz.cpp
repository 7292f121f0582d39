// Writes every input to a file and reads it as the machine's hosts file (LocalNames with that
// file as its only source), then checks the names gathered against a second reading:
//
//   lines end at '\n'; a '#' starts a comment that runs to the end of the line; words are
//   separated by white space (space, \t, \n, \v, \f, \r); the first word of a line is an
//   address, every other word a name for it. Only the names of a loopback (127.0.0.0/8, ::1,
//   and the IPv4-mapped and -compatible forms) or unspecified (0.0.0.0, ::) address count; an
//   address may be bracketed and carry an IPv6 zone after '%'.
//
// Properties: the names are exactly those, in lower case, without one trailing dot, each once,
// in the order of their first appearance; contains() finds each as the file spells it, in any
// letter case, and with one trailing dot more, unless it reads as an address (a browser would
// reach that address, not a name); no address is gathered from the file.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Common/Base/LocalNames.h"
#include "fuzz/FuzzCheck.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::optional<std::array<std::uint8_t, 16>> ReadAddress(std::string text) {
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(text, ec);
    if (!ec) {
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, v4).to_bytes();
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    text.resize(std::min(text.find('%'), text.size()));
    const auto v6 = boost::asio::ip::make_address_v6(text, ec);
    if (ec) {
        return std::nullopt;
    }
    return v6.to_bytes();
}

// Loopback or unspecified, in any of its spellings.
bool ReachesThisMachine(const std::array<std::uint8_t, 16>& b) {
    bool zero10 = true;
    for (std::size_t i = 0; i < 10; ++i) {
        zero10 = zero10 && b[i] == 0;
    }
    if (!zero10) {
        return false;
    }
    const bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    const bool compatible = b[10] == 0 && b[11] == 0;
    const bool v4Zero = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
    if (mapped) {
        return b[12] == 127 || v4Zero;
    }
    if (!compatible) {
        return false;
    }
    // ::, ::1, and the IPv4-compatible form of a 127/8 address.
    return (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) || b[12] == 127;
}

// The names in the form they are kept; spellings: each as the file writes it (in lower case).
std::vector<std::string> ExpectedNames(const std::string& text,
                                       std::vector<std::string>& spellings) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line.resize(std::min(line.find('#'), line.size()));
        std::vector<std::string> words;
        std::string word;
        for (const char c : line + ' ') {
            if (!IsSpace(c)) {
                word += Lower(c);
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        if (words.empty()) {
            continue;
        }
        const auto address = ReadAddress(words.front());
        if (!address || !ReachesThisMachine(*address)) {
            continue;
        }
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string name = words[i];
            spellings.push_back(name);
            if (name.back() == '.') {
                name.pop_back();
            }
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

std::string g_path;

void RemoveFile() {
    std::remove(g_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_hosts_file.XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    Require(fd >= 0, "a file for the hosts text can be made");
    ::close(fd);
    g_path = pattern;
    std::atexit(RemoveFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::FILE* file = std::fopen(g_path.c_str(), "wb");
        Require(file != nullptr, "the hosts text is written");
        Require(std::fwrite(text.data(), 1, text.size(), file) == text.size(), "it is written");
        Require(std::fclose(file) == 0, "it is written in full");
    }
    LocalNameSources sources;
    sources.hostsFile = g_path;
    const LocalNames names(sources);
    std::vector<std::string> spellings;
    Require(names.getNames() == ExpectedNames(text, spellings),
            "the names are those of the loopback and unspecified lines, once each, in order");
    Require(names.getAddresses().empty(), "the hosts file adds no address");
    for (const std::string& spelling : spellings) {
        if (ReadAddress(spelling)) {
            Require(!names.contains(spelling),
                    "a name that reads as an address is not taken as one");
            continue;
        }
        if (spelling == ".") {
            continue;  // no name at all
        }
        std::string upper;
        for (const char c : spelling) {
            upper += Upper(c);
        }
        Require(names.contains(spelling) && names.contains(upper),
                "every name of the file is found as the file spells it, in any letter case");
        if (spelling.back() != '.') {
            Require(names.contains(spelling + "."), "and with a trailing dot");
        }
    }
    return 0;
}
