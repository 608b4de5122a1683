#include "forwarding/request_forwarding.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.h"
#include "base/deadline.h"
#include "base/duration_format.h"
#include "base/offload.h"
#include "protocol/flow_control.h"
#include "protocol/stream_frame.h"
#include "http/content_coding.h"
#include "http/local_http_client.h"
#include "forwarding/local_request.h"
#include "forwarding/rewrite.h"
#include "inspect/recorder.h"
#include "base/text_util.h"

namespace ferrowyn {

// What the local inspector is told of one exchange; nothing without one.
// Lives in the request's task; an exchange it did not see end (cancelled,
// or an exception) ends as such.
class ExchangeTrace {
 public:
  explicit ExchangeTrace(std::shared_ptr<inspect::Recorder> recorder) : recorder_(std::move(recorder)) {}
  ~ExchangeTrace() {
    if (recorder_ && id_ && !ended_) recorder_->exchangeEnd(id_, "cancelled");
  }
  ExchangeTrace(const ExchangeTrace&) = delete;
  ExchangeTrace& operator=(const ExchangeTrace&) = delete;

  bool on() const { return recorder_ != nullptr; }
  const std::shared_ptr<inspect::Recorder>& recorder() const { return recorder_; }
  uint64_t id() const { return id_; }

  void begin(std::string_view requestID, const LocalRequest& r, uint64_t bodyTotal, int64_t received) {
    if (!recorder_) return;
    inspect::Headers headers;
    headers.reserve(r.headers.size() + 1);
    headers.push_back({"Host", joinHostPort(r.host, r.port)});
    for (const auto& h : r.headers) headers.push_back({h.name, h.value});
    id_ = recorder_->exchangeBegin(inspect::Exchange::Route::relay, requestID, r.method, r.target, std::move(headers),
                                   r.body, bodyTotal, received);
  }
  void sent() {
    if (recorder_ && id_) recorder_->exchangeSent(id_);
  }
  void head(const LocalResponse& response, bool streamed) {
    if (!recorder_ || !id_ || headSeen_) return;
    headSeen_ = true;
    inspect::Headers headers;
    headers.reserve(response.headers.size());
    for (const auto& h : response.headers) headers.push_back({h.name, h.value});
    recorder_->exchangeHead(id_, response.status, std::move(headers), streamed);
  }
  void body(std::string_view piece) {
    if (recorder_ && id_) recorder_->exchangeResponseBody(id_, piece);
  }
  void rewritten() {
    if (recorder_ && id_) recorder_->exchangeRewritten(id_);
  }
  void end(std::string_view error) {
    if (!recorder_ || !id_ || ended_) return;
    ended_ = true;
    recorder_->exchangeEnd(id_, error);
  }

 private:
  const std::shared_ptr<inspect::Recorder> recorder_;
  uint64_t id_ = 0;
  bool headSeen_ = false;
  bool ended_ = false;
};


namespace {

constexpr size_t kWholeBodyLimit = 65536;
constexpr size_t kChunkBytes = 131072;

// The response headers: the map of canonical names with repeated headers
// joined by ", ", and beside it the single values of each repeated header,
// for a server that takes them as lists.
struct AnswerHeaders {
  HeaderMap map;
  std::map<std::string, std::vector<std::string>> repeated;

  void erase(const std::string& name) {
    map.erase(name);
    repeated.erase(name);
  }
};

AnswerHeaders responseHeaders(const std::vector<HttpHeader>& received) {
  AnswerHeaders headers;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& h : received) {
    const std::string lower = toLowerASCII(h.name);
    if (lower == "transfer-encoding" || lower == "connection") continue;
    const std::string name = canonicalHeaderName(h.name);
    auto [it, inserted] = headers.map.try_emplace(name, h.value);
    if (!inserted) it->second += ", " + h.value;
    values[name].push_back(h.value);
  }
  for (auto& [name, list] : values)
    if (list.size() > 1) headers.repeated.emplace(name, std::move(list));
  return headers;
}

// What the rewriting makes of a body of this Content-Type under a path
// prefix.
BodyType bodyType(const HeaderMap& headers) {
  const auto it = headers.find("Content-Type");
  return it == headers.end() ? BodyType::none : bodyTypeOf(it->second);
}

// The answer now depends on the request's Sec-Fetch-Dest (a document gets
// the script, a fragment does not; a worker gets the prelude): a cache must
// not give one to the other.
void varyByFetchDest(AnswerHeaders& answer) {
  static constexpr std::string_view name = "Sec-Fetch-Dest";
  auto [it, inserted] = answer.map.try_emplace("Vary", name);
  if (inserted) return;
  const std::string lower = toLowerASCII(it->second);
  if (lower.find('*') != std::string::npos || lower.find("sec-fetch-dest") != std::string::npos) return;
  if (!trimSpace(it->second).empty()) it->second += ", ";
  it->second += name;
  answer.repeated.erase("Vary");  // goes joined, as extended
}

// Rewrites the body and headers for the path prefix. `fetchDest` is the
// request's Sec-Fetch-Dest ("" when absent). The body's copies are counted
// in `lease` (when given); a page that would decode to more than `limit`,
// or more than the budget has room for, is an error.
Error rewriteForPrefix(int status, AnswerHeaders& answer, std::string& body, const std::string& prefix,
                       std::string_view fetchDest, MemoryBudget::Lease* lease = nullptr,
                       uint64_t limit = UINT64_MAX) {
  HeaderMap& headers = answer.map;
  const BodyType type = bodyType(headers);
  if (type != BodyType::none && !body.empty()) {
    MemoryBudget::Lease unbounded;
    MemoryBudget::Lease& held = lease ? *lease : unbounded;
    // The rewriters work on text: a compressed page is decoded first and
    // goes out plain; one in an encoding we cannot decode passes unchanged.
    bool readable = true;
    if (auto enc = headers.find("Content-Encoding"); enc != headers.end() && !equalsIgnoreCase(enc->second, "identity")) {
      const uint64_t room = held.room();
      bool tooLarge = false;
      if (auto decoded = decodeContent(enc->second, body, std::min(limit, room), &tooLarge)) {
        held.grow(decoded->size());  // within the room measured above
        body = std::move(*decoded);
        held.resize(body.size());
        answer.erase("Content-Encoding");
      } else if (tooLarge) {
        return Error(room < limit ? budgetSpentText(held.budgetTotal())
                                  : enc->second + ": decoded body larger than " + std::to_string(limit) + " bytes");
      } else {
        readable = false;
      }
    }
    if (readable) {
      std::string rewritten = rewriteAnswerBody(type, fetchDest, body, prefix);
      if (!held.grow(rewritten.size())) return Error(budgetSpentText(held.budgetTotal()));
      body = std::move(rewritten);
      held.resize(body.size());
      answer.erase("Content-Length");
      if (type == BodyType::html || type == BodyType::js) varyByFetchDest(answer);
    }
  }
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    rewriteRedirectHeaders(headers, prefix);
    answer.repeated.erase("Location");  // several would be an error; they go joined, as rewritten
  }
  rewriteServiceWorkerScope(headers, prefix);
  if (headers.count("Set-Cookie")) rewriteCookieHeaders(headers, prefix);
  if (auto it = answer.repeated.find("Set-Cookie"); it != answer.repeated.end())
    for (auto& cookie : it->second) cookie = rewriteCookiePaths(cookie, prefix);
  return Error();
}

// The "headers" member: one text per name, or with a server that takes
// header lists, a list of texts for a header sent more than once.
msg::AnswerHeaders headersMember(const AnswerHeaders& headers, const ServerFeatures& features) {
  msg::AnswerHeaders out;
  out.reserve(headers.map.size());
  for (const auto& [name, value] : headers.map) {
    const auto list = headers.repeated.find(name);
    if (features.headerLists && list != headers.repeated.end())
      out.push_back({name, list->second, true});
    else
      out.push_back({name, {value}, false});
  }
  return out;
}

}  // namespace

// Where one answer goes: the channel that is up when its first message is
// sent, and that one only from then on. Under credit, the request's own
// channel only, and each chunk waits for room in the server's window (at
// most `creditWait` at a time).
class AnswerChannel {
 public:
  explicit AnswerChannel(ChannelSource current) : current_(std::move(current)) {}
  AnswerChannel(asio::any_io_executor ex, std::shared_ptr<Channel> origin, std::string id,
                std::shared_ptr<SendWindow> credit, std::chrono::milliseconds creditWait)
      : ex_(std::move(ex)),
        pinned_(std::move(origin)),
        credit_(std::move(credit)),
        creditWait_(creditWait),
        blocked_([channel = pinned_, id = std::move(id)]() -> asio::awaitable<void> {
          const msg::Blocked blocked{true, id};
          co_await channel->sendJSON(blocked);
        }) {}

  asio::awaitable<Error> send(std::string payload, Channel::Lane lane = Channel::Lane::control) {
    std::shared_ptr<Channel> channel = pinned_ ? pinned_ : current_();
    if (!channel) co_return Error("WebSocket 未连接");
    Error err = co_await channel->sendText(std::move(payload), lane);
    if (!err) pinned_ = channel;
    co_return err;
  }
  template <typename M>
  asio::awaitable<Error> sendJSON(const M& m) {
    return send(msg::encode(m));
  }
  // A "response_chunk" of `bytes` body bytes.
  asio::awaitable<Error> sendChunk(std::string payload, uint64_t bytes) {
    if (credit_ && bytes > 0) {
      Deadline limit(ex_, creditWait_, [credit = credit_] { credit->close(); });
      const uint64_t granted = co_await credit_->acquire(bytes, false, blocked_);
      if (granted == 0) {
        if (limit.expired()) co_return Error("no credit from the server for " + formatDuration(creditWait_));
        co_return Error("WebSocket 未连接");
      }
    }
    co_return co_await send(std::move(payload), Channel::Lane::data);
  }

  // Part of the answer went out on a channel that has ended since: the rest
  // (a 502 included) is abandoned there, not continued on another channel.
  bool abandoned() const { return pinned_ && pinned_->ended(); }

 private:
  ChannelSource current_;
  asio::any_io_executor ex_;
  std::shared_ptr<Channel> pinned_;
  std::shared_ptr<SendWindow> credit_;
  std::chrono::milliseconds creditWait_{0};
  std::function<asio::awaitable<void>()> blocked_;
};

// The body of a request that streams: the server's chunks, queued by the
// read loop in order, for the exchange to write to the local service; credit
// goes back (by the body's stream id) as the local service takes them. A
// fault of the body (beyond the window, or nothing for the idle limit) fails
// the request with its own text.
class UploadBody final : public BodySource, public std::enable_shared_from_this<UploadBody> {
 public:
  UploadBody(asio::any_io_executor ex, std::shared_ptr<Channel> channel, std::string streamID,
             const StreamLimits& limits, std::chrono::milliseconds idleLimit)
      : ex_(ex),
        channel_(std::move(channel)),
        streamID_(std::move(streamID)),
        idleLimit_(idleLimit),
        queue_(ex, StreamLimits{queueBoundUnderCredit(limits.queueBytes), limits.stallLimit, limits.budget,
                                limits.windowBudget}),
        window_(limits.windowBudget) {}

  // A frame's payload (copied: it lives in the channel's read buffer).
  void push(std::string_view piece) {
    if (done_ || piece.empty()) return;
    if (recorder_) recorder_->exchangeRequestBody(traceID_, piece);
    window_.received(piece.size());
    if (!queue_.push(QueuedMessage{kPiece, std::string(piece)}))
      fail("读取请求体失败: more than the window ahead of its credit");
  }
  void end() {
    if (done_) return;
    done_ = true;
    if (!queue_.push(QueuedMessage{kEnd, {}})) fail("读取请求体失败: more than the window ahead of its credit");
  }
  void fail(std::string why) {
    if (!failure_.empty()) return;
    done_ = true;
    failure_ = std::move(why);
    queue_.close();
  }
  const std::string& failure() const { return failure_; }
  std::optional<msg::Credit> blocked() {
    if (queue_.closed()) return std::nullopt;
    auto credit = window_.blocked(queue_.bytes());
    if (credit) name(*credit);
    return credit;
  }
  const std::shared_ptr<Channel>& channel() const { return channel_; }
  const std::string& streamID() const { return streamID_; }
  std::optional<int64_t> length;  // "total_size"
  // The body's pieces go to the inspector's record of exchange `id` too.
  void traceTo(std::shared_ptr<inspect::Recorder> recorder, uint64_t id) {
    recorder_ = std::move(recorder);
    traceID_ = id;
  }

  asio::awaitable<BodyPiece> next() override {
    Deadline idle(ex_, idleLimit_, [self = shared_from_this()] {
      self->fail("读取请求体失败: no part of the body for " + formatDuration(self->idleLimit_));
    });
    std::optional<QueuedMessage> m = co_await queue_.next();
    idle.cancel();
    BodyPiece piece;
    if (!m)
      piece.error = failure_.empty() ? std::string("读取请求体失败: cancelled") : failure_;
    else if (m->kind == kEnd)
      piece.end = true;
    else
      piece.data = std::move(m->data);
    co_return piece;
  }

  asio::awaitable<void> written(uint64_t n) override {
    queue_.written(n, true);
    if (auto credit = window_.consumed(n, queue_.bytes() == 0)) {
      name(*credit);
      co_await channel_->sendJSON(*credit);
    }
  }

 private:
  static constexpr int kPiece = 0, kEnd = 1;
  void name(msg::Credit& c) const {
    c.request = false;
    c.id = streamID_;
  }

  asio::any_io_executor ex_;
  const std::shared_ptr<Channel> channel_;
  const std::string streamID_;
  const std::chrono::milliseconds idleLimit_;
  LocalQueue queue_;
  ReceiveWindow window_;
  bool done_ = false;      // its end came, or it failed
  std::shared_ptr<inspect::Recorder> recorder_;  // the inspector's, when on
  uint64_t traceID_ = 0;
  std::string failure_;
};

namespace {

// Sends a body that is handed on unchanged as it arrives from the local
// service. Of known length over 64 KiB: "response_start" with the length,
// then every 131072 bytes a "response_chunk", then "response_end"; at most
// one chunk is held. Of unknown length, with a server that takes streamed
// answers: "response_start" without a length and each piece as a chunk as
// soon as it arrives.
class ChunkedAnswer final : public BodySink {
 public:
  ChunkedAnswer(AnswerChannel& out, std::string id, std::string prefix, ServerFeatures features, ExchangeTrace& trace)
      : out_(out), id_(std::move(id)), prefix_(std::move(prefix)), features_(features), trace_(trace) {}

  asio::awaitable<bool> begin(const LocalResponse& head, std::optional<uint64_t> length) override {
    if (length ? *length <= kWholeBodyLimit : !features_.streamedResponses) {
      trace_.head(head, false);
      co_return false;
    }
    AnswerHeaders headers = responseHeaders(head.headers);
    if (!prefix_.empty() && bodyType(headers.map) != BodyType::none) {
      trace_.head(head, false);
      co_return false;  // the body is rewritten whole
    }
    trace_.head(head, true);
    if (!prefix_.empty()) {
      std::string noBody;
      rewriteForPrefix(head.status, headers, noBody, prefix_, "");
    }
    total_ = length;
    started_ = true;
    const msg::ResponseStart start{id_, head.status, headersMember(headers, features_), length};
    error_ = co_await out_.sendJSON(start);
    co_return true;  // a failed send stops the exchange at the first piece
  }

  asio::awaitable<bool> write(std::string_view piece) override {
    if (error_) co_return false;
    trace_.body(piece);
    while (!piece.empty()) {
      const size_t take = std::min(piece.size(), kChunkBytes - pending_.size());
      pending_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (!total_ || pending_.size() == kChunkBytes || offset_ + pending_.size() == *total_)
        if (!co_await sendPending()) co_return false;
    }
    co_return true;
  }

  // After the whole body: "response_end".
  asio::awaitable<Error> finish() {
    if (!pending_.empty() && !co_await sendPending()) co_return error_;  // a body longer than announced cannot arrive
    const msg::ResponseEnd end{id_};
    co_return co_await out_.sendJSON(end);
  }

  bool started() const { return started_; }
  const Error& error() const { return error_; }

 private:
  asio::awaitable<bool> sendPending() {
    std::string chunk = msg::encodeResponseChunk(id_, offset_, pending_);
    const uint64_t bytes = pending_.size();
    offset_ += bytes;
    pending_.clear();
    error_ = co_await out_.sendChunk(std::move(chunk), bytes);
    co_return !error_;
  }

  AnswerChannel& out_;
  const std::string id_, prefix_;
  const ServerFeatures features_;
  ExchangeTrace& trace_;
  std::optional<uint64_t> total_;  // nothing: unknown
  uint64_t offset_ = 0;
  std::string pending_;
  bool started_ = false;
  Error error_;
};

}  // namespace

RequestForwarder::RequestForwarder(asio::any_io_executor ex, ForwardingSettings settings, ChannelSource current,
                                   Printer print)
    : ex_(ex),
      settings_(std::move(settings)),
      current_(std::move(current)),
      print_(std::move(print)),
      httpClient_(std::make_shared<LocalHttpClient>(ex, settings_.http)),
      tasks_(ex, [p = print_](std::string_view what) { p("  [代理错误] panic: " + std::string(what) + "\n"); }) {}

void RequestForwarder::handleRequest(std::shared_ptr<Channel> channel, msg::Request request, std::string tunnelCode,
                                     ServerFeatures features) {
  tasks_.spawn([self = shared_from_this(), channel = std::move(channel), request = std::move(request),
                tunnelCode = std::move(tunnelCode), features]() mutable {
    return self->proxyRequestSafe(channel, std::move(request), tunnelCode, features, nullptr);
  });
}

void RequestForwarder::handleRequestStart(std::shared_ptr<Channel> channel, msg::RequestStart start,
                                          std::string tunnelCode, ServerFeatures features) {
  auto upload = std::make_shared<UploadBody>(ex_, channel, start.streamID, settings_.uploadLimits,
                                             settings_.http.streamIdleLimit);
  // An id that the server reuses names the new request: the old body ends.
  if (auto it = uploads_.find(start.id); it != uploads_.end()) it->second->fail("读取请求体失败: replaced");
  uploads_[start.id] = upload;
  if (start.streamID.empty() || start.streamID.size() > kMaxStreamID)
    upload->fail("读取请求体失败: no stream id for the body");
  else
    bodies_[start.streamID] = upload;
  // A length that cannot be one fails the request before anything is sent.
  if (start.totalSize && *start.totalSize < 0)
    upload->fail("读取请求体失败: total_size " + std::to_string(*start.totalSize));
  else
    upload->length = start.totalSize;
  msg::Request request{std::move(start.id), std::move(start.method), std::move(start.url), std::move(start.routingMode),
                       std::move(start.headers), {}, {}, true};
  tasks_.spawn([self = shared_from_this(), channel = std::move(channel), request = std::move(request),
                tunnelCode = std::move(tunnelCode), features, upload]() mutable {
    return self->proxyRequestSafe(channel, std::move(request), tunnelCode, features, upload);
  });
}

bool RequestForwarder::handleBodyFrame(std::string_view streamID, std::string_view payload) {
  const auto it = bodies_.find(std::string(streamID));
  if (it == bodies_.end()) return false;
  it->second->push(payload);
  return true;
}

void RequestForwarder::handleRequestEnd(const std::string& id) {
  if (auto it = uploads_.find(id); it != uploads_.end()) it->second->end();
}

void RequestForwarder::handleCredit(const msg::Credit& credit) {
  if (auto it = answerCredit_.find(credit.id); it != answerCredit_.end()) it->second->credit(credit.bytes, credit.window);
}

bool RequestForwarder::handleBlocked(const msg::Blocked& blocked) {
  const auto it = bodies_.find(blocked.id);
  if (it == bodies_.end()) return false;
  auto credit = it->second->blocked();
  if (!credit) return true;
  tasks_.spawn([channel = it->second->channel(), credit = std::move(*credit)]() -> asio::awaitable<void> {
    co_await channel->sendJSON(credit);
  });
  return true;
}

asio::awaitable<void> RequestForwarder::finish(std::chrono::milliseconds within) {
  tasks_.cancelAll();
  co_await tasks_.wait(within);
  // Idle connections would keep their expiry timers (90 s) on the io_context.
  httpClient_->closeIdle();
}

void RequestForwarder::cancelRequest(const std::string& id) {
  if (auto it = cancellable_.find(id); it != cancellable_.end()) it->second->fire();
}

asio::awaitable<Error> RequestForwarder::proxyRequest(msg::Request request, std::string prefix,
                                                     ServerFeatures features, AnswerChannel& out, OneShot* visitorGone,
                                                     UploadBody* upload, ExchangeTrace& trace) {
  const int64_t received = trace.on() ? inspect::nowMicros() : 0;
  const std::string id = request.id;
  // The body was decoded with the message, beside the read loop when large.
  if (!request.bodyError.empty()) co_return Error("base64 解码失败: " + request.bodyError);
  std::string fetchDest;  // what the browser will make of the answer
  for (const auto& [name, value] : request.headers)
    if (equalsIgnoreCase(name, "sec-fetch-dest")) fetchDest = value;
  BuiltRequest built =
      buildRequest(request, settings_.localHost, settings_.localPort, std::move(request.body), prefix);
  if (!built.error.empty()) co_return Error("创建请求失败: " + built.error);
  if (upload) {
    built.request.bodySource = upload;
    if (upload->length) built.request.bodyLength = static_cast<uint64_t>(*upload->length);
  }
  if (trace.on()) {
    trace.begin(id, built.request, upload ? 0 : built.request.body.size(), received);
    if (upload) upload->traceTo(trace.recorder(), trace.id());
    trace.sent();
  }

  ChunkedAnswer streamed(out, id, prefix, features, trace);
  LocalResult result;
  if (visitorGone) {
    // The exchange is cancelled when the visitor goes (the caller says
    // nothing more then). The signal outlives this frame: co_spawn still
    // uses it while it resumes us.
    auto stop = std::make_shared<asio::cancellation_signal>();
    visitorGone->onFire([stop] { stop->emit(asio::cancellation_type::terminal); });
    auto [failure, outcome] =
        co_await asio::co_spawn(ex_, httpClient_->perform(std::move(built.request), &streamed),
                                asio::bind_cancellation_slot(stop->slot(), asio::as_tuple(asio::use_awaitable)));
    visitorGone->onFire(nullptr);
    asio::post(ex_, [stop] {});
    if (visitorGone->fired()) co_return Error();
    if (failure) std::rethrow_exception(failure);
    result = std::move(outcome);
  } else {
    result = co_await httpClient_->perform(std::move(built.request), &streamed);
  }
  if (streamed.error()) co_return streamed.error();
  // A body that could not come says why itself.
  if (upload && !upload->failure().empty() && result.failure == LocalResult::Failure::request)
    co_return Error(upload->failure());
  if (result.failure == LocalResult::Failure::request) co_return Error("请求本地服务失败: " + result.error);
  if (result.failure == LocalResult::Failure::read) co_return Error("读取响应失败: " + result.error);
  if (streamed.started()) {
    if (Error e = co_await streamed.finish()) co_return e;
    ++reqCount_;
    co_return Error();
  }

  const int status = result.response.status;
  AnswerHeaders headers = responseHeaders(result.response.headers);
  std::string& responseBody = result.response.body;
  if (trace.on()) {
    trace.head(result.response, false);
    trace.body(responseBody);
    if (!prefix.empty() && bodyType(headers.map) != BodyType::none && !responseBody.empty()) trace.rewritten();
  }
  if (!prefix.empty()) {
    // A large page is decoded and rewritten on a worker thread; this frame,
    // which owns everything the work touches, waits for it.
    const bool compressed = headers.map.contains("Content-Encoding");
    const bool large = responseBody.size() >= (compressed ? kOffloadCompressedBytes : kOffloadBytes);
    const Error rewriteError = co_await offloadIf(large, [&] {
      return rewriteForPrefix(status, headers, responseBody, prefix, fetchDest, &result.lease, settings_.http.bodyLimit);
    });
    if (rewriteError) co_return Error("读取响应失败: " + rewriteError.text());
  }

  if (responseBody.size() > kWholeBodyLimit) {
    const msg::ResponseStart start{id, status, headersMember(headers, features), responseBody.size()};
    if (Error e = co_await out.sendJSON(start)) co_return e;
    for (size_t offset = 0; offset < responseBody.size(); offset += kChunkBytes) {
      const std::string_view piece = std::string_view(responseBody).substr(offset, kChunkBytes);
      std::string chunk = msg::encodeResponseChunk(id, offset, piece);
      if (Error e = co_await out.sendChunk(std::move(chunk), piece.size())) co_return e;
    }
    const msg::ResponseEnd end{id};
    if (Error e = co_await out.sendJSON(end)) co_return e;
  } else {
    const msg::Response whole{id, status, headersMember(headers, features), {}};
    std::string answer = msg::encodeResponse(whole, responseBody);
    if (Error e = co_await out.send(std::move(answer))) co_return e;
  }
  ++reqCount_;
  co_return Error();
}

asio::awaitable<void> RequestForwarder::proxyRequestSafe(std::shared_ptr<Channel> channel, msg::Request request,
                                                        std::string tunnelCode, ServerFeatures features,
                                                        std::shared_ptr<UploadBody> upload) {
  const std::string id = request.id;
  std::string mode = request.routingMode;
  if (mode.empty()) mode = "relay";
  const std::string prefix = mode == "relay" && !tunnelCode.empty() ? prefixForTunnelCode(tunnelCode) : "";
  // Under credit the answer stays on the request's channel, whose server
  // gives the credit; it ends with that channel.
  const bool credit = request.credit && features.flowControl;
  std::shared_ptr<SendWindow> window;
  if (credit) {
    window = std::make_shared<SendWindow>(ex_);
    answerCredit_[id] = window;
  }
  AnswerChannel out = credit ? AnswerChannel(ex_, channel, id, window, settings_.http.streamIdleLimit)
                             : AnswerChannel(current_);
  CancelContext::Registration channelEnd;
  if (credit) {
    channelEnd = channel->onEnd([window, upload] {
      window->close();
      if (upload) upload->fail("读取请求体失败: WebSocket 未连接");
    });
  }
  // A server that takes streamed answers (or gives credit) may report that
  // the visitor has gone; a request id it reuses later names the later
  // request.
  std::shared_ptr<OneShot> visitorGone;
  if ((features.streamedResponses || credit) && !id.empty()) {
    visitorGone = std::make_shared<OneShot>(ex_);
    cancellable_[id] = visitorGone;
  }
  struct Forget {
    RequestForwarder& self;
    const std::string& id;
    const std::shared_ptr<OneShot>& gone;
    const std::shared_ptr<SendWindow>& window;
    const std::shared_ptr<UploadBody>& upload;
    ~Forget() {
      if (auto it = self.cancellable_.find(id); gone && it != self.cancellable_.end() && it->second == gone)
        self.cancellable_.erase(it);
      if (auto it = self.answerCredit_.find(id); window && it != self.answerCredit_.end() && it->second == window)
        self.answerCredit_.erase(it);
      if (upload) {
        // What still waits of its body goes, and later chunks are dropped.
        upload->fail("读取请求体失败: the request has ended");
        if (auto it = self.uploads_.find(id); it != self.uploads_.end() && it->second == upload) self.uploads_.erase(it);
        if (auto it = self.bodies_.find(upload->streamID()); it != self.bodies_.end() && it->second == upload)
          self.bodies_.erase(it);
      }
    }
  } forget{*this, id, visitorGone, window, upload};
  // An exception ends the task without an answer; the task group reports it
  // ("[代理错误] panic: ..."), and says nothing of a cancelled one.
  ExchangeTrace trace(settings_.recorder);
  const Error failure =
      co_await proxyRequest(std::move(request), prefix, features, out, visitorGone.get(), upload.get(), trace);
  if (visitorGone && visitorGone->fired()) trace.end("the visitor left");
  trace.end(failure.text());
  if (!failure || (visitorGone && visitorGone->fired())) co_return;
  print_("  [代理错误] " + failure.text() + "\n");
  if (out.abandoned()) co_return;
  const msg::Response answer{id.empty() ? "unknown" : id, 502, {{"Content-Type", {"application/json"}}},
                             msg::errorBody(failure.text())};
  co_await out.sendJSON(answer);
}

}  // namespace ferrowyn
