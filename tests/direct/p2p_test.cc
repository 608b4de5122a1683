// Direct-path negotiation end to end: a TunnelClient with direct access on,
// welcomed by the test tunnel server. In the default namespace only the
// relay outcome (no public IPv6, no "client_ip"); the IPv6 and UPnP paths
// inside network namespaces of the test's own, with a test gateway in the
// "router" namespace.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "direct/address_discovery.h"
#include "direct/upnp.h"
#include "support/local_http_service.h"
#include "support/p2p_lab.h"
#include "support/test_gateway.h"

namespace ferrowyn::testing {
namespace {

using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

// Drives one negotiation to its relay end. The welcome carries no client IP and the route probes
// stay on loopback, so both direct paths drop out before a proxy or a mapping comes into play. The
// p2p_info message, the printed lines and transportMode() must all tell the same outcome.
TEST(DirectPath, RelayWithoutPublicIPv6OrClientIP) {
  Harness h;
  h.client = directClient(h, 8080, 8080);
  // Loopback route queries: no public IPv6 address, and nothing leaves the machine.
  h.client->p2pSettings.discovery.ipv4RouteProbe = "127.0.0.1";
  h.client->p2pSettings.discovery.ipv6RouteProbe = "::1";
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    // The client negotiates only once it is welcomed: the test sends the welcome, takes
    // client_info, and then expects p2p_info as the very next message. nextMessage() is used for
    // that one because it would also show a message that slipped in between.
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(kWelcomeNoIP);
    co_await conn->nextOfType("client_info");
    // Compared byte for byte: without a direct address "urls" is null rather than an empty array,
    // and the closing newline belongs to the message.
    EXPECT_EQ((co_await conn->nextMessage()).data, "{\"mode\":\"relay\",\"type\":\"p2p_info\",\"urls\":null}\n");
    // Printed lines and the message reach the test by different ways, so either may come first.
    // Waiting for the last line of the block ensures that the whole block is there before text()
    // is searched.
    co_await h.out.waitFor("  [OK] 代理网址: http://t.example/abc\n");
    co_await h.out.waitFor("(所有流量经服务器转发)\n");
    // One search over the joined lines checks their wording and their order, and that nothing is
    // printed between them.
    EXPECT_NE(h.out.text().find("  [P2P] 未检测到公网 IPv6 地址\n"
                                "  [P2P] 无法获取公网 IPv4 地址，跳过 UPnP\n"
                                "  [传输] P2P 直连均失败，回退为服务器中转 (所有流量经服务器转发)\n"),
              std::string::npos)
        << h.out.text();
    EXPECT_EQ(h.client->transportMode(), "relay");
    co_await h.stop();
    // Looked for after stop(), so that the shutdown has had its chance to print the line. No
    // mapping was made, so none may be reported as removed.
    EXPECT_EQ(h.out.text().find("已清理 UPnP"), std::string::npos);
  });
}

// The lab, entered on the client side, with a gateway and an IPv6 "internet
// host" on the router side.

// Opens a socket in the router namespace (a visitor from outside) and
// fetches "/" through the direct-access address.
asio::awaitable<std::string> visitFromRouter(NetLab& net, asio::io_context& io, const std::string& addr,
                                             uint16_t port) {
  // A socket belongs to the network namespace its thread is in when the socket is created, and
  // stays there. The switch therefore covers just the opening. There must be no co_await between
  // the two enter calls: other coroutines on this io_context could run in between and create their
  // sockets on the wrong side.
  net.enterRouter();
  tcp::socket s(io);
  const auto ep = tcp::endpoint(asio::ip::make_address(addr), port);
  // async_connect() would open a closed socket by itself, but by then the thread is back in the
  // client namespace and the visit would no longer come from outside.
  s.open(ep.protocol());
  net.enterClient();
  auto [ec] = co_await s.async_connect(ep, as_tuple(use_awaitable));
  // A failed connect is returned as text, not thrown. Callers that expect the proxy to be gone
  // test for the prefix "connect: " at position 0.
  if (ec) co_return "connect: " + ec.message();
  // The result of the write is dropped on purpose: if the connection has died, the read loop ends
  // with little or nothing, and the caller's search for the body fails.
  co_await asio::async_write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
                             as_tuple(use_awaitable));
  std::string got;
  char buf[4096];
  for (;;) {
    // The request asks for "Connection: close", so the end of the stream marks the end of the
    // answer. It arrives as an error code like any other failure, hence the loop ends on any error
    // and returns what it has.
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (rec) break;
    got.append(buf, n);
  }
  co_return got;
}

TEST(DirectPathNetns, DualPathOneProxyAndTheV4Mapping) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab net;
  ASSERT_TRUE(net.ok());
  // The first probe target of the connectivity test lives on the router.
  ASSERT_TRUE(net.addRouterAddress("2001:4860:4860::8888/128"));
  net.enterClient();
  {
    Harness h;
    // The side is switched around the constructors, because that is where sockets get their
    // namespace: the gateway and the probe target belong to the router, the local service to the
    // client. Afterwards all of them run on the one io_context of the harness.
    net.enterRouter();
    TestGateway gateway(h.io, NetLab::routerV4);
    // Nothing ever accepts here. The kernel completes handshakes for a listening socket by itself,
    // and a completed connect is enough for the connectivity test to pass.
    tcp::acceptor probe(h.io, tcp::endpoint(asio::ip::make_address("2001:4860:4860::8888"), 80));
    net.enterClient();
    LocalHttpService local(h.io, [](const SeenRequest&) { return CannedResponse{200, {}, "local answer"}; });
    h.client = directClient(h, local.port(), 8080);
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto conn = co_await h.server.nextConnection();
      co_await conn->sendText(kWelcome);
      co_await conn->nextOfType("client_info");
      // The wait is longer than the default because the IPv6 probe and the exchange with the
      // gateway both come before this message. The IPv6 address stands in brackets, without which
      // its colons would run into the port.
      EXPECT_EQ((co_await conn->nextMessage(10s)).data,
                "{\"mode\":\"dual\",\"type\":\"p2p_info\",\"urls\":[{\"url\":\"http://[2001:db8:77::2]:8080\",\"type\":\"ipv6\"},"
                "{\"url\":\"http://203.0.113.7:8080\",\"type\":\"upnp\"}]}\n");
      co_await h.out.waitFor("  [传输] 通道: P2P直连 (IPv6 + UPnP 双栈)\n");
      EXPECT_NE(h.out.text().find("  [P2P] 检测到公网 IPv6: 2001:db8:77::2\n"
                                  "  [P2P] IPv6 连通性测试: 通过\n"
                                  "  [P2P] IPv6 直连就绪: http://[2001:db8:77::2]:8080\n"
                                  "  [P2P] IPv6 已成功，尝试额外开启 UPnP IPv4 (给纯 IPv4 访问者)...\n"
                                  "  [P2P] UPnP IPv4 额外映射成功: http://203.0.113.7:8080\n"),
                std::string::npos)
          << h.out.text();
      EXPECT_EQ(h.client->transportMode(), "dual");

      // Sizes are checked with EXPECT and then a plain if with co_return, since the ASSERT macros
      // contain a bare return, which a coroutine may not have. Without the guard, a missing call
      // would make the index below read past the end.
      EXPECT_EQ(gateway.searches().size(), 1u);
      if (gateway.searches().size() < 1u) co_return;
      EXPECT_EQ(gateway.searches()[0], ssdpSearchRequest());
      EXPECT_EQ(gateway.calls().size(), 1u);
      if (gateway.calls().size() < 1u) co_return;
      const SoapCall& add = gateway.calls()[0];
      EXPECT_EQ(add.target, "/ctl/IPConn");
      EXPECT_EQ(add.soapAction, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
      EXPECT_EQ(add.contentType, "text/xml; charset=\"utf-8\"");
      // The suffix "-v4" marks a mapping made in addition to a working IPv6 path; where UPnP is
      // the main path the description is plain "Tunnel-abc". A lease of 0 asks for a mapping that
      // does not expire, which is why its removal is checked further down.
      const std::pair<const char*, const char*> args[] = {
          {"NewRemoteHost", ""},        {"NewExternalPort", "8080"},           {"NewProtocol", "TCP"},
          {"NewInternalPort", "8080"},  {"NewInternalClient", NetLab::clientV4}, {"NewEnabled", "1"},
          {"NewPortMappingDescription", "Tunnel-abc-v4"}, {"NewLeaseDuration", "0"}};
      for (const auto& [name, value] : args) EXPECT_EQ(add.argument(name), value) << name;

      // One proxy on "::" serves both families.
      for (const char* addr : {NetLab::clientV6, NetLab::clientV4}) {
        // The IPv4 visit goes to the client's own lab address, not to 203.0.113.7. It shows that
        // the proxy listens on IPv4 and says nothing about forwarding by a router.
        const std::string got = co_await visitFromRouter(net, h.io, addr, 8080);
        EXPECT_NE(got.find("local answer"), std::string::npos) << addr << ": " << got;
      }

      // The client is closed, the context cancelled and the end of the run awaited before anything
      // is checked, because the checks below are about the finished state.
      co_await h.client->Close();
      h.ctx->cancel();
      co_await h.waitRunEnded(15s);
      co_await h.out.waitFor("  [P2P] 已清理 UPnP 端口映射\n");
      // Exactly two: the AddPortMapping from the negotiation and one removal. A second removal
      // would fail here as well.
      EXPECT_EQ(gateway.calls().size(), 2u);
      if (gateway.calls().size() < 2u) co_return;
      EXPECT_EQ(gateway.calls()[1].action(), "DeletePortMapping");
      EXPECT_EQ(gateway.calls()[1].argument("NewExternalPort"), "8080");
      EXPECT_EQ(gateway.calls()[1].argument("NewProtocol"), "TCP");
      EXPECT_EQ(h.client->transportMode(), "relay");
      const std::string after = co_await visitFromRouter(net, h.io, NetLab::clientV4, 8080);
      EXPECT_EQ(after.rfind("connect: ", 0), 0u) << after;  // the proxy is gone
    }, 40s);
  }
}

TEST(DirectPathNetns, UpnpRefusedThenAccepted) {
  SKIP_WITHOUT_NAMESPACES();
  // With no IPv6 on the client, UPnP alone decides between a direct path and the relay.
  NetLab net({.clientIPv4Route = true, .clientIPv6 = false});
  ASSERT_TRUE(net.ok());
  net.enterClient();
  {
    Harness h;
    net.enterRouter();
    TestGateway gateway(h.io, NetLab::routerV4);
    net.enterClient();
    LocalHttpService local(h.io, [](const SeenRequest&) { return CannedResponse{200, {}, "local answer"}; });
    h.client = directClient(h, local.port(), 8080);
    gateway.setStatus("AddPortMapping", 500);  // a SOAP fault
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto conn = co_await h.server.nextConnection();
      co_await conn->sendText(kWelcome);
      co_await conn->nextOfType("client_info");
      EXPECT_EQ((co_await conn->nextMessage(10s)).data, "{\"mode\":\"relay\",\"type\":\"p2p_info\",\"urls\":null}\n");
      co_await h.out.waitFor("(所有流量经服务器转发)\n");
      EXPECT_NE(h.out.text().find("  [P2P] 未检测到公网 IPv6 地址\n"
                                  "  [P2P] 尝试 UPnP IPv4 端口映射...\n"
                                  "  [P2P] 公网 IPv4: 203.0.113.7\n"
                                  "  [P2P] 局域网 IP:  10.77.0.2\n"
                                  "  [P2P] 映射: 203.0.113.7:8080 -> 10.77.0.2:8080\n"
                                  "  [P2P] UPnP 失败 (路由器未开启 UPnP 或处于 CGNAT)\n"
                                  "  [传输] P2P 直连均失败，回退为服务器中转 (所有流量经服务器转发)\n"),
                std::string::npos)
          << h.out.text();

      // The next connection negotiates again, and now the gateway agrees.
      gateway.setStatus("AddPortMapping", 200);
      // The gateway's new status has to be in place before the next welcome, which is what starts
      // the second negotiation.
      conn->drop();
      conn = co_await h.server.nextConnection();
      co_await conn->sendText(kWelcome);
      co_await conn->nextOfType("client_info");
      EXPECT_EQ((co_await conn->nextMessage(10s)).data,
                "{\"mode\":\"upnp\",\"type\":\"p2p_info\",\"urls\":[{\"url\":\"http://203.0.113.7:8080\",\"type\":\"upnp\"}]}\n");
      co_await h.out.waitFor("  [P2P] UPnP 端口映射成功!\n  [P2P] 直连地址: http://203.0.113.7:8080\n"
                             "  [传输] 通道: P2P直连 (UPnP IPv4)\n");
      // The refused request and the accepted one. A refused mapping was never recorded, so no
      // DeletePortMapping may stand between them.
      EXPECT_EQ(gateway.calls().size(), 2u);
      if (gateway.calls().size() < 2u) co_return;
      EXPECT_EQ(gateway.calls()[1].argument("NewPortMappingDescription"), "Tunnel-abc");
      const std::string got = co_await visitFromRouter(net, h.io, NetLab::clientV4, 8080);
      EXPECT_NE(got.find("local answer"), std::string::npos) << got;

      // A lost channel undoes it before reconnecting.
      conn->drop();
      // The removal runs in the client after the channel is gone, at a moment the test does not
      // control, so its line is awaited before the gateway's calls are counted.
      co_await h.out.waitFor("  [P2P] 已清理 UPnP 端口映射\n", 10s);
      EXPECT_EQ(gateway.calls().size(), 3u);
      if (gateway.calls().size() < 3u) co_return;
      EXPECT_EQ(gateway.calls()[2].action(), "DeletePortMapping");
      // The client is let back in but gets no welcome, so no third negotiation is under way when
      // stop() is called.
      co_await h.server.nextConnection();
      co_await h.stop();
    }, 40s);
  }
}

TEST(DirectPathNetns, BusyPortFailsBothProxiesAndTheMappingIsRemoved) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.addRouterAddress("2001:4860:4860::8888/128"));
  net.enterClient();
  {
    Harness h;
    net.enterRouter();
    TestGateway gateway(h.io, NetLab::routerV4);
    // Keeps the IPv6 connectivity test passing, so that starting the proxy is the step that fails.
    tcp::acceptor probe(h.io, tcp::endpoint(asio::ip::make_address("2001:4860:4860::8888"), 80));
    net.enterClient();
    // Something else holds the direct-access port on both families.
    tcp::acceptor squatter(h.io);
    squatter.open(tcp::v6());
    // With v6_only off, a single socket on "::" takes port 8080 for IPv4 too, which makes the
    // binds of both proxies fail. The option has to be set between open() and bind(), since Linux
    // refuses to change it on a bound socket.
    squatter.set_option(asio::ip::v6_only(false));
    squatter.bind(tcp::endpoint(asio::ip::address_v6::any(), 8080));
    // Listening matters too: on Linux, sockets that set SO_REUSEADDR can share a port as long as
    // none of them listens.
    squatter.listen();
    // No request goes through the proxy in this test, so nothing needs to listen on the local port
    // 9.
    h.client = directClient(h, 9, 8080);
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto conn = co_await h.server.nextConnection();
      co_await conn->sendText(kWelcome);
      co_await conn->nextOfType("client_info");
      EXPECT_EQ((co_await conn->nextMessage(10s)).data, "{\"mode\":\"relay\",\"type\":\"p2p_info\",\"urls\":null}\n");
      co_await h.out.waitFor("(所有流量经服务器转发)\n");
      const std::string& out = h.out.text();
      EXPECT_NE(out.find("  [P2P] IPv6 代理启动失败: listen tcp [::]:8080: bind: "), std::string::npos) << out;
      EXPECT_NE(out.find("  [P2P] UPnP 代理启动失败: listen tcp 0.0.0.0:8080: bind: "), std::string::npos) << out;
      // The mapping is made before its proxy starts, so a proxy that cannot listen leaves a
      // mapping to take back. The description has no "-v4" because the IPv6 path had already
      // failed and UPnP ran as the main path.
      EXPECT_EQ(gateway.calls().size(), 2u);
      if (gateway.calls().size() < 2u) co_return;  // mapped, then removed at once
      EXPECT_EQ(gateway.calls()[0].action(), "AddPortMapping");
      EXPECT_EQ(gateway.calls()[0].argument("NewPortMappingDescription"), "Tunnel-abc");
      EXPECT_EQ(gateway.calls()[1].action(), "DeletePortMapping");
      co_await h.stop();
      EXPECT_EQ(h.out.text().find("已清理 UPnP"), std::string::npos);  // nothing left to remove
      // Still two after the shutdown: the early removal also cleared the client's record, so
      // stop() does not remove the mapping a second time.
      EXPECT_EQ(gateway.calls().size(), 2u);
    }, 40s);
  }
}

TEST(DirectPathNetns, NoRoutesAndNoGateway) {
  SKIP_WITHOUT_NAMESPACES();
  // With neither route, each of the three discovery functions has to return its fallback value
  // instead of throwing: the loopback address for the local IP, and an empty string for the other
  // two.
  NetLab net({.clientIPv4Route = false, .clientIPv6 = false});
  ASSERT_TRUE(net.ok());
  net.enterClient();
  asio::io_context io;
  runCo(io, [&]() -> asio::awaitable<void> {
    const AddressDiscoverySettings discovery;
    const UpnpSettings upnp;
    const std::string localIP = co_await getLocalIP(io.get_executor(), discovery);
    const std::string ipv6 = co_await getPublicIPv6(io.get_executor(), discovery);
    const std::string location = co_await ssdpDiscover(io.get_executor(), upnp);  // no route for the search
    EXPECT_EQ(localIP, "127.0.0.1");
    EXPECT_EQ(ipv6, "");
    EXPECT_EQ(location, "");
  });
}

TEST(DirectPathNetns, SilentNetworkEndsTheSearchAtItsDeadline) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab net({.clientIPv4Route = true, .clientIPv6 = false});
  ASSERT_TRUE(net.ok());
  net.enterClient();
  asio::io_context io;
  runCo(io, [&]() -> asio::awaitable<void> {
    UpnpSettings s;
    // upnpOpen() takes its search time from the settings; 300 ms keeps a search that nobody
    // answers short.
    s.ssdpDeadline = 300ms;
    const AddressDiscoverySettings discovery;
    const std::string localIP = co_await getLocalIP(io.get_executor(), discovery);
    // Getting the lab address proves that the IPv4 route is there. The failure below then comes
    // from the silence, not from a missing route as in the previous test.
    EXPECT_EQ(localIP, NetLab::clientV4);
    const bool mapped = co_await upnpOpen(io.get_executor(), 8080, 8080, NetLab::clientV4, "Tunnel-x", s);
    EXPECT_FALSE(mapped);
  });
}

// The connectivity test with its own fixed targets, each put on the router
// side of the lab (nothing leaves the machine).
TEST(AddressDiscoveryNetns, ConnectivityWithTheFixedProbeTargets) {
  SKIP_WITHOUT_NAMESPACES();
  const char* first = "2001:4860:4860::8888";
  const char* second = "2400:3200::1";
  const char* third = "2402:4e00::";
  struct Case {
    const char* what;
    bool firstSilent;  // dropped without an answer, so only the time-out ends its probe
    bool listening;    // the second and third targets accept on port 80
    bool connected;
  };
  const Case cases[] = {
      {"first refuses, second accepts", false, true, true},
      {"first never answers, second accepts", true, true, true},
      {"none accepts", false, false, false},
  };
  for (const auto& c : cases) {
    // A new lab for each case, because the first target is set up differently each time: as an
    // address or as a blackhole.
    NetLab net({.clientIPv4Route = false, .clientIPv6 = true});
    ASSERT_TRUE(net.ok());
    // An address without a listener answers a connect with a reset, so that probe fails at once.
    // The blackhole drops the packets, and the probe can end only by its time-out.
    ASSERT_TRUE(c.firstSilent ? net.addRouterBlackhole(std::string(first) + "/128")
                              : net.addRouterAddress(std::string(first) + "/128"));
    ASSERT_TRUE(net.addRouterAddress(std::string(second) + "/128"));
    ASSERT_TRUE(net.addRouterAddress(std::string(third) + "/128"));
    asio::io_context io;
    // Index 0 counts connections to the second target, index 1 those to the third.
    int accepted[2] = {0, 0};
    std::vector<std::unique_ptr<tcp::acceptor>> listeners;
    net.enterRouter();
    if (c.listening)
      for (const char* addr : {second, third})
        listeners.push_back(std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address(addr), 80)));
    net.enterClient();
    // The connections are accepted, not left in the backlog, so that the test can count which
    // target was tried. When nothing listens the vector is empty and no loop is started.
    for (size_t i = 0; i < listeners.size(); ++i)
      asio::co_spawn(io, [&a = *listeners[i], &n = accepted[i]]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await a.async_accept(as_tuple(use_awaitable));
          if (ec) co_return;
          ++n;
        }
      }, asio::detached);
    runCo(io, [&]() -> asio::awaitable<void> {
      AddressDiscoverySettings s;  // the fixed targets
      s.probeTimeout = 500ms;
      const auto start = Clock::now();
      const bool connected = co_await testIPv6Connectivity(io.get_executor(), s);
      // Taken before the pause, so that it covers the probes alone.
      const auto took = Clock::now() - start;
      // A connect can complete in the kernel before the accept loop has run. The pause lets the
      // counts catch up, and gives an unwanted connection to the third target time to show.
      co_await pause(50ms);
      EXPECT_EQ(connected, c.connected) << c.what;
      // In the second case the first probe uses up its whole 500 ms before the second target is
      // tried, so the total cannot be shorter.
      if (c.firstSilent) {
        EXPECT_GE(took, s.probeTimeout) << c.what;  // the silent first target was waited for
      }
      if (c.connected) {
        EXPECT_EQ(accepted[0], 1) << c.what;
        EXPECT_EQ(accepted[1], 0) << c.what << ": the third target is never tried";
      }
    });
  }
}

// Public IPv6 with connectivity and no usable UPnP: the "ipv6" outcome,
// whether the extra mapping is refused or there is no IPv4 address to try
// it with; stopP2P then only stops the proxy. Last, the IPv6 test fails.
TEST(DirectPathNetns, IPv6OnlyOutcomesAndTheirStop) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.addRouterAddress("2001:4860:4860::8888/128"));
  net.enterClient();
  {
    Harness h;
    net.enterRouter();
    TestGateway gateway(h.io, NetLab::routerV4);
    // Held by pointer so that the listener can be closed halfway through the test. Its address
    // stays on the router and then refuses connections.
    auto probe = std::make_unique<tcp::acceptor>(h.io, tcp::endpoint(asio::ip::make_address("2001:4860:4860::8888"), 80));
    net.enterClient();
    LocalHttpService local(h.io, [](const SeenRequest&) { return CannedResponse{200, {}, "local answer"}; });
    h.client = directClient(h, local.port(), 8080);
    // The other probe targets are not on this router, so trying them once the first one refuses
    // may last until the time-out.
    h.client->p2pSettings.discovery.probeTimeout = 300ms;
    gateway.setStatus("AddPortMapping", 500);
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      const std::string ipv6Info =
          "{\"mode\":\"ipv6\",\"type\":\"p2p_info\",\"urls\":[{\"url\":\"http://[2001:db8:77::2]:8080\",\"type\":\"ipv6\"}]}\n";
      const std::string ready = "  [P2P] 检测到公网 IPv6: 2001:db8:77::2\n"
                                "  [P2P] IPv6 连通性测试: 通过\n"
                                "  [P2P] IPv6 直连就绪: http://[2001:db8:77::2]:8080\n";
      const std::string label = "  [传输] 通道: P2P直连 (IPv6 直连)\n";

      // The extra IPv4 mapping is refused.
      auto conn = co_await h.server.nextConnection();
      co_await conn->sendText(kWelcome);
      co_await conn->nextOfType("client_info");
      EXPECT_EQ((co_await conn->nextMessage(10s)).data, ipv6Info);
      // The text returned ends with the label just waited for, so ends_with() pins the final lines
      // of this negotiation, whatever was printed earlier.
      std::string seen = co_await h.out.waitFor(label);
      EXPECT_TRUE(seen.ends_with(ready +
                                 "  [P2P] IPv6 已成功，尝试额外开启 UPnP IPv4 (给纯 IPv4 访问者)...\n"
                                 "  [P2P] UPnP IPv4 额外映射失败 (纯 IPv4 访问者将通过服务器中转)\n" +
                                 label))
          << seen;
      EXPECT_EQ(h.client->transportMode(), "ipv6");
      EXPECT_EQ(gateway.calls().size(), 1u);
      if (gateway.calls().size() != 1u) co_return;
      EXPECT_EQ(gateway.calls()[0].argument("NewPortMappingDescription"), "Tunnel-abc-v4");
      std::string got = co_await visitFromRouter(net, h.io, NetLab::clientV6, 8080);
      EXPECT_NE(got.find("local answer"), std::string::npos) << got;

      // The channel drops: the proxy stops, no mapping to remove, nothing printed.
      conn->drop();
      conn = co_await h.server.nextConnection(5s);
      // rest() and not text(), because the lines of the first negotiation are still in text() and
      // would match.
      EXPECT_EQ(h.out.rest().find("[P2P]"), std::string::npos) << h.out.rest();
      EXPECT_EQ(gateway.searches().size(), 1u);
      EXPECT_EQ(gateway.calls().size(), 1u);
      // Between two connections the mode is back at "relay"; the next successful negotiation sets
      // it again.
      EXPECT_EQ(h.client->transportMode(), "relay");
      got = co_await visitFromRouter(net, h.io, NetLab::clientV6, 8080);
      EXPECT_EQ(got.rfind("connect: ", 0), 0u) << got;

      // No public IPv4 address: no UPnP traffic at all.
      co_await conn->sendText(kWelcomeNoIP);
      co_await conn->nextOfType("client_info");
      EXPECT_EQ((co_await conn->nextMessage(10s)).data, ipv6Info);
      seen = co_await h.out.waitFor(label);
      EXPECT_TRUE(seen.ends_with(ready + label)) << seen;
      // Still the one search from the first negotiation: without a client IP the gateway is not
      // even looked for.
      EXPECT_EQ(gateway.searches().size(), 1u);
      got = co_await visitFromRouter(net, h.io, NetLab::clientV6, 8080);
      EXPECT_NE(got.find("local answer"), std::string::npos) << got;

      // The probe target goes away: the IPv6 path fails at its test.
      probe.reset();
      // The listener is closed before the channel drops, so the next negotiation is sure to find
      // the target refusing.
      conn->drop();
      conn = co_await h.server.nextConnection(5s);
      co_await conn->sendText(kWelcomeNoIP);
      co_await conn->nextOfType("client_info");
      EXPECT_EQ((co_await conn->nextMessage(10s)).data, "{\"mode\":\"relay\",\"type\":\"p2p_info\",\"urls\":null}\n");
      seen = co_await h.out.waitFor("(所有流量经服务器转发)\n", 10s);
      EXPECT_TRUE(seen.ends_with("  [P2P] 检测到公网 IPv6: 2001:db8:77::2\n"
                                 "  [P2P] IPv6 连通性测试: 失败 (IPv6 不可达)\n"
                                 "  [P2P] 无法获取公网 IPv4 地址，跳过 UPnP\n"
                                 "  [传输] P2P 直连均失败，回退为服务器中转 (所有流量经服务器转发)\n"))
          << seen;
      co_await h.stop();
      EXPECT_EQ(h.out.text().find("已清理 UPnP"), std::string::npos);
      // Over three negotiations the gateway saw a single call, the refused one, and nothing was
      // there to delete.
      EXPECT_EQ(gateway.calls().size(), 1u);
    }, 40s);
  }
}

}  // namespace
}  // namespace ferrowyn::testing
