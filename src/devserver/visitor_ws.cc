// WebSocket visitors of the HTTP ports: each upgrade goes to the client as
// "ws_upgrade", is answered on "tcp_opened", and its messages travel as
// "ws_data" both ways until "tcp_close" from either side. The client's
// messages wait in the visitor's queue for its writer task. Under credit
// each message of the visitor's waits for room in the client's window (a
// message is never cut), and the client's are credited as the visitor
// takes them.
#include <algorithm>
#include <string_view>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "devserver/server.h"
#include "protocol/forwarded_headers.h"
#include "protocol/messages.h"

namespace ferrowyn::devserver {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

// How long the client may take to open the local WebSocket (its own
// handshake limit is 10 s).
constexpr std::chrono::seconds kUpgradeLimit{30};
constexpr uint64_t kVisitorMessageLimit = 64ull << 20;
constexpr std::chrono::seconds kWsCloseLimit{10};
// A message goes to the visitor in frames of at most this much, so that the
// stall limit bounds each step of a large one.
constexpr size_t kWsPieceBytes = 256 * 1024;

asio::awaitable<void> closeWebSocket(std::shared_ptr<WsVisitor> v, uint16_t code) {
  // A visitor that reads nothing more is cut off.
  Deadline limit(v->ws.get_executor(), kWsCloseLimit, [v] { beast::get_lowest_layer(v->ws).close(); });
  if (v->ws.is_open()) co_await v->ws.async_close(websocket::close_reason(code), as_tuple(use_awaitable));
  limit.cancel();
  beast::get_lowest_layer(v->ws).close();
}

// Ends a visitor's WebSocket that the client still has open: it leaves the
// table, nothing more is written to it, and the client gets "tcp_close". Why
// the server closed it, if it did, is said first. Closing the connection is
// the caller's.
asio::awaitable<void> endWsVisitor(Session& session, const std::string& id, std::shared_ptr<WsVisitor> v) {
  if (v->state != WsVisitor::State::open) co_return;
  v->state = WsVisitor::State::ended;
  session.forgetWsVisitor(id, v);
  closeWindow(v->toClient);
  v->queue.abandon();
  if (!v->why.empty()) session.server->say("closed WebSocket " + id + ": " + v->why);
  const msg::TcpClose tcpClose{id};
  co_await session.send(tcpClose);
}

// One message of the client's to the visitor, in frames of kWsPieceBytes,
// each under `stall` (then `cut` closes the connection). A visitor whose
// queue is abandoned meanwhile gets no further frame: its close frame is on
// its way.
asio::awaitable<beast::error_code> writeMessage(WsVisitor& v, const VisitorQueue::Piece& message,
                                                std::chrono::milliseconds stall, std::function<void()> cut) {
  v.ws.text(message.kind == msg::wsTextMessage);
  const std::string& bytes = message.bytes;
  size_t at = 0;
  for (;;) {
    const size_t n = std::min(kWsPieceBytes, bytes.size() - at);
    const bool last = at + n == bytes.size();
    const asio::const_buffer piece(bytes.data() + at, n);
    Deadline limit(v.ws.get_executor(), stall, cut);
    auto [ec, written] = co_await v.ws.async_write_some(last, piece, as_tuple(use_awaitable));
    const bool stalled = limit.cancel();
    if (stalled) co_return beast::error::timeout;
    if (!ec) v.queue.took(written);
    if (ec || last) co_return ec;
    if (v.queue.abandoned()) co_return asio::error::operation_aborted;
    at += n;
  }
}

// Writes the client's messages to the visitor in order. After the client's
// "tcp_close" the visitor gets all of them, then the close frame.
asio::awaitable<void> writeWsVisitor(std::shared_ptr<Session> session, std::string id,
                                     std::shared_ptr<WsVisitor> v) {
  const auto stall = session->server->stallLimit();
  const std::function<void()> cut = [v, why = session->server->tookNothing()] {
    v->why = why;
    beast::get_lowest_layer(v->ws).close();
  };
  while (auto message = co_await v->queue.next()) {
    const beast::error_code ec = co_await writeMessage(*v, *message, stall, cut);
    if (ec && v->queue.abandoned()) co_return;  // ended otherwise: a close handshake may be under way
    if (ec) {
      beast::get_lowest_layer(v->ws).close();
      co_await endWsVisitor(*session, id, v);
      co_return;
    }
    v->queue.written(message->bytes.size());
    if (v->fromClient) {
      const auto credit = v->fromClient->consumed(message->bytes.size(), v->queue.bytes() == 0);
      co_await session->sendCredit(credit, false, id);
    }
  }
  if (!v->queue.abandoned()) closeVisitorWebSocket(*session, v, 1000);
}

}  // namespace

// One visitor's WebSocket, from "ws_upgrade" to its end.
asio::awaitable<void> passThrough(std::shared_ptr<Server> server, std::shared_ptr<Session> session,
                                  beast::tcp_stream stream, http::request<http::string_body> req,
                                  VisitorRoute route) {
  if (!session || session->retired()) {
    co_await writePlain(stream, http::status::bad_gateway, req.version(), false, "tunnel client not connected\n");
    closeStream(stream);
    co_return;
  }
  const std::string id = server->nextID("w");
  msg::WsUpgrade up;
  up.streamID = id;
  up.url = route.url;
  up.method = std::string(req.method_string());
  // "host" is left empty, so that the local service sees the same Host for a
  // page's WebSocket as for the page itself (the client's local address): an
  // application that names its login cookie after the Host, or keeps a list
  // of allowed hosts, would otherwise refuse the WebSocket of a visitor it
  // has just logged in. The visitor's Host is still among the headers.
  up.host = "";
  up.headers = visitorHeaders(req.base());
  up.credit = session->underCredit();

  stream.expires_never();
  const uint64_t queueLimit = server->visitorQueueLimit();
  auto v = std::make_shared<WsVisitor>(std::move(stream), std::move(req), server->executor(),
                                       up.credit ? queueBoundUnderCredit(queueLimit) : queueLimit);
  if (up.credit) {
    v->toClient = std::make_shared<SendWindow>(server->executor());
    v->fromClient.emplace(session->windowBudget());
  }
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = std::chrono::seconds(10);  // also bounds the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  v->ws.set_option(limits);
  v->ws.read_message_max(kVisitorMessageLimit);
  auto& plain = v->ws.next_layer();

  session->addWsVisitor(id, v);
  const bool asked = co_await session->send(up);
  if (!asked) {
    session->forgetWsVisitor(id, v);
    co_await writePlain(plain, http::status::bad_gateway, v->request.version(), false, "tunnel client not connected\n");
    closeStream(plain);
    co_return;
  }

  co_await v->decided.wait(kUpgradeLimit);
  using State = WsVisitor::State;
  // Opened by the client, and not ended by the session since (the client may
  // have closed it again already: the visitor still gets what it sent).
  if (!v->opened || v->queue.abandoned()) {
    const char* text = "tunnel client not connected\n";
    http::status status = http::status::bad_gateway;
    if (v->state == State::connecting) {  // no answer in time
      v->state = State::ended;
      session->forgetWsVisitor(id, v);
      const msg::TcpClose tcpClose{id};
      co_await session->send(tcpClose);
      status = http::status::gateway_timeout;
      text = "the tunnel client did not answer in time\n";
    } else if (v->state == State::refused) {
      text = "the tunnel client could not open the WebSocket\n";
    }
    co_await writePlain(plain, status, v->request.version(), false, text);
    closeStream(plain);
    co_return;
  }

  // The client's choice of subprotocol goes into the visitor's 101, and
  // only a choice among the visitor's offers (the client checks it too): a
  // browser refuses any other.
  if (!v->subprotocol.empty()) {
    std::vector<std::string_view> offered;
    for (auto [it, end] = v->request.base().equal_range(http::field::sec_websocket_protocol); it != end; ++it)
      offered.push_back(it->value());
    const SubprotocolChoice choice = subprotocolChoice({v->subprotocol}, subprotocolOffers(offered));
    if (!choice.error.empty()) {
      v->why = "the client chose subprotocol \"" + v->subprotocol + "\", which its visitor did not offer";
      co_await endWsVisitor(*session, id, v);
      co_await writePlain(plain, http::status::bad_gateway, v->request.version(), false,
                          "the tunnel client chose a subprotocol that was not offered\n");
      closeStream(plain);
      co_return;
    }
    v->ws.set_option(websocket::stream_base::decorator([chosen = v->subprotocol](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, chosen);
    }));
  }

  // The visitor's 101 goes out before anything the client sends.
  v->accepting = true;
  auto [aec] = co_await v->ws.async_accept(v->request, as_tuple(use_awaitable));
  v->accepting = false;
  if (aec || v->queue.abandoned()) {
    beast::get_lowest_layer(v->ws).close();
    co_await endWsVisitor(*session, id, v);
    co_return;
  }
  v->accepted = true;
  server->spawn(writeWsVisitor(session, id, v));

  const std::function<asio::awaitable<void>()> blocked = [session, id]() -> asio::awaitable<void> {
    const msg::Blocked b{false, id};
    co_await session->sendUrgent(b);
  };
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await v->ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec || v->state != State::open) break;
    if (v->toClient && buffer.size() > 0) {
      // The message goes whole, alone into an open window if it is larger.
      const uint64_t granted = co_await v->toClient->acquire(buffer.size(), false, blocked);
      if (granted == 0 || v->state != State::open) break;
    }
    const int64_t kind = v->ws.got_text() ? msg::wsTextMessage : msg::wsBinaryMessage;
    const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::string data = msg::encodeWsData(id, kind, received);
    buffer.consume(buffer.size());
    const bool sent = co_await session->sendText(std::move(data));
    if (!sent) break;
  }
  co_await endWsVisitor(*session, id, v);  // unless ended already: the visitor left
  // A close handshake under way closes the connection when it is done, and
  // after the client's "tcp_close" the writer closes it once it is done.
  if (!v->closing && v->queue.abandoned()) beast::get_lowest_layer(v->ws).close();
}

void closeVisitorWebSocket(Session& session, std::shared_ptr<WsVisitor> v, uint16_t code) {
  if (v->closing) return;
  v->closing = true;
  session.server->spawn(closeWebSocket(std::move(v), code));
}

// ---- WebSocket pass-through, on the session's read loop ----

void Session::wsOpened(const std::string& streamID, const std::string& subprotocol) {
  const auto it = wsStreams_.find(streamID);
  if (it == wsStreams_.end() || it->second->state != WsVisitor::State::connecting) return;
  // The visitor's task answers the upgrade before its writer starts, so no
  // "ws_data" that follows can overtake the answer.
  const auto v = it->second;
  v->opened = true;
  // Only a server that announced the extension carries the choice.
  if (server->options().features.wsSubprotocols) v->subprotocol = subprotocol;
  v->state = WsVisitor::State::open;
  v->decided.fire();
}

void Session::wsClosedByClient(const std::string& streamID) {
  const auto it = wsStreams_.find(streamID);
  if (it == wsStreams_.end()) return;
  const auto v = it->second;
  wsStreams_.erase(it);
  if (v->state == WsVisitor::State::connecting) {
    v->state = WsVisitor::State::refused;
    v->decided.fire();
  } else if (v->state == WsVisitor::State::open) {
    // The writer gives the visitor what the client sent, then closes with 1000.
    v->state = WsVisitor::State::ended;
    closeWindow(v->toClient);
    v->queue.finish();
  }
}

asio::awaitable<void> Session::handleWSData(msg::WsData m) {
  const std::string& id = m.streamID;
  const auto it = wsStreams_.find(id);
  if (it == wsStreams_.end() || it->second->state != WsVisitor::State::open) co_return;
  const auto v = it->second;
  if (v->fromClient) v->fromClient->received(m.data.size());
  // "msg_type" counts only as a number, and "data" only when it is base64
  // throughout. A message dropped for it is taken as far as credit goes.
  if ((m.msgType != msg::wsTextMessage && m.msgType != msg::wsBinaryMessage) || !m.dataValid) {
    if (v->fromClient) {
      const auto credit = v->fromClient->consumed(m.data.size(), v->queue.bytes() == 0);
      co_await sendCredit(credit, false, id);
    }
    co_return;
  }
  VisitorQueue::Piece message;
  message.bytes = std::move(m.data);
  message.kind = static_cast<int>(m.msgType);
  if (v->queue.push(std::move(message))) co_return;
  // Fallen too far behind: the close frame goes after what is being written.
  v->why = server->fellBehind();
  if (v->accepted)
    closeVisitorWebSocket(*this, v, websocket::close_code::policy_error);
  else
    beast::get_lowest_layer(v->ws).close();
  co_await endWsVisitor(*this, id, v);
}

}  // namespace ferrowyn::devserver
