#include "Common/Base/PortHolder.h"

#include "Common/Base/PortHolderInternal.h"

using boost::asio::ip::tcp;

namespace {

// A listening socket on this address stands in the way of a bind to `wanted` on the same port.
bool InTheWay(const boost::asio::ip::address& listening, const boost::asio::ip::address& wanted) {
    return listening.is_unspecified() || wanted.is_unspecified() ||
           PlainAddress(listening) == PlainAddress(wanted);
}

// The holder that one row in the way names; kNotFound when it names none that can be told.
PortHolder HolderOfRow(const TcpTableRow& row, std::uint32_t ownUser,
                       const ProcessFactsLookup& lookUp) {
    PortHolder holder;
    holder.kind = PortHolder::Kind::kNotFound;
    if (row.processId == 0) {
        return holder;
    }
    const ProcessFacts facts = lookUp(row.processId);
    if (facts.user.known && facts.user.uid != ownUser) {
        holder.kind = PortHolder::Kind::kOtherUser;
        holder.uid = facts.user.uid;
    } else if (!facts.name.empty()) {
        holder.kind = PortHolder::Kind::kProcess;
    } else {
        return holder;
    }
    holder.pid = static_cast<long>(row.processId);
    holder.name = ShownProcessName(facts.name);
    return holder;
}

}  // namespace

std::string ShownProcessName(const std::string& name) {
    std::string shown = name.substr(0, 64);
    for (char& c : shown) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return shown;
}

PortHolder FindPortHolderInTcpTable(const std::vector<TcpTableRow>& rows,
                                    const tcp::endpoint& wanted, std::uint32_t ownUser,
                                    const ProcessFactsLookup& lookUp) {
    PortHolder found;
    for (const TcpTableRow& row : rows) {
        const bool listening = !row.timeWait && row.remote.port() == 0;
        if (!listening || row.local.port() != wanted.port() ||
            !InTheWay(row.local.address(), wanted.address())) {
            continue;
        }
        found = HolderOfRow(row, ownUser, lookUp);
        if (found.kind != PortHolder::Kind::kNotFound) {
            return found;
        }
    }
    return found;
}
