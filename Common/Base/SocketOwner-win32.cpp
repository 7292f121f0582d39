#include <winsock2.h>
#include <ws2tcpip.h>
// After the sockets headers: iphlpapi.h needs their types.
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
// After windows.h: the terminal services header needs its types.
#include <wtsapi32.h>

#include <array>
#include <string>
#include <vector>

#include "Common/Base/SocketOwner.h"
#include "Common/Base/SocketOwnerInternal.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

using boost::asio::ip::tcp;

namespace {

std::uint16_t PortOf(DWORD networkOrder) {
    return ntohs(static_cast<u_short>(networkOrder & 0xFFFFU));
}

// GetExtendedTcpTable for one address family, asked again while the table grows between the
// size query and the read.
bool ReadTable(ULONG family, std::vector<unsigned char>& buffer) {
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        status =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    return status == NO_ERROR;
}

bool ReadRows(std::vector<TcpTableRow>& rows) {
    bool readAny = false;
    std::vector<unsigned char> buffer;
    if (ReadTable(AF_INET, buffer)) {
        readAny = true;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            TcpTableRow entry;
            entry.local = tcp::endpoint(boost::asio::ip::address_v4(ntohl(row.dwLocalAddr)),
                                        PortOf(row.dwLocalPort));
            entry.remote = tcp::endpoint(boost::asio::ip::address_v4(ntohl(row.dwRemoteAddr)),
                                         PortOf(row.dwRemotePort));
            entry.timeWait = row.dwState == MIB_TCP_STATE_TIME_WAIT;
            entry.processId = row.dwOwningPid;
            rows.push_back(entry);
        }
    }
    if (ReadTable(AF_INET6, buffer)) {
        readAny = true;
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
        const auto v6 = [](const UCHAR(&bytes)[16]) {
            std::array<unsigned char, 16> copy{};
            for (std::size_t k = 0; k < copy.size(); ++k) {
                copy[k] = bytes[k];
            }
            return boost::asio::ip::address_v6(copy);
        };
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            TcpTableRow entry;
            entry.local = tcp::endpoint(v6(row.ucLocalAddr), PortOf(row.dwLocalPort));
            entry.remote = tcp::endpoint(v6(row.ucRemoteAddr), PortOf(row.dwRemotePort));
            entry.timeWait = row.dwState == MIB_TCP_STATE_TIME_WAIT;
            entry.processId = row.dwOwningPid;
            rows.push_back(entry);
        }
    }
    return readAny;
}

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : handle(h) {}
    ~Handle() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle; }
    HANDLE* out() { return &handle; }

private:
    HANDLE handle;
};

std::string ErrorText(const char* what, DWORD error) {
    return std::string(what) + " failed (error " + std::to_string(error) + ")";
}

SocketOwner KnownSid(PSID sid) {
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text) || text == nullptr) {
        return SocketOwner::unknown(ErrorText("ConvertSidToStringSid", ::GetLastError()));
    }
    const std::string sidText(text);
    ::LocalFree(text);
    return SocketOwner::ofUser(SocketOwnerUserNumber(sidText));
}

// The user of a process whose token this user may not open (a service's, another user's): the
// terminal services' process list names each process's user without opening it.
SocketOwner UserFromProcessList(std::uint32_t processId, const std::string& whyNotToken) {
    WTS_PROCESS_INFOW* list = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
        return SocketOwner::unknown(whyNotToken + "; " +
                                    ErrorText("WTSEnumerateProcesses", ::GetLastError()));
    }
    SocketOwner owner = SocketOwner::unknown(whyNotToken + "; the process has ended");
    for (DWORD i = 0; i < count; ++i) {
        if (list[i].ProcessId == processId) {
            owner = list[i].pUserSid != nullptr
                        ? KnownSid(list[i].pUserSid)
                        : SocketOwner::unknown(whyNotToken + "; the process list names no user");
            break;
        }
    }
    ::WTSFreeMemory(list);
    return owner;
}

// The user SID of the process's primary token; the process list when the token cannot be read.
SocketOwner UserOfProcess(std::uint32_t processId) {
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (process.get() == nullptr) {
        return UserFromProcessList(processId, ErrorText("OpenProcess", ::GetLastError()));
    }
    Handle token;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) {
        return UserFromProcessList(processId, ErrorText("OpenProcessToken", ::GetLastError()));
    }
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return SocketOwner::unknown(ErrorText("GetTokenInformation", ::GetLastError()));
    }
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return SocketOwner::unknown(ErrorText("GetTokenInformation", ::GetLastError()));
    }
    return KnownSid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

std::string SelfTestFailure(const char* step, const boost::system::error_code& error) {
    return std::string("the self-test of the TCP table failed: ") +
           boost::system::system_error(error, step).what();
}

// A listening socket on a loopback port, and a connection from client to it accepted into
// accepted; why a step failed, or empty.
std::string ConnectToSelf(tcp::acceptor& listener, tcp::socket& client, tcp::socket& accepted) {
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    boost::system::error_code error;
    const char* step = "open";
    listener.open(loopback.protocol(), error);
    if (!error) {
        step = "set_option";
        listener.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        step = "bind";
        listener.bind(loopback, error);
    }
    if (!error) {
        step = "listen";
        listener.listen(boost::asio::socket_base::max_listen_connections, error);
    }
    tcp::endpoint listening;
    if (!error) {
        step = "local_endpoint";
        listening = listener.local_endpoint(error);
    }
    if (!error) {
        step = "connect";
        client.connect(listening, error);
    }
    if (!error) {
        step = "accept";
        listener.accept(accepted, error);
    }
    return error ? SelfTestFailure(step, error) : std::string();
}

// Whether the table names this process as the owner of the listening socket and of the
// accepted connection; why not, or empty.
std::string CheckTableOwnsSelf(const tcp::acceptor& listener, const tcp::socket& accepted) {
    boost::system::error_code error;
    const tcp::endpoint listening = listener.local_endpoint(error);
    if (error) {
        return SelfTestFailure("local_endpoint", error);
    }
    const tcp::endpoint acceptedLocal = accepted.local_endpoint(error);
    if (error) {
        return SelfTestFailure("local_endpoint", error);
    }
    const tcp::endpoint acceptedRemote = accepted.remote_endpoint(error);
    if (error) {
        return SelfTestFailure("remote_endpoint", error);
    }
    std::vector<TcpTableRow> rows;
    if (!ReadRows(rows)) {
        return ErrorText("GetExtendedTcpTable", ::GetLastError());
    }
    const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
    const auto ownedHere = [&rows, self](const tcp::endpoint& local, const tcp::endpoint& remote) {
        return FindSocketOwnerInTcpTable(rows, local, remote,
                                         [self](std::uint32_t processId) {
                                             return processId == self
                                                        ? SocketOwner::ofUser(0)
                                                        : SocketOwner::unknown("another process");
                                         })
            .known;
    };
    if (!ownedHere(listening, tcp::endpoint(boost::asio::ip::address_v4::any(), 0)) ||
        !ownedHere(acceptedLocal, acceptedRemote)) {
        return "the system's TCP table does not name this process as the owner of its own "
               "listening and accepted sockets";
    }
    return {};
}

// The table is trusted only when it names this process as the owner of a listening socket and
// of a connection accepted on it, both made here for the test: Wine, for one, reports process
// id 0 for every listening and accepted socket (and ids only for connecting ones), so a peer
// check there would refuse every agent and browser. Empty when the table can be trusted, else
// why not. Asked once per process.
const std::string& TableUntrusted() {
    static const std::string kReason = []() -> std::string {
        boost::asio::io_context io;
        tcp::acceptor listener(io);
        tcp::socket client(io);
        tcp::socket accepted(io);
        if (std::string why = ConnectToSelf(listener, client, accepted); !why.empty()) {
            return why;
        }
        return CheckTableOwnsSelf(listener, accepted);
    }();
    return kReason;
}

}  // namespace

SocketOwner LookUpSocketOwner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (const std::string& why = TableUntrusted(); !why.empty()) {
        return SocketOwner::unknown(why);
    }
    std::vector<TcpTableRow> rows;
    if (!ReadRows(rows)) {
        return SocketOwner::unknown(ErrorText("GetExtendedTcpTable", ::GetLastError()));
    }
    return FindSocketOwnerInTcpTable(rows, local, remote, UserOfProcess);
}

bool ReadTcpTableRows(std::vector<TcpTableRow>& rows) {
    return ReadRows(rows);
}

SocketOwner LookUpProcessUser(std::uint32_t processId) {
    return UserOfProcess(processId);
}
