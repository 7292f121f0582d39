#pragma once

#include <cstdint>
#include <cstdlib>

// The agent's IPC port from the helper's one command-line argument, which the agent writes in
// decimal: the low 16 bits of atoi's value, with no range or syntax check (text that is no number
// gives 0, "70000" gives 4464, "-1" gives 65535).
inline std::uint16_t AgentPortOfArgument(const char* argument) {
    return static_cast<std::uint16_t>(std::atoi(argument));
}
