#include "streams/tcp_relay.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <tuple>

#include "base/deadline.h"
#include "base/one_shot.h"
#include "base/read_beside.h"
#include "base/whole_writes.h"
#include "protocol/stream_frame.h"

namespace ferrowyn {

using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kRelayBufferBytes = 256 * 1024;
// A read that brought at least this much marks a bulk transfer: more is most
// likely waiting, and the next read goes on while this piece is sent.
constexpr size_t kBulkPieceBytes = kRelayBufferBytes / 2;

}  // namespace

// One live stream: the connection to the local port, owned by the stream; the
// channel it belongs to; the signal that its relay task has ended.
struct TcpStream {
  TcpStream(tcp::socket s, std::shared_ptr<Channel> ch, asio::any_io_executor ex)
      : conn(std::move(s)), channel(std::move(ch)), done(std::move(ex)) {}
  void closeConn() {
    boost::system::error_code ignored;
    conn.close(ignored);
  }
  tcp::socket conn;
  const std::shared_ptr<Channel> channel;
  OneShot done;
  bool silent = false;  // replaced by a newer stream under the same id: no "tcp_close"
  CancelContext::Registration channelEnd;
};

namespace {

struct SentAndRead {
  Error failed;  // of the send
  boost::system::error_code ec;
  size_t n = 0;  // bytes read
};

// A piece sent as a stream frame while the next one is read into `into`
// (kRelayBufferBytes). A failed send closes the local connection, so that
// the read does not wait for bytes that cannot be sent.
asio::awaitable<SentAndRead> sendWhileReading(TcpStream& stream, std::string_view head, std::string_view piece,
                                              char* into) {
  ReadBeside read(stream.conn, asio::buffer(into, kRelayBufferBytes));
  SentAndRead out;
  out.failed = co_await stream.channel->sendBinary(head, piece);
  if (out.failed) stream.closeConn();
  const ReadOutcome got = co_await read.result();
  out.ec = got.ec;
  out.n = got.n;
  co_return out;
}

}  // namespace

TcpRelay::TcpRelay(asio::any_io_executor ex, TcpRelaySettings settings, Printer print)
    : ex_(ex), settings_(std::move(settings)), print_(std::move(print)), relays_(ex, [p = print_](std::string_view what) {
        p("  [TCP] 中继任务异常: " + std::string(what) + "\n");
      }) {}

TcpRelay::~TcpRelay() {
  for (auto& [id, stream] : tcpStreams) stream->closeConn();
}

asio::awaitable<void> TcpRelay::refuse(Channel& channel, const std::string& streamID, const std::string& why) {
  if (!why.empty()) print_(why);
  const msg::TcpClose refused{streamID};
  co_await channel.sendJSON(refused);
}

asio::awaitable<void> TcpRelay::handleTCPOpen(std::shared_ptr<Channel> channel, msg::TcpOpen open) {
  // Never an empty id or a port of 0: the parser ignores those.
  const std::string streamID = std::move(open.streamID);
  const int64_t port = open.localPort;
  const std::string portText = std::to_string(port);

  // The id now names a new stream: the old one ends without a "tcp_close",
  // which the server would take for the new one's.
  if (auto it = tcpStreams.find(streamID); it != tcpStreams.end()) {
    const auto old = it->second;
    tcpStreams.erase(it);
    old->silent = true;
    old->closeConn();
    co_await old->done.wait(settings_.closeWait);
  }

  // An id that cannot be carried in a stream frame would mix its bytes up
  // with another stream's; refuse it before connecting anything.
  if (streamID.size() > kMaxStreamID) co_return co_await refuse(*channel, streamID, "");
  // Only the ports the user chose to expose are reachable: the server must
  // not reach every other service on this machine.
  const auto& declared = settings_.declaredPorts;
  if (std::find(declared.begin(), declared.end(), port) == declared.end())
    co_return co_await refuse(*channel, streamID,
                              "  [TCP] 连接本地端口 " + portText + " 失败: 端口未在 --tcp-ports 中声明\n");

  const std::string address = settings_.localHost + ":" + portText;
  // The system resolver would wrap a port above 65535 round to another one.
  if (port < 1 || port > 65535)
    co_return co_await refuse(*channel, streamID, "  [TCP] 解析地址失败 " + address + ": invalid port\n");
  tcp::resolver resolver(ex_);
  auto [rec, results] = co_await resolver.async_resolve(settings_.localHost, portText, as_tuple(use_awaitable));
  if (!rec && results.empty()) rec = asio::error::host_not_found;
  if (rec) co_return co_await refuse(*channel, streamID, "  [TCP] 解析地址失败 " + address + ": " + rec.message() + "\n");
  // One address, IPv4 preferred, and only that one is tried.
  tcp::endpoint target = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  }

  // Shared with the time limit, which may fire after this frame moved on.
  auto sock = std::make_shared<tcp::socket>(ex_);
  Deadline limit(ex_, settings_.connectTimeout, [sock] {
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  auto [cec] = co_await sock->async_connect(target, as_tuple(use_awaitable));
  if (cec) {
    const std::string why = limit.cancel() ? "connect timed out" : cec.message();
    co_return co_await refuse(*channel, streamID, "  [TCP] 连接本地端口 " + portText + " 失败: " + why + "\n");
  }
  limit.cancel();
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);

  auto stream = std::make_shared<TcpStream>(std::move(*sock), channel, ex_);
  stream->channelEnd = channel->onEnd([weak = std::weak_ptr<TcpStream>(stream)] {
    if (auto s = weak.lock()) s->closeConn();
  });
  tcpStreams[streamID] = stream;
  // "tcp_opened" goes out before the relay starts, so it always reaches the
  // server ahead of the stream's first frame.
  const msg::TcpOpened opened{streamID};
  co_await channel->sendJSON(opened);
  relays_.spawn([self = shared_from_this(), streamID, stream] { return self->tcpLocalRelay(streamID, stream); });
}

asio::awaitable<void> TcpRelay::tcpLocalRelay(std::string streamID, std::shared_ptr<TcpStream> stream) {
  struct Cleanup {
    TcpRelay* relay;
    const std::string& id;
    const std::shared_ptr<TcpStream>& stream;
    ~Cleanup() {
      stream->done.fire();
      relay->forget(id, stream);
      stream->closeConn();
    }
  };
  {
    Cleanup cleanup{this, streamID, stream};
    // Not zeroed: pages that no read reached are never touched.
    std::array<std::unique_ptr<char[]>, 2> buffers = {std::make_unique_for_overwrite<char[]>(kRelayBufferBytes)};
    const std::string head = streamFrameHead(streamID);
    size_t current = 0;
    auto [ec, n] = co_await stream->conn.async_read_some(asio::buffer(buffers[current].get(), kRelayBufferBytes),
                                                         as_tuple(use_awaitable));
    while (!ec && n > 0) {
      // The frame goes out as its head and the bytes read, side by side.
      const std::string_view piece(buffers[current].get(), n);
      if (n < kBulkPieceBytes) {
        // Not a bulk transfer: send the piece, then read on.
        const Error failed = co_await stream->channel->sendBinary(head, piece);
        if (failed) break;
        std::tie(ec, n) = co_await stream->conn.async_read_some(
            asio::buffer(buffers[current].get(), kRelayBufferBytes), as_tuple(use_awaitable));
        continue;
      }
      // The next piece is read into a second buffer while this one is being
      // sent. No more than these two pieces are held, which keeps a fast
      // local source from filling memory.
      const size_t next = 1 - current;
      if (!buffers[next]) buffers[next] = std::make_unique_for_overwrite<char[]>(kRelayBufferBytes);
      const SentAndRead done = co_await sendWhileReading(*stream, head, piece, buffers[next].get());
      if (done.failed) break;
      ec = done.ec;
      n = done.n;
      current = next;
    }
  }
  // After the local connection is closed; on an ended channel this sends nothing.
  const msg::TcpClose closed{streamID};
  if (!stream->silent) co_await stream->channel->sendJSON(closed);
}

void TcpRelay::forget(const std::string& streamID, const std::shared_ptr<TcpStream>& stream) {
  if (auto it = tcpStreams.find(streamID); it != tcpStreams.end() && it->second == stream) tcpStreams.erase(it);
}

asio::awaitable<void> TcpRelay::handleTCPBinary(std::string_view message) {
  const auto frame = parseStreamFrame(message);
  if (!frame || frame->payload.empty()) co_return;
  const std::string streamID(frame->streamID);
  const auto it = tcpStreams.find(streamID);
  if (it == tcpStreams.end()) co_return;
  const auto stream = it->second;
  // The frame's bytes live in the channel's read buffer until the next read.
  // When the channel ends, its streams' connections close and this write
  // fails at once.
  auto [ec, n] =
      co_await asio::async_write(stream->conn, asio::buffer(frame->payload), WholeWrites(), as_tuple(use_awaitable));
  if (ec) co_await closeTCPStream(streamID);
}

asio::awaitable<void> TcpRelay::closeTCPStream(std::string streamID) {
  const auto it = tcpStreams.find(streamID);
  if (it == tcpStreams.end()) co_return;
  const auto stream = it->second;
  tcpStreams.erase(it);
  // The relay's pending read fails now; its clean-up sends "tcp_close".
  stream->closeConn();
  co_await stream->done.wait(settings_.closeWait);
}

asio::awaitable<void> TcpRelay::cleanupAllTCP() {
  const auto snapshot = std::move(tcpStreams);
  tcpStreams.clear();
  for (const auto& [id, stream] : snapshot) stream->closeConn();
  // All at once: one stuck relay must not multiply the wait.
  const auto deadline = std::chrono::steady_clock::now() + settings_.closeWait;
  for (const auto& [id, stream] : snapshot) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    co_await stream->done.wait(left);
  }
}

asio::awaitable<void> TcpRelay::finish(std::chrono::milliseconds within) {
  for (auto& [id, stream] : tcpStreams) stream->closeConn();
  co_await relays_.finish(within);
}

}  // namespace ferrowyn
