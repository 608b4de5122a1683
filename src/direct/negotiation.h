// Direct-path negotiation: after each welcome, offer the local service without
// the tunnel server, over a public IPv6 address of the machine or a
// UPnP-mapped IPv4 port of the router, through the direct-access proxy, and
// report the outcome in "p2p_info". stopP2P undoes it when the channel ends.
//
// tryP2P runs on the read loop; when its channel ends, the read loop cancels
// it and every probe, SSDP search and SOAP call in progress ends at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/output.h"
#include "channel/channel.h"
#include "direct/direct_access.h"

namespace ferrowyn {

struct DirectAccessConfig {
  std::string localHost;  // the local service, where the proxy forwards to
  int64_t localPort = 0;
  int64_t p2pPort = 0;  // the direct-access port (proxy and mapping)
};

class DirectAccess {
 public:
  DirectAccess(asio::any_io_executor ex, DirectAccessConfig config, DirectAccessSettings settings, Printer print);
  DirectAccess(const DirectAccess&) = delete;
  DirectAccess& operator=(const DirectAccess&) = delete;

  // Negotiates the direct path for the tunnel that `channel` just welcomed
  // (`publicIP` is the client's address as the server saw it) and sends
  // "p2p_info" on it.
  asio::awaitable<void> tryP2P(std::shared_ptr<Channel> channel, std::string publicIP, std::string tunnelCode);
  // Stops the proxy (a download in progress may finish) and removes the UPnP
  // mapping. Safe when nothing runs.
  asio::awaitable<void> stopP2P();
  // The end of the client: nothing of direct access is left running after
  // it (downloads still in progress on stopped proxies are cut off).
  asio::awaitable<void> finish(std::chrono::milliseconds within);

  // The negotiated transport: "ipv6", "upnp", "dual" or "relay".
  const std::string& mode() const { return p2pMode; }

 private:
  struct Outcome {
    std::string ipv6URL, ipv4URL;
  };
  asio::awaitable<std::string> tryIPv6();
  asio::awaitable<std::string> tryUPnP(const std::string& publicIP, const std::string& localIP,
                                       const std::string& desc);
  asio::awaitable<std::string> tryExtraUPnP(const std::string& publicIP, const std::string& localIP,
                                            const std::string& desc);
  asio::awaitable<void> report(Channel& channel, const Outcome& outcome);
  std::shared_ptr<P2PProxy> newProxy(const char* listenHost);

  asio::any_io_executor ex_;
  const DirectAccessConfig config_;
  const DirectAccessSettings settings_;
  Printer print_;
  std::string tunnelCode_;
  std::shared_ptr<P2PProxy> p2pProxy;  // the running direct-access proxy
  bool p2pOK = false;                  // at least one direct address was reported
  bool upnpOpened = false;             // a UPnP mapping on the port that stopP2P removes
  std::string p2pMode = "relay";
  // Stopped proxies whose visitors may still be downloading; finish ends them.
  std::vector<std::shared_ptr<P2PProxy>> stopped_;
};

}  // namespace ferrowyn
