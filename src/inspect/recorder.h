// Recorder: what the local inspector shows, kept while it is on. The parts
// of the client that see traffic (the request forwarder, the direct-access
// proxy, the TCP relay, the pass-throughs, the connection lifecycle and the
// registration) tell it what happens; the inspector's server reads it.
//
// Threads: everything here is called on the client's io thread, which owns
// the recorder; nothing locks. Recording never waits and never fails: each
// call copies what it is given (bodies and messages capped) into bounded
// rings and counters, and hands a short event to the live feed's listener,
// which must not wait either (the server queues it per reader, bounded).
//
// Bounds: the last kMaxExchanges exchanges, each body's first
// kBodyCap bytes (the rest counted, marked truncated); the last kMaxStreams
// streams and pass-throughs, each with its last kMaxMessages messages of at
// most kMessageCap bytes; the last kMaxChannelEvents channel events.
//
// A client without an inspector has no recorder (a null pointer): nothing
// is recorded, nothing is copied.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowyn::inspect {

constexpr size_t kMaxExchanges = 500;
constexpr size_t kBodyCap = 64 * 1024;
constexpr size_t kMaxStreams = 500;
constexpr size_t kMaxMessages = 100;
constexpr size_t kMessageCap = 4 * 1024;
constexpr size_t kMaxChannelEvents = 200;

// Wall-clock time in microseconds since the epoch (what the page shows).
int64_t nowMicros();

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;

// The first bytes of a body, and how many it had in all.
struct CappedBytes {
  std::string bytes;    // at most its cap
  uint64_t total = 0;   // every byte seen
  bool truncated() const { return total > bytes.size(); }
  void append(std::string_view piece, size_t cap);
};

// One HTTP exchange with the local service.
struct Exchange {
  enum class Route { relay, direct };  // through the tunnel, or the direct-access proxy
  uint64_t id = 0;                     // the recorder's own, from 1, never reused
  Route route = Route::relay;
  std::string requestID;               // the tunnel's request id ("" for direct access)
  bool replay = false;                 // sent again from the inspector
  uint64_t replayOf = 0;               // the exchange it replays
  // As the local service saw the request.
  std::string method, target;
  Headers requestHeaders;
  CappedBytes requestBody;
  // As the local service sent the answer (before any rewriting).
  int status = 0;
  Headers responseHeaders;
  CappedBytes responseBody;
  bool streamed = false;   // the answer went on as it came (not held whole)
  bool rewritten = false;  // the answer was rewritten for the tunnel prefix
  std::string error;       // why it failed (502 sent); empty when answered
  // Times (nowMicros; 0 = not yet): the request arrived, went to the local
  // service, the answer's head came, the exchange ended.
  int64_t received = 0, sent = 0, firstByte = 0, ended = 0;
  bool done() const { return ended != 0; }
};

// A TCP stream of a declared port, or a WebSocket pass-through.
struct StreamMessage {
  bool toLocal = false;  // from the server (the visitor) to the local side
  bool text = false;     // a WebSocket text message (else binary)
  int64_t at = 0;
  CappedBytes data;      // capped at kMessageCap
};
struct Stream {
  enum class Kind { tcp, websocket };
  uint64_t id = 0;        // the recorder's own, from 1
  Kind kind = Kind::tcp;
  std::string streamID;   // the server's stream id
  std::string target;     // "127.0.0.1:5432" for TCP, the URL for a pass-through
  uint64_t bytesToLocal = 0, bytesFromLocal = 0;
  uint64_t messagesToLocal = 0, messagesFromLocal = 0;  // pass-throughs
  int64_t opened = 0, closed = 0;  // closed 0 while open
  std::string end;        // how it ended: "local closed", "server closed", an error…
  std::deque<StreamMessage> messages;  // pass-throughs only, the last kMaxMessages
};

struct ChannelEvent {
  int64_t at = 0;
  std::string what;    // "connected", "closed", "failed", "registered", …
  int code = 0;        // a WebSocket close code, when there is one
  std::string detail;  // the reason, the error, the address
};

// What the readiness check needs, and the channel view shows.
struct ChannelState {
  bool up = false;             // a channel is connected
  bool welcomed = false;       // its welcome has come
  int64_t since = 0;           // when the current channel came up (0: none)
  std::string server;          // the server address dialled
  std::string publicURL, tunnelCode, clientIP;
  std::vector<std::string> features;  // announced by the server
  std::string transport;       // "relay", "ipv6", "upnp", "dual"
  uint64_t reconnections = 0;  // channels that came up after the first
  // Registrations asked for on the current channel, by name ("subdomain",
  // "http_port", "tcp"), with when each was sent and whether it was answered.
  struct Registration {
    int64_t sent = 0;  // 0: not sent yet
    bool answered = false;
    std::string result;  // what the server said
  };
  std::map<std::string, Registration> registrations;
  std::deque<ChannelEvent> events;  // the last kMaxChannelEvents
};

class Recorder {
 public:
  // Receives each change as a small JSON text for the live feed ("kind"
  // and "id" at least). Must not wait.
  using Listener = std::function<void(const std::string& event)>;

  // What is recorded: everything (the inspector's record), or the channel
  // alone (what a service manager is told needs no more).
  enum class Scope { everything, channel };
  explicit Recorder(Scope scope = Scope::everything);
  // Whether the traffic (exchanges, streams) is recorded: the client hands
  // the recorder to its forwarders only then.
  bool recordsTraffic() const { return scope_ == Scope::everything; }
  void setListener(Listener listener);
  // Called after each change of the channel's state (connected, welcome,
  // closed, a registration, the transport). Must not wait.
  void setChannelObserver(std::function<void()> observer) { channelObserver_ = std::move(observer); }
  // Whether anyone follows the live feed now: without a reader, no event is
  // made at all (they cost the most of what recording costs).
  void setListening(bool on) { listening_ = on; }

  // ---- HTTP exchanges ----
  // The request as it goes to the local service; returns the exchange's id.
  uint64_t exchangeBegin(Exchange::Route route, std::string_view requestID, std::string_view method,
                         std::string_view target, Headers headers, std::string_view body, uint64_t bodyTotal,
                         int64_t received);
  // More of a streamed request body.
  void exchangeRequestBody(uint64_t id, std::string_view piece);
  void exchangeSent(uint64_t id);
  void exchangeHead(uint64_t id, int status, Headers headers, bool streamed);
  void exchangeResponseBody(uint64_t id, std::string_view piece);
  void exchangeRewritten(uint64_t id);
  // The end; `error` empty when the answer went out. Bytes sent to the
  // visitor count here (`answered`), for the metrics.
  void exchangeEnd(uint64_t id, std::string_view error);
  void markReplay(uint64_t id, uint64_t of);
  // A request sent again from the inspector, recorded as a replay of `of`
  // from the start (a replay is not a visitor's: it stays out of the
  // metrics and the charts).
  uint64_t replayBegin(uint64_t of, Exchange::Route route, std::string_view method, std::string_view target,
                       Headers headers, std::string_view body);

  // ---- streams and pass-throughs ----
  uint64_t streamOpened(Stream::Kind kind, std::string_view streamID, std::string_view target);
  // Bytes of a TCP stream. A pass-through's messages count their bytes
  // themselves (streamMessage): no streamBytes for them.
  void streamBytes(uint64_t id, bool toLocal, uint64_t n);
  void streamMessage(uint64_t id, bool toLocal, bool text, std::string_view data);
  void streamClosed(uint64_t id, std::string_view how);

  // ---- the channel ----
  void channelDialling(std::string_view server);
  void channelUp();
  void channelWelcome(std::string_view publicURL, std::string_view tunnelCode, std::string_view clientIP,
                      std::vector<std::string> features);
  void channelDown(int code, std::string_view reason);
  // The registrations the client asks for after each welcome ("subdomain",
  // "http_port", "tcp"): each holds readiness back from the channel's start
  // until it is answered, or its wait is over once it was sent.
  void expectRegistrations(std::vector<std::string> names) { expectedRegistrations_ = std::move(names); }
  void registrationSent(std::string_view name);
  void registrationAnswered(std::string_view name, std::string_view result);
  void transport(std::string_view mode);

  // ---- what the server reads ----
  const std::deque<Exchange>& exchanges() const { return exchanges_; }
  const Exchange* exchange(uint64_t id) const;
  const std::deque<Stream>& streams() const { return streams_; }
  const Stream* stream(uint64_t id) const;
  const ChannelState& channel() const { return channel_; }

  // Ready: a channel is up, its welcome has come, and each registration
  // asked for has been answered or was sent `patience` ago or longer.
  // `why` says what is missing when not.
  bool ready(std::string* why = nullptr, std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

  // Counters since the start, for /metrics (exchanges by status class:
  // index 1..5 for 1xx..5xx, 0 for failures; durations in seconds by the
  // bucket bounds; bytes in (from visitors) and out (to visitors)).
  struct Counters {
    std::array<uint64_t, 6> byClass{};
    std::vector<double> durationBounds;     // upper bounds, seconds
    std::vector<uint64_t> durationBuckets;  // cumulative counts, one per bound, then +Inf
    double durationSum = 0;
    uint64_t durationCount = 0;
    uint64_t bytesIn = 0, bytesOut = 0;
    uint64_t openStreams = 0, openPassThroughs = 0;
  };
  const Counters& counters() const { return counters_; }

  // The last kSeconds seconds, one entry per second that saw anything (for
  // the charts): exchanges ended, their duration percentiles, bytes from
  // and to visitors (HTTP bodies and stream bytes).
  static constexpr size_t kSeconds = 600;
  struct Second {
    int64_t second = 0;  // nowMicros() / 1'000'000
    uint64_t requests = 0;
    double p50 = 0, p90 = 0, p99 = 0;  // seconds
    uint64_t bytesIn = 0, bytesOut = 0;
    std::vector<double> durations;  // of this second's exchanges, for the percentiles
  };
  // (The open second's percentiles are made as it is read.)
  const std::deque<Second>& seconds();

 private:
  Exchange* find(uint64_t id);
  Stream* findStream(uint64_t id);
  void emit(const std::string& event);
  void channelEvent(std::string what, int code, std::string detail);
  Second& secondAt(int64_t micros);
  void countStreamBytes(uint64_t id, bool toLocal, uint64_t n);
  void streamUpdated(uint64_t id);  // a live-feed event, at most one per kStreamEventMicros

  Scope scope_;
  Listener listener_;
  std::function<void()> channelObserver_;
  std::vector<std::string> expectedRegistrations_;
  uint64_t nextExchange_ = 1, nextStream_ = 1;
  std::deque<Exchange> exchanges_;
  std::deque<Stream> streams_;
  ChannelState channel_;
  Counters counters_;
  std::deque<Second> seconds_;
  bool everUp_ = false;
  bool listening_ = false;
  // Exchanges pushed out of the ring before their end, without their
  // headers and bodies: their end still counts in the metrics.
  std::map<uint64_t, Exchange> running_;
  std::map<uint64_t, Stream::Kind> openStreams_;      // for the open gauges
  std::map<uint64_t, int64_t> lastStreamEvent_;       // open streams' last live-feed event
};

}  // namespace ferrowyn::inspect
