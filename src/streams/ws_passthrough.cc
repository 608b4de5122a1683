#include "streams/ws_passthrough.h"

#include <map>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "base/base64.h"
#include "base/deadline.h"
#include "base/one_shot.h"
#include "base/text_util.h"
#include "protocol/forwarded_headers.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kQueueCapacity = 64;
// The local WebSocket masks what it sends into a buffer of this size and
// writes each full buffer as a frame of its own: with the layer's default of
// 4 KiB a 64 KiB message went out as 16 frames and 16 system calls.
constexpr size_t kLocalWriteBufferBytes = 64 * 1024;
using msg::wsBinaryMessage;
using msg::wsTextMessage;

}  // namespace

// One message from the server waiting for the local WebSocket.
struct WsProxyInMsg {
  int msgType;
  std::string data;
};

// One live pass-through: its channel, its queue, the local WebSocket and the
// reader's end.
struct WsPassThrough {
  WsPassThrough(const asio::any_io_executor& ex, std::string id, std::shared_ptr<Channel> ch)
      : streamID(std::move(id)), channel(std::move(ch)), localWS(ex), wake(ex), done(ex) {}
  void wakeWriter() { wake.cancel(); }
  // Ends the pass-through from outside: the writer loop stops and the
  // connection closes, which ends the reader.
  void stop() {
    stopped = true;
    wakeWriter();
    beast::get_lowest_layer(localWS).close();
  }

  const std::string streamID;
  const std::shared_ptr<Channel> channel;
  websocket::stream<beast::tcp_stream> localWS;
  std::deque<WsProxyInMsg> dataCh;  // at most kQueueCapacity
  asio::steady_timer wake;          // the writer loop waits on it for work
  OneShot done;                     // the local reader task has ended
  bool endedByServer = false;       // the server sent "tcp_close" for it
  bool stopped = false;             // replaced, or its channel ended: nothing more is sent
  CancelContext::Registration channelEnd;
};

WsPassThroughs::WsPassThroughs(asio::any_io_executor ex, WsPassThroughSettings settings, Printer print)
    : ex_(ex), settings_(std::move(settings)), print_(std::move(print)), tasks_(ex, [p = print_](std::string_view what) {
        p("  [WS代理] 任务异常: " + std::string(what) + "\n");
      }) {}

void WsPassThroughs::handleWSUpgrade(std::shared_ptr<Channel> channel, msg::WsUpgrade upgrade) {
  tasks_.spawn([self = shared_from_this(), channel, upgrade = std::move(upgrade)] { return self->run(channel, upgrade); });
}

asio::awaitable<void> WsPassThroughs::run(std::shared_ptr<Channel> channel, msg::WsUpgrade upgrade) {
  const std::string streamID = upgrade.streamID;  // never empty
  // The id now names a new pass-through: the old one ends without a
  // "tcp_close", which the server would take for the new one's.
  if (auto it = wsProxyChs.find(streamID); it != wsProxyChs.end()) {
    const auto old = it->second;
    wsProxyChs.erase(it);
    old->stop();
  }

  auto pt = std::make_shared<WsPassThrough>(ex_, streamID, channel);
  const Error opened = co_await openLocalWebSocket(pt, upgrade);
  if (opened) {
    print_("  [WS代理] 连接本地 WebSocket 失败: " + opened.text() + "\n");
    const msg::TcpClose refused{streamID};
    co_await channel->sendJSON(refused);
    co_return;
  }

  wsProxyChs[streamID] = pt;
  pt->channelEnd = channel->onEnd([weak = std::weak_ptr<WsPassThrough>(pt)] {
    if (auto p = weak.lock()) p->stop();
  });
  const msg::TcpOpened ready{streamID};
  co_await channel->sendJSON(ready);
  tasks_.spawn([self = shared_from_this(), pt] { return self->wsLocalReader(pt->streamID, pt); });

  co_await writerLoop(pt);

  if (auto it = wsProxyChs.find(streamID); it != wsProxyChs.end() && it->second == pt) wsProxyChs.erase(it);
  const msg::TcpClose closed{streamID};
  if (!pt->stopped) co_await channel->sendJSON(closed);
  // No close message: the connection just ends, and with it the reader.
  beast::get_lowest_layer(pt->localWS).close();
  co_await pt->done.wait();
}

// Queued messages in order, until a write fails, the local side ends or the
// pass-through is ended from outside.
asio::awaitable<void> WsPassThroughs::writerLoop(std::shared_ptr<WsPassThrough> pt) {
  for (;;) {
    if (pt->done.fired() || pt->endedByServer || pt->stopped) co_return;
    if (pt->dataCh.empty()) {
      pt->wake.expires_at(asio::steady_timer::time_point::max());
      co_await pt->wake.async_wait(as_tuple(use_awaitable));
      continue;
    }
    WsProxyInMsg next = std::move(pt->dataCh.front());
    pt->dataCh.pop_front();
    if (next.msgType != wsTextMessage && next.msgType != wsBinaryMessage) co_return;  // no such message kind
    pt->localWS.text(next.msgType == wsTextMessage);
    auto [ec, n] = co_await pt->localWS.async_write(asio::buffer(next.data), as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<Error> WsPassThroughs::openLocalWebSocket(std::shared_ptr<WsPassThrough> pt,
                                                          const msg::WsUpgrade& upgrade) {
  // The handshake goes to the local service and nowhere else: "url" may only
  // add a path and query.
  const std::string localHost = unbracketHost(settings_.localHost);
  const std::string port = std::to_string(settings_.localPort);
  const std::string hostPort = joinHostPort(localHost, settings_.localPort);
  LocalHandshake handshake = localHandshake(upgrade.url, upgrade.host, upgrade.headers, hostPort);
  if (!handshake.error.empty()) co_return Error(handshake.error);
  if (settings_.localPort < 1 || settings_.localPort > 65535) co_return Error("dial tcp " + hostPort + ": invalid port");

  auto& tcpStream = beast::get_lowest_layer(pt->localWS);
  const auto deadline = std::chrono::steady_clock::now() + settings_.handshakeTimeout;
  // The resolver lives as long as the time limit may touch it.
  auto resolver = std::make_shared<tcp::resolver>(ex_);
  Deadline limit(ex_, settings_.handshakeTimeout, [resolver] { resolver->cancel(); });
  auto [rec, endpoints] = co_await resolver->async_resolve(localHost, port, as_tuple(use_awaitable));
  limit.cancel();
  if (rec) co_return Error("dial tcp: lookup " + localHost + ": " + rec.message());
  tcpStream.expires_at(deadline);
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, as_tuple(use_awaitable));
  if (cec) co_return Error("dial tcp " + hostPort + ": " + cec.message());
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);

  pt->localWS.set_option(
      websocket::stream_base::decorator([h = std::move(handshake.headers)](websocket::request_type& req) {
        for (const auto& [name, value] : h) req.set(name, value);
      }));
  pt->localWS.read_message_max(0);  // the local service's messages are not limited
  pt->localWS.write_buffer_bytes(kLocalWriteBufferBytes);
  websocket::response_type res;
  auto [hec] = co_await pt->localWS.async_handshake(res, handshake.host, handshake.target,
                                                    as_tuple(use_awaitable));
  if (hec == beast::error::timeout) co_return Error("websocket: handshake timed out");
  if (hec == websocket::error::upgrade_declined)
    co_return Error("websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")");
  if (hec) co_return Error("websocket: " + hec.message());
  tcpStream.expires_never();
  co_return Error();
}

asio::awaitable<void> WsPassThroughs::wsLocalReader(std::string streamID, std::shared_ptr<WsPassThrough> pt) {
  struct Ended {
    WsPassThrough& pt;
    ~Ended() {
      pt.done.fire();
      pt.wakeWriter();
    }
  } ended{*pt};
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await pt->localWS.async_read(buffer, as_tuple(use_awaitable));
    if (ec || pt->stopped) break;
    const int64_t kind = pt->localWS.got_text() ? wsTextMessage : wsBinaryMessage;
    std::string payload =
        msg::encodeWsData(streamID, kind, std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    // Lost when the channel has ended; reading goes on until the clean-up
    // closes the connection.
    co_await pt->channel->sendText(std::move(payload));
  }
}

void WsPassThroughs::routeWSData(msg::WsData data) {
  const auto it = wsProxyChs.find(data.streamID);
  if (it == wsProxyChs.end()) return;
  WsPassThrough& pt = *it->second;
  // The read loop never waits for a slow local service: a full queue drops.
  if (pt.dataCh.size() >= kQueueCapacity) return;
  // Data that is not base64 throughout goes on with its decodable beginning.
  pt.dataCh.push_back(WsProxyInMsg{static_cast<int>(data.msgType), std::move(data.data)});
  pt.wakeWriter();
}

void WsPassThroughs::endWSPassThrough(const std::string& streamID) {
  const auto it = wsProxyChs.find(streamID);
  if (it == wsProxyChs.end()) return;
  // The writer loop sees this, cleans up and answers with "tcp_close".
  it->second->endedByServer = true;
  it->second->wakeWriter();
}

asio::awaitable<void> WsPassThroughs::finish(std::chrono::milliseconds within) {
  for (auto& [id, pt] : wsProxyChs) pt->stop();
  tasks_.cancelAll();
  co_await tasks_.wait(within);
}

}  // namespace ferrowyn
