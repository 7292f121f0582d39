#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The names and addresses by which this machine reaches itself, gathered without any DNS look-up:
// the host name, with and without its domain; every name that the hosts file maps to a loopback
// or unspecified address; every address of the machine's own network interfaces.
//
// Each source can be replaced, so that tests use their own host name, hosts file and addresses.
struct LocalNameSources {
    // The machine's host name (gethostname; on Windows its DNS name with the domain); empty when
    // it cannot be read.
    std::function<std::string()> hostName;
    // Path of the hosts file; empty for none.
    std::string hostsFile;
    // The numeric addresses of the machine's interfaces (getifaddrs; GetAdaptersAddresses), as
    // text: dotted IPv4 or IPv6 without brackets; an IPv6 zone after '%' is ignored.
    std::function<std::vector<std::string>()> interfaceAddresses;

    // The running system's sources: gethostname, /etc/hosts, getifaddrs; on Windows
    // GetComputerNameExW, the hosts file in %SystemRoot%\System32\drivers\etc,
    // GetAdaptersAddresses.
    static LocalNameSources system();
};

class LocalNames {
public:
    // Reads every source now; a source that fails adds nothing.
    explicit LocalNames(const LocalNameSources& sources);
    ~LocalNames();

    // True when host, as a URL's host serialises it (a name, dotted IPv4 or bracketed IPv6), is
    // one of this machine's names or addresses. Names compare without regard to ASCII letter case
    // and with one trailing dot ignored; IPv4 addresses also match in the IPv4-mapped and
    // IPv4-compatible IPv6 forms.
    bool contains(const std::string& host) const;

    // What was gathered: names in lower case without a trailing dot; addresses as 16 bytes, IPv4
    // in its IPv4-mapped IPv6 form.
    const std::vector<std::string>& getNames() const { return names; }
    const std::vector<std::array<std::uint8_t, 16>>& getAddresses() const { return addresses; }

private:
    void addName(std::string name);
    void addAddress(const std::array<std::uint8_t, 16>& address);

    std::vector<std::string> names;
    std::vector<std::array<std::uint8_t, 16>> addresses;
};
