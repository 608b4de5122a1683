// TunnelClient: the client's configuration, its connection lifecycle
// (connect, serve, reconnect, Close) and the dispatcher of received messages.
// What each feature keeps lives in that feature's own object, which writes
// only to the channel it is given:
//   TcpRelay          TCP streams of declared ports       (streams/)
//   WsPassThroughs    WebSocket pass-throughs             (streams/)
//   RequestForwarder  forwarded HTTP requests             (forwarding/)
//   DirectAccess      the direct-path negotiation         (direct/)
//   ServiceRegistration  subdomain, TCP and HTTP port registration
//
// Everything lives on one io_context run by one thread: that thread is the
// strand, so no table needs a mutex.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/cancel_context.h"
#include "base/error.h"
#include "base/output.h"
#include "channel/channel.h"
#include "client/backoff.h"
#include "direct/direct_access.h"
#include "http/local_http_client.h"
#include "protocol/messages.h"
#include "protocol/server_features.h"
#include "base/local_queue.h"

namespace ferrowyn {

class TcpRelay;
class WsPassThroughs;
class RequestForwarder;
class DirectAccess;
class ServiceRegistration;
namespace inspect {
class Recorder;
}

// Everything a client is built from.
struct TunnelClientOptions {
  std::string Server;               // host:port, optionally preceded by http:// or https://
  std::string Key;                  // authentication token (white space is trimmed)
  int64_t LocalPort = 8080;         // port of the local HTTP service
  std::string LocalHost = "localhost";  // host of the local service
  bool P2P = true;                  // direct access wanted
  int64_t P2PPort = 8080;           // port of the direct-access proxy
  std::string TCPPorts;             // comma-separated TCP ports to expose (trimmed)
  bool HTTPPortMode = false;        // ask for a dedicated public HTTP port
  std::string Subdomain;            // wanted subdomain prefix (lower-cased, trimmed)
  bool TCPDefault = false;          // offer this client as the default route of a shared port

  // Limits and outputs; the defaults are the product's, tests change them.
  Timing timing;
  LocalHttpSettings httpSettings;
  DirectAccessSettings p2pSettings;
  // Without budgets, the client makes them: kStreamBudgetBytes for the
  // queues, kWindowBudgetBytes for the windows.
  StreamLimits streamLimits;
  Printer print = stdoutPrinter();
  // The local inspector's record, when it is on: the client tells it what
  // passes; without one nothing is recorded.
  std::shared_ptr<inspect::Recorder> recorder;
};

// What the queues of all TCP streams and pass-throughs towards their local
// sides hold together at most.
constexpr uint64_t kStreamBudgetBytes = 256ull << 20;
// What the credit windows of all streams, answers and request bodies may
// grow by together (flow_control): each keeps its first window beside it.
constexpr uint64_t kWindowBudgetBytes = 64ull << 20;

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
 public:
  // Use NewTunnelClient.
  TunnelClient(asio::any_io_executor ex, TunnelClientOptions options);
  ~TunnelClient();

  // Configuration, fixed at construction.
  const std::string Server;
  const std::string Key;
  const int64_t LocalPort;
  const std::string LocalHost;
  const bool P2P;
  const int64_t P2PPort;
  const std::string TCPPorts;
  const bool HTTPPortMode;
  const std::string Subdomain;
  bool TCPDefault;

  // May be changed until Run or Close first runs.
  Timing timing;
  LocalHttpSettings httpSettings;
  DirectAccessSettings p2pSettings;
  StreamLimits streamLimits;
  Printer print;
  // A line printed right after the banner when not empty (the local
  // inspector's address).
  std::string bannerNote;

  // Prints the banner, then connects, serves and reconnects until Close() or
  // the cancellation of `ctx`. Returns no error in every case, and only once
  // nothing of the client runs any more (see finishAll). `ctx` is kept by
  // shared ownership.
  asio::awaitable<Error> Run(std::shared_ptr<CancelContext> ctx);

  // Stops the client: no more reconnections; direct access stopped, TCP
  // streams closed, the control channel closed with code 1000; then
  // pass-throughs and requests still in flight end without sending more.
  // Call from any coroutine while Run runs.
  asio::awaitable<void> Close();

  // One whole message on the channel that is up now; "WebSocket 未连接"
  // between connections.
  template <typename M>
  asio::awaitable<Error> sendJSON(const M& m) {
    return sendText(msg::encode(m));
  }
  asio::awaitable<Error> sendText(std::string payload);
  asio::awaitable<Error> sendBinary(std::string_view data);

  bool running() const { return running_; }
  // For tests and status.
  size_t liveTCPStreams() const;
  size_t livePassThroughs() const;
  // Bytes waiting in the streams' and pass-throughs' queues for their local
  // sides.
  uint64_t queuedStreamBytes() const;
  // All the memory budgets in use: the streams' queues and the answers held
  // whole.
  uint64_t bufferedBytes() const;
  // Tasks of the client still running (relays, pass-throughs, requests,
  // registrations); 0 once Run has returned.
  size_t runningTasks() const;
  // The negotiated transport: "ipv6", "upnp", "dual" or "relay".
  std::string transportMode() const;

 private:
  void say(std::string_view line) { print(line); }
  void printBanner();
  void buildFeatures();

  // One connection of the control channel, from dialling to its end.
  asio::awaitable<Error> connect(std::shared_ptr<CancelContext> ctx);
  Error classifyClose(uint16_t code, const std::string& text);
  asio::awaitable<void> reconnect(std::shared_ptr<CancelContext> ctx);
  asio::awaitable<void> reconnectOccupied(std::shared_ptr<CancelContext> ctx);
  int64_t jitter(int64_t below);
  // Ends what is still running when the client stops, within a few seconds.
  asio::awaitable<void> finishAll();

  // The dispatcher. Each message is handled on the read loop inside a
  // boundary: an exception is reported once as a status line and the
  // connection goes on; the end of the channel cancels whatever the handler
  // waits for.
  asio::awaitable<void> dispatch(std::shared_ptr<Channel> channel, msg::ServerMessage m);
  asio::awaitable<void> handleMessage(std::shared_ptr<Channel> channel, msg::ServerMessage m);
  void handleBinary(std::string_view frame);
  // Messages handed to a task or a queue without waiting; false for the rest.
  bool handOver(const std::shared_ptr<Channel>& channel, msg::ServerMessage& m);
  asio::awaitable<void> handleConnected(std::shared_ptr<Channel> channel, const msg::Welcome& welcome);

  asio::any_io_executor ex_;
  std::shared_ptr<Channel> ws;  // the channel that is up now, if any
  const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  int64_t retryCount = 0;  // reconnection waits since the last successful handshake
  bool running_ = true;
  bool errOccupied = false;  // the connection that just ended was closed with 4010

  std::shared_ptr<TcpRelay> tcp_;
  std::shared_ptr<WsPassThroughs> passThroughs_;
  std::shared_ptr<RequestForwarder> forwarder_;
  std::unique_ptr<DirectAccess> direct_;
  std::shared_ptr<ServiceRegistration> registration_;

  std::shared_ptr<inspect::Recorder> recorder_;

  std::mt19937_64 rng_{std::random_device{}()};
};

std::shared_ptr<TunnelClient> NewTunnelClient(asio::any_io_executor ex, TunnelClientOptions options);

}  // namespace ferrowyn
