/*
 * Learns the machine's own addresses by connecting a datagram socket and reading back the local
 * endpoint the system chose, and tests IPv6 reach with real TCP connects. Both go through
 * connectWithin, which bounds the wait with a deadline. Parse, open and connect errors end as an
 * empty string or false, which the public calls turn into their fallback results.
 */
#include "direct/address_discovery.h"
#include "base/throw_if_cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

#include "base/deadline.h"

namespace ferrowyn {

using asio::as_tuple;
using asio::use_awaitable;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {


// Connects `socket` to `ep`, giving up after `limit`. The socket is shared
// with the deadline, whose handler may run after this coroutine has moved on.
template <class Socket, class Endpoint>
asio::awaitable<bool> connectWithin(std::shared_ptr<Socket> socket, Endpoint ep, std::chrono::milliseconds limit) {
  // Closing the socket makes the pending connect complete with an error, which is how the limit
  // ends the wait. The captured shared_ptr keeps the socket alive for a late handler.
  Deadline deadline(socket->get_executor(), limit, [socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto [ec] = co_await socket->async_connect(ep, as_tuple(use_awaitable));
  // Checked before `ec` is used, since a cancelled connect would otherwise look like an
  // unreachable host.
  throwIfCancelled(co_await asio::this_coro::cancellation_state);
  // The connect may succeed just as the deadline fires; a true result here then turns that success
  // into false, because the handler closes the socket.
  const bool late = deadline.cancel();
  co_return !ec && !late;
}

// The local address that the system picks for a datagram socket connected
// to `remote`, or "" when there is no route.
asio::awaitable<std::string> routeQuery(asio::any_io_executor ex, const std::string& remote, uint16_t port,
                                        std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(remote, ec);
  if (ec) co_return "";
  auto socket = std::make_shared<udp::socket>(ex);
  // The socket's family must match the remote address, or the connect fails.
  socket->open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
  if (ec) co_return "";
  std::string text;
  if (co_await connectWithin(socket, udp::endpoint(addr, port), limit)) {
    const auto local = socket->local_endpoint(ec);
    if (!ec) text = local.address().to_string();
  }
  socket->close(ec);
  co_return text;
}

}  // namespace

bool isPublicIPv6Text(std::string_view text) {
  if (text.empty()) return false;
  // The prefix tests are case-sensitive: "fe80::1" is rejected, "FE80::1" would pass.
  if (text.starts_with("fe80")) return false;
  if (text.starts_with("::1")) return false;
  if (text.starts_with("fc") || text.starts_with("fd")) return false;
  if (text == "::") return false;
  return true;
}

asio::awaitable<std::string> getLocalIP(asio::any_io_executor ex, const AddressDiscoverySettings& s) {
  std::string ip = co_await routeQuery(ex, s.ipv4RouteProbe, s.routeProbePort, s.routeQueryTimeout);
  co_return ip.empty() ? "127.0.0.1" : ip;
}

asio::awaitable<std::string> getPublicIPv6(asio::any_io_executor ex, const AddressDiscoverySettings& s) {
  std::string ip = co_await routeQuery(ex, s.ipv6RouteProbe, s.routeProbePort, s.routeQueryTimeout);
  co_return isPublicIPv6Text(ip) ? ip : "";
}

asio::awaitable<bool> testIPv6Connectivity(asio::any_io_executor ex, const AddressDiscoverySettings& s) {
  // Targets are tried one after another, so three silent ones at the default 3 s limit take about
  // 9 s.
  for (const auto& target : s.ipv6ProbeTargets) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v6(target.address, ec);
    if (ec) continue;
    auto socket = std::make_shared<tcp::socket>(ex);
    const bool ok = co_await connectWithin(socket, tcp::endpoint(addr, target.port), s.probeTimeout);
    socket->close(ec);
    if (ok) co_return true;
  }
  co_return false;
}

}  // namespace ferrowyn
