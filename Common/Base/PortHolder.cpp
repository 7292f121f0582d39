#include "Common/Base/PortHolder.h"

using boost::asio::ip::tcp;

namespace {

// An address with IPv4 mapped into IPv6 written as the IPv4 address it stands for.
boost::asio::ip::address Plain(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// A listening socket on this address stands in the way of a bind to `wanted` on the same port.
bool InTheWay(const boost::asio::ip::address& listening, const boost::asio::ip::address& wanted) {
    return listening.is_unspecified() || wanted.is_unspecified() ||
           Plain(listening) == Plain(wanted);
}

}  // namespace

PortHolder FindPortHolderInTcpTable(const std::vector<TcpTableRow>& rows,
                                    const tcp::endpoint& wanted, std::uint32_t ownUser,
                                    const ProcessFactsLookup& lookUp) {
    for (const TcpTableRow& row : rows) {
        const bool listening = !row.timeWait && row.remote.port() == 0;
        if (!listening || row.local.port() != wanted.port() ||
            !InTheWay(row.local.address(), wanted.address())) {
            continue;
        }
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
        holder.name = facts.name.substr(0, 64);
        for (char& c : holder.name) {
            if (c < 0x20 || c > 0x7E) {
                c = '?';
            }
        }
        return holder;
    }
    return PortHolder();
}
