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
#include "inspect/recorder.h"
#include "direct/negotiation.h"
#include "forwarding/request_forwarding.h"
#include "protocol/stream_frame.h"
#include "streams/tcp_relay.h"
#include "streams/ws_passthrough.h"

namespace ferrowyn {
namespace {

// The extensions a welcome announced, by name (for the inspector).
std::vector<std::string> featureNames(const ServerFeatures& f) {
  std::vector<std::string> names;
  if (f.headerLists) names.emplace_back(kHeaderListsFeature);
  if (f.streamedResponses) names.emplace_back(kStreamedResponsesFeature);
  if (f.flowControl) names.emplace_back(kFlowControlFeature);
  if (f.streamedRequests) names.emplace_back(kStreamedRequestsFeature);
  if (f.wsSubprotocols) names.emplace_back(kWsSubprotocolsFeature);
  return names;
}

}  // namespace

namespace {

std::string textOr(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

asio::awaitable<void> TunnelClient::dispatch(std::shared_ptr<Channel> channel, msg::ServerMessage m) {
  // The most frequent messages only hand over to tasks of their own or to
  // queues: they need no child to wait on.
  if (handOver(channel, m)) co_return;
  if (std::holds_alternative<msg::Ignored>(m)) co_return;
  const std::string type(msg::typeOf(m));
  // The handler runs as a child that the end of the channel cancels, so the
  // read loop never outlives its channel waiting for something. The signal
  // outlives this frame: co_spawn still uses it while it resumes us.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto onEnd = channel->onEnd([cancel] { cancel->emit(asio::cancellation_type::terminal); });
  auto [e] = co_await asio::co_spawn(ex_, handleMessage(channel, std::move(m)),
                                     asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable)));
  onEnd.reset();
  asio::post(ex_, [cancel] {});
  if (const std::string what = describeTaskException(e); !what.empty())
    say("  [错误] 处理消息 " + type + " 失败: " + what + "\n");
}

bool TunnelClient::handOver(const std::shared_ptr<Channel>& channel, msg::ServerMessage& m) {
  const Session& session = channel->session();
  try {
    if (auto* request = std::get_if<msg::Request>(&m)) {
      forwarder_->handleRequest(channel, std::move(*request), session.tunnelCode, session.features);
    } else if (auto* data = std::get_if<msg::WsData>(&m)) {
      passThroughs_->routeWSData(std::move(*data));
    } else if (const auto* credit = std::get_if<msg::Credit>(&m)) {
      // Stream ids name TCP streams and pass-throughs alike.
      if (!session.features.flowControl) return true;
      if (credit->request)
        forwarder_->handleCredit(*credit);
      else if (!tcp_->handleCredit(*credit))
        passThroughs_->handleCredit(*credit);
    } else if (const auto* blocked = std::get_if<msg::Blocked>(&m)) {
      // Only a sender is blocked: the server sends the streams' data and
      // the bodies of requests, each under a stream id.
      if (!session.features.flowControl || blocked->request) return true;
      if (!tcp_->handleBlocked(*blocked) && !passThroughs_->handleBlocked(*blocked)) forwarder_->handleBlocked(*blocked);
    } else if (auto* start = std::get_if<msg::RequestStart>(&m)) {
      if (session.features.streamedRequests)
        forwarder_->handleRequestStart(channel, std::move(*start), session.tunnelCode, session.features);
    } else if (const auto* end = std::get_if<msg::RequestEnd>(&m)) {
      if (session.features.streamedRequests) forwarder_->handleRequestEnd(end->id);
    } else {
      return false;
    }
  } catch (const std::exception& ex) {
    say("  [错误] 处理消息 " + std::string(msg::typeOf(m)) + " 失败: " + ex.what() + "\n");
  }
  return true;
}

void TunnelClient::handleBinary(std::string_view frame) {
  // Queued for the stream's local side (or a request's body): the read loop
  // never waits for it.
  try {
    if (tcp_->handleTCPBinary(frame)) return;
    if (const auto body = parseStreamFrame(frame)) forwarder_->handleBodyFrame(body->streamID, body->payload);
  } catch (const std::exception& ex) {
    say(std::string("  [错误] 处理数据帧失败: ") + ex.what() + "\n");
  }
}

// The messages handled on the read loop ("request" and "ws_data" never get
// here; kinds this client does not handle were left out by the parser).
asio::awaitable<void> TunnelClient::handleMessage(std::shared_ptr<Channel> channel, msg::ServerMessage m) {
  if (std::holds_alternative<msg::Ping>(m)) {
    const msg::Pong pong;
    co_await channel->sendJSON(pong);  // a failed pong is not worth reporting
  } else if (const auto* error = std::get_if<msg::ServerError>(&m)) {
    say("  [错误] " + textOr(error->message, "未知错误") + "\n");
  } else if (const auto* welcome = std::get_if<msg::Welcome>(&m)) {
    co_await handleConnected(channel, *welcome);
  } else if (const auto* sub = std::get_if<msg::SubdomainRegistered>(&m)) {
    registration_->handleSubdomainRegistered(*channel, *sub);
  } else if (const auto* subError = std::get_if<msg::SubdomainError>(&m)) {
    say("  [子域名] 注册失败: " + textOr(subError->message, "未知错误") + "\n");
    if (recorder_) recorder_->registrationAnswered("subdomain", textOr(subError->message, "未知错误"));
  } else if (const auto* port = std::get_if<msg::HttpPortRegistered>(&m)) {
    registration_->handleHTTPPortRegistered(*channel, *port);
  } else if (const auto* tcp = std::get_if<msg::TcpRegistered>(&m)) {
    registration_->handleTCPRegistered(*channel, *tcp);
  } else if (auto* open = std::get_if<msg::TcpOpen>(&m)) {
    // Credit only with a server that announced it (and was told we take it).
    open->credit = open->credit && channel->session().features.flowControl;
    tcp_->handleTCPOpen(channel, std::move(*open));
  } else if (const auto* close = std::get_if<msg::TcpClose>(&m)) {
    // Stream ids name TCP streams and pass-throughs alike; a visitor who
    // leaves must not leave a local WebSocket open for ever.
    tcp_->closeTCPStream(close->streamID);
    passThroughs_->endWSPassThrough(close->streamID);
  } else if (const auto* cancel = std::get_if<msg::RequestCancel>(&m)) {
    // Sent only by a server that announced streamed answers or credit.
    const ServerFeatures& features = channel->session().features;
    if (features.streamedResponses || features.flowControl) forwarder_->cancelRequest(cancel->id);
  } else if (auto* upgrade = std::get_if<msg::WsUpgrade>(&m)) {
    upgrade->credit = upgrade->credit && channel->session().features.flowControl;
    passThroughs_->handleWSUpgrade(channel, std::move(*upgrade));
  }
}

asio::awaitable<void> TunnelClient::handleConnected(std::shared_ptr<Channel> channel, const msg::Welcome& welcome) {
  Session& session = channel->session();
  session.tunnelCode = welcome.tunnelCode;
  session.publicURL = welcome.publicURL;
  session.publicIP = welcome.clientIP;
  session.features = welcome.features;
  say("  [OK] 隧道已建立\n  [OK] 隧道编码: " + session.tunnelCode + "\n  [OK] 代理网址: " + welcome.publicURL + "\n");
  if (recorder_)
    recorder_->channelWelcome(welcome.publicURL, welcome.tunnelCode, welcome.clientIP, featureNames(welcome.features));

  // The extensions that the server must know this client takes part in;
  // request bodies come in pieces only where credit governs them.
  session.features.streamedRequests = session.features.streamedRequests && session.features.flowControl;
  if (session.features.flowControl) {
    msg::UseFeatures use;
    use.features.emplace_back(kFlowControlFeature);
    if (session.features.streamedRequests) use.features.emplace_back(kStreamedRequestsFeature);
    co_await channel->sendJSON(use);
  }

  const msg::ClientInfo info{LocalHost, LocalPort};
  co_await channel->sendJSON(info);

  // Runs here, on the read loop: nothing else is read until it is done, and
  // the end of the channel cancels it.
  if (P2P) co_await direct_->tryP2P(channel, session.publicIP, session.tunnelCode);
  if (recorder_) recorder_->transport(direct_->mode());
  co_await registration_->begin(channel);
}

}  // namespace ferrowyn
