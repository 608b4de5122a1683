// WebSocket visitors of the HTTP ports: each upgrade goes to the client as
// "ws_upgrade", is answered on "tcp_opened", and its messages travel as
// "ws_data" both ways until "tcp_close" from either side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "devserver/server.h"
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

asio::awaitable<void> closeWebSocket(std::shared_ptr<WsVisitor> v, uint16_t code) {
  // A visitor that reads nothing more is cut off.
  Deadline limit(v->ws.get_executor(), kWsCloseLimit, [v] { beast::get_lowest_layer(v->ws).close(); });
  if (v->ws.is_open()) co_await v->ws.async_close(websocket::close_reason(code), as_tuple(use_awaitable));
  limit.cancel();
  beast::get_lowest_layer(v->ws).close();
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

  stream.expires_never();
  auto v = std::make_shared<WsVisitor>(std::move(stream), std::move(req), server->executor());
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
  if (v->state != State::open) {
    if (v->accepting || v->accepted) {
      beast::get_lowest_layer(v->ws).close();
      co_return;
    }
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

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await v->ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec || v->state != State::open) break;
    const int64_t kind = v->ws.got_text() ? msg::wsTextMessage : msg::wsBinaryMessage;
    const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::string data = msg::encodeWsData(id, kind, received);
    buffer.consume(buffer.size());
    const bool sent = co_await session->sendText(std::move(data));
    if (!sent) break;
  }
  if (v->state == State::open) {
    v->state = State::ended;
    session->forgetWsVisitor(id, v);
    const msg::TcpClose tcpClose{id};
    co_await session->send(tcpClose);
  }
  // A close handshake under way closes the connection when it is done.
  if (!v->closing) beast::get_lowest_layer(v->ws).close();
}

void closeVisitorWebSocket(Session& session, std::shared_ptr<WsVisitor> v, uint16_t code) {
  if (v->closing) return;
  v->closing = true;
  session.server->spawn(closeWebSocket(std::move(v), code));
}

// ---- WebSocket pass-through, on the session's read loop ----

asio::awaitable<void> Session::wsOpened(const std::string& streamID) {
  const auto it = wsStreams_.find(streamID);
  if (it == wsStreams_.end() || it->second->state != WsVisitor::State::connecting) co_return;
  const auto v = it->second;
  // The visitor's handshake is answered here, so that no "ws_data" that
  // follows can overtake it.
  v->accepting = true;
  auto [ec] = co_await v->ws.async_accept(v->request, as_tuple(use_awaitable));
  v->accepting = false;
  if (v->state != WsVisitor::State::connecting) co_return;  // the session ended meanwhile
  if (ec) {
    v->state = WsVisitor::State::ended;
    forgetWsVisitor(streamID, v);
    beast::get_lowest_layer(v->ws).close();
    v->decided.fire();
    const msg::TcpClose tcpClose{streamID};
    co_await send(tcpClose);
    co_return;
  }
  v->accepted = true;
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
    v->state = WsVisitor::State::ended;
    closeVisitorWebSocket(*this, v, 1000);
  }
}

asio::awaitable<void> Session::handleWSData(const msg::WsData& m) {
  const std::string& id = m.streamID;
  const auto it = wsStreams_.find(id);
  if (it == wsStreams_.end() || it->second->state != WsVisitor::State::open) co_return;
  const auto v = it->second;
  // "msg_type" counts only as a number, and "data" only when it is base64
  // throughout.
  if ((m.msgType != msg::wsTextMessage && m.msgType != msg::wsBinaryMessage) || !m.dataValid) co_return;
  v->ws.text(m.msgType == msg::wsTextMessage);
  auto [ec, n] = co_await v->ws.async_write(asio::buffer(m.data), as_tuple(use_awaitable));
  if (ec && v->state == WsVisitor::State::open) {
    v->state = WsVisitor::State::ended;
    forgetWsVisitor(id, v);
    beast::get_lowest_layer(v->ws).close();
    const msg::TcpClose tcpClose{id};
    co_await send(tcpClose);
  }
}

}  // namespace ferrowyn::devserver
