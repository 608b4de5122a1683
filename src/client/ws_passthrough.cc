// WebSocket pass-through to the local service. Not built yet: upgrades and
// their data are ignored.
#include "client/tunnel_client.h"

namespace ferrowyn {

asio::awaitable<void> TunnelClient::handleWSUpgrade(Message) { co_return; }

void TunnelClient::routeWSData(const Message&) {}

}  // namespace ferrowyn
