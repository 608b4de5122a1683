// The HTTP client for the local service: HTTP/1.1 over plain TCP, an idle
// pool of keep-alive connections shared by all forwarded requests, no
// redirects, no proxy, no cookies. Beast stays inside the .cc file.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.h"

namespace ferrowyn {

namespace asio = boost::asio;

struct HttpHeader {
  std::string name;
  std::string value;
};

class BodySource;

struct LocalRequest {
  std::string method;  // a valid token
  std::string host;    // where to connect, and the Host header with the port
  uint16_t port = 0;
  std::string target;  // path and query, beginning with "/"
  std::vector<HttpHeader> headers;
  std::string body;  // sent with its Content-Length when not empty
  // Instead of `body`: a body that arrives while it is sent, with the
  // Content-Length `bodyLength`, or chunked when that is unknown.
  BodySource* bodySource = nullptr;
  std::optional<uint64_t> bodyLength;
};

// One piece of a request body that streams: its bytes, or its end, or why
// the rest cannot come.
struct BodyPiece {
  std::string data;
  bool end = false;
  std::string error;
};

// Gives a request's body piece by piece as it arrives (an upload that
// streams). The exchange takes the pieces in order and writes each to the
// local service before it asks for the next one. Its waits must end when
// the exchange is cancelled.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<BodyPiece> next() = 0;
  // The local service has taken the last piece's `n` bytes.
  virtual asio::awaitable<void> written(uint64_t n) = 0;
};

struct LocalResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // as received, in order; one entry per line
  std::string body;
};

struct LocalResult {
  enum class Failure { none, request, read, stopped };
  // request: no response; read: the body failed; stopped: the body sink
  // refused a piece (it knows why)
  Failure failure = Failure::none;
  std::string error;
  LocalResponse response;
  // The client's memory budget for the body held whole in `response`, given
  // back when the result goes; whoever makes more copies of the body may
  // grow it.
  MemoryBudget::Lease lease;
};

struct LocalHttpSettings {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds exchangeLimit{120'000};  // connect, send, headers and the whole body
  // A body of unknown length that streams through a sink has no end to wait
  // for (an event stream, a long poll): instead of the exchange limit, each
  // read gets this long.
  std::chrono::milliseconds streamIdleLimit{120'000};
  std::chrono::milliseconds idleTimeout{90'000};
  size_t maxIdle = 100;
  size_t maxIdlePerHost = 20;
  uint64_t bodyLimit = uint64_t{1} << 30;  // what one answer may hold in memory, decoded or not
  // What all the answers held whole at one time may hold together; an
  // answer that does not fit fails (Failure::read) with budgetSpentText.
  uint64_t bufferedBudget = uint64_t{256} << 20;
};

// The error of an answer that did not fit in the memory budget.
std::string budgetSpentText(uint64_t budget);

// Takes a response's body piece by piece as it arrives, instead of whole in
// LocalResponse::body. Offered for a body that is handed on as received (not
// decoded): of known length, or of unknown length (chunked, or up to the
// end of the connection).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The status and headers (body empty) and the announced length, nothing
  // when unknown. Returns whether to take the body through write().
  virtual asio::awaitable<bool> begin(const LocalResponse& head, std::optional<uint64_t> length) = 0;
  // The next piece, in order; returning false ends the exchange.
  virtual asio::awaitable<bool> write(std::string_view piece) = 0;
};

class LocalHttpClient {
 public:
  explicit LocalHttpClient(asio::any_io_executor ex, LocalHttpSettings settings = {});
  ~LocalHttpClient();
  LocalHttpClient(const LocalHttpClient&) = delete;
  LocalHttpClient& operator=(const LocalHttpClient&) = delete;

  // Performs one exchange. May be called from many coroutines at once. When
  // the request names no Accept-Encoding and no Range and is not HEAD, gzip
  // is asked for and a gzip answer is handed on decoded, without its
  // Content-Encoding and Content-Length.
  // A request body from a BodySource goes on a new connection (it cannot be
  // sent again on another). The exchange limit starts once it has been sent;
  // while it is being sent, each write to the local service gets
  // streamIdleLimit (the source bounds its own waits).
  // With a sink, the body may be streamed through it; the result's body is
  // then empty. The memory limit of a whole body does not apply to a
  // streamed one, nor the exchange limit to a streamed body of unknown
  // length (streamIdleLimit does).
  // Cancelling the awaiting coroutine (terminal cancellation) ends the
  // exchange at once, whatever it waits on (a sink's own waits end as they
  // take the cancellation; a name lookup already inside the system resolver
  // first runs to its end): perform throws operation_aborted, and the
  // connection is closed, never pooled.
  asio::awaitable<LocalResult> perform(LocalRequest req, BodySink* sink = nullptr);

  size_t idleConnections() const;
  // What the answers held whole take of the memory budget now.
  uint64_t bufferedBytes() const { return budget_->used(); }
  // Closes the idle connections (and stops their expiry timers) at once.
  void closeIdle();

 private:
  struct Pool;
  class Exchange;
  std::shared_ptr<Pool> pool_;
  LocalHttpSettings settings_;
  std::shared_ptr<MemoryBudget> budget_;
};

}  // namespace ferrowyn
