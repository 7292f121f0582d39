#include <winsock2.h>
#include <ws2tcpip.h>
// After the sockets headers: iphlpapi.h needs their types.
#include <iphlpapi.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "Common/Base/LocalNames.h"
#include "Common/Base/StringConv.h"

namespace {

// The machine's DNS name with its primary domain ("pc.corp.example"), or the bare DNS host name
// when it has no domain; empty when neither can be read.
std::string SystemHostName() {
    for (const COMPUTER_NAME_FORMAT format :
         {ComputerNameDnsFullyQualified, ComputerNameDnsHostname}) {
        DWORD size = 0;
        ::GetComputerNameExW(format, nullptr, &size);
        if (size == 0) {
            continue;
        }
        std::wstring name(size, L'\0');
        if (::GetComputerNameExW(format, name.data(), &size) && size > 0) {
            name.resize(size);
            return WideToNarrow(name);
        }
    }
    return {};
}

// The hosts file of the system folder (%SystemRoot%, normally C:\Windows).
std::string SystemHostsFile() {
    wchar_t root[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(root, MAX_PATH);
    if (length == 0 || length > MAX_PATH) {
        return {};
    }
    return WideToNarrow(std::wstring(root, length) + L"\\System32\\drivers\\etc\\hosts");
}

std::vector<std::string> SystemInterfaceAddresses() {
    std::vector<std::string> result;
    // The size the system asks for can grow between two calls: try a few times.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = ::GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status != NO_ERROR) {
        return result;
    }
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            if (address->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(address);
                if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                    result.emplace_back(text);
                }
            } else if (address->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
                if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
                    result.emplace_back(text);
                }
            }
        }
    }
    return result;
}

}  // namespace

LocalNameSources LocalNameSources::system() {
    LocalNameSources sources;
    sources.hostName = SystemHostName;
    sources.hostsFile = SystemHostsFile();
    sources.interfaceAddresses = SystemInterfaceAddresses;
    return sources;
}
