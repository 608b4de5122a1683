// Public TCP ports: one listener per declared service, and for each visitor
// a stream that the client opens with "tcp_opened" and whose bytes travel as
// stream frames both ways until "tcp_close" from either side. The client's
// frames wait in the visitor's queue for its writer task. Under credit the
// visitor is read only as far as the client's window allows, and the
// client's frames are credited as the visitor's socket takes them.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <tuple>

#include "base/read_beside.h"
#include "devserver/server.h"
#include "protocol/messages.h"
#include "protocol/stream_frame.h"

namespace ferrowyn::devserver {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kReadBytes = 256 * 1024;
// A read that brought at least this much marks a bulk transfer: the next read
// goes on while this piece is sent.
constexpr size_t kBulkPieceBytes = kReadBytes / 2;
// How long the client may take to connect to its local port.
constexpr std::chrono::seconds kOpenLimit{30};
// After the client's "tcp_close", how long the visitor may take to close
// its side while we discard what it still sends.
constexpr std::chrono::seconds kLingerLimit{5};

// Ends the stream of a visitor that the client still has: it leaves the
// table, its connection closes, and the client gets "tcp_close". Why the
// server closed it, if it did, is said first.
asio::awaitable<void> endTcpVisitor(Session& session, const std::string& id, std::shared_ptr<TcpVisitor> v) {
  if (v->ended) co_return;
  v->ended = true;
  session.forgetTcpVisitor(id, v);
  closeWindow(v->toClient);
  v->queue.abandon();
  closeTcpVisitor(*v);
  v->opened.fire();
  if (!v->why.empty()) session.server->say("closed TCP stream " + id + ": " + v->why);
  const msg::TcpClose tcpClose{id};
  co_await session.send(tcpClose);
}

// Writes what the client sends for one visitor, in order, each write under
// the stall limit. After the client's "tcp_close" the visitor gets all of
// it, then the end of the stream.
asio::awaitable<void> writeTcpVisitor(std::shared_ptr<Session> session, std::string id,
                                      std::shared_ptr<TcpVisitor> v) {
  struct Written {
    OneShot& done;
    ~Written() { done.fire(); }
  } written{v->written};
  const auto stall = session->server->stallLimit();
  const std::function<void()> cut = [v, why = session->server->tookNothing()] {
    v->why = why;
    closeTcpVisitor(*v);
  };
  while (auto piece = co_await v->queue.next()) {
    const auto bytes = asio::buffer(piece->bytes);
    const beast::error_code ec = co_await writeUnlessStalled(v->sock, bytes, stall, cut, &v->queue);
    if (ec) {
      co_await endTcpVisitor(*session, id, v);
      co_return;
    }
    v->queue.written(piece->bytes.size());
    if (v->fromClient) {
      const auto credit = v->fromClient->consumed(piece->bytes.size(), v->queue.bytes() == 0);
      co_await session->sendCredit(credit, false, id);
    }
  }
  if (v->queue.abandoned()) co_return;
  // Closing at once would reset the connection if the visitor still sends,
  // and a reset can destroy data it has not read yet: the relay discards
  // what it sends until it closes too, or the linger limit passes.
  beast::error_code ignored;
  v->sock.shutdown(tcp::socket::shutdown_send, ignored);
  v->linger.expires_after(kLingerLimit);
  v->linger.async_wait([v](beast::error_code ec) {
    if (!ec) closeTcpVisitor(*v);
  });
}

asio::awaitable<std::tuple<beast::error_code, size_t>> readVisitor(TcpVisitor& v, char* into) {
  co_return co_await v.sock.async_read_some(asio::buffer(into, kReadBytes), as_tuple(use_awaitable));
}

// One stream frame sent while the next piece is read into `into`
// (kReadBytes): whether it went out, and the read's outcome. A frame that
// cannot go out closes the visitor's connection, which ends the read.
asio::awaitable<std::tuple<bool, beast::error_code, size_t>> sendWhileReading(Session& session, const std::string& id,
                                                                             TcpVisitor& v, asio::const_buffer piece,
                                                                             char* into) {
  ReadBeside read(v.sock, asio::buffer(into, kReadBytes));
  const bool sent = co_await session.sendFrame(id, piece);
  if (!sent) closeTcpVisitor(v);
  const ReadOutcome got = co_await read.result();
  co_return std::make_tuple(sent, got.ec, got.n);
}

// Reads the visitor and sends its bytes as stream frames until the visitor's
// side ends or a frame cannot go out; after the client's "tcp_close" what
// the visitor still sends is discarded.
asio::awaitable<void> relayFreely(Session& session, const std::string& id, TcpVisitor& v) {
  // Not zeroed: pages that no read reached are never touched.
  std::array<std::unique_ptr<char[]>, 2> buffers = {std::make_unique_for_overwrite<char[]>(kReadBytes)};
  size_t current = 0;
  auto [ec, n] = co_await readVisitor(v, buffers[current].get());
  while (!ec) {
    const auto piece = asio::buffer(buffers[current].get(), n);
    if (v.ended || n < kBulkPieceBytes) {
      // Draining after the client's "tcp_close", or not a bulk transfer: the
      // piece is sent (unless draining), then the next one read.
      if (!v.ended) {
        const bool sent = co_await session.sendFrame(id, piece);
        if (!sent) break;
      }
      std::tie(ec, n) = co_await readVisitor(v, buffers[current].get());
      continue;
    }
    // The next piece is read into a second buffer while this one is being
    // sent. No more than these two pieces are held, which keeps a fast
    // visitor from filling memory.
    const size_t next = 1 - current;
    if (!buffers[next]) buffers[next] = std::make_unique_for_overwrite<char[]>(kReadBytes);
    bool sent = false;
    std::tie(sent, ec, n) = co_await sendWhileReading(session, id, v, piece, buffers[next].get());
    if (!sent) break;
    current = next;
  }
}

// The same under the client's credit: a frame carries at most what the
// window has room for, and while it has none the visitor is not read at
// all, so that TCP holds the visitor back. The client hears once per
// credit that the stream waits ("blocked"), and only when the visitor has
// something for it.
asio::awaitable<void> relayUnderCredit(Session& session, const std::string& id, TcpVisitor& v) {
  SendWindow& window = *v.toClient;
  const std::function<asio::awaitable<void>()> blocked = [&session, &id]() -> asio::awaitable<void> {
    const msg::Blocked b{false, id};
    co_await session.sendUrgent(b);
  };
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
  for (;;) {
    uint64_t room = kReadBytes;  // draining after the client's "tcp_close": no credit needed
    if (!v.ended) room = window.grantNow(kReadBytes);
    if (room == 0) {
      auto [wec] = co_await v.sock.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (wec) break;
      room = co_await window.acquire(kReadBytes, true, blocked);
      if (room == 0) room = kReadBytes;  // the window closed: the stream has ended, what comes is drained
    }
    // The socket does not block (see TcpVisitor).
    beast::error_code ec;
    const size_t n = v.sock.read_some(asio::buffer(buffer.get(), room), ec);
    if (!v.ended) window.unused(room - n);
    if (ec == asio::error::would_block) {
      auto [wec] = co_await v.sock.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (wec) break;
      continue;
    }
    if (ec) break;
    if (v.ended) continue;
    const bool sent = co_await session.sendFrame(id, asio::buffer(buffer.get(), n));
    if (!sent) break;
  }
}

// One visitor's stream, from "tcp_open" to its end.
asio::awaitable<void> relayTcpVisitor(std::shared_ptr<Session> session, std::string id, std::shared_ptr<TcpVisitor> v,
                                      int64_t localPort) {
  const msg::TcpOpen open{id, localPort, v->toClient != nullptr};
  const bool asked = co_await session->send(open);
  if (!asked) {
    v->ended = true;
    session->forgetTcpVisitor(id, v);
    closeTcpVisitor(*v);
    co_return;
  }

  // Bytes are read from the visitor only once the client is connected:
  // until then it would drop our frames.
  co_await v->opened.wait(kOpenLimit);
  if (!v->isOpen) {
    co_await endTcpVisitor(*session, id, v);  // unless ended already: no answer in time
    closeTcpVisitor(*v);
    co_return;
  }
  session->server->spawn(writeTcpVisitor(session, id, v));
  if (v->toClient)
    co_await relayUnderCredit(*session, id, *v);
  else
    co_await relayFreely(*session, id, *v);
  // After the client's "tcp_close" the visitor still gets what the client
  // sent before it.
  if (v->ended && !v->queue.abandoned()) co_await v->written.wait();
  v->linger.cancel();
  co_await endTcpVisitor(*session, id, v);
  closeTcpVisitor(*v);
}

asio::awaitable<void> acceptTcpVisitors(std::weak_ptr<Session> owner, std::shared_ptr<tcp::acceptor> acceptor,
                                        int64_t localPort) {
  while (auto accepted = co_await acceptNext(*acceptor)) {
    tcp::socket sock = std::move(*accepted);
    auto session = owner.lock();
    if (!session || session->retired()) co_return;
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::string id = session->server->nextID("t");
    const bool credit = session->underCredit();
    const uint64_t queueLimit = session->server->visitorQueueLimit();
    // Under credit a client that keeps to its window never fills the queue.
    auto v = std::make_shared<TcpVisitor>(std::move(sock), acceptor->get_executor(),
                                          credit ? queueBoundUnderCredit(queueLimit) : queueLimit);
    if (credit) {
      v->toClient = std::make_shared<SendWindow>(acceptor->get_executor());
      v->fromClient.emplace(session->windowBudget());
    }
    session->addTcpVisitor(id, v);
    session->server->spawn(relayTcpVisitor(session, std::move(id), v, localPort));
  }
}

}  // namespace

void closeTcpVisitor(TcpVisitor& v) {
  beast::error_code ignored;
  v.sock.close(ignored);
}

asio::awaitable<void> Session::handleTCPRegister(const msg::TcpRegister& m) {
  auto self = shared_from_this();
  // A new declaration replaces the ports of the previous one.
  beast::error_code ignored;
  for (auto& l : tcpListeners_) l->close(ignored);
  tcpListeners_.clear();

  msg::TcpRegistered answer;
  const uint16_t base = server->options().tcpPortBase;
  for (size_t i = 0; i < m.services.size(); ++i) {
    const msg::DeclaredService& svc = m.services[i];
    const int64_t localPort = svc.localPort;
    const std::string local = std::to_string(localPort);
    if (localPort < 1 || localPort > 65535) {
      server->say("refused TCP service " + local + ": not a port number");
      continue;
    }
    if (base != 0 && base + i > 65535) {
      server->say("refused TCP service " + local + ": no public port left above --tcp-port-base");
      continue;
    }
    std::string error;
    auto acceptor = server->listenOn(base == 0 ? 0 : static_cast<uint16_t>(base + i), error);
    if (!acceptor) {
      server->say("refused TCP service " + local + ": " + error);
      continue;
    }
    tcpListeners_.push_back(acceptor);
    const uint16_t publicPort = acceptor->local_endpoint().port();
    server->spawn(acceptTcpVisitors(weak_from_this(), acceptor, localPort));

    std::string name = svc.name;
    if (name.empty()) name = "tcp-" + local;
    answer.services.push_back({std::move(name), {}, localPort, publicPort});
    server->say("tcp " + local + " " + server->address(publicPort));
  }
  co_await send(answer);
}

void Session::tcpOpened(const std::string& streamID) {
  const auto it = tcpStreams_.find(streamID);
  if (it == tcpStreams_.end()) return;
  it->second->isOpen = true;
  it->second->opened.fire();
}

void Session::tcpClosedByClient(const std::string& streamID) {
  const auto it = tcpStreams_.find(streamID);
  if (it == tcpStreams_.end()) return;
  const auto v = it->second;
  tcpStreams_.erase(it);
  v->ended = true;
  closeWindow(v->toClient);
  if (!v->isOpen) {  // the client could not connect
    closeTcpVisitor(*v);
    v->opened.fire();
    return;
  }
  // The writer gives the visitor everything the client sent, then the end
  // of the stream.
  v->queue.finish();
}

asio::awaitable<void> Session::handleFrame(std::string_view message) {
  const auto frame = parseStreamFrame(message);
  if (!frame || frame->payload.empty()) co_return;
  const std::string id(frame->streamID);
  const auto it = tcpStreams_.find(id);
  if (it == tcpStreams_.end()) co_return;
  const auto v = it->second;
  if (v->fromClient) v->fromClient->received(frame->payload.size());
  // Nothing waits for this visitor and nothing is being written to it: its
  // socket may take the frame at once, without a copy and without waking
  // the writer. What it does not take now goes to the queue, in order.
  std::string_view rest = frame->payload;
  size_t taken = 0;
  if (v->queue.bytes() == 0 && !v->queue.abandoned()) {
    beast::error_code ec;
    const size_t n = v->sock.write_some(asio::buffer(rest), ec);
    // Another error is the writer's to find, on the rest.
    if (!ec) taken = n;
    rest.remove_prefix(taken);
  }
  if (!rest.empty()) {
    VisitorQueue::Piece piece;
    piece.bytes.assign(rest);
    if (!v->queue.push(std::move(piece))) {
      v->why = server->fellBehind();
      co_await endTcpVisitor(*this, id, v);
      co_return;
    }
  }
  // What the socket took is credited now, the rest once the writer has
  // written it.
  if (v->fromClient && taken > 0) {
    const auto credit = v->fromClient->consumed(taken, rest.empty());
    co_await sendCredit(credit, false, id);
  }
}

}  // namespace ferrowyn::devserver
