#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Common/Base/SocketOwner.h"

// Who holds a TCP port that a bind could not take, as far as the system tells: the kernel names
// the listening socket and its owner, and the process holding it is found among the processes
// whose descriptors may be read.
struct PortHolder {
    enum class Kind {
        kNotTold,           // no listening socket in the way is in the socket tables
        kProcess,           // pid and name of a process that holds the socket
        kOtherUser,         // the socket's owner is another user (uid), whose processes stay hidden
        kThisUserNotFound,  // the socket is this user's, but no process readable here holds it
        kNotFound,          // the table names no process that can be found (Windows)
    };
    Kind kind = Kind::kNotTold;
    std::uint32_t uid = 0;
    long pid = 0;
    // The process's command name, printable ASCII only (others shown as '?').
    std::string name;
};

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
// table that names each socket's owning process (Windows' GetExtendedTcpTable): the first
// listening row on the same port whose address is the wanted one or unspecified on either side
// (as for the Linux tables). kNotTold without such a row; kNotFound when the row names process
// id 0 (Wine names no owner of a listening socket) or a process that lookUp cannot find;
// kOtherUser (with the user's number) for a process of another user than ownUser; else
// kProcess with its id and image name.
PortHolder FindPortHolderInTcpTable(const std::vector<TcpTableRow>& rows,
                                    const boost::asio::ip::tcp::endpoint& wanted,
                                    std::uint32_t ownUser, const ProcessFactsLookup& lookUp);

// The system's answer for a bind to `wanted` that failed because the address is in use: the
// kernel's tables and /proc on Linux, the TCP table and the process's image and token on Windows.
PortHolder FindPortHolder(const boost::asio::ip::tcp::endpoint& wanted);
