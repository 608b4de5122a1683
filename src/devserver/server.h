// The dev server's workings, shared by its translation units: the server
// with its listeners, the session of the connected client, and the records
// of visitors in flight. Everything runs on one io_context run by one
// thread, so no table here needs a lock.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "base/deadline.h"
#include "base/memory_budget.h"
#include "base/one_shot.h"
#include "base/task_group.h"
#include "base/text_util.h"
#include "protocol/flow_control.h"
#include "protocol/messages.h"
#include "devserver/dev_server.h"
#include "devserver/routing.h"
#include "devserver/visitor_queue.h"

namespace ferrowyn::devserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long a write of an answer to a visitor may take.
constexpr std::chrono::seconds kVisitorWriteLimit{120};
// The largest request body a visitor may send, unless it streams to the
// client (streamed_requests), which has no limit of size.
constexpr uint64_t kRequestBodyLimit = 64ull << 20;
// The bytes that the windows of one session's streams may grow to in all
// (flow_control), beyond the first kInitialWindow of each.
constexpr uint64_t kWindowBudget = 64ull << 20;
// How long the current client has to answer the ping that a newcomer with
// the key sets off before the newcomer replaces it (--help states it).
constexpr std::chrono::seconds kOccupiedCheckWindow{2};

class Session;

class Server final : public DevServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, DevOptions options);

  std::string open() override;
  void closeClient(uint16_t code) override;
  asio::awaitable<void> stop() override;

  const DevOptions& options() const { return opts_; }
  // How long the client has to answer: to a request before its first answer
  // message, and between the messages of a chunked answer.
  std::chrono::seconds answerLimit() const { return std::chrono::seconds(opts_.answerLimit); }
  // The bound of each visitor's queue, and how long a write to a visitor
  // may take nothing; what is said when a visitor is closed for either.
  uint64_t visitorQueueLimit() const { return opts_.visitorQueueLimit; }
  std::chrono::milliseconds stallLimit() const { return std::chrono::seconds(opts_.visitorStallLimit); }
  std::string fellBehind() const {
    return "its visitor fell more than " + std::to_string(opts_.visitorQueueLimit) + " bytes behind";
  }
  std::string tookNothing() const {
    return "its visitor took nothing for " + std::to_string(opts_.visitorStallLimit) + " s";
  }
  asio::any_io_executor executor() const { return ex_; }
  // "ADDR:PORT" for a port of this server ("[ADDR]:PORT" for IPv6).
  std::string address(uint16_t port) const { return joinHostPort(opts_.listen, port); }
  uint16_t httpPort() const { return httpPort_; }
  std::string publicURL() const { return "http://" + address(httpPort_) + "/" + opts_.code + "/"; }
  std::shared_ptr<Session> current() const { return current_; }
  bool stopping() const { return stopping_; }

  // A fresh request or stream id, at most a few bytes long. The number is
  // the server's own count, so an id is never given twice, whatever its
  // prefix: the stream ids of TCP streams, pass-throughs and request bodies
  // are one space.
  std::string nextID(std::string_view prefix) { return std::string(prefix) + std::to_string(++lastID_); }
  // One line of output, flushed at once.
  void say(std::string_view line);
  // Runs `task` beside everything else, owned by the server: stop() ends
  // it. An exception that escapes it is reported as one line and ends only
  // that task.
  void spawn(asio::awaitable<void> task) { tasks_.spawn(std::move(task)); }

  // Called by a session when it retires.
  void sessionEnded(Session* s);

  // Visitor HTTP connections, so that stop() can close idle ones.
  void addVisitor(const std::shared_ptr<beast::tcp_stream>& s) { visitors_[s.get()] = s; }
  void removeVisitor(beast::tcp_stream* s) { visitors_.erase(s); }

  // Binds a listener on the listen address; port 0 takes any free port.
  std::shared_ptr<tcp::acceptor> listenOn(uint16_t port, std::string& error);

 private:
  asio::awaitable<void> acceptControl(std::shared_ptr<tcp::acceptor> acceptor);
  asio::awaitable<void> serveControl(tcp::socket sock);
  // Closes a newcomer's channel with 4010: another client holds the tunnel.
  asio::awaitable<void> refuseOccupied(websocket::stream<beast::tcp_stream>& ws, const std::string& clientIP);

  asio::any_io_executor ex_;
  DevOptions opts_;
  std::shared_ptr<tcp::acceptor> control_, visitor_;
  uint16_t controlPort_ = 0, httpPort_ = 0;
  std::shared_ptr<Session> current_;
  bool checking_ = false;  // a newcomer waits for the current client's answer
  std::map<beast::tcp_stream*, std::weak_ptr<beast::tcp_stream>> visitors_;
  uint64_t lastID_ = 0;
  bool stopping_ = false;
  TaskGroup tasks_;  // every task the server runs: listeners, sessions, visitors
};

// Removes `id` from `map` if it still names `v` (a later visitor may have
// taken the id since).
template <class Map, class Value>
void eraseIfSame(Map& map, const std::string& id, const Value& v) {
  if (auto it = map.find(id); it != map.end() && it->second == v) map.erase(it);
}

// The next accepted connection, or nothing once the acceptor is closed. A
// failed accept (out of descriptors, most likely) pauses briefly and tries
// again.
asio::awaitable<std::optional<tcp::socket>> acceptNext(tcp::acceptor& acceptor);

// Accepts visitors of the main visitor port, or (with `isDedicated`) of the
// dedicated HTTP port of session `dedicated`, until the acceptor closes.
asio::awaitable<void> acceptVisitors(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> acceptor,
                                     bool isDedicated, std::weak_ptr<Session> dedicated);

// A visitor's HTTP request waiting for the client's answer. The visitor's
// connection task waits on `settled` for the first answer message and then
// writes the answer: a whole one at once, a chunked one from `queue`, where
// the session's read loop puts its head and each chunk as they arrive. The
// client has Server::answerLimit() for each answer message: `answerLimit`
// runs from the request and from each answer message.
struct PendingRequest {
  enum class State {
    waiting,    // nothing has come yet
    answered,   // a whole "response" came; the visitor task writes it
    streaming,  // "response_start" came: the visitor task writes the queue
    done,       // the chunked answer is complete: its end is queued
    failed,     // the answer broke off after its header: the connection closes
    lost,       // the control channel ended before any answer: 502
  };

  PendingRequest(asio::any_io_executor ex, std::shared_ptr<beast::tcp_stream> s, uint64_t queueLimit)
      : stream(std::move(s)), settled(ex), finished(ex), queue(ex, queueLimit) {}

  std::shared_ptr<beast::tcp_stream> stream;  // the visitor's connection
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;
  State state = State::waiting;
  OneShot settled;   // fired when the state leaves waiting
  OneShot finished;  // fired when the visitor task has written what it will of the answer
  std::optional<Deadline> answerLimit;
  http::response<http::string_body> response;  // for answered
  uint64_t totalSize = 0;
  uint64_t nextOffset = 0;
  bool streamed = false;  // a "response_start" without "total_size": written chunked as it comes
  bool chunked = false;   // "response_start" came: the answer is written from the queue
  bool visitorGone = false;
  bool closed = false;    // the visitor's connection was closed: nothing more goes to it
  std::string id;         // the request's id on the control channel
  // Under credit (flow_control): the client's answer chunks are credited
  // as the visitor takes them.
  std::optional<ReceiveWindow> answerCredit;
  // A body that streams to the client (streamed_requests) as the stream
  // frames of `bodyStream`: the client's credit for it (by that stream id),
  // closed when the request settles before its end.
  std::shared_ptr<SendWindow> upload;
  std::string bodyStream;
  bool cancelled = false;  // "request_cancel" went to the client
  // The head and the chunks on their way to the visitor. The session ends
  // the queue with the answer: finished when it is complete or breaks off
  // (the visitor gets what came), abandoned when the visitor has gone.
  VisitorQueue queue;
};

// A visitor's connection to a public TCP port. Two tasks serve it: the
// relay reads the visitor and sends stream frames, the writer empties
// `queue`, where the session's read loop puts the client's frames.
struct TcpVisitor {
  TcpVisitor(tcp::socket s, const asio::any_io_executor& ex, uint64_t queueLimit)
      : sock(std::move(s)), opened(ex), linger(ex), queue(ex, queueLimit), written(ex) {
    // The read loop may hand a frame to the socket at once (see
    // Session::handleFrame): that write must never wait.
    beast::error_code ignored;
    sock.non_blocking(true, ignored);
  }
  tcp::socket sock;
  OneShot opened;       // "tcp_opened" came, or the stream ended first
  bool isOpen = false;  // "tcp_opened" came
  bool ended = false;   // ended by the client or the session: no "tcp_close" owed
  asio::steady_timer linger;  // bounds the drain after the client's "tcp_close"
  // The client's bytes on their way to the visitor: finished by the
  // client's "tcp_close" (the visitor gets them all, then the end of the
  // stream), abandoned when the stream ends otherwise.
  VisitorQueue queue;
  OneShot written;      // the writer has ended
  std::string why;      // why the server closed the visitor, said when its stream ends
  // Under credit (flow_control): the visitor's bytes go to the client as
  // far as its window allows, and the client's are credited as the visitor
  // takes them. Both absent for a stream without credit.
  std::shared_ptr<SendWindow> toClient;
  std::optional<ReceiveWindow> fromClient;
};

// A visitor's WebSocket, passed through to the client as "ws_data". Its
// task answers the upgrade once the client has opened the local WebSocket,
// then reads the visitor's messages; a writer task empties `queue`, where
// the session's read loop puts the client's messages.
struct WsVisitor {
  enum class State { connecting, open, refused, ended };
  WsVisitor(beast::tcp_stream s, http::request<http::string_body> r, const asio::any_io_executor& ex,
            uint64_t queueLimit)
      : ws(std::move(s)), request(std::move(r)), decided(ex), queue(ex, queueLimit) {}
  websocket::stream<beast::tcp_stream> ws;
  http::request<http::string_body> request;  // the upgrade, answered on "tcp_opened"
  State state = State::connecting;
  OneShot decided;         // fired when the state leaves connecting
  bool opened = false;     // "tcp_opened" came
  bool accepting = false;  // the visitor's task is answering the upgrade
  bool accepted = false;   // the visitor has its 101 answer
  std::string subprotocol; // the client's choice from "tcp_opened" (ws_subprotocols), for the 101
  bool closing = false;    // a close frame is on its way
  // The client's messages on their way to the visitor (each piece's kind is
  // its message type): finished by the client's "tcp_close" (the visitor
  // gets them all, then the close frame), abandoned when it ends otherwise.
  VisitorQueue queue;
  std::string why;         // why the server closed the visitor, said when its stream ends
  // Under credit, as for a TCP visitor: whole messages each way.
  std::shared_ptr<SendWindow> toClient;
  std::optional<ReceiveWindow> fromClient;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, websocket::stream<beast::tcp_stream> ws, std::string clientIP);

  // Welcomes the client, then reads and dispatches until the channel ends.
  asio::awaitable<void> run();
  // Ends the session at once: its public ports close, visitors in flight
  // get 502 or are closed, and the channel is closed with `closeCode`
  // (0: dropped without a close frame). A second call does nothing.
  void retire(uint16_t closeCode);
  bool retired() const { return retired_; }
  // Pings the client at once and reports whether it answers within
  // `window`: a pong or any message from it counts, and a session that
  // retires meanwhile has not answered. One check at a time (the server
  // sees to it); the ping itself goes on after the check when it is held
  // up behind a write.
  asio::awaitable<bool> answersWithin(std::chrono::milliseconds window);
  // Fired when the channel's connection has been closed.
  OneShot& closed() { return closed_; }

  // Each writes one whole message under the write lock and reports whether
  // it went out; after retire() nothing is written. send() encodes the
  // message at once, so the awaitable holds no reference to `m`. An urgent
  // message (credit, "blocked") goes ahead of every message waiting for the
  // lock that is not, so it waits behind at most the one being written.
  template <typename T>
  asio::awaitable<bool> send(const T& m) {
    return sendText(msg::encode(m));
  }
  template <typename T>
  asio::awaitable<bool> sendUrgent(const T& m) {
    return sendText(msg::encode(m), true);
  }
  asio::awaitable<bool> sendText(std::string text, bool urgent = false);
  // One stream frame; `payload` must stay valid until it completes.
  asio::awaitable<bool> sendFrame(std::string_view streamID, asio::const_buffer payload);
  // The visitor of an answer has gone, or fell too far behind: its
  // connection closes, and for a streamed answer still coming
  // "request_cancel" tells the client to stop reading it.
  void visitorLeft(const std::string& id, const std::shared_ptr<PendingRequest>& p);
  // Tells the client, once, to stop its exchange for request `p`.
  void cancelRequest(const std::shared_ptr<PendingRequest>& p);

  // The extensions that the client takes part in ("use_features"): every
  // stream and request opened from then on moves under credit, and large
  // request bodies stream to the client.
  bool underCredit() const { return flowControl_; }
  bool streamsRequests() const { return streamedRequests_; }
  const std::shared_ptr<MemoryBudget>& windowBudget() const { return windowBudget_; }
  // Sends `credit`, if there is one, for the stream or request `id`.
  asio::awaitable<void> sendCredit(std::optional<msg::Credit> credit, bool request, std::string id);

  // The visitors in flight on this channel, by request or stream id: the
  // client's messages find them here. A forget removes the entry only while
  // it still names `v` (a later visitor may have taken the id since).
  void addRequest(const std::string& id, std::shared_ptr<PendingRequest> p) { pending_[id] = std::move(p); }
  void forgetRequest(const std::string& id, const std::shared_ptr<PendingRequest>& p) { eraseIfSame(pending_, id, p); }
  void addTcpVisitor(const std::string& id, std::shared_ptr<TcpVisitor> v) { tcpStreams_[id] = std::move(v); }
  void forgetTcpVisitor(const std::string& id, const std::shared_ptr<TcpVisitor>& v) { eraseIfSame(tcpStreams_, id, v); }
  void addWsVisitor(const std::string& id, std::shared_ptr<WsVisitor> v) { wsStreams_[id] = std::move(v); }
  void forgetWsVisitor(const std::string& id, const std::shared_ptr<WsVisitor>& v) { eraseIfSame(wsStreams_, id, v); }
  // The windows of the request bodies that stream to the client, by the
  // stream id of their frames: the client's credit finds them here.
  void addUpload(const std::string& streamID, std::shared_ptr<SendWindow> w) { uploads_[streamID] = std::move(w); }
  void forgetUpload(const std::string& streamID, const std::shared_ptr<SendWindow>& w) {
    eraseIfSame(uploads_, streamID, w);
  }
  // The registered subdomains ("sub.localhost").
  const std::set<std::string>& subdomains() const { return subdomains_; }

  const std::shared_ptr<Server> server;
  const std::string clientIP;

 private:
  asio::awaitable<bool> write(bool binary, std::array<asio::const_buffer, 2> buffers, bool urgent = false);
  asio::awaitable<void> pingLoop();
  // One WebSocket ping under the ping lock; whether it was written.
  asio::awaitable<bool> ping();
  asio::awaitable<void> checkPing();  // the ping of answersWithin()
  // Something came from the client: the check in progress has its answer.
  void heardFromClient();
  asio::awaitable<void> closeChannel(uint16_t code);
  asio::awaitable<void> handleText(std::string_view text);

  // Credit (flow_control), both ways.
  void handleUseFeatures(const msg::UseFeatures& m);
  void handleCredit(const msg::Credit& m);
  asio::awaitable<void> handleBlocked(const msg::Blocked& m);

  // Registrations.
  asio::awaitable<void> handleSubdomainRegister(const msg::SubdomainRegister& m);
  asio::awaitable<void> handleHTTPPortRegister(const msg::HttpPortRegister& m);
  asio::awaitable<void> handleTCPRegister(const msg::TcpRegister& m);  // tcp_ports.cc

  // Answers to visitors' requests (visitor_http.cc), handed to the visitors'
  // tasks without waiting. Bodies and chunks are taken by value: they move
  // into the visitor's response or queue.
  void handleResponse(msg::Response m);
  void handleResponseStart(const msg::ResponseStart& m);
  void handleResponseChunk(msg::ResponseChunk m);
  void handleResponseEnd(const msg::ResponseEnd& m);

  // Streams: TCP (tcp_ports.cc) and WebSocket (visitor_ws.cc). Stream
  // ids of both kinds share "tcp_opened" and "tcp_close". What the client
  // sends is queued for the visitor's writer; only a visitor that falls too
  // far behind has the read loop wait, for its "tcp_close" on the channel.
  asio::awaitable<void> handleFrame(std::string_view message);
  void tcpOpened(const std::string& streamID);
  void tcpClosedByClient(const std::string& streamID);
  void wsOpened(const std::string& streamID, const std::string& subprotocol);
  void wsClosedByClient(const std::string& streamID);
  asio::awaitable<void> handleWSData(msg::WsData m);

  websocket::stream<beast::tcp_stream> ws_;
  AsyncMutex wsMutex_;
  AsyncMutex pingMutex_;  // Beast takes one ping at a time: the regular ones and a check's
  asio::steady_timer pingTimer_;
  std::shared_ptr<OneShot> heard_;  // fired by the first frame from the client during a check
  OneShot closed_;
  bool retired_ = false;
  std::vector<std::shared_ptr<tcp::acceptor>> tcpListeners_;
  std::shared_ptr<tcp::acceptor> httpPortListener_;
  uint16_t httpPublicPort_ = 0;
  std::map<std::string, std::shared_ptr<PendingRequest>> pending_;  // by request id
  std::map<std::string, std::shared_ptr<TcpVisitor>> tcpStreams_;   // by stream id
  std::map<std::string, std::shared_ptr<WsVisitor>> wsStreams_;     // by stream id
  std::map<std::string, std::shared_ptr<SendWindow>> uploads_;      // by body stream id
  std::set<std::string> subdomains_;                                // "sub.localhost"
  bool featuresChosen_ = false;  // "use_features" came: only the first counts
  bool flowControl_ = false;
  bool streamedRequests_ = false;
  std::shared_ptr<MemoryBudget> windowBudget_ = std::make_shared<MemoryBudget>(kWindowBudget);
};

// Ends a pending request whose session is gone (visitor_http.cc).
void abandonPending(PendingRequest& p);
// Closes a send window, if there is one: a sender waiting for its credit
// wakes with nothing, and no credit is waited for any more.
inline void closeWindow(const std::shared_ptr<SendWindow>& w) {
  if (w) w->close();
}

// Shared by the visitors of the HTTP ports (visitor_http.cc): the visitor's
// headers for the client (a repeated header joined with ", " under its first
// spelling), a plain-text answer, and the end of a visitor's connection.
msg::TextHeaders visitorHeaders(const http::fields& fields);
asio::awaitable<bool> writePlain(beast::tcp_stream& stream, http::status status, unsigned version, bool keepAlive,
                                 std::string text);
void closeStream(beast::tcp_stream& stream);

// One visitor's WebSocket, from its upgrade request to its end
// (visitor_ws.cc).
asio::awaitable<void> passThrough(std::shared_ptr<Server> server, std::shared_ptr<Session> session,
                                  beast::tcp_stream stream, http::request<http::string_body> req, VisitorRoute route);
// Sends a close frame to a visitor's WebSocket (once) and then closes it.
void closeVisitorWebSocket(Session& session, std::shared_ptr<WsVisitor> v, uint16_t code);
// Closes a TCP visitor's connection (tcp_ports.cc).
void closeTcpVisitor(TcpVisitor& v);

}  // namespace ferrowyn::devserver
