#include "Common/Network/HttpServer/HttpServerPeerCheck.h"

#include <string>
#include <utility>

#include "Common/Base/EndpointText.h"
#include "Common/Base/LogRateLimiter.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/LogNames.h"

using boost::asio::ip::tcp;

namespace {

// Any local process can open connections at will: one line a second for all refusals.
LogRateLimiter g_refusedPeersLog;

}  // namespace

HttpServerPeerCheck::HttpServerPeerCheck(SocketOwnerLookup ownerLookup)
    : lookup(std::move(ownerLookup)) {}

bool HttpServerPeerCheck::calibrate(const tcp::endpoint& listening) {
    const tcp::endpoint noFarEnd(listening.address().is_v4()
                                     ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                     : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
                                 0);
    const SocketOwner owner =
        lookup ? lookup(listening, noFarEnd) : LookUpSocketOwner(listening, noFarEnd);
    on = owner.known;
    if (!on) {
        LOG_ERROR(HttpServerLogName::kPeerCheckCalibrate,
                  "Peer-user check off: the owner of the listening socket %s cannot be told (%s)",
                  EndpointText(listening).c_str(), owner.reason.c_str());
        return false;
    }
    ownUid = owner.uid;
    return true;
}

bool HttpServerPeerCheck::admit(const tcp::socket& connection) const {
    if (!on) {
        return true;
    }
    const SocketOwner peer = PeerSocketOwner(connection, lookup);
    if (peer.known && peer.uid == ownUid) {
        return true;
    }
    boost::system::error_code ignored;
    const std::string from = EndpointText(connection.remote_endpoint(ignored));
    if (peer.known) {
        LOG_ERROR_LIMITED(g_refusedPeersLog, HttpServerLogName::kPeerCheckAdmit,
                          "Refused connection from %s: its socket belongs to uid %u, not to this "
                          "server's user (uid %u)",
                          from.c_str(), peer.uid, ownUid);
    } else {
        LOG_ERROR_LIMITED(g_refusedPeersLog, HttpServerLogName::kPeerCheckAdmit,
                          "Refused connection from %s: owner of its socket unknown (%s)",
                          from.c_str(), peer.reason.c_str());
    }
    return false;
}
