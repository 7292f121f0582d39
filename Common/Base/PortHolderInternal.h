#pragma once

// The pieces of the port holder that its own files share (PortHolder.cpp, PortHolder-posix.cpp,
// PortHolder-win32.cpp), each system's search on its own, and what tests reach of them. Not for
// the helper's layers: they use PortHolder.h.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Common/Base/PortHolder.h"
#include "Common/Base/SocketOwnerInternal.h"

// A process's name as a PortHolder shows it: its first 64 bytes, each outside printable ASCII
// as '?'.
std::string ShownProcessName(const std::string& name);

#ifndef _WIN32
// Looks for the holder of a listening socket of `listeners` among the processes under procRoot
// (normally /proc): the first process with a descriptor "socket:[inode]" of one of them. When
// none is found: kOtherUser for a socket of another uid than ownUid, else kThisUserNotFound.
PortHolder FindPortHolderAmong(const std::vector<ListeningSocketEntry>& listeners,
                               const std::string& procRoot, std::uint32_t ownUid);
#endif

// What the system tells of a process: its image's file name (empty when the process cannot be
// found) and its user.
struct ProcessFacts {
    std::string name;
    SocketOwner user = SocketOwner::unknown("not looked up");
};
using ProcessFactsLookup = std::function<ProcessFacts(std::uint32_t processId)>;

// The holder of a listening socket in the way of a bind to `wanted`, among the rows of a TCP
// table that names each socket's owning process (Windows' GetExtendedTcpTable): a listening row
// on the same port whose address is the wanted one or unspecified on either side (as for the
// Linux tables), the first of them that names a process lookUp can tell: kOtherUser (with the
// user's number) for a process of another user than ownUser, else kProcess with its id and image
// name. A row that names process id 0 (Wine names no owner of a listening socket) or a process
// that lookUp cannot find is passed over, as a later row for the port (the other address family,
// say) may name the holder. kNotFound when there are such rows only; kNotTold without any.
PortHolder FindPortHolderInTcpTable(const std::vector<TcpTableRow>& rows,
                                    const boost::asio::ip::tcp::endpoint& wanted,
                                    std::uint32_t ownUser, const ProcessFactsLookup& lookUp);
