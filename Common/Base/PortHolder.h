#pragma once

#include <cstdint>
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

// The system's answer for a bind to `wanted` that failed because the address is in use. On
// Windows it is always kNotTold: the TCP table there names a listener's process, but the bind
// error alone already says the port is taken and the lookup is left out.
PortHolder FindPortHolder(const boost::asio::ip::tcp::endpoint& wanted);
