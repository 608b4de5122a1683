// Direct access. Not built yet: the client always relays through the server.
#include "client/tunnel_client.h"

namespace ferrowyn {

asio::awaitable<void> TunnelClient::tryP2P(std::shared_ptr<CancelContext>) { co_return; }

asio::awaitable<void> TunnelClient::stopP2P() { co_return; }

}  // namespace ferrowyn
