#include "streams/ws_passthrough.h"

#include <map>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/abort_socket.h"
#include "inspect/recorder.h"
#include "base/base64.h"
#include "base/deadline.h"
#include "base/duration_format.h"
#include "base/one_shot.h"
#include "base/text_util.h"
#include "protocol/flow_control.h"
#include "protocol/forwarded_headers.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// A message larger than this goes to the local WebSocket as frames of this
// size, each of which must be taken within the stall limit.
constexpr size_t kLocalPieceBytes = 256 * 1024;
// The local WebSocket masks what it sends into a buffer of this size and
// writes each full buffer as a frame of its own: with the layer's default of
// 4 KiB a 64 KiB message went out as 16 frames and 16 system calls.
constexpr size_t kLocalWriteBufferBytes = 64 * 1024;
using msg::wsBinaryMessage;
using msg::wsTextMessage;

}  // namespace

// One pass-through, from its "ws_upgrade" on: its channel, its queue (which
// takes the server's messages while the local WebSocket opens, too), the
// local WebSocket and the reader's end.
struct WsPassThrough {
  WsPassThrough(const asio::any_io_executor& ex, std::string id, std::shared_ptr<Channel> ch,
                const StreamLimits& limits, bool credit)
      : streamID(std::move(id)),
        channel(std::move(ch)),
        localWS(ex),
        dataCh(ex, credit ? StreamLimits{queueBoundUnderCredit(limits.queueBytes), limits.stallLimit, limits.budget,
                                         limits.windowBudget}
                          : limits),
        done(ex),
        credit(credit),
        toServer(ex),
        fromServer(limits.windowBudget) {}
  void abortConnection() { abortSocket(beast::get_lowest_layer(localWS).socket()); }
  // Ends it from the client's side or the server's: the writer loop stops
  // (a write under way fails), the clean-up answers with "tcp_close".
  void end() {
    ending = true;
    dataCh.close();
    toServer.close();
    abortConnection();
  }
  // Ends it from outside without a word: the writer loop stops and the
  // connection closes, which ends the reader.
  void stop() {
    stopped = true;
    dataCh.close();
    toServer.close();
    abortConnection();
  }

  const std::string streamID;
  const std::shared_ptr<Channel> channel;
  websocket::stream<beast::tcp_stream> localWS;
  LocalQueue dataCh;     // the server's messages for the local WebSocket
  OneShot done;          // the local reader task has ended
  bool ending = false;   // the server sent "tcp_close", or the local side fell too far behind
  bool stopped = false;  // replaced, or its channel ended: nothing more is sent
  CancelContext::Registration channelEnd;
  std::string subprotocol;  // the local service's choice (ws_subprotocols)
  // The inspector's record of it (0: none), and how it ended, for that record.
  uint64_t traceID = 0;
  std::string why;
  void endFor(std::string_view reason) {
    if (why.empty() && !ending && !stopped) why = reason;
    end();
  }
  // Under credit: what the server lets the reader send, and what the writer
  // hands back to the server.
  const bool credit;
  SendWindow toServer;
  ReceiveWindow fromServer;
};

WsPassThroughs::WsPassThroughs(asio::any_io_executor ex, WsPassThroughSettings settings, Printer print)
    : ex_(ex), settings_(std::move(settings)), print_(std::move(print)), tasks_(ex, [p = print_](std::string_view what) {
        p("  [WS代理] 任务异常: " + std::string(what) + "\n");
      }) {}

void WsPassThroughs::handleWSUpgrade(std::shared_ptr<Channel> channel, msg::WsUpgrade upgrade) {
  const std::string streamID = upgrade.streamID;  // never empty
  // The id now names a new pass-through: the old one ends without a
  // "tcp_close", which the server would take for the new one's.
  if (auto it = wsProxyChs.find(streamID); it != wsProxyChs.end()) {
    it->second->stop();
    wsProxyChs.erase(it);
  }
  // Entered at once: "ws_data" that comes while the local WebSocket opens
  // waits in its queue.
  auto pt = std::make_shared<WsPassThrough>(ex_, streamID, channel, settings_.limits, upgrade.credit);
  pt->channelEnd = channel->onEnd([weak = std::weak_ptr<WsPassThrough>(pt)] {
    if (auto p = weak.lock()) {
      if (p->why.empty()) p->why = "the channel ended";
      p->stop();
    }
  });
  wsProxyChs[streamID] = pt;
  tasks_.spawn([self = shared_from_this(), pt, upgrade = std::move(upgrade)] { return self->run(pt, upgrade); });
}

asio::awaitable<void> WsPassThroughs::run(std::shared_ptr<WsPassThrough> pt, msg::WsUpgrade upgrade) {
  const std::string& streamID = pt->streamID;
  struct Forget {
    WsPassThroughs* self;
    const std::shared_ptr<WsPassThrough>& pt;
    ~Forget() {
      pt->dataCh.close();
      if (auto it = self->wsProxyChs.find(pt->streamID); it != self->wsProxyChs.end() && it->second == pt)
        self->wsProxyChs.erase(it);
    }
  };
  Error opened;
  bool reading = false;
  {
    Forget forget{this, pt};
    opened = co_await openLocalWebSocket(pt, upgrade);
    if (!opened && !pt->stopped && !pt->ending) {
      if (settings_.recorder)
        pt->traceID = settings_.recorder->streamOpened(inspect::Stream::Kind::websocket, streamID, upgrade.url);
      const msg::TcpOpened ready{streamID, pt->subprotocol};
      co_await pt->channel->sendJSON(ready);
      tasks_.spawn([self = shared_from_this(), pt] { return self->wsLocalReader(pt->streamID, pt); });
      reading = true;
      co_await writerLoop(pt);
    }
  }
  // A pass-through ended while it opened was not refused: no line for it.
  if (opened && !pt->stopped && !pt->ending) print_("  [WS代理] 连接本地 WebSocket 失败: " + opened.text() + "\n");
  if (pt->traceID) settings_.recorder->streamClosed(pt->traceID, pt->why.empty() ? "ended" : pt->why);
  // Behind the reader's "ws_data" already waiting for the channel.
  std::string closed = msg::encode(msg::TcpClose{streamID});
  if (!pt->stopped) co_await pt->channel->sendText(std::move(closed), Channel::Lane::data);
  // No close message: the connection just ends, and with it the reader.
  pt->abortConnection();
  if (reading) co_await pt->done.wait();
}

// Queued messages in order, until a write fails, the local side ends or the
// pass-through is ended. Each piece of a message must be taken within the
// stall limit; a local side that takes none for that long ends the
// pass-through alone.
asio::awaitable<void> WsPassThroughs::writerLoop(std::shared_ptr<WsPassThrough> pt) {
  for (;;) {
    std::optional<QueuedMessage> next = co_await pt->dataCh.next();
    if (!next) co_return;
    if (next->kind != wsTextMessage && next->kind != wsBinaryMessage) co_return;  // no such message kind
    pt->localWS.text(next->kind == wsTextMessage);
    const std::string& data = next->data;
    if (pt->traceID) settings_.recorder->streamMessage(pt->traceID, true, next->kind == wsTextMessage, data);
    size_t done = 0;
    bool fin = false;
    while (!fin) {
      const size_t piece = std::min(data.size() - done, kLocalPieceBytes);
      fin = done + piece == data.size();
      Deadline limit(ex_, settings_.limits.stallLimit, [self = shared_from_this(), pt] {
        self->print_("  [WS代理] 本地 WebSocket 超过 " + formatDuration(self->settings_.limits.stallLimit) +
                     " 未读取消息，已关闭\n");
        pt->endFor("the local side took nothing for too long");
      });
      auto [ec, n] =
          co_await pt->localWS.async_write_some(fin, asio::buffer(data.data() + done, piece), as_tuple(use_awaitable));
      limit.cancel();
      if (ec) {
        if (pt->why.empty()) pt->why = ec.message();
        co_return;
      }
      done += piece;
      pt->dataCh.written(piece, fin);
      if (pt->credit) {
        if (auto credit = pt->fromServer.consumed(piece, pt->dataCh.bytes() == 0)) {
          credit->id = pt->streamID;
          co_await pt->channel->sendJSON(*credit);
        }
      }
    }
  }
}

asio::awaitable<Error> WsPassThroughs::openLocalWebSocket(std::shared_ptr<WsPassThrough> pt,
                                                          const msg::WsUpgrade& upgrade) {
  // The handshake goes to the local service and nowhere else: "url" may only
  // add a path and query.
  const std::string localHost = unbracketHost(settings_.localHost);
  const std::string port = std::to_string(settings_.localPort);
  const std::string hostPort = joinHostPort(localHost, settings_.localPort);
  // The subprotocol is negotiated end to end only with a server that
  // carries the choice back; otherwise the visitor's offers stay behind.
  const bool subprotocols = pt->channel->session().features.wsSubprotocols;
  LocalHandshake handshake = localHandshake(upgrade, hostPort, subprotocols);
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
  if (subprotocols) {
    // The layer checks the answer's key, not its subprotocol: a choice the
    // visitor's browser would refuse fails here, before "tcp_opened".
    std::vector<std::string_view> values;
    for (auto [it, end] = res.base().equal_range(beast::http::field::sec_websocket_protocol); it != end; ++it)
      values.push_back(it->value());
    SubprotocolChoice choice = subprotocolChoice(values, handshake.subprotocols);
    if (!choice.error.empty()) co_return Error("websocket: " + choice.error);
    pt->subprotocol = std::move(choice.chosen);
  }
  tcpStream.expires_never();
  co_return Error();
}

asio::awaitable<void> WsPassThroughs::wsLocalReader(std::string streamID, std::shared_ptr<WsPassThrough> pt) {
  struct Ended {
    WsPassThrough& pt;
    ~Ended() {
      pt.done.fire();
      // The writer loop stops; what is still queued goes with it.
      pt.dataCh.close();
    }
  } ended{*pt};
  beast::flat_buffer buffer;
  const std::function<asio::awaitable<void>()> said = [pt]() -> asio::awaitable<void> {
    const msg::Blocked blocked{false, pt->streamID};
    co_await pt->channel->sendJSON(blocked);
  };
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await pt->localWS.async_read(buffer, as_tuple(use_awaitable));
    if (ec && pt->why.empty() && !pt->ending && !pt->stopped)
      pt->why = ec == websocket::error::closed ? "the local side closed" : ec.message();
    if (ec || pt->stopped) break;
    const int64_t kind = pt->localWS.got_text() ? wsTextMessage : wsBinaryMessage;
    if (pt->traceID)
      settings_.recorder->streamMessage(
          pt->traceID, false, kind == wsTextMessage,
          std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    // Under credit a message waits for room; it is never cut. (An empty one
    // costs nothing.)
    if (pt->credit && buffer.size() > 0) {
      const uint64_t granted = co_await pt->toServer.acquire(buffer.size(), false, said);
      if (granted == 0) break;
    }
    std::string payload =
        msg::encodeWsData(streamID, kind, std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    // Lost when the channel has ended; reading goes on until the clean-up
    // closes the connection.
    co_await pt->channel->sendText(std::move(payload), Channel::Lane::data);
  }
}

void WsPassThroughs::routeWSData(msg::WsData data) {
  const auto it = wsProxyChs.find(data.streamID);
  if (it == wsProxyChs.end()) return;
  WsPassThrough& pt = *it->second;
  if (pt.ending || pt.stopped) return;
  if (pt.credit) pt.fromServer.received(data.data.size());
  // The read loop never waits for a slow local service, and never loses a
  // message of a pass-through that stays open: one that falls too far behind
  // is ended. Data that is not base64 throughout goes on with its decodable
  // beginning.
  if (!pt.dataCh.push(QueuedMessage{static_cast<int>(data.msgType), std::move(data.data)})) {
    print_("  [WS代理] 本地 WebSocket 积压消息超过上限，已关闭\n");
    pt.endFor("too much waiting for the local side");
  }
}

void WsPassThroughs::endWSPassThrough(const std::string& streamID) {
  const auto it = wsProxyChs.find(streamID);
  if (it == wsProxyChs.end()) return;
  // The writer loop sees this, cleans up and answers with "tcp_close".
  it->second->endFor("the server closed it");
}

bool WsPassThroughs::handleCredit(const msg::Credit& credit) {
  const auto it = wsProxyChs.find(credit.id);
  if (it == wsProxyChs.end()) return false;
  if (it->second->credit) it->second->toServer.credit(credit.bytes, credit.window);
  return true;
}

bool WsPassThroughs::handleBlocked(const msg::Blocked& blocked) {
  const auto it = wsProxyChs.find(blocked.id);
  if (it == wsProxyChs.end()) return false;
  const auto pt = it->second;
  if (!pt->credit || pt->ending || pt->stopped) return true;
  auto credit = pt->fromServer.blocked(pt->dataCh.bytes());
  if (!credit) return true;
  credit->id = blocked.id;
  tasks_.spawn([pt, credit = std::move(*credit)]() -> asio::awaitable<void> { co_await pt->channel->sendJSON(credit); });
  return true;
}

asio::awaitable<void> WsPassThroughs::finish(std::chrono::milliseconds within) {
  for (auto& [id, pt] : wsProxyChs) pt->stop();
  tasks_.cancelAll();
  co_await tasks_.wait(within);
}

}  // namespace ferrowyn
