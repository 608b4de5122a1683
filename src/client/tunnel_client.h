// TunnelClient: the client's configuration and all live state of the tunnel.
//
// Everything here lives on one io_context run by one thread: that thread is
// the strand, so shared tables need no mutex. The one lock, wsMutex, is an
// awaitable lock because it is held across whole message writes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "client/backoff.h"
#include "base/cancel_context.h"
#include "direct/direct_access.h"
#include "base/error.h"
#include "protocol/json_message.h"
#include "http/local_http_client.h"
#include "base/one_shot.h"
#include "base/output.h"

namespace ferrowyn {

class ControlSocket;
struct TcpStream;
struct WsPassThrough;

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
 public:
  // Use NewTunnelClient.
  TunnelClient(asio::any_io_executor ex, std::string server, std::string key, int64_t localPort,
               std::string localHost, bool p2p, int64_t p2pPort, std::string tcpPorts, bool httpPortMode,
               std::string subdomain);

  // Configuration, set at construction (TCPDefault right after).
  const std::string Server;    // host:port, optionally preceded by http:// or https://
  const std::string Key;       // authentication token, white space trimmed
  const int64_t LocalPort;     // port of the local HTTP service
  const std::string LocalHost; // host of the local service
  const bool P2P;              // direct access wanted
  const int64_t P2PPort;       // port of the direct-access proxy
  const std::string TCPPorts;  // comma-separated TCP ports to expose, trimmed
  const bool HTTPPortMode;     // ask for a dedicated public HTTP port
  const std::string Subdomain; // wanted subdomain prefix, lower-cased and trimmed
  bool TCPDefault = false;     // offer this client as the default route of a shared port

  Timing timing;                  // time limits; tests shorten them
  LocalHttpSettings httpSettings;  // the local HTTP client's limits
  Printer print = stdoutPrinter();  // where status lines go
  DirectAccessSettings p2pSettings;  // address discovery, UPnP and proxy of direct access

  // Prints the banner, then connects, serves and reconnects until Close() or
  // the cancellation of `ctx`. Returns no error in every case. `ctx` is kept
  // by shared ownership.
  asio::awaitable<Error> Run(std::shared_ptr<CancelContext> ctx);

  // Stops the client: no more reconnections, direct access and streams torn
  // down, the control channel closed with code 1000. Call from any coroutine
  // while Run runs; it does not wait for Run.
  asio::awaitable<void> Close();

  // Write one whole message to the control channel under the write lock.
  // Fail with "WebSocket 未连接" between connections. The argument must stay
  // valid until the returned awaitable completes.
  asio::awaitable<Error> sendJSON(const Message& v);
  asio::awaitable<Error> sendBinary(std::string_view data);
  // A text message already encoded (encodeJSONWithBase64 for long payloads).
  asio::awaitable<Error> sendEncoded(std::string payload);

  // The service entries of "tcp_register" for TCPPorts: one per piece that
  // parses as a decimal integer, in order. Prints nothing.
  std::vector<Message> buildTCPServices() const;

  bool running() const { return running_; }
  // Live TCP streams (for tests and status).
  size_t liveTCPStreams() const { return tcpStreams.size(); }
  size_t livePassThroughs() const { return wsProxyChs.size(); }
  // The negotiated transport: "ipv6", "upnp", "dual" or "relay".
  const std::string& transportMode() const { return p2pMode; }

 private:
  void say(std::string_view line) { print(line); }
  void printBanner();

  // One connection of the control channel, from dialling to its end.
  asio::awaitable<Error> connect(std::shared_ptr<CancelContext> ctx);
  Error classifyClose(uint16_t code, const std::string& text);
  asio::awaitable<void> reconnect(std::shared_ptr<CancelContext> ctx);
  asio::awaitable<void> reconnectOccupied(std::shared_ptr<CancelContext> ctx);
  int64_t jitter(int64_t below);

  // Writes one message on `conn` only if it is still the current
  // connection; otherwise sends nothing and reports "WebSocket 未连接".
  asio::awaitable<Error> sendOn(std::shared_ptr<ControlSocket> conn, bool binary, std::string_view payload);

  // The dispatcher; runs on the read loop.
  asio::awaitable<void> handleMessage(std::shared_ptr<CancelContext> ctx, Message msg);
  // Runs `task` beside the read loop; an exception that escapes it is reported.
  void spawnTask(asio::awaitable<void> task);

  // Service registration.
  asio::awaitable<void> handleConnected(std::shared_ptr<CancelContext> ctx, const Message& msg);
  // Sends the registrations of one connection, in order; keeps `conn` only
  // to tell whether it is still the current connection.
  asio::awaitable<void> registrationTask(std::shared_ptr<ControlSocket> conn, std::shared_ptr<OneShot> ready);
  void handleSubdomainRegistered(const Message& msg);
  void handleHTTPPortRegistered(const Message& msg);
  // TCP services and streams.
  void handleTCPRegistered(const Message& msg);
  asio::awaitable<void> handleTCPOpen(const Message& msg);
  asio::awaitable<void> tcpLocalRelay(std::string streamID, std::shared_ptr<TcpStream> stream);
  asio::awaitable<void> closeTCPStream(std::string streamID);
  asio::awaitable<void> handleTCPBinary(std::string_view frame);
  asio::awaitable<void> cleanupAllTCP();
  // HTTP forwarding and WebSocket pass-through, each in a task of its own.
  asio::awaitable<void> proxyRequestSafe(Message msg);
  asio::awaitable<Error> proxyRequest(Message msg);
  asio::awaitable<void> handleWSUpgrade(Message msg);
  asio::awaitable<Error> openLocalWebSocket(std::shared_ptr<WsPassThrough> pt, std::string url, std::string host,
                                            const Message* headers);
  asio::awaitable<void> wsLocalReader(std::string streamID, std::shared_ptr<WsPassThrough> pt);
  void routeWSData(const Message& msg);
  void endWSPassThrough(const std::string& streamID);
  // Direct access.
  asio::awaitable<void> tryP2P(std::shared_ptr<CancelContext> ctx);
  asio::awaitable<void> stopP2P();

  asio::any_io_executor ex_;

  std::shared_ptr<ControlSocket> ws;  // the current connection; guarded by wsMutex
  AsyncMutex wsMutex;                 // the write lock

  std::shared_ptr<LocalHttpClient> httpClient;  // requests to the local service; built by Run
  int64_t reqCount = 0;  // forwarded requests answered completely
  const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  int64_t retryCount = 0;  // reconnection waits since the last successful handshake
  bool running_ = true;
  bool errOccupied = false;  // the connection that just ended was closed with 4010
  std::string publicIP;      // "client_ip" of the last welcome
  std::string tunnelCode;    // "tunnel_code" of the last welcome
  std::string p2pMode = "relay";
  std::shared_ptr<P2PProxy> p2pProxy;  // the running direct-access proxy
  bool p2pOK = false;                  // at least one direct address was reported
  bool upnpOpened = false;             // a UPnP mapping on P2PPort that stopP2P removes

  std::shared_ptr<OneShot> statusDone;      // ends the status task of the current connection
  std::shared_ptr<OneShot> subdomainReady;  // fires (once) when the subdomain is confirmed
  Message subdomainInfo;                    // the last "subdomain_registered", for status
  Message httpPortInfo;                     // the last successful "http_port_registered", for status

  std::vector<Message> tcpServices;  // services of the last "tcp_registered"
  const std::vector<Message> declaredServices_;  // buildTCPServices(), fixed with TCPPorts
  // Live relayed TCP streams by stream id. Touched only on the io thread, so
  // the table needs no lock; no entry is held across a wait.
  std::map<std::string, std::shared_ptr<TcpStream>> tcpStreams;
  // Live WebSocket pass-throughs by stream id, from the opening of the local
  // WebSocket to the clean-up.
  std::map<std::string, std::shared_ptr<WsPassThrough>> wsProxyChs;

  int64_t liveTasks_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

std::shared_ptr<TunnelClient> NewTunnelClient(asio::any_io_executor ex, std::string server, std::string key,
                                              int64_t localPort, std::string localHost, bool p2p, int64_t p2pPort,
                                              std::string tcpPorts, bool httpPortMode, std::string subdomain);

}  // namespace ferrowyn
