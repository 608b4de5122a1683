// TCP service declaration and the stream relay. Not built yet: stream
// messages are accepted and ignored.
#include "client/tunnel_client.h"

namespace ferrowyn {

void TunnelClient::handleTCPRegistered(const Message&) {}

asio::awaitable<void> TunnelClient::handleTCPOpen(const Message&) { co_return; }

asio::awaitable<void> TunnelClient::closeTCPStream(std::string) { co_return; }

asio::awaitable<void> TunnelClient::handleTCPBinary(std::string_view) { co_return; }

asio::awaitable<void> TunnelClient::cleanupAllTCP() { co_return; }

}  // namespace ferrowyn
