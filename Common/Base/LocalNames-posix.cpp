/*
 * Fills a LocalNameSources with this system's ways to learn the machine's names and addresses: two
 * functions and the path of the hosts file. The functions are handed over, not called, so system()
 * itself queries nothing. Both report a failure as an empty result.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "Common/Base/LocalNames.h"

namespace {

std::string SystemHostName() {
    // The zeroed buffer has one byte more than gethostname() may fill, so even a name of
    // HOST_NAME_MAX characters ends in a null.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::vector<std::string> SystemInterfaceAddresses() {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return result;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, which must not be dereferenced.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                result.emplace_back(text);
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // inet_ntop() writes no scope, so a link-local address appears as fe80::1, without a
            // suffix such as %eth0.
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
                result.emplace_back(text);
            }
        }
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace

LocalNameSources LocalNameSources::system() {
    LocalNameSources sources;
    sources.hostName = SystemHostName;
    sources.hostsFile = "/etc/hosts";
    sources.interfaceAddresses = SystemInterfaceAddresses;
    return sources;
}
