// WebSocket pass-through: a visitor's WebSocket reaches the local service
// through a WebSocket of the client's own, and whole messages travel both
// ways as "ws_data" with base64 payloads.
//
// Each pass-through has a handler task (connect, then the writer loop that
// empties its queue into the local WebSocket) and a local reader task.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "base/base64.h"
#include "base/text_util.h"
#include "client/tunnel_client.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kQueueCapacity = 64;
constexpr std::chrono::seconds kHandshakeLimit{10};
constexpr int wsTextMessage = 1;
constexpr int wsBinaryMessage = 2;

// Headers of the visitor's upgrade that belong to its own handshake with the
// tunnel server, never to ours.
bool isHandshakeHeader(std::string_view lowerName) {
  for (std::string_view h : {"host", "upgrade", "connection", "http2-settings", "sec-websocket-key",
                             "sec-websocket-version", "sec-websocket-protocol", "sec-websocket-extensions"})
    if (lowerName == h) return true;
  return false;
}

}  // namespace

// One message from the server waiting for the local WebSocket.
struct WsProxyInMsg {
  int msgType;
  std::string data;
};

// One live pass-through: its queue, the local WebSocket and the reader's end.
struct WsPassThrough {
  explicit WsPassThrough(const asio::any_io_executor& ex) : localWS(ex), wake(ex), done(ex) {}
  void wakeWriter() { wake.cancel(); }

  websocket::stream<beast::tcp_stream> localWS;
  std::deque<WsProxyInMsg> dataCh;  // at most kQueueCapacity
  asio::steady_timer wake;          // the writer loop waits on it for work
  OneShot done;                     // the local reader task has ended
  bool endedByServer = false;       // the server sent "tcp_close" for it
};

asio::awaitable<void> TunnelClient::handleWSUpgrade(Message msg) {
  auto self = shared_from_this();
  const std::string streamID = textMember(msg, "stream_id");
  if (streamID.empty()) co_return;
  const std::string url = textMember(msg, "url");
  const std::string host = textMember(msg, "host");
  const Message closeMsg = {{"type", "tcp_close"}, {"stream_id", streamID}};

  auto pt = std::make_shared<WsPassThrough>(ex_);
  const Error opened = co_await openLocalWebSocket(pt, url, host, findMember(msg, "headers"));
  if (opened) {
    say("  [WS代理] 连接本地 WebSocket 失败: " + opened.text() + "\n");
    co_await sendJSON(closeMsg);
    co_return;
  }

  wsProxyChs[streamID] = pt;
  const Message openedMsg = {{"type", "tcp_opened"}, {"stream_id", streamID}};
  co_await sendJSON(openedMsg);
  spawnTask(wsLocalReader(streamID, pt));

  // The writer loop: queued messages in order, until a write fails, the
  // local side ends or the server ends the pass-through.
  for (;;) {
    if (pt->done.fired() || pt->endedByServer) break;
    if (pt->dataCh.empty()) {
      pt->wake.expires_at(asio::steady_timer::time_point::max());
      co_await pt->wake.async_wait(as_tuple(use_awaitable));
      continue;
    }
    WsProxyInMsg next = std::move(pt->dataCh.front());
    pt->dataCh.pop_front();
    if (next.msgType != wsTextMessage && next.msgType != wsBinaryMessage) break;  // no such message kind
    pt->localWS.text(next.msgType == wsTextMessage);
    auto [ec, n] = co_await pt->localWS.async_write(asio::buffer(next.data), as_tuple(use_awaitable));
    if (ec) break;
  }

  if (auto it = wsProxyChs.find(streamID); it != wsProxyChs.end() && it->second == pt) wsProxyChs.erase(it);
  co_await sendJSON(closeMsg);
  // No close message: the connection just ends, and with it the reader.
  beast::get_lowest_layer(pt->localWS).close();
  co_await pt->done.wait();
}

asio::awaitable<Error> TunnelClient::openLocalWebSocket(std::shared_ptr<WsPassThrough> pt, std::string url,
                                                        std::string host, const Message* headers) {
  // The handshake goes to the local service and nowhere else: "url" may only
  // add a path and query.
  std::string why;
  const auto target = localTarget(url, /*allowFragment=*/false, &why);
  if (!target) co_return Error(why);
  if (hasLineBreakOrNul(host)) co_return Error("invalid Host header");

  std::map<std::string, std::string> reqHeaders;  // canonical name to value
  if (headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string() || isHandshakeHeader(toLowerASCII(name))) continue;
      const std::string& v = value.get_ref<const std::string&>();
      if (!isToken(name)) co_return Error("invalid header field name \"" + name + "\"");
      if (hasLineBreakOrNul(v)) co_return Error("invalid header field value for \"" + name + "\"");
      reqHeaders[canonicalHeaderName(name)] = v;
    }
  }

  const std::string localHost = unbracketHost(LocalHost);
  const std::string port = std::to_string(LocalPort);
  const std::string hostPort =
      (localHost.find(':') != std::string::npos ? "[" + localHost + "]" : localHost) + ":" + port;
  if (LocalPort < 1 || LocalPort > 65535) co_return Error("dial tcp " + hostPort + ": invalid port");

  auto& tcpStream = beast::get_lowest_layer(pt->localWS);
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
  // The resolver lives as long as a time limit's handler may touch it.
  auto resolver = std::make_shared<tcp::resolver>(ex_);
  asio::steady_timer limit(ex_, kHandshakeLimit);
  limit.async_wait([resolver](boost::system::error_code ec) {
    if (!ec) resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(localHost, port, as_tuple(use_awaitable));
  limit.cancel();
  if (rec) co_return Error("dial tcp: lookup " + localHost + ": " + rec.message());
  tcpStream.expires_at(deadline);
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, as_tuple(use_awaitable));
  if (cec) co_return Error("dial tcp " + hostPort + ": " + cec.message());
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);

  pt->localWS.set_option(websocket::stream_base::decorator([reqHeaders](websocket::request_type& req) {
    for (const auto& [name, value] : reqHeaders) req.set(name, value);
  }));
  pt->localWS.read_message_max(0);  // the local service's messages are not limited
  websocket::response_type res;
  auto [hec] = co_await pt->localWS.async_handshake(res, host.empty() ? hostPort : host, *target,
                                                    as_tuple(use_awaitable));
  if (hec == beast::error::timeout) co_return Error("websocket: handshake timed out");
  if (hec == websocket::error::upgrade_declined)
    co_return Error("websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")");
  if (hec) co_return Error("websocket: " + hec.message());
  tcpStream.expires_never();
  co_return Error();
}

asio::awaitable<void> TunnelClient::wsLocalReader(std::string streamID, std::shared_ptr<WsPassThrough> pt) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await pt->localWS.async_read(buffer, as_tuple(use_awaitable));
    if (ec) break;
    const Message data = {
        {"type", "ws_data"}, {"stream_id", streamID}, {"msg_type", pt->localWS.got_text() ? wsTextMessage : wsBinaryMessage}};
    std::string payload = encodeJSONWithBase64(
        data, "data", base64Encode(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size())));
    co_await sendEncoded(std::move(payload));  // lost while no channel is up; reading goes on
  }
  pt->done.fire();
  pt->wakeWriter();
}

void TunnelClient::routeWSData(const Message& msg) {
  const auto it = wsProxyChs.find(textMember(msg, "stream_id"));
  if (it == wsProxyChs.end()) return;
  WsPassThrough& pt = *it->second;
  // The read loop never waits for a slow local service: a full queue drops.
  if (pt.dataCh.size() >= kQueueCapacity) return;
  const Message* kind = findMember(msg, "msg_type");
  const int msgType = kind && kind->is_number() ? static_cast<int>(toInt(kind)) : 0;
  std::string payload;
  base64Decode(textMember(msg, "data"), payload);  // a faulty text gives its decodable beginning
  pt.dataCh.push_back(WsProxyInMsg{msgType, std::move(payload)});
  pt.wakeWriter();
}

void TunnelClient::endWSPassThrough(const std::string& streamID) {
  const auto it = wsProxyChs.find(streamID);
  if (it == wsProxyChs.end()) return;
  // The writer loop sees this, cleans up and answers with "tcp_close".
  it->second->endedByServer = true;
  it->second->wakeWriter();
}

}  // namespace ferrowyn
