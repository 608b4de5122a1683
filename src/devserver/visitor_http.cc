// Visitors of the HTTP ports: each request goes to the client as "request"
// and is answered from "response", or from "response_start", the
// "response_chunk"s and "response_end" as they arrive (queued for the
// visitor's task, which writes them). With a client that takes streamed
// requests, a large body, or one of unknown length, goes as "request_start",
// the stream frames of a stream id of its own under the client's credit, and
// "request_end", read from the visitor only as fast as the client takes it.
// Under credit the answer's chunks are credited as the visitor takes them.
// WebSocket upgrades go on in visitor_ws.cc.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <sstream>

#include "base/text_util.h"
#include "devserver/server.h"
#include "protocol/messages.h"

namespace ferrowyn::devserver {

using asio::as_tuple;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;

namespace {

// How long a visitor may take to send a request, and to send the next one
// on a kept-alive connection.
constexpr std::chrono::seconds kRequestLimit{120};
constexpr uint32_t kHeaderLimit = 64 * 1024;
// A body longer than this, or of unknown length, streams to a client that
// takes streamed requests, in stream frames of at most kBodyFrameBytes.
constexpr uint64_t kStreamedBodyFrom = 65536;
constexpr size_t kBodyFrameBytes = 262144;

// Headers that describe one connection, not the answer: the client's are
// never passed on.
bool isConnectionHeader(std::string_view lower) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
                             "trailer", "content-length"})
    if (lower == h) return true;
  return false;
}

// A status code the visitor can be given, or 0.
unsigned answerStatus(int64_t status) {
  return status >= 200 && status <= 999 ? static_cast<unsigned>(status) : 0;
}

bool bodiless(unsigned status) { return status == 204 || status == 304; }

// Copies the client's answer headers; returns the client's Content-Length
// (which only a HEAD answer keeps).
std::optional<std::string> copyHeaders(http::fields& out, const msg::AnswerHeaders& headers) {
  std::optional<std::string> length;
  auto copy = [&](const std::string& name, const std::string& v) {
    const std::string lower = toLowerASCII(name);
    if (lower == "content-length" && !v.empty() && v.size() <= 19 &&
        v.find_first_not_of("0123456789") == std::string::npos)
      length = v;
    if (isConnectionHeader(lower) || !isToken(name) || hasLineBreakOrNul(v)) return;
    out.insert(name, v);
  };
  // A header sent several times comes as a list (the "header_lists"
  // feature): one line per value, as the local service wrote them.
  for (const msg::AnswerHeader& h : headers)
    for (const std::string& value : h.values) copy(h.name, value);
  return length;
}

http::response<http::string_body> plainResponse(http::status status, unsigned version, bool keepAlive,
                                                std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(keepAlive);
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, http::response<http::string_body>& res) {
  stream.expires_after(kVisitorWriteLimit);
  auto [ec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
  co_return !ec;
}

}  // namespace

// The visitor's headers: name to value, a repeated header (names compared
// without case) joined with ", " under its first spelling. The encoder
// writes them in the order of their names.
msg::TextHeaders visitorHeaders(const http::fields& fields) {
  msg::TextHeaders headers;
  std::map<std::string, size_t> entry;  // lower-case name to its place in `headers`
  for (const auto& f : fields) {
    std::string name(f.name_string());
    auto [it, first] = entry.try_emplace(toLowerASCII(name), headers.size());
    if (first)
      headers.emplace_back(std::move(name), std::string(f.value()));
    else
      headers[it->second].second.append(", ").append(f.value());
  }
  return headers;
}

asio::awaitable<bool> writePlain(beast::tcp_stream& stream, http::status status, unsigned version, bool keepAlive,
                                 std::string text) {
  auto res = plainResponse(status, version, keepAlive, std::move(text));
  co_return co_await writeResponse(stream, res);
}

void closeStream(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

namespace {

// The answer of a whole "response" message; its body moves into the answer.
http::response<http::string_body> wholeAnswer(const PendingRequest& p, msg::Response& m) {
  const unsigned status = answerStatus(m.statusCode);
  if (status == 0 || !m.bodyValid)
    return plainResponse(http::status::bad_gateway, p.version, p.keepAlive, "the tunnel client sent a broken answer\n");
  http::response<http::string_body> res;
  res.result(status);
  res.version(p.version);
  const auto length = copyHeaders(res.base(), m.headers);
  if (p.head) {
    if (length) res.set(http::field::content_length, *length);
  } else if (!bodiless(status)) {
    res.body() = std::move(m.body);
    res.content_length(res.body().size());
  }
  res.keep_alive(p.keepAlive);
  return res;
}

enum class Next { keepGoing, close };

// What follows an answer: the next request on the connection, unless the
// answer could not be written or the visitor asked to close.
Next nextAfter(bool written, bool keepAlive) { return written && keepAlive ? Next::keepGoing : Next::close; }

asio::awaitable<Next> answerNotConnected(beast::tcp_stream& stream, unsigned version, bool keepAlive) {
  const bool ok = co_await writePlain(stream, http::status::bad_gateway, version, keepAlive,
                                      "tunnel client not connected\n");
  co_return nextAfter(ok, keepAlive);
}

// The "request" message for the client. The request is taken by value so
// that its body is freed once encoded, not kept while the answer is awaited.
std::string requestMessage(const std::string& id, http::request<http::string_body> req, const VisitorRoute& route,
                           bool credit) {
  msg::Request m;
  m.id = id;
  m.credit = credit;
  m.method = std::string(req.method_string());
  m.url = route.url;
  m.routingMode = route.routingMode;
  m.headers = visitorHeaders(req.base());
  // Moved, not copied; the encoder leaves an empty body out.
  m.body = std::move(req.body());
  return msg::encode(m);
}

// What the visitor's task makes of a piece of a chunked answer. Under
// credit the pieces of the body are credited once written.
constexpr int kAsIs = 0;   // a piece of a body of announced size, or of one up to the end of the connection
constexpr int kChunk = 1;  // one chunk of a streamed body to an HTTP/1.1 visitor
constexpr int kHead = 2;   // the head, or the last chunk: written as it is, not part of the body

// The request has settled while its body was still going to the client:
// the upload stops, whether it waits for credit or for the visitor's next
// bytes (the rest of the body is never read).
void stopUpload(PendingRequest& p) {
  if (!p.upload) return;
  p.upload->close();
  beast::error_code ignored;
  p.stream->socket().cancel(ignored);
}

// Credit for an answer, sent beside the read loop.
asio::awaitable<void> creditAnswer(std::shared_ptr<Session> session, std::optional<msg::Credit> credit,
                                   std::string id) {
  co_await session->sendCredit(std::move(credit), true, std::move(id));
}

// A chunked answer that cannot be completed: the visitor gets what has come,
// then its connection closes (the body ends short).
void breakOff(Session& s, const std::string& id, const std::shared_ptr<PendingRequest>& p) {
  s.forgetRequest(id, p);
  stopUpload(*p);
  p->state = PendingRequest::State::failed;
  p->queue.finish();
  p->settled.fire();
}

// (Re)starts the client's time for its next answer message. When it runs
// out, the request leaves the session's table, so that no late answer can
// change it, and the visitor's task answers for it (see finishAnswer); an
// answer that stalls halfway breaks off.
void armAnswerLimit(Session& session, const std::string& id, const std::shared_ptr<PendingRequest>& p) {
  p->answerLimit.emplace(session.server->executor(), session.server->answerLimit(),
                         [owner = session.weak_from_this(), id, weak = std::weak_ptr(p)] {
                           const auto request = weak.lock();
                           if (!request) return;
                           if (const auto s = owner.lock()) {
                             if (request->state == PendingRequest::State::streaming)
                               breakOff(*s, id, request);
                             else
                               s->forgetRequest(id, request);
                           }
                           request->settled.fire();
                         });
}

// Hands a piece of a chunked answer to the visitor's task; a visitor that
// has fallen too far behind is closed instead.
void queueForVisitor(Session& s, const std::string& id, const std::shared_ptr<PendingRequest>& p, std::string bytes,
                     int kind) {
  VisitorQueue::Piece piece;
  piece.bytes = std::move(bytes);
  piece.kind = kind;
  if (p->queue.push(std::move(piece))) return;
  s.server->say("closed the answer to request " + id + ": " + s.server->fellBehind());
  s.visitorLeft(id, p);
}

// The visitor's task writes a chunked answer as the read loop queues it,
// each write under the stall limit, until the queue ends. (What the socket
// takes of a chunk counts its framing as the chunk's bytes, which puts the
// queue's waiting() a few bytes low while the chunk is being written.)
asio::awaitable<void> writeQueued(std::shared_ptr<Session> session, std::shared_ptr<PendingRequest> p) {
  beast::tcp_stream& stream = *p->stream;
  const auto stall = session->server->stallLimit();
  const std::function<void()> cut = [p] {
    beast::error_code ignored;
    p->stream->socket().close(ignored);
  };
  while (auto piece = co_await p->queue.next()) {
    beast::error_code ec;
    if (piece->kind == kChunk) {
      const auto chunk = http::make_chunk(asio::buffer(piece->bytes));
      ec = co_await writeUnlessStalled(stream, chunk, stall, cut, &p->queue);
    } else {
      const auto bytes = asio::buffer(piece->bytes);
      ec = co_await writeUnlessStalled(stream, bytes, stall, cut, &p->queue);
    }
    if (ec) {
      if (ec == beast::error::timeout)
        session->server->say("closed the answer to request " + p->id + ": " + session->server->tookNothing());
      session->visitorLeft(p->id, p);
      co_return;
    }
    p->queue.written(piece->bytes.size());
    if (p->answerCredit && piece->kind != kHead) {
      const auto credit = p->answerCredit->consumed(piece->bytes.size(), p->queue.bytes() == 0);
      co_await session->sendCredit(credit, true, p->id);
    }
  }
}

// The visitor's side of the answer: its first message, then, for a chunked
// answer, every piece as it comes.
asio::awaitable<void> awaitAnswer(std::shared_ptr<Session> session, std::shared_ptr<PendingRequest> p) {
  co_await p->settled.wait();
  if (p->chunked) co_await writeQueued(session, p);
  p->finished.fire();
}

// The visitor's side once the request has settled.
asio::awaitable<Next> finishAnswer(Session& session, const std::string& id, std::shared_ptr<PendingRequest> p) {
  using State = PendingRequest::State;
  beast::tcp_stream& stream = *p->stream;
  switch (p->state) {
    case State::waiting: {  // no answer in time
      session.forgetRequest(id, p);
      p->state = State::failed;
      const bool ok = co_await writePlain(stream, http::status::gateway_timeout, p->version, p->keepAlive,
                                          "the tunnel client did not answer in time\n");
      co_return nextAfter(ok, p->keepAlive);
    }
    case State::streaming:  // not written to its end
      break;
    case State::answered:
      co_return nextAfter(co_await writeResponse(stream, p->response), p->keepAlive);
    case State::done:
      co_return nextAfter(true, p->keepAlive);
    case State::lost:
      co_return co_await answerNotConnected(stream, p->version, p->keepAlive);
    case State::failed:
      break;
  }
  co_return Next::close;
}

// While an answer is awaited or written: a visitor that closes its
// connection has gone. Only a streamed answer is given up for it (a visitor
// that merely shut its sending side still gets any other answer); bytes of a
// next request, or the connection closed by this side, end the watch. It
// ends only with the answer, the other side of the race in forward().
asio::awaitable<void> watchVisitor(std::shared_ptr<Session> session, std::shared_ptr<PendingRequest> p) {
  auto& socket = p->stream->socket();
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
  if (!ec) {
    std::array<char, 1> probe;
    beast::error_code peekError;
    const size_t n = socket.receive(asio::buffer(probe), tcp::socket::message_peek, peekError);
    if (n > 0 || peekError == asio::error::would_block) ec = {};
    else ec = peekError ? peekError : asio::error::eof;
  }
  if (ec && ec != asio::error::operation_aborted) {
    // Gone: a streamed answer ends now (or as soon as it starts), any other
    // when it settles.
    p->visitorGone = true;
    if (p->streamed) session->visitorLeft(p->id, p);
  }
  co_await p->finished.wait();
}

// One forwarded request, from "request" to the end of its answer.
asio::awaitable<Next> forward(std::shared_ptr<Server> server, std::shared_ptr<Session> session,
                              std::shared_ptr<beast::tcp_stream> stream, http::request<http::string_body> req,
                              VisitorRoute route) {
  if (!session || session->retired()) co_return co_await answerNotConnected(*stream, req.version(), req.keep_alive());

  const bool credit = session->underCredit();
  const uint64_t queueLimit = server->visitorQueueLimit();
  // Under credit a client that keeps to its window never fills the queue.
  auto p = std::make_shared<PendingRequest>(server->executor(), stream,
                                            credit ? queueBoundUnderCredit(queueLimit) : queueLimit);
  if (credit) p->answerCredit.emplace(session->windowBudget());
  p->version = req.version();
  p->keepAlive = req.keep_alive();
  p->head = req.method() == http::verb::head;
  const std::string id = server->nextID("r");
  std::string text = requestMessage(id, std::move(req), route, credit);

  p->id = id;
  session->addRequest(id, p);
  armAnswerLimit(*session, id, p);
  stream->expires_never();  // the answer's writes set their own limits
  if (!co_await session->sendText(std::move(text))) {
    p->answerLimit.reset();
    session->forgetRequest(id, p);
    co_return co_await answerNotConnected(*stream, p->version, p->keepAlive);
  }
  co_await (awaitAnswer(session, p) || watchVisitor(session, p));
  p->answerLimit.reset();
  co_return co_await finishAnswer(*session, id, p);
}

// Whether a visitor's body streams to a client that takes streamed requests.
bool bodyStreams(const http::request_parser<http::string_body>& parser) {
  return parser.chunked() || parser.content_length().value_or(0) > kStreamedBodyFrom;
}

// How an upload of a body ended.
enum class Upload {
  sent,         // "request_end" went out
  settled,      // the request settled first: the client answered, or its channel ended
  visitorGone,  // the visitor's connection failed, or it sent nothing for kRequestLimit
  noCredit,     // the client gave no room for the answer limit
  channelLost,  // a message could not go out
};

// Sends the visitor's body to the client as the stream frames of the
// request's body stream: each frame carries at most what the client's
// window has room for, and the visitor is read only that far, so that while
// the window is closed TCP holds the visitor back. A frame takes what the
// visitor has at hand up to that room, waiting only for its first bytes.
// Then "request_end", behind the last frame on the channel. A wait for
// credit may take the answer limit.
asio::awaitable<Upload> uploadBody(Session& session, const std::shared_ptr<PendingRequest>& p,
                                   beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser) {
  using State = PendingRequest::State;
  beast::tcp_stream& stream = *p->stream;
  const std::shared_ptr<SendWindow> window = p->upload;
  const std::string& streamID = p->bodyStream;
  const std::function<asio::awaitable<void>()> blocked = [&session, &streamID]() -> asio::awaitable<void> {
    const msg::Blocked b{false, streamID};
    co_await session.sendUrgent(b);
  };
  const auto settled = [&p] { return p->state != State::waiting && p->state != State::streaming; };
  const auto frame = std::make_unique_for_overwrite<char[]>(kBodyFrameBytes);
  auto& body = parser.get().body();
  while (!parser.is_done()) {
    Deadline limit(session.server->executor(), session.server->answerLimit(), [window] { window->close(); });
    const uint64_t room = co_await window->acquire(kBodyFrameBytes, true, blocked);
    const bool late = limit.cancel();
    if (settled()) co_return Upload::settled;
    if (room == 0 && late) co_return Upload::noCredit;
    if (room == 0) co_return Upload::channelLost;

    // Beast reads at most 64 KiB at a time: reads go on while the socket
    // has more at hand and the frame has room.
    uint64_t got = 0;
    beast::error_code ec;
    for (bool more = true; more;) {
      body.data = frame.get() + got;
      body.size = room - got;
      body.more = true;
      stream.expires_after(kRequestLimit);
      auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, as_tuple(use_awaitable));
      ec = rec == http::error::need_buffer ? beast::error_code() : rec;  // need_buffer: the frame is full
      got = room - body.size;
      beast::error_code ignored;
      more = !ec && got < room && !parser.is_done() && !settled() && stream.socket().available(ignored) > 0;
    }
    window->unused(room - got);
    if (settled()) co_return Upload::settled;  // the read may have been cancelled for it
    if (ec) co_return Upload::visitorGone;
    if (got == 0) continue;
    const bool sent = co_await session.sendFrame(streamID, asio::buffer(frame.get(), got));
    if (!sent) co_return Upload::channelLost;
  }
  const msg::RequestEnd end{p->id};
  const bool ended = co_await session.send(end);
  if (!ended) co_return Upload::channelLost;
  co_return Upload::sent;
}

// One forwarded request whose body streams (streamed_requests), from
// "request_start" to the end of its answer. A body that does not reach its
// end leaves the rest unread: the connection closes after the answer, and
// the client is told to stop the exchange ("request_cancel").
asio::awaitable<Next> forwardStreamed(std::shared_ptr<Server> server, std::shared_ptr<Session> session,
                                      std::shared_ptr<beast::tcp_stream> stream, beast::flat_buffer& buffer,
                                      http::request_parser<http::string_body>& head, const VisitorRoute& route) {
  http::request_parser<http::buffer_body> parser(std::move(head));
  const auto& req = parser.get();
  auto p = std::make_shared<PendingRequest>(server->executor(), stream,
                                            queueBoundUnderCredit(server->visitorQueueLimit()));
  p->answerCredit.emplace(session->windowBudget());
  p->upload = std::make_shared<SendWindow>(server->executor());
  p->version = req.version();
  p->keepAlive = req.keep_alive();
  p->head = req.method() == http::verb::head;
  const std::string id = server->nextID("r");
  p->id = id;
  p->bodyStream = server->nextID("b");

  msg::RequestStart start;
  start.id = id;
  start.streamID = p->bodyStream;
  start.method = std::string(req.method_string());
  start.url = route.url;
  start.routingMode = route.routingMode;
  start.headers = visitorHeaders(req.base());
  if (const auto length = parser.content_length(); length && *length <= INT64_MAX)
    start.totalSize = static_cast<int64_t>(*length);

  session->addRequest(id, p);
  session->addUpload(p->bodyStream, p->upload);
  stream->expires_never();
  const bool asked = co_await session->send(start);
  Upload upload = Upload::channelLost;
  if (asked) upload = co_await uploadBody(*session, p, buffer, parser);
  session->forgetUpload(p->bodyStream, p->upload);
  p->upload.reset();
  stream->expires_never();  // the answer's writes set their own limits
  if (upload != Upload::sent) {
    p->keepAlive = false;
    if (p->state == PendingRequest::State::answered) p->response.keep_alive(false);
    if (upload != Upload::channelLost) session->cancelRequest(p);
  }
  switch (upload) {
    case Upload::sent:
      armAnswerLimit(*session, id, p);
      break;
    case Upload::settled:
      break;
    case Upload::noCredit:
      if (p->state == PendingRequest::State::waiting) co_return co_await finishAnswer(*session, id, p);  // 504
      session->visitorLeft(id, p);
      co_return Next::close;
    case Upload::visitorGone:
      session->visitorLeft(id, p);
      co_return Next::close;
    case Upload::channelLost:
      session->forgetRequest(id, p);
      co_return co_await answerNotConnected(*stream, p->version, false);
  }
  co_await (awaitAnswer(session, p) || watchVisitor(session, p));
  p->answerLimit.reset();
  co_return co_await finishAnswer(*session, id, p);
}

// Asks for the body of a visitor that waits for "100 Continue" before it
// sends it; false when that could not be written.
asio::awaitable<bool> continueIfExpected(beast::tcp_stream& stream,
                                         const http::request_parser<http::string_body>& parser) {
  if (parser.is_done() || !equalsIgnoreCase(parser.get()[http::field::expect], "100-continue")) co_return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), as_tuple(use_awaitable));
  co_return !ec;
}

// The route of a visitor's request.
VisitorRoute routeOf(const Server& server, const Session* session, const http::request_header<>& req,
                     bool isDedicated) {
  const std::set<std::string> none;
  return routeVisitor(req.target(), req[http::field::host], server.options().code,
                      session ? session->subdomains() : none, isDedicated, req[http::field::referer]);
}

// One visitor connection: requests one after another while it is kept alive.
asio::awaitable<void> serveVisitor(std::shared_ptr<Server> server, tcp::socket sock, bool isDedicated,
                                   std::weak_ptr<Session> dedicated) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
  server->addVisitor(stream);
  struct Registered {
    Server* server;
    beast::tcp_stream* stream;
    ~Registered() {
      if (stream) server->removeVisitor(stream);
    }
  } registered{server.get(), stream.get()};

  beast::flat_buffer buffer;
  buffer.reserve(65536);  // Beast reads at most the free room: long bodies in big reads
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's limit depends on whether it streams: set below.
    parser.body_limit(boost::none);
    stream->expires_after(kRequestLimit);
    auto [hec, hn] = co_await http::async_read_header(*stream, buffer, parser, as_tuple(use_awaitable));
    if (hec) {
      if (hec == http::error::header_limit)
        co_await writePlain(*stream, http::status::request_header_fields_too_large, 11, false, "header too large\n");
      else if (hec.category() == http::make_error_code(http::error::bad_method).category() &&
               hec != http::error::end_of_stream && hec != http::error::partial_message)
        co_await writePlain(*stream, http::status::bad_request, 11, false, "bad request\n");
      break;
    }
    const unsigned version = parser.get().version();

    // A large body, or one of unknown length, streams to a client that
    // takes it, without a limit of size.
    if (std::shared_ptr<Session> session = isDedicated ? dedicated.lock() : server->current();
        session && session->streamsRequests() && bodyStreams(parser) && !websocket::is_upgrade(parser.get())) {
      const VisitorRoute route = routeOf(*server, session.get(), parser.get(), isDedicated);
      if (route.kind == VisitorRoute::Kind::forward) {
        const bool asked = co_await continueIfExpected(*stream, parser);
        if (!asked) break;
        const Next next = co_await forwardStreamed(server, session, stream, buffer, parser, route);
        if (next == Next::close) break;
        continue;
      }
    }
    // Otherwise the body comes whole, within the limit.
    if (parser.content_length().value_or(0) > kRequestBodyLimit) {
      co_await writePlain(*stream, http::status::payload_too_large, 11, false, "request body too large\n");
      break;
    }
    parser.body_limit(kRequestBodyLimit);
    const bool asked = co_await continueIfExpected(*stream, parser);
    if (!asked) break;
    auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, as_tuple(use_awaitable));
    if (bec) {
      if (bec == http::error::body_limit)
        co_await writePlain(*stream, http::status::payload_too_large, version, false, "request body too large\n");
      break;
    }
    http::request<http::string_body> req = parser.release();
    const bool keepAlive = req.keep_alive();

    std::shared_ptr<Session> session = isDedicated ? dedicated.lock() : server->current();
    const VisitorRoute route = routeOf(*server, session.get(), req.base(), isDedicated);
    if (route.kind == VisitorRoute::Kind::notFound) {
      const bool ok = co_await writePlain(*stream, http::status::not_found, version, keepAlive, "not found\n");
      if (!ok || !keepAlive) break;
      continue;
    }
    if (route.kind == VisitorRoute::Kind::redirect) {
      auto res = plainResponse(static_cast<http::status>(route.status), version, keepAlive,
                               "moved to " + route.location + "\n");
      res.set(http::field::location, route.location);
      const bool ok = co_await writeResponse(*stream, res);
      if (!ok || !keepAlive) break;
      continue;
    }
    if (websocket::is_upgrade(req)) {
      server->removeVisitor(stream.get());
      registered.stream = nullptr;
      co_await passThrough(server, session, std::move(*stream), std::move(req), route);
      co_return;
    }
    const Next next = co_await forward(server, session, stream, std::move(req), route);
    if (next == Next::close) break;
  }
  closeStream(*stream);
}

}  // namespace

asio::awaitable<void> acceptVisitors(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> acceptor,
                                     bool isDedicated, std::weak_ptr<Session> dedicated) {
  while (auto sock = co_await acceptNext(*acceptor)) {
    beast::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    server->spawn(serveVisitor(server, std::move(*sock), isDedicated, dedicated));
  }
}

void abandonPending(PendingRequest& p) {
  using State = PendingRequest::State;
  if (p.state == State::waiting) {
    p.state = State::lost;
  } else if (p.state == State::streaming) {
    p.state = State::failed;
    p.queue.abandon();
    beast::error_code ignored;
    p.stream->socket().close(ignored);
  }
  stopUpload(p);
  p.settled.fire();
}

// ---- Answers, on the session's read loop ----

void Session::handleResponse(msg::Response m) {
  const std::string& id = m.id;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const auto p = it->second;
  if (p->state == PendingRequest::State::streaming) {
    // The client reports a failure after its answer had begun.
    breakOff(*this, id, p);
    return;
  }
  pending_.erase(it);
  stopUpload(*p);
  p->response = wholeAnswer(*p, m);
  p->state = PendingRequest::State::answered;
  p->settled.fire();
}

void Session::handleResponseStart(const msg::ResponseStart& m) {
  const std::string& id = m.id;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const auto p = it->second;
  if (p->state != PendingRequest::State::waiting) {
    breakOff(*this, id, p);
    return;
  }
  const unsigned status = answerStatus(m.statusCode);
  // Without "total_size" the answer streams as it comes (the
  // "streamed_responses" feature): chunked to an HTTP/1.1 visitor, up to
  // the end of the connection to an HTTP/1.0 one.
  const bool streamed = !m.totalSize.has_value();
  const int64_t total = m.totalSize.value_or(0);
  if (status == 0 || total < 0) {
    pending_.erase(it);
    stopUpload(*p);
    p->response = plainResponse(http::status::bad_gateway, p->version, p->keepAlive,
                                "the tunnel client sent a broken answer\n");
    p->state = PendingRequest::State::answered;
    p->settled.fire();
    return;
  }

  http::response<http::empty_body> head;
  head.result(status);
  head.version(p->version);
  copyHeaders(head.base(), m.headers);
  if (streamed) {
    head.erase(http::field::content_length);
    if (p->version < 11) p->keepAlive = false;
    if (!p->head && !bodiless(status) && p->version >= 11) head.chunked(true);
  } else {
    head.content_length(static_cast<uint64_t>(total));
  }
  head.keep_alive(p->keepAlive);
  p->state = PendingRequest::State::streaming;
  p->streamed = streamed;
  p->totalSize = static_cast<uint64_t>(total);
  p->nextOffset = 0;
  if (streamed && p->visitorGone) {
    visitorLeft(id, p);
    return;
  }
  armAnswerLimit(*this, id, p);
  std::ostringstream text;
  text << head.base();
  p->chunked = true;
  p->settled.fire();
  queueForVisitor(*this, id, p, std::move(text).str(), kHead);
}

void Session::handleResponseChunk(msg::ResponseChunk m) {
  const std::string& id = m.id;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const auto p = it->second;
  if (p->state != PendingRequest::State::streaming) return;
  const std::string& bytes = m.chunk;
  // Every chunk must begin where the previous one ended and stay inside
  // the announced size.
  if (!m.chunkValid || m.offset != p->nextOffset ||
      (!p->streamed && bytes.size() > p->totalSize - p->nextOffset)) {
    breakOff(*this, id, p);
    return;
  }
  p->nextOffset += bytes.size();
  if (p->answerCredit) p->answerCredit->received(bytes.size());
  armAnswerLimit(*this, id, p);
  if (p->head || bytes.empty()) {
    // Nothing goes to the visitor: taken at once.
    if (p->answerCredit && !bytes.empty()) {
      auto credit = p->answerCredit->consumed(bytes.size(), p->queue.bytes() == 0);
      server->spawn(creditAnswer(shared_from_this(), std::move(credit), id));
    }
    return;
  }
  const int kind = p->streamed && p->version >= 11 ? kChunk : kAsIs;
  queueForVisitor(*this, id, p, std::move(m.chunk), kind);
}

namespace {

asio::awaitable<void> sendRequestCancel(std::shared_ptr<Session> session, std::string id) {
  const msg::RequestCancel cancel{std::move(id)};
  co_await session->send(cancel);
}

}  // namespace

void Session::visitorLeft(const std::string& id, const std::shared_ptr<PendingRequest>& p) {
  if (p->closed) return;
  p->closed = true;
  const bool stillComing = p->state == PendingRequest::State::streaming;
  forgetRequest(id, p);
  stopUpload(*p);
  p->state = PendingRequest::State::failed;
  p->queue.abandon();
  beast::error_code ignored;
  p->stream->socket().close(ignored);
  p->settled.fire();
  if (p->streamed && stillComing) cancelRequest(p);
}

void Session::cancelRequest(const std::shared_ptr<PendingRequest>& p) {
  if (p->cancelled || retired_) return;
  p->cancelled = true;
  server->spawn(sendRequestCancel(shared_from_this(), p->id));
}

void Session::handleResponseEnd(const msg::ResponseEnd& m) {
  const std::string& id = m.id;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const auto p = it->second;
  if (p->state != PendingRequest::State::streaming) return;
  if (!p->streamed && p->nextOffset != p->totalSize) {
    breakOff(*this, id, p);
    return;
  }
  p->answerLimit.reset();
  if (p->streamed && !p->head && p->version >= 11) {
    queueForVisitor(*this, id, p, "0\r\n\r\n", kHead);  // the last chunk
    if (p->closed) return;
  }
  pending_.erase(id);
  stopUpload(*p);
  p->state = PendingRequest::State::done;
  p->queue.finish();
}

}  // namespace ferrowyn::devserver
