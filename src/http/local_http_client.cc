#include "http/local_http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#if !defined(_WIN32)
#include <sys/socket.h>

#include <cerrno>
#endif
#include <array>
#include <deque>
#include <functional>
#include <map>

#include "base/deadline.h"
#include "base/duration_format.h"
#include "base/offload.h"
#include "base/text_util.h"
#include "http/content_coding.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equalsIgnoreCase(h.name, name); });
}

// How much of a streamed body is read at a time.
constexpr size_t kStreamPiece = 131072;

// Beast reads at most the free room of its buffer (at least 512 bytes): room
// for 64 KiB saves a system call for every kilobyte or two of a long body.
constexpr size_t kReadRoom = 65536;

bool methodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

bool isIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// A reused keep-alive connection that the local service had already closed
// fails like this before any byte of an answer arrives.
bool isStaleConnection(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// The Host header and the pool's key: host and port, an IPv6 address in brackets.
std::string hostPortOf(const LocalRequest& req) {
  return (req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host) + ":" + std::to_string(req.port);
}

// The completion token for the stream operations of an exchange: as_tuple,
// and detached from the awaiting coroutine's cancellation slot, which holds
// the exchange's own cancellation handler instead (see Exchange).
auto unbound() { return asio::bind_cancellation_slot(asio::cancellation_slot(), as_tuple(use_awaitable)); }

}  // namespace

struct LocalHttpClient::Pool : std::enable_shared_from_this<Pool> {
  struct Idle {
    uint64_t id;
    std::shared_ptr<beast::tcp_stream> stream;
    std::unique_ptr<Deadline> expiry;  // closes the connection after the idle timeout
  };

  explicit Pool(asio::any_io_executor e) : ex(std::move(e)) {}

  // The most recently used idle connection that the service still keeps
  // open; those it has closed are dropped on the way.
  std::shared_ptr<beast::tcp_stream> take(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    std::shared_ptr<beast::tcp_stream> found;
    while (!found && !it->second.empty()) {
      Idle entry = std::move(it->second.back());
      it->second.pop_back();
      --total;
      if (stillOpen(*entry.stream))
        found = std::move(entry.stream);
      else
        entry.stream->close();
    }
    if (it->second.empty()) idle.erase(it);
    return found;
  }

  // Whether the service still keeps an idle connection open. A service that
  // was restarted, or that ended the connection after its own keep-alive
  // time, has closed it; a request sent on it gets no answer, and one that
  // is not idempotent (a POST) cannot be sent again, so the visitor would
  // get a 502. A read that does not wait tells: nothing to read means open;
  // the end of the stream, an error, or bytes no request asked for mean the
  // connection is of no use. (The service may still close it right after
  // this look; idempotent requests are then sent again on a new one.)
  static bool stillOpen(beast::tcp_stream& stream) {
    auto& socket = stream.socket();
#if !defined(_WIN32)
    // One system call: a peek that does not wait.
    char probe;
    const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#else
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    std::array<char, 1> probe;
    socket.receive(asio::buffer(probe), tcp::socket::message_peek, ec);
    beast::error_code ignored;
    socket.non_blocking(false, ignored);
    return ec == asio::error::would_block;
#endif
  }

  void put(const std::string& key, std::shared_ptr<beast::tcp_stream> stream, const LocalHttpSettings& s) {
    auto& list = idle[key];
    if (list.size() >= s.maxIdlePerHost || total >= s.maxIdle) {
      if (list.empty()) idle.erase(key);
      stream->close();
      return;
    }
    stream->expires_never();
    const uint64_t id = nextId++;
    auto expiry = std::make_unique<Deadline>(ex, s.idleTimeout, [weak = weak_from_this(), key, id] {
      if (auto self = weak.lock()) self->expire(key, id);
    });
    list.push_back(Idle{id, std::move(stream), std::move(expiry)});
    ++total;
  }

  void expire(const std::string& key, uint64_t id) {
    auto it = idle.find(key);
    if (it == idle.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id != id) continue;
      e->stream->close();
      list.erase(e);
      --total;
      break;
    }
    if (list.empty()) idle.erase(it);
  }

  void closeAll() {
    for (auto& [key, list] : idle)
      for (auto& e : list) e.stream->close();
    idle.clear();
    total = 0;
  }

  asio::any_io_executor ex;
  std::map<std::string, std::deque<Idle>> idle;
  size_t total = 0;
  uint64_t nextId = 1;
};

// One exchange of perform(), step by step: the request message; a connection
// (an idle one from the pool, or one dialled within the connect limit);
// sending; the head; the body (whole, streamed through the sink, or decoded
// from gzip); the connection back to the pool or closed. A reused connection
// that the service had closed is replaced once by a new one.
//
// Cancellation of the awaiting coroutine. Asio's resolver takes no
// per-operation cancellation: the exchange cancels the lookup itself.
// Connecting takes it as it is (tcp_stream passes it on to Asio's connect,
// which then tries no further endpoint). For sending and reading, the
// exchange closes the stream instead: Beast's composed operations hand the
// cancellation on to the socket operation in progress but do not look at it
// between their steps, so a step that completed just as the signal came
// would be followed by one that never hears of it, whereas on a closed
// socket every step fails at once. After every wait a cancelled exchange
// throws operation_aborted; nothing cut short reaches the pool.
class LocalHttpClient::Exchange {
 public:
  Exchange(std::shared_ptr<Pool> pool, const LocalHttpSettings& s, std::shared_ptr<MemoryBudget> budget,
           LocalRequest req, BodySink* sink, asio::cancellation_state cancel)
      : pool_(std::move(pool)),
        budget_(std::move(budget)),
        s_(s),
        deadline_(Clock::now() + s.exchangeLimit),
        source_(req.bodySource),
        sink_(sink),
        cancel_(cancel),
        req_(std::move(req)),
        hostPort_(hostPortOf(req_)) {
    buildMessage();
    buffer_.reserve(kReadRoom);
  }

  asio::awaitable<LocalResult> run() {
    // A streamed body cannot be sent twice: a connection of its own.
    if (!source_) stream_ = pool_->take(hostPort_);
    reused_ = stream_ != nullptr;
    for (;;) {
      if (!stream_ && !co_await dial()) co_return std::move(result_);
      Step step = Step::next;
      if (source_)
        step = co_await sendStreamed();
      else
        step = co_await send();
      if (step == Step::next) step = co_await readHead();
      if (step == Step::retry) continue;
      if (step == Step::done) co_return std::move(result_);
      break;
    }
    if (co_await streamBody()) co_return std::move(result_);
    const bool whole = co_await readWholeBody();
    if (whole) co_await decodeGzip();
    co_return std::move(result_);
  }

 private:
  // What follows a step: the next one; the same again on a new connection;
  // nothing (result_ holds the outcome).
  enum class Step { next, retry, done };

  void buildMessage() {
    msg_.version(11);
    msg_.method_string(req_.method);
    msg_.target(req_.target);
    for (const auto& h : req_.headers) msg_.insert(h.name, h.value);
    msg_.set(http::field::host, hostPort_);
    msg_.erase(http::field::content_length);
    askGzip_ = !hasHeader(req_.headers, "Accept-Encoding") && !hasHeader(req_.headers, "Range") && req_.method != "HEAD";
    if (askGzip_) msg_.set(http::field::accept_encoding, "gzip");
    if (source_ && req_.bodyLength)
      msg_.content_length(*req_.bodyLength);
    else if (source_)
      msg_.chunked(true);
    else if (!req_.body.empty() || methodExpectsBody(req_.method))
      msg_.content_length(req_.body.size());
    msg_.body() = std::move(req_.body);
    msg_.keep_alive(true);
  }

  // A new connection: the lookup and the connect, each within the connect
  // limit (and the exchange's). False when it failed.
  asio::awaitable<bool> dial() {
    auto resolver = std::make_shared<tcp::resolver>(pool_->ex);
    Deadline limit(pool_->ex, std::min<Clock::duration>(s_.connectTimeout, deadline_ - Clock::now()),
                   [resolver] { resolver->cancel(); });
    onCancel([resolver] { resolver->cancel(); });
    auto [rec, endpoints] = co_await resolver->async_resolve(req_.host, std::to_string(req_.port), as_tuple(use_awaitable));
    throwIfCancelled();
    if (limit.cancel()) co_return failRequest("dial tcp " + hostPort_ + ": i/o timeout");
    if (rec) co_return failRequest("dial tcp: lookup " + req_.host + ": " + rec.message());

    stream_ = std::make_shared<beast::tcp_stream>(pool_->ex);
    stream_->expires_at(std::min(Clock::now() + s_.connectTimeout, deadline_));
    auto [cec, ep] = co_await stream_->async_connect(endpoints, as_tuple(use_awaitable));
    throwIfCancelled();
    if (cec) {
      stream_.reset();
      co_return failRequest("dial tcp " + hostPort_ + ": " +
                            (cec == beast::error::timeout ? std::string("i/o timeout") : cec.message()));
    }
    beast::error_code ignored;
    stream_->socket().set_option(tcp::no_delay(true), ignored);
    co_return true;
  }

  asio::awaitable<Step> send() {
    stream_->expires_at(deadline_);
    closeOnCancel();
    auto [ec, n] = co_await http::async_write(*stream_, msg_, unbound());
    throwIfCancelled();
    if (!ec) co_return Step::next;
    dropConnection();
    if (reused_ && !timedOut()) {  // nothing reached a service that had closed the connection
      reused_ = false;
      co_return Step::retry;
    }
    failRequest(ec == beast::error::timeout ? timeoutText("sending the request") : "write: " + ec.message());
    co_return Step::done;
  }

  // The head, then each piece of the body as the source gives it (chunked
  // when its length is unknown). The exchange limit starts after the body.
  asio::awaitable<Step> sendStreamed() {
    closeOnCancel();
    stream_->expires_after(s_.streamIdleLimit);
    http::request_serializer<http::string_body> head(msg_);
    auto [hec, hn] = co_await http::async_write_header(*stream_, head, unbound());
    throwIfCancelled();
    if (hec) co_return failSend(hec);
    const bool chunked = !req_.bodyLength;
    uint64_t sent = 0;
    for (;;) {
      // The source's wait takes the cancellation itself.
      BodyPiece piece = co_await source_->next();
      throwIfCancelled();
      if (!piece.error.empty()) {
        dropConnection();
        failRequest(std::move(piece.error));
        co_return Step::done;
      }
      if (piece.end) break;
      if (piece.data.empty()) continue;
      if (!chunked && piece.data.size() > *req_.bodyLength - sent) {
        dropConnection();
        failRequest("request body longer than its Content-Length " + std::to_string(*req_.bodyLength));
        co_return Step::done;
      }
      closeOnCancel();
      stream_->expires_after(s_.streamIdleLimit);
      beast::error_code wec;
      if (chunked) {
        const auto framed = http::make_chunk(asio::buffer(piece.data));  // named: no temporary in the co_await
        std::tie(wec, std::ignore) = co_await asio::async_write(*stream_, framed, unbound());
      } else
        std::tie(wec, std::ignore) = co_await asio::async_write(*stream_, asio::buffer(piece.data), unbound());
      throwIfCancelled();
      if (wec) co_return failSend(wec);
      sent += piece.data.size();
      co_await source_->written(piece.data.size());
      throwIfCancelled();
    }
    if (!chunked && sent != *req_.bodyLength) {
      dropConnection();
      failRequest("request body of " + std::to_string(sent) + " bytes, shorter than its Content-Length " +
                  std::to_string(*req_.bodyLength));
      co_return Step::done;
    }
    deadline_ = Clock::now() + s_.exchangeLimit;
    stream_->expires_at(deadline_);
    if (chunked) {
      closeOnCancel();
      const auto last = http::make_chunk_last();
      auto [cec, cn] = co_await asio::async_write(*stream_, last, unbound());
      throwIfCancelled();
      if (cec) co_return failSend(cec);
    }
    co_return Step::next;
  }

  Step failSend(const beast::error_code& ec) {
    dropConnection();
    failRequest(ec == beast::error::timeout ? timeoutText("sending the request") : "write: " + ec.message());
    return Step::done;
  }

  // The status and headers, after any interim answers (100 Continue and the
  // like), which are not the response.
  asio::awaitable<Step> readHead() {
    beast::error_code ec;
    for (;;) {
      parser_.emplace();
      parser_->header_limit(1 << 20);
      parser_->body_limit(boost::none);  // set later, once it is known whether the body streams
      if (req_.method == "HEAD") parser_->skip(true);
      closeOnCancel();
      std::tie(ec, std::ignore) = co_await http::async_read_header(*stream_, buffer_, *parser_, unbound());
      throwIfCancelled();
      if (ec) break;
      const int status = parser_->get().result_int();
      if (status < 100 || status > 199 || status == 101) break;
    }
    if (ec) {
      dropConnection();
      if (reused_ && buffer_.size() == 0 && isStaleConnection(ec) && isIdempotent(req_.method) && !timedOut()) {
        reused_ = false;
        co_return Step::retry;
      }
      failRequest(ec == beast::error::timeout ? timeoutText("awaiting response headers")
                                              : "malformed or missing HTTP response: " + ec.message());
      co_return Step::done;
    }
    result_.response.status = parser_->get().result_int();
    for (const auto& field : parser_->get().base())
      result_.response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    co_return Step::next;
  }

  // A body that need not be decoded goes through the sink when it takes it,
  // in pieces of at most one read buffer, each as soon as it arrives. True
  // when the sink took it (result_ then holds the outcome).
  asio::awaitable<bool> streamBody() {
    const auto length = parser_->content_length();
    if (!sink_ || parser_->is_done() ||
        (askGzip_ && equalsIgnoreCase(parser_->get()[http::field::content_encoding], "gzip")))
      co_return false;
    std::optional<uint64_t> announced;
    if (length && !parser_->chunked()) announced = *length;
    const bool taken = co_await sink_->begin(result_.response, announced);
    throwIfCancelled();
    if (!taken) co_return false;

    http::response_parser<http::buffer_body> piecewise(std::move(*parser_));
    piecewise.body_limit(boost::none);
    std::vector<char> piece(kStreamPiece);
    beast::error_code ec;
    while (!piecewise.is_done()) {
      piecewise.get().body().data = piece.data();
      piecewise.get().body().size = piece.size();
      if (!announced) {
        stream_->expires_after(s_.streamIdleLimit);
        idleLimited_ = true;
      }
      closeOnCancel();
      std::tie(ec, std::ignore) = co_await http::async_read_some(*stream_, buffer_, piecewise, unbound());
      throwIfCancelled();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      const size_t got = piece.size() - piecewise.get().body().size;
      if (got == 0) continue;
      const bool more = co_await sink_->write(std::string_view(piece.data(), got));
      throwIfCancelled();
      if (!more) {
        stream_->close();
        result_.failure = LocalResult::Failure::stopped;
        co_return true;
      }
    }
    if (ec) {
      stream_->close();
      failRead(ec);
      co_return true;
    }
    release(piecewise.get().keep_alive() && buffer_.size() == 0);
    co_return true;
  }

  // The body whole in memory, within the body limit and the memory budget
  // (taken as it arrives, or at once for an announced length). False when
  // it failed.
  asio::awaitable<bool> readWholeBody() {
    const auto length = parser_->content_length();
    if (length && *length > s_.bodyLimit) {
      stream_->close();
      failRead(http::error::body_limit);
      co_return false;
    }
    result_.lease = MemoryBudget::Lease(budget_);
    if (length && !result_.lease.grow(*length)) co_return failBudget();
    parser_->body_limit(s_.bodyLimit);
    beast::error_code ec;
    while (!parser_->is_done()) {
      closeOnCancel();
      std::tie(ec, std::ignore) = co_await http::async_read_some(*stream_, buffer_, *parser_, unbound());
      throwIfCancelled();
      if (ec) break;
      const uint64_t held = parser_->get().body().size();
      if (held > result_.lease.held() && !result_.lease.grow(held - result_.lease.held())) co_return failBudget();
    }
    if (ec) {
      stream_->close();
      failRead(ec);
      co_return false;
    }
    auto& res = parser_->get();
    result_.response.body = std::move(res.body());
    release(res.keep_alive() && parser_->is_done() && buffer_.size() == 0);
    co_return true;
  }

  // A gzip answer to the gzip this client asked for is handed on decoded,
  // without its Content-Encoding and Content-Length.
  asio::awaitable<void> decodeGzip() {
    if (!askGzip_) co_return;
    auto& headers = result_.response.headers;
    const auto enc = std::find_if(headers.begin(), headers.end(),
                                  [](const HttpHeader& h) { return equalsIgnoreCase(h.name, "Content-Encoding"); });
    if (enc == headers.end() || !equalsIgnoreCase(enc->value, "gzip")) co_return;
    // The decoded body is held beside the compressed one until it replaces it.
    const uint64_t room = result_.lease.room();
    bool tooLarge = false;
    // A large body is decoded on a worker thread (it grows several times
    // over); this frame owns everything the work touches.
    const bool large = result_.response.body.size() >= kOffloadCompressedBytes;
    auto decode = [&] { return decodeContent("gzip", result_.response.body, std::min(s_.bodyLimit, room), &tooLarge); };
    auto decoded = co_await offloadIf(large, decode);
    if (!decoded) {
      result_.failure = LocalResult::Failure::read;
      result_.error = !tooLarge              ? "gzip: invalid compressed data"
                      : room < s_.bodyLimit ? budgetSpentText(budget_ ? budget_->total() : 0)
                                            : "gzip: " + beast::error_code(http::error::body_limit).message();
      result_.response.body.clear();
      result_.lease = MemoryBudget::Lease();
      co_return;
    }
    result_.lease.grow(decoded->size());  // within the room measured above
    result_.response.body = std::move(*decoded);
    result_.lease.resize(result_.response.body.size());
    std::erase_if(headers, [](const HttpHeader& h) {
      return equalsIgnoreCase(h.name, "Content-Encoding") || equalsIgnoreCase(h.name, "Content-Length");
    });
  }

  // After a complete exchange: a connection that may carry another goes back
  // to the pool; any other is closed.
  void release(bool reusable) {
    if (reusable)
      pool_->put(hostPort_, std::move(stream_), s_);
    else
      stream_->close();
  }

  void dropConnection() {
    stream_->close();
    stream_.reset();
  }

  bool timedOut() const { return Clock::now() >= deadline_; }
  bool idleLimited_ = false;  // the reads of the body have the idle limit

  std::string timeoutText(std::string_view during) const {
    return "timeout after " + formatDuration(idleLimited_ ? s_.streamIdleLimit : s_.exchangeLimit) + " " +
           std::string(during);
  }

  bool failRequest(std::string text) {
    result_.failure = LocalResult::Failure::request;
    result_.error = std::move(text);
    return false;
  }

  // The answer does not fit in the budget: it is dropped, with its connection.
  bool failBudget() {
    stream_->close();
    result_.failure = LocalResult::Failure::read;
    result_.error = budgetSpentText(budget_ ? budget_->total() : 0);
    result_.lease = MemoryBudget::Lease();
    return false;
  }

  void failRead(const beast::error_code& ec) {
    result_.failure = LocalResult::Failure::read;
    result_.error = ec == beast::error::timeout ? timeoutText("reading the body") : ec.message();
  }

  void throwIfCancelled() const {
    if (cancel_.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted, "local HTTP exchange");
  }

  // Until the wait that follows completes, the cancellation of the awaiting
  // coroutine runs `fn` (the wait's completion clears the slot).
  void onCancel(std::function<void()> fn) {
    throwIfCancelled();
    asio::cancellation_slot slot = cancel_.slot();
    if (slot.is_connected()) slot.assign([fn = std::move(fn)](asio::cancellation_type) { fn(); });
  }

  void closeOnCancel() {
    onCancel([weak = std::weak_ptr<beast::tcp_stream>(stream_)] {
      if (auto stream = weak.lock()) stream->close();
    });
  }

  const std::shared_ptr<Pool> pool_;  // the client may go while an exchange runs; the pool may not
  const std::shared_ptr<MemoryBudget> budget_;
  const LocalHttpSettings s_;
  Clock::time_point deadline_;  // of the whole exchange (from the end of a streamed body)
  BodySource* const source_;
  BodySink* const sink_;
  const asio::cancellation_state cancel_;
  LocalRequest req_;  // its body moves into msg_
  const std::string hostPort_;
  bool askGzip_ = false;
  http::request<http::string_body> msg_;
  std::shared_ptr<beast::tcp_stream> stream_;
  bool reused_ = false;  // stream_ came from the pool
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  LocalResult result_;
};

std::string budgetSpentText(uint64_t budget) {
  return "the answers held in memory have reached the budget of " + std::to_string(budget >> 20) +
         " MiB; answer dropped";
}

LocalHttpClient::LocalHttpClient(asio::any_io_executor ex, LocalHttpSettings settings)
    : pool_(std::make_shared<Pool>(std::move(ex))),
      settings_(settings),
      budget_(std::make_shared<MemoryBudget>(settings.bufferedBudget)) {}

LocalHttpClient::~LocalHttpClient() { pool_->closeAll(); }

size_t LocalHttpClient::idleConnections() const { return pool_->total; }

void LocalHttpClient::closeIdle() { pool_->closeAll(); }

asio::awaitable<LocalResult> LocalHttpClient::perform(LocalRequest req, BodySink* sink) {
  Exchange exchange(pool_, settings_, budget_, std::move(req), sink, co_await asio::this_coro::cancellation_state);
  co_return co_await exchange.run();
}

}  // namespace ferrowyn
