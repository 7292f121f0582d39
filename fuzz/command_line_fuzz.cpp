// Reads every input as the helper's one command-line argument and checks the agent's port that
// the helper takes from it (AgentPortOfArgument) against a second reading of the decimal text:
//
//   leading white space (space, \t, \n, \v, \f, \r) is skipped, then an optional sign and the
//   longest run of digits; what follows is ignored. The value saturates at the limits of a long
//   (as atoi's strtol does), is cut to an int and then to its low 16 bits. No digits: 0.
//
// The argument ends at its first NUL, as a C string does.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ExternalBrowserHelper/AgentPort.h"
#include "fuzz/FuzzCheck.h"

namespace {

std::uint16_t ReadPort(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The magnitude, held only as far as it matters: past 2^63 every value saturates.
    constexpr unsigned long long kLimit = 1ULL << 63;
    unsigned long long magnitude = 0;
    bool beyond = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<unsigned long long>(text[i] - '0');
        if (beyond || magnitude > (kLimit - digit) / 10) {
            beyond = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (beyond || magnitude > kLimit) {
            return 0;  // LONG_MIN, whose low 16 bits are 0
        }
        return static_cast<std::uint16_t>((0 - magnitude) & 0xFFFFU);
    }
    if (beyond || magnitude > kLimit - 1) {
        return 0xFFFF;  // LONG_MAX
    }
    return static_cast<std::uint16_t>(magnitude & 0xFFFFU);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The documented examples, so that both readings are held to them.
    for (const char* text : {"70000", "-1", "x", "29786"}) {
        Require(AgentPortOfArgument(text) == ReadPort(text), "the examples read alike");
    }
    Require(ReadPort("70000") == 4464 && ReadPort("-1") == 65535 && ReadPort("x") == 0,
            "the documented examples hold");
    static_assert(sizeof(long) == 8, "the second reading assumes a 64-bit long");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string argument(reinterpret_cast<const char*>(data), size);
    argument.resize(std::min(argument.find('\0'), argument.size()));
    Require(AgentPortOfArgument(argument.c_str()) == ReadPort(argument),
            "the port is the low 16 bits of the argument's saturated decimal value");
    return 0;
}
