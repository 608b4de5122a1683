// The dispatcher of received control messages. Most handlers run on the read
// loop, one message at a time; "request" and "ws_upgrade" get tasks of their own.
#include "client/tunnel_client.h"

namespace ferrowyn {

namespace {

std::string textOr(const Message& msg, std::string_view member, std::string_view fallback) {
  std::string text = textMember(msg, member);
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

asio::awaitable<void> TunnelClient::handleMessage(std::shared_ptr<CancelContext> ctx, Message msg) {
  const std::string type = textMember(msg, "type");
  if (type == "ping") {
    const Message pong = {{"type", "pong"}};
    co_await sendJSON(pong);  // a failed pong is not worth reporting
  } else if (type == "error") {
    say("  [错误] " + textOr(msg, "message", "未知错误") + "\n");
  } else if (type == "connected") {
    co_await handleConnected(ctx, msg);
  } else if (type == "subdomain_registered") {
    handleSubdomainRegistered(msg);
  } else if (type == "subdomain_error") {
    say("  [子域名] 注册失败: " + textOr(msg, "message", "未知错误") + "\n");
  } else if (type == "http_port_registered") {
    handleHTTPPortRegistered(msg);
  } else if (type == "tcp_registered") {
    handleTCPRegistered(msg);
  } else if (type == "tcp_open") {
    co_await handleTCPOpen(msg);
  } else if (type == "tcp_close") {
    // Stream ids name TCP streams and pass-throughs alike; a visitor who
    // leaves must not leave a local WebSocket open for ever.
    const std::string id = textMember(msg, "stream_id");
    co_await closeTCPStream(id);
    endWSPassThrough(id);
  } else if (type == "request") {
    spawnTask(proxyRequestSafe(std::move(msg)));
  } else if (type == "ws_upgrade") {
    spawnTask(handleWSUpgrade(std::move(msg)));
  } else if (type == "ws_data") {
    routeWSData(msg);
  }
  // Any other type, an empty one included, is ignored.
}

}  // namespace ferrowyn
