// Service registration after each welcome. Filled in by the registration work;
// until then a welcome is accepted and nothing is registered.
#include "client/tunnel_client.h"

namespace ferrowyn {

asio::awaitable<void> TunnelClient::handleConnected(std::shared_ptr<CancelContext>, const Message& msg) {
  tunnelCode = textMember(msg, "tunnel_code");
  publicIP = textMember(msg, "client_ip");
  co_return;
}

void TunnelClient::handleSubdomainRegistered(const Message&) {}

void TunnelClient::handleHTTPPortRegistered(const Message&) {}

}  // namespace ferrowyn
