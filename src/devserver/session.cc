// The session of the connected client: the control channel's writes under
// one lock, the read loop and its dispatcher, WebSocket pings, the
// registrations of a subdomain and a dedicated HTTP port, and the end of the
// session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text_util.h"
#include "devserver/server.h"
#include "protocol/messages.h"
#include "protocol/stream_frame.h"

namespace ferrowyn::devserver {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

// How long closing the channel may take before its connection is cut.
constexpr std::chrono::seconds kCloseLimit{3};

}  // namespace

Session::Session(std::shared_ptr<Server> srv, websocket::stream<beast::tcp_stream> ws, std::string ip)
    : server(std::move(srv)),
      clientIP(std::move(ip)),
      ws_(std::move(ws)),
      wsMutex_(server->executor()),
      pingMutex_(server->executor()),
      pingTimer_(server->executor()),
      closed_(server->executor()) {
  // Called inside the read loop's reads, which the session owns with ws_.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) heardFromClient();
  });
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  // The protocol extensions this server takes (all five unless --features
  // names fewer); credit and streamed bodies only once the client says it
  // takes part.
  const msg::Welcome hello{server->publicURL(), server->options().code, clientIP, server->options().features};
  co_await send(hello);
  server->spawn(pingLoop());

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
    if (ec) break;
    heardFromClient();
    // Messages that were on their way when the session retired are dropped.
    if (!retired_) {
      const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (ws_.got_binary())
        co_await handleFrame(data);
      else
        co_await handleText(data);
    }
    buffer.consume(buffer.size());
  }
  retire(0);
}

void Session::retire(uint16_t closeCode) {
  if (retired_) return;
  retired_ = true;
  server->say("client disconnected");
  server->sessionEnded(this);
  pingTimer_.cancel();
  if (heard_) heard_->fire();  // a check in progress ends now, unanswered

  beast::error_code ignored;
  for (auto& l : tcpListeners_) l->close(ignored);
  tcpListeners_.clear();
  if (httpPortListener_) httpPortListener_->close(ignored);
  subdomains_.clear();

  // Visitors in flight on this channel: HTTP gets 502 (or a short body),
  // TCP and WebSocket visitors are closed.
  const auto requests = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : requests) abandonPending(*p);
  const auto uploads = std::move(uploads_);
  uploads_.clear();
  for (auto& [id, w] : uploads) closeWindow(w);
  const auto tcps = std::move(tcpStreams_);
  tcpStreams_.clear();
  for (auto& [id, v] : tcps) {
    v->ended = true;
    closeWindow(v->toClient);
    v->queue.abandon();
    closeTcpVisitor(*v);
    v->opened.fire();
  }
  const auto wss = std::move(wsStreams_);
  wsStreams_.clear();
  for (auto& [id, v] : wss) {
    v->state = WsVisitor::State::ended;
    closeWindow(v->toClient);
    v->queue.abandon();
    v->decided.fire();
    if (v->accepted)
      closeVisitorWebSocket(*this, v, 1001);
    else if (v->accepting)  // its 101 is being written: nothing else may be
      beast::get_lowest_layer(v->ws).close();
  }

  if (closeCode != 0) {
    server->spawn(closeChannel(closeCode));
  } else {
    beast::get_lowest_layer(ws_).close();
    closed_.fire();
  }
}

asio::awaitable<void> Session::closeChannel(uint16_t code) {
  auto self = shared_from_this();
  // The close frame waits for a data message being written; a client that
  // takes nothing more is cut off.
  Deadline limit(server->executor(), kCloseLimit, [self] { beast::get_lowest_layer(self->ws_).close(); });
  if (ws_.is_open()) co_await ws_.async_close(websocket::close_reason(code), as_tuple(use_awaitable));
  limit.cancel();
  beast::get_lowest_layer(ws_).close();
  closed_.fire();
}

asio::awaitable<void> Session::pingLoop() {
  auto self = shared_from_this();
  for (;;) {
    pingTimer_.expires_after(std::chrono::seconds(server->options().pingInterval));
    co_await pingTimer_.async_wait(as_tuple(use_awaitable));
    if (retired_) co_return;
    const bool sent = co_await ping();
    if (!sent) co_return;
  }
}

asio::awaitable<bool> Session::ping() {
  auto self = shared_from_this();
  auto guard = co_await pingMutex_.lock();
  if (retired_) co_return false;
  const websocket::ping_data payload;
  auto [ec] = co_await ws_.async_ping(payload, as_tuple(use_awaitable));
  co_return !ec;
}

asio::awaitable<void> Session::checkPing() {
  auto self = shared_from_this();
  co_await ping();
}

void Session::heardFromClient() {
  if (heard_) heard_->fire();
}

asio::awaitable<bool> Session::answersWithin(std::chrono::milliseconds window) {
  auto self = shared_from_this();
  if (retired_) co_return false;
  auto heard = std::make_shared<OneShot>(server->executor());
  heard_ = heard;
  // Not awaited: a ping held up behind a large write, or written to a
  // client that reads nothing, must not hold the check past its window.
  server->spawn(checkPing());
  const bool answered = co_await heard->wait(window);
  if (heard_ == heard) heard_.reset();
  co_return answered && !retired_;
}

asio::awaitable<bool> Session::write(bool binary, std::array<asio::const_buffer, 2> buffers, bool urgent) {
  if (retired_) co_return false;
  auto guard = co_await wsMutex_.lock(urgent);
  if (retired_) co_return false;
  ws_.binary(binary);
  auto [ec, n] = co_await ws_.async_write(buffers, as_tuple(use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> Session::sendText(std::string text, bool urgent) {
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(text), asio::const_buffer()};
  co_return co_await write(false, buffers, urgent);
}

asio::awaitable<bool> Session::sendFrame(std::string_view streamID, asio::const_buffer payload) {
  // The frame goes out as its head and the payload side by side: the
  // payload is not copied.
  const std::string head = streamFrameHead(streamID);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), payload};
  co_return co_await write(true, buffers);
}

asio::awaitable<void> Session::handleText(std::string_view text) {
  std::optional<msg::ClientMessage> parsed = msg::parseClientMessage(text);
  if (!parsed) co_return;  // not a JSON object: ignored
  msg::ClientMessage& m = *parsed;
  if (std::holds_alternative<msg::Response>(m)) {
    handleResponse(std::move(std::get<msg::Response>(m)));
  } else if (std::holds_alternative<msg::ResponseStart>(m)) {
    handleResponseStart(std::get<msg::ResponseStart>(m));
  } else if (std::holds_alternative<msg::ResponseChunk>(m)) {
    handleResponseChunk(std::move(std::get<msg::ResponseChunk>(m)));
  } else if (std::holds_alternative<msg::ResponseEnd>(m)) {
    handleResponseEnd(std::get<msg::ResponseEnd>(m));
  } else if (std::holds_alternative<msg::WsData>(m)) {
    co_await handleWSData(std::move(std::get<msg::WsData>(m)));
  } else if (std::holds_alternative<msg::TcpOpened>(m)) {
    const msg::TcpOpened& opened = std::get<msg::TcpOpened>(m);
    tcpOpened(opened.streamID);
    wsOpened(opened.streamID, opened.subprotocol);
  } else if (std::holds_alternative<msg::TcpClose>(m)) {
    const std::string& id = std::get<msg::TcpClose>(m).streamID;
    tcpClosedByClient(id);
    wsClosedByClient(id);
  } else if (std::holds_alternative<msg::ClientPing>(m)) {
    const msg::Pong pong;
    co_await send(pong);
  } else if (std::holds_alternative<msg::SubdomainRegister>(m)) {
    co_await handleSubdomainRegister(std::get<msg::SubdomainRegister>(m));
  } else if (std::holds_alternative<msg::TcpRegister>(m)) {
    co_await handleTCPRegister(std::get<msg::TcpRegister>(m));
  } else if (std::holds_alternative<msg::HttpPortRegister>(m)) {
    co_await handleHTTPPortRegister(std::get<msg::HttpPortRegister>(m));
  } else if (std::holds_alternative<msg::ClientInfo>(m)) {
    const int64_t localPort = std::get<msg::ClientInfo>(m).localPort;
    server->say("client_info: local service on port " + std::to_string(localPort));
  } else if (std::holds_alternative<msg::P2pInfo>(m)) {
    server->say("p2p_info: ignored (visitors always go through this server)");
  } else if (std::holds_alternative<msg::UseFeatures>(m)) {
    handleUseFeatures(std::get<msg::UseFeatures>(m));
  } else if (std::holds_alternative<msg::Credit>(m)) {
    handleCredit(std::get<msg::Credit>(m));
  } else if (std::holds_alternative<msg::Blocked>(m)) {
    co_await handleBlocked(std::get<msg::Blocked>(m));
  }
  // Anything else ("pong" among them) needs no answer.
}

// ---- Credit ----

void Session::handleUseFeatures(const msg::UseFeatures& m) {
  if (featuresChosen_) return;
  featuresChosen_ = true;
  const ServerFeatures& announced = server->options().features;
  bool flow = false, streamed = false;
  for (const std::string& name : m.features) {
    flow = flow || name == kFlowControlFeature;
    streamed = streamed || name == kStreamedRequestsFeature;
  }
  flowControl_ = flow && announced.flowControl;
  // Streamed bodies move under credit: both must be taken.
  streamedRequests_ = flowControl_ && streamed && announced.streamedRequests;
  std::string taken;
  if (flowControl_) taken += " flow_control";
  if (streamedRequests_) taken += " streamed_requests";
  server->say("use_features:" + (taken.empty() ? std::string(" none") : taken));
}

// The client's credit for what this side sends, by "stream_id": a TCP
// visitor's bytes, a WebSocket visitor's messages, or a request's body
// (whose frames have a stream id of their own). Nothing goes to the client
// under credit by request id: a credit by "id" is ignored.
void Session::handleCredit(const msg::Credit& m) {
  if (m.request) return;
  std::shared_ptr<SendWindow> window;
  if (const auto tcp = tcpStreams_.find(m.id); tcp != tcpStreams_.end()) {
    window = tcp->second->toClient;
  } else if (const auto ws = wsStreams_.find(m.id); ws != wsStreams_.end()) {
    window = ws->second->toClient;
  } else if (const auto up = uploads_.find(m.id); up != uploads_.end()) {
    window = up->second;
  }
  if (window) window->credit(m.bytes, m.window);
}

// The client has more for a visitor than our window lets it send: the
// window opens while that visitor keeps up (no more than a quarter of the
// window waits for it). A request's body stream carries nothing from the
// client, so a "blocked" that names one opens nothing.
asio::awaitable<void> Session::handleBlocked(const msg::Blocked& m) {
  std::optional<msg::Credit> credit;
  if (m.request) {
    const auto it = pending_.find(m.id);
    if (it != pending_.end() && it->second->answerCredit)
      credit = it->second->answerCredit->blocked(it->second->queue.waiting());
  } else if (const auto tcp = tcpStreams_.find(m.id); tcp != tcpStreams_.end()) {
    if (TcpVisitor& v = *tcp->second; v.fromClient) credit = v.fromClient->blocked(v.queue.waiting());
  } else if (const auto ws = wsStreams_.find(m.id); ws != wsStreams_.end()) {
    if (WsVisitor& v = *ws->second; v.fromClient) credit = v.fromClient->blocked(v.queue.waiting());
  }
  co_await sendCredit(credit, m.request, m.id);
}

asio::awaitable<void> Session::sendCredit(std::optional<msg::Credit> credit, bool request, std::string id) {
  if (!credit) co_return;
  auto self = shared_from_this();
  credit->request = request;
  credit->id = std::move(id);
  co_await sendUrgent(*credit);
}

asio::awaitable<void> Session::handleSubdomainRegister(const msg::SubdomainRegister& m) {
  const std::string sub = toLowerASCII(m.subdomain);
  if (!validSubdomain(sub)) {
    const msg::SubdomainError refusal{"invalid subdomain: use 1 to 63 letters, digits and inner hyphens"};
    server->say("refused subdomain: not a valid name");
    co_await send(refusal);
    co_return;
  }
  const std::string name = sub + ".localhost";
  subdomains_.insert(name);
  const msg::SubdomainRegistered answer{name, "http://" + joinHostPort(name, server->httpPort()) + "/", m.localPort};
  server->say("subdomain " + name);
  co_await send(answer);
}

asio::awaitable<void> Session::handleHTTPPortRegister(const msg::HttpPortRegister& m) {
  msg::HttpPortRegistered answer;
  answer.localPort = m.localPort;
  // A repeated registration on the same channel keeps its port.
  if (!httpPortListener_) {
    std::string error;
    auto acceptor = server->listenOn(0, error);
    if (!acceptor) {
      // Never empty: an answer with an error carries nothing else.
      answer.error = error;
      server->say("refused HTTP port: " + error);
      co_await send(answer);
      co_return;
    }
    httpPortListener_ = acceptor;
    httpPublicPort_ = acceptor->local_endpoint().port();
    server->spawn(acceptVisitors(server, acceptor, true, weak_from_this()));
  }
  answer.publicPort = httpPublicPort_;
  answer.httpURL = "http://" + server->address(httpPublicPort_) + "/";
  server->say("http-port " + server->address(httpPublicPort_));
  co_await send(answer);
}

}  // namespace ferrowyn::devserver
