#include "Common/Base/LocalNames.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "Common/Base/AsciiText.h"
#include "Common/Base/NumericAddress.h"

namespace {

using Address = std::array<std::uint8_t, 16>;

std::string NormalName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), platform_ascii::ToLower<char>);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

bool AllZero(const std::uint8_t* begin, const std::uint8_t* end) {
    return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
}

// Numeric text (dotted IPv4, IPv6 with or without brackets and zone) as 16 bytes; IPv4 and the
// IPv4-compatible IPv6 form (other than :: and ::1) become the IPv4-mapped form, so that each
// IPv4 address has one spelling.
std::optional<Address> ParseAddress(std::string text) {
    Address bytes{};
    std::uint8_t v4[4] = {};
    if (numeric_address::ParseIPv4Text(text.c_str(), v4)) {
        std::copy(std::begin(v4), std::end(v4), bytes.begin() + 12);
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
        return bytes;
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos) {
        text.resize(zone);
    }
    std::uint8_t v6[16] = {};
    if (!numeric_address::ParseIPv6Text(text.c_str(), v6)) {
        return std::nullopt;
    }
    std::copy(std::begin(v6), std::end(v6), bytes.begin());
    const std::uint8_t* b = bytes.data();
    if (AllZero(b, b + 12) && !AllZero(b + 12, b + 15)) {
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
    }
    return bytes;
}

bool IsLoopbackOrUnspecified(const Address& a) {
    const std::uint8_t* b = a.data();
    const bool mapped = AllZero(b, b + 10) && b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) {
        return b[12] == 127 || AllZero(b + 12, b + 16);
    }
    return AllZero(b, b + 15) && (b[15] == 0 || b[15] == 1);
}

}  // namespace

LocalNames::LocalNames(const LocalNameSources& sources) {
    if (sources.hostName) {
        const std::string host = NormalName(sources.hostName());
        addName(host);
        // The name without its domain reaches the machine as well (the resolver's search list,
        // the hosts file's short alias).
        addName(host.substr(0, host.find('.')));
    }
    if (!sources.hostsFile.empty()) {
        std::ifstream file(sources.hostsFile);
        std::string line;
        while (std::getline(file, line)) {
            line.resize(std::min(line.find('#'), line.size()));
            std::istringstream words(line);
            std::string address;
            if (!(words >> address)) {
                continue;
            }
            const std::optional<Address> parsed = ParseAddress(address);
            if (!parsed || !IsLoopbackOrUnspecified(*parsed)) {
                continue;
            }
            for (std::string name; words >> name;) {
                addName(NormalName(name));
            }
        }
    }
    if (sources.interfaceAddresses) {
        for (const std::string& text : sources.interfaceAddresses()) {
            if (const std::optional<Address> parsed = ParseAddress(text)) {
                addAddress(*parsed);
            }
        }
    }
}

LocalNames::~LocalNames() = default;

void LocalNames::addName(std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
    }
}

void LocalNames::addAddress(const Address& address) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(address);
    }
}

bool LocalNames::contains(const std::string& host) const {
    if (const std::optional<Address> parsed = ParseAddress(host)) {
        return std::find(addresses.begin(), addresses.end(), *parsed) != addresses.end();
    }
    const std::string name = NormalName(host);
    return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}
