// Address discovery for direct access: the machine's LAN address, a public
// IPv6 address of its own, and whether IPv6 traffic really leaves the
// machine. Each failure becomes a fixed fallback result; nothing is printed.
// Cancelling the awaiting coroutine (terminal cancellation) is no failure: a
// call then ends at once by throwing operation_aborted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowyn {

namespace asio = boost::asio;

struct ProbeTarget {
  std::string address;  // an IPv6 address in text form
  uint16_t port = 0;
};

struct AddressDiscoverySettings {
  // Remote ends of the route queries: a datagram socket is connected to them
  // (which sends nothing) to learn the local address of the outgoing route.
  std::string ipv4RouteProbe = "8.8.8.8";
  std::string ipv6RouteProbe = "2001:4860:4860::8888";
  uint16_t routeProbePort = 80;
  std::chrono::milliseconds routeQueryTimeout{5'000};
  // Public resolvers that must accept a TCP connection over IPv6, tried in order.
  std::vector<ProbeTarget> ipv6ProbeTargets = {
      {"2001:4860:4860::8888", 80}, {"2400:3200::1", 80}, {"2402:4e00::", 80}};
  std::chrono::milliseconds probeTimeout{3'000};
};

// The IPv4 address of the interface that routes towards the internet, or
// "127.0.0.1" when there is none.
asio::awaitable<std::string> getLocalIP(asio::any_io_executor ex, const AddressDiscoverySettings& s = {});

// A global IPv6 address of the machine in its compressed text form, or ""
// when the outgoing IPv6 address fails publicIPv6Text.
asio::awaitable<std::string> getPublicIPv6(asio::any_io_executor ex, const AddressDiscoverySettings& s = {});

// True as soon as one probe target accepts a TCP connection over IPv6
// (closed at once, nothing sent); false when none does.
asio::awaitable<bool> testIPv6Connectivity(asio::any_io_executor ex, const AddressDiscoverySettings& s = {});

// The filter of getPublicIPv6 on the compressed lower-case text form: empty,
// link-local ("fe80"), loopback (prefix "::1"), unique local ("fc", "fd") and
// unspecified ("::") addresses are rejected.
bool isPublicIPv6Text(std::string_view text);

}  // namespace ferrowyn
