// The dispatcher of received control messages. Most handlers run on the read
// loop, one message at a time; "request" and "ws_upgrade" get tasks of their
// own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task_group.h"
#include "client/registration.h"
#include "client/tunnel_client.h"
#include "direct/negotiation.h"
#include "forwarding/request_forwarding.h"
#include "streams/tcp_relay.h"
#include "streams/ws_passthrough.h"

namespace ferrowyn {

namespace {

std::string textOr(const Message& msg, std::string_view member, std::string_view fallback) {
  std::string text = textMember(msg, member);
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

asio::awaitable<void> TunnelClient::dispatch(std::shared_ptr<Channel> channel, Message msg) {
  const std::string type = textMember(msg, "type");
  // The most frequent messages only hand over to tasks of their own: they
  // need no child to wait on.
  if (type == "request" || type == "ws_data") {
    try {
      if (type == "request")
        forwarder_->handleRequest(std::move(msg), tunnelCode, features);
      else
        passThroughs_->routeWSData(msg);
    } catch (const std::exception& ex) {
      say("  [错误] 处理消息 " + type + " 失败: " + ex.what() + "\n");
    }
    co_return;
  }
  // The handler runs as a child that the end of the channel cancels, so the
  // read loop never outlives its channel waiting for something. The signal
  // outlives this frame: co_spawn still uses it while it resumes us.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto onEnd = channel->onEnd([cancel] { cancel->emit(asio::cancellation_type::terminal); });
  auto [e] = co_await asio::co_spawn(ex_, handleMessage(channel, std::move(msg)),
                                     asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable)));
  onEnd.reset();
  asio::post(ex_, [cancel] {});
  if (const std::string what = describeTaskException(e); !what.empty())
    say("  [错误] 处理消息 " + type + " 失败: " + what + "\n");
}

asio::awaitable<void> TunnelClient::handleBinary(std::string_view frame) {
  // The end of the channel closes the streams' local connections, which ends
  // a write that waits for a local reader.
  try {
    co_await tcp_->handleTCPBinary(frame);
  } catch (const std::exception& ex) {
    say(std::string("  [错误] 处理数据帧失败: ") + ex.what() + "\n");
  }
}

asio::awaitable<void> TunnelClient::handleMessage(std::shared_ptr<Channel> channel, Message msg) {
  const std::string type = textMember(msg, "type");
  if (type == "ping") {
    const Message pong = {{"type", "pong"}};
    co_await channel->sendJSON(pong);  // a failed pong is not worth reporting
  } else if (type == "error") {
    say("  [错误] " + textOr(msg, "message", "未知错误") + "\n");
  } else if (type == "connected") {
    co_await handleConnected(channel, msg);
  } else if (type == "subdomain_registered") {
    registration_->handleSubdomainRegistered(msg);
  } else if (type == "subdomain_error") {
    say("  [子域名] 注册失败: " + textOr(msg, "message", "未知错误") + "\n");
  } else if (type == "http_port_registered") {
    registration_->handleHTTPPortRegistered(msg);
  } else if (type == "tcp_registered") {
    registration_->handleTCPRegistered(msg);
  } else if (type == "tcp_open") {
    co_await tcp_->handleTCPOpen(channel, std::move(msg));
  } else if (type == "tcp_close") {
    // Stream ids name TCP streams and pass-throughs alike; a visitor who
    // leaves must not leave a local WebSocket open for ever.
    const std::string id = textMember(msg, "stream_id");
    co_await tcp_->closeTCPStream(id);
    passThroughs_->endWSPassThrough(id);
  } else if (type == "request_cancel") {
    // Sent only by a server that announced streamed answers.
    if (features.streamedResponses) forwarder_->cancelRequest(textMember(msg, "id"));
  } else if (type == "request") {
    forwarder_->handleRequest(std::move(msg), tunnelCode, features);
  } else if (type == "ws_upgrade") {
    passThroughs_->handleWSUpgrade(channel, std::move(msg));
  } else if (type == "ws_data") {
    passThroughs_->routeWSData(msg);
  }
  // Any other type, an empty one included, is ignored.
}

asio::awaitable<void> TunnelClient::handleConnected(std::shared_ptr<Channel> channel, const Message& msg) {
  const std::string publicURL = textMember(msg, "public_url");
  tunnelCode = textMember(msg, "tunnel_code");
  features = serverFeaturesOf(msg);
  publicIP = textMember(msg, "client_ip");
  say("  [OK] 隧道已建立\n  [OK] 隧道编码: " + tunnelCode + "\n  [OK] 代理网址: " + publicURL + "\n");

  const Message info = {{"type", "client_info"}, {"local_port", LocalPort}, {"local_host", LocalHost}};
  co_await channel->sendJSON(info);

  // Runs here, on the read loop: nothing else is read until it is done, and
  // the end of the channel cancels it.
  if (P2P) co_await direct_->tryP2P(channel, publicIP, tunnelCode);
  co_await registration_->begin(channel);
}

}  // namespace ferrowyn
