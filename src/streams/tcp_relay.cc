#include "streams/tcp_relay.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <tuple>

#include "base/abort_socket.h"
#include "base/deadline.h"
#include "base/duration_format.h"
#include "base/one_shot.h"
#include "base/read_beside.h"
#include "base/text_util.h"
#include "inspect/recorder.h"
#include "protocol/flow_control.h"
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

// One stream: the connection to the local port, owned by the stream; the
// channel it belongs to; its queue towards the local side; the signal that
// its task has ended.
struct TcpStream {
  TcpStream(const asio::any_io_executor& ex, std::shared_ptr<Channel> ch, const StreamLimits& limits, bool credit)
      : conn(ex),
        channel(std::move(ch)),
        done(ex),
        toLocal(ex, credit ? StreamLimits{queueBoundUnderCredit(limits.queueBytes), limits.stallLimit, limits.budget,
                                          limits.windowBudget}
                           : limits),
        credit(credit),
        toServer(ex),
        fromServer(limits.windowBudget) {}
  void closeConn() { abortSocket(conn); }
  // Ends it from either side: frames for it are dropped from now on, the
  // pending read, write, connect or wait for credit fails, and what waits in
  // the queue goes. The stream's task then sends "tcp_close" (unless silent).
  void end() {
    ending = true;
    closeConn();
    toLocal.close();
    toServer.close();
  }
  tcp::socket conn;
  const std::shared_ptr<Channel> channel;
  OneShot done;        // the stream's task has ended
  LocalQueue toLocal;  // frames' payloads for the local connection
  bool ending = false;  // closed by either side: frames for it are dropped
  bool silent = false;  // replaced by a newer stream under the same id: no "tcp_close"
  CancelContext::Registration channelEnd;
  // The inspector's record of it (0: none), and how it ended, for that record.
  uint64_t traceID = 0;
  std::string why;
  void endFor(std::string_view reason) {
    if (why.empty() && !ending) why = reason;
    end();
  }
  // Under credit: what the server lets this side send, and what this side
  // lets the server send (handed back as local writes complete).
  const bool credit;
  SendWindow toServer;
  ReceiveWindow fromServer;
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
                                              char* into, size_t room) {
  ReadBeside read(stream.conn, asio::buffer(into, room));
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

size_t TcpRelay::liveStreams() const {
  return std::count_if(tcpStreams.begin(), tcpStreams.end(), [](const auto& e) { return !e.second->ending; });
}

void TcpRelay::handleTCPOpen(std::shared_ptr<Channel> channel, msg::TcpOpen open) {
  // Never an empty id or a port of 0: the parser ignores those.
  std::string streamID = std::move(open.streamID);
  // An id that cannot be carried in a stream frame would mix its bytes up
  // with another stream's; refuse it before connecting anything.
  if (streamID.size() > kMaxStreamID) {
    relays_.spawn([channel, streamID]() -> asio::awaitable<void> {
      const msg::TcpClose refused{streamID};
      co_await channel->sendJSON(refused);
    });
    return;
  }
  // The id now names a new stream. A live one under it ends without a
  // "tcp_close", which the server would take for the new one's; one that is
  // ending already still sends its own. The new one connects once the old
  // one's task has ended, so their messages never cross.
  std::shared_ptr<TcpStream> previous;
  if (auto it = tcpStreams.find(streamID); it != tcpStreams.end()) {
    previous = it->second;
    if (!previous->ending) previous->silent = true;
    previous->end();
  }
  auto stream = std::make_shared<TcpStream>(ex_, channel, settings_.limits, open.credit);
  stream->channelEnd = channel->onEnd([weak = std::weak_ptr<TcpStream>(stream)] {
    if (auto s = weak.lock()) s->endFor("the channel ended");
  });
  tcpStreams[streamID] = stream;
  relays_.spawn([self = shared_from_this(), streamID, stream, previous, port = open.localPort] {
    return self->runStream(streamID, stream, previous, port);
  });
}

asio::awaitable<void> TcpRelay::runStream(std::string streamID, std::shared_ptr<TcpStream> stream,
                                          std::shared_ptr<TcpStream> previous, int64_t port) {
  // On every way out: the entry goes, the connection closes, the queue
  // empties, and waiters learn of the end.
  struct Ended {
    TcpRelay* relay;
    const std::string& id;
    const std::shared_ptr<TcpStream>& stream;
    ~Ended() {
      stream->endFor("ended");
      relay->forget(id, stream);
      if (stream->traceID) relay->settings_.recorder->streamClosed(stream->traceID, stream->why);
      stream->done.fire();
    }
  };
  {
    Ended ended{this, streamID, stream};
    if (previous) co_await previous->done.wait(settings_.closeWait);
    previous.reset();
    const Error failed = co_await connectLocal(stream, port);
    if (failed) {
      // A stream closed while it connected was not refused: no line for it.
      if (!stream->ending) print_(failed.text());
    } else {
      if (settings_.recorder)
        stream->traceID = settings_.recorder->streamOpened(inspect::Stream::Kind::tcp, streamID,
                                                           joinHostPort(settings_.localHost, port));
      // "tcp_opened" goes out before the relay starts, so it always reaches
      // the server ahead of the stream's first frame.
      const msg::TcpOpened opened{streamID};
      co_await stream->channel->sendJSON(opened);
      relays_.spawn([self = shared_from_this(), streamID, stream] { return self->tcpLocalWriter(streamID, stream); });
      co_await tcpLocalRelay(streamID, stream);
    }
  }
  // After the local connection is closed; on an ended channel this sends nothing.
  const msg::TcpClose closed{streamID};
  if (!stream->silent) co_await stream->channel->sendJSON(closed);
}

asio::awaitable<Error> TcpRelay::connectLocal(std::shared_ptr<TcpStream> stream, int64_t port) {
  const std::string portText = std::to_string(port);
  // Only the ports the user chose to expose are reachable: the server must
  // not reach every other service on this machine.
  const auto& declared = settings_.declaredPorts;
  if (std::find(declared.begin(), declared.end(), port) == declared.end())
    co_return Error("  [TCP] 连接本地端口 " + portText + " 失败: 端口未在 --tcp-ports 中声明\n");
  const std::string address = settings_.localHost + ":" + portText;
  // The system resolver would wrap a port above 65535 round to another one.
  if (port < 1 || port > 65535) co_return Error("  [TCP] 解析地址失败 " + address + ": invalid port\n");
  if (stream->ending) co_return Error("closed");

  // Shared with the time limit and the end of the stream, which may come
  // while it resolves.
  auto resolver = std::make_shared<tcp::resolver>(ex_);
  Deadline resolveLimit(ex_, settings_.connectTimeout, [resolver] { resolver->cancel(); });
  auto [rec, results] = co_await resolver->async_resolve(settings_.localHost, portText, as_tuple(use_awaitable));
  resolveLimit.cancel();
  if (!rec && results.empty()) rec = asio::error::host_not_found;
  if (rec) co_return Error("  [TCP] 解析地址失败 " + address + ": " + rec.message() + "\n");
  if (stream->ending) co_return Error("closed");
  // One address, IPv4 preferred, and only that one is tried.
  tcp::endpoint target = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  }

  // The stream's end closes the socket too, which ends the attempt.
  Deadline limit(ex_, settings_.connectTimeout, [stream] { stream->closeConn(); });
  auto [cec] = co_await stream->conn.async_connect(target, as_tuple(use_awaitable));
  const bool timedOut = limit.cancel();
  if (!cec && stream->ending) cec = asio::error::operation_aborted;
  if (cec) {
    const std::string why = timedOut ? "connect timed out" : cec.message();
    co_return Error("  [TCP] 连接本地端口 " + portText + " 失败: " + why + "\n");
  }
  boost::system::error_code ignored;
  stream->conn.set_option(tcp::no_delay(true), ignored);
  co_return Error();
}

asio::awaitable<void> TcpRelay::tcpLocalRelay(std::string streamID, std::shared_ptr<TcpStream> stream) {
  // Not zeroed: pages that no read reached are never touched.
  std::array<std::unique_ptr<char[]>, 2> buffers = {std::make_unique_for_overwrite<char[]>(kRelayBufferBytes)};
  const std::string head = streamFrameHead(streamID);
  // Under credit, each read takes no more than the server lets this side
  // send; without, a whole buffer.
  // (A named std::function: no temporary inside the co_await expressions.)
  const std::function<asio::awaitable<void>()> said = [stream, streamID]() -> asio::awaitable<void> {
    const msg::Blocked blocked{false, streamID};
    co_await stream->channel->sendJSON(blocked);
  };
  size_t room = kRelayBufferBytes;
  if (stream->credit) room = co_await stream->toServer.acquire(kRelayBufferBytes, true, said);
  if (room == 0) co_return;
  size_t current = 0;
  auto [ec, n] =
      co_await stream->conn.async_read_some(asio::buffer(buffers[current].get(), room), as_tuple(use_awaitable));
  if (stream->credit) stream->toServer.unused(room - n);
  while (!ec && n > 0) {
    if (stream->traceID) settings_.recorder->streamBytes(stream->traceID, false, n);
    // The frame goes out as its head and the bytes read, side by side.
    const std::string_view piece(buffers[current].get(), n);
    // The next read, while this piece is sent, may take what credit is left.
    size_t ahead = kRelayBufferBytes;
    if (stream->credit) ahead = stream->toServer.grantNow(kRelayBufferBytes);
    if (n < kBulkPieceBytes || ahead == 0) {
      // Not a bulk transfer (or no credit left): send the piece, then read on.
      if (stream->credit) stream->toServer.unused(ahead);
      const Error failed = co_await stream->channel->sendBinary(head, piece);
      if (failed) {
        stream->endFor("the channel ended");
        break;
      }
      room = kRelayBufferBytes;
      if (stream->credit) room = co_await stream->toServer.acquire(kRelayBufferBytes, true, said);
      if (room == 0) break;
      std::tie(ec, n) = co_await stream->conn.async_read_some(asio::buffer(buffers[current].get(), room),
                                                              as_tuple(use_awaitable));
      if (stream->credit) stream->toServer.unused(room - n);
      continue;
    }
    // The next piece is read into a second buffer while this one is being
    // sent. No more than these two pieces are held, which keeps a fast
    // local source from filling memory.
    const size_t next = 1 - current;
    if (!buffers[next]) buffers[next] = std::make_unique_for_overwrite<char[]>(kRelayBufferBytes);
    const SentAndRead done = co_await sendWhileReading(*stream, head, piece, buffers[next].get(), ahead);
    if (stream->credit) stream->toServer.unused(ahead - done.n);
    if (done.failed) {
      stream->endFor("the channel ended");
      break;
    }
    ec = done.ec;
    n = done.n;
    current = next;
  }
  if (ec == asio::error::eof || (!ec && n == 0)) stream->endFor("the local side closed");
  else if (ec) stream->endFor(ec.message());
}

// The stream's queue into its local connection, in order, until the stream
// ends. Each system call must take some bytes within the stall limit; a
// local side that takes none for that long ends the stream alone.
asio::awaitable<void> TcpRelay::tcpLocalWriter(std::string streamID, std::shared_ptr<TcpStream> stream) {
  for (;;) {
    std::optional<QueuedMessage> m = co_await stream->toLocal.next();
    if (!m) co_return;
    const std::string& data = m->data;
    size_t done = 0;
    while (done < data.size()) {
      Deadline limit(ex_, settings_.limits.stallLimit, [self = shared_from_this(), stream] {
        self->print_("  [TCP] 本地连接超过 " + formatDuration(self->settings_.limits.stallLimit) +
                     " 未读取数据，已关闭该流\n");
        stream->endFor("the local side took nothing for too long");
      });
      auto [ec, n] = co_await stream->conn.async_write_some(asio::buffer(data.data() + done, data.size() - done),
                                                            as_tuple(use_awaitable));
      limit.cancel();
      if (ec) {
        stream->endFor(ec.message());
        co_return;
      }
      done += n;
      if (stream->traceID) settings_.recorder->streamBytes(stream->traceID, true, n);
      stream->toLocal.written(n, done == data.size());
      if (stream->credit) {
        // Handed back once the local side has the bytes.
        if (auto credit = stream->fromServer.consumed(n, stream->toLocal.bytes() == 0)) {
          credit->id = streamID;
          co_await stream->channel->sendJSON(*credit);
        }
      }
    }
  }
}

void TcpRelay::forget(const std::string& streamID, const std::shared_ptr<TcpStream>& stream) {
  if (auto it = tcpStreams.find(streamID); it != tcpStreams.end() && it->second == stream) tcpStreams.erase(it);
}

bool TcpRelay::handleTCPBinary(std::string_view message) {
  const auto frame = parseStreamFrame(message);
  if (!frame) return true;  // dropped
  const auto it = tcpStreams.find(std::string(frame->streamID));
  if (it == tcpStreams.end()) return false;
  if (frame->payload.empty() || it->second->ending) return true;
  const auto& stream = it->second;
  if (stream->credit) stream->fromServer.received(frame->payload.size());
  // The frame's bytes live in the channel's read buffer until the next read:
  // the queue keeps a copy. A local side too far behind loses its stream,
  // never a part of its bytes.
  if (!stream->toLocal.push(QueuedMessage{0, std::string(frame->payload)})) {
    print_("  [TCP] 本地连接积压数据超过上限，已关闭该流\n");
    stream->endFor("too much waiting for the local side");
  }
  return true;
}

void TcpRelay::closeTCPStream(const std::string& streamID) {
  const auto it = tcpStreams.find(streamID);
  if (it == tcpStreams.end() || it->second->ending) return;
  it->second->endFor("the server closed it");
}

bool TcpRelay::handleCredit(const msg::Credit& credit) {
  const auto it = tcpStreams.find(credit.id);
  if (it == tcpStreams.end()) return false;
  if (it->second->credit) it->second->toServer.credit(credit.bytes, credit.window);
  return true;
}

bool TcpRelay::handleBlocked(const msg::Blocked& blocked) {
  const auto it = tcpStreams.find(blocked.id);
  if (it == tcpStreams.end()) return false;
  const auto stream = it->second;
  if (!stream->credit || stream->ending) return true;
  // The window opens only for a local side that keeps up.
  auto credit = stream->fromServer.blocked(stream->toLocal.bytes());
  if (!credit) return true;
  credit->id = blocked.id;
  relays_.spawn([stream, credit = std::move(*credit)]() -> asio::awaitable<void> {
    co_await stream->channel->sendJSON(credit);
  });
  return true;
}

asio::awaitable<void> TcpRelay::cleanupAllTCP() {
  std::vector<std::shared_ptr<TcpStream>> snapshot;
  for (const auto& [id, stream] : tcpStreams) snapshot.push_back(stream);
  for (const auto& stream : snapshot) stream->end();
  // All at once: one stuck relay must not multiply the wait.
  const auto deadline = std::chrono::steady_clock::now() + settings_.closeWait;
  for (const auto& stream : snapshot) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    co_await stream->done.wait(left);
  }
}

asio::awaitable<void> TcpRelay::finish(std::chrono::milliseconds within) {
  for (auto& [id, stream] : tcpStreams) stream->end();
  co_await relays_.finish(within);
}

}  // namespace ferrowyn
