// Forwarding of visitors' HTTP requests. Not built yet: requests are ignored.
#include "client/tunnel_client.h"

namespace ferrowyn {

asio::awaitable<void> TunnelClient::proxyRequestSafe(Message) { co_return; }

}  // namespace ferrowyn
