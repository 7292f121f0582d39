#include "Common/Base/PortHolder.h"

#include <windows.h>

#include "Common/Base/PortHolderInternal.h"
#include "Common/Base/StringConv.h"

namespace {

// The file name of the process's image; empty when the process cannot be opened or has ended.
std::string ImageName(std::uint32_t processId) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) {
        return {};
    }
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    const BOOL read = ::QueryFullProcessImageNameW(process, 0, path, &length);
    ::CloseHandle(process);
    if (!read || length == 0) {
        return {};
    }
    std::wstring name(path, length);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) {
        name.erase(0, slash + 1);
    }
    return WideToNarrow(name);
}

}  // namespace

PortHolder FindPortHolder(const boost::asio::ip::tcp::endpoint& wanted) {
    std::vector<TcpTableRow> rows;
    if (!ReadTcpTableRows(rows)) {
        return PortHolder();
    }
    // Another user's process is told as such only when this process's own user is known.
    const SocketOwner self = LookUpProcessUser(::GetCurrentProcessId());
    return FindPortHolderInTcpTable(rows, wanted, self.uid, [&self](std::uint32_t processId) {
        ProcessFacts facts{ImageName(processId),
                           SocketOwner::unknown("this process's own user is unknown")};
        if (self.known) {
            facts.user = LookUpProcessUser(processId);
        }
        return facts;
    });
}
