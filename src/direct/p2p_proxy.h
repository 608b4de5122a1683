// P2PProxy: the direct-access reverse proxy. Visitors who reach the machine
// directly (public IPv6, or a UPnP-mapped IPv4 port) talk plain HTTP/1.1 to
// it; each request goes to the local service unchanged apart from its
// hop-by-hop headers, and the answer streams back. Nothing is rewritten.
// Beast stays inside the .cc file.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrowyn {

namespace asio = boost::asio;

namespace inspect {
class Recorder;
}

// The proxy faces the internet: every wait on a visitor or on the local
// service has a limit, and so has the number of visitors served at once.
// An answer that keeps flowing has no limit on its total duration.
struct P2PProxySettings {
  std::chrono::milliseconds connectTimeout{30'000};  // dialling the local service
  std::chrono::milliseconds idleTimeout{90'000};     // an idle connection to the local service
  size_t maxIdle = 2;                                 // idle connections kept to the local service
  std::chrono::milliseconds shutdownGrace{5'000};    // how long Stop waits for requests in progress
  std::chrono::milliseconds headTimeout{30'000};     // a new visitor's whole first request head
  std::chrono::milliseconds keepAliveTimeout{60'000};  // waiting for, and reading, a later request head
  std::chrono::milliseconds visitorIdleTimeout{60'000};  // a visitor's body read, or a write to it, without progress
  std::chrono::milliseconds answerHeadTimeout{120'000};  // the local service's answer head once the request is sent
  std::chrono::milliseconds localIdleTimeout{120'000};   // a read of its body, or a write of the request body, without progress
  size_t maxVisitors = 512;  // connections served at once; more are answered 503 and closed at once
  std::shared_ptr<inspect::Recorder> recorder;  // the local inspector's record, when it is on
};

class P2PProxy {
 public:
  // Receives the text of an exception that escaped one of the proxy's tasks
  // (a fault of the proxy, not of a visitor or of the local service).
  using Reporter = std::function<void(std::string_view what)>;

  // Use NewP2PProxy.
  P2PProxy(asio::any_io_executor ex, std::string listenHost, int64_t listenPort, std::string targetHost,
           int64_t targetPort, std::string tunnelCode, P2PProxySettings settings = {});
  ~P2PProxy();
  P2PProxy(const P2PProxy&) = delete;
  P2PProxy& operator=(const P2PProxy&) = delete;

  // Opens the listening socket now (a busy port is reported here) and serves
  // on a task of its own. A socket on "::" also accepts IPv4 connections.
  Error Start();

  // Closes the listening socket and the idle visitor connections at once,
  // then waits until the requests in progress are done or the shutdown
  // grace has passed. Requests still running then go on to their end.
  // Safe after a failed Start and more than once.
  asio::awaitable<void> Stop();

  // The end of everything, for the end of the program: stops serving if
  // Stop has not, cancels the requests still running (their connections to
  // the visitor and to the local service close) and waits for their tasks to
  // end, at most `within`. Returns whether none is left; after that nothing
  // of the proxy runs. Safe before Start and more than once.
  asio::awaitable<bool> Shutdown(std::chrono::milliseconds within);

  // Sets the receiver of escaped exceptions, at any time; by default nothing
  // is reported. Not called once the proxy is destroyed.
  void setReporter(Reporter report);

  // Visitor connections whose task still runs (requests in progress after
  // Stop among them).
  size_t activeVisitors() const;

  // The port actually listened on (useful with a listen port of 0), or 0.
  uint16_t boundPort() const;

  const std::string listenHost;
  const int64_t listenPort;
  const std::string targetHost;
  const int64_t targetPort;
  const std::string tunnelCode;  // kept with the proxy; never applied to requests

 private:
  struct Server;
  asio::any_io_executor ex_;
  P2PProxySettings settings_;
  Reporter report_;
  // Absent before Start. Shared with the tasks, which may outlive the proxy
  // after Stop.
  std::shared_ptr<Server> server;
  bool stopped_ = false;
};

std::shared_ptr<P2PProxy> NewP2PProxy(asio::any_io_executor ex, std::string listenHost, int64_t listenPort,
                                      std::string targetHost, int64_t targetPort, std::string tunnelCode,
                                      P2PProxySettings settings = {});

// A request target whose path is not in clean form (doubled slashes, "." or
// ".." segments) is redirected to the cleaned path, query kept: returns that
// location, or nothing when the path is clean or not a path at all.
std::optional<std::string> cleanPathRedirect(std::string_view target);

}  // namespace ferrowyn
