#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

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

// The system's answer for a bind to `wanted` that failed because the address is in use: the
// kernel's tables and /proc on Linux, the TCP table and the process's image and token on Windows.
PortHolder FindPortHolder(const boost::asio::ip::tcp::endpoint& wanted);
